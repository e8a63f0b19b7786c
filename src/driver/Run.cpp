#include <algorithm>
#include <cctype>

#include "DefCheck.h"
#include "Driver.h"
#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "journal/Journal.h"
#include "platform/Platform.h"
#include "report/Report.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

struct RunFiles {
    File Image;
    File Def;
    File Log;
    [[nodiscard]] File* LogOrNone() { return IsOpen(Log) ? &Log : nullptr; }
};

// The messages quote the arguments upper-cased (code page 866 on POSIX, Unicode letters
// on Windows), while the files are opened under the paths as typed, which matters where
// names are case-sensitive.
void PrintUpperCased(const char* text) {
    PrintUpperCasedPath(text, Cp866UpperCase);
}

void PrintWithPath(const char* before, const char* path, const char* after) {
    Print("%s", before);
    PrintUpperCased(path);
    Print("%s", after);
}

// What went wrong with the journal, for the closing message.
enum class JournalRefusal : std::uint8_t { CantWrite, Appeared, Device };
struct JournalTrouble {
    JournalRefusal Refusal = JournalRefusal::CantWrite;
    NotOurs Why = NotOurs::None;
    bool Two = false;  // two journals, beside the resolved and the typed path
};
JournalTrouble journalTrouble;

const char* NotOursText(NotOurs why) {
    switch (why) {
        case NotOurs::Link:
            return "a symbolic link";
        case NotOurs::Directory:
            return "a folder";
        case NotOurs::NotRegular:
            return "no regular file";
        case NotOurs::OtherUser:
            return "a file of another user";
        case NotOurs::OthersMayWrite:
            return "a file that others may write";
        case NotOurs::MoreNames:
            return "a file with more than one name";
        case NotOurs::None:
            break;
    }
    return "no regular file";
}

void PrintJournalRefusal(const char* imagePath) {
    switch (journalTrouble.Refusal) {
        case JournalRefusal::CantWrite:
            PrintWithPath("Error: Can't write journal file ", JournalPath(),
                          ". ISO image file not changed.\n");
            break;
        case JournalRefusal::Appeared:
            PrintWithPath("Error: Journal file ", JournalPath(),
                          " appeared while the run began: something else made it. ISO image "
                          "file not changed.\n");
            break;
        case JournalRefusal::Device:
            PrintWithPath("Error: ISO image file ", imagePath,
                          " is a device: its journal would lie in a folder that a power loss "
                          "empties. Edit it with Journal = No. ISO image file not changed.\n");
            break;
    }
}

