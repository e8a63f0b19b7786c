#include "RawWrites.h"

#include <algorithm>
#include <cinttypes>

#include "SectorCodes.h"
#include "SectorState.h"
#include "Sectors.h"

namespace varnokt {

namespace {

void CountRawSector(std::int64_t sector, bool sealed) {
    RawCountState& raw = SectorLayer.Raw;
    if (raw.Counted.Find(sector, [&](std::size_t k) { return raw.Sector[k] == sector; }) >= 0)
        return;
    const std::size_t next = raw.Counted.Count();
    if (raw.Counted.Insert(sector, next)) raw.Sector[next] = sector;
    ++(sealed ? SectorLayer.Raw.Counts.Sealed : SectorLayer.Raw.Counts.Left);
}

// The sector whose user data begins at dataAt, as it stands in the file, into
// SectorLayer.Raw.Frame: its form, or RawForm::Other when it has no codes to keep or cannot be read
// whole. Sectors of 2336 bytes are Mode 2 without sync and header; those of 2352 and 2448 bytes (96
// subchannel bytes behind the 2352) have user data 16 (Mode 1) or 24 bytes in.
RawForm ReadRawFrame(File& image, std::int64_t dataAt) {
    const std::uint32_t step = Geometry.BytesPerSector;
    if (step == 2336) {
        constexpr std::size_t Stored = RawFrameSize - Raw::Subheader;
        constexpr std::int64_t Lead = Raw::Form1Data - Raw::Subheader;
        if (dataAt < Lead || !SeekFile(image, dataAt - Lead) ||
            ReadBlock(image, SectorLayer.Raw.Frame.data() + Raw::Subheader, Stored) != Stored) {
            return RawForm::Other;
        }
        std::fill_n(SectorLayer.Raw.Frame.begin(), Raw::Subheader, std::uint8_t{0});
        return RawFormOf(SectorLayer.Raw.Frame, false);
    }
    if (step != 2352 && step != 2448) return RawForm::Other;
    // Read from the file's start when the span would begin before it.
    const std::int64_t lead =
        dataAt < std::int64_t{RawSpanLead} ? dataAt : std::int64_t{RawSpanLead};
    const std::size_t skip = RawSpanLead - static_cast<std::size_t>(lead);
    if (!SeekFile(image, dataAt - lead)) return RawForm::Other;
    const std::size_t got =
        skip + ReadBlock(image, SectorLayer.Raw.Span + skip, sizeof SectorLayer.Raw.Span - skip);
    for (const std::size_t dataIn : {Raw::Mode1Data, Raw::Form1Data}) {
        const std::size_t frameAt = RawSpanLead - dataIn;
        if (frameAt < skip || frameAt + RawFrameSize > got) continue;
        std::copy_n(SectorLayer.Raw.Span + frameAt, RawFrameSize, SectorLayer.Raw.Frame.begin());
        const RawForm form = RawFormOf(SectorLayer.Raw.Frame, true);
        if (form == (dataIn == Raw::Mode1Data ? RawForm::Mode1 : RawForm::Mode2Form1)) return form;
    }
    return RawForm::Other;
}

}  // namespace

RawWrite SealRawWrite(File& image, std::int64_t position, const std::uint8_t* bytes,
                      std::size_t count, const std::uint8_t*& out, std::size_t& length) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index)) return RawWrite::Plain;
    const std::int64_t dataAt = position - index;
    const RawForm form = index + count <= SectorSize ? ReadRawFrame(image, dataAt) : RawForm::Other;
    const bool sealed = RawEdcIsValid(SectorLayer.Raw.Frame, form);
    CountRawSector(sector, sealed);
    if (!sealed) return RawWrite::Plain;
    const std::size_t dataIn = form == RawForm::Mode1 ? Raw::Mode1Data : Raw::Form1Data;
    std::copy_n(bytes, count,
                SectorLayer.Raw.Frame.begin() + static_cast<std::ptrdiff_t>(dataIn + index));
    SealRawFrame(SectorLayer.Raw.Frame, form);
    out = SectorLayer.Raw.Frame.data() + dataIn;
    length = RawFrameSize - dataIn;
    return RawWrite::Written;
}

RawWrite WriteRawSector(File& image, std::int64_t position, const std::uint8_t* bytes,
                        std::size_t count) {
    const std::uint8_t* sealed = nullptr;
    std::size_t length = 0;
    if (SealRawWrite(image, position, bytes, count, sealed, length) == RawWrite::Plain) {
        return RawWrite::Plain;
    }
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    static_cast<void>(SplitPosition(position, sector, index));
    if (!SeekFile(image, position - index)) return RawWrite::SeekFailed;
    return WriteBlock(image, sealed, length) == length ? RawWrite::Written : RawWrite::WriteFailed;
}

void ForgetRawCounts() {
    SectorLayer.Raw.Counts = RawSectorCounts{};
    SectorLayer.Raw.Counted.Clear();
}

RawSectorCounts RawSectorsWritten() {
    return SectorLayer.Raw.Counts;
}

void LogRawSectorCodes(File* log) {
    if (Geometry.BytesPerSector == SectorSize || !ImageWasWritten()) return;
    Log(log,
        "*** EDC/ECC written for %" PRIu64 " raw sectors, %" PRIu64
        " left as they were (EDC not valid before)\n\n",
        SectorLayer.Raw.Counts.Sealed, SectorLayer.Raw.Counts.Left);
}

}  // namespace varnokt
