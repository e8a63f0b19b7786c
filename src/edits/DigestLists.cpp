// Digest lists in the image: md5sum.txt at the root of Debian and Ubuntu images (their
// installers check the medium by it), sha256sum.txt, and the SUMS files that md5sum and
// sha256sum are run into by hand. Lines of "HEX  ./path", "HEX *path" or "HEX  path".
// After the run's sections, the line of every file whose data or name the run changed is
// made true again, when it was true before, and the path of a line whose file (or a
// directory above it) was renamed takes the new name; the list then takes its new lines
// as a [Replace] of it would.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "Checksums.h"
#include "Replace.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

enum class DigestKind : std::uint8_t { Md5, Sha256 };

struct ListName {
    const char* Path;
    DigestKind Kind;
};
// The lists looked for, at the root. Names are compared as every image path is, so
// MD5SUM.TXT;1 of a tree without Rock Ridge or Joliet is md5sum.txt too.
constexpr ListName ListNames[] = {
    {"md5sum.txt", DigestKind::Md5},
    {"MD5SUMS", DigestKind::Md5},
    {"sha256sum.txt", DigestKind::Sha256},
    {"SHA256SUMS", DigestKind::Sha256},
};
constexpr std::size_t ListCount = sizeof ListNames / sizeof ListNames[0];

constexpr std::size_t DigestSize(DigestKind kind) {
    return kind == DigestKind::Md5 ? 16 : 32;
}
inline constexpr std::size_t MaxDigestSize = 32;

// A list is read whole and its lines rewritten in place: a new digest has the length of
// the old one, and a dropped line only shortens the list, so that one buffer holds both.
// Debian's DVD lists are a few hundred KiB.
inline constexpr std::size_t MaxListBytes = std::size_t{4} << 20;
// The lines of every list found, kept from before the sections to after them in a run
// with Journal = No.
inline constexpr std::size_t MaxListLines = std::size_t{1} << 16;
// A line's path as a lookup takes it: code page 866, NUL-terminated.
inline constexpr std::size_t MaxPathBytes = 1024;
// Lines of one list named in warnings; the rest are counted in one more.
inline constexpr std::size_t MaxLineWarnings = 16;

// What a line's path names in one view of the image.
enum class Finding : std::uint8_t { File, NoFile, Several, SeveralExtents };
struct LineFile {
    Finding Found = Finding::NoFile;
    std::int64_t FirstSector = 0;  // of its data, behind an extended attribute record
    std::uint32_t Length = 0;
    std::uint32_t Directory = 0;  // the extent of the directory that holds its record
    [[nodiscard]] bool Same(const LineFile& other) const {
        return Found == other.Found && FirstSector == other.FirstSector && Length == other.Length;
    }
};

struct ListLine {
    std::uint32_t Start = 0;  // its first byte in the list: the digest's first hex digit
    std::uint32_t End = 0;    // behind its line feed, or the list's end
    std::uint32_t Number = 0;
    std::uint32_t PathAt = 0;  // the path as the line writes it
    std::uint32_t PathLength = 0;
    LineFile Before;
    LineFile After;
    // With Journal = No, found before the sections: the line held, and the first bytes
    // of the digest of its file's data, by which a change is seen after them.
    bool Held = false;
    bool Unread = false;  // its data could not be read then
    std::uint64_t BeforeDigest = 0;
    bool Dropped = false;
    // Its path after the run's renames, when one of them renamed its file or a directory
    // above it (in the table of new paths); Unrenamed when that path could not be taken.
    bool Renamed = false;
    bool Unrenamed = false;
    std::uint32_t RenamedAt = 0;
    std::uint32_t RenamedLength = 0;
};

// The run's one list and its lines: static, as the program takes nothing from the heap.
std::uint8_t listBytes[MaxListBytes];
ListLine lines[MaxListLines];

LineFile Resolve(File& image, const char* path) {
    ResolvedPath resolved;
    switch (ResolvePath(image, path, resolved)) {
        case PathResolution::Found:
            break;
        case PathResolution::NotFound:
            return LineFile{};
        default:
            return LineFile{Finding::Several};
    }
    if (resolved.MultiExtent()) return LineFile{Finding::SeveralExtents};
    const FileRecords& records = resolved.Either();
    const DirectoryRecord& record = records.First;
    return LineFile{Finding::File,
                    std::int64_t{record.ExtentLocation()} + record.Bytes[Dr::ExtAttrLength],
                    record.DataLength(), records.Directory.ExtentLocation()};
}

// One file's data through the pass over its sectors: compared, before against after, or
// digested, as one side holds it.
enum class DataUse : std::uint8_t { Compare, DigestBefore, DigestAfter };
struct DataPass {
    DataUse Use = DataUse::Compare;
    DigestKind Kind = DigestKind::Md5;
    std::uint64_t Left = 0;  // bytes of the file behind the sectors visited
    bool Differs = false;
    Md5State Md5{};
    Sha256State Sha256{};
};

void VisitData(void* context, std::int64_t /*sector*/, const std::uint8_t* before,
               std::uint8_t* after) {
    DataPass& pass = *static_cast<DataPass*>(context);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(pass.Left, SectorSize));
    pass.Left -= count;
    if (pass.Use == DataUse::Compare) {
        if (!std::equal(before, before + count, after)) pass.Differs = true;
        return;
    }
    const std::uint8_t* bytes = pass.Use == DataUse::DigestBefore ? before : after;
    if (pass.Kind == DigestKind::Md5) {
        Md5Add(pass.Md5, bytes, count);
    } else {
        Sha256Add(pass.Sha256, bytes, count);
    }
}

// false when a sector of the file cannot be read.
bool PassOver(File& image, const LineFile& file, DataPass& pass) {
    pass.Left = file.Length;
    if (pass.Kind == DigestKind::Md5) {
        Md5Begin(pass.Md5);
    } else {
        Sha256Begin(pass.Sha256);
    }
    const auto count = static_cast<std::int64_t>(SectorsFor(file.Length));
    return count == 0 ||
           IsSet(VisitImageBeforeAndAfter(image, file.FirstSector, count, VisitData, &pass));
}

