// [Rename]: a file or directory takes a new name in every tree that holds it. Its
// records are built again with the new identifier, deleted from their place and inserted
// where the new name sorts (the directory moved when it has no room left); a directory's
// path table entries take the new name and the tables their new order; a bridge's UDF
// tree gets the name in the FID.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Checksums.h"
#include "Edits.h"
#include "Names.h"
#include "Replace.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// An identifier, a version behind it included: 222 bytes leave a record its fixed part.
inline constexpr std::size_t MaxIdentifier = 222;

ResultCode Refuse(const char* path, const char* reason) {
    Print("Error: Can't rename %s: %s\n", path, reason);
    return ResultCode::RenameSection;
}

ResultCode RefuseName(const char* path, const char* name, const char* tree, const char* why) {
    Print("Error: Can't rename %s: %s is not a valid name in the %s tree%s\n", path, name, tree,
          why);
    return ResultCode::RenameSection;
}

ResultCode RefuseExisting(const char* path, const char* name) {
    Print("Error: Can't rename %s: the name %s exists already in its directory\n", path, name);
    return ResultCode::RenameSection;
}

// One tree's part of an entry: the records of the file or directory, the directory that
// holds them, and the records that take their place.
struct TreePart {
    DirectoryTree Tree = DirectoryTree::Iso;
    bool Holds = false;
    TreeDirectory Directory;  // the one that holds the records
    bool Placed = false;      // Directory is the one of the entry's path (it may move)
    DirectorySurvey Survey;
    std::int64_t Positions[MaxFileRecords] = {};
    std::size_t Count = 0;
    std::uint32_t Extent = 0;  // a directory's own, for its path table entry
    std::uint8_t Identifier[MaxIdentifier] = {};
    std::size_t IdentifierLength = 0;
    std::size_t NameLength = 0;  // of Identifier, its version left off
    WholeRecord Records[MaxFileRecords];
    std::uint8_t Joined[MaxFileRecords * 256] = {};  // the new records one behind the other
    std::size_t JoinedLength = 0;
    bool Moves = false;
    FreeRun Run;
    bool Ordered = true;  // in front of what it names (FindDirectoryRun)
};

struct Entry {
    const char* Path = nullptr;  // as written
    const char* Name = nullptr;  // code page 866
    const char* Text = nullptr;  // the same, UTF-8
    bool Directory = false;
    char Parent[DefLineSize] = {};   // the directory part, "\" for the root
    char NewPath[DefLineSize] = {};  // the parent and the new name
    TreePart Parts[2];
    UdfRenamePlan Udf;
};

// One entry at a time: in static storage, as the records of 64 extents are large.
Entry current;

// The last component of a path: where it begins (behind the last separator).
std::size_t NameStart(const char* path) {
    std::size_t start = 0;
    for (std::size_t k = 0; path[k] != '\0'; ++k) {
        if (IsPathSeparator(path[k])) start = k + 1;
    }
    return start;
}

bool IsRootPath(const char* path) {
    for (std::size_t k = 0; path[k] != '\0'; ++k) {
        if (!IsPathSeparator(path[k])) return false;
    }
    return true;
}

// Where an identifier's version begins (its length when it has none).
std::size_t VersionAt(const std::uint8_t* name, std::size_t length, DirectoryTree tree) {
    const std::size_t step = tree == DirectoryTree::Joliet ? 2 : 1;
    for (std::size_t k = 0; k + step <= length; k += step) {
        const std::uint8_t c = name[k + step - 1];
        if (c == ';' && (step == 1 || name[k] == 0)) return k;
    }
    return length;
}

// The same identifier, Latin letters folded, versions left off.
bool SameIdentifier(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                    std::size_t bLength) {
    if (aLength != bLength) return false;
    for (std::size_t k = 0; k < aLength; ++k) {
        if (Fold(a[k]) != Fold(b[k])) return false;
    }
    return true;
}

