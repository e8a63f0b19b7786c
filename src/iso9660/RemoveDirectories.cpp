// What [Remove] of a directory reads of the trees: the subtree below it, walked without
// recursion and within fixed bounds; the images the boot catalog loads; and the Rock Ridge
// link count of the directories above it.

#include <algorithm>
#include <cstring>

#include "Iso9660.h"
#include "Lookup.h"
#include "RockRidge.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A directory of the walk: the record that names it, the record the scan takes (its
// extent behind the extended attribute record), and where its scan goes on.
struct Frame {
    DirectoryRecord Named;
    DirectoryRecord Scanned;
    std::int64_t Sector = 0;
    std::size_t Index = 0;
    std::size_t PathLength = 0;  // of the walk's path up to this directory
};

struct Walk {
    Frame Frames[MaxSubtreeDepth + 1];
    std::size_t Depth = 0;
    std::size_t Records = 0;
    char Path[MaxSubtreePath] = {};
    std::size_t PathLength = 0;
};

bool ScannedRecord(const DirectoryRecord& named, DirectoryRecord& scanned) {
    const std::uint64_t start =
        std::uint64_t{named.ExtentLocation()} + named.Bytes[Dr::ExtAttrLength];
    if (start > 0xFFFFFFFFu) return false;
    scanned = DirectoryRecord{};
    SetBoth32At<Dr::ExtentLocation>(scanned.Bytes, static_cast<std::uint32_t>(start));
    SetBoth32At<Dr::DataLength>(scanned.Bytes, named.DataLength());
    return true;
}

// The record's name as a message shows it, behind the path of its directory (cut short
// at the buffer's end): the Rock Ridge name, else the tree's name without its version
// and one trailing dot; a Joliet name narrowed to code page 866.
void AppendName(File& image, const RockRidgeVolume& rockRidge, DirectoryTree tree, SectorView view,
                std::size_t i, Walk& walk) {
    std::uint8_t name[255];
    std::size_t length = view[i + Dr::NameLength];
    const std::uint8_t* raw = view.data() + i + Dr::FixedSize;
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, view, i, entries);
    if (entries.HasName) {
        length = entries.NameLength;
        std::memcpy(name, entries.Name, length);
    } else if (tree == DirectoryTree::Joliet) {
        length /= 2;
        JolietToCp866(name, raw, static_cast<std::uint16_t>(length));
    } else {
        std::memcpy(name, raw, length);
    }
    if (!entries.HasName) {
        const std::uint8_t* semicolon = std::find(name, name + length, ';');
        length = static_cast<std::size_t>(semicolon - name);
        if (length > 1 && name[length - 1] == '.') --length;
    }
    const auto put = [&walk](char c) {
        if (walk.PathLength + 1 < MaxSubtreePath) walk.Path[walk.PathLength++] = c;
    };
    if (walk.PathLength != 0) put('\\');
    for (std::size_t k = 0; k < length; ++k) put(static_cast<char>(name[k]));
    walk.Path[walk.PathLength] = '\0';
}

}  // namespace

