// The build of the space map: everything that uses a sector marked, then the sectors
// left over read to see that they hold only zeros.

#include <algorithm>
#include <cstring>
#include <span>

#include "Partitions.h"
#include "Space.h"
#include "SpaceState.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "udf/Udf.h"

namespace varnokt {

// What xorriso writes natively: its first session at sector 32, the sectors before it a
// copy of the last session's first 32.
inline constexpr std::int64_t SessionCopySectors = 32;

namespace {

// A primary descriptor at sector 48: the first session's own, behind the copy.
bool NativeSessionCopy(File& image) {
    SectorBuffer sector{};
    const SectorBuffer* view =
        ViewSector(image, sector, SessionCopySectors + FirstDescriptorSector);
    return view != nullptr && (*view)[0] == 1 &&
           std::equal(view->begin() + 1, view->begin() + 6, "CD001");
}

SpaceState& space = SpaceLayer;

// Volume descriptor fields of the primary and supplementary descriptors.
namespace Pvd {
inline constexpr std::size_t VolumeSpaceSize = 80;  // both-endian 32
}  // namespace Pvd

// The sectors behind the set that the volume recognition sequence of a UDF bridge (or
// another standard) takes, at most.
inline constexpr std::int64_t MaxRecognitionSectors = 32;

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
    return ReadLe32(std::span<const std::uint8_t, 4>{p, 4});
}
std::uint16_t Le16(const std::uint8_t* p) {
    return ReadLe16(std::span<const std::uint8_t, 2>{p, 2});
}

void Use(std::int64_t first, std::int64_t count) {
    SetBits(space.Map, first, SectorsEnd(first, count));
}

// The images that the boot catalog's entries name, by their first sector.
struct BootImages {
    std::uint32_t Start[Bc::SlotCount] = {};
    bool Named[Bc::SlotCount] = {};  // a tree has a file or directory that begins there
    std::size_t Count = 0;
};

// What the walks of the trees tell, marked in the map; the directories they name wait
// in the pending list until their turn.
class Marker final : public DirectoryUseVisitor, public UdfUseVisitor {
public:
    explicit Marker(BootImages& boot) : boot_(boot) {}

    void UsedSectors(std::int64_t first, std::int64_t count) override {
        if (count <= 0) return;
        Use(first, count);
        for (std::size_t k = 0; k < boot_.Count; ++k) {
            if (boot_.Start[k] == first) boot_.Named[k] = true;
        }
    }
    void Subdirectory(std::uint32_t extent, std::uint32_t length) override {
        if (length == 0) return;
        Push(extent, SectorsOf(length), PendingDirectory{extent, length, Root});
    }
    void Directory(std::uint32_t block) override {
        Push(std::int64_t{UdfState.Bridge.PartitionStart} + block, 1,
             PendingDirectory{block, 0, 0});
    }

    std::uint32_t Root = 0;  // of the tree being walked
    const char* Failure = nullptr;

private:
    // Walked once: a directory whose sectors have all been walked adds nothing. One
    // reaching past the map cannot be told from one walked, and is walked again (the
    // bound of sectors walked ends a loop there).
    void Push(std::int64_t first, std::int64_t count, PendingDirectory directory) {
        const std::int64_t end = SectorsEnd(first, count);
        if (end <= space.End && AllSet(space.Marks, first, end)) return;
        SetBits(space.Marks, first, end);
        if (space.PendingCount == MaxPendingDirectories) {
            Failure = "more directories than the map can walk";
            return;
        }
        space.Pending[space.PendingCount++] = directory;
    }

