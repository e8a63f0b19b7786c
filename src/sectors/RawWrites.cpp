#include "RawWrites.h"

#include <algorithm>
#include <cinttypes>

#include "SectorCodes.h"
#include "Sectors.h"

namespace varnokt {

namespace {

// Raw sectors written in this run, each counted once: a table of the sectors counted
// (sector + 1; 0 is free), filled to three quarters at most. Past that, a sector is
// counted again each time it is written.
inline constexpr std::size_t CountedSlots = 4096;
struct RawCountState {
    RawSectorCounts Counts;
    std::size_t Used = 0;
    std::int64_t Sector[CountedSlots]{};
};
constinit RawCountState counted;

void CountRawSector(std::int64_t sector, bool sealed) {
    if (counted.Used < CountedSlots / 4 * 3) {
        std::size_t slot = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(sector) * 0x9E3779B97F4A7C15ULL) >> 52);  // the top 12 bits
        for (; counted.Sector[slot] != 0; slot = (slot + 1) % CountedSlots) {
            if (counted.Sector[slot] == sector + 1) return;
        }
        counted.Sector[slot] = sector + 1;
        ++counted.Used;
    }
    ++(sealed ? counted.Counts.Sealed : counted.Counts.Left);
}

// The bytes around one raw sector's user data, from 24 bytes before it (room for sync,
// header and a Mode 2 subheader) to the end of a 2352-byte sector of data at 16.
inline constexpr std::size_t SpanLead = Raw::Form1Data;
std::uint8_t rawSpan[SpanLead + RawFrameSize - Raw::Mode1Data];
RawFrame rawFrame;

// The sector whose user data begins at dataAt, as it stands in the file, into rawFrame:
// its form, or RawForm::Other when it has no codes to keep or cannot be read whole.
// Sectors of 2336 bytes are Mode 2 without sync and header; those of 2352 and 2448 bytes
// (96 subchannel bytes behind the 2352) have user data 16 (Mode 1) or 24 bytes in.
RawForm ReadRawFrame(File& image, std::int64_t dataAt) {
    const std::uint32_t step = Geometry.BytesPerSector;
    if (step == 2336) {
        constexpr std::size_t Stored = RawFrameSize - Raw::Subheader;
        constexpr std::int64_t Lead = Raw::Form1Data - Raw::Subheader;
        if (dataAt < Lead || !SeekFile(image, dataAt - Lead) ||
            ReadBlock(image, rawFrame.data() + Raw::Subheader, Stored) != Stored) {
            return RawForm::Other;
        }
        std::fill_n(rawFrame.begin(), Raw::Subheader, std::uint8_t{0});
        return RawFormOf(rawFrame, false);
    }
    if (step != 2352 && step != 2448) return RawForm::Other;
    // Read from the file's start when the span would begin before it.
    const std::int64_t lead = dataAt < std::int64_t{SpanLead} ? dataAt : std::int64_t{SpanLead};
    const std::size_t skip = SpanLead - static_cast<std::size_t>(lead);
    if (!SeekFile(image, dataAt - lead)) return RawForm::Other;
    const std::size_t got = skip + ReadBlock(image, rawSpan + skip, sizeof rawSpan - skip);
    for (const std::size_t dataIn : {Raw::Mode1Data, Raw::Form1Data}) {
        const std::size_t frameAt = SpanLead - dataIn;
        if (frameAt < skip || frameAt + RawFrameSize > got) continue;
        std::copy_n(rawSpan + frameAt, RawFrameSize, rawFrame.begin());
        const RawForm form = RawFormOf(rawFrame, true);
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
    const bool sealed = RawEdcIsValid(rawFrame, form);
    CountRawSector(sector, sealed);
    if (!sealed) return RawWrite::Plain;
    const std::size_t dataIn = form == RawForm::Mode1 ? Raw::Mode1Data : Raw::Form1Data;
    std::copy_n(bytes, count, rawFrame.begin() + static_cast<std::ptrdiff_t>(dataIn + index));
    SealRawFrame(rawFrame, form);
    out = rawFrame.data() + dataIn;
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
    counted.Counts = RawSectorCounts{};
    if (counted.Used == 0) return;
    std::fill(std::begin(counted.Sector), std::end(counted.Sector), std::int64_t{0});
    counted.Used = 0;
}

RawSectorCounts RawSectorsWritten() {
    return counted.Counts;
}

void LogRawSectorCodes(File* log) {
    if (Geometry.BytesPerSector == SectorSize || !ImageWasWritten()) return;
    Log(log,
        "*** EDC/ECC written for %" PRIu64 " raw sectors, %" PRIu64
        " left as they were (EDC not valid before)\n\n",
        counted.Counts.Sealed, counted.Counts.Left);
}

}  // namespace varnokt