SubtreeWalk WalkSubtree(File& image, DirectoryTree tree, const DirectoryRecord& directory,
                        SubtreeVisitor& visitor) {
    const RockRidgeVolume rockRidge =
        tree == DirectoryTree::Iso ? IsoRockRidge(image) : RockRidgeVolume{};
    Walk walk;
    Frame& top = walk.Frames[0];
    top.Named = directory;
    if (!ScannedRecord(directory, top.Scanned)) return SubtreeWalk::Broken;
    top.Sector = top.Scanned.ExtentLocation();
    for (;;) {
        Frame& frame = walk.Frames[walk.Depth];
        SubtreeWalk result = SubtreeWalk::Walked;
        bool descended = false;
        const ScanEnd end = ScanDirectoryFrom(
            image, frame.Scanned, frame.Sector, frame.Index, true,
            [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
                const SectorView view{buffer};
                const DirectoryRecord record = DirectoryRecord::At(view, i);
                frame.Sector = sector;
                frame.Index = i + buffer[i];
                // "." and "..": a name of one byte 0 or 1.
                if (record.NameLength() == 1 && buffer[i + Dr::FixedSize] <= 1) return false;
                if (++walk.Records > MaxSubtreeRecords) {
                    result = SubtreeWalk::TooMany;
                    return true;
                }
                RockRidgeAreas areas;
                FindRockRidgeAreas(image, rockRidge, view, i, areas);
                if (areas.HasChildLink || areas.Relocated) {
                    result = SubtreeWalk::Relocated;
                    return true;
                }
                if (areas.Truncated) {
                    result = SubtreeWalk::Broken;
                    return true;
                }
                for (std::size_t k = 0; k < areas.Count; ++k) {
                    const RockRidgeAreas::Area& area = areas.Areas[k];
                    visitor.UsedSectors(
                        area.Sector, std::max<std::int64_t>(
                                         1, SectorsOf(std::uint64_t{area.Offset} + area.Length)));
                }
                walk.PathLength = frame.PathLength;
                AppendName(image, rockRidge, tree, view, i, walk);
                visitor.Record(record, walk.Path);
                if (!record.IsDirectory()) return false;
                if (walk.Depth == MaxSubtreeDepth) {
                    result = SubtreeWalk::TooDeep;
                    return true;
                }
                Frame& child = walk.Frames[walk.Depth + 1];
                child.Named = record;
                if (!ScannedRecord(record, child.Scanned)) {
                    result = SubtreeWalk::Broken;
                    return true;
                }
                child.Sector = child.Scanned.ExtentLocation();
                child.Index = 0;
                child.PathLength = walk.PathLength;
                descended = true;
                return true;
            });
        if (result != SubtreeWalk::Walked) return result;
        if (descended) {
            ++walk.Depth;
            continue;
        }
        if (end == ScanEnd::Broken) return SubtreeWalk::Broken;
        visitor.DirectoryDone(frame.Named);
        if (walk.Depth == 0) return SubtreeWalk::Walked;
        --walk.Depth;
    }
}

std::size_t CatalogImageStarts(File& image, std::array<std::uint32_t, Bc::SlotCount>& starts) {
    std::uint32_t catalogSector = 0;
    if (!FindCatalogSector(catalogSector)) return 0;
    SectorBuffer catalog{};
    if (!IsSet(ReadSector(image, catalog, catalogSector)) || !IsValidCatalog(catalog)) return 0;
    std::size_t count = 0;
    for (std::size_t at = Bc::DefaultEntry; at <= Bc::LastSlot; at += Bc::SlotSize) {
        const std::uint8_t* slot = catalog.data() + at;
        if (slot[0] != Bc::Bootable && slot[0] != Bc::Empty) continue;
        const std::uint32_t start =
            ReadLe32(std::span<const std::uint8_t, 4>{slot + Bc::StartSector, 4});
        if (start == 0 ||
            std::find(starts.begin(), starts.begin() + count, start) != starts.begin() + count) {
            continue;
        }
        starts[count++] = start;
    }
    return count;
}

LinkCountField FindLinkCount(File& image, std::int64_t position) {
    LinkCountField field;
    const RockRidgeVolume rockRidge = IsoRockRidge(image);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    SectorBuffer buffer{};
    if (!rockRidge.Present || !SplitPosition(position, sector, index) ||
        !IsSet(ReadSector(image, buffer, sector))) {
        return field;
    }
    RockRidgeLinks links;
    FindRockRidgeLinks(image, rockRidge, SectorView{buffer}, index, links);
    if (!links.Found || links.At + 8 > SectorSize) return field;
    field.Found = true;
    field.Sector = links.Sector < 0 ? sector : links.Sector;
    field.At = static_cast<std::uint32_t>(links.At);
    field.Links = links.Links;
    return field;
}

Flag WriteLinkCount(File& image, const LinkCountField& field, std::uint32_t links) {
    SectorBuffer buffer{};
    if (!field.Found || field.At + 8 > SectorSize ||
        !IsSet(ReadSector(image, buffer, field.Sector)))
        return Flag::No;
    const std::span<std::uint8_t, 8> both{buffer.data() + field.At, 8};
    if (ReadLe32(std::span<const std::uint8_t, 4>{both.data(), 4}) != field.Links) return Flag::No;
    WriteBoth32(both, links);
    std::int64_t position = 0;
    if (!SectorPosition(field.Sector, field.At, position)) return Flag::No;
    return WriteImageBytes(image, position, both.data(), both.size());
}

}  // namespace varnokt
