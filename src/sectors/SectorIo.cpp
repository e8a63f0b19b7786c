#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "RawWrites.h"
#include "SectorCache.h"
#include "Sectors.h"
#include "WriteGuard.h"
#include "journal/Journal.h"

namespace varnokt {

namespace {

inline constexpr std::size_t DeferredSlots = 4 * DeferredSectors;
static_assert(DeferredSlots == 1024 && DeferredSectors < 0x7FFF);

// What the layer keeps for a run besides the cache: whether the image was written, and
// the sectors written while writes are deferred, in the order they were first changed,
// with a table that finds them by sector number (index + 1; 0 is free).
struct SectorIoState {
    bool Written = false;
    bool Synced = false;     // by the journal's commit, after the last write
    bool DeferralOn = true;  // a test seam turns it off
    bool Deferring = false;
    // The whole run's writes go to the journal (PlanRunWrites): the kept sectors, when
    // their room is full, and at the end.
    bool Journaling = false;
    bool DeferredFailed = false;
    std::size_t DeferredCount = 0;
    std::int64_t DeferredSector[DeferredSectors];
    SectorBuffer DeferredBytes[DeferredSectors];
    std::int16_t DeferredSlot[DeferredSlots];

    void DropDeferred() {
        if (DeferredCount == 0) return;
        std::fill(std::begin(DeferredSlot), std::end(DeferredSlot), std::int16_t{0});
        DeferredCount = 0;
    }
    // Another image: nothing deferred, nothing pending. The written mark and the seam
    // stay, as they belong to the run.
    void Forget() {
        DropDeferred();
        Deferring = false;
        Journaling = false;
        DeferredFailed = false;
    }
};
static_assert(sizeof(SectorIoState) < DeferredSectors * (SectorSize + 8) + 2 * DeferredSlots + 64);

SectorIoState io;

// Listeners of the layers above; registered once, for the whole program.
SectorListener listeners[MaxSectorListeners];
std::size_t listenerCount = 0;

std::size_t DeferredSlotOf(std::int64_t sector) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(sector) * 0x9E3779B97F4A7C15ULL) >>
                                    54);  // the top 10 bits
}

SectorBuffer* DeferredSectorAt(std::int64_t sector) {
    if (io.DeferredCount == 0) return nullptr;
    for (std::size_t slot = DeferredSlotOf(sector);; slot = (slot + 1) % DeferredSlots) {
        const int kept = io.DeferredSlot[slot];
        if (kept == 0) return nullptr;
        if (io.DeferredSector[kept - 1] == sector) return &io.DeferredBytes[kept - 1];
    }
}

// Room for one more sector; the caller has made sure there is.
SectorBuffer& KeepDeferred(std::int64_t sector) {
    std::size_t slot = DeferredSlotOf(sector);
    while (io.DeferredSlot[slot] != 0) slot = (slot + 1) % DeferredSlots;
    io.DeferredSector[io.DeferredCount] = sector;
    io.DeferredSlot[slot] = static_cast<std::int16_t>(++io.DeferredCount);
    return io.DeferredBytes[io.DeferredCount - 1];
}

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

// A sector's planned bytes into the journal: a raw sector that keeps its codes valid takes
// them as well, so that the journal holds every byte the image will be given.
Flag PlanSector(File& image, std::int64_t position, const std::uint8_t* bytes) {
    if (Geometry.BytesPerSector != SectorSize) {
        const std::uint8_t* sealed = nullptr;
        std::size_t length = 0;
        if (SealRawWrite(image, position, bytes, SectorSize, sealed, length) == RawWrite::Written) {
            return PutInJournal(image, position, sealed, length);
        }
    }
    return PutInJournal(image, position, bytes, SectorSize);
}

// Every kept sector to the file, in the order they were first changed. The first that
// fails ends it: the rest are dropped unwritten, as the run ends there.
bool WriteDeferred(File& image) {
    bool written = true;
    for (std::size_t k = 0; k < io.DeferredCount && written; ++k) {
        std::int64_t position = 0;
        written =
            SectorPosition(io.DeferredSector[k], 0, position) &&
            (io.Journaling ? IsSet(PlanSector(image, position, io.DeferredBytes[k].data()))
                           : WriteToFile(image, position, io.DeferredBytes[k].data(), SectorSize));
    }
    io.DropDeferred();
    if (!written) io.DeferredFailed = true;
    return written;
}

// The kept copy of a sector that is about to change, made room for; nullptr when the
// room could not be made (a write failed).
SectorBuffer* MakeDeferred(File& image, std::int64_t sector) {
    if (SectorBuffer* kept = DeferredSectorAt(sector)) return kept;
    if (io.DeferredCount == DeferredSectors && !WriteDeferred(image)) return nullptr;
    return &KeepDeferred(sector);
}

// What the listeners keep of the image no longer holds.
void TellImageForgotten() {
    for (std::size_t k = 0; k < listenerCount; ++k) {
        if (listeners[k].ImageForgotten != nullptr) listeners[k].ImageForgotten();
    }
}

// The listeners hear of every change of a sector, whatever writes it.
void NoteWrite(std::int64_t position, std::size_t count) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (count == 0 || listenerCount == 0 || !SplitPosition(position, sector, index)) return;
    const std::int64_t last = sector + static_cast<std::int64_t>((index + count - 1) / SectorSize);
    for (; sector <= last; ++sector) {
        for (std::size_t k = 0; k < listenerCount; ++k) {
            if (listeners[k].SectorChanging != nullptr) listeners[k].SectorChanging(sector);
        }
    }
}

