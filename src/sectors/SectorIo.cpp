#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "KeptSectors.h"
#include "RawWrites.h"
#include "SectorCache.h"
#include "SectorState.h"
#include "Sectors.h"
#include "WriteGuard.h"
#include "journal/Journal.h"

namespace varnokt {

// Initialised when the program is loaded, as zeros and constants: a constructor run at the
// start would touch its megabytes in every run, however little of it the run uses.
constinit SectorState SectorLayer;

namespace {

// The write path's part of it.
SectorIoState& io = SectorLayer.Io;

// A FileBytesView lives: the kept sectors are passed by.
bool fileBytesOnly = false;

// count bytes at position into the file, and into the cached copies of what they cover.
// A raw sector may take its EDC and parity with the bytes (RawWrites.cpp).
bool WriteToFile(File& image, std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
    const RawWrite raw = Geometry.BytesPerSector != SectorSize
                             ? WriteRawSector(image, position, bytes, count)
                             : RawWrite::Plain;
    if (raw == RawWrite::SeekFailed || (raw == RawWrite::Plain && !SeekFile(image, position))) {
        return false;
    }
    io.Written = true;
    const bool written = raw == RawWrite::Plain ? WriteBlock(image, bytes, count) == count
                                                : raw == RawWrite::Written;
    WriteThrough(position, bytes, count, written);
    return written;
}

// A whole sector's new user data into the journal, in its own record when it has one: a
// raw sector that keeps its codes valid takes them as well, so that the journal holds
// every byte the image will be given.
bool PutInJournal(File& image, std::int64_t sector, const std::uint8_t* bytes,
                  std::uint32_t record) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return false;
    const std::uint8_t* put = bytes;
    std::size_t length = SectorSize;
    if (Geometry.BytesPerSector != SectorSize) {
        const std::uint8_t* sealed = nullptr;
        std::size_t sealedLength = 0;
        if (SealRawWrite(image, position, bytes, SectorSize, sealed, sealedLength) ==
            RawWrite::Written) {
            put = sealed;
            length = sealedLength;
        }
    }
    if (record != NoRecord) return RewriteRecord(record, position, put, length);
    std::uint32_t number = 0;
    return AppendRecord(position, put, length, number) && NoteRecord(sector, number);
}

// Every sector in the room to the sink, in the order they were first changed. To the
// image, the first that fails ends it (the rest are dropped unwritten, as the run ends
// there) and the table is emptied; to the journal, the sectors' records stay known.
bool EmptyRoomIntoSink(File& image) {
    bool written = true;
    for (std::size_t k = 0; k < KeptInRoom() && written; ++k) {
        const std::int64_t sector = RoomSector(k);
        const SectorBuffer& bytes = RoomBytes(k);
        if (io.To == Sink::Journal) {
            written = PutInJournal(image, sector, bytes.data(), FindKept(sector).Record);
        } else {
            std::int64_t position = 0;
            written = SectorPosition(sector, 0, position) &&
                      WriteToFile(image, position, bytes.data(), SectorSize);
        }
    }
    if (io.To == Sink::Journal) {
        EmptyRoom();
    } else {
        ForgetKeptSectors();
    }
    if (!written) io.KeepFailed = true;
    return written;
}

// What the listeners keep of the image no longer holds.
void TellImageForgotten() {
    for (std::size_t k = 0; k < io.ListenerCount; ++k) {
        if (io.Listeners[k].ImageForgotten != nullptr) io.Listeners[k].ImageForgotten();
    }
}

// The listeners hear of every change of a sector, whatever writes it.
void NoteWrite(std::int64_t position, std::size_t count) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (count == 0 || io.ListenerCount == 0 || !SplitPosition(position, sector, index)) return;
    const std::int64_t last = sector + static_cast<std::int64_t>((index + count - 1) / SectorSize);
    for (; sector <= last; ++sector) {
        for (std::size_t k = 0; k < io.ListenerCount; ++k) {
            if (io.Listeners[k].SectorChanging != nullptr) io.Listeners[k].SectorChanging(sector);
        }
    }
}

