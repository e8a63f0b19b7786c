#include "DirectoryRemoval.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <tuple>

#include "Edits.h"
#include "iso9660/Iso9660.h"
#include "space/Space.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// The sectors that a removed subtree leaves, merged where they touch: a bound of ranges,
// past which the rest stays as it is. ClearUnusedSectors takes them a chunk at a time, as
// the map's build looks at every range for every sector that nothing uses.
inline constexpr std::size_t MaxLeftRanges = std::size_t{1} << 17;
inline constexpr std::size_t ClearChunk = 1024;

struct LeftRanges {
    LeftSectors Ranges[MaxLeftRanges];
    std::size_t Count = 0;
    bool Full = false;
};
// As zeros in the program file: touched only by a run that clears a removed directory.
constinit LeftRanges left;

// Sorted by first sector, overlapping and touching ranges made one.
void MergeRanges() {
    std::sort(left.Ranges, left.Ranges + left.Count,
              [](const LeftSectors& a, const LeftSectors& b) { return a.First < b.First; });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < left.Count; ++k) {
        const LeftSectors& r = left.Ranges[k];
        if (kept != 0) {
            LeftSectors& last = left.Ranges[kept - 1];
            if (r.First <= last.First + last.Count) {
                last.Count = std::max(last.Count, r.First + r.Count - last.First);
                continue;
            }
        }
        left.Ranges[kept++] = r;
    }
    left.Count = kept;
}

void AddRange(std::int64_t first, std::int64_t count) {
    if (first <= 0 || count <= 0 || count > MaxMappedSectors || first > MaxMappedSectors) return;
    if (left.Count != 0) {
        LeftSectors& last = left.Ranges[left.Count - 1];
        if (first >= last.First && first <= last.First + last.Count) {
            last.Count = std::max(last.Count, first + count - last.First);
            return;
        }
    }
    if (left.Count == MaxLeftRanges) MergeRanges();
    if (left.Count == MaxLeftRanges) {
        left.Full = true;
        return;
    }
    left.Ranges[left.Count++] = LeftSectors{first, count, 0};
}

// The first walk of a tree's subtree: the files counted, the boot catalog and the images
// it loads looked for among their extents.
class SubtreeCheck final : public SubtreeVisitor {
public:
    SubtreeCheck(std::uint32_t catalog, const std::array<std::uint32_t, Bc::SlotCount>& starts,
                 std::size_t startCount)
        : catalog_(catalog), starts_(starts), startCount_(startCount) {}

    void Record(const DirectoryRecord& record, const char* path) override {
        if (record.IsDirectory()) return;
        // A file of several extents is one file: counted at its last record.
        if ((record.Bytes[Dr::FileFlags] & MultiExtentFlag) == 0) ++Files;
        const std::uint32_t extent = record.ExtentLocation();
        if (catalog_ != 0 && extent == catalog_) HoldsCatalog = true;
        if (BootImage[0] == '\0' &&
            std::find(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(startCount_),
                      extent) != starts_.begin() + static_cast<std::ptrdiff_t>(startCount_)) {
            std::strncpy(BootImage, path, sizeof BootImage - 1);
        }
    }
    void UsedSectors(std::int64_t, std::int64_t) override {}
    void DirectoryDone(const DirectoryRecord&) override {}

    std::size_t Files = 0;
    bool HoldsCatalog = false;
    char BootImage[MaxSubtreePath] = {};

private:
    std::uint32_t catalog_;
    const std::array<std::uint32_t, Bc::SlotCount>& starts_;
    std::size_t startCount_;
};

// The walk again, once the records are gone: every sector the subtree's records name.
class SubtreeSectors final : public SubtreeVisitor, public UdfUseVisitor {
public:
    void Record(const DirectoryRecord& record, const char*) override {
        if (!record.IsDirectory()) Add(record);
    }
    void UsedSectors(std::int64_t first, std::int64_t count) override { AddRange(first, count); }
    void DirectoryDone(const DirectoryRecord& directory) override { Add(directory); }
    void Directory(std::uint32_t) override {}

private:
    static void Add(const DirectoryRecord& record) {
        AddRange(record.ExtentLocation(),
                 record.Bytes[Dr::ExtAttrLength] + SectorsOf(record.DataLength()));
    }
};