// The paths of the entry: the parent's (its separator before the name left off) and the
// new one, the path's trailing separators left off first.
bool SplitPaths(char* path, Entry& e) {
    std::size_t length = std::strlen(path);
    while (length > 1 && IsPathSeparator(path[length - 1])) path[--length] = '\0';
    const std::size_t start = NameStart(path);
    const std::size_t parentLength = start > 1 ? start - 1 : 0;
    std::memcpy(e.Parent, path, parentLength);
    e.Parent[parentLength] = '\0';
    if (parentLength == 0 || (parentLength == 1 && IsPathSeparator(e.Parent[0]))) {
        e.Parent[0] = '\\';
        e.Parent[1] = '\0';
    }
    const std::size_t nameLength = std::strlen(e.Name);
    if (parentLength + 1 + nameLength + 1 > sizeof e.NewPath) return false;
    std::memcpy(e.NewPath, path, parentLength);
    e.NewPath[parentLength] = '\\';
    std::memcpy(e.NewPath + parentLength + 1, e.Name, nameLength + 1);
    return true;
}

// The records of the entry in each tree, and the directory that holds them.
ResultCode FindRecords(File& image, Entry& e) {
    e.Parts[0].Tree = DirectoryTree::Iso;
    e.Parts[1].Tree = DirectoryTree::Joliet;
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, e.Path, file);
    e.Directory = resolution == PathResolution::NotFound && PathNamesDirectory(image, e.Path);
    if (resolution != PathResolution::Found && !e.Directory) {
        PrintUnresolved(e.Path, resolution);
        return ResultCode::RenameSection;
    }
    for (TreePart& part : e.Parts) {
        if (e.Directory) {
            TreeDirectory self;
            const DirectorySearch search = FindTreeDirectory(image, e.Path, part.Tree, self);
            if (search == DirectorySearch::Broken)
                return Refuse(e.Path, "its directory can't be read whole");
            if (search != DirectorySearch::Found) continue;
            part.Positions[0] = self.Position;
            part.Count = 1;
            part.Extent = self.Record.ExtentLocation();
        } else {
            const FileRecords& records = part.Tree == DirectoryTree::Iso ? file.Iso : file.Joliet;
            if (records.Count == 0) continue;
            std::copy_n(records.Positions, records.Count, part.Positions);
            part.Count = records.Count;
            part.Directory.Record = records.Directory;
        }
        part.Holds = true;
        TreeDirectory parent;
        const DirectorySearch search = FindTreeDirectory(image, e.Parent, part.Tree, parent);
        if (search == DirectorySearch::Broken)
            return Refuse(e.Path, "its directory can't be read whole");
        // A file found in the other tree by its data may stand in a directory of another
        // path: its records are renamed there, and that directory does not move.
        part.Placed = search == DirectorySearch::Found &&
                      (e.Directory ||
                       parent.Record.ExtentLocation() == part.Directory.Record.ExtentLocation());
        if (part.Placed) part.Directory = parent;
        if (!part.Placed && e.Directory) return Refuse(e.Path, "its directory can't be read whole");
        if (!SurveyDirectory(image, part.Directory.Record, part.Tree, part.Survey))
            return Refuse(e.Path, "its directory can't be read whole");
    }
    // A Joliet descriptor whose tree is the primary one's: its records are the same.
    if (e.Parts[0].Holds && e.Parts[1].Holds &&
        e.Parts[0].Directory.Record.ExtentLocation() ==
            e.Parts[1].Directory.Record.ExtentLocation())
        e.Parts[1].Holds = false;
    return ResultCode::Ok;
}

// No other file or directory of the directory has the new name, by the lookups' rules in
// either tree; the entry itself may (a change of letter case).
ResultCode CheckNewName(File& image, Entry& e) {
    ResolvedPath other;
    const PathResolution resolution = ResolvePath(image, e.NewPath, other);
    bool taken = resolution != PathResolution::NotFound;
    if (resolution == PathResolution::Found && !e.Directory) {
        taken = false;
        for (const TreePart& part : e.Parts) {
            const FileRecords& records = part.Tree == DirectoryTree::Iso ? other.Iso : other.Joliet;
            if (records.Count != 0 &&
                (part.Count == 0 || records.Positions[0] != part.Positions[0]))
                taken = true;
        }
    }
    if (!taken && PathNamesDirectory(image, e.NewPath)) {
        taken = !e.Directory;
        for (const TreePart& part : e.Parts) {
            TreeDirectory found;
            if (e.Directory &&
                FindTreeDirectory(image, e.NewPath, part.Tree, found) == DirectorySearch::Found &&
                (part.Count == 0 || found.Position != part.Positions[0]))
                taken = true;
        }
    }
    return taken ? RefuseExisting(e.Path, e.Name) : ResultCode::Ok;
}

