#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Checksums.h"
#include "Edits.h"
#include "HostContent.h"
#include "Names.h"
#include "Replace.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// Rock Ridge entries of a new record: RR, PX, TF and NM, as RRIP writes them.
inline constexpr std::size_t RrSize = 5;
inline constexpr std::size_t PxSize = 36, PxSerialSize = 44;
inline constexpr std::size_t TfSize = 5 + 3 * 7;  // modify, access and attributes times
inline constexpr std::size_t NmHeader = 5;
inline constexpr std::uint8_t RrPx = 0x01, RrNm = 0x08, RrTf = 0x80;
inline constexpr std::uint8_t TfModify = 0x02, TfAccess = 0x04, TfAttributes = 0x08;
// A file's mode when no other regular file of its directory gives one: r--r--r--.
inline constexpr std::uint32_t DefaultMode = 0100444;

ResultCode Refuse(const char* path, const char* reason) {
    Print("Error: Can't add file %s: %s\n", path, reason);
    return ResultCode::AddSection;
}

// The seven bytes of a recording time (years since 1900, month, day, hour, minute,
// second, offset from UTC in 15 minutes) for seconds since 1970, in UTC.
void RecordingTime(std::int64_t seconds, std::uint8_t (&out)[7]) {
    const CivilTime time = CivilFromSeconds(seconds);
    // A record counts years from 1900 in one byte.
    out[0] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(time.Year - 1900, 0, 255));
    out[1] = static_cast<std::uint8_t>(time.Month);
    out[2] = static_cast<std::uint8_t>(time.Day);
    out[3] = static_cast<std::uint8_t>(time.Hour);
    out[4] = static_cast<std::uint8_t>(time.Minute);
    out[5] = static_cast<std::uint8_t>(time.Second);
    out[6] = 0;
}

// A record as it is built, at most 255 bytes.
struct NewRecord {
    std::uint8_t Bytes[256] = {};
    std::size_t Length = 0;
};

// The fixed part and the identifier; the System Use area follows at Length.
void BeginRecord(NewRecord& record, std::uint32_t extent, std::uint32_t length,
                 const std::uint8_t (&time)[7], const std::uint8_t* name, std::size_t nameLength) {
    std::uint8_t* r = record.Bytes;
    WriteBoth32(std::span<std::uint8_t, 8>{r + Dr::ExtentLocation, 8}, extent);
    WriteBoth32(std::span<std::uint8_t, 8>{r + Dr::DataLength, 8}, length);
    std::copy_n(time, 7, r + Dr::RecordingTime);
    // Volume sequence number 1, both-endian 16.
    r[Dr::VolumeSequenceNumber] = 1;
    r[Dr::VolumeSequenceNumber + 3] = 1;
    r[Dr::NameLength] = static_cast<std::uint8_t>(nameLength);
    std::copy_n(name, nameLength, r + Dr::FixedSize);
    record.Length = Dr::FixedSize + nameLength + (nameLength % 2 == 0 ? 1 : 0);
}

void FinishRecord(NewRecord& record) {
    if (record.Length % 2 != 0) ++record.Length;
    record.Bytes[Dr::RecordLength] = static_cast<std::uint8_t>(record.Length);
}

void PutBoth32(std::uint8_t* at, std::uint32_t value) {
    WriteBoth32(std::span<std::uint8_t, 8>{at, 8}, value);
}

// The Rock Ridge entries behind the identifier; false when they do not fit into the
// record.
bool AppendRockRidge(NewRecord& record, const DirectorySurvey& survey,
                     const std::uint8_t (&time)[7], const char* name, std::size_t nameLength) {
    const std::size_t px = survey.Serials ? PxSerialSize : PxSize;
    const std::size_t need =
        survey.Skip + (survey.RrEntries ? RrSize : 0) + px + TfSize + NmHeader + nameLength;
    if (record.Length + need > 255) return false;
    std::uint8_t* at = record.Bytes + record.Length + survey.Skip;
    const auto header = [&](char a, char b, std::size_t length) {
        at[0] = static_cast<std::uint8_t>(a);
        at[1] = static_cast<std::uint8_t>(b);
        at[2] = static_cast<std::uint8_t>(length);
        at[3] = 1;
    };
    if (survey.RrEntries) {
        header('R', 'R', RrSize);
        at[4] = RrPx | RrNm | RrTf;
        at += RrSize;
    }
    header('P', 'X', px);
    PutBoth32(at + 4, survey.HasMode ? survey.Mode : DefaultMode);
    PutBoth32(at + 12, 1);  // links
    PutBoth32(at + 20, 0);  // uid
    PutBoth32(at + 28, 0);  // gid
    if (survey.Serials) PutBoth32(at + 36, survey.MaxSerial + 1);
    at += px;
    header('T', 'F', TfSize);
    at[4] = TfModify | TfAccess | TfAttributes;
    for (std::size_t k = 0; k < 3; ++k) std::copy_n(time, 7, at + 5 + 7 * k);
    at += TfSize;
    header('N', 'M', NmHeader + nameLength);
    at[4] = 0;
    std::memcpy(at + NmHeader, name, nameLength);
    record.Length += need;
    return true;
}

// One tree's part of an entry.
struct TreePart {
    DirectoryTree Tree = DirectoryTree::Iso;
    bool Holds = false;  // the tree holds the directory
    TreeDirectory Directory;
    DirectorySurvey Survey;
    NewRecord Record;
    bool Moves = false;
    FreeRun Run;          // where the directory moves to: Count its sectors there
    bool Ordered = true;  // in front of what it names (FindDirectoryRun)
};

// The record of the new file in the ISO 9660 tree, its name made unique.
ResultCode BuildIsoRecord(File& image, const char* path, const char* name, const char* hostName,
                          const std::uint8_t (&time)[7], std::uint32_t extent, std::uint32_t length,
                          TreePart& part) {
    std::uint8_t iso[40];
    std::size_t isoLength = 0;
    for (unsigned suffix = 0;; ++suffix) {
        if (suffix > MaxSuffix)
            return Refuse(path, "its directory has no ISO 9660 name left for it");
        isoLength = DeriveIsoName(name, part.Survey.ShortNames, part.Survey.Versions, suffix, iso);
        const std::size_t compared = part.Survey.Versions ? isoLength - 2 : isoLength;
        const NameInDirectory taken =
            FindIdentifier(image, part.Directory.Record, DirectoryTree::Iso, iso, compared);
        if (taken == NameInDirectory::Broken)
            return Refuse(path, "its directory can't be read whole");
        if (taken == NameInDirectory::Free) break;
    }
    BeginRecord(part.Record, extent, length, time, iso, isoLength);
    if (part.Survey.RockRidge &&
        !AppendRockRidge(part.Record, part.Survey, time, hostName, std::strlen(hostName)))
        return Refuse(path, "the name is too long for its Rock Ridge entries");
    FinishRecord(part.Record);
    return ResultCode::Ok;
}

