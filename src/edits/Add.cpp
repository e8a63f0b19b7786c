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
// Sectors of a directory's data length.
std::int64_t DirectorySectors(const DirectoryRecord& directory) {
    constexpr std::int64_t Step = SectorSize;
    return std::max<std::int64_t>(1, (std::int64_t{directory.DataLength()} + Step - 1) / Step);
}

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
    FreeRun Run;  // where the directory moves to: Count its sectors there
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
};

bool UdfPlanned(const Entry& e) {
    return IsSet(e.Udf.Planned);
}

// The UDF tree's checks: a name it holds already or cannot hold refuses the entry; a
// directory it lacks, or cannot edit, leaves it without the file (the plan warned).
ResultCode PlanUdf(File& image, File* log, Entry& e) {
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
        const DirectorySearch search =
            FindTreeDirectory(image, e.Directory, part.Tree, part.Directory);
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
        if (!movable || !FindFreeRun(count, part.Run) ||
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
            Log(log, "Directory %s moved from sector %" PRIu32 " to sector %lld (%lld sectors)\n",
                e.Directory, from, static_cast<long long>(part.Run.First),
                static_cast<long long>(part.Run.Count));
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

ResultCode AddEntry(File& image, File* log, const char* defPath, const DefEntry& entry,
                    const DefEntry& host, bool& descriptors) {
    Log(log, "Add file '%s' from '%s'\n", entry.First, entry.Second);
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
    ResultCode code = ResultCode::Ok;
    if (IsSet(FindDefSection(def, Section::Add))) {
        DefLine line{};
        HostLine hostLine{};
        while (code == ResultCode::Ok && NextDefEntry(def, line, hostLine, encoding) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            const DefEntry host = SplitDefEntry(hostLine, '=');
            code = AddEntry(image, log, defPath, entry, host, descriptors);
        }
    }
    // The set was written back before this section: a root that moved, or a volume that
    // grew, is written into it again.
    if (descriptors && code != ResultCode::UpdateFailed) {
        if (const ResultCode written = WriteDescriptorSet(image, nullptr, nullptr);
            written != ResultCode::Ok)
            return written;
    }
    if (code != ResultCode::Ok) return code;
    Log(log, "\n");
    return ResultCode::Ok;
}

}  // namespace varnokt