// The identifier's version, as the old record has it, behind the new name.
bool AppendVersion(TreePart& part, const WholeRecord& old) {
    const std::uint8_t* name = old.Bytes + Dr::FixedSize;
    const std::size_t length = old.Bytes[Dr::NameLength];
    const std::size_t at = VersionAt(name, length, part.Tree);
    if (part.NameLength + (length - at) > MaxIdentifier) return false;
    std::copy_n(name + at, length - at, part.Identifier + part.NameLength);
    part.IdentifierLength = part.NameLength + (length - at);
    return true;
}

ResultCode BuildJolietName(const Entry& e, TreePart& part) {
    std::uint8_t joliet[2 * (MaxJolietUnits + 2)];
    bool invalid = false;
    const std::size_t units = ToJoliet(e.Text, joliet, invalid);
    if (units > MaxJolietUnits)
        return RefuseName(e.Path, e.Name, "Joliet", " (over 64 characters)");
    if (invalid) return RefuseName(e.Path, e.Name, "Joliet", " (it holds * / : ? or \\)");
    std::copy_n(joliet, 2 * units, part.Identifier);
    part.NameLength = 2 * units;
    return ResultCode::Ok;
}

// The derived ISO 9660 name, made unique in the directory: a name the record has already
// (the same letters in another case) is its own.
ResultCode BuildIsoName(File& image, const Entry& e, TreePart& part, const WholeRecord& old) {
    const std::uint8_t* oldName = old.Bytes + Dr::FixedSize;
    const std::size_t oldLength = VersionAt(oldName, old.Bytes[Dr::NameLength], DirectoryTree::Iso);
    for (unsigned suffix = 0;; ++suffix) {
        if (suffix > MaxSuffix)
            return Refuse(e.Path, "its directory has no ISO 9660 name left for it");
        std::uint8_t iso[40];
        const std::size_t length =
            e.Directory ? DeriveIsoDirectoryName(e.Name, std::strlen(e.Name),
                                                 part.Survey.ShortNames, suffix, iso)
                        : DeriveIsoName(e.Name, part.Survey.ShortNames, false, suffix, iso);
        std::copy_n(iso, length, part.Identifier);
        part.NameLength = length;
        if (SameIdentifier(iso, length, oldName, oldLength)) break;
        const NameInDirectory taken =
            FindIdentifier(image, part.Directory.Record, DirectoryTree::Iso, iso, length);
        if (taken == NameInDirectory::Broken)
            return Refuse(e.Path, "its directory can't be read whole");
        if (taken == NameInDirectory::Free) break;
    }
    return ResultCode::Ok;
}

