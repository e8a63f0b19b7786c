// The sectors that one directory's records use: their extents and data, the continuation
// areas of their Rock Ridge entries, and the directories that child links name.

#include <algorithm>

#include "Iso9660.h"
#include "Lookup.h"
#include "RockRidge.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// The sectors from the record's extent location on that its extended attribute record
// and its data take. An interleaved file takes units of FileUnitSize sectors with
// InterleaveGap sectors between them: the gaps count too, as another file's data there
// is no free room either.
std::int64_t RecordSectors(std::span<const std::uint8_t, Dr::FixedSize> fixed) {
    const std::int64_t data = SectorsOf(Le32At<Dr::DataLength>(fixed));
    const std::int64_t unit = fixed[Dr::FileUnitSize];
    const std::int64_t gap = fixed[Dr::InterleaveGap];
    std::int64_t span = data;
    if (unit != 0 && data != 0) {
        const std::int64_t units = (data + unit - 1) / unit;
        span = units * unit + (units - 1) * gap;
    }
    return std::int64_t{fixed[Dr::ExtAttrLength]} + span;
}

DirectoryRecord RecordOf(std::uint32_t extent, std::uint32_t length) {
    DirectoryRecord record;
    SetBoth32At<Dr::ExtentLocation>(record.Bytes, extent);
    SetBoth32At<Dr::DataLength>(record.Bytes, length);
    return record;
}

// The directory that a child link names: its "." record, in its first sector.
bool VisitRelocated(File& image, std::uint32_t sector, DirectoryUseVisitor& visitor) {
    visitor.UsedSectors(sector, 1);
    SectorBuffer buffer{};
    if (!IsSet(ReadSector(image, buffer, sector))) return false;
    const SectorView view{buffer};
    if (RecordLengthAt(view, 0) == 0) return false;
    const auto fixed = view.first<Dr::FixedSize>();
    const std::uint32_t location = Le32At<Dr::ExtentLocation>(fixed);
    visitor.UsedSectors(location, RecordSectors(fixed));
    const std::uint64_t start = std::uint64_t{location} + fixed[Dr::ExtAttrLength];
    if (start > 0xFFFFFFFFu) return false;
    visitor.Subdirectory(static_cast<std::uint32_t>(start), Le32At<Dr::DataLength>(fixed));
    return true;
}

}  // namespace

DirectoryUse WalkDirectoryUse(File& image, std::uint32_t treeRoot, std::uint32_t extent,
                              std::uint32_t length, DirectoryUseVisitor& visitor) {
    const RockRidgeVolume rockRidge = FindRockRidge(image, treeRoot);
    bool broken = false;
    // A copy of each sector: continuation areas and child links are read on the way.
    const ScanEnd end = ScanDirectory(
        image, RecordOf(extent, length), true,
        [&](std::int64_t, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            const auto fixed = view.subspan(i).first<Dr::FixedSize>();
            const std::uint32_t location = Le32At<Dr::ExtentLocation>(fixed);
            visitor.UsedSectors(location, RecordSectors(fixed));
            if ((fixed[Dr::FileFlags] & Dr::DirectoryFlag) != 0) {
                const std::uint64_t start = std::uint64_t{location} + fixed[Dr::ExtAttrLength];
                if (start > 0xFFFFFFFFu) {
                    broken = true;
                } else {
                    visitor.Subdirectory(static_cast<std::uint32_t>(start),
                                         Le32At<Dr::DataLength>(fixed));
                }
            }
            if (!rockRidge.Present) return false;
            RockRidgeAreas areas;
            FindRockRidgeAreas(image, rockRidge, view, i, areas);
            for (std::size_t k = 0; k < areas.Count; ++k) {
                const RockRidgeAreas::Area& area = areas.Areas[k];
                visitor.UsedSectors(
                    area.Sector,
                    std::max<std::int64_t>(1, SectorsOf(std::uint64_t{area.Offset} + area.Length)));
            }
            if (areas.Truncated) broken = true;
            if (areas.HasChildLink && !VisitRelocated(image, areas.ChildLink, visitor))
                broken = true;
            return false;
        });
    return end == ScanEnd::Broken || broken ? DirectoryUse::Broken : DirectoryUse::Walked;
}

}  // namespace varnokt
