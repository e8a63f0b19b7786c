#include "SectorCache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "SectorState.h"
#include "Sectors.h"

namespace varnokt {

namespace {

std::uint64_t KeyOf(std::int64_t position) {
    return static_cast<std::uint64_t>(position) + 1;  // positions are never negative here
}

// Takes in bytes that the file now holds at position: into the way that has the sector
// already, else an empty one or the one used longest ago.
void KeepSector(std::int64_t sector, std::int64_t position, const std::uint8_t* bytes) {
    if (SectorLayer.Cache.Off) return;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    std::size_t victim = 0;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (SectorLayer.Cache.Tags[set][way].Key == KeyOf(position)) {
            victim = way;
            break;
        }
        // An empty way was never used: its LastUse of 0 is the oldest.
        if (SectorLayer.Cache.Tags[set][way].LastUse < SectorLayer.Cache.Tags[set][victim].LastUse)
            victim = way;
    }
    SectorLayer.Cache.Tags[set][victim] = CacheTag{KeyOf(position), ++SectorLayer.Cache.Clock};
    std::copy_n(bytes, SectorSize, SectorLayer.Cache.Bytes[set][victim].begin());
}

}  // namespace

const std::size_t SectorCacheBytes = sizeof(SectorCacheState::Bytes);

const SectorBuffer* CachedSector(std::int64_t sector, std::int64_t position) {
    if (SectorLayer.Cache.Off) return nullptr;
    const std::size_t set = static_cast<std::size_t>(sector) % CacheSets;
    for (std::size_t way = 0; way < CacheWays; ++way) {
        if (SectorLayer.Cache.Tags[set][way].Key == KeyOf(position)) {
            SectorLayer.Cache.Tags[set][way].LastUse = ++SectorLayer.Cache.Clock;
            return &SectorLayer.Cache.Bytes[set][way];
        }
    }
    return nullptr;
}

bool ReadThroughCache(File& image, SectorBuffer& buffer, std::int64_t sector,
                      std::int64_t position) {
    if (SectorLayer.Cache.Off || Geometry.BytesPerSector != SectorSize) {
        const bool read = ReadBlock(image, buffer.data(), SectorSize) == SectorSize;
        if (read) KeepSector(sector, position, buffer.data());
        return read;
    }
    const std::size_t got = ReadBlock(image, SectorLayer.Cache.ReadAheadBuffer,
                                      sizeof SectorLayer.Cache.ReadAheadBuffer);
    std::copy_n(SectorLayer.Cache.ReadAheadBuffer, got < SectorSize ? got : SectorSize,
                buffer.begin());
    // Only whole sectors are kept, and none past what can be addressed.
    for (std::size_t k = 0; (k + 1) * SectorSize <= got; ++k) {
        const std::int64_t step = static_cast<std::int64_t>(k * SectorSize);
        if (position > std::numeric_limits<std::int64_t>::max() - step) break;
        KeepSector(sector + static_cast<std::int64_t>(k), position + step,
                   SectorLayer.Cache.ReadAheadBuffer + k * SectorSize);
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
            CacheTag& tag = SectorLayer.Cache.Tags[set][way];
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
                      SectorLayer.Cache.Bytes[set][way].begin() +
                          static_cast<std::ptrdiff_t>(from - start));
        }
    }
}

void EmptySectorCache() {
    SectorLayer.Cache.Reset();
}

void TurnSectorCache(bool on) {
    SectorLayer.Cache.Off = !on;
}

}  // namespace varnokt