ResultCode BuildJolietRecord(const char* path, const char* hostName, const std::uint8_t (&time)[7],
                             std::uint32_t extent, std::uint32_t length, TreePart& part) {
    std::uint8_t joliet[2 * (MaxJolietUnits + 2)];
    bool invalid = false;
    const std::size_t units = ToJoliet(hostName, joliet, invalid);
    if (units > MaxJolietUnits)
        return Refuse(path, "the name is not valid in the Joliet tree (over 64 characters)");
    if (invalid)
        return Refuse(path, "the name is not valid in the Joliet tree (it holds * / : ? or \\)");
    std::size_t bytes = 2 * units;
    if (part.Survey.Versions) {
        const std::uint8_t version[] = {0, ';', 0, '1'};
        std::copy_n(version, 4, joliet + bytes);
        bytes += 4;
    }
    BeginRecord(part.Record, extent, length, time, joliet, bytes);
    FinishRecord(part.Record);
    return ResultCode::Ok;
}

// The last component of a path: where it begins (behind the last separator).
std::size_t NameStart(const char* path) {
    std::size_t start = 0;
    for (std::size_t k = 0; path[k] != '\0'; ++k) {
        if (IsPathSeparator(path[k])) start = k + 1;
    }
    return start;
}

// What an entry takes from the space map: its data's run and the runs its directories
// move to, given back when a later check refuses it.
struct Taken {
    // The data, a directory of each ISO 9660 tree, and on a bridge the File Entry and the
    // UDF directory.
    FreeRun Runs[5];
    std::size_t Count = 0;
    void Take(std::int64_t first, std::int64_t count) {
        TakeSectors(first, count);
        Runs[Count++] = FreeRun{first, count};
    }
    void GiveBack() {
        for (std::size_t k = 0; k < Count; ++k) FreeSectors(Runs[k].First, Runs[k].Count);
        Count = 0;
    }
};

// The old sectors of a moved directory that nothing else uses are zeros and free.
ResultCode ClearOldDirectory(File& image, std::int64_t first, std::int64_t count) {
    LeftSectors left[] = {{first, count, 0}};
    return ClearUnusedSectors(image, left);
}

// Everything that may refuse the entry comes before its first write.
struct Entry {
    const char* Path = nullptr;        // as written
    const char* Name = nullptr;        // the last component, code page 866
    const char* HostName = nullptr;    // the same, UTF-8
    char Directory[DefLineSize] = {};  // the directory part, "\" for the root
    TreePart Parts[2];
    // A bridge's UDF tree: the plan, and the sectors of the File Entry and of a directory
    // that moves, inside the partition.
    UdfAddPlan Udf;
    std::int64_t UdfEntrySector = 0;
    std::int64_t UdfDirectorySector = 0;
    // The entry made the directory: the UDF tree, which gets no new directories, was
    // warned about and is left without the file.
    bool NoUdf = false;
    // The directory part by the ISO 9660 names of the directories the entry made, which
    // the tree knows them by without Rock Ridge; "" when it made none there.
    char IsoDirectory[DefLineSize] = {};
};

bool UdfPlanned(const Entry& e) {
    return IsSet(e.Udf.Planned);
}

// The UDF tree's checks: a name it holds already or cannot hold refuses the entry; a
// directory it lacks, or cannot edit, leaves it without the file (the plan warned).
ResultCode PlanUdf(File& image, File* log, Entry& e) {
    if (e.NoUdf) return ResultCode::Ok;
    e.Udf = PlanUdfAdd(image, log, e.Path, e.Directory, e.Name, std::strlen(e.Name));
    if (e.Udf.Check == UdfAddCheck::NameExists)
        return Refuse(e.Path, "the name exists already ([Replace] changes a file's content)");
    if (e.Udf.Check == UdfAddCheck::BadName)
        return Refuse(e.Path, "the name is not valid in the UDF tree");
    return ResultCode::Ok;
}

// A free run of count sectors inside the UDF partition, taken.
bool TakeInPartition(const Entry& e, std::int64_t count, Taken& taken, std::int64_t& first) {
    FreeRun run;
    if (!FindFreeRunIn(e.Udf.PartitionFirstSector, e.Udf.PartitionSectors, count, run) ||
        run.Count < count)
        return false;
    first = run.First;
    taken.Take(run.First, count);
    return true;
}

ResultCode FindDirectories(File& image, Entry& e) {
    bool broken = false;
    bool any = false;
    e.Parts[0].Tree = DirectoryTree::Iso;
    e.Parts[1].Tree = DirectoryTree::Joliet;
    for (TreePart& part : e.Parts) {
        const bool iso = part.Tree == DirectoryTree::Iso && e.IsoDirectory[0] != '\0';
        const DirectorySearch search =
            FindTreeDirectory(image, iso ? e.IsoDirectory : e.Directory, part.Tree, part.Directory);
        part.Holds = search == DirectorySearch::Found;
        broken = broken || search == DirectorySearch::Broken;
        any = any || part.Holds;
    }
    // A Joliet descriptor whose tree is the primary one's: its records are the same.
    if (e.Parts[0].Holds && e.Parts[1].Holds &&
        e.Parts[0].Directory.Record.ExtentLocation() ==
            e.Parts[1].Directory.Record.ExtentLocation())
        e.Parts[1].Holds = false;
    if (!any && broken) return Refuse(e.Path, "its directory can't be read whole");
    if (!any) {
        Print("Error: Can't add file %s: there is no directory %s\n", e.Path, e.Directory);
        return ResultCode::AddSection;
    }
    for (TreePart& part : e.Parts) {
        if (part.Holds && !SurveyDirectory(image, part.Directory.Record, part.Tree, part.Survey))
            return Refuse(e.Path, "its directory can't be read whole");
    }
    return ResultCode::Ok;
}

// The room of each directory, and the sectors of the data and of the directories that
// move; taken in the map once all are found.
ResultCode PlanSectors(File& image, File* log, Entry& e, Replacement& r, Taken& taken) {
    if (!SpaceMapBuilt()) {
        if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok) return code;
    }
    const auto needed = static_cast<std::int64_t>(SectorsFor(r.NewLength));
    FreeRun run;
    // On a bridge the UDF File Entry names the data, which must lie inside its partition.
    if (needed != 0 && UdfPlanned(e) &&
        (!FindFreeRunIn(e.Udf.PartitionFirstSector, e.Udf.PartitionSectors, needed, run) ||
         run.Count < needed)) {
        Print(
            "Error: Can't add file %s: the UDF partition has no free run of %lld sectors for it\n",
            e.Path, static_cast<long long>(needed));
        return ResultCode::AddSection;
    }
    if (needed != 0 && !UdfPlanned(e) && !FindFreeRun(needed, run)) {
        const SpaceFigures figures = SpaceMapFigures();
        Print(
            "Error: Can't add file %s: it needs %lld sectors, the image has %lld free sectors, "
            "the largest run %lld\n",
            e.Path, static_cast<long long>(needed), static_cast<long long>(figures.FreeSectors),
            static_cast<long long>(figures.Largest));
        return ResultCode::AddSection;
    }
    if (needed != 0) {
        if (const BarredWrite bar = CheckSectorWrite(image, run.First, needed); bar.Barred()) {
            PrintBarredWrite(e.Path, bar);
            return ResultCode::AddSection;
        }
        r.FirstSector = run.First;
        taken.Take(run.First, needed);
    } else {
        // genisoimage gives an empty file the sector where the next data would begin.
        FreeRun next;
        r.FirstSector = FindFreeRun(1, next) ? next.First : Le32At<80>(Descriptors().Primary);
    }
    if (UdfPlanned(e)) {
        if (!TakeInPartition(e, e.Udf.EntryBlocks, taken, e.UdfEntrySector)) {
            Print(
                "Error: Can't add file %s: the UDF partition has no free run of %lld sectors "
                "for it\n",
                e.Path, static_cast<long long>(needed) + e.Udf.EntryBlocks);
            return ResultCode::AddSection;
        }
        if (IsSet(e.Udf.MustMove) &&
            !TakeInPartition(e, e.Udf.DirectoryBlocks, taken, e.UdfDirectorySector))
            return Refuse(e.Path, "its directory has no room left and no free sectors to move to");
    }
    return ResultCode::Ok;
}