// The new records of one tree, and the room of its directory for them.
ResultCode BuildRecords(File& image, const Entry& e, TreePart& part) {
    WholeRecord old;
    if (!ReadWholeRecord(image, part.Positions[0], old))
        return Refuse(e.Path, "its directory can't be read whole");
    const bool iso = part.Tree == DirectoryTree::Iso;
    if (const ResultCode code = iso ? BuildIsoName(image, e, part, old) : BuildJolietName(e, part);
        code != ResultCode::Ok)
        return code;
    if (!AppendVersion(part, old))
        return RefuseName(e.Path, e.Name, iso ? "ISO 9660" : "Joliet",
                          " (too long for its record)");
    const bool rockRidge = iso && part.Survey.RockRidge;
    const auto* text = reinterpret_cast<const std::uint8_t*>(e.Text);
    part.JoinedLength = 0;
    for (std::size_t k = 0; k < part.Count; ++k) {
        WholeRecord& record = part.Records[k];
        const RenamedRecord built = BuildRenamedRecord(
            image, part.Positions[k], part.Identifier, part.IdentifierLength,
            rockRidge ? text : nullptr, rockRidge ? std::strlen(e.Text) : 0, record);
        if (built == RenamedRecord::Broken)
            return Refuse(e.Path, "its directory can't be read whole");
        if (built == RenamedRecord::NameElsewhere)
            return Refuse(e.Path, "its Rock Ridge name goes on in a continuation area");
        if (built == RenamedRecord::TooLong) {
            return RefuseName(e.Path, e.Name,
                              rockRidge ? "Rock Ridge" : (iso ? "ISO 9660" : "Joliet"),
                              " (too long for its record)");
        }
        std::copy_n(record.Bytes, record.Length, part.Joined + part.JoinedLength);
        part.JoinedLength += record.Length;
    }
    return ResultCode::Ok;
}

// Whether the directory holds the new records once the old ones are gone; else the run
// of free sectors it moves to, taken.
ResultCode PlanRoom(File& image, File* log, const Entry& e, TreePart& part) {
    const DirectoryRecord& directory = part.Directory.Record;
    if (const BarredWrite bar =
            ProtectedSectorIn(directory.ExtentLocation(), DirectorySectors(directory));
        bar.Barred()) {
        PrintBarredWrite(e.Path, bar);
        return ResultCode::RenameSection;
    }
    for (std::size_t k = 0; k < part.Count; ++k) {
        std::int64_t sector = 0;
        std::uint32_t index = 0;
        if (!SplitPosition(part.Positions[k], sector, index) ||
            CheckSectorWrite(image, sector, 1).Barred())
            return Refuse(e.Path, "its directory can't be read whole");
    }
    const RecordRoom room = FindRenameRoom(image, directory, part.Tree, part.Positions, part.Count,
                                           part.Joined, part.JoinedLength);
    if (room == RecordRoom::Broken) return Refuse(e.Path, "its directory can't be read whole");
    if (room == RecordRoom::Fits) return ResultCode::Ok;
    if (!SpaceMapBuilt()) {
        if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok) return code;
    }
    std::uint32_t length = 0;
    const bool movable = part.Placed && MovedDirectoryLength(directory, length) &&
                         directory.Bytes[Dr::ExtAttrLength] == 0 && part.JoinedLength <= SectorSize;
    const std::int64_t count = std::int64_t{length} / std::int64_t{SectorSize};
    if (!movable ||
        !FindDirectoryRun(image, part.Directory, part.Tree, count, part.Run, part.Ordered) ||
        CheckSectorWrite(image, part.Run.First, count).Barred() ||
        part.Run.First > 0xFFFFFFFF - count)
        return Refuse(e.Path, "its directory has no room left and no free sectors to move to");
    part.Moves = true;
    part.Run.Count = count;
    TakeSectors(part.Run.First, count);
    return ResultCode::Ok;
}

// The sectors a path table that outgrows its own takes: free runs of the space map.
class TableRoom final : public PathTableSectors {
public:
    std::int64_t TakeSectors(std::uint32_t count) override {
        FreeRun run;
        if (!FindFreeRun(count, run) || run.First > 0xFFFFFFFF - std::int64_t{count}) return -1;
        varnokt::TakeSectors(run.First, count);
        return run.First;
    }
    void GiveBackSectors(std::int64_t first, std::uint32_t count) override {
        FreeSectors(first, count);
    }
    void LeftSectors(std::int64_t, std::uint32_t) override {}
};

PathTableOf TableOf(const TreePart& part) {
    return part.Tree == DirectoryTree::Iso ? PathTableOf::Primary : PathTableOf::Joliet;
}

enum class TableEntry : std::uint8_t { Renamed, NoTable, Failed };

