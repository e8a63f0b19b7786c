#include <cstddef>
#include <cstdint>

#include "SectorCache.h"
#include "Sectors.h"

// The build without a cache: every read goes to the file.
namespace varnokt {

const std::size_t SectorCacheBytes = 0;

const SectorBuffer* CachedSector(std::int64_t, std::int64_t) {
    return nullptr;
}

bool ReadThroughCache(File& image, SectorBuffer& buffer, std::int64_t, std::int64_t) {
    return ReadBlock(image, buffer.data(), SectorSize) == SectorSize;
}

void WriteThrough(std::int64_t, const std::uint8_t*, std::size_t, bool) {}

void EmptySectorCache() {}

void TurnSectorCache(bool) {}

}  // namespace varnokt