// One tree's side of the entry: the directory, and its parent.
struct Side {
    DirectoryTree Tree = DirectoryTree::Iso;
    bool Holds = false;
    TreeDirectory Directory;
    TreeDirectory Parent;
};

[[nodiscard]] bool NamesRoot(const char* path) {
    for (const char* p = path; *p != '\0'; ++p) {
        if (!IsPathSeparator(*p)) return false;
    }
    return true;
}

// The path of the directory's parent: the last component and the separators behind it cut.
void ParentPath(const char* path, char (&parent)[DefLineSize]) {
    std::size_t length = std::strlen(path);
    if (length >= DefLineSize) length = DefLineSize - 1;
    while (length > 0 && IsPathSeparator(path[length - 1])) --length;
    while (length > 0 && !IsPathSeparator(path[length - 1])) --length;
    std::memcpy(parent, path, length);
    parent[length] = '\0';
}

[[nodiscard]] const char* TreeName(DirectoryTree tree) {
    return tree == DirectoryTree::Joliet ? "Joliet" : "ISO 9660";
}

[[nodiscard]] ResultCode Refuse(const char* path, const char* reason) {
    Print("Error: Can't remove directory %s: %s\n", path, reason);
    return ResultCode::RemoveSection;
}

[[nodiscard]] bool WalkRefused(const char* path, SubtreeWalk walk) {
    switch (walk) {
        case SubtreeWalk::Walked:
            return false;
        case SubtreeWalk::TooDeep:
            Print("Error: Can't remove directory %s: it is more than %u levels deep\n", path,
                  static_cast<unsigned>(MaxSubtreeDepth));
            return true;
        case SubtreeWalk::TooMany:
            Print("Error: Can't remove directory %s: it holds more than %u files and directories\n",
                  path, static_cast<unsigned>(MaxSubtreeRecords));
            return true;
        case SubtreeWalk::Relocated:
            static_cast<void>(Refuse(
                path, "it holds a directory that Rock Ridge relocated, or one relocated there"));
            return true;
        case SubtreeWalk::Broken:
            static_cast<void>(Refuse(path, "a directory below it cannot be read whole"));
            return true;
    }
    return true;
}

// The path table of `which` read, and the subtree's entries taken out in memory. False
// when the descriptor has a table that cannot be read or does not list the directory.
[[nodiscard]] bool TakeFromTable(File& image, PathTableOf which, std::uint32_t extent,
                                 bool& hasTable) {
    hasTable = false;
    const PathTableRead read = ReadPathTable(image, which);
    if (read == PathTableRead::NoDescriptor || read == PathTableRead::NoTable) return true;
    if (read != PathTableRead::Read) return false;
    hasTable = true;
    return RemovePathTableSubtree(extent) == PathTableChange::Done;
}

// The Rock Ridge link counts that fall by one: the parent's "." record and its record in
// the grandparent, or the root's ".." record.
struct LinkCounts {
    LinkCountField Fields[2];
    std::size_t Count = 0;
};
[[nodiscard]] bool FindParentLinkCounts(File& image, const Side& iso, LinkCounts& counts) {
    const DirectoryRecord& parent = iso.Parent.Record;
    const std::uint64_t start =
        std::uint64_t{parent.ExtentLocation()} + parent.Bytes[Dr::ExtAttrLength];
    std::int64_t dot = 0;
    if (start > 0xFFFFFFFFu || !SectorPosition(static_cast<std::int64_t>(start), 0, dot))
        return false;
    // The root has no record in a grandparent; its ".." record stands for it there.
    std::int64_t above = iso.Parent.Position;
    if (above == 0) {
        SectorBuffer first{};
        if (!IsSet(ReadSector(image, first, static_cast<std::int64_t>(start)))) return false;
        if (first[0] != 0 && !SectorPosition(static_cast<std::int64_t>(start), first[0], above)) {
            return false;
        }
    }
    for (const std::int64_t position : {dot, above}) {
        if (position == 0) continue;
        const LinkCountField field = FindLinkCount(image, position);
        // Two links are a directory's least: itself and its "." record.
        if (!field.Found || field.Links <= 2) continue;
        if (CheckSectorWrite(image, field.Sector, 1).Barred()) return false;
        counts.Fields[counts.Count++] = field;
    }
    return true;
}