ResultCode PlanDirectories(File& image, Entry& e, Taken& taken) {
    for (TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        const DirectoryRecord& directory = part.Directory.Record;
        if (const BarredWrite bar =
                ProtectedSectorIn(directory.ExtentLocation(), DirectorySectors(directory));
            bar.Barred()) {
            PrintBarredWrite(e.Path, bar);
            return ResultCode::AddSection;
        }
        const RecordRoom room =
            FindRecordRoom(image, directory, part.Tree, part.Record.Bytes, part.Record.Length);
        if (room == RecordRoom::Broken) return Refuse(e.Path, "its directory can't be read whole");
        if (room == RecordRoom::Fits) continue;
        std::uint32_t length = 0;
        const bool movable =
            MovedDirectoryLength(directory, length) && directory.Bytes[Dr::ExtAttrLength] == 0;
        const std::int64_t count = std::int64_t{length} / std::int64_t{SectorSize};
        if (!movable ||
            !FindDirectoryRun(image, part.Directory, part.Tree, count, part.Run, part.Ordered) ||
            CheckSectorWrite(image, part.Run.First, count).Barred() ||
            part.Run.First > 0xFFFFFFFF - count)
            return Refuse(e.Path, "its directory has no room left and no free sectors to move to");
        part.Moves = true;
        part.Run.Count = count;
        taken.Take(part.Run.First, count);
    }
    return ResultCode::Ok;
}

// The directories that move, then the records, in every tree that holds the directory.
ResultCode WriteRecords(File& image, File* log, Entry& e, bool& descriptors) {
    for (TreePart& part : e.Parts) {
        if (!part.Holds) continue;
        if (part.Moves) {
            const std::uint32_t from = part.Directory.Record.ExtentLocation();
            const std::int64_t oldSectors = DirectorySectors(part.Directory.Record);
            const bool root = part.Directory.Position == 0;
            if (const ResultCode code = MoveDirectory(image, part.Directory, part.Tree,
                                                      static_cast<std::uint32_t>(part.Run.First));
                code != ResultCode::Ok)
                return code;
            descriptors = descriptors || root;
            LogDirectoryMoved(log, e.Directory, from, part.Run, part.Ordered);
            if (const ResultCode code = ClearOldDirectory(image, from, oldSectors);
                code != ResultCode::Ok)
                return code;
        }
        if (const ResultCode code = InsertRecord(image, part.Directory.Record, part.Tree,
                                                 part.Record.Bytes, part.Record.Length);
            code != ResultCode::Ok)
            return code;
    }
    return ResultCode::Ok;
}

ResultCode CheckName(File& image, Entry& e) {
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, e.Path, file);
    if (resolution != PathResolution::NotFound || PathNamesDirectory(image, e.Path))
        return Refuse(e.Path, "the name exists already ([Replace] changes a file's content)");
    return ResultCode::Ok;
}

// New directories: every level of an entry's directory part that no tree holds yet, made
// in every tree that holds the deepest level that exists.

// ISO 9660 allows eight levels of directories, the root the first, and paths of 255
// bytes. Without relocation (which a Rock Ridge tree would need) a deeper one is refused.
inline constexpr std::size_t MaxIsoLevels = 8;
inline constexpr std::size_t MaxIsoPath = 255;
// A directory's mode when its parent's "." record gives none: r-xr-xr-x.
inline constexpr std::uint32_t DefaultDirectoryMode = 040555;
// Components of a directory part: a DEF line of 254 characters holds no more.
inline constexpr std::size_t MaxComponents = DefLineSize / 2;

// The Rock Ridge entries of a directory's records: RR (when the tree's records carry
// one), PX, TF and, for its record in its parent, NM. Appended at `at`; false when they
// do not fit into `room` bytes.
struct DirectoryEntries {
    std::uint8_t Skip = 0;
    bool RrEntry = false;
    std::uint32_t Mode = DefaultDirectoryMode;
    std::uint32_t Links = 2;
    bool HasSerial = false;
    std::uint32_t Serial = 0;
    const char* Name = nullptr;  // none: no NM
    std::size_t NameLength = 0;
};
bool PutDirectoryEntries(std::uint8_t* at, std::size_t room, const DirectoryEntries& d,
                         const std::uint8_t (&time)[7], std::size_t& length) {
    const std::size_t px = d.HasSerial ? PxSerialSize : PxSize;
    const std::size_t nm = d.Name != nullptr ? NmHeader + d.NameLength : 0;
    length = d.Skip + (d.RrEntry ? RrSize : 0) + px + TfSize + nm;
    if (length > room) return false;
    std::fill_n(at, d.Skip, std::uint8_t{0});
    at += d.Skip;
    const auto header = [&](char a, char b, std::size_t size) {
        at[0] = static_cast<std::uint8_t>(a);
        at[1] = static_cast<std::uint8_t>(b);
        at[2] = static_cast<std::uint8_t>(size);
        at[3] = 1;
    };
    if (d.RrEntry) {
        header('R', 'R', RrSize);
        at[4] = static_cast<std::uint8_t>(RrPx | RrTf | (d.Name != nullptr ? RrNm : 0));
        at += RrSize;
    }
    header('P', 'X', px);
    PutBoth32(at + 4, d.Mode);
    PutBoth32(at + 12, d.Links);
    PutBoth32(at + 20, 0);  // uid
    PutBoth32(at + 28, 0);  // gid
    if (d.HasSerial) PutBoth32(at + 36, d.Serial);
    at += px;
    header('T', 'F', TfSize);
    at[4] = TfModify | TfAccess | TfAttributes;
    for (std::size_t k = 0; k < 3; ++k) std::copy_n(time, 7, at + 5 + 7 * k);
    at += TfSize;
    if (d.Name != nullptr) {
        header('N', 'M', nm);
        at[4] = 0;
        std::memcpy(at + NmHeader, d.Name, d.NameLength);
    }
    return true;
}

ResultCode RefuseDirectory(const char* path, const char* reason) {
    Print("Error: Can't add directory %s: %s\n", path, reason);
    return ResultCode::AddSection;
}