bool DataDiffers(File& image, const LineFile& file, bool& differs) {
    DataPass pass;
    if (!PassOver(image, file, pass)) return false;
    differs = pass.Differs;
    return true;
}

bool Digest(File& image, const LineFile& file, DigestKind kind, DataUse side,
            std::uint8_t (&digest)[MaxDigestSize]) {
    DataPass pass;
    pass.Use = side;
    pass.Kind = kind;
    if (!PassOver(image, file, pass)) return false;
    if (kind == DigestKind::Md5) {
        std::uint8_t md5[16];
        Md5End(pass.Md5, md5);
        std::copy_n(md5, sizeof md5, digest);
    } else {
        std::uint8_t sha256[32];
        Sha256End(pass.Sha256, sha256);
        std::copy_n(sha256, sizeof sha256, digest);
    }
    return true;
}

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HexMatches(const std::uint8_t* hex, const std::uint8_t* digest, std::size_t size) {
    for (std::size_t k = 0; k < size; ++k) {
        if (HexValue(hex[2 * k]) != digest[k] >> 4 || HexValue(hex[2 * k + 1]) != (digest[k] & 15))
            return false;
    }
    return true;
}

// The digest over the old one, in the letter case the old one was written in.
void WriteHex(std::uint8_t* hex, const std::uint8_t* digest, std::size_t size) {
    const bool upper =
        std::any_of(hex, hex + 2 * size, [](std::uint8_t c) { return c >= 'A' && c <= 'F'; });
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (std::size_t k = 0; k < size; ++k) {
        hex[2 * k] = static_cast<std::uint8_t>(digits[digest[k] >> 4]);
        hex[2 * k + 1] = static_cast<std::uint8_t>(digits[digest[k] & 15]);
    }
}

// UTF-8 text, as md5sum writes a path, narrowed to code page 866 as the Rock Ridge and
// Joliet names it is compared with are, NUL-terminated in `size` bytes; false for text
// no lookup can take (empty, a NUL byte, too long).
bool Narrow(const std::uint8_t* text, std::size_t length, char* path, std::size_t size) {
    if (length == 0) return false;
    std::size_t out = 0;
    for (std::size_t at = 0; at < length;) {
        if (text[at] == 0 || out + 1 >= size) return false;
        std::int32_t code = 0;
        const std::size_t step = DecodeUtf8(text + at, length - at, code);
        at += step;
        if (code >= 0 && code < 0x80) {
            path[out++] = static_cast<char>(code);
            continue;
        }
        std::uint8_t pair[2] = {0x00, ReplacementByte};
        if (code >= 0 && code <= 0xFFFF) {
            pair[0] = static_cast<std::uint8_t>(code >> 8);
            pair[1] = static_cast<std::uint8_t>(code & 0xFF);
            JolietToCp866(pair, pair, 1);
        } else {
            pair[0] = ReplacementByte;
        }
        path[out++] = static_cast<char>(pair[0]);
    }
    path[out] = '\0';
    return true;
}

// Where the components of a line's path begin: behind its "./".
std::size_t ComponentsAt(const std::uint8_t* text, std::size_t length) {
    return length >= 2 && text[0] == '.' && IsPathSeparator(static_cast<char>(text[1])) ? 2 : 0;
}

// The path of a line as a lookup takes it; false for one no lookup can take.
bool LinePath(const std::uint8_t* text, std::size_t length, char (&path)[MaxPathBytes]) {
    const std::size_t at = ComponentsAt(text, length);
    return Narrow(text + at, length - at, path, MaxPathBytes);
}

// The lines of "HEX  path" and "HEX *path" in the list's bytes, into the table from
// `first` on; every other line (a comment, an escaped name, another digest's length) is
// kept as it is and not counted. false when the table has no room for them all.
bool ParseLines(std::size_t size, DigestKind kind, std::size_t first, std::size_t& count) {
    const std::size_t hexLength = 2 * DigestSize(kind);
    count = 0;
    std::uint32_t number = 0;
    for (std::size_t start = 0; start < size;) {
        const auto* feed = static_cast<const std::uint8_t*>(
            std::find(listBytes + start, listBytes + size, std::uint8_t{'\n'}));
        const auto end = static_cast<std::size_t>(feed - listBytes);
        const std::size_t next = end < size ? end + 1 : size;
        ++number;
        std::size_t textEnd = end;
        if (textEnd > start && listBytes[textEnd - 1] == '\r') --textEnd;
        const std::uint8_t* line = listBytes + start;
        const std::size_t length = textEnd - start;
        const bool digest =
            length > hexLength + 2 &&
            std::all_of(line, line + hexLength, [](std::uint8_t c) { return HexValue(c) >= 0; }) &&
            line[hexLength] == ' ' && (line[hexLength + 1] == ' ' || line[hexLength + 1] == '*');
        if (digest) {
            if (first + count == MaxListLines) return false;
            ListLine& l = lines[first + count];
            char path[MaxPathBytes];
            if (LinePath(line + hexLength + 2, length - hexLength - 2, path)) {
                l.PathAt = static_cast<std::uint32_t>(start + hexLength + 2);
                l.PathLength = static_cast<std::uint32_t>(length - hexLength - 2);
                l.Start = static_cast<std::uint32_t>(start);
                l.End = static_cast<std::uint32_t>(next);
                l.Number = number;
                l.Before = LineFile{};
                l.After = LineFile{};
                l.Held = false;
                l.Unread = false;
                l.BeforeDigest = 0;
                l.Dropped = false;
                l.Renamed = false;
                l.Unrenamed = false;
                ++count;
            }
        }
        start = next;
    }
    return true;
}

// The first bytes of a digest, as a number.
std::uint64_t DigestHead(const std::uint8_t (&digest)[MaxDigestSize]) {
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) head = head << 8 | digest[k];
    return head;
}

// What became of one list.
struct ListOutcome {
    const char* Name = nullptr;
    unsigned Updated = 0;
    unsigned Added = 0;
    unsigned Dropped = 0;
    unsigned Warned = 0;
    unsigned Unsaid = 0;  // warnings past MaxLineWarnings
};