// count bytes at index of a sector into the kept-sector table: into its copy in the room
// (the sector as it stands, with the new bytes), made room for when needed. A whole
// sector that is not in the room goes to the journal at once when the room is full (a
// file's content, sector after sector), or always without deferral, so that its bytes
// are not copied there first; so does a part of one without deferral, with the rest of
// the sector as it stands.
bool KeepWrite(File& image, std::int64_t sector, std::uint32_t index, const std::uint8_t* bytes,
               std::size_t count) {
    const KeptSector found = FindKept(sector);
    if (found.Bytes != nullptr) {
        std::copy_n(bytes, count, found.Bytes->begin() + index);
        return true;
    }
    const bool whole = count == SectorSize;
    const bool direct = io.To == Sink::Journal && (io.DeferralOff || RoomIsFull());
    if (whole && direct) return PutInJournal(image, sector, bytes, found.Record);
    SectorBuffer before{};
    if (!whole && !IsSet(ReadSector(image, before, sector))) return false;
    if (direct) {
        std::copy_n(bytes, count, before.begin() + index);
        return PutInJournal(image, sector, before.data(), found.Record);
    }
    if (RoomIsFull() && !EmptyRoomIntoSink(image)) return false;
    SectorBuffer* into = KeepInRoom(sector);
    if (into == nullptr) return false;
    if (!whole) *into = before;
    std::copy_n(bytes, count, into->begin() + index);
    return true;
}

}  // namespace

void ListenToSectors(SectorListener listener) {
    for (std::size_t k = 0; k < io.ListenerCount; ++k) {
        if (io.Listeners[k].SectorChanging == listener.SectorChanging &&
            io.Listeners[k].ImageForgotten == listener.ImageForgotten)
            return;
    }
    if (io.ListenerCount < MaxSectorListeners) io.Listeners[io.ListenerCount++] = listener;
}

const SectorBuffer* ViewSector(File& image, SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return nullptr;
    if (!fileBytesOnly) {
        const KeptSector found = FindKept(sector);
        if (found.Bytes != nullptr) return found.Bytes;
        if (found.Record != NoRecord) return ReadRecord(found.Record, buffer) ? &buffer : nullptr;
    }
    if (const SectorBuffer* cached = CachedSector(sector, position)) return cached;
    if (!SeekFile(image, position)) return nullptr;
    return ReadThroughCache(image, buffer, sector, position) ? &buffer : nullptr;
}

FileBytesView::FileBytesView() {
    TellImageForgotten();
    fileBytesOnly = true;
}

FileBytesView::~FileBytesView() {
    fileBytesOnly = false;
    TellImageForgotten();
}

Flag ReadSector(File& image, SectorBuffer& buffer, std::int64_t sector) {
    const SectorBuffer* view = ViewSector(image, buffer, sector);
    if (view == nullptr) return Flag::No;
    if (view != &buffer) buffer = *view;
    return Flag::Yes;
}

Flag WriteSector(File& image, const SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return Flag::No;
    return WriteImageBytes(image, position, buffer.data(), SectorSize);
}

Flag WriteImageBytes(File& image, std::int64_t position, const std::uint8_t* bytes,
                     std::size_t count) {
    // A refused write changes nothing; what the listeners were told of it is dropped.
    if (GuardWrite(image, position, count).Barred()) {
        TellImageForgotten();
        return Flag::No;
    }
    NoteWrite(position, count);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    const bool inOneSector = SplitPosition(position, sector, index) && index + count <= SectorSize;
    if (io.To == Sink::Journal) {
        return ToFlag(inOneSector && KeepWrite(image, sector, index, bytes, count));
    }
    // A section that defers keeps its writes; a part of a sector that cannot be read
    // takes the write at once.
    bool keep = io.Deferring && inOneSector;
    if (keep && count != SectorSize && !FindKept(sector).Found()) {
        SectorBuffer probe{};
        keep = IsSet(ReadSector(image, probe, sector));
    }
    if (keep) {
        if (!KeepWrite(image, sector, index, bytes, count)) return Flag::No;
        io.Written = true;
        return Flag::Yes;
    }
    return ToFlag(WriteToFile(image, position, bytes, count));
}

