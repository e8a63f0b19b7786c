// The map's bitmaps and what the edits ask of a built map.

#include <algorithm>
#include <bit>
#include <cstdint>

#include "Space.h"
#include "SpaceState.h"
#include "sectors/Sectors.h"

namespace varnokt {

constinit SpaceState SpaceLayer;

namespace {

inline constexpr std::uint64_t AllBits = ~std::uint64_t{0};

// Bits from first to end - 1 of one word (0 <= first < end <= 64).
std::uint64_t WordMask(std::int64_t first, std::int64_t end) {
    const std::uint64_t high = end == 64 ? AllBits : (std::uint64_t{1} << end) - 1;
    return high & ~((std::uint64_t{1} << first) - 1);
}

template <typename Apply>
void ForEachWord(std::int64_t first, std::int64_t end, Apply apply) {
    first = std::max<std::int64_t>(first, 0);
    end = std::min(end, SpaceLayer.End);
    while (first < end) {
        const std::int64_t word = first / 64;
        const std::int64_t stop = std::min(end, (word + 1) * 64);
        if (!apply(static_cast<std::size_t>(word), WordMask(first % 64, stop - word * 64))) return;
        first = stop;
    }
}

}  // namespace

std::int64_t SectorsEnd(std::int64_t first, std::int64_t count) {
    if (count <= 0) return first;
    return first > INT64_MAX - count ? INT64_MAX : first + count;
}

void SetBits(std::uint64_t* bits, std::int64_t first, std::int64_t end) {
    ForEachWord(first, end, [bits](std::size_t word, std::uint64_t mask) {
        bits[word] |= mask;
        return true;
    });
}

void ClearBits(std::uint64_t* bits, std::int64_t first, std::int64_t end) {
    ForEachWord(first, end, [bits](std::size_t word, std::uint64_t mask) {
        bits[word] &= ~mask;
        return true;
    });
}

bool TestBit(const std::uint64_t* bits, std::int64_t sector) {
    if (sector < 0 || sector >= SpaceLayer.End) return false;
    return (bits[sector / 64] >> (sector % 64) & 1) != 0;
}

bool AllSet(const std::uint64_t* bits, std::int64_t first, std::int64_t end) {
    bool all = true;
    ForEachWord(first, end, [bits, &all](std::size_t word, std::uint64_t mask) {
        all = (bits[word] & mask) == mask;
        return all;
    });
    return all;
}

namespace {

std::int64_t NextWith(const std::uint64_t* bits, std::int64_t from, std::int64_t limit,
                      std::uint64_t flip) {
    from = std::max<std::int64_t>(from, 0);
    limit = std::min(limit, SpaceLayer.End);
    while (from < limit) {
        const std::int64_t word = from / 64;
        const std::uint64_t found = (bits[word] ^ flip) & WordMask(from % 64, 64);
        if (found != 0) return std::min(limit, word * 64 + std::countr_zero(found));
        from = (word + 1) * 64;
    }
    return limit;
}

}  // namespace

std::int64_t NextSet(const std::uint64_t* bits, std::int64_t from, std::int64_t limit) {
    return std::max(from, NextWith(bits, from, limit, 0));
}

std::int64_t NextClear(const std::uint64_t* bits, std::int64_t from, std::int64_t limit) {
    return std::max(from, NextWith(bits, from, limit, AllBits));
}

void ClearMap() {
    const auto words = static_cast<std::size_t>((SpaceLayer.End + 63) / 64);
    std::fill_n(SpaceLayer.Map, words, 0);
    std::fill_n(SpaceLayer.Marks, words, 0);
}

bool FindFreeRunIn(std::int64_t first, std::int64_t limit, std::int64_t count, FreeRun& run) {
    const SpaceState& s = SpaceLayer;
    if (!s.Built || count <= 0 || first < 0 || limit <= 0) return false;
    const std::int64_t stop = std::min(SectorsEnd(first, limit), s.End);
    for (std::int64_t at = NextSet(s.Map, first, stop); at < stop;) {
        const std::int64_t end = NextClear(s.Map, at, stop);
        if (end - at >= count) {
            run = FreeRun{at, end - at};
            return true;
        }
        at = NextSet(s.Map, end, stop);
    }
    return false;
}

bool FindFreeRun(std::int64_t count, FreeRun& run) {
    return FindFreeRunIn(0, SpaceLayer.End, count, run);
}

void TakeSectors(std::int64_t first, std::int64_t count) {
    SpaceState& s = SpaceLayer;
    if (!s.Built) return;
    const std::int64_t end = SectorsEnd(first, count);
    ClearBits(s.Map, first, end);
    SetBits(s.Marks, std::max(first, s.VolumeEnd), end);
}

void FreeSectors(std::int64_t first, std::int64_t count) {
    SpaceState& s = SpaceLayer;
    if (!s.Built) return;
    const std::int64_t end = std::min(SectorsEnd(first, count), s.End);
    // Never the system area, nor a protected sector (the descriptor set among them).
    for (std::int64_t at = std::max<std::int64_t>(first, 16); at < end;) {
        const BarredWrite bar = ProtectedSectorIn(at, end - at);
        const std::int64_t stop = bar.Barred() ? bar.Sector : end;
        SetBits(s.Map, at, stop);
        ClearBits(s.Marks, at, stop);
        at = stop + 1;
    }
}

SpaceFigures SpaceMapFigures() {
    const SpaceState& s = SpaceLayer;
    SpaceFigures figures;
    if (!s.Built) return figures;
    for (std::int64_t first = NextSet(s.Map, 0, s.End); first < s.End;) {
        const std::int64_t end = NextClear(s.Map, first, s.End);
        figures.FreeSectors += end - first;
        ++figures.Runs;
        figures.Largest = std::max(figures.Largest, end - first);
        first = NextSet(s.Map, end, s.End);
    }
    return figures;
}

std::int64_t VolumeSpaceNeeded() {
    const SpaceState& s = SpaceLayer;
    std::int64_t needed = s.VolumeEnd;
    if (!s.Built) return needed;
    // The last taken sector: the map behind the volume is walked once.
    for (std::int64_t at = NextSet(s.Marks, s.VolumeEnd, s.End); at < s.End;
         at = NextSet(s.Marks, at + 1, s.End)) {
        const std::int64_t end = NextClear(s.Marks, at, s.End);
        needed = end;
        at = end;
    }
    return needed;
}

bool SectorIsFree(std::int64_t sector) {
    return SpaceLayer.Built && TestBit(SpaceLayer.Map, sector);
}

bool SpaceMapBuilt() {
    return SpaceLayer.Built;
}

void ResetSpace() {
    ClearMap();
    SpaceLayer.PendingCount = 0;
    SpaceLayer.End = 0;
    SpaceLayer.VolumeEnd = 0;
    SpaceLayer.Built = false;
}

}  // namespace varnokt