// The line's path as a lookup takes it (ParseLines has taken only lines that have one).
void PathOf(const ListLine& line, char (&path)[MaxPathBytes]) {
    if (!LinePath(listBytes + line.PathAt, line.PathLength, path)) path[0] = '\0';
}

LineFile ResolveLine(File& image, const ListLine& line) {
    char path[MaxPathBytes];
    PathOf(line, path);
    return Resolve(image, path);
}

void WarnLine(File* log, ListOutcome& outcome, const ListLine& line, const char* what) {
    if (outcome.Warned == MaxLineWarnings) {
        ++outcome.Unsaid;
        return;
    }
    ++outcome.Warned;
    char path[MaxPathBytes];
    PathOf(line, path);
    Warn(log, "*** Warning: Digest list %s, line %u: %s %s: left as it is\n\n", outcome.Name,
         static_cast<unsigned>(line.Number), path, what);
}

// A line whose file the run changed and whose line held before: made to hold for the
// file as the run leaves it (`digest`, when that is one file), or dropped with the file.
void SettleLine(File* log, DigestKind kind, ListLine& line, const std::uint8_t* digest,
                ListOutcome& outcome) {
    switch (line.After.Found) {
        case Finding::NoFile:
            line.Dropped = true;
            ++outcome.Dropped;
            return;
        case Finding::Several:
            WarnLine(log, outcome, line, "names more than one file after the edit");
            return;
        case Finding::SeveralExtents:
            WarnLine(log, outcome, line, "is stored in several extents");
            return;
        case Finding::File:
            break;
    }
    std::uint8_t* hex = listBytes + line.Start;
    if (HexMatches(hex, digest, DigestSize(kind))) return;
    WriteHex(hex, digest, DigestSize(kind));
    ++outcome.Updated;
}

// A journaled run: the file's data before the run and as planned are both at hand, so
// the data is compared, and digested only when the run changed it.
void UpdateLine(File& image, File* log, DigestKind kind, ListLine& line, ListOutcome& outcome) {
    const LineFile& before = line.Before;
    const LineFile& after = line.After;
    bool changed = !before.Same(after);
    if (!changed && !DataDiffers(image, before, changed)) {
        WarnLine(log, outcome, line, "can't be read");
        return;
    }
    if (!changed) return;
    std::uint8_t digest[MaxDigestSize] = {};
    if (!Digest(image, before, kind, DataUse::DigestBefore, digest)) {
        WarnLine(log, outcome, line, "can't be read");
        return;
    }
    if (!HexMatches(listBytes + line.Start, digest, DigestSize(kind))) {
        WarnLine(log, outcome, line, "had a wrong digest before the edit");
        return;
    }
    if (after.Found == Finding::File && !Digest(image, after, kind, DataUse::DigestAfter, digest)) {
        WarnLine(log, outcome, line, "can't be read");
        return;
    }
    SettleLine(log, kind, line, digest, outcome);
}

// Journal = No: the sections have written the file, and what it held before them is
// known from the digests taken then.
void UpdateNotedLine(File& image, File* log, DigestKind kind, ListLine& line,
                     ListOutcome& outcome) {
    if (line.Unread) {
        WarnLine(log, outcome, line, "can't be read");
        return;
    }
    std::uint8_t digest[MaxDigestSize] = {};
    bool changed = !line.Before.Same(line.After);
    if (line.After.Found == Finding::File) {
        if (!Digest(image, line.After, kind, DataUse::DigestAfter, digest)) {
            WarnLine(log, outcome, line, "can't be read");
            return;
        }
        changed = changed || DigestHead(digest) != line.BeforeDigest;
    }
    if (!changed) return;
    if (!line.Held) {
        WarnLine(log, outcome, line, "had a wrong digest before the edit");
        return;
    }
    SettleLine(log, kind, line, digest, outcome);
}

// How a list's bytes were taken into the buffer.
enum class ListLoad : std::uint8_t { Loaded, TooLarge, Unreadable, TooManyLines };

ListLoad ReadList(File& image, const LineFile& list) {
    if (list.Length > MaxListBytes) return ListLoad::TooLarge;
    SectorBuffer buffer{};
    for (std::uint64_t k = 0; k < SectorsFor(list.Length); ++k) {
        if (!IsSet(ReadSector(image, buffer, list.FirstSector + static_cast<std::int64_t>(k))))
            return ListLoad::Unreadable;
        const std::size_t at = k * SectorSize;
        std::copy_n(buffer.begin(), std::min<std::size_t>(SectorSize, list.Length - at),
                    listBytes + at);
    }
    return ListLoad::Loaded;
}

ListLoad LoadList(File& image, const ListName& name, const LineFile& list, std::size_t first,
                  std::size_t& count) {
    count = 0;
    const ListLoad load = ReadList(image, list);
    if (load != ListLoad::Loaded) return load;
    return ParseLines(list.Length, name.Kind, first, count) ? ListLoad::Loaded
                                                            : ListLoad::TooManyLines;
}

void WarnLoad(File* log, const ListName& name, ListLoad load) {
    switch (load) {
        case ListLoad::Loaded:
            break;
        case ListLoad::TooLarge:
            Warn(log, "*** Warning: Digest list %s is larger than %u bytes: left as it is\n\n",
                 name.Path, static_cast<unsigned>(MaxListBytes));
            break;
        case ListLoad::Unreadable:
            Warn(log, "*** Warning: Digest list %s can't be read: left as it is\n\n", name.Path);
            break;
        case ListLoad::TooManyLines:
            Warn(log, "*** Warning: Digest list %s has more than %u lines: left as it is\n\n",
                 name.Path, static_cast<unsigned>(MaxListLines));
            break;
    }
}

// The digest of the list's own bytes, by which a list that the sections rewrote in
// place is told (Journal = No).
std::uint64_t ListDigest(std::size_t size) {
    Md5State md5;
    Md5Begin(md5);
    Md5Add(md5, listBytes, size);
    std::uint8_t digest[16];
    Md5End(md5, digest);
    std::uint8_t head[MaxDigestSize] = {};
    std::copy_n(digest, sizeof digest, head);
    return DigestHead(head);
}