void BeginDeferredWrites() {
    if (io.To == Sink::Journal) return;
    io.Deferring = !io.DeferralOff;
    io.KeepFailed = false;
}

Flag FlushDeferredWrites(File& image) {
    if (io.To == Sink::Journal) return Flag::Yes;  // the run's end writes them
    const bool written = EmptyRoomIntoSink(image) && !io.KeepFailed;
    io.Deferring = false;
    io.KeepFailed = false;
    return ToFlag(written);
}

ResultCode EndDeferredWrites(File& image, ResultCode code) {
    return IsSet(FlushDeferredWrites(image)) ? code : ResultCode::UpdateFailed;
}

void UseDeferredWrites(bool on) {
    io.DeferralOff = !on;
}

void IdentifyImageBy(std::int64_t sector) {
    for (std::size_t k = 0; k < io.IdentityCount; ++k) {
        if (io.Identity[k] == sector) return;
    }
    if (io.IdentityCount < MaxIdentityRanges && sector >= 0)
        io.Identity[io.IdentityCount++] = sector;
}

void PlanRunWrites() {
    ForgetKeptSectors();
    io.Deferring = false;
    io.KeepFailed = false;
    io.To = Sink::Journal;
}

Flag UnplanSectors(File& image, std::int64_t first, std::int64_t count) {
    if (io.To != Sink::Journal || first < 0 || count < 0 ||
        count > std::numeric_limits<std::int64_t>::max() - first)
        return Flag::No;
    // Nothing of this run has reached the image file, nor its cached sectors.
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t sector = first + k;
        const KeptSector found = FindKept(sector);
        if (!found.Found()) continue;
        std::int64_t position = 0;
        SectorBuffer bytes{};
        if (!SectorPosition(sector, 0, position)) return Flag::No;
        if (const SectorBuffer* cached = CachedSector(sector, position)) {
            bytes = *cached;
        } else if (!SeekFile(image, position) ||
                   !ReadThroughCache(image, bytes, sector, position)) {
            return Flag::No;
        }
        NoteWrite(position, SectorSize);
        if (found.Bytes != nullptr) {
            *found.Bytes = bytes;
        } else if (!PutInJournal(image, sector, bytes.data(), found.Record)) {
            return Flag::No;
        }
    }
    return Flag::Yes;
}

ResultCode CommitRunWrites(File& image, ResultCode code) {
    if (io.To != Sink::Journal) return code;
    const bool kept = code == ResultCode::UpdateFailed || EmptyRoomIntoSink(image);
    if (!kept && !JournalFailed()) code = ResultCode::UpdateFailed;
    // The identity: the sectors noted that the run does not rewrite.
    IdentityRange identity[MaxIdentityRanges];
    std::size_t ranges = 0;
    for (std::size_t k = 0; k < io.IdentityCount; ++k) {
        std::int64_t position = 0;
        if (FindKept(io.Identity[k]).Found() || !SectorPosition(io.Identity[k], 0, position))
            continue;
        identity[ranges++] = IdentityRange{position, static_cast<std::uint32_t>(SectorSize)};
    }
    io.To = Sink::Image;
    ForgetKeptSectors();
    bool written = false;
    code = CommitJournal(image, code, std::span<const IdentityRange>(identity, ranges), written);
    io.Written = io.Written || written;
    io.Synced = written;
    // The image changed under the cached sectors.
    ForgetImage();
    return code;
}

bool ImageWasWritten() {
    return io.Written;
}

bool ImageNeedsSync() {
    return io.Written && !io.Synced;
}

void ForgetImage() {
    TellImageForgotten();
    ForgetKeptSectors();
    io.To = Sink::Image;
    io.Deferring = false;
    io.KeepFailed = false;
    io.IdentityCount = 0;
    EmptySectorCache();
    ForgetWriteGuard();
}

void UseSectorCache(bool on) {
    TurnSectorCache(on);
    ForgetImage();
}

void ResetSectors() {
    Geometry = ImageGeometry{};
    io.Written = false;
    io.Synced = false;
    ForgetRawCounts();
    ForgetImage();
}

}  // namespace varnokt
