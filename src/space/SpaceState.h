#pragma once

// Inside the space layer: the map's storage and its bit operations. Two bitmaps of one
// bit per sector, both zeros until a map is built, and touched only as far as the image
// reaches (8 MiB each at most, none of it in the program file).

#include <cstddef>
#include <cstdint>

#include "Space.h"

namespace varnokt {

inline constexpr std::size_t MapWords = static_cast<std::size_t>(MaxMappedSectors / 64);

// A directory that the build has still to walk: its first sector and data length, and
// for an ISO 9660 directory its tree's root (UDF: the File Entry's block, length 0).
struct PendingDirectory {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    std::uint32_t Root = 0;
};

struct SpaceState {
    // While building: the sectors used. Built: the free sectors.
    std::uint64_t Map[MapWords] = {};
    // While building: the directory sectors walked. Built: the sectors taken behind the
    // volume's end.
    std::uint64_t Marks[MapWords] = {};
    PendingDirectory Pending[MaxPendingDirectories] = {};
    std::size_t PendingCount = 0;
    std::int64_t End = 0;        // the sectors mapped: 0 to End - 1
    std::int64_t VolumeEnd = 0;  // the primary descriptor's volume space size
    bool Built = false;
};

extern SpaceState SpaceLayer;

// The end of count sectors from first on, INT64_MAX when it lies beyond.
[[nodiscard]] std::int64_t SectorsEnd(std::int64_t first, std::int64_t count);
// Bits first to end - 1 of a bitmap of SpaceLayer.End bits, clipped to it.
void SetBits(std::uint64_t* bits, std::int64_t first, std::int64_t end);
void ClearBits(std::uint64_t* bits, std::int64_t first, std::int64_t end);
[[nodiscard]] bool TestBit(const std::uint64_t* bits, std::int64_t sector);
// Whether every bit of first to end - 1 (clipped) is set.
[[nodiscard]] bool AllSet(const std::uint64_t* bits, std::int64_t first, std::int64_t end);
// The first set (clear) bit from `from` on below `limit`; limit when there is none.
[[nodiscard]] std::int64_t NextSet(const std::uint64_t* bits, std::int64_t from,
                                   std::int64_t limit);
[[nodiscard]] std::int64_t NextClear(const std::uint64_t* bits, std::int64_t from,
                                     std::int64_t limit);
// Both bitmaps back to zeros as far as the last map reached.
void ClearMap();

}  // namespace varnokt