// A list found before the sections, what it held then, and where its lines are.
struct NotedList {
    const ListName* Name = nullptr;
    LineFile List;
    ListLoad Load = ListLoad::Loaded;
    std::uint64_t Digest = 0;
    std::size_t FirstLine = 0;
    std::size_t LineCount = 0;
};
struct DigestListRun {
    bool Noted = false;  // Journal = No: the lists were looked at before the sections
    NotedList Lists[ListCount];
    std::size_t Count = 0;
};
DigestListRun run;

// The files [Add] put in during the run. A list gives one a line when it covers the
// file's directory: a line of the list names a file of that directory, or, for a
// directory in which no line names a file (one the run made, one that held no listed
// file), of the nearest directory above it in which one does.
inline constexpr std::size_t MaxAddedFiles = 256;
struct AddedFile {
    char Path[DefLineSize] = {};    // as [Add] wrote it, code page 866
    char Shown[HostLineSize] = {};  // the same in UTF-8: the names readers show
};
struct AddedFiles {
    AddedFile Files[MaxAddedFiles];
    std::size_t Count = 0;
    std::size_t Unnoted = 0;  // added past the table
};
AddedFiles added;

bool CopyText(char* to, std::size_t size, const char* from) {
    const std::size_t length = std::strlen(from);
    if (length >= size) return false;
    std::copy_n(from, length + 1, to);
    return true;
}

// The renames of the run, in their order: each old path as [Rename] wrote it (code page
// 866) and the new name as readers show it (UTF-8), one behind the other in Text. A line
// whose path goes through an old path, component for component as the lookups compare a
// path component with a name (the renamed file itself, or a file below the renamed
// directory), takes the new name in that component; a later rename names what an
// earlier one renamed by its new name, as the lines then do.
inline constexpr std::size_t MaxRenamedPaths = 4096;
inline constexpr std::size_t RenamedTextBytes = std::size_t{1} << 19;
struct RenamedPath {
    std::uint32_t Path = 0;  // its offset in Text
    std::uint32_t Name = 0;
};
struct RenamedPaths {
    RenamedPath Paths[MaxRenamedPaths];
    char Text[RenamedTextBytes] = {};
    std::size_t Count = 0;
    std::size_t TextUsed = 0;
    std::size_t Unnoted = 0;  // renamed past the table
};
RenamedPaths renamed;

// The new paths of the lines of the list being rewritten, one behind the other, and the
// room a line's path takes while the renames are applied to it: the UTF-8 of a path that
// narrows to MaxPathBytes - 1 characters, its "./" included.
inline constexpr std::size_t RenamedLineBytes = std::size_t{1} << 20;
inline constexpr std::size_t MaxLinePathBytes = 4 * MaxPathBytes;
std::uint8_t renamedLines[RenamedLineBytes];
std::size_t renamedLinesUsed = 0;

// One component of a line's path (UTF-8) against one of a renamed path (code page 866).
bool SameComponent(const std::uint8_t* text, std::size_t length, const char* component,
                   std::size_t componentLength) {
    char name[MaxPathBytes];
    char wanted[ComponentSize];
    if (componentLength == 0 || componentLength >= ComponentSize ||
        !Narrow(text, length, name, sizeof name))
        return false;
    std::copy_n(component, componentLength, wanted);
    wanted[componentLength] = '\0';
    Wanted match;
    return PrepareWanted(wanted, NameForm::Bytes, match) &&
           NameMatches(reinterpret_cast<const std::uint8_t*>(name), std::strlen(name), match,
                       NameForm::Bytes);
}

// The rename applied to a line's path (`length` bytes of `path`, which holds
// MaxLinePathBytes): true when the path goes through the renamed one and has the new
// name in that component now. `fits` is made false when the new path would not fit.
bool ApplyRename(const RenamedPath& rename, std::uint8_t* path, std::size_t& length, bool& fits) {
    std::size_t at = ComponentsAt(path, length);
    if (at < length && IsPathSeparator(static_cast<char>(path[at]))) ++at;
    const char* wanted = PathWithoutLeadingSeparator(renamed.Text + rename.Path);
    for (;;) {
        const char* rest = nullptr;
        const std::size_t wantedLength = PathComponentAt(wanted, rest);
        std::size_t end = at;
        while (end < length && !IsPathSeparator(static_cast<char>(path[end]))) ++end;
        if (!SameComponent(path + at, end - at, wanted, wantedLength)) return false;
        if (*rest != '\0') {
            // A directory above the renamed one: the line's path must go on below it.
            if (end == length) return false;
            at = end + 1;
            wanted = rest;
            continue;
        }
        const char* name = renamed.Text + rename.Name;
        const std::size_t nameLength = std::strlen(name);
        if (nameLength > MaxLinePathBytes - (length - (end - at))) {
            fits = false;
            return false;
        }
        std::memmove(path + at + nameLength, path + end, length - end);
        std::copy_n(name, nameLength, path + at);
        length = length - (end - at) + nameLength;
        return true;
    }
}

// The line's path after the run's renames, into the table of new paths when a rename
// changed it.
void FollowRenames(ListLine& line) {
    line.Renamed = false;
    line.Unrenamed = false;
    if (renamed.Count == 0 || line.PathLength > MaxLinePathBytes) return;
    std::uint8_t path[MaxLinePathBytes];
    std::size_t length = line.PathLength;
    std::copy_n(listBytes + line.PathAt, length, path);
    bool changed = false;
    bool fits = true;
    for (std::size_t k = 0; k < renamed.Count && fits; ++k)
        changed = ApplyRename(renamed.Paths[k], path, length, fits) || changed;
    if (!fits) {
        line.Unrenamed = true;
        return;
    }
    // Renamed and back again: its own path.
    if (!changed ||
        (length == line.PathLength && std::equal(path, path + length, listBytes + line.PathAt)))
        return;
    if (length > RenamedLineBytes - renamedLinesUsed) {
        line.Unrenamed = true;
        return;
    }
    std::copy_n(path, length, renamedLines + renamedLinesUsed);
    line.RenamedAt = static_cast<std::uint32_t>(renamedLinesUsed);
    line.RenamedLength = static_cast<std::uint32_t>(length);
    renamedLinesUsed += length;
    line.Renamed = true;
}