// A write of a journaled run: into the kept copy of its sector (the sector as planned so
// far, with the new bytes), or, without deferral, at once into the sector's record. A
// whole sector that is not kept goes to its record at once when the room for kept ones
// is full (a file's content, sector after sector), so that its bytes are not copied
// there first.
Flag PlanWrite(File& image, std::int64_t position, const std::uint8_t* bytes, std::size_t count) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index) || index + count > SectorSize) return Flag::No;
    SectorBuffer* into = DeferredSectorAt(sector);
    if (into == nullptr) {
        if (count == SectorSize && (!io.DeferralOn || io.DeferredCount == DeferredSectors))
            return PlanSector(image, position, bytes);
        SectorBuffer before{};
        if (count != SectorSize && !IsSet(ReadSector(image, before, sector))) return Flag::No;
        if (!io.DeferralOn) {
            std::copy_n(bytes, count, before.begin() + index);
            return PlanSector(image, position - index, before.data());
        }
        if (io.DeferredCount == DeferredSectors && !WriteDeferred(image)) return Flag::No;
        into = &KeepDeferred(sector);
        *into = before;
    }
    std::copy_n(bytes, count, into->begin() + index);
    return Flag::Yes;
}

}  // namespace

void ListenToSectors(SectorListener listener) {
    for (std::size_t k = 0; k < listenerCount; ++k) {
        if (listeners[k].SectorChanging == listener.SectorChanging &&
            listeners[k].ImageForgotten == listener.ImageForgotten)
            return;
    }
    if (listenerCount < MaxSectorListeners) listeners[listenerCount++] = listener;
}

const SectorBuffer* ViewSector(File& image, SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, 0, position)) return nullptr;
    if (const SectorBuffer* kept = DeferredSectorAt(sector)) return kept;
    if (io.Journaling) {
        const JournalLookup planned = FindInJournal(position, buffer);
        if (planned == JournalLookup::Found) return &buffer;
        if (planned == JournalLookup::Failed) return nullptr;
    }
    if (const SectorBuffer* cached = CachedSector(sector, position)) return cached;
    if (!SeekFile(image, position)) return nullptr;
    return ReadThroughCache(image, buffer, sector, position) ? &buffer : nullptr;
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
    if (io.Journaling) return PlanWrite(image, position, bytes, count);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (io.Deferring && SplitPosition(position, sector, index) && index + count <= SectorSize) {
        const bool whole = count == SectorSize;
        SectorBuffer before{};
        // A part of a sector is kept with the rest of the sector as it stands; a sector
        // that cannot be read takes the write at once.
        bool readable = whole || DeferredSectorAt(sector) != nullptr;
        if (!readable) readable = IsSet(ReadSector(image, before, sector));
        if (readable) {
            const bool fresh = DeferredSectorAt(sector) == nullptr;
            SectorBuffer* into = MakeDeferred(image, sector);
            if (into == nullptr) return Flag::No;
            if (fresh && !whole) *into = before;
            std::copy_n(bytes, count, into->begin() + index);
            io.Written = true;
            return Flag::Yes;
        }
    }
    return ToFlag(WriteToFile(image, position, bytes, count));
}

void BeginDeferredWrites() {
    if (io.Journaling) return;
    io.Deferring = io.DeferralOn;
    io.DeferredFailed = false;
}

Flag FlushDeferredWrites(File& image) {
    if (io.Journaling) return Flag::Yes;  // the run's end writes them
    const bool written = WriteDeferred(image) && !io.DeferredFailed;
    io.Deferring = false;
    io.DeferredFailed = false;
    return ToFlag(written);
}

ResultCode EndDeferredWrites(File& image, ResultCode code) {
    return IsSet(FlushDeferredWrites(image)) ? code : ResultCode::UpdateFailed;
}

void UseDeferredWrites(bool on) {
    io.DeferralOn = on;
}

void PlanRunWrites() {
    io.DropDeferred();
    io.Deferring = false;
    io.DeferredFailed = false;
    io.Journaling = true;
}

ResultCode CommitRunWrites(File& image, ResultCode code) {
    if (!io.Journaling) return code;
    const bool kept = code == ResultCode::UpdateFailed || WriteDeferred(image);
    io.Journaling = false;
    io.DropDeferred();
    if (!kept && !JournalFailed()) code = ResultCode::UpdateFailed;
    bool written = false;
    code = CommitJournal(image, code, written);
    io.Written = io.Written || written;
    io.Synced = written;
    // The image changed under the cached sectors.
    ForgetCachedSectors();
    return code;
}

bool ImageWasWritten() {
    return io.Written;
}

bool ImageNeedsSync() {
    return io.Written && !io.Synced;
}

void ForgetCachedSectors() {
    TellImageForgotten();
    io.Forget();
    EmptySectorCache();
    ForgetWriteGuard();
}

void UseSectorCache(bool on) {
    TurnSectorCache(on);
    ForgetCachedSectors();
}

void ResetSectors() {
    Geometry = ImageGeometry{};
    io.Written = false;
    io.Synced = false;
    ForgetRawCounts();
    ForgetCachedSectors();
}

}  // namespace varnokt
