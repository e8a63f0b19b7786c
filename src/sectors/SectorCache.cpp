#include "SectorCache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "Sectors.h"

namespace varnokt {

namespace {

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
    SectorBuffer Bytes[CacheSets][CacheWays];
    std::uint64_t Clock = 0;
    bool On = true;  // a test seam turns it off
    std::uint8_t ReadAheadBuffer[ReadAhead * SectorSize];

    void Reset() {
        for (auto& set : Tags) {
            for (CacheTag& tag : set) tag = CacheTag{};
        }
        Clock = 0;
    }
};
static_assert(sizeof(SectorCacheState::Bytes) == 256 * 4 * 2048);
static_assert(sizeof(SectorCacheState) < 2 * 1024 * 1024 + 64 * 1024);

SectorCacheState cache;

std::uint64_t KeyOf(std::int64_t position) {
    return static_cast<std::uint64_t>(position) + 1;  // positions are never negative here
}

// Takes in bytes that the file now holds at position: into the way that has the sector
// already, else an empty one or the one used longest ago.
void KeepSector(std::int64_t sector, std::int64_t position, const std::uint8_t* bytes) {
    if (!cache.On) return;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    std::size_t victim = 0;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (cache.Tags[set][way].Key == KeyOf(position)) {
            victim = way;
            break;
        }
        // An empty way was never used: its LastUse of 0 is the oldest.
        if (cache.Tags[set][way].LastUse < cache.Tags[set][victim].LastUse) victim = way;
    }
    cache.Tags[set][victim] = CacheTag{KeyOf(position), ++cache.Clock};
    std::copy_n(bytes, SectorSize, cache.Bytes[set][victim].begin());
}

}  // namespace

const std::size_t SectorCacheBytes = sizeof(SectorCacheState::Bytes);

const SectorBuffer* CachedSector(std::int64_t sector, std::int64_t position) {
    if (!cache.On) return nullptr;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (cache.Tags[set][way].Key == KeyOf(position)) {
            cache.Tags[set][way].LastUse = ++cache.Clock;
            return &cache.Bytes[set][way];
        }
    }
    return nullptr;
}

bool ReadThroughCache(File& image, SectorBuffer& buffer, std::int64_t sector,
                      std::int64_t position) {
    if (!cache.On || Geometry.BytesPerSector != SectorSize) {
        const bool read = ReadBlock(image, buffer.data(), SectorSize) == SectorSize;
        if (read) KeepSector(sector, position, buffer.data());
        return read;
    }
    const std::size_t got = ReadBlock(image, cache.ReadAheadBuffer, sizeof cache.ReadAheadBuffer);
    std::copy_n(cache.ReadAheadBuffer, got < SectorSize ? got : SectorSize, buffer.begin());
    // Only whole sectors are kept, and none past what can be addressed.
    for (std::size_t k = 0; (k + 1) * SectorSize <= got; ++k) {
        const std::int64_t step = static_cast<std::int64_t>(k * SectorSize);
        if (position > std::numeric_limits<std::int64_t>::max() - step) break;
        KeepSector(sector + static_cast<std::int64_t>(k), position + step,
                   cache.ReadAheadBuffer + k * SectorSize);
    }
    return got >= SectorSize;
}

// Every way is checked, so this holds whatever the sector numbers.
void WriteThrough(std::int64_t position, const std::uint8_t* bytes, std::size_t count,
                  bool written) {
    if (count == 0) return;
    const std::uint64_t first = static_cast<std::uint64_t>(position);
    const std::uint64_t end = first + count;
    for (std::size_t set = 0; set < CacheSets; ++set) {
        for (std::size_t way = 0; way < CacheWays; ++way) {
            CacheTag& tag = cache.Tags[set][way];
            if (tag.Key == 0) continue;
            const std::uint64_t start = tag.Key - 1;
            const std::uint64_t stop = start + SectorSize;
            if (end <= start || first >= stop) continue;
            if (!written) {
                tag = CacheTag{};
                continue;
            }
            const std::uint64_t from = first > start ? first : start;
            const std::uint64_t to = end < stop ? end : stop;
            std::copy(bytes + (from - first), bytes + (to - first),
                      cache.Bytes[set][way].begin() + static_cast<std::ptrdiff_t>(from - start));
        }
    }
}

void EmptySectorCache() {
    cache.Reset();
}

void TurnSectorCache(bool on) {
    cache.On = on;
}

}  // namespace varnokt
