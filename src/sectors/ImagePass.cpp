// The one read of the whole image that its own checksums take: the file read in big
// chunks through a fixed buffer, each sector's user data handed on as the file holds it
// and as the run's planned sectors leave it.

#include <algorithm>
#include <cstring>
#include <limits>

#include "KeptSectors.h"
#include "SectorState.h"
#include "Sectors.h"
#include "journal/Journal.h"

namespace varnokt {

namespace {

// A megabyte of the file at a time: one read call per 512 plain sectors keeps the pass
// as fast as the disk, and the buffer is static, read from the start of each chunk.
inline constexpr std::size_t ChunkBytes = std::size_t{1} << 20;
std::uint8_t chunk[ChunkBytes];
SectorBuffer after;
SectorBuffer planned;

// The sector as the run leaves it: its planned bytes, or a copy of the file's.
bool PlannedBytes(const std::uint8_t* before, std::int64_t sector, SectorBuffer& into) {
    const KeptSector found = FindKept(sector);
    if (found.Bytes != nullptr) {
        into = *found.Bytes;
        return true;
    }
    if (found.Record != NoRecord) return ReadRecord(found.Record, into);
    std::memcpy(into.data(), before, SectorSize);
    return true;
}

}  // namespace

Flag VisitImageBeforeAndAfter(File& image, std::int64_t first, std::int64_t count,
                              SectorPairVisit visit, void* context) {
    const std::uint32_t step = Geometry.BytesPerSector;
    if (first < 0 || count < 0 || step < SectorSize || visit == nullptr ||
        count > std::numeric_limits<std::int64_t>::max() - first)
        return Flag::No;
    // Sectors per chunk: the last one's user data must end inside the buffer.
    const std::int64_t perChunk = static_cast<std::int64_t>((ChunkBytes - SectorSize) / step + 1);
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t sectors = std::min(perChunk, count - done);
        const std::int64_t start = first + done;
        std::int64_t position = 0;
        if (!SectorPosition(start, 0, position) || !SeekFile(image, position)) return Flag::No;
        const std::size_t length = static_cast<std::size_t>(sectors - 1) * step + SectorSize;
        if (ReadBlock(image, chunk, length) != length) return Flag::No;
        for (std::int64_t k = 0; k < sectors; ++k) {
            const std::int64_t sector = start + k;
            const std::uint8_t* before = chunk + static_cast<std::size_t>(k) * step;
            if (!PlannedBytes(before, sector, planned)) return Flag::No;
            after = planned;
            visit(context, sector, before, after.data());
            if (after == planned) continue;
            // A checksum's own block: the write guard's ranges are for the sections'
            // edits, and the descriptor set holds such a block itself.
            const OwnRuleWrites own;
            if (!IsSet(WriteSector(image, after, sector))) return Flag::No;
        }
        done += sectors;
    }
    return Flag::Yes;
}

}  // namespace varnokt