// The components of a path: where each begins and ends; false when there are more than
// MaxComponents.
struct Components {
    std::size_t Start[MaxComponents] = {};
    std::size_t End[MaxComponents] = {};
    std::size_t Count = 0;
};
bool SplitComponents(const char* path, std::size_t length, Components& c) {
    c.Count = 0;
    for (std::size_t k = 0; k < length;) {
        if (IsPathSeparator(path[k])) {
            ++k;
            continue;
        }
        if (c.Count == MaxComponents) return false;
        c.Start[c.Count] = k;
        while (k < length && !IsPathSeparator(path[k])) ++k;
        c.End[c.Count++] = k;
    }
    return true;
}

// One new directory: its sector and its record in each tree.
struct NewLevel {
    std::uint32_t Sector[2] = {};
    NewRecord Record[2];
    std::uint8_t TableName[2][2 * (MaxJolietUnits + 2)] = {};
    std::size_t TableNameLength[2] = {};
    std::uint32_t Serial = 0;
};

// Where a path table that outgrows its sectors goes: runs taken while the entry was
// planned, handed out in the order the tables ask for them.
struct PlannedTableRoom final : PathTableSectors {
    FreeRun Runs[4];
    std::size_t Count = 0;
    std::size_t Next = 0;
    varnokt::LeftSectors Left[4];
    std::size_t LeftCount = 0;
    std::int64_t TakeSectors(std::uint32_t count) override {
        if (Next == Count || Runs[Next].Count != count) return -1;
        return Runs[Next++].First;
    }
    void GiveBackSectors(std::int64_t first, std::uint32_t count) override {
        FreeSectors(first, count);
    }
    void LeftSectors(std::int64_t first, std::uint32_t count) override {
        if (LeftCount < std::size(Left)) Left[LeftCount++] = {first, count, 0};
    }
};

// What an entry's new directories need, found before the first write.
struct DirectoryPlan {
    const char* Path = nullptr;  // the entry's, as written
    Components Iso;              // of the directory part (code page 866)
    Components Host;             // the same in the UTF-8 text
    const char* HostText = nullptr;
    std::size_t Existing = 0;  // components that some tree holds
    TreePart Parents[2];       // the deepest existing directory in each tree
    DirectoryPx ParentPx;      // of the ISO 9660 one, in a Rock Ridge tree
    NewLevel Levels[MaxIsoLevels];
    std::size_t Count = 0;
    bool Tables[2] = {};  // the tree's descriptor has path tables, edited
    PlannedTableRoom Room[2];
    FreeRun Taken[2 * MaxIsoLevels + 2 + 8];
    std::size_t TakenCount = 0;
    char Prefix[DefLineSize] = {};  // the path up to a component, for the messages

    const char* PrefixOf(std::size_t components) {
        const std::size_t end = components == 0 ? 0 : Iso.End[components - 1];
        std::memcpy(Prefix, Path, end);
        Prefix[end] = '\0';
        if (end == 0) std::strcpy(Prefix, "\\");
        return Prefix;
    }
    void Take(std::int64_t first, std::int64_t count) {
        TakeSectors(first, count);
        Taken[TakenCount++] = FreeRun{first, count};
    }
    void GiveBack() {
        for (std::size_t k = 0; k < TakenCount; ++k) FreeSectors(Taken[k].First, Taken[k].Count);
        TakenCount = 0;
    }
};

bool TakeDirectoryRun(File& image, DirectoryPlan& plan, std::int64_t count, FreeRun& run) {
    if (!FindFreeRun(count, run) || CheckSectorWrite(image, run.First, count).Barred() ||
        run.First > std::int64_t{0xFFFFFFFF} - count)
        return false;
    run.Count = count;
    plan.Take(run.First, count);
    return true;
}

// The deepest level of the directory part that a tree holds, and the trees that hold it.
ResultCode FindDeepestDirectory(File& image, DirectoryPlan& plan) {
    plan.Parents[0].Tree = DirectoryTree::Iso;
    plan.Parents[1].Tree = DirectoryTree::Joliet;
    for (std::size_t level = plan.Iso.Count + 1; level-- > 0;) {
        bool any = false;
        for (TreePart& part : plan.Parents) {
            const DirectorySearch search =
                FindTreeDirectory(image, plan.PrefixOf(level), part.Tree, part.Directory);
            if (search == DirectorySearch::Broken)
                return Refuse(plan.Path, "its directory can't be read whole");
            part.Holds = search == DirectorySearch::Found;
            any = any || part.Holds;
        }
        if (any) {
            plan.Existing = level;
            break;
        }
    }
    TreePart* parts = plan.Parents;
    if (parts[0].Holds && parts[1].Holds &&
        parts[0].Directory.Record.ExtentLocation() == parts[1].Directory.Record.ExtentLocation())
        parts[1].Holds = false;
    for (TreePart& part : plan.Parents) {
        if (part.Holds && !SurveyDirectory(image, part.Directory.Record, part.Tree, part.Survey))
            return Refuse(plan.Path, "its directory can't be read whole");
    }
    return ResultCode::Ok;
}

// The ISO 9660 tree's limits: eight levels, paths of 255 bytes.
ResultCode CheckIsoLimits(File& image, DirectoryPlan& plan) {
    if (plan.Iso.Count + 1 > MaxIsoLevels)
        return RefuseDirectory(plan.PrefixOf(MaxIsoLevels),
                               "it is deeper than 8 levels in the ISO 9660 tree");
    if (!plan.Parents[0].Holds) return ResultCode::Ok;
    // The identifiers of the levels that exist, each behind its separator.
    std::size_t bytes = 0;
    for (std::size_t level = 1; level <= plan.Existing; ++level) {
        TreeDirectory found;
        if (FindTreeDirectory(image, plan.PrefixOf(level), DirectoryTree::Iso, found) !=
            DirectorySearch::Found)
            return Refuse(plan.Path, "its directory can't be read whole");
        bytes += found.Record.NameLength() + (level > 1 ? 1 : 0);
    }
    for (std::size_t k = 0; k < plan.Count; ++k) {
        const std::size_t level = plan.Existing + k + 1;
        bytes += plan.Levels[k].TableNameLength[0] + (level > 1 ? 1 : 0);
        if (bytes > MaxIsoPath)
            return RefuseDirectory(plan.PrefixOf(level),
                                   "its ISO 9660 path is longer than 255 bytes");
    }
    return ResultCode::Ok;
}