// A line's path as the list is rewritten: its new one when a rename changed it.
struct PathBytes {
    const std::uint8_t* Bytes;
    std::size_t Length;
};
PathBytes PathAfter(const ListLine& line) {
    if (line.Renamed) return {renamedLines + line.RenamedAt, line.RenamedLength};
    return {listBytes + line.PathAt, line.PathLength};
}

// After the run: what each line of the list names, by its path after the renames. A line
// whose new path names nothing a lookup finds is left as it is (Unrenamed), so that a
// file that is still there does not lose its line.
void ResolveAfter(File& image, std::size_t first, std::size_t count) {
    renamedLinesUsed = 0;
    for (std::size_t k = first; k < first + count; ++k) {
        ListLine& line = lines[k];
        FollowRenames(line);
        if (line.Renamed) {
            const PathBytes renamedPath = PathAfter(line);
            char path[MaxPathBytes];
            line.After = LinePath(renamedPath.Bytes, renamedPath.Length, path)
                             ? Resolve(image, path)
                             : LineFile{};
            if (line.After.Found == Finding::File || line.After.Found == Finding::SeveralExtents)
                continue;
            line.Renamed = false;
            line.Unrenamed = true;
        }
        line.After = ResolveLine(image, line);
    }
}

// A line for an added file, made before the list is rewritten: the digest, the
// separator and the directory part of the line it follows, the name, the line's end.
inline constexpr std::size_t MaxNewLineBytes =
    2 * MaxDigestSize + 2 + MaxPathBytes + HostLineSize + 2;
struct NewLine {
    std::uint8_t Text[MaxNewLineBytes] = {};
    std::size_t Length = 0;
    std::size_t PathAt = 0;  // its path, by which it takes its sorted place
    std::size_t PathLength = 0;
};
NewLine newLines[MaxAddedFiles];
// The list as it is rewritten, when lines are added: longer than it was.
std::uint8_t listOut[MaxListBytes];

