// xorriso's MD5 tags (written with "-md5 on"): one-line text tags in blocks of their own,
// each with the MD5 of the blocks from its range_start up to itself and an MD5 of its
// own line; and, per session, a checksum array behind the data whose first entry is
// the MD5 of the session up to the array, whose last is the MD5 of the entries before
// it, and whose others are the MD5s of the files' data, each file naming its entry in
// an AAIP attribute ("isofs.cx") of its Rock Ridge entries. The root's "isofs.ca" says
// where the array is.
//
// Images written to a file or to overwritable media start their first session at block
// 32; blocks 0 to 17 are a copy of the last session's system area and descriptors, and
// the block behind that copy's terminator (18 on a set of a primary descriptor and a
// terminator) holds a relocated superblock tag, whose session_start names the last
// session. The sessions follow each other at the next multiple of 32 behind the previous
// session tag. Images written as a stream (as mkisofs) have one session at block 0 and
// its superblock tag behind the terminator.
//
// Every sum is checked over the image as it was before the run and, where it held,
// written over the image as the run leaves it; one that did not hold is left as it is.
// A journaled run has both in one pass after its sections. With Journal = No the
// sections write the file itself: the tags are read and the tree walked before them, a
// pass then checks the sums and takes each file's MD5, and a pass after them (with the
// tree walked again, the changed files found by comparing the walks and the sums) writes.

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "Checksums.h"
#include "iso9660/Iso9660.h"

namespace varnokt {

namespace {

// The tags as the text of their first line opens them.
enum class TagKind : std::uint8_t { Relocated, Superblock, Tree, Session };
constexpr const char* TagIds[] = {
    "libisofs_rlsb32_checksum_tag_v1",
    "libisofs_sb_checksum_tag_v1",
    "libisofs_tree_checksum_tag_v1",
    "libisofs_checksum_tag_v1",
};
constexpr const char* TagNames[] = {
    "relocated superblock tag",
    "superblock tag",
    "tree tag",
    "session tag",
};
constexpr std::size_t HexDigits = 32;
constexpr std::size_t Md5Size = 16;
// Sessions followed from block 32 on, at most; a later one's tags are left alone.
constexpr std::size_t MaxSessions = 32;
constexpr std::size_t MaxTags = 1 + 3 * MaxSessions;
// Sessions start at multiples of this on overwritable media.
constexpr std::int64_t SessionAlignment = 32;
constexpr std::int64_t FirstSessionOnFile = 32;
// Block numbers in a tag beyond this cannot be ISO 9660 blocks (32-bit).
constexpr std::int64_t MaxBlock = std::int64_t{1} << 32;

using Md5 = std::array<std::uint8_t, Md5Size>;

Md5 EndCopy(const Md5State& state) {
    Md5State copy = state;
    std::uint8_t digest[Md5Size];
    Md5End(copy, digest);
    Md5 out{};
    std::copy_n(digest, Md5Size, out.begin());
    return out;
}

Md5 Md5Of(const std::uint8_t* bytes, std::size_t count) {
    Md5State state;
    Md5Begin(state);
    Md5Add(state, bytes, count);
    return EndCopy(state);
}

// The MD5 of the image as it was before the run and as the run leaves it, one state while
// the two are the same, two from the first byte in which they differ.
struct PairMd5 {
    Md5State Before;
    Md5State After;
    bool Forked = false;