// The directory's entry in the tree's path table, renamed in memory; how many sectors
// more the tables need (their copies counted once). A descriptor without a table (a
// location or size of 0) has nothing to follow.
TableEntry RenameTableEntry(File& image, const TreePart& part, std::int64_t& growth) {
    const PathTableRead read = ReadPathTable(image, TableOf(part));
    if (read == PathTableRead::NoTable) return TableEntry::NoTable;
    if (read != PathTableRead::Read) return TableEntry::Failed;
    constexpr std::int64_t Step = SectorSize;
    const std::int64_t before = (std::int64_t{PathTableSize()} + Step - 1) / Step;
    if (RenamePathTableEntry(part.Extent, part.Identifier, part.NameLength) !=
        PathTableChange::Done)
        return TableEntry::Failed;
    const std::int64_t after = (std::int64_t{PathTableSize()} + Step - 1) / Step;
    growth = after > before ? after : 0;
    return TableEntry::Renamed;
}

// Before anything is written: the path tables take the new name, and when they grow,
// the map has runs for them (two tables and two copies at most).
ResultCode PlanPathTables(File& image, File* log, const Entry& e) {
    for (const TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        std::int64_t growth = 0;
        const TableEntry table = RenameTableEntry(image, part, growth);
        if (table == TableEntry::Failed)
            return Refuse(e.Path, "its path table entry can't be renamed");
        if (growth == 0) continue;
        if (!SpaceMapBuilt()) {
            if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok)
                return code;
        }
        FreeRun run;
        if (!FindFreeRun(4 * growth, run))
            return Refuse(e.Path, "its path tables have no free sectors to grow into");
    }
    return ResultCode::Ok;
}

// The old sectors of a moved directory that nothing else uses are zeros and free.
ResultCode ClearOldDirectory(File& image, std::int64_t first, std::int64_t count) {
    LeftSectors left[] = {{first, count, 0}};
    return ClearUnusedSectors(image, left);
}

// A record position in a directory that moved from `from` to `to`: the same byte of the
// sector at the same offset.
bool MovedPosition(std::int64_t& position, std::uint32_t from, std::uint32_t to) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index)) return false;
    return SectorPosition(sector - from + to, index, position);
}

ResultCode WriteTree(File& image, File* log, Entry& e, TreePart& part, bool& descriptors) {
    if (part.Moves) {
        const std::uint32_t from = part.Directory.Record.ExtentLocation();
        const std::int64_t oldSectors = DirectorySectors(part.Directory.Record);
        const auto to = static_cast<std::uint32_t>(part.Run.First);
        if (const ResultCode code = MoveDirectory(image, part.Directory, part.Tree, to);
            code != ResultCode::Ok)
            return code;
        descriptors = descriptors || part.Directory.Position == 0;
        LogDirectoryMoved(log, e.Parent, from, part.Run, part.Ordered);
        for (std::size_t k = 0; k < part.Count; ++k) {
            if (!MovedPosition(part.Positions[k], from, to)) return ResultCode::UpdateFailed;
        }
        if (const ResultCode code = ClearOldDirectory(image, from, oldSectors);
            code != ResultCode::Ok)
            return code;
    }
    ResolvedPath old;
    FileRecords& records = part.Tree == DirectoryTree::Iso ? old.Iso : old.Joliet;
    std::copy_n(part.Positions, part.Count, records.Positions);
    records.Count = part.Count;
    if (const ResultCode code = DeleteFileRecords(image, old); code != ResultCode::Ok) return code;
    for (std::size_t k = 0; k < part.Count; ++k) {
        if (const ResultCode code = InsertRecord(image, part.Directory.Record, part.Tree,
                                                 part.Records[k].Bytes, part.Records[k].Length);
            code != ResultCode::Ok)
            return code;
    }
    if (!e.Directory) return ResultCode::Ok;
    // Read again: a moved directory has changed its extent in the tables.
    std::int64_t growth = 0;
    TableRoom room;
    const TableEntry table = RenameTableEntry(image, part, growth);
    if (table == TableEntry::NoTable) return ResultCode::Ok;
    if (table == TableEntry::Failed || WritePathTable(image, &room) != PathTableWrite::Written)
        return ResultCode::UpdateFailed;
    descriptors = true;
    return ResultCode::Ok;
}