void PrintClosingMessage(ResultCode code, const char* imagePath, const char* defPath,
                         const char* logPath) {
    switch (code) {
        case ResultCode::Ok:
        case ResultCode::HeaderDumped:
            Print("All OK.\n");
            break;
        case ResultCode::Usage:
            Print("Usage: Varnokt.Exe <ISO file> <DEF file> [<LOG file>]\n");
            Print("    or Varnokt.Exe <ISO file> HdrDump <LOG file>\n");
            break;
        case ResultCode::CantOpenImage:
            PrintWithPath("Error: Can't open ISO image file ", imagePath, "\n");
            break;
        case ResultCode::CantOpenDef:
            PrintWithPath("Error: Can't open DEF file ", defPath, "\n");
            break;
        case ResultCode::UnsupportedImage:
            PrintWithPath("Error: Unsupported ISO image format in ", imagePath, "\n");
            break;
        case ResultCode::UpdateFailed:
            PrintWithPath("Error: Error while update ISO image ", imagePath,
                          ". ISO image file may be destroyed.\n");
            break;
        case ResultCode::BootableSection:
            PrintWithPath("Error: Error in [Bootable] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::LinksSection:
            PrintWithPath("Error: Error in [Links] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::RemoveSection:
            PrintWithPath("Error: Error in [Remove] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::ReplaceSection:
            PrintWithPath("Error: Error in [Replace] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::AddSection:
            PrintWithPath("Error: Error in [Add] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::RenameSection:
            PrintWithPath("Error: Error in [Rename] section of DEF file ", defPath, "\n");
            break;
        case ResultCode::CantOpenLog:
            PrintWithPath("Error: Can't open LOG file ", logPath, "\n");
            break;
        case ResultCode::BrokenDef:
            PrintWithPath("Error: Broken DEF file ", defPath, "\n");
            break;
        case ResultCode::CantWriteLog:
            PrintWithPath("Error: Can't write LOG file ", logPath, "\n");
            break;
        case ResultCode::EditLogFailed:
            PrintWithPath("Error: Can't write LOG file ", logPath, ". The edits of ISO image ");
            PrintWithPath("", imagePath, " stand.\n");
            break;
        case ResultCode::ImageInUse:
            PrintWithPath("Error: ISO image file ", imagePath, " is in use by another run\n");
            break;
        case ResultCode::ForeignJournal:
            PrintWithPath("Error: Journal file ", JournalPath(),
                          " does not belong to ISO image file ");
            PrintUpperCased(imagePath);
            Print(
                ". It was left alone: move it away if it is no longer needed, then run "
                "again.\n");
            break;
        case ResultCode::CantWriteJournal:
            PrintJournalRefusal(imagePath);
            break;
        case ResultCode::JournalNotOurs:
            if (journalTrouble.Two) {
                PrintWithPath("Error: ISO image file ", imagePath, " has two journals, ");
                PrintUpperCased(JournalPath());
                PrintWithPath(" and ", SecondJournalPath(),
                              ". Both were left alone: keep the one of the run that did not "
                              "end, move the other away, then run again.\n");
                break;
            }
            PrintWithPath("Error: Journal file ", JournalPath(),
                          " is not this user's own journal: ");
            Print(
                "%s. It was left alone. If no run of yours is still going on, look at it, move "
                "it away, then run again.\n",
                NotOursText(journalTrouble.Why));
            break;
        case ResultCode::JournalNeedsEdit:
            PrintWithPath("Error: Journal file ", JournalPath(),
                          " must be replayed before ISO image file ");
            PrintWithPath("", imagePath, " can be read, and a header dump can't: ");
            if (journalTrouble.Why == NotOurs::None) {
                Print("the image is read-only to this user");
            } else {
                Print("the journal is not this user's own journal: %s",
                      NotOursText(journalTrouble.Why));
            }
            Print(
                ". Run an edit of the image as the journal's owner with write access to the "
                "image.\n");
            break;
        case ResultCode::DamagedJournal:
            PrintWithPath("Error: Journal file ", JournalPath(), " is damaged. ISO image file ");
            PrintWithPath("", imagePath,
                          " may be half edited: restoring it from a copy is the safe way on; "
                          "deleting the journal leaves it as the interrupted run left it.\n");
            break;
    }
}

// What fails in a damaged journal, on the console and in the log, before the closing
// message.
void PrintJournalDamage(File* log, const JournalFindings& findings) {
    if (findings.FirstBlockFails)
        Warn(log, "*** Journal damage: its first block fails its check\n");
    if (findings.HeaderFails) Warn(log, "*** Journal damage: its header fails its check\n");
    if (findings.SequenceFails) {
        Warn(log, "*** Journal damage: its records are not the ones it was sealed with\n");
    }
    const auto list = [log](const char* what, std::uint32_t count,
                            const std::uint32_t(&numbers)[MaxNamedRecords]) {
        if (count == 0) return;
        Warn(log, "*** Journal damage: records that %s, by number:", what);
        const std::uint32_t named = std::min<std::uint32_t>(count, MaxNamedRecords);
        for (std::uint32_t k = 0; k < named; ++k)
            Warn(log, " %u", static_cast<unsigned>(numbers[k]));
        if (named < count) Warn(log, " and more");
        Warn(log, "\n");
    };
    list("fail their check", findings.FailingRecords, findings.Failing);
    list("write where no run writes", findings.StrayRecords, findings.Stray);
}

// A line about the journal, on the console (its path upper-cased, as the messages have
// paths) and in the log (as typed).
void AnnounceJournal(File* log, const char* what, std::uint32_t sectors) {
    PrintWithPath("*** Journal file ", JournalPath(), what);
    Log(log, "*** Journal file %s%s", JournalPath(), what);
    if (sectors != 0) {
        Print(", %u sectors written", static_cast<unsigned>(sectors));
        Log(log, ", %u sectors written", static_cast<unsigned>(sectors));
    }
    Print("\n");
    Log(log, "\n");
}

// The image for the whole run: edits lock it for themselves, header dumps share it.
ResultCode OpenImage(File& image, const char* path, OpenMode mode) {
    switch (OpenImageFile(image, path, mode)) {
        case ImageOpen::Opened:
            return ResultCode::Ok;
        case ImageOpen::InUse:
            return ResultCode::ImageInUse;
        case ImageOpen::Failed:
            break;
    }
    return ResultCode::CantOpenImage;
}

// The image of a header dump, open for reading, opened again for writing (and for this
// run alone) once a journal is to be replayed.
const char* reopenedPath = nullptr;
bool ReopenForReplay(File& image) {
    CloseFile(image);
    return OpenImage(image, reopenedPath, OpenMode::UpdateBinary) == ResultCode::Ok;
}

// A journal left beside the image by a run that did not end is dealt with before the
// volume is read: replayed when it is complete, deleted when it was never sealed, left
// alone when it is not the run's to use. A header dump opens the image for writing only
// when it replays. sameDef is set when the replayed journal was made by this DEF file.
ResultCode RecoverLeftJournal(File& image, const char* imagePath, const char* defPath, File* log,
                              bool& replayed, bool& sameDef, ResultCode& runCode) {
    replayed = false;
    sameDef = false;
    reopenedPath = imagePath;
    JournalFindings findings;
    ReplayAccess access;
    access.MakeWritable = defPath == nullptr ? ReopenForReplay : nullptr;
    access.DefPath = defPath;
    switch (RecoverJournal(image, findings, access)) {
        case Recovery::None:
            return ResultCode::Ok;
        case Recovery::Replayed:
            replayed = true;
            AnnounceJournal(log, " found complete: replayed", findings.Sectors);
            if (findings.SameDef) {
                sameDef = true;
                runCode = findings.RunCode;
                Warn(log,
                     "*** The journal was made by a run of this DEF file: its edits are in the "
                     "image, not applied again\n");
            }
            return ResultCode::Ok;
        case Recovery::Removed:
            AnnounceJournal(log, " found incomplete: removed, ISO image not changed by it", 0);
            return ResultCode::Ok;
        case Recovery::Damaged:
            PrintJournalDamage(log, findings);
            return ResultCode::DamagedJournal;
        case Recovery::Foreign:
            return ResultCode::ForeignJournal;
        case Recovery::Unusable:
            return ResultCode::CantWriteJournal;
        case Recovery::NotOurs:
            journalTrouble.Why = findings.Why;
            return defPath == nullptr ? ResultCode::JournalNeedsEdit : ResultCode::JournalNotOurs;
        case Recovery::TwoJournals:
            journalTrouble.Two = true;
            return ResultCode::JournalNotOurs;
        case Recovery::CantReplay:
            return ResultCode::JournalNeedsEdit;
        case Recovery::WriteFailed:
            break;
    }
    return ResultCode::UpdateFailed;
}

// Sectors 16 and 17 were not 2048 bytes apart: only the user data of raw sectors is
// ever written, so the user decides. Every value read counts as one keystroke.
ResultCode AskModeOneQuestion() {
    Print("\n");
    for (;;) {
        Print("Warning! May be not 'CD-ROM Mode 1' image file. Continue? [Y/N]: ");
        const int key = ReadKeystroke();
        if (key < 0) {
            // No more input: the question cannot be answered, so the answer is no.
            Print("\n");
            return ResultCode::UnsupportedImage;
        }
        // A key that is no printable character is not echoed: it would garble the
        // next question on a terminal.
        if ((key & HiddenKey) != 0) {
            Print("\n");
            continue;
        }
        Print("%c\n", static_cast<char>(key));
        const int answer = std::toupper(key);
        if (answer == 'Y') return ResultCode::Ok;
        if (answer == 'N') return ResultCode::UnsupportedImage;
    }
}

ResultCode CheckFirstLine(File& def) {
    DefLine line{};
    if (!SeekFile(def, 0)) return ResultCode::BrokenDef;
    const char* first = ReadDefLine(def, line);
    return first != nullptr && first[0] == '[' ? ResultCode::Ok : ResultCode::BrokenDef;
}

// Whether the run edits the files of the trees (their data or their records).
bool EditsFiles(File& def) {
    for (const char* section :
         {Section::Replace, Section::Links, Section::Remove, Section::Rename, Section::Add}) {
        if (IsSet(FindDefSection(def, section))) return true;
    }
    return false;
}

// The sections in their fixed order, whatever their order in the file: [Identification]
// and [Bootable] change the descriptor set in memory, the write-back puts it into the
// image, [Links] and [Remove] rewrite directory records directly, [Rename] moves records to
// their new names' places, and [Add] puts new ones among them. [Replace] comes before [Bootable],
// so that a catalog built in the same run sees the new content.
ResultCode RunEdits(RunFiles& files, const char* imagePath, const char* defPath) {
    File* log = files.LogOrNone();
    ResultCode code = ResultCode::Ok;
    // A hybrid's HFS+ tree names the same data as the ISO 9660 tree, in structures of its
    // own that no edit writes: once, before the first change.
    if (EditsFiles(files.Def) && CarriesHfsPlus(files.Image)) {
        Warn(log,
             "*** Warning: The image also carries an HFS+ volume for Macs, which is not edited: "
             "it does not show this run's changes to files\n\n");
    }
    if (IsSet(FindDefSection(files.Def, Section::Identification))) {
        code = ApplyIdentification(files.Def, log);
    }
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Replace))) {
        code = ApplyReplacements(files.Image, files.Def, log, defPath, imagePath);
    }
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Bootable))) {
        code = BuildBootCatalog(files.Image, files.Def, log);
    }
    if (code == ResultCode::Ok) code = WriteDescriptorSet(files.Image, log, ReportDescriptor);
    if (code == ResultCode::Ok) code = WriteUdfIdentification(files.Image, log);
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Links))) {
        code = ApplyLinks(files.Image, files.Def, log);
    }
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Remove))) {
        code = ApplyRemovals(files.Image, files.Def, log);
    }
    // Before [Add], so that a new file may take a name that a rename gave up.
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Rename))) {
        code = ApplyRenames(files.Image, files.Def, log);
    }
    // Last, so that the sectors the sections before it free are there for the new files.
    if (code == ResultCode::Ok && IsSet(FindDefSection(files.Def, Section::Add))) {
        code = ApplyAdditions(files.Image, files.Def, log, defPath, imagePath);
    }
    return code;
}