// The names and records of the new levels in each tree, their sectors taken.
ResultCode PlanNewLevels(File& image, DirectoryPlan& plan, const std::uint8_t (&time)[7]) {
    TreePart& iso = plan.Parents[0];
    const bool rockRidge = iso.Holds && iso.Survey.RockRidge;
    if (rockRidge && !ReadDirectoryPx(image, iso.Directory.Record, iso.Survey.Skip, plan.ParentPx))
        return Refuse(plan.Path, "its directory can't be read whole");
    const bool serials = iso.Survey.Serials || plan.ParentPx.HasSerial;
    std::uint32_t serial = std::max(iso.Survey.MaxSerial, plan.ParentPx.Serial);
    for (std::size_t k = 0; k < plan.Count; ++k) {
        NewLevel& level = plan.Levels[k];
        const std::size_t component = plan.Existing + k;
        const char* path = plan.PrefixOf(component + 1);
        const char* name = plan.Path + plan.Iso.Start[component];
        const std::size_t nameLength = plan.Iso.End[component] - plan.Iso.Start[component];
        char host[HostLineSize] = {};
        const std::size_t hostLength = plan.Host.End[component] - plan.Host.Start[component];
        std::memcpy(host, plan.HostText + plan.Host.Start[component], hostLength);
        if (serials && serial < 0xFFFFFFFF) level.Serial = ++serial;
        for (std::size_t t = 0; t < 2; ++t) {
            TreePart& part = plan.Parents[t];
            if (!part.Holds) continue;
            std::uint8_t* id = level.TableName[t];
            std::size_t idLength = 0;
            if (part.Tree == DirectoryTree::Joliet) {
                bool invalid = false;
                std::uint8_t units[2 * (MaxJolietUnits + 2)];
                const std::size_t count = ToJoliet(host, units, invalid);
                if (count > MaxJolietUnits)
                    return RefuseDirectory(
                        path, "the name is not valid in the Joliet tree (over 64 characters)");
                if (invalid)
                    return RefuseDirectory(
                        path, "the name is not valid in the Joliet tree (it holds * / : ? or \\)");
                idLength = 2 * count;
                std::copy_n(units, idLength, id);
            } else {
                std::uint8_t derived[40];
                // Only the first new level stands among other names.
                for (unsigned suffix = 0;; ++suffix) {
                    if (suffix > MaxSuffix)
                        return Refuse(plan.Path, "its directory has no ISO 9660 name left for it");
                    idLength = DeriveIsoDirectoryName(name, nameLength, part.Survey.ShortNames,
                                                      suffix, derived);
                    if (k > 0) break;
                    const NameInDirectory taken = FindIdentifier(
                        image, part.Directory.Record, DirectoryTree::Iso, derived, idLength);
                    if (taken == NameInDirectory::Broken)
                        return Refuse(plan.Path, "its directory can't be read whole");
                    if (taken == NameInDirectory::Free) break;
                }
                std::copy_n(derived, idLength, id);
            }
            level.TableNameLength[t] = idLength;
            NewRecord& record = level.Record[t];
            // The extent follows once the sectors are chosen.
            BeginRecord(record, 0, SectorSize, time, id, idLength);
            record.Bytes[Dr::FileFlags] = Dr::DirectoryFlag;
            if (part.Tree == DirectoryTree::Iso && rockRidge) {
                DirectoryEntries d;
                d.Skip = part.Survey.Skip;
                d.RrEntry = part.Survey.RrEntries;
                d.Mode = plan.ParentPx.Found ? plan.ParentPx.Mode : DefaultDirectoryMode;
                d.Links = k + 1 < plan.Count ? 3 : 2;
                d.HasSerial = level.Serial != 0;
                d.Serial = level.Serial;
                d.Name = host;
                d.NameLength = hostLength;
                std::size_t added = 0;
                if (!PutDirectoryEntries(record.Bytes + record.Length, 255 - record.Length, d, time,
                                         added))
                    return RefuseDirectory(path, "the name is too long for its Rock Ridge entries");
                record.Length += added;
            }
            FinishRecord(record);
        }
    }
    return ResultCode::Ok;
}

// The sectors of the new levels. Readers that stream the image (libarchive) take a
// directory only behind the one that holds it: each goes into the first free sector
// behind its parent's extent, where the parent stands once it has moved.
ResultCode TakeLevelSectors(File& image, DirectoryPlan& plan) {
    std::int64_t after[2] = {};
    for (std::size_t t = 0; t < 2; ++t) {
        const TreePart& part = plan.Parents[t];
        after[t] = part.Moves ? part.Run.First + part.Run.Count
                              : std::int64_t{part.Directory.Record.ExtentLocation()} +
                                    DirectorySectors(part.Directory.Record);
    }
    for (std::size_t k = 0; k < plan.Count; ++k) {
        NewLevel& level = plan.Levels[k];
        for (std::size_t t = 0; t < 2; ++t) {
            if (!plan.Parents[t].Holds) continue;
            FreeRun run;
            if (after[t] >= MaxMappedSectors ||
                !FindFreeRunIn(after[t], MaxMappedSectors - after[t], 1, run) ||
                CheckSectorWrite(image, run.First, 1).Barred() || run.First > 0xFFFFFFFE)
                return RefuseDirectory(plan.PrefixOf(plan.Existing + k + 1),
                                       "no free sectors for it");
            run.Count = 1;
            plan.Take(run.First, 1);
            level.Sector[t] = static_cast<std::uint32_t>(run.First);
            PutBoth32(level.Record[t].Bytes + Dr::ExtentLocation, level.Sector[t]);
            after[t] = run.First + 1;
        }
    }
    return ResultCode::Ok;
}

// The deepest existing directory of each tree takes the first new record, or moves.
ResultCode PlanParents(File& image, DirectoryPlan& plan) {
    const char* path = plan.PrefixOf(plan.Existing + 1);
    for (std::size_t t = 0; t < 2; ++t) {
        TreePart& part = plan.Parents[t];
        if (!part.Holds) continue;
        const DirectoryRecord& directory = part.Directory.Record;
        if (const BarredWrite bar =
                ProtectedSectorIn(directory.ExtentLocation(), DirectorySectors(directory));
            bar.Barred()) {
            PrintBarredWrite(plan.Path, bar);
            return ResultCode::AddSection;
        }
        const NewRecord& record = plan.Levels[0].Record[t];
        const RecordRoom room =
            FindRecordRoom(image, directory, part.Tree, record.Bytes, record.Length);
        if (room == RecordRoom::Broken)
            return Refuse(plan.Path, "its directory can't be read whole");
        if (room == RecordRoom::Fits) continue;
        std::uint32_t length = 0;
        if (!MovedDirectoryLength(directory, length) || directory.Bytes[Dr::ExtAttrLength] != 0)
            return RefuseDirectory(path, "no free sectors for it");
        const std::int64_t count = std::int64_t{length} / std::int64_t{SectorSize};
        if (!FindDirectoryRun(image, part.Directory, part.Tree, count, part.Run, part.Ordered) ||
            CheckSectorWrite(image, part.Run.First, count).Barred() ||
            part.Run.First > std::int64_t{0xFFFFFFFF} - count)
            return RefuseDirectory(path, "no free sectors for it");
        part.Run.Count = count;
        plan.Take(part.Run.First, count);
        part.Moves = true;
    }
    return ResultCode::Ok;
}

