#pragma once

// The cache of recent sectors, private to the sector layer. SectorCache.cpp keeps it;
// NoSectorCache.cpp stands in for it in the build without one.

#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The cached copy of the sector whose user data begins at position, or none.
[[nodiscard]] const SectorBuffer* CachedSector(std::int64_t sector, std::int64_t position);
// A missed sector from the file, which stands at its position, and the sectors behind it
// into the cache. True when the whole of the wanted sector was read.
[[nodiscard]] bool ReadThroughCache(File& image, SectorBuffer& buffer, std::int64_t sector,
                                    std::int64_t position);
// A write of count bytes at position went to the file (written) or may have reached it
// only in part: every cached sector that shares a byte with it takes the new bytes, or
// is dropped, so that no copy holds what the file does not.
void WriteThrough(std::int64_t position, const std::uint8_t* bytes, std::size_t count,
                  bool written);
void EmptySectorCache();
void TurnSectorCache(bool on);

}  // namespace varnokt