// The image is pushed down to the disk before it is closed: an edit that did not reach
// it is no success. A journaled run's commit has synced it already.
ResultCode CloseFiles(RunFiles& files, ResultCode code) {
    if (IsOpen(files.Image)) {
        const bool unsynced = ImageNeedsSync();
        bool kept = true;
        if (unsynced) kept = FlushFile(files.Image) && SyncFile(files.Image);
        kept = CloseFile(files.Image) && kept;
        if (unsynced && !kept) code = ResultCode::UpdateFailed;
    }
    CloseFile(files.Def);
    // Every write to the log is checked here: a failed one left the C library's error
    // mark on the stream, and the last of the text is only pushed out by the flush.
    if (IsOpen(files.Log)) {
        bool logged = FlushFile(files.Log) && !WriteFailed(files.Log);
        logged = CloseFile(files.Log) && logged;
        // A log that was lost is no success; a failure of the run's own keeps its code.
        if (!logged && code == ResultCode::HeaderDumped) code = ResultCode::CantWriteLog;
        if (!logged && code == ResultCode::Ok) code = ResultCode::EditLogFailed;
    }
    return code;
}

}  // namespace

ResultCode ReadVolumes(File& image, File* log, RunMode mode) {
    const ResultCode code = ReadDescriptorSet(image);
    if (log != nullptr) ReportDescriptorsRead(image, *log);
    if (code != ResultCode::Ok) return code;
    if (!IsSet(DetectUdf(image, log)) || mode == RunMode::HeaderDump) return code;
    // The set and the "BEA01" behind it.
    ReadUdfVolume(image, UdfSectors{FirstDescriptorSector, Descriptors().DescriptorCount + 1u});
    for (const UdfSectors& descriptors : UdfState.Bridge.DescriptorSectors)
        ProtectSectors(SectorUse::UdfDescriptor, descriptors.First, descriptors.Count);
    return code;
}