// Paths in the order of their bytes: the order `sort` gives in the C locale.
int ComparePaths(const std::uint8_t* a, std::size_t aLength, const std::uint8_t* b,
                 std::size_t bLength) {
    const std::size_t common = std::min(aLength, bLength);
    for (std::size_t k = 0; k < common; ++k) {
        if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
    }
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

bool LinesSorted(std::size_t first, std::size_t count) {
    for (std::size_t k = first + 1; k < first + count; ++k) {
        if (ComparePaths(listBytes + lines[k - 1].PathAt, lines[k - 1].PathLength,
                         listBytes + lines[k].PathAt, lines[k].PathLength) > 0)
            return false;
    }
    return true;
}

// The first line that names, after the run, a file of the directory at `path` in
// either tree.
const ListLine* LineInDirectory(File& image, const char* path, std::size_t first,
                                std::size_t count) {
    std::uint32_t extents[2] = {};
    std::size_t found = 0;
    for (const DirectoryTree tree : {DirectoryTree::Iso, DirectoryTree::Joliet}) {
        TreeDirectory directory;
        if (FindTreeDirectory(image, path, tree, directory) == DirectorySearch::Found)
            extents[found++] = directory.Record.ExtentLocation();
    }
    for (std::size_t k = first; k < first + count && found != 0; ++k) {
        const ListLine& line = lines[k];
        if (line.Dropped || line.After.Found != Finding::File) continue;
        if (std::find(extents, extents + found, line.After.Directory) != extents + found)
            return &line;
    }
    return nullptr;
}

// The directory part of `path` (code page 866) without its last component: false when
// there is none left above it.
bool CutLastComponent(char* path) {
    std::size_t end = std::strlen(path);
    while (end != 0 && IsPathSeparator(path[end - 1])) --end;
    if (end == 0) return false;
    while (end != 0 && !IsPathSeparator(path[end - 1])) --end;
    while (end != 0 && IsPathSeparator(path[end - 1])) --end;
    path[end] = '\0';
    return true;
}

// The last `count` components of the shown path, joined by '/' into `out`; false when it
// has fewer or they do not fit.
bool LastComponents(const char* shown, std::size_t count, std::uint8_t* out, std::size_t room,
                    std::size_t& length) {
    std::size_t begin = std::strlen(shown);
    for (std::size_t k = 0; k < count; ++k) {
        while (begin != 0 && IsPathSeparator(shown[begin - 1])) --begin;
        if (begin == 0) return false;
        while (begin != 0 && !IsPathSeparator(shown[begin - 1])) --begin;
    }
    length = 0;
    bool separator = false;
    for (const char* c = shown + begin; *c != '\0'; ++c) {
        if (IsPathSeparator(*c)) {
            separator = true;
            continue;
        }
        if (length + 2 > room) return false;
        if (separator && length != 0) out[length++] = '/';
        separator = false;
        out[length++] = static_cast<std::uint8_t>(*c);
    }
    return length != 0;
}

// The line of an added file, written as `model` writes its own: its digest's letter case,
// its separator, its directory part as the run's renames leave it (with `climbed` more components
// of the shown path in front of the name), its line's end.
bool MakeNewLine(const ListLine& model, const AddedFile& file, std::size_t climbed, DigestKind kind,
                 const std::uint8_t* digest, NewLine& out) {
    const PathBytes path = PathAfter(model);
    std::size_t dirPart = 0;
    for (std::size_t k = 0; k < path.Length; ++k) {
        if (IsPathSeparator(static_cast<char>(path.Bytes[k]))) dirPart = k + 1;
    }
    const std::size_t head = model.PathAt - model.Start + dirPart;
    if (head > 2 * MaxDigestSize + 2 + MaxPathBytes) return false;
    std::copy_n(listBytes + model.Start, model.PathAt - model.Start, out.Text);
    std::copy_n(path.Bytes, dirPart, out.Text + (model.PathAt - model.Start));
    std::size_t name = 0;
    if (!LastComponents(file.Shown, climbed + 1, out.Text + head, MaxNewLineBytes - head - 2, name))
        return false;
    out.Length = head + name;
    const bool crlf = model.End >= model.Start + 2 && listBytes[model.End - 1] == '\n' &&
                      listBytes[model.End - 2] == '\r';
    if (crlf) out.Text[out.Length++] = '\r';
    out.Text[out.Length++] = '\n';
    out.PathAt = model.PathAt - model.Start;
    out.PathLength = head + name - out.PathAt;
    WriteHex(out.Text, digest, DigestSize(kind));
    return true;
}

void NoLineFor(File* log, const ListName& name, const AddedFile& file, const char* why) {
    Log(log, "*** Digest list %s: no line for added file %s: %s\n\n", name.Path, file.Path, why);
}

// A line for each file added in the run that the list covers: the new lines, in the
// order of their paths when the list's lines are in that order, else in the order they
// were added.
std::size_t MakeNewLines(File& image, File* log, const ListName& name, const LineFile& list,
                         std::size_t first, std::size_t count, bool sorted) {
    std::size_t made = 0;
    for (std::size_t a = 0; a < added.Count; ++a) {
        const AddedFile& file = added.Files[a];
        const LineFile found = Resolve(image, file.Path);
        if (found.Found != Finding::File || found.Same(list)) continue;
        // Another list, or a file a line names already.
        if (std::any_of(std::begin(ListNames), std::end(ListNames),
                        [&](const ListName& n) { return Resolve(image, n.Path).Same(found); }))
            continue;
        if (std::any_of(lines + first, lines + first + count,
                        [&](const ListLine& l) { return !l.Dropped && l.After.Same(found); }))
            continue;
        char directory[DefLineSize];
        std::copy_n(file.Path, DefLineSize, directory);
        const ListLine* model = nullptr;
        std::size_t climbed = 0;
        for (bool more = CutLastComponent(directory); more; ++climbed) {
            model = LineInDirectory(image, directory, first, count);
            if (model != nullptr) break;
            more = directory[0] != '\0' && CutLastComponent(directory);
        }
        if (model == nullptr) {
            NoLineFor(log, name, file, "the list names no file of its directory");
            continue;
        }
        std::uint8_t digest[MaxDigestSize] = {};
        if (!Digest(image, found, name.Kind, DataUse::DigestAfter, digest)) {
            NoLineFor(log, name, file, "its data can't be read");
            continue;
        }
        if (!MakeNewLine(*model, file, climbed, name.Kind, digest, newLines[made])) {
            NoLineFor(log, name, file, "its path is too long for a line");
            continue;
        }
        ++made;
    }
    // Few lines: sorted by insertion, equal paths in the order they came.
    for (std::size_t k = 1; sorted && k < made; ++k) {
        for (std::size_t j = k; j != 0; --j) {
            const NewLine& a = newLines[j - 1];
            const NewLine& b = newLines[j];
            if (ComparePaths(a.Text + a.PathAt, a.PathLength, b.Text + b.PathAt, b.PathLength) <= 0)
                break;
            std::swap(newLines[j - 1], newLines[j]);
        }
    }
    return made;
}

// The renamed lines of a sorted list, by their new paths: each leaves its place and is
// put into the one its new path sorts to.
std::uint32_t movedLines[MaxListLines];

bool PathBefore(const PathBytes& a, const PathBytes& b) {
    return ComparePaths(a.Bytes, a.Length, b.Bytes, b.Length) < 0;
}

std::size_t SortMovedLines(std::size_t first, std::size_t count) {
    std::size_t moved = 0;
    for (std::size_t k = first; k < first + count; ++k) {
        if (lines[k].Renamed && !lines[k].Dropped)
            movedLines[moved++] = static_cast<std::uint32_t>(k);
    }
    // Equal paths in the order of the list.
    std::sort(movedLines, movedLines + moved, [](std::uint32_t a, std::uint32_t b) {
        const PathBytes pa = PathAfter(lines[a]);
        const PathBytes pb = PathAfter(lines[b]);
        if (PathBefore(pa, pb)) return true;
        return !PathBefore(pb, pa) && a < b;
    });
    return moved;
}

// The list's new text in listOut: its dropped lines gone, its renamed lines with their
// new paths (in the places those sort to when the list is sorted, else in their own),
// the new lines in their places. false when it would grow past the buffer.
bool ComposeList(const LineFile& list, std::size_t first, std::size_t count, bool sorted,
                 std::size_t made, std::size_t& size) {
    static constexpr std::uint8_t LineEnd[] = {'\r', '\n'};
    const std::size_t moved = sorted ? SortMovedLines(first, count) : 0;
    size = 0;
    bool fits = true;
    const auto emit = [&](const std::uint8_t* bytes, std::size_t length) {
        if (!fits || length == 0) return;
        if (length > MaxListBytes - size) {
            fits = false;
            return;
        }
        std::copy_n(bytes, length, listOut + size);
        size += length;
    };
    const auto copy = [&](std::size_t from, std::size_t to) {
        if (to > from) emit(listBytes + from, to - from);
    };
    // Behind a last line that has no end of its own: the end of the line that follows.
    const auto endLine = [&](bool crlf) {
        if (fits && size != 0 && listOut[size - 1] != '\n')
            emit(crlf ? LineEnd : LineEnd + 1, crlf ? 2 : 1);
    };
    const auto put = [&](const NewLine& line) {
        endLine(line.Length >= 2 && line.Text[line.Length - 2] == '\r');
        emit(line.Text, line.Length);
    };
    // A line with its new path; one that moves ends with a line feed of its own.
    const auto putRenamed = [&](const ListLine& line, bool moves) {
        const PathBytes path = PathAfter(line);
        const std::size_t behind = line.PathAt + line.PathLength;
        const bool crlf = line.End >= behind + 2 && listBytes[line.End - 2] == '\r';
        if (moves) endLine(crlf);
        copy(line.Start, line.PathAt);
        emit(path.Bytes, path.Length);
        copy(behind, line.End);
        if (moves) endLine(crlf);
    };
    std::size_t next = 0;
    std::size_t nextMoved = 0;
    // The added and moved lines that sort before `path` (all, for none), in their order;
    // of an added and a moved line with one path, the added one first.
    const auto putPending = [&](const PathBytes* path) {
        while (next < made || nextMoved < moved) {
            const NewLine& addedLine = newLines[next < made ? next : 0];
            const PathBytes addedPath{addedLine.Text + addedLine.PathAt, addedLine.PathLength};
            const ListLine& movedLine = lines[nextMoved < moved ? movedLines[nextMoved] : 0];
            const bool takeAdded =
                next < made && (nextMoved == moved || !PathBefore(PathAfter(movedLine), addedPath));
            const PathBytes pending = takeAdded ? addedPath : PathAfter(movedLine);
            if (path != nullptr && !PathBefore(pending, *path)) return;
            if (takeAdded) {
                put(newLines[next++]);
            } else {
                putRenamed(movedLine, true);
                ++nextMoved;
            }
        }
    };
    std::size_t from = 0;
    for (std::size_t k = first; k < first + count; ++k) {
        const ListLine& line = lines[k];
        if (sorted) {
            // Its own path: the lines that stay are in the order of theirs.
            const PathBytes path{listBytes + line.PathAt, line.PathLength};
            copy(from, line.Start);
            from = std::max<std::size_t>(from, line.Start);
            putPending(&path);
        }
        if (line.Dropped || (sorted && line.Renamed)) {
            copy(from, line.Start);
            from = line.End;
        } else if (line.Renamed) {
            copy(from, line.Start);
            putRenamed(line, false);
            from = line.End;
        }
    }
    // Sorted, the rest go behind the last line; else behind everything.
    const std::size_t tail = sorted && count != 0 ? lines[first + count - 1].End : list.Length;
    copy(from, tail);
    from = std::max(from, tail);
    putPending(nullptr);
    copy(from, list.Length);
    return fits;
}

// The lines of `count` from `first` on, each with Before and After, made to hold where
// the run changed their files; the list rewritten when one of them changed.
void FinishList(File& image, File* log, const ListName& name, const LineFile& list,
                std::size_t first, std::size_t count) {
    ListOutcome outcome;
    outcome.Name = name.Path;
    for (std::size_t k = first; k < first + count; ++k) {
        ListLine& line = lines[k];
        const unsigned warned = outcome.Warned + outcome.Unsaid;
        const unsigned updated = outcome.Updated;
        switch (line.Before.Found) {
            case Finding::File:
                if (line.Unrenamed) {
                    WarnLine(log, outcome, line, "can't take its new path");
                } else if (line.After.Found == Finding::NoFile && renamed.Unnoted != 0) {
                    // It may stand under a name the table did not keep.
                    WarnLine(log, outcome, line, "names no file after the edit");
                } else if (run.Noted) {
                    UpdateNotedLine(image, log, name.Kind, line, outcome);
                } else {
                    UpdateLine(image, log, name.Kind, line, outcome);
                }
                break;
            case Finding::NoFile:
                WarnLine(log, outcome, line, "names no file");
                break;
            case Finding::Several:
                WarnLine(log, outcome, line, "names more than one file");
                break;
            case Finding::SeveralExtents:
                // No section rewrites such a file's data or records but [Remove].
                if (!line.Before.Same(line.After))
                    WarnLine(log, outcome, line, "is stored in several extents");
                break;
        }
        // A renamed line takes its new path, and counts once, unless it is left as it is;
        // its digest was made true above only when the run changed the data as well.
        if (line.Renamed && outcome.Warned + outcome.Unsaid != warned) line.Renamed = false;
        if (line.Renamed && !line.Dropped && outcome.Updated == updated) ++outcome.Updated;
    }
    if (outcome.Unsaid != 0) {
        Warn(log, "*** Warning: Digest list %s: %u more lines left as they are\n\n", name.Path,
             outcome.Unsaid);
    }
    const bool sorted = LinesSorted(first, count);
    const std::size_t made = MakeNewLines(image, log, name, list, first, count, sorted);
    outcome.Added = static_cast<unsigned>(made);
    if (added.Unnoted != 0) {
        Warn(log, "*** Warning: Digest list %s: %u more added files get no line\n\n", name.Path,
             static_cast<unsigned>(added.Unnoted));
    }
    if (renamed.Unnoted != 0) {
        Warn(log, "*** Warning: Digest list %s: %u more renames not followed\n\n", name.Path,
             static_cast<unsigned>(renamed.Unnoted));
    }
    if (outcome.Updated == 0 && outcome.Dropped == 0 && made == 0) return;
    std::size_t size = 0;
    if (!ComposeList(list, first, count, sorted, made, size)) {
        Warn(log, "*** Warning: Digest list %s would grow past %u bytes: left as it is\n\n",
             name.Path, static_cast<unsigned>(MaxListBytes));
        return;
    }
    // A list that outgrows its sectors moves to free ones, as a [Replace] of it does; one
    // that moves behind the volume's end grows the volume, and the set is written again.
    const std::uint32_t volume = Le32At<80>(Descriptors().Primary);
    const ResultCode code =
        ReplaceFileContent(image, log, name.Path, listOut, static_cast<std::uint32_t>(size));
    if (code == ResultCode::Ok && Le32At<80>(Descriptors().Primary) != volume &&
        WriteDescriptorSet(image, nullptr, nullptr) != ResultCode::Ok) {
        Warn(log, "*** Warning: Digest list %s can't be rewritten: left as it is\n\n", name.Path);
        return;
    }
    if (code != ResultCode::Ok) {
        // Nothing of it is planned then; a failed write is taken back.
        if (code == ResultCode::UpdateFailed)
            static_cast<void>(UnplanSectors(image, list.FirstSector,
                                            static_cast<std::int64_t>(SectorsFor(list.Length))));
        Warn(log, "*** Warning: Digest list %s can't be rewritten: left as it is\n\n", name.Path);
        return;
    }
    Print("*** Digest list %s updated (lines rewritten: %u, added: %u, dropped: %u)\n", name.Path,
          outcome.Updated, outcome.Added, outcome.Dropped);
    Log(log, "*** Digest list %s updated (lines rewritten: %u, added: %u, dropped: %u)\n\n",
        name.Path, outcome.Updated, outcome.Added, outcome.Dropped);
}

void LeftToTheSections(File* log, const ListName& name) {
    Log(log, "*** Digest list %s changed by the sections: left as they leave it\n\n", name.Path);
}

// A journaled run: the list at `name`, found at `list` before and after the run.
void UpdateList(File& image, File* log, const ListName& name, const LineFile& list) {
    std::size_t count = 0;
    if (const ListLoad load = LoadList(image, name, list, 0, count); load != ListLoad::Loaded) {
        WarnLoad(log, name, load);
        return;
    }
    {
        const FileBytesView asBefore;
        for (std::size_t k = 0; k < count; ++k) lines[k].Before = ResolveLine(image, lines[k]);
    }
    ResolveAfter(image, 0, count);
    FinishList(image, log, name, list, 0, count);
}

// Journal = No, after the sections: each list noted before them, read again.
void UpdateNotedLists(File& image, File* log) {
    for (std::size_t n = 0; n < run.Count; ++n) {
        const NotedList& noted = run.Lists[n];
        if (noted.Load != ListLoad::Loaded) {
            WarnLoad(log, *noted.Name, noted.Load);
            continue;
        }
        if (!noted.List.Same(Resolve(image, noted.Name->Path)) ||
            ReadList(image, noted.List) != ListLoad::Loaded ||
            ListDigest(noted.List.Length) != noted.Digest) {
            LeftToTheSections(log, *noted.Name);
            continue;
        }
        ResolveAfter(image, noted.FirstLine, noted.LineCount);
        FinishList(image, log, *noted.Name, noted.List, noted.FirstLine, noted.LineCount);
    }
}

// The lists at the root, as the image holds them now (before the run, in a file bytes
// view), each once: `visit` for each with its name and place.
template <typename Visit>
void ForEachList(File& image, bool asBefore, Visit&& visit) {
    LineFile done[ListCount];
    std::size_t doneCount = 0;
    for (const ListName& name : ListNames) {
        LineFile list;
        if (asBefore) {
            const FileBytesView view;
            list = Resolve(image, name.Path);
        } else {
            list = Resolve(image, name.Path);
        }
        if (list.Found != Finding::File) continue;
        // One list under two names is rewritten once.
        if (std::any_of(done, done + doneCount, [&](const LineFile& d) { return d.Same(list); }))
            continue;
        done[doneCount++] = list;
        visit(name, list);
    }
}

}  // namespace