void LogLeft(File* log, std::int64_t count, std::int64_t cleared) {
    if (cleared != 0)
        Log(log, "%lld sectors of it cleared and free\n", static_cast<long long>(cleared));
    if (cleared != count) {
        Log(log, "%lld sectors of it kept: something else uses them\n",
            static_cast<long long>(count - cleared));
    }
}

// The sectors of every file and directory of the subtree, in every tree, that nothing
// uses now: zero-filled and free.
ResultCode ClearSubtree(File& image, File* log, const Side (&sides)[2], const UdfFile& udf) {
    left.Count = 0;
    left.Full = false;
    SubtreeSectors sectors;
    for (const Side& side : sides) {
        // Walked once already: the bounds hold.
        if (side.Holds)
            static_cast<void>(WalkSubtree(image, side.Tree, side.Directory.Record, sectors));
    }
    if (udf.Result == UdfFind::Found) static_cast<void>(WalkUdfSubtreeUse(image, udf, sectors));
    MergeRanges();
    std::int64_t count = 0;
    std::int64_t cleared = 0;
    for (std::size_t at = 0; at < left.Count; at += ClearChunk) {
        const std::size_t n = std::min(ClearChunk, left.Count - at);
        const std::span<LeftSectors> chunk{left.Ranges + at, n};
        if (const ResultCode code = ClearUnusedSectors(image, chunk); code != ResultCode::Ok)
            return code;
        for (const LeftSectors& r : chunk) {
            count += r.Count;
            cleared += r.Cleared;
        }
    }
    LogLeft(log, count, cleared);
    if (left.Full) Log(log, "Some of its sectors kept: more ranges than the run holds\n");
    return ResultCode::Ok;
}

}  // namespace

bool NamesDirectory(const char* path) {
    const std::size_t length = std::strlen(path);
    return length != 0 && IsPathSeparator(path[length - 1]);
}