void ResetRunState() {
    ResetSectors();
    ResetIso9660();
    ResetUdf();
    ResetSpace();
}

namespace {

struct RunPaths {
    const char* Image = nullptr;
    const char* Def = nullptr;
    const char* Log = nullptr;  // nullptr: no log
    bool HeaderDump = false;
};

// What the first steps found.
struct RunStart {
    bool GeometryFound = false;
    // A journal of the same DEF file was replayed: its run ended with RunCode.
    bool SameDef = false;
    ResultCode RunCode = ResultCode::Ok;
};

// The journal left beside the image, for the first steps: looked for also when no
// geometry was found (its records may repair sector 16), but not after an answer of no,
// and not beside what is no image file at all (a FIFO, a device). A replay is followed
// by a new scan: the sectors the first one read may be those the journal wrote.
ResultCode DealWithLeftJournal(RunFiles& files, const RunPaths& paths, File& journalText,
                               File& geometryText, bool asked, ResultCode code, RunStart& start,
                               bool& refused) {
    refused = false;
    const FileKind kind = KindOfFile(files.Image);
    if ((kind != FileKind::Regular && kind != FileKind::BlockDevice) ||
        !(code == ResultCode::Ok || (code == ResultCode::UnsupportedImage && !asked))) {
        return code;
    }
    bool replayed = false;
    const ResultCode recovered =
        RecoverLeftJournal(files.Image, paths.Image, paths.HeaderDump ? nullptr : paths.Def,
                           &journalText, replayed, start.SameDef, start.RunCode);
    if (recovered != ResultCode::Ok) {
        refused = true;
        return recovered;
    }
    if (!replayed) return code;
    WriteHeldText(geometryText, nullptr);
    ResetSectors();
    code = FindImageGeometry(files.Image, &geometryText);
    start.GeometryFound = code == ResultCode::Ok;
    if (code == ResultCode::Ok && Geometry.BytesPerSector != SectorSize && !asked)
        code = AskModeOneQuestion();
    return code;
}

// The first steps, in this order: the image opened and locked, its geometry, the Mode 1
// question, the journal left beside it, the log. What they log waits for the log, which
// gets the journal's lines first, then the geometry's; a run refused over the journal
// opens no log.
ResultCode StartRun(RunFiles& files, const RunPaths& paths, RunStart& start) {
    ResultCode code = OpenImage(files.Image, paths.Image,
                                paths.HeaderDump ? OpenMode::ReadBinary : OpenMode::UpdateBinary);
    if (code != ResultCode::Ok) return code;
    File geometryText;
    geometryText.Holds = 1;
    File journalText;
    journalText.Holds = 2;
    code = FindImageGeometry(files.Image, &geometryText);
    start.GeometryFound = code == ResultCode::Ok;
    bool asked = false;
    if (code == ResultCode::Ok && Geometry.BytesPerSector != SectorSize) {
        code = AskModeOneQuestion();
        asked = true;
    }
    // A folder that cannot be opened leaves the journal no place: a journaled run then
    // cannot start one.
    static_cast<void>(PlaceJournal(files.Image, paths.Image));
    bool refused = false;
    code =
        DealWithLeftJournal(files, paths, journalText, geometryText, asked, code, start, refused);
    if (refused) return code;
    if (paths.Log != nullptr) {
        // A log path that names the image, the definition file or the journal would
        // truncate it.
        const bool clash = SameFile(paths.Log, paths.Image) ||
                           (!paths.HeaderDump && SameFile(paths.Log, paths.Def)) ||
                           NamesJournal(paths.Log);
        if ((clash || !OpenFile(files.Log, paths.Log, OpenMode::WriteText)) &&
            (code == ResultCode::Ok || code == ResultCode::UnsupportedImage)) {
            code = ResultCode::CantOpenLog;
        }
    }
    if (start.GeometryFound && code != ResultCode::CantOpenLog) Print("\n");
    WriteHeldText(journalText, files.LogOrNone());
    WriteHeldText(geometryText, files.LogOrNone());
    return code;
}

// A journaled run's journal, made before its edits beside the image (never for a block
// device, whose journal would lie in /dev), where PlaceJournal put it.
ResultCode StartJournal(File& image, const char* defPath) {
    // Raw sectors that keep their codes take them into the journal as well.
    const std::size_t room = Geometry.BytesPerSector != SectorSize ? MaxJournalBytes : SectorSize;
    std::int64_t sector16 = 0;
    const bool placed = SectorPosition(FirstDescriptorSector, 0, sector16);
    Created made = Created::Failed;
    if (IsBlockDevice(image)) {
        journalTrouble.Refusal = JournalRefusal::Device;
    } else if (placed) {
        made = CreateJournal(room, JournalGeometry{sector16, Geometry.BytesPerSector}, &image,
                             defPath);
        if (made == Created::Exists) journalTrouble.Refusal = JournalRefusal::Appeared;
    }
    if (made != Created::Made) return ResultCode::CantWriteJournal;
    PlanRunWrites();
    return ResultCode::Ok;
}

}  // namespace