void BeginDigestLists(File& image, Flag journaled) {
    run = DigestListRun{};
    if (IsSet(journaled)) return;
    run.Noted = true;
    std::size_t first = 0;
    ForEachList(image, false, [&](const ListName& name, const LineFile& list) {
        NotedList& noted = run.Lists[run.Count++];
        noted.Name = &name;
        noted.List = list;
        noted.FirstLine = first;
        noted.Load = LoadList(image, name, list, first, noted.LineCount);
        if (noted.Load != ListLoad::Loaded) return;
        noted.Digest = ListDigest(list.Length);
        first += noted.LineCount;
        for (std::size_t k = noted.FirstLine; k < first; ++k) {
            ListLine& line = lines[k];
            line.Before = ResolveLine(image, line);
            std::uint8_t digest[MaxDigestSize] = {};
            if (line.Before.Found != Finding::File) continue;
            if (!Digest(image, line.Before, name.Kind, DataUse::DigestBefore, digest)) {
                line.Unread = true;
                continue;
            }
            line.BeforeDigest = DigestHead(digest);
            line.Held = HexMatches(listBytes + line.Start, digest, DigestSize(name.Kind));
        }
    });
}

void UpdateDigestLists(File& image, File* log) {
    if (run.Noted) {
        UpdateNotedLists(image, log);
        run = DigestListRun{};
        return;
    }
    ForEachList(image, true, [&](const ListName& name, const LineFile& before) {
        // A list that the run's own sections removed, relinked or rewrote is theirs.
        bool differs = false;
        if (!before.Same(Resolve(image, name.Path)) || !DataDiffers(image, before, differs) ||
            differs) {
            LeftToTheSections(log, name);
            return;
        }
        UpdateList(image, log, name, before);
    });
}