    void Begin() {
        Md5Begin(Before);
        Forked = false;
    }
    void Add(const std::uint8_t* before, const std::uint8_t* after, std::size_t count) {
        if (!Forked) {
            if (std::memcmp(before, after, count) == 0) {
                Md5Add(Before, before, count);
                return;
            }
            After = Before;
            Forked = true;
        }
        Md5Add(Before, before, count);
        Md5Add(After, after, count);
    }
    // With Journal = No each pass feeds its own side: the image as it was before the
    // sections, then, from StartAfter on, as they left it.
    void Feed(PassFeeds feeds, const std::uint8_t* before, const std::uint8_t* after,
              std::size_t count) {
        switch (feeds) {
            case PassFeeds::Both:
                Add(before, after, count);
                break;
            case PassFeeds::Before:
                Md5Add(Before, before, count);
                break;
            case PassFeeds::After:
                Md5Add(After, after, count);
                break;
        }
    }
    void StartAfter() {
        Md5Begin(After);
        Forked = true;
    }
    [[nodiscard]] Md5 BeforeSum() const { return EndCopy(Before); }
    [[nodiscard]] Md5 AfterSum() const { return EndCopy(Forked ? After : Before); }
};

int HexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool ParseHex(const std::uint8_t* text, Md5& out) {
    for (std::size_t k = 0; k < Md5Size; ++k) {
        const int high = HexValue(text[2 * k]);
        const int low = HexValue(text[2 * k + 1]);
        if (high < 0 || low < 0) return false;
        out[k] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

void WriteHex(std::uint8_t* text, const Md5& sum) {
    constexpr char Digits[] = "0123456789abcdef";
    for (std::size_t k = 0; k < Md5Size; ++k) {
        text[2 * k] = static_cast<std::uint8_t>(Digits[sum[k] >> 4]);
        text[2 * k + 1] = static_cast<std::uint8_t>(Digits[sum[k] & 15]);
    }
}

// A line of a block read field by field, never past the block.
struct TagText {
    const std::uint8_t* Bytes;
    std::size_t At = 0;

    bool Word(const char* word) {
        const std::size_t length = std::strlen(word);
        if (length > SectorSize - At || std::memcmp(Bytes + At, word, length) != 0) return false;
        At += length;
        return true;
    }
    // A decimal number of at most 12 digits (blocks of 32 bits).
    bool Number(std::int64_t& value) {
        value = 0;
        std::size_t digits = 0;
        while (At < SectorSize && Bytes[At] >= '0' && Bytes[At] <= '9' && digits < 12) {
            value = value * 10 + (Bytes[At] - '0');
            ++At;
            ++digits;
        }
        return digits > 0 && (At == SectorSize || Bytes[At] < '0' || Bytes[At] > '9');
    }
    bool Hex(Md5& sum, std::size_t& at) {
        if (HexDigits > SectorSize - At) return false;
        at = At;
        if (!ParseHex(Bytes + At, sum)) return false;
        At += HexDigits;
        return true;
    }
};

// HeldBefore: with Journal = No, found holding by the pass before the sections, and to be
// rewritten by the one after them.
enum class TagState : std::uint8_t { Pending, HeldBefore, Held, Damaged, Skipped };

struct Tag {
    TagKind Kind = TagKind::Superblock;
    std::int64_t Pos = 0;
    std::int64_t RangeStart = 0;
    std::int64_t Next = -1;  // next=, or session_start= of a relocated superblock tag
    Md5 Sum{};
    std::size_t SumAt = 0;                 // where the 32 digits of md5= begin
    std::size_t SelfAt = 0;                // and those of self=
    std::size_t LineEnd = 0;               // the line's newline, included
    std::array<std::uint8_t, 256> Line{};  // as read, to tell that the run left it
    TagState State = TagState::Pending;
    bool Rewritten = false;
};

enum class TagRead : std::uint8_t { None, Found, Malformed, Damaged };

// The tag of the given kind at the start of a block, checked: in its place (pos), its
// range ending at itself, its own MD5 (self) matching its line.
TagRead ParseTag(const SectorBuffer& block, std::int64_t sector, TagKind kind, Tag& tag) {
    TagText text{block.data()};
    if (!text.Word(TagIds[static_cast<int>(kind)]) || !text.Word(" ")) return TagRead::None;
    tag = Tag{};
    tag.Kind = kind;
    std::int64_t size = 0;
    if (!text.Word("pos=") || !text.Number(tag.Pos) || !text.Word(" range_start=") ||
        !text.Number(tag.RangeStart) || !text.Word(" range_size=") || !text.Number(size))
        return TagRead::Malformed;
    if (text.Word(" next=") || text.Word(" session_start=")) {
        if (!text.Number(tag.Next)) return TagRead::Malformed;
    }
    Md5 self{};
    std::size_t selfAt = 0;
    if (!text.Word(" md5=") || !text.Hex(tag.Sum, tag.SumAt) || !text.Word(" self=") ||
        !text.Hex(self, selfAt) || !text.Word("\n"))
        return TagRead::Malformed;
    tag.SelfAt = selfAt;
    tag.LineEnd = text.At;
    if (tag.Pos != sector || tag.RangeStart > tag.Pos || tag.RangeStart + size != tag.Pos ||
        tag.Next >= MaxBlock || tag.LineEnd > tag.Line.size())
        return TagRead::Malformed;
    std::copy_n(block.begin(), tag.LineEnd, tag.Line.begin());
    if (Md5Of(block.data(), tag.SumAt + HexDigits) != self) return TagRead::Damaged;
    return TagRead::Found;
}

// Reading the image as the file holds it (before the run) and as the run leaves it.
using SectorReader = bool (*)(File& image, SectorBuffer& buffer, std::int64_t sector);

bool ReadAfter(File& image, SectorBuffer& buffer, std::int64_t sector) {
    return IsSet(ReadSector(image, buffer, sector));
}

bool ReadBefore(File& image, SectorBuffer& buffer, std::int64_t sector) {
    std::int64_t position = 0;
    return SectorPosition(sector, 0, position) && SeekFile(image, position) &&
           ReadBlock(image, buffer.data(), SectorSize) == SectorSize;
}

// ---------------------------------------------------------------------------------
// AAIP attributes in the System Use area of a directory record: AL entries, each a run
// of component records (flags, length, bytes) that make up names and values in turn.

namespace Susp {
inline constexpr std::size_t Length = 2, Data = 4;
inline constexpr std::size_t CeBlock = 4, CeOffset = 12, CeLength = 20, CeSize = 28;
inline constexpr std::size_t SpSkip = 6, SpSize = 7;
inline constexpr std::uint8_t Continue = 1;
}  // namespace Susp

// The names looked for, in both the short form (byte 4 for "isofs.") and the long one.
enum class Attribute : std::uint8_t { None, ChecksumIndex, ChecksumArea };

struct AttributeValues {
    bool HasIndex = false;
    std::uint64_t Index = 0;
    bool HasArea = false;
    std::uint8_t Area[64] = {};
    std::size_t AreaLength = 0;
};

struct AttributeParse {
    std::uint8_t Component[64] = {};
    std::size_t Length = 0;
    bool Overflow = false;
    bool InValue = false;  // the component being read is a value
    Attribute Name = Attribute::None;
    bool InRecord = false;  // a component record's bytes continue in the next entry
    std::size_t RecordLeft = 0;
    bool RecordContinues = false;
};

Attribute NameOf(const std::uint8_t* bytes, std::size_t length) {
    auto is = [&](const char* text) {
        return std::strlen(text) == length && std::memcmp(bytes, text, length) == 0;
    };
    if (is("\x04"
           "cx") ||
        is("isofs.cx"))
        return Attribute::ChecksumIndex;
    if (is("\x04"
           "ca") ||
        is("isofs.ca"))
        return Attribute::ChecksumArea;
    return Attribute::None;
}

void EndComponent(AttributeParse& parse, AttributeValues& values) {
    if (!parse.InValue) {
        parse.Name = parse.Overflow ? Attribute::None : NameOf(parse.Component, parse.Length);
    } else if (!parse.Overflow && parse.Name == Attribute::ChecksumIndex && parse.Length <= 8) {
        values.HasIndex = true;
        values.Index = 0;
        for (std::size_t k = 0; k < parse.Length; ++k)
            values.Index = values.Index << 8 | parse.Component[k];
    } else if (!parse.Overflow && parse.Name == Attribute::ChecksumArea) {
        values.HasArea = true;
        values.AreaLength = parse.Length;
        std::copy_n(parse.Component, parse.Length, values.Area);
    }
    parse.InValue = !parse.InValue;
    parse.Length = 0;
    parse.Overflow = false;
}

// The component area of one AL entry.
void ReadAlEntry(const std::uint8_t* area, std::size_t length, AttributeParse& parse,
                 AttributeValues& values) {
    std::size_t at = 0;
    while (at < length) {
        if (!parse.InRecord) {
            if (length - at < 2) return;
            parse.RecordContinues = (area[at] & Susp::Continue) != 0;
            parse.RecordLeft = area[at + 1];
            parse.InRecord = true;
            at += 2;
        }
        const std::size_t take = std::min(parse.RecordLeft, length - at);
        for (std::size_t k = 0; k < take; ++k) {
            if (parse.Length < sizeof parse.Component) {
                parse.Component[parse.Length++] = area[at + k];
            } else {
                parse.Overflow = true;
            }
        }
        at += take;
        parse.RecordLeft -= take;
        if (parse.RecordLeft == 0) {
            parse.InRecord = false;
            if (!parse.RecordContinues) EndComponent(parse, values);
        }
    }
}

// The System Use entries of one record, and of the continuation areas it names (at most
// MaxContinuations, each within its block).
constexpr std::size_t MaxContinuations = 8;

bool ReadAttributes(File& image, SectorReader read, const std::uint8_t* area, std::size_t length,
                    AttributeValues& values) {
    AttributeParse parse;
    SectorBuffer continuation{};
    for (std::size_t round = 0; round <= MaxContinuations; ++round) {
        std::int64_t ceBlock = -1;
        std::size_t ceOffset = 0, ceLength = 0;
        std::size_t at = 0;
        while (length - at >= Susp::Data) {
            const std::size_t entry = area[at + Susp::Length];
            if (entry < Susp::Data || entry > length - at) break;
            const std::uint8_t* e = area + at;
            if (e[0] == 'A' && e[1] == 'L' && entry >= Susp::Data + 1)
                ReadAlEntry(e + Susp::Data + 1, entry - Susp::Data - 1, parse, values);
            if (e[0] == 'C' && e[1] == 'E' && entry >= Susp::CeSize) {
                ceBlock = ReadLe32(std::span<const std::uint8_t, 4>{e + Susp::CeBlock, 4});
                ceOffset = ReadLe32(std::span<const std::uint8_t, 4>{e + Susp::CeOffset, 4});
                ceLength = ReadLe32(std::span<const std::uint8_t, 4>{e + Susp::CeLength, 4});
            }
            if (e[0] == 'S' && e[1] == 'T') break;
            at += entry;
        }
        if (ceBlock < 0) return true;
        if (ceOffset >= SectorSize || ceLength > SectorSize - ceOffset ||
            !read(image, continuation, ceBlock))
            return false;
        area = continuation.data() + ceOffset;
        length = ceLength;
    }
    return true;
}

// The System Use area of the record at `at` of a sector (a whole record), behind the
// bytes the root's SP entry says every area but its own skips.
void SystemUseOf(const SectorBuffer& sector, std::size_t at, std::size_t recordLength,
                 std::size_t skip, const std::uint8_t*& area, std::size_t& length) {
    const std::size_t nameLength = sector[at + Dr::NameLength];
    std::size_t start = Dr::FixedSize + nameLength + ((nameLength & 1) == 0 ? 1 : 0);
    start += skip;
    if (start >= recordLength) {
        area = nullptr;
        length = 0;
        return;
    }
    area = sector.data() + at + start;
    length = recordLength - start;
}

std::size_t RecordLength(const SectorBuffer& sector, std::size_t at) {
    if (at + Dr::FixedSize > SectorSize) return 0;
    const std::size_t length = sector[at + Dr::RecordLength];
    const std::size_t nameLength = sector[at + Dr::NameLength];
    if (length < Dr::FixedSize + nameLength || length > SectorSize - at) return 0;
    return length;
}

std::uint32_t Le32Of(const SectorBuffer& sector, std::size_t at) {
    return ReadLe32(std::span<const std::uint8_t, 4>{sector.data() + at, 4});
}

// ---------------------------------------------------------------------------------
// The checksum array of a session, from its root's "isofs.ca".

struct ChecksumArray {
    bool Present = false;
    bool Current = false;  // the session whose tree the image shows: its files' entries too
    std::int64_t Start = 0;
    std::int64_t End = 0;  // the array's first block; entry 0 sums [Start, End)
    std::uint32_t Count = 0;
    std::int64_t Sectors = 0;
    PairMd5 Entries;  // entries 0 to Count - 2, before and after
    TagState SessionState = TagState::Pending;
    TagState OwnState = TagState::Pending;
    Md5 SessionAfter{};
};

std::uint64_t NumberOf(const std::uint8_t* bytes, std::size_t length) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < length; ++k) value = value << 8 | bytes[k];
    return value;
}

// START_LEN START END_LEN END COUNT_LEN COUNT SIZE_LEN SIZE "MD5".
bool ParseArea(const AttributeValues& values, ChecksumArray& array) {
    std::uint64_t numbers[4] = {};
    std::size_t at = 0;
    for (std::uint64_t& number : numbers) {
        if (at >= values.AreaLength) return false;
        const std::size_t length = values.Area[at++];
        if (length > 8 || length > values.AreaLength - at) return false;
        number = NumberOf(values.Area + at, length);
        at += length;
    }
    if (values.AreaLength - at != 3 || std::memcmp(values.Area + at, "MD5", 3) != 0) return false;
    if (numbers[3] != Md5Size || numbers[2] < 2 || numbers[2] > (std::uint64_t{1} << 31) ||
        numbers[0] >= numbers[1] || numbers[1] >= static_cast<std::uint64_t>(MaxBlock))
        return false;
    array.Start = static_cast<std::int64_t>(numbers[0]);
    array.End = static_cast<std::int64_t>(numbers[1]);
    array.Count = static_cast<std::uint32_t>(numbers[2]);
    array.Sectors = static_cast<std::int64_t>(
        (std::uint64_t{array.Count} * Md5Size + SectorSize - 1) / SectorSize);
    return true;
}

// The root's "." record: its SP entry (the skip of every other area) and its "isofs.ca".
bool ReadRoot(File& image, SectorReader read, std::uint32_t rootExtent, std::size_t& skip,
              AttributeValues& values) {
    SectorBuffer sector{};
    if (!read(image, sector, rootExtent)) return false;
    const std::size_t length = RecordLength(sector, 0);
    if (length == 0) return false;
    const std::uint8_t* area = nullptr;
    std::size_t areaLength = 0;
    SystemUseOf(sector, 0, length, 0, area, areaLength);
    if (area == nullptr || areaLength < Susp::SpSize || area[0] != 'S' || area[1] != 'P' ||
        area[4] != 0xBE || area[5] != 0xEF)
        return false;
    skip = area[Susp::SpSkip];
    return ReadAttributes(image, read, area, areaLength, values);
}

// ---------------------------------------------------------------------------------
// The files of the tree the image shows, by the index of their MD5 in the array: where
// their data lies before the run and after it.

constexpr std::uint32_t MaxFiles = 1u << 16;
constexpr std::size_t MaxDirectories = 8192;
constexpr std::uint32_t NoExtent = 0xFFFFFFFF;

struct FileData {
    std::uint32_t Extent = NoExtent;  // NoExtent: no record of the tree names this index
    std::uint32_t Length = 0;
    std::int64_t Record = -1;  // the record's position in the file, to name it
    bool Conflict = false;     // two records of one index with different data
};

struct FileTable {
    FileData Files[MaxFiles];
};
FileTable beforeFiles, afterFiles;

// With Journal = No, the MD5 of each file's data taken by the pass before the sections,
// and whether its entry in the array held then.
struct BeforeSum {
    Md5 Sum{};
    bool Summed = false;
    bool Held = false;
};
BeforeSum beforeSums[MaxFiles];

struct DirectoryExtent {
    std::uint32_t Sector;
    std::uint32_t Length;
};
DirectoryExtent directories[MaxDirectories];

enum class WalkResult : std::uint8_t { Done, TooMany, Broken };

void NoteFile(FileData& file, std::uint32_t extent, std::uint32_t length, std::int64_t record) {
    if (file.Extent == NoExtent) {
        file.Extent = extent;
        file.Length = length;
        file.Record = record;
    } else if (file.Extent != extent || file.Length != length) {
        file.Conflict = true;
    }
}

WalkResult WalkFiles(File& image, SectorReader read, std::uint32_t rootExtent,
                     std::uint32_t rootLength, std::size_t skip, std::uint32_t count,
                     FileTable& table) {
    for (std::uint32_t k = 0; k < count && k < MaxFiles; ++k) table.Files[k] = FileData{};
    std::size_t queued = 0;
    directories[queued++] = {rootExtent, rootLength};
    SectorBuffer sector{};
    for (std::size_t next = 0; next < queued; ++next) {
        const DirectoryExtent dir = directories[next];
        const std::uint32_t sectors = (dir.Length + SectorSize - 1) / SectorSize;
        for (std::uint32_t s = 0; s < sectors; ++s) {
            const std::int64_t number = std::int64_t{dir.Sector} + s;
            if (!read(image, sector, number)) return WalkResult::Broken;
            std::size_t at = 0;
            for (std::size_t length = 0; (length = RecordLength(sector, at)) != 0; at += length) {
                const std::uint8_t nameLength = sector[at + Dr::NameLength];
                const std::uint8_t flags = sector[at + Dr::FileFlags];
                const std::uint32_t extent = Le32Of(sector, at + Dr::ExtentLocation);
                const std::uint32_t dataLength = Le32Of(sector, at + Dr::DataLength);
                if (nameLength == 1 && sector[at + Dr::FixedSize] <= 1) continue;
                if ((flags & Dr::DirectoryFlag) != 0) {
                    if (queued == MaxDirectories) return WalkResult::TooMany;
                    directories[queued++] = {extent, dataLength};
                    continue;
                }
                const std::uint8_t* area = nullptr;
                std::size_t areaLength = 0;
                SystemUseOf(sector, at, length, skip, area, areaLength);
                if (area == nullptr) continue;
                AttributeValues values;
                if (!ReadAttributes(image, read, area, areaLength, values))
                    return WalkResult::Broken;
                if (!values.HasIndex || values.Index == 0 || values.Index + 1 >= count) continue;
                if (values.Index >= MaxFiles) return WalkResult::TooMany;
                std::int64_t position = 0;
                if (!SectorPosition(number, static_cast<std::uint32_t>(at), position))
                    position = -1;
                FileData& file = table.Files[values.Index];
                // A file of several extents is left alone: its sum is not followed.
                if ((flags & MultiExtentFlag) != 0) {
                    file.Conflict = true;
                    continue;
                }
                NoteFile(file, extent, dataLength, position);
            }
        }
    }
    return WalkResult::Done;
}

// The data of one file followed through the pass: both sides over one extent, or one side.
enum class Side : std::uint8_t { Both, Before, After };
struct Tracker {
    std::uint32_t Start;
    std::uint32_t Length;
    std::uint32_t Index;
    Side Which;
};
constexpr std::size_t MaxTrackers = 2 * std::size_t{MaxFiles};
Tracker trackers[MaxTrackers];

// The sums found of the files the run changed.
struct FileSum {
    std::uint32_t Index = 0;
    bool HasBefore = false, HasAfter = false;
    bool Damaged = false;  // its entry did not match its data before the run
    Md5 Before{}, After{};
};
constexpr std::size_t MaxChangedFiles = 256;

// Files whose data is being read, at most this many at once.
constexpr std::size_t MaxActive = 32;
struct ActiveTracker {
    std::size_t Tracker = 0;
    std::uint32_t Left = 0;  // bytes still to read
    PairMd5 Sum;
};

// One entry of the checksum array in the walks before and after the run: its file gone
// from the tree (its entry stays), left alone (two records of the entry that disagree, or
// a file the walks do not see alike), or one to follow.
enum class FilePair : std::uint8_t { Gone, Left, Followed };
FilePair PairOf(const FileData& b, const FileData& a) {
    if (a.Extent == NoExtent) return FilePair::Gone;
    if (!a.Conflict && !b.Conflict && b.Extent != NoExtent) return FilePair::Followed;
    const bool alike = a.Conflict == b.Conflict && a.Extent == b.Extent && a.Length == b.Length;
    return alike ? FilePair::Gone : FilePair::Left;
}

// ---------------------------------------------------------------------------------
// The pass's state: the tags, the arrays, the ranges they sum.

struct Stream {
    std::int64_t Start = 0;
    std::int64_t End = 0;  // the last range of this start ends here
    PairMd5 Sum;
};

struct XorrisoState {
    Tag Tags[MaxTags];
    std::size_t TagCount = 0;
    ChecksumArray Arrays[MaxSessions];
    std::size_t ArrayCount = 0;
    Stream Streams[MaxTags + MaxSessions];
    std::size_t StreamCount = 0;
    std::size_t TrackerCount = 0;
    std::size_t NextTracker = 0;
    ActiveTracker Active[MaxActive];
    std::size_t ActiveCount = 0;
    FileSum Changed[MaxChangedFiles];
    std::size_t ChangedCount = 0;
    bool FilesLeft = false;  // some file's sum could not be followed
    std::int64_t Sectors = 0;
    std::uint32_t TagsWritten = 0;
    std::uint32_t FilesWritten = 0;
    std::uint32_t CurrentCount = 0;
    // Journal = No: two passes, and the current tree walked before the sections (its
    // root's skip kept for the walk after them).
    bool Split = false;
    bool WalkedBefore = false;
    std::size_t Skip = 0;
};
XorrisoState state;

void WarnDamaged(File* log, const char* what, std::int64_t block) {
    Warn(log,
         "*** Warning: xorriso MD5 %s at block %" PRId64
         " did not match the image before the edit: the image was damaged before it, and "
         "the sum is left as it was\n",
         what, block);
}

void WarnMalformed(File* log, const char* what, std::int64_t block) {
    Warn(log, "*** Warning: xorriso MD5 %s at block %" PRId64 " is malformed: left as it is\n",
         what, block);
}

Stream* StreamOf(std::int64_t start) {
    for (std::size_t k = 0; k < state.StreamCount; ++k) {
        if (state.Streams[k].Start == start) return &state.Streams[k];
    }
    return nullptr;
}

void AddRange(std::int64_t start, std::int64_t end) {
    Stream* stream = StreamOf(start);
    if (stream == nullptr) {
        if (state.StreamCount == sizeof state.Streams / sizeof state.Streams[0]) return;
        stream = &state.Streams[state.StreamCount++];
        stream->Start = start;
        stream->End = end;
        stream->Sum.Begin();
    }
    stream->End = std::max(stream->End, end);
}

// Reads the tag of `kind` at `sector` into the table: true when it is there and sound.
bool TakeTag(File& image, File* log, std::int64_t sector, TagKind kind, bool required) {
    if (state.TagCount == MaxTags || sector < 0 || sector >= MaxBlock) return false;
    SectorBuffer block{};
    if (!ReadAfter(image, block, sector)) return false;
    Tag& tag = state.Tags[state.TagCount];
    const char* name = TagNames[static_cast<int>(kind)];
    switch (ParseTag(block, sector, kind, tag)) {
        case TagRead::None:
            if (required) WarnMalformed(log, name, sector);
            return false;
        case TagRead::Malformed:
            WarnMalformed(log, name, sector);
            return false;
        case TagRead::Damaged:
            WarnDamaged(log, name, sector);
            return false;
        case TagRead::Found:
            break;
    }
    ++state.TagCount;
    AddRange(tag.RangeStart, tag.Pos);
    return true;
}

// The first block behind the descriptor set from `first` on (its terminator included).
std::int64_t BehindDescriptors(File& image, std::int64_t first) {
    SectorBuffer block{};
    for (std::int64_t s = first; s < first + static_cast<std::int64_t>(MaxDescriptorSectors); ++s) {
        if (!ReadAfter(image, block, s)) return -1;
        if (std::memcmp(block.data() + Vd::Identifier, "CD001", 5) != 0) return s;
        if (block[Vd::Type] == Vd::TypeTerminator) return s + 1;
    }
    return -1;
}

// One session's three tags, from its superblock tag behind its descriptor set on; the
// block behind its session tag, or -1 when the chain ends early.
std::int64_t TakeSession(File& image, File* log, std::int64_t start) {
    const std::int64_t superblock = BehindDescriptors(image, start + FirstDescriptorSector);
    if (superblock < 0 || !TakeTag(image, log, superblock, TagKind::Superblock, true)) return -1;
    const Tag& sb = state.Tags[state.TagCount - 1];
    if (sb.RangeStart != start || !TakeTag(image, log, sb.Next, TagKind::Tree, true)) return -1;
    const Tag& tree = state.Tags[state.TagCount - 1];
    if (tree.RangeStart != start || !TakeTag(image, log, tree.Next, TagKind::Session, true))
        return -1;
    const Tag& session = state.Tags[state.TagCount - 1];
    if (session.RangeStart != start) return -1;
    return session.Pos + 1;
}

// The array of the session at `start`, whose descriptor set's primary descriptor names
// its root.
void TakeArray(File& image, File* log, std::int64_t start, bool current) {
    if (state.ArrayCount == MaxSessions) return;
    SectorBuffer primary{};
    if (current) {
        primary = Descriptors().Primary;
    } else if (!ReadAfter(image, primary, start + FirstDescriptorSector)) {
        return;
    }
    const DirectoryRecord root = DirectoryRecord::RootOf(primary);
    std::size_t skip = 0;
    AttributeValues values;
    if (!ReadRoot(image, ReadAfter, root.ExtentLocation(), skip, values) || !values.HasArea) return;
    ChecksumArray& array = state.Arrays[state.ArrayCount];
    array = ChecksumArray{};
    if (!ParseArea(values, array) || array.Start != start) {
        WarnMalformed(log, "checksum array of the session", start);
        return;
    }
    array.Present = true;
    array.Current = current;
    array.Entries.Begin();
    ++state.ArrayCount;
    AddRange(array.Start, array.End);
    if (!current) return;
    state.CurrentCount = array.Count;
    if (state.Split) {
        // The sections are still to come: the files as they are now, each summed by the
        // pass before them.
        state.Skip = skip;
        const std::uint32_t files = std::min(array.Count - 1, MaxFiles);
        std::fill_n(beforeSums, files, BeforeSum{});
        if (WalkFiles(image, ReadBefore, root.ExtentLocation(), root.DataLength(), skip,
                      array.Count, beforeFiles) != WalkResult::Done) {
            state.FilesLeft = true;
            return;
        }
        state.WalkedBefore = true;
        for (std::uint32_t index = 1; index < files; ++index) {
            const FileData& b = beforeFiles.Files[index];
            if (b.Extent == NoExtent || b.Conflict) continue;
            trackers[state.TrackerCount++] = {b.Extent, b.Length, index, Side::Before};
        }
        std::sort(trackers, trackers + state.TrackerCount,
                  [](const Tracker& x, const Tracker& y) { return x.Start < y.Start; });
        return;
    }
    // The files of the tree, before the run and after it.
    const WalkResult before = WalkFiles(image, ReadBefore, root.ExtentLocation(), root.DataLength(),
                                        skip, array.Count, beforeFiles);
    const WalkResult after = WalkFiles(image, ReadAfter, root.ExtentLocation(), root.DataLength(),
                                       skip, array.Count, afterFiles);
    if (before != WalkResult::Done || after != WalkResult::Done) {
        state.FilesLeft = true;
        return;
    }
    const std::uint32_t files = std::min(array.Count - 1, MaxFiles);
    for (std::uint32_t index = 1; index < files; ++index) {
        const FileData& b = beforeFiles.Files[index];
        const FileData& a = afterFiles.Files[index];
        const FilePair pair = PairOf(b, a);
        if (pair == FilePair::Left) state.FilesLeft = true;
        if (pair != FilePair::Followed) continue;
        if (b.Extent == a.Extent && b.Length == a.Length) {
            trackers[state.TrackerCount++] = {a.Extent, a.Length, index, Side::Both};
        } else {
            trackers[state.TrackerCount++] = {b.Extent, b.Length, index, Side::Before};
            trackers[state.TrackerCount++] = {a.Extent, a.Length, index, Side::After};
        }
    }
    std::sort(trackers, trackers + state.TrackerCount,
              [](const Tracker& x, const Tracker& y) { return x.Start < y.Start; });
}

// The array of a session, and its session tag where the chain of tags broke before it:
// the block behind the array. The block behind the session tag, or -1.
std::int64_t TakeArrayAndSessionTag(File& image, File* log, std::int64_t start, bool current,
                                    std::int64_t end) {
    const std::size_t arrays = state.ArrayCount;
    TakeArray(image, log, start, current);
    if (end >= 0 || state.ArrayCount == arrays) return end;
    const ChecksumArray& array = state.Arrays[state.ArrayCount - 1];
    const std::int64_t behind = array.End + array.Sectors;
    for (std::size_t k = 0; k < state.TagCount; ++k) {
        if (state.Tags[k].Pos == behind) return behind + 1;
    }
    if (!TakeTag(image, log, behind, TagKind::Session, false)) return -1;
    return state.Tags[state.TagCount - 1].RangeStart == start ? behind + 1 : -1;
}

FileSum* ChangedFile(std::uint32_t index) {
    for (std::size_t k = 0; k < state.ChangedCount; ++k) {
        if (state.Changed[k].Index == index) return &state.Changed[k];
    }
    if (state.ChangedCount == MaxChangedFiles) {
        state.FilesLeft = true;
        return nullptr;
    }
    FileSum& sum = state.Changed[state.ChangedCount++];
    sum = FileSum{};
    sum.Index = index;
    return &sum;
}

void FinishTracker(const Tracker& tracker, const PairMd5& sum) {
    const PassFeeds feeds = ChecksumPassFeeds();
    if (feeds == PassFeeds::Before) {
        beforeSums[tracker.Index].Summed = true;
        beforeSums[tracker.Index].Sum = sum.BeforeSum();
        return;
    }
    if (feeds == PassFeeds::After) {
        // Changed when its record names other data, or its data's sum differs.
        const FileData& was = beforeFiles.Files[tracker.Index];
        const BeforeSum& before = beforeSums[tracker.Index];
        const Md5 now = sum.AfterSum();
        if (was.Extent == tracker.Start && was.Length == tracker.Length && before.Sum == now)
            return;
        FileSum* changed = ChangedFile(tracker.Index);
        if (changed == nullptr) return;
        changed->HasBefore = changed->HasAfter = true;
        changed->Before = before.Sum;
        changed->After = now;
        return;
    }
    if (tracker.Which == Side::Both && !sum.Forked) return;  // the run left it
    FileSum* changed = ChangedFile(tracker.Index);
    if (changed == nullptr) return;
    if (tracker.Which != Side::After) {
        changed->HasBefore = true;
        changed->Before = sum.BeforeSum();
    }
    if (tracker.Which != Side::Before) {
        changed->HasAfter = true;
        changed->After = sum.AfterSum();
    }
}

// A tracker whose data is empty is done before it is read; one past its array is left.
void StartTrackers(std::int64_t sector, std::int64_t arrayEnd) {
    while (state.NextTracker < state.TrackerCount && trackers[state.NextTracker].Start <= sector) {
        const Tracker& tracker = trackers[state.NextTracker++];
        const auto sectors = static_cast<std::int64_t>(
            (std::uint64_t{tracker.Length} + SectorSize - 1) / SectorSize);
        PairMd5 empty;
        empty.Begin();
        if (tracker.Length == 0) {
            FinishTracker(tracker, empty);
            continue;
        }
        if (tracker.Start != sector || tracker.Start + sectors > arrayEnd ||
            state.ActiveCount == MaxActive) {
            state.FilesLeft = true;
            continue;
        }
        ActiveTracker& active = state.Active[state.ActiveCount++];
        active.Tracker = state.NextTracker - 1;
        active.Left = tracker.Length;
        active.Sum = empty;
    }
}

void FeedTrackers(const std::uint8_t* before, const std::uint8_t* after) {
    for (std::size_t k = 0; k < state.ActiveCount;) {
        ActiveTracker& active = state.Active[k];
        const Tracker& tracker = trackers[active.Tracker];
        const std::size_t count = std::min<std::size_t>(active.Left, SectorSize);
        switch (tracker.Which) {
            case Side::Both:
                active.Sum.Add(before, after, count);
                break;
            case Side::Before:
                active.Sum.Add(before, before, count);
                break;
            case Side::After:
                active.Sum.Add(after, after, count);
                break;
        }
        active.Left -= static_cast<std::uint32_t>(count);
        if (active.Left == 0) {
            FinishTracker(tracker, active.Sum);
            active = state.Active[--state.ActiveCount];
            continue;
        }
        ++k;
    }
}

void WriteTag(Tag& tag, std::uint8_t* after, const Md5& sum) {
    WriteHex(after + tag.SumAt, sum);
    WriteHex(after + tag.SelfAt, Md5Of(after, tag.SumAt + HexDigits));
    tag.Rewritten = true;
    ++state.TagsWritten;
}

void VisitTags(std::int64_t sector, const std::uint8_t* before, std::uint8_t* after) {
    const PassFeeds feeds = ChecksumPassFeeds();
    // The pass after the sections (Journal = No) rewrites the tags that held before them.
    const TagState due = feeds == PassFeeds::After ? TagState::HeldBefore : TagState::Pending;
    for (std::size_t k = 0; k < state.TagCount; ++k) {
        Tag& tag = state.Tags[k];
        if (tag.Pos != sector || tag.State != due) continue;
        const Stream* stream = StreamOf(tag.RangeStart);
        if (stream == nullptr ||
            (FeedsBefore(feeds) && std::memcmp(before, tag.Line.data(), tag.LineEnd) != 0) ||
            (FeedsAfter(feeds) && std::memcmp(after, tag.Line.data(), tag.LineEnd) != 0)) {
            tag.State = TagState::Skipped;
            continue;
        }
        if (FeedsBefore(feeds) && stream->Sum.BeforeSum() != tag.Sum) {
            tag.State = TagState::Damaged;
            continue;
        }
        if (feeds == PassFeeds::Before) {
            tag.State = TagState::HeldBefore;
            continue;
        }
        tag.State = TagState::Held;
        const Md5 now = stream->Sum.AfterSum();
        if (now != tag.Sum) WriteTag(tag, after, now);
    }
}

FileSum* FindChanged(std::uint32_t index) {
    for (std::size_t k = 0; k < state.ChangedCount; ++k) {
        if (state.Changed[k].Index == index) return &state.Changed[k];
    }
    return nullptr;
}

void VisitArray(ChecksumArray& array, std::int64_t sector, const std::uint8_t* before,
                std::uint8_t* after) {
    if (sector < array.End || sector - array.End >= array.Sectors) return;
    const PassFeeds feeds = ChecksumPassFeeds();
    const std::uint32_t perSector = SectorSize / Md5Size;
    const std::int64_t first = (sector - array.End) * perSector;
    for (std::uint32_t k = 0; k < perSector && first + k < array.Count; ++k) {
        const std::uint32_t entry = static_cast<std::uint32_t>(first + k);
        const std::uint8_t* was = before + std::size_t{k} * Md5Size;
        std::uint8_t* now = after + std::size_t{k} * Md5Size;
        Md5 stored{};
        std::copy_n(was, Md5Size, stored.begin());
        Md5 value{};
        std::copy_n(now, Md5Size, value.begin());
        // Entries are checked where the image as it was is fed, and rewritten where the
        // image as the run leaves it is (one pass or two).
        if (entry == 0) {
            const Stream* stream = StreamOf(array.Start);
            if (FeedsBefore(feeds))
                array.SessionState = stream == nullptr || stream->Sum.BeforeSum() != stored
                                         ? TagState::Damaged
                                         : TagState::Held;
            if (FeedsAfter(feeds) && array.SessionState == TagState::Held && stream != nullptr)
                value = stream->Sum.AfterSum();
        } else if (entry + 1 == array.Count) {
            if (FeedsBefore(feeds))
                array.OwnState =
                    array.Entries.BeforeSum() != stored ? TagState::Damaged : TagState::Held;
            if (FeedsAfter(feeds) && array.OwnState == TagState::Held)
                value = array.Entries.AfterSum();
        } else if (array.Current && feeds == PassFeeds::Before) {
            if (entry < MaxFiles)
                beforeSums[entry].Held =
                    beforeSums[entry].Summed && beforeSums[entry].Sum == stored;
        } else if (array.Current) {
            FileSum* changed = FindChanged(entry);
            if (changed != nullptr && changed->HasAfter && changed->HasBefore) {
                const bool held =
                    feeds == PassFeeds::Both ? changed->Before == stored : beforeSums[entry].Held;
                if (held) {
                    if (changed->After != value) ++state.FilesWritten;
                    value = changed->After;
                } else {
                    changed->Damaged = true;
                }
            }
        }
        if (FeedsAfter(feeds) && !std::equal(value.begin(), value.end(), now)) {
            std::copy(value.begin(), value.end(), now);
            if (entry == 0 || entry + 1 == array.Count) ++state.TagsWritten;
        }
        if (entry + 1 < array.Count) array.Entries.Feed(feeds, was, now, Md5Size);
    }
}

// The ISO 9660 name of the record at a file position, without its version, for a
// warning: "?" when it cannot be read.
void NameFile(File& image, std::int64_t record, char (&name)[40]) {
    std::strcpy(name, "?");
    std::int64_t sector = 0;
    std::uint32_t at = 0;
    SectorBuffer block{};
    if (record < 0 || !SplitPosition(record, sector, at) || !ReadAfter(image, block, sector) ||
        RecordLength(block, at) == 0)
        return;
    std::size_t length = block[at + Dr::NameLength];
    const std::uint8_t* text = block.data() + at + Dr::FixedSize;
    for (std::size_t k = 0; k < length; ++k) {
        if (text[k] == ';') length = k;
    }
    length = std::min(length, sizeof name - 1);
    for (std::size_t k = 0; k < length; ++k)
        name[k] = text[k] >= 0x20 && text[k] < 0x7F ? static_cast<char>(text[k]) : '?';
    name[length] = 0;
}

void Visit(void*, std::int64_t sector, const std::uint8_t* before, std::uint8_t* after) {
    const PassFeeds feeds = ChecksumPassFeeds();
    if (FeedsAfter(feeds)) ++state.Sectors;  // the image's size, once, whatever the passes
    VisitTags(sector, before, after);
    std::int64_t currentEnd = std::numeric_limits<std::int64_t>::max();
    for (std::size_t k = 0; k < state.ArrayCount; ++k) {
        VisitArray(state.Arrays[k], sector, before, after);
        if (state.Arrays[k].Current) currentEnd = state.Arrays[k].End;
    }
    for (std::size_t k = 0; k < state.StreamCount; ++k) {
        Stream& stream = state.Streams[k];
        if (sector >= stream.Start && sector < stream.End)
            stream.Sum.Feed(feeds, before, after, SectorSize);
    }
    StartTrackers(sector, currentEnd);
    FeedTrackers(before, after);
}

void Finish(void*, File& image, File* log) {
    for (std::size_t k = 0; k < state.TagCount; ++k) {
        const Tag& tag = state.Tags[k];
        const char* name = TagNames[static_cast<int>(tag.Kind)];
        if (tag.State == TagState::Damaged) WarnDamaged(log, name, tag.Pos);
        if (tag.State == TagState::Skipped || tag.State == TagState::Pending ||
            tag.State == TagState::HeldBefore)
            Warn(log,
                 "*** Warning: xorriso MD5 %s at block %" PRId64
                 " was not reached or was written over by the edit: left as it is\n",
                 name, tag.Pos);
    }
    for (std::size_t k = 0; k < state.ArrayCount; ++k) {
        const ChecksumArray& array = state.Arrays[k];
        if (array.SessionState == TagState::Damaged)
            WarnDamaged(log, "session sum in the checksum array", array.End);
        if (array.OwnState == TagState::Damaged)
            WarnDamaged(log, "sum of the checksum array", array.End);
    }
    for (std::size_t k = 0; k < state.ChangedCount; ++k) {
        const FileSum& sum = state.Changed[k];
        if (!sum.Damaged) continue;
        char name[40];
        NameFile(image, afterFiles.Files[sum.Index].Record, name);
        Warn(log,
             "*** Warning: xorriso MD5 of file %s (entry %" PRIu32
             " of the checksum array) did not match the image before the edit: the image was "
             "damaged before it, and the sum is left as it was\n",
             name, sum.Index);
    }
    if (state.FilesLeft)
        Warn(log,
             "*** Warning: xorriso MD5s of files that the edit changed could not all be "
             "followed: those are left as they were\n");
    if (state.TagsWritten == 0 && state.FilesWritten == 0) return;
    const std::int64_t mebibytes =
        (state.Sectors * static_cast<std::int64_t>(SectorSize) + (1 << 20) - 1) >> 20;
    Print("*** xorriso MD5 tags updated (%" PRIu32 " tag%s, %" PRIu32 " file%s, %" PRId64
          " MiB read)\n",
          state.TagsWritten, state.TagsWritten == 1 ? "" : "s", state.FilesWritten,
          state.FilesWritten == 1 ? "" : "s", mebibytes);
    Log(log,
        "*** xorriso MD5 tags updated (%" PRIu32 " tag%s, %" PRIu32 " file%s, %" PRId64
        " MiB read)\n",
        state.TagsWritten, state.TagsWritten == 1 ? "" : "s", state.FilesWritten,
        state.FilesWritten == 1 ? "" : "s", mebibytes);
}

// The first tag of the image: behind the descriptor set at block 16.
TagRead FirstTag(File& image, Tag& tag, TagKind& kind, std::int64_t& sector) {
    sector = FirstDescriptorSector + Descriptors().DescriptorCount;
    SectorBuffer block{};
    if (!ReadAfter(image, block, sector)) return TagRead::None;
    for (const TagKind k : {TagKind::Relocated, TagKind::Superblock}) {
        const TagRead read = ParseTag(block, sector, k, tag);
        if (read != TagRead::None) {
            kind = k;
            return read;
        }
    }
    return TagRead::None;
}

}  // namespace

bool PrepareXorrisoTags(File& image, File* log, ChecksumConsumer& consumer, Flag journaled) {
    state = XorrisoState{};
    state.Split = !IsSet(journaled);
    Tag first;
    TagKind kind = TagKind::Superblock;
    std::int64_t sector = 0;
    switch (FirstTag(image, first, kind, sector)) {
        case TagRead::None:
            return false;
        case TagRead::Malformed:
            WarnMalformed(log, TagNames[static_cast<int>(kind)], sector);
            return false;
        case TagRead::Damaged:
        case TagRead::Found:
            break;
    }
    if (kind == TagKind::Superblock) {
        // One session at block 0.
        TakeArrayAndSessionTag(image, log, 0, true, TakeSession(image, log, 0));
    } else {
        TakeTag(image, log, sector, TagKind::Relocated, true);
        const std::int64_t last = first.Next;
        std::int64_t start = FirstSessionOnFile;
        for (std::size_t session = 0; session < MaxSessions && start >= 0 && start <= last;
             ++session) {
            std::int64_t end = TakeSession(image, log, start);
            end = TakeArrayAndSessionTag(image, log, start, start == last, end);
            if (end < 0 || start == last) break;
            start = (end + SessionAlignment - 1) / SessionAlignment * SessionAlignment;
        }
    }
    if (state.TagCount == 0 && state.ArrayCount == 0) return false;
    consumer.Context = &state;
    consumer.Visit = Visit;
    consumer.Finish = Finish;
    return true;
}

void ResumeXorrisoTags(File& image) {
    if (!state.Split) return;
    for (std::size_t k = 0; k < state.StreamCount; ++k) state.Streams[k].Sum.StartAfter();
    for (std::size_t k = 0; k < state.ArrayCount; ++k) state.Arrays[k].Entries.StartAfter();
    state.TrackerCount = 0;
    state.NextTracker = 0;
    state.ActiveCount = 0;
    if (!state.WalkedBefore) return;
    // The tree as the sections left it, against the walk before them: each file still in
    // it is summed again, and is changed when its record or its data's sum is.
    const DirectoryRecord root = DirectoryRecord::RootOf(Descriptors().Primary);
    if (WalkFiles(image, ReadAfter, root.ExtentLocation(), root.DataLength(), state.Skip,
                  state.CurrentCount, afterFiles) != WalkResult::Done) {
        state.FilesLeft = true;
        return;
    }
    const std::uint32_t files = std::min(state.CurrentCount - 1, MaxFiles);
    for (std::uint32_t index = 1; index < files; ++index) {
        const FileData& b = beforeFiles.Files[index];
        const FileData& a = afterFiles.Files[index];
        const FilePair pair = PairOf(b, a);
        if (pair == FilePair::Left) state.FilesLeft = true;
        if (pair != FilePair::Followed) continue;
        // Not summed before the sections: the pass could not follow it.
        if (!beforeSums[index].Summed) {
            state.FilesLeft = true;
            continue;
        }
        trackers[state.TrackerCount++] = {a.Extent, a.Length, index, Side::After};
    }
    std::sort(trackers, trackers + state.TrackerCount,
              [](const Tracker& x, const Tracker& y) { return x.Start < y.Start; });
}

bool CarriesXorrisoTags(File& image, const char*& what) {
    Tag first;
    TagKind kind = TagKind::Superblock;
    std::int64_t sector = 0;
    if (FirstTag(image, first, kind, sector) == TagRead::None) return false;
    what = kind == TagKind::Relocated ? "xorriso MD5 tags, a relocated superblock tag first"
                                      : "xorriso MD5 tags, a superblock tag first";
    return true;
}

}  // namespace varnokt