// The new entries in the tree's path tables in memory; with `plan` the runs a table that
// outgrows its sectors moves to are taken.
ResultCode EditPathTable(File& image, DirectoryPlan& plan, std::size_t t, bool planning) {
    const PathTableOf which = t == 0 ? PathTableOf::Primary : PathTableOf::Joliet;
    const PathTableRead read = ReadPathTable(image, which);
    if (planning) plan.Tables[t] = read == PathTableRead::Read;
    if (read == PathTableRead::NoTable || read == PathTableRead::NoDescriptor)
        return ResultCode::Ok;
    const char* path = plan.PrefixOf(plan.Existing + 1);
    if (read != PathTableRead::Read)
        return RefuseDirectory(path, "the path tables of the image can't be edited");
    std::uint32_t parent = plan.Parents[t].Directory.Record.ExtentLocation();
    for (std::size_t k = 0; k < plan.Count; ++k) {
        const NewLevel& level = plan.Levels[k];
        path = plan.PrefixOf(plan.Existing + k + 1);
        const PathTableChange change = InsertPathTableEntry(
            parent, level.TableName[t], level.TableNameLength[t], level.Sector[t]);
        if (change == PathTableChange::Full)
            return RefuseDirectory(path, "the image has 65535 directories");
        if (change == PathTableChange::Exists)
            return RefuseDirectory(path, "the name exists already");
        if (change != PathTableChange::Done)
            return RefuseDirectory(path, "the path tables of the image can't be edited");
        parent = level.Sector[t];
    }
    if (!planning) return ResultCode::Ok;
    const SectorBuffer& descriptor = t == 0 ? Descriptors().Primary : Descriptors().Joliet;
    const auto own = static_cast<std::int64_t>(SectorsFor(Le32At<Pt::Size>(descriptor)));
    const auto needed = static_cast<std::int64_t>(SectorsFor(PathTableSize()));
    if (needed <= own) return ResultCode::Ok;
    for (const std::size_t field : {Pt::TypeL, Pt::OptionalTypeL, Pt::TypeM, Pt::OptionalTypeM}) {
        const bool present =
            std::any_of(descriptor.begin() + static_cast<std::ptrdiff_t>(field),
                        descriptor.begin() + static_cast<std::ptrdiff_t>(field + 4),
                        [](std::uint8_t b) { return b != 0; });
        if (!present) continue;
        PlannedTableRoom& room = plan.Room[t];
        if (!TakeDirectoryRun(image, plan, needed, room.Runs[room.Count]))
            return RefuseDirectory(path, "no free sectors for it");
        ++room.Count;
    }
    return ResultCode::Ok;
}

// A record of a new directory as its children's ".." and its own record name it.
DirectoryRecord NewDirectoryRecord(std::uint32_t sector) {
    DirectoryRecord record;
    SetBoth32At<Dr::ExtentLocation>(record.Bytes, sector);
    SetBoth32At<Dr::DataLength>(record.Bytes, static_cast<std::uint32_t>(SectorSize));
    record.Bytes[Dr::FileFlags] = Dr::DirectoryFlag;
    return record;
}

// The System Use bytes of a new directory's "." and "..": its PX and TF, and those its
// parent gives.
void DotEntries(const DirectoryPlan& plan, std::size_t k, const std::uint8_t (&time)[7],
                std::uint8_t (&dot)[MaxDotSystemUse], std::size_t& dotLength,
                std::uint8_t (&parent)[MaxDotSystemUse], std::size_t& parentLength) {
    const TreePart& iso = plan.Parents[0];
    DirectoryEntries d;
    d.Skip = iso.Survey.Skip;
    d.RrEntry = iso.Survey.RrEntries;
    d.Mode = plan.ParentPx.Found ? plan.ParentPx.Mode : DefaultDirectoryMode;
    d.Links = k + 1 < plan.Count ? 3 : 2;
    d.HasSerial = plan.Levels[k].Serial != 0;
    d.Serial = plan.Levels[k].Serial;
    static_cast<void>(PutDirectoryEntries(dot, sizeof dot, d, time, dotLength));
    if (k == 0) {
        d.Links = plan.ParentPx.Found ? plan.ParentPx.Links + 1 : 3;
        d.HasSerial = plan.ParentPx.HasSerial;
        d.Serial = plan.ParentPx.Serial;
    } else {
        d.Links = 3;
        d.HasSerial = plan.Levels[k - 1].Serial != 0;
        d.Serial = plan.Levels[k - 1].Serial;
    }
    static_cast<void>(PutDirectoryEntries(parent, sizeof parent, d, time, parentLength));
}

// The planned directories written: moved parents, path tables, the new sectors, their
// records, the parent's link count; then the sectors left behind are cleared.
ResultCode WriteNewDirectories(File& image, File* log, DirectoryPlan& plan,
                               const std::uint8_t (&time)[7], bool& descriptors) {
    LeftSectors left[2 + 8];
    std::size_t leftCount = 0;
    for (std::size_t t = 0; t < 2; ++t) {
        TreePart& part = plan.Parents[t];
        if (!part.Holds || !part.Moves) continue;
        const std::uint32_t from = part.Directory.Record.ExtentLocation();
        const std::int64_t oldSectors = DirectorySectors(part.Directory.Record);
        descriptors = descriptors || part.Directory.Position == 0;
        if (const ResultCode code = MoveDirectory(image, part.Directory, part.Tree,
                                                  static_cast<std::uint32_t>(part.Run.First));
            code != ResultCode::Ok)
            return code;
        LogDirectoryMoved(log, plan.PrefixOf(plan.Existing), from, part.Run, part.Ordered);
        left[leftCount++] = {from, oldSectors, 0};
    }
    for (std::size_t t = 0; t < 2; ++t) {
        if (!plan.Parents[t].Holds || !plan.Tables[t]) continue;
        if (EditPathTable(image, plan, t, false) != ResultCode::Ok ||
            WritePathTable(image, &plan.Room[t]) != PathTableWrite::Written)
            return ResultCode::UpdateFailed;
        descriptors = true;
        for (std::size_t k = 0; k < plan.Room[t].LeftCount; ++k)
            left[leftCount++] = plan.Room[t].Left[k];
    }
    const bool rockRidge = plan.Parents[0].Holds && plan.Parents[0].Survey.RockRidge;
    for (std::size_t t = 0; t < 2; ++t) {
        const TreePart& part = plan.Parents[t];
        if (!part.Holds) continue;
        DirectoryRecord parent = part.Directory.Record;
        for (std::size_t k = 0; k < plan.Count; ++k) {
            const NewLevel& level = plan.Levels[k];
            std::uint8_t dot[MaxDotSystemUse];
            std::uint8_t dotDot[MaxDotSystemUse];
            std::size_t dotLength = 0;
            std::size_t dotDotLength = 0;
            if (t == 0 && rockRidge)
                DotEntries(plan, k, time, dot, dotLength, dotDot, dotDotLength);
            if (const ResultCode code = WriteNewDirectory(image, level.Sector[t], parent, time, dot,
                                                          dotLength, dotDot, dotDotLength);
                code != ResultCode::Ok)
                return code;
            if (const ResultCode code = InsertRecord(image, parent, part.Tree,
                                                     level.Record[t].Bytes, level.Record[t].Length);
                code != ResultCode::Ok)
                return code;
            parent = NewDirectoryRecord(level.Sector[t]);
        }
    }
    if (rockRidge) {
        if (const ResultCode code = CountSubdirectoryLink(image, plan.Parents[0].Directory,
                                                          plan.Parents[0].Survey.Skip);
            code != ResultCode::Ok)
            return code;
    }
    const unsigned trees = unsigned{plan.Parents[0].Holds} + unsigned{plan.Parents[1].Holds};
    for (std::size_t k = 0; k < plan.Count; ++k) {
        const NewLevel& level = plan.Levels[k];
        Log(log, "Add directory '%s'\n", plan.PrefixOf(plan.Existing + k + 1));
        Log(log, "directory at sector %" PRIu32 ", records in %u trees\n",
            plan.Parents[0].Holds ? level.Sector[0] : level.Sector[1], trees);
    }
    if (leftCount == 0) return ResultCode::Ok;
    return ClearUnusedSectors(image, std::span<LeftSectors>(left, leftCount));
}