ResultCode RenameEntry(File& image, File* log, const DefEntry& entry, const DefEntry& text,
                       bool& descriptors) {
    Log(log, "Rename '%s' to '%s'\n", entry.First, entry.Second);
    Entry& e = current;
    e = Entry{};
    e.Path = entry.First;
    e.Name = entry.Second;
    e.Text = text.Second;
    if (e.Name[0] == '\0' || e.Text[0] == '\0') return Refuse(e.Path, "the new name is empty");
    if (std::strchr(e.Name, '\\') != nullptr || std::strchr(e.Name, '/') != nullptr)
        return Refuse(e.Path, "the new name is a path, not a name");
    if (IsRootPath(e.Path)) return Refuse(e.Path, "it is the root directory");
    if (!SplitPaths(entry.First, e)) return Refuse(e.Path, "its new path is too long");
    if (const ResultCode code = FindRecords(image, e); code != ResultCode::Ok) return code;
    if (const ResultCode code = CheckNewName(image, e); code != ResultCode::Ok) return code;
    for (TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        if (const ResultCode code = BuildRecords(image, e, part); code != ResultCode::Ok)
            return code;
    }
    // The file's data as the lookups take it: the Joliet record's when it has one.
    const TreePart& either = e.Parts[1].Holds ? e.Parts[1] : e.Parts[0];
    DirectoryRecord data;
    std::copy_n(either.Records[0].Bytes, Dr::FixedSize, data.Bytes.begin());
    e.Udf = PlanUdfRename(image, log, e.Path, e.Directory, data.ExtentLocation(), data.DataLength(),
                          e.Name, std::strlen(e.Name));
    if (e.Udf.Check == UdfRenameCheck::BadName) return RefuseName(e.Path, e.Name, "UDF", "");
    if (e.Udf.Check == UdfRenameCheck::NameExists) return RefuseExisting(e.Path, e.Name);
    if (e.Udf.Check == UdfRenameCheck::OtherLength) {
        Print(
            "Error: Can't rename %s: %s needs a UDF File Identifier of another length than "
            "its old name's\n",
            e.Path, e.Name);
        return ResultCode::RenameSection;
    }
    if (e.Directory) {
        if (const ResultCode code = PlanPathTables(image, log, e); code != ResultCode::Ok)
            return code;
    }
    for (TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        if (const ResultCode code = PlanRoom(image, log, e, part); code != ResultCode::Ok) {
            for (TreePart& taken : e.Parts) {
                if (taken.Moves) FreeSectors(taken.Run.First, taken.Run.Count);
            }
            return code;
        }
    }
    for (TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        if (const ResultCode code = WriteTree(image, log, e, part, descriptors);
            code != ResultCode::Ok)
            return code;
    }
    if (const ResultCode code = WriteUdfRename(image, log, e.Path, e.Udf); code != ResultCode::Ok)
        return code;
    const unsigned trees =
        unsigned{e.Parts[0].Holds} + unsigned{e.Parts[1].Holds} + unsigned{IsSet(e.Udf.Planned)};
    Log(log,
        e.Directory ? "records in %u trees, its path table entries follow\n"
                    : "records in %u trees\n",
        trees);
    if (GrowVolume(log)) descriptors = true;
    return ResultCode::Ok;
}

}  // namespace

ResultCode ApplyRenames(File& image, File& def, File* log) {
    const DefEncoding encoding = FindDefEncoding(def);
    Log(log, "*** Rename files:\n\n");
    bool descriptors = false;
    ResultCode code = ResultCode::Ok;
    if (IsSet(FindDefSection(def, Section::Rename))) {
        DefLine line{};
        HostLine hostLine{};
        while (code == ResultCode::Ok && NextDefEntry(def, line, hostLine, encoding) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            const DefEntry text = SplitDefEntry(hostLine, '=');
            code = RenameEntry(image, log, entry, text, descriptors);
            if (code == ResultCode::Ok) NoteRenamedPath(entry.First, text.Second);
        }
    }
    return EndTreeSection(image, log, descriptors, code);
}

}  // namespace varnokt