ResultCode RunVarnokt(int argc, char* argv[]) {
    Print("Varnokt v0.14 (Win32)\n");
    Print("In-place ISO 9660 image editor, by the Varnokt developers\n");
    ResetRunState();
    journalTrouble = JournalTrouble{};

    if (argc != 3 && argc != 4) {
        PrintClosingMessage(ResultCode::Usage, "", "", "");
        FlushConsole();
        return ResultCode::Usage;
    }
    char* imagePath = argv[1];
    char* defPath = argv[2];
    char* logPath = argc == 4 ? argv[3] : nullptr;
    TrimBlanks(imagePath);
    TrimBlanks(defPath);
    if (logPath != nullptr) TrimBlanks(logPath);
    const RunPaths paths{imagePath, defPath, logPath, CompareNoCase(defPath, "HdrDump") == 0};
    const bool headerDump = paths.HeaderDump;

    RunFiles files;
    RunStart start;
    ResultCode code = StartRun(files, paths, start);
    // The same DEF file again after a crash: the replay has finished its run, which ends
    // as that run would have.
    const bool edit = code == ResultCode::Ok && !start.SameDef;
    if (code == ResultCode::Ok && start.SameDef) code = start.RunCode;
    if (edit) {
        code = ReadVolumes(files.Image, files.LogOrNone(),
                           headerDump ? RunMode::HeaderDump : RunMode::Edit);
    }
    if (edit && code == ResultCode::Ok) {
        if (headerDump) {
            code = IsOpen(files.Log) ? ResultCode::HeaderDumped : ResultCode::Usage;
            if (IsOpen(files.Log)) ReportImageChecksums(files.Image, files.Log);
        } else if (!OpenFile(files.Def, defPath, OpenMode::ReadText)) {
            code = ResultCode::CantOpenDef;
        }
    }
    if (edit && code == ResultCode::Ok) code = CheckDefEncoding(files.Def, files.LogOrNone());
    if (edit && code == ResultCode::Ok) code = CheckFirstLine(files.Def);
    if (edit && code == ResultCode::Ok) WarnAboutUnknownEntries(files.Def, files.LogOrNone());
    Flag journaled = Flag::No;
    if (edit && code == ResultCode::Ok) code = ReadRunOptions(files.Def, journaled);
    if (edit && code == ResultCode::Ok && IsSet(journaled))
        code = StartJournal(files.Image, defPath);
    Flag checksums = Flag::Yes;
    if (edit && code == ResultCode::Ok) code = ReadChecksumOption(files.Def, checksums);
    if (edit && code == ResultCode::Ok) {
        code = BeginImageChecksums(files.Image, files.LogOrNone(), checksums, journaled);
    }
    if (edit && code == ResultCode::Ok) code = RunEdits(files, imagePath, defPath);
    // The sums go over the image as the sections leave it, before the journal is sealed.
    if (edit && code == ResultCode::Ok) code = UpdateImageChecksums(files.Image, files.LogOrNone());
    code = CommitRunWrites(files.Image, code);
    AbandonJournal();
    LogRawSectorCodes(files.LogOrNone());

    code = CloseFiles(files, code);
    PrintClosingMessage(code, imagePath, defPath, logPath != nullptr ? logPath : "");
    FlushConsole();
    return code;
}

}  // namespace varnokt