// What the file of an entry needs that a new directory cannot give: checked before its
// directories are made, so that a refusal of the file leaves them unmade.
ResultCode CheckFileBeforeDirectories(File* log, const DirectoryPlan& plan, const DefEntry& entry,
                                      const DefEntry& host, const char* defPath) {
    const char* path = entry.First;
    if (plan.Parents[1].Holds) {
        std::uint8_t joliet[2 * (MaxJolietUnits + 2)];
        bool invalid = false;
        if (ToJoliet(host.First + NameStart(host.First), joliet, invalid) > MaxJolietUnits)
            return Refuse(path, "the name is not valid in the Joliet tree (over 64 characters)");
        if (invalid)
            return Refuse(path,
                          "the name is not valid in the Joliet tree (it holds * / : ? or \\)");
    }
    char hostPath[HostPathSize];
    if (!PathBesideFile(defPath, host.Second, hostPath, sizeof hostPath)) {
        Print("Error: Can't add file %s: can't read host file %s\n", path, entry.Second);
        return ResultCode::AddSection;
    }
    File hostFile;
    Replacement r;
    r.Verb = "add";
    r.Section = ResultCode::AddSection;
    r.Path = path;
    r.HostPath = hostPath;
    r.Host = &hostFile;
    r.Room = MaxLength;
    ResultCode code = OpenHost(log, r);
    CloseFile(hostFile);
    if (code == ResultCode::Ok && r.Streamed) {
        Print("Error: Can't add file %s: can't read host file %s\n", path, hostPath);
        code = ResultCode::AddSection;
    }
    if (code != ResultCode::Ok) return code;
    const auto needed = static_cast<std::int64_t>(SectorsFor(r.NewLength));
    FreeRun run;
    if (needed != 0 && !FindFreeRun(needed, run)) {
        const SpaceFigures figures = SpaceMapFigures();
        Print(
            "Error: Can't add file %s: it needs %lld sectors, the image has %lld free sectors, "
            "the largest run %lld\n",
            path, static_cast<long long>(needed), static_cast<long long>(figures.FreeSectors),
            static_cast<long long>(figures.Largest));
        return ResultCode::AddSection;
    }
    return ResultCode::Ok;
}

// The directories of the entry's directory part (the whole path for a directory entry)
// that no tree holds, made; `made` when there were any.
ResultCode PlanAndMakeDirectories(File& image, File* log, DirectoryPlan& plan,
                                  const DefEntry& entry, const DefEntry& host, const char* defPath,
                                  bool directoryEntry, bool& descriptors, bool& warned, bool& made,
                                  char (&isoDirectory)[DefLineSize]) {
    made = false;
    plan.Path = entry.First;
    plan.HostText = host.First;
    const auto partLength = [directoryEntry](const char* path) {
        return directoryEntry ? std::strlen(path) : NameStart(path);
    };
    if (!SplitComponents(entry.First, partLength(entry.First), plan.Iso) ||
        !SplitComponents(host.First, partLength(host.First), plan.Host) ||
        plan.Iso.Count != plan.Host.Count)
        return RefuseDirectory(entry.First, "it is deeper than 8 levels in the ISO 9660 tree");
    if (const ResultCode code = FindDeepestDirectory(image, plan); code != ResultCode::Ok)
        return code;
    plan.Count = plan.Iso.Count - plan.Existing;
    if (plan.Count == 0) {
        if (directoryEntry)
            return RefuseDirectory(plan.PrefixOf(plan.Iso.Count), "the name exists already");
        return ResultCode::Ok;
    }
    // A file of the first new level's name, in any tree.
    {
        ResolvedPath file;
        const char* first = plan.PrefixOf(plan.Existing + 1);
        if (ResolvePath(image, first, file) != PathResolution::NotFound ||
            PathNamesDirectory(image, first))
            return RefuseDirectory(first, "the name exists already");
    }
    if (plan.Iso.Count + 1 > MaxIsoLevels)
        return RefuseDirectory(plan.PrefixOf(std::max(plan.Existing + 1, MaxIsoLevels)),
                               "it is deeper than 8 levels in the ISO 9660 tree");
    if (!SpaceMapBuilt()) {
        if (const ResultCode code = BuildSpaceMap(image, log); code != ResultCode::Ok) return code;
    }
    std::uint8_t time[7];
    RecordingTime(SecondsNow(), time);
    ResultCode code = PlanNewLevels(image, plan, time);
    if (code == ResultCode::Ok) code = CheckIsoLimits(image, plan);
    if (code == ResultCode::Ok) code = PlanParents(image, plan);
    if (code == ResultCode::Ok) code = TakeLevelSectors(image, plan);
    for (std::size_t t = 0; t < 2 && code == ResultCode::Ok; ++t) {
        if (plan.Parents[t].Holds) code = EditPathTable(image, plan, t, true);
    }
    if (code == ResultCode::Ok && !directoryEntry)
        code = CheckFileBeforeDirectories(log, plan, entry, host, defPath);
    if (code != ResultCode::Ok) {
        plan.GiveBack();
        return code;
    }
    if (IsSet(PrepareUdfVolume(log))) {
        Warn(log,
             "*** Warning: UDF tree left as it is for %s: new directories are not made in it\n\n",
             entry.First);
    }
    if (!warned && KeptDescriptorsWithOtherPathTables() != 0) {
        warned = true;
        Warn(log,
             "*** Warning: %u kept volume descriptors have path tables of their own, which do "
             "not get the new directories\n\n",
             static_cast<unsigned>(KeptDescriptorsWithOtherPathTables()));
    }
    made = true;
    if (code = WriteNewDirectories(image, log, plan, time, descriptors); code != ResultCode::Ok)
        return code;
    if (plan.Parents[0].Holds) {
        // The levels that exist as written, then the new ones by their ISO 9660 names.
        std::size_t at = plan.Existing == 0 ? 0 : plan.Iso.End[plan.Existing - 1];
        std::memcpy(isoDirectory, entry.First, at);
        for (std::size_t k = 0; k < plan.Count; ++k) {
            const NewLevel& level = plan.Levels[k];
            // A suffix may make it longer than the line: then the lookup takes it as written.
            if (at + 1 + level.TableNameLength[0] >= DefLineSize) {
                at = 0;
                break;
            }
            isoDirectory[at++] = '\\';
            std::memcpy(isoDirectory + at, level.TableName[0], level.TableNameLength[0]);
            at += level.TableNameLength[0];
        }
        isoDirectory[at] = '\0';
    }
    if (GrowVolume(log)) descriptors = true;
    return ResultCode::Ok;
}

