#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "RawWrites.h"
#include "Sectors.h"

namespace varnokt {

ImageGeometry Geometry;

ResultCode FindImageGeometry(File& image, File* log) {
    Geometry = ImageGeometry{};
    ForgetRawCounts();
    ForgetImage();  // sectors of another image, or of another layout
    // A FIFO or a character device (a terminal, /dev/zero) may never end or never answer.
    if (const FileKind kind = KindOfFile(image);
        kind != FileKind::Regular && kind != FileKind::BlockDevice) {
        Warn(log,
             "*** Warning: ISO image file is %s: only a regular file or a block device is read\n\n",
             FileKindName(kind));
        return ResultCode::UnsupportedImage;
    }
    SectorBuffer chunk{};
    std::size_t matched = 0;
    std::int64_t distance = 0;
    std::int64_t scanEnd = 0;  // behind the last byte the scan looks at
    std::int64_t chunkAt = 0;
    static_assert(GeometryScanBytes % SectorSize == 0);
    // Whole 2048-byte chunks only: a partial chunk at the end of the file is not examined.
    for (; chunkAt < GeometryScanBytes; chunkAt += SectorSize) {
        if (!SeekFile(image, chunkAt) || ReadBlock(image, chunk.data(), SectorSize) != SectorSize) {
            break;
        }
        for (std::size_t j = 0; j < SectorSize && distance == 0; ++j) {
            // A mismatching byte is not retried as the start of a new match: "CCD001"
            // holds no signature. The count carries over into the next chunk. Version 2
            // is the enhanced descriptor of ISO 9660:1999, which may stand in sector 17.
            const bool enhanced =
                matched + 1 == DescriptorSignature.size() && chunk[j] == EnhancedVersion;
            matched = chunk[j] == DescriptorSignature[matched] || enhanced ? matched + 1 : 0;
            if (matched < DescriptorSignature.size()) continue;
            matched = 0;
            const std::int64_t typeByteAt = chunkAt + static_cast<std::int64_t>(j) - 6;
            if (Geometry.Offset == -1) {
                Geometry.Offset = typeByteAt;  // taken to be logical sector 16
            } else {
                distance = typeByteAt - Geometry.Offset;  // the second one is sector 17
                scanEnd = chunkAt + static_cast<std::int64_t>(j) + 1;
            }
        }
        if (distance != 0) break;
    }
    // A distance below one logical sector cannot hold one, and one that does not fit in
    // 32 bits is no sector size.
    if (distance < static_cast<std::int64_t>(SectorSize) ||
        distance > std::numeric_limits<std::uint32_t>::max()) {
        Geometry = ImageGeometry{};
        if (chunkAt == GeometryScanBytes) {
            Warn(log,
                 "*** Warning: No two volume descriptors in the first %" PRId64
                 " bytes of the ISO image file: it is read no further\n\n",
                 GeometryScanBytes);
        }
        return ResultCode::UnsupportedImage;
    }
    const std::int64_t firstAt = Geometry.Offset;
    Geometry.BytesPerSector = static_cast<std::uint32_t>(distance);
    Geometry.Offset = firstAt - 16 * distance;
    // What the next run's scan reads must not change: every sector up to the one that
    // holds the second signature's last byte.
    ProtectSectors(
        SectorUse::GeometryScan, 0,
        (scanEnd - Geometry.Offset + Geometry.BytesPerSector - 1) / Geometry.BytesPerSector);
    Log(log, "\n*** ISO volume descriptors found at offset %08" PRIx64 "h (%u bytes/sector)\n\n",
        static_cast<std::uint64_t>(firstAt), static_cast<unsigned>(Geometry.BytesPerSector));
    return ResultCode::Ok;
}

bool SectorPosition(std::int64_t sector, std::uint32_t index, std::int64_t& position) {
    const std::int64_t step = Geometry.BytesPerSector;
    if (sector < 0 || step == 0) return false;
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() -
                              (Geometry.Offset > 0 ? Geometry.Offset : 0) - index;
    if (sector > room / step) return false;
    position = Geometry.Offset + sector * step + index;
    return position >= 0;
}

bool SplitPosition(std::int64_t position, std::int64_t& sector, std::uint32_t& index) {
    const std::int64_t step = Geometry.BytesPerSector;
    if (step == 0 || position < Geometry.Offset) return false;
    const std::int64_t relative = position - Geometry.Offset;
    sector = relative / step;
    index = static_cast<std::uint32_t>(relative % step);
    return index < SectorSize;
}

}  // namespace varnokt