void NoteAddedFile(const char* imagePath, const char* shownPath) {
    if (added.Count == MaxAddedFiles) {
        ++added.Unnoted;
        return;
    }
    AddedFile& file = added.Files[added.Count];
    if (CopyText(file.Path, sizeof file.Path, imagePath) &&
        CopyText(file.Shown, sizeof file.Shown, shownPath)) {
        ++added.Count;
    } else {
        ++added.Unnoted;
    }
}

void ForgetAddedFiles() {
    added.Count = 0;
    added.Unnoted = 0;
}

void NoteRenamedPath(const char* imagePath, const char* shownName) {
    const std::size_t pathLength = std::strlen(imagePath);
    const std::size_t nameLength = std::strlen(shownName);
    const std::size_t room = RenamedTextBytes - renamed.TextUsed;
    if (renamed.Count == MaxRenamedPaths || pathLength >= room ||
        nameLength >= room - pathLength - 1) {
        ++renamed.Unnoted;
        return;
    }
    RenamedPath& rename = renamed.Paths[renamed.Count++];
    rename.Path = static_cast<std::uint32_t>(renamed.TextUsed);
    std::copy_n(imagePath, pathLength + 1, renamed.Text + renamed.TextUsed);
    renamed.TextUsed += pathLength + 1;
    rename.Name = static_cast<std::uint32_t>(renamed.TextUsed);
    std::copy_n(shownName, nameLength + 1, renamed.Text + renamed.TextUsed);
    renamed.TextUsed += nameLength + 1;
}

void ForgetRenamedPaths() {
    renamed.Count = 0;
    renamed.TextUsed = 0;
    renamed.Unnoted = 0;
}

bool CarriesDigestLists(File& image, const char*& what) {
    // The names found, for the header dump's line.
    static char found[64];
    std::size_t size = 0;
    for (const ListName& name : ListNames) {
        if (Resolve(image, name.Path).Found != Finding::File) continue;
        const char* separator = size == 0 ? "" : ", ";
        for (const char* c : {separator, name.Path}) {
            for (; *c != '\0' && size + 1 < sizeof found; ++c) found[size++] = *c;
        }
    }
    found[size] = '\0';
    what = found;
    return size != 0;
}

}  // namespace varnokt