ResultCode AddEntry(File& image, File* log, const char* defPath, const DefEntry& entry,
                    const DefEntry& host, bool& descriptors, bool& warned) {
    const std::size_t pathLength = std::strlen(entry.First);
    const bool emptyHost = entry.Second[0] == '\0';
    DirectoryPlan plan;
    bool made = false;
    char isoDirectory[DefLineSize] = {};
    if (emptyHost && pathLength > 0 && IsPathSeparator(entry.First[pathLength - 1]))
        return PlanAndMakeDirectories(image, log, plan, entry, host, defPath, true, descriptors,
                                      warned, made, isoDirectory);
    Log(log, "Add file '%s' from '%s'\n", entry.First, entry.Second);
    if (emptyHost) {
        Print(
            "Error: Can't add file %s: an empty host path makes only directories (end the path "
            "with \\)\n",
            entry.First);
        return ResultCode::AddSection;
    }
    Entry e;
    e.Path = entry.First;
    const std::size_t start = NameStart(entry.First);
    e.Name = entry.First + start;
    e.HostName = host.First + NameStart(host.First);
    if (e.Name[0] == '\0' || e.HostName[0] == '\0') return Refuse(e.Path, "the name is empty");
    // The directory part as written, its one separator before the name left off.
    const std::size_t directoryLength = start > 1 ? start - 1 : 0;
    std::memcpy(e.Directory, entry.First, directoryLength);
    e.Directory[directoryLength] = '\0';
    if (directoryLength == 0 || (directoryLength == 1 && IsPathSeparator(e.Directory[0]))) {
        e.Directory[0] = '\\';
        e.Directory[1] = '\0';
    }
    if (const ResultCode code =
            PlanAndMakeDirectories(image, log, plan, entry, host, defPath, false, descriptors,
                                   warned, made, e.IsoDirectory);
        code != ResultCode::Ok)
        return code;
    e.NoUdf = made;
    if (const ResultCode code = FindDirectories(image, e); code != ResultCode::Ok) return code;
    if (const ResultCode code = CheckName(image, e); code != ResultCode::Ok) return code;
    if (const ResultCode code = PlanUdf(image, log, e); code != ResultCode::Ok) return code;
    // The Joliet name is checked before the host file is read: it needs nothing of it.
    const std::int64_t now = SecondsNow();
    std::uint8_t time[7];
    RecordingTime(now, time);
    if (e.Parts[1].Holds) {
        if (const ResultCode code = BuildJolietRecord(e.Path, e.HostName, time, 0, 0, e.Parts[1]);
            code != ResultCode::Ok)
            return code;
    }

    char hostPath[HostPathSize];
    if (host.Second[0] == '\0' ||
        !PathBesideFile(defPath, host.Second, hostPath, sizeof hostPath)) {
        Print("Error: Can't add file %s: can't read host file %s\n", e.Path, entry.Second);
        return ResultCode::AddSection;
    }
    File hostFile;
    Replacement r;
    r.Verb = "add";
    r.Section = ResultCode::AddSection;
    r.Path = e.Path;
    r.HostPath = hostPath;
    r.Host = &hostFile;
    r.Room = MaxLength;
    ResultCode code = OpenHost(log, r);
    // A file whose size the system does not give must be read whole before its sectors
    // are chosen: only one that fits into a piece is.
    if (code == ResultCode::Ok && r.Streamed) {
        Print("Error: Can't add file %s: can't read host file %s\n", e.Path, hostPath);
        code = ResultCode::AddSection;
    }
    Taken taken;
    if (code == ResultCode::Ok) code = PlanSectors(image, log, e, r, taken);
    const auto extent = static_cast<std::uint32_t>(r.FirstSector);
    if (code == ResultCode::Ok && e.Parts[0].Holds)
        code = BuildIsoRecord(image, e.Path, e.Name, e.HostName, time, extent, r.NewLength,
                              e.Parts[0]);
    if (code == ResultCode::Ok && e.Parts[1].Holds)
        code = BuildJolietRecord(e.Path, e.HostName, time, extent, r.NewLength, e.Parts[1]);
    if (code == ResultCode::Ok) code = PlanDirectories(image, e, taken);
    if (code == ResultCode::Ok && r.NewLength != 0) {
        const Content content = WriteContent(image, r);
        if (content == Content::WriteFailed) code = ResultCode::UpdateFailed;
        if (content != Content::Written && content != Content::WriteFailed)
            code = RefuseContent(image, log, r, content);
    }
    CloseFile(hostFile);
    if (code != ResultCode::Ok) {
        taken.GiveBack();
        return code;
    }
    if (code = WriteRecords(image, log, e, descriptors); code != ResultCode::Ok) return code;
    if (UdfPlanned(e)) {
        if (code =
                WriteUdfAdd(image, log, e.Path, e.Udf, static_cast<std::uint32_t>(e.UdfEntrySector),
                            r.NewLength == 0 ? 0 : extent, r.NewLength,
                            static_cast<std::uint32_t>(e.UdfDirectorySector), now);
            code != ResultCode::Ok)
            return code;
        if (IsSet(e.Udf.MustMove) && e.Udf.OldDirectorySector >= 0) {
            if (code =
                    ClearOldDirectory(image, e.Udf.OldDirectorySector, e.Udf.OldDirectorySectors);
                code != ResultCode::Ok)
                return code;
        }
    }
    const unsigned trees =
        unsigned{e.Parts[0].Holds} + unsigned{e.Parts[1].Holds} + unsigned{UdfPlanned(e)};
    if (r.NewLength == 0) {
        Log(log, "0 bytes, no sector, records in %u trees\n", trees);
    } else {
        Log(log, "%" PRIu32 " bytes written from sector %" PRId64 ", records in %u trees\n",
            r.NewLength, r.FirstSector, trees);
    }
    if (GrowVolume(log)) descriptors = true;
    NoteAddedFile(e.Path, host.First);
    return ResultCode::Ok;
}

}  // namespace

ResultCode ApplyAdditions(File& image, File& def, File* log, const char* defPath,
                          const char* imagePath) {
    static_cast<void>(imagePath);
    const DefEncoding encoding = FindDefEncoding(def);
    Log(log, "*** Add files:\n\n");
    bool descriptors = false;
    bool warned = false;
    ResultCode code = ResultCode::Ok;
    if (IsSet(FindDefSection(def, Section::Add))) {
        DefLine line{};
        HostLine hostLine{};
        while (code == ResultCode::Ok && NextDefEntry(def, line, hostLine, encoding) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            const DefEntry host = SplitDefEntry(hostLine, '=');
            code = AddEntry(image, log, defPath, entry, host, descriptors, warned);
        }
    }
    return EndTreeSection(image, log, descriptors, code);
}

}  // namespace varnokt