    BootImages& boot_;
};

// The descriptor set, the recognition sequence behind it, and for each primary and
// supplementary descriptor its path tables and its root, whose tree is walked next.
void UseDescriptors(File& image, Marker& marker) {
    const DescriptorSet& set = Descriptors();
    const std::int64_t setEnd = FirstDescriptorSector + set.DescriptorCount;
    Use(FirstDescriptorSector, set.DescriptorCount);
    // The sector behind the set is where a reader looks for a UDF recognition sequence:
    // data there whose bytes 1 to 5 read "BEA01" would make the image a bridge to it.
    Use(setEnd, 1);
    SectorBuffer sector{};
    for (std::int64_t n = setEnd; n < setEnd + MaxRecognitionSectors; ++n) {
        if (!IsSet(ReadSector(image, sector, n))) break;
        static constexpr const char* Identifiers[] = {"BEA01", "NSR02", "NSR03",
                                                      "TEA01", "BOOT2", "CDW02"};
        if (std::none_of(std::begin(Identifiers), std::end(Identifiers), [&](const char* id) {
                return std::memcmp(sector.data() + Vd::Identifier, id, 5) == 0;
            })) {
            break;
        }
        Use(n, 1);
    }
    for (std::int64_t n = FirstDescriptorSector; n < setEnd; ++n) {
        if (!IsSet(ReadSector(image, sector, n))) continue;
        const std::uint8_t type = sector[Vd::Type];
        if (type != Vd::TypePrimary && type != Vd::TypeSupplementary) continue;
        const std::uint8_t* d = sector.data();
        const std::int64_t tableSectors = SectorsOf(Le32(d + Pt::Size));
        for (const std::uint32_t table : {Le32(d + Pt::TypeL), Le32(d + Pt::OptionalTypeL),
                                          Be32(d + Pt::TypeM), Be32(d + Pt::OptionalTypeM)}) {
            if (table != 0) Use(table, std::max<std::int64_t>(tableSectors, 1));
        }
        const DirectoryRecord root = DirectoryRecord::RootOf(sector);
        const std::uint8_t attributes = root.Bytes[Dr::ExtAttrLength];
        marker.UsedSectors(root.ExtentLocation(), attributes + SectorsOf(root.DataLength()));
        const std::uint64_t start = std::uint64_t{root.ExtentLocation()} + attributes;
        if (start > 0xFFFFFFFFu) continue;
        marker.Root = static_cast<std::uint32_t>(start);
        marker.Subdirectory(marker.Root, root.DataLength());
    }
}

// Every directory waiting, and those they name, until none waits.
void WalkIsoDirectories(File& image, Marker& marker) {
    std::int64_t walked = 0;
    while (space.PendingCount != 0 && marker.Failure == nullptr) {
        const PendingDirectory d = space.Pending[--space.PendingCount];
        walked += SectorsOf(d.Length);
        if (walked > MaxWalkedDirectorySectors) {
            marker.Failure = "more directories than the map can walk";
            return;
        }
        marker.Root = d.Root;
        if (WalkDirectoryUse(image, d.Root, d.Extent, d.Length, marker) != DirectoryUse::Walked)
            marker.Failure = "a directory cannot be read whole";
    }
}

void WalkUdf(File& image, Marker& marker) {
    // The directories' marks start again: the UDF tree's File Entries are its own.
    ClearBits(space.Marks, 0, space.End);
    if (WalkUdfVolumeUse(image, marker) != UdfUse::Walked) {
        marker.Failure = "the UDF volume cannot be read whole";
        return;
    }
    // Each walk reads a File Entry at least; a loop of directories past the map, where
    // their marks cannot be kept, ends at the bound.
    std::int64_t walked = 0;
    while (space.PendingCount != 0 && marker.Failure == nullptr) {
        const PendingDirectory d = space.Pending[--space.PendingCount];
        if (++walked > MaxWalkedDirectorySectors) {
            marker.Failure = "more directories than the map can walk";
        } else if (WalkUdfDirectoryUse(image, d.Extent, marker) != UdfUse::Walked) {
            marker.Failure = "the UDF volume cannot be read whole";
        }
    }
}

// The catalog's sector and the images its entries name (a slot that begins with the
// boot indicator, bootable or not, and names a sector).
void FindBootImages(File& image, BootImages& boot) {
    std::uint32_t catalogSector = 0;
    if (!FindCatalogSector(catalogSector)) return;
    Use(catalogSector, 1);
    SectorBuffer catalog{};
    if (!IsSet(ReadSector(image, catalog, catalogSector)) || !IsValidCatalog(catalog)) return;
    for (std::size_t at = Bc::DefaultEntry; at <= Bc::LastSlot; at += Bc::SlotSize) {
        const std::uint8_t* slot = catalog.data() + at;
        if (slot[0] != Bc::Bootable && slot[0] != 0) continue;
        const std::uint32_t start = Le32(slot + Bc::StartSector);
        if (start == 0 ||
            std::find(boot.Start, boot.Start + boot.Count, start) != boot.Start + boot.Count) {
            continue;
        }
        boot.Start[boot.Count++] = start;
    }
}

// The sectors that a FAT file system's boot sector counts, 0 when it is none.
std::int64_t FatSectors(File& image, std::uint32_t start) {
    SectorBuffer sector{};
    if (!IsSet(ReadSector(image, sector, start))) return 0;
    const std::uint8_t* s = sector.data();
    const std::uint16_t bytesPerSector = Le16(s + 11);
    if (s[510] != 0x55 || s[511] != 0xAA ||
        (bytesPerSector != 512 && bytesPerSector != 1024 && bytesPerSector != 2048 &&
         bytesPerSector != 4096)) {
        return 0;
    }
    std::uint32_t total = Le16(s + 19);
    if (total == 0) total = Le32(s + 32);
    return SectorsOf(std::uint64_t{total} * bytesPerSector);
}

// An image that no tree names: as long as a partition entry that begins there says, else
// its FAT boot sector, else up to the next sector used (within the volume).
void UseBootImages(File& image, const BootImages& boot, const PartitionTable& partitions) {
    for (std::size_t k = 0; k < boot.Count; ++k) Use(boot.Start[k], 1);
    for (std::size_t k = 0; k < boot.Count; ++k) {
        if (boot.Named[k]) continue;
        const std::int64_t start = boot.Start[k];
        const PartitionEntry* entry =
            std::find_if(partitions.Entries, partitions.Entries + partitions.Count,
                         [start](const PartitionEntry& e) { return e.First == start; });
        if (entry != partitions.Entries + partitions.Count) {
            Use(start, entry->End - start);
        } else if (const std::int64_t fat = FatSectors(image, boot.Start[k]); fat != 0) {
            Use(start, fat);
        } else {
            const std::int64_t limit = std::min(space.VolumeEnd, space.End);
            Use(start, NextSet(space.Map, start + 1, limit) - start);
        }
    }
}

bool IsZero(const SectorBuffer& sector) {
    static constexpr SectorBuffer Zeros{};
    return std::memcmp(sector.data(), Zeros.data(), SectorSize) == 0;
}

// The sectors left over: free when they hold only zeros and the write guard lets them be
// written. The map turns from the sectors used to the free ones.
// The sectors of `zeros` count as zeros whatever they hold.
void FindFreeSectors(File& image, std::span<const LeftSectors> zeros) {
    ClearBits(space.Marks, 0, space.End);
    SectorBuffer spare{};
    for (std::int64_t at = NextClear(space.Map, FirstDescriptorSector, space.End); at < space.End;
         at = NextClear(space.Map, at + 1, space.End)) {
        if (ProtectedSectorIn(at, 1).Barred()) continue;
        if (std::any_of(zeros.begin(), zeros.end(), [at](const LeftSectors& z) {
                return at >= z.First && at < SectorsEnd(z.First, z.Count);
            })) {
            SetBits(space.Marks, at, at + 1);
            continue;
        }
        const SectorBuffer* sector = ViewSector(image, spare, at);
        if (sector != nullptr && IsZero(*sector)) SetBits(space.Marks, at, at + 1);
    }
    const auto words = static_cast<std::size_t>((space.End + 63) / 64);
    std::copy_n(space.Marks, words, space.Map);
    std::fill_n(space.Marks, words, 0);
}

void LogFigures(File* log, const char* failure) {
    if (log == nullptr) return;
    const SpaceFigures figures = SpaceMapFigures();
    if (failure != nullptr) {
        Log(log, "*** Space map: no free sectors: %s\n\n", failure);
    } else if (figures.FreeSectors == 0) {
        Log(log, "*** Space map: no free sectors\n\n");
    } else {
        Log(log, "*** Space map: %lld free sector%s in %lld run%s, the largest %lld\n\n",
            static_cast<long long>(figures.FreeSectors), figures.FreeSectors == 1 ? "" : "s",
            static_cast<long long>(figures.Runs), figures.Runs == 1 ? "" : "s",
            static_cast<long long>(figures.Largest));
    }
}

ResultCode Build(File& image, File* log, std::span<const LeftSectors> zeros) {
    ResetSpace();
    const DescriptorSet& set = Descriptors();
    if (!IsSet(set.HasPrimary)) return ResultCode::UnsupportedImage;
    const bool bridge = IsSet(set.UdfPresent);
    space.VolumeEnd = Le32At<Pvd::VolumeSpaceSize>(set.Primary);
    std::int64_t length = 0;
    std::int64_t inFile = 0;
    if (FileLength(image, length) && Geometry.BytesPerSector != 0) {
        const std::int64_t room = length - Geometry.Offset - static_cast<std::int64_t>(SectorSize);
        inFile = room < 0 ? 0 : room / Geometry.BytesPerSector + 1;
    }
    // Behind the volume's end only without a bridge: there the UDF volume goes on.
    space.End = std::min(
        {inFile, MaxMappedSectors, bridge ? space.VolumeEnd : std::max(space.VolumeEnd, inFile)});
    space.Built = true;

    BootImages boot;
    Marker marker(boot);
    // The system area; on an image that xorriso wrote natively (its session's own
    // descriptors from sector 48 on), all of the first 32 sectors: they hold a copy of the
    // last session's system area and descriptors, which its next session rewrites, zeros
    // behind the copy included.
    Use(0, NativeSessionCopy(image) ? SessionCopySectors : FirstDescriptorSector);
    PartitionTable partitions;
    ReadPartitionTables(image, partitions);
    if (partitions.Unreadable) marker.Failure = "a partition table cannot be read";
    for (std::size_t k = 0; k < partitions.Count; ++k) {
        const PartitionEntry& e = partitions.Entries[k];
        if (e.Use) Use(e.First, e.End - e.First);
    }
    FindBootImages(image, boot);
    UseDescriptors(image, marker);
    WalkIsoDirectories(image, marker);
    if (bridge && marker.Failure == nullptr) WalkUdf(image, marker);
    UseBootImages(image, boot, partitions);

    if (marker.Failure != nullptr) {
        space.PendingCount = 0;
        ClearMap();
    } else {
        FindFreeSectors(image, zeros);
    }
    LogFigures(log, marker.Failure);
    return ResultCode::Ok;
}

}  // namespace

ResultCode BuildSpaceMap(File& image, File* log) {
    return Build(image, log, {});
}

ResultCode RebuildSpaceMapOver(File& image, std::int64_t first, std::int64_t count) {
    const LeftSectors range[] = {{first, count, 0}};
    return Build(image, nullptr, range);
}

ResultCode ClearUnusedSectors(File& image, std::span<LeftSectors> ranges) {
    if (const ResultCode code = Build(image, nullptr, ranges); code != ResultCode::Ok) return code;
    const SectorBuffer zeros{};
    for (LeftSectors& range : ranges) {
        range.Cleared = 0;
        const std::int64_t end = std::min(SectorsEnd(range.First, range.Count), space.End);
        for (std::int64_t at = NextSet(space.Map, range.First, end); at < end;
             at = NextSet(space.Map, at + 1, end)) {
            if (!IsSet(WriteSector(image, zeros, at))) return ResultCode::UpdateFailed;
            ++range.Cleared;
        }
    }
    return ResultCode::Ok;
}

}  // namespace varnokt
