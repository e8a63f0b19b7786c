#pragma once

// Everything the sector layer keeps for a run, in one record: the write path's state and
// listeners, the kept-sector table, the cache, the raw sectors' counts and frame, and
// the write guard. Private to the sector layer; each concern's file works on its part.

#include <cstddef>
#include <cstdint>

#include "KeptSectors.h"
#include "SectorCodes.h"
#include "Sectors.h"
#include "journal/Journal.h"

namespace varnokt {

// The write path (SectorIo.cpp).
// Where the run's writes go, chosen once a run: straight to the image, or to the journal,
// which writes the image at the run's end.
enum class Sink : std::uint8_t { Image, Journal };

struct SectorIoState {
    Sink To = Sink::Image;
    bool Written = false;
    bool Synced = false;       // by the journal's commit, after the last write
    bool DeferralOff = false;  // a test seam turns deferral off
    bool Deferring = false;    // a section keeps its writes in the room (the image's sink)
    bool KeepFailed = false;
    // The sectors that tell this image from another, for the journal's seal.
    std::int64_t Identity[MaxIdentityRanges] = {};
    std::size_t IdentityCount = 0;
    // Listeners of the layers above; registered once, for the whole program.
    SectorListener Listeners[MaxSectorListeners] = {};
    std::size_t ListenerCount = 0;
};

// The kept-sector table (KeptSectors.cpp).
using KeptIndex = SectorSlots<17>;
static_assert(MaxKeptSectors == KeptIndex::Room);
inline constexpr std::size_t MaxRuns = 64;

// Set whole when an entry is made: zeros until then, so that the table is no part of the
// program file.
struct Entry {
    std::int64_t Sector;
    std::uint32_t Record;
    std::int32_t Slot;  // in the room, or -1
};
struct Run {
    std::int64_t First = 0;  // its first sector, in record FirstRecord; the next in the next
    std::uint32_t FirstRecord = 0;
    std::uint32_t Count = 0;
};

struct KeptState {
    // The entries, found by sector, and the least and the greatest sector among them: a
    // sector outside those needs no look into the index (a file's content planned sector
    // after sector lies behind the sectors changed before it).
    KeptIndex Index;
    Entry Entries[MaxKeptSectors] = {};
    std::uint32_t EntryCount = 0;
    std::int64_t LeastSector = 0;
    std::int64_t GreatestSector = 0;
    SectorBuffer Room[DeferredSectors] = {};
    std::uint32_t RoomEntry[DeferredSectors] = {};
    std::size_t RoomCount = 0;
    Run Runs[MaxRuns] = {};
    std::size_t RunCount = 0;
    // The sector of the newest record and its number, which a run grows from.
    bool HasLast = false;
    std::int64_t LastSector = 0;
    std::uint32_t LastRecord = 0;
};

// The cache of recent sectors (SectorCache.cpp; the build without one leaves it unused).
// Recently read and written sectors. Every lookup scans its directories from their
// first sector, so without it removing many files from one big directory reads that
// directory again for every entry. Sets of four: a directory's sectors follow one
// another and spread over all sets, so the primary and the Joliet copy of a directory
// of up to 512 sectors each, with the roots, stay whole. 2 MiB in all.
inline constexpr std::size_t CacheSets = 256;
inline constexpr std::size_t CacheWays = 4;

// Where sectors lie one after the other in the file, a miss reads the sectors behind
// it as well, in one call: the next lookup of a directory wants them.
inline constexpr std::size_t ReadAhead = 8;

struct CacheTag {
    std::uint64_t Key = 0;  // file position of the sector's user data + 1; 0 when empty
    std::uint64_t LastUse = 0;
};

struct SectorCacheState {
    CacheTag Tags[CacheSets][CacheWays];
    SectorBuffer Bytes[CacheSets][CacheWays] = {};
    std::uint64_t Clock = 0;
    bool Off = false;  // a test seam turns it off
    std::uint8_t ReadAheadBuffer[ReadAhead * SectorSize] = {};

    void Reset() {
        for (auto& set : Tags) {
            for (CacheTag& tag : set) tag = CacheTag{};
        }
        Clock = 0;
    }
};
static_assert(sizeof(SectorCacheState::Bytes) == 256 * 4 * 2048);
static_assert(sizeof(SectorCacheState) < 2 * 1024 * 1024 + 64 * 1024);

// Raw sectors (RawWrites.cpp).
inline constexpr std::size_t RawSpanLead = Raw::Form1Data;
// Raw sectors written in this run, each counted once: the sectors counted, found by
// sector, up to the table's room. Past that, a sector not in it is counted again each time it is
// written.
using CountedIndex = SectorSlots<12, std::uint16_t>;
struct RawCountState {
    RawSectorCounts Counts;
    CountedIndex Counted;
    std::int64_t Sector[CountedIndex::Room] = {};
    // The bytes around one raw sector's user data, from 24 bytes before it (room for
    // sync, header and a Mode 2 subheader) to the end of a 2352-byte sector of data at 16.
    std::uint8_t Span[RawSpanLead + RawFrameSize - Raw::Mode1Data] = {};
    RawFrame Frame = {};
};

// The write guard (WriteGuard.cpp).
struct ProtectedRange {
    SectorUse Use = SectorUse::None;
    std::int64_t First = 0;
    std::int64_t End = 0;  // one past the last sector
};

// What the guard knows of the image: the ranges the layers above gave it, how many
// sectors lie wholly inside the file (found at the first write it checks; -1 until then,
// -2 when the file's length cannot be found), and the last write it refused.
struct WriteGuardState {
    ProtectedRange Ranges[MaxProtectedRanges];
    std::size_t RangeCount = 0;
    bool Measured = false;  // SectorsInImage found (-2: the file's length cannot be)
    std::int64_t SectorsInImage = 0;
    // The last refusal: its use (None when none) and sector.
    SectorUse LastUse = SectorUse::None;
    std::int64_t LastSector = 0;
    bool OwnRule = false;
};
static_assert(sizeof(WriteGuardState) <= MaxProtectedRanges * 24 + 48);

struct SectorState {
    SectorIoState Io;
    KeptState Kept;
    SectorCacheState Cache;
    RawCountState Raw;
    WriteGuardState Guard;
};
extern SectorState SectorLayer;

}  // namespace varnokt