ResultCode RemoveDirectoryEntry(File& image, const char* path, File* log, bool clearRemoved) {
    Log(log, "Remove directory '%s'\n", path);
    if (NamesRoot(path)) return Refuse(path, "it is the root directory");
    char parentPath[DefLineSize];
    ParentPath(path, parentPath);

    // Every lookup and check comes before the first write.
    Side sides[2];
    sides[0].Tree = DirectoryTree::Iso;
    sides[1].Tree = DirectoryTree::Joliet;
    for (Side& side : sides) {
        const DirectorySearch found = FindTreeDirectory(image, path, side.Tree, side.Directory);
        if (found == DirectorySearch::Broken)
            return Refuse(path, "a directory on its path cannot be read whole");
        if (found != DirectorySearch::Found) continue;
        if (FindTreeDirectory(image, parentPath, side.Tree, side.Parent) != DirectorySearch::Found)
            return Refuse(path, "a directory on its path cannot be read whole");
        side.Holds = true;
    }
    Side& iso = sides[0];
    Side& joliet = sides[1];
    if (!iso.Holds && !joliet.Holds) {
        PrintUnresolved(path, PathResolution::NotFound);
        return ResultCode::RemoveSection;
    }
    // A Joliet descriptor whose tree is the primary's: the same records, removed once.
    if (iso.Holds && joliet.Holds && iso.Directory.Position == joliet.Directory.Position) {
        joliet.Holds = false;
    }
    // Found in one tree only, while the other has a tree of its own: the other tree's
    // directory is not known, and would stay there.
    const bool sharedRoot = IsSet(Descriptors().HasJoliet) &&
                            DirectoryRecord::RootOf(Descriptors().Joliet).ExtentLocation() ==
                                DirectoryRecord::RootOf(Descriptors().Primary).ExtentLocation();
    if (IsSet(Descriptors().HasJoliet) && !sharedRoot && iso.Holds != joliet.Holds) {
        Print("Error: Can't remove directory %s: the %s tree has no directory of that path\n", path,
              TreeName(iso.Holds ? DirectoryTree::Joliet : DirectoryTree::Iso));
        return ResultCode::RemoveSection;
    }
    for (const Side& side : sides) {
        if (!side.Holds) continue;
        FileRecords records;
        records.Directory = side.Parent.Record;
        records.Positions[0] = side.Directory.Position;
        records.Count = 1;
        if (const BarredWrite bar = CheckRecordWrites(image, records); bar.Barred()) {
            PrintBarredWrite(path, bar);
            return ResultCode::RemoveSection;
        }
    }

    // What lies below: within the bounds, no boot catalog, no image it loads.
    std::uint32_t catalog = 0;
    if (!FindCatalogSector(catalog)) catalog = 0;
    std::array<std::uint32_t, Bc::SlotCount> starts{};
    const std::size_t startCount = CatalogImageStarts(image, starts);
    std::size_t files = 0;
    bool counted = false;
    for (const Side& side : sides) {
        if (!side.Holds) continue;
        SubtreeCheck check(catalog, starts, startCount);
        if (WalkRefused(path, WalkSubtree(image, side.Tree, side.Directory.Record, check)))
            return ResultCode::RemoveSection;
        if (check.HoldsCatalog) return Refuse(path, "it holds the boot catalog");
        if (check.BootImage[0] != '\0') {
            // Below the path as the entry spells it, with its separator.
            const char separator = path[std::strlen(path) - 1];
            for (char* c = check.BootImage; *c != '\0'; ++c) {
                if (*c == '\\') *c = separator;
            }
            Print("Error: Can't remove directory %s: it holds a boot image of the catalog (%s%s)\n",
                  path, path, check.BootImage);
            return ResultCode::RemoveSection;
        }
        if (!counted) files = check.Files;
        counted = true;
    }

    LinkCounts links;
    if (iso.Holds && !FindParentLinkCounts(image, iso, links))
        return Refuse(path, "the Rock Ridge link count of its parent cannot be written");

    // The path tables, each checked in memory before anything is written.
    bool primaryTable = false;
    bool jolietTable = false;
    if (iso.Holds && !TakeFromTable(image, PathTableOf::Primary,
                                    iso.Directory.Record.ExtentLocation(), primaryTable)) {
        return Refuse(path, "the path table of the primary descriptor does not list it soundly");
    }
    if (joliet.Holds && !TakeFromTable(image, PathTableOf::Joliet,
                                       joliet.Directory.Record.ExtentLocation(), jolietTable)) {
        return Refuse(path, "the path table of the Joliet descriptor does not list it soundly");
    }

    const UdfFile udf = LookupUdfDirectory(image, log, path);

    // The writes.
    for (std::size_t k = 0; k < links.Count; ++k) {
        if (!IsSet(WriteLinkCount(image, links.Fields[k], links.Fields[k].Links - 1)))
            return WriteFailed(path, ResultCode::UpdateFailed, ResultCode::RemoveSection);
    }
    ResolvedPath records;
    for (const Side* side : {&iso, &joliet}) {
        FileRecords& r = side == &iso ? records.Iso : records.Joliet;
        if (!side->Holds) continue;
        r.Directory = side->Parent.Record;
        r.First = side->Directory.Record;
        r.Positions[0] = side->Directory.Position;
        r.Count = 1;
    }
    if (const ResultCode code = DeleteFileRecords(image, records); code != ResultCode::Ok)
        return WriteFailed(path, code, ResultCode::RemoveSection);
    bool tables = false;
    for (const auto& [held, which, side] :
         {std::tuple{primaryTable, PathTableOf::Primary, &iso},
          std::tuple{jolietTable, PathTableOf::Joliet, &joliet}}) {
        if (!held) continue;
        bool again = false;
        if (!TakeFromTable(image, which, side->Directory.Record.ExtentLocation(), again) ||
            WritePathTable(image, nullptr) != PathTableWrite::Written) {
            return WriteFailed(path, ResultCode::UpdateFailed, ResultCode::RemoveSection);
        }
        tables = true;
    }
    // The tables' sizes are the descriptors': the set was written back before the section.
    if (tables) {
        if (const ResultCode code = WriteDescriptorSet(image, nullptr, nullptr);
            code != ResultCode::Ok)
            return code;
    }
    if (const ResultCode code = RemoveUdfFile(image, log, path, udf); code != ResultCode::Ok)
        return code;
    Warn(log, "Removed directory %s with %llu files\n", path,
         static_cast<unsigned long long>(files));
    if (!clearRemoved) return ResultCode::Ok;
    return ClearSubtree(image, log, sides, udf);
}

}  // namespace varnokt
