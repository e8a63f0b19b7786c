#include "Lookup.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "DirectoryIndex.h"
#include "RockRidge.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A component with its terminator; paths come from lines of at most 254 characters.
inline constexpr std::size_t ComponentSize = 256;

// The part of a name that a path component is compared with: without the version
// suffix and without the one trailing dot of a name that has no extension.
std::size_t CompareLength(const std::uint8_t* name, std::size_t length) {
    std::size_t k = length;
    if (const std::uint8_t* semicolon = FindByte(name, ';', static_cast<std::uint16_t>(k))) {
        k = static_cast<std::size_t>(semicolon - name);
    }
    if (k >= 1 && name[k - 1] == '.') --k;
    return k;
}

// Only the 26 Latin letters fold; Cyrillic letters must match exactly.
constexpr std::uint8_t Fold(std::uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

using Tree = DirectoryTree;

// The index of the first byte where a and b differ, count when none does; eight bytes
// at a time.
std::size_t SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    std::size_t i = 0;
    for (std::uint64_t x = 0, y = 0; i + sizeof x <= count; i += sizeof x) {
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x == y) continue;
        // The first byte in memory is the lowest of a little-endian word.
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        } else {
            return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
        }
    }
    while (i < count && a[i] == b[i]) ++i;
    return i;
}

// The component, as a record's name is compared with it: `folded` with its Latin
// letters folded, and for Joliet names `wide`, the folded characters as the UCS-2 pairs
// that narrow to them.
struct Wanted {
    std::size_t Length = 0;
    std::uint8_t Folded[ComponentSize];
    std::uint8_t Wide[2 * ComponentSize];
    std::uint8_t WideLower[2 * ComponentSize];  // the same with the Latin letters in lower case
};

// The index of the first byte of a that equals neither the byte of b nor that of c,
// count when none does; eight bytes at a time. Where b and c differ only in the case of
// Latin letters, a Joliet name in either case or in mixed case passes at once.
std::size_t SameBytesEither(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                            std::size_t count) {
    // 0x80 in each byte of v that is zero, exactly.
    const auto zeros = [](std::uint64_t v) {
        constexpr std::uint64_t Low = 0x7F7F7F7F7F7F7F7Full;
        return ~(((v & Low) + Low) | v | Low);
    };
    constexpr std::uint64_t High = 0x8080808080808080ull;
    std::size_t i = 0;
    for (std::uint64_t x = 0, y = 0, z = 0; i + sizeof x <= count; i += sizeof x) {
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        std::memcpy(&z, c + i, sizeof z);
        const std::uint64_t differ = ~(zeros(x ^ y) | zeros(x ^ z)) & High;
        if (differ == 0) continue;
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
        } else {
            return i + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
        }
    }
    while (i < count && (a[i] == b[i] || a[i] == c[i])) ++i;
    return i;
}

// Whether a record's name is the component. A Joliet name's UCS-2 characters (an odd
// last byte is ignored) are compared as code page 866 narrows them, 254 standing for a
// character it lacks. The compared part is never longer than the name; its characters
// come first and its length after, which changes no result and ends most comparisons
// in a big directory within a few characters. The bytes equal to the component's are
// passed over at once: such a byte folds to the component's character, and such a
// pair narrows to it, as the table's entries are distinct. For the same reason ';'
// and '.' narrow from U+003B and U+002E alone, so the length is found on the pairs.
bool NameMatches(const std::uint8_t* name, std::size_t nameLength, const Wanted& wanted,
                 Tree tree) {
    const std::size_t length = wanted.Length;
    if (tree == Tree::Iso) {
        if (nameLength < length) return false;
        for (std::size_t i = SameBytes(name, wanted.Folded, length); i < length; ++i) {
            if (Fold(name[i]) != wanted.Folded[i]) return false;
        }
        return CompareLength(name, nameLength) == length;
    }
    const std::size_t characters = nameLength / 2;
    if (characters < length) return false;
    const auto unit = [name](std::size_t j) { return name[2 * j] << 8 | name[2 * j + 1]; };
    for (std::size_t j = SameBytesEither(name, wanted.Wide, wanted.WideLower, 2 * length) / 2;
         j < length; ++j) {
        // ASCII narrows to itself: mixed-case long names are compared without the table.
        std::uint8_t narrow = 0;
        if (name[2 * j] == 0 && name[2 * j + 1] < 0x80) {
            narrow = name[2 * j + 1];
        } else {
            JolietToCp866(&narrow, name + 2 * j, 1);
        }
        if (Fold(narrow) != wanted.Folded[j]) return false;
    }
    std::size_t k = 0;
    while (k < characters && unit(k) != ';') ++k;
    if (k >= 1 && unit(k - 1) == '.') --k;
    return k == length;
}

// The number of zero bytes from i on, up to the sector's end or the directory's; the
// byte at i is one. A big directory has some fill in every sector.
std::size_t ZeroRun(SectorView sector, std::size_t i, std::int64_t remaining) {
    static constexpr std::uint8_t Zeros[SectorSize] = {};
    const std::size_t end = remaining < static_cast<std::int64_t>(SectorSize - i)
                                ? i + static_cast<std::size_t>(remaining)
                                : SectorSize;
    return SameBytes(sector.data() + i, Zeros, end - i);
}

// The comparison form of a name, in place: see ComparisonName.
std::size_t Canonical(std::uint8_t* bytes, std::size_t length) {
    const std::size_t k = CompareLength(bytes, length);
    for (std::size_t i = 0; i < k; ++i) bytes[i] = Fold(bytes[i]);
    return k;
}

// The Rock Ridge test of the primary tree's root, made once for each root.
struct RockRidgeMemo {
    bool Valid = false;
    std::uint32_t Root = 0;
    RockRidgeVolume Volume;
};
RockRidgeMemo rockRidgeMemo;

RockRidgeVolume IsoRockRidge(File& image) {
    if (!IsSet(Descriptors.HasPrimary)) return {};
    const std::uint32_t root = Le32At<Vd::RootRecord + Dr::ExtentLocation>(Descriptors.Primary);
    if (!rockRidgeMemo.Valid || rockRidgeMemo.Root != root) {
        rockRidgeMemo = {true, root, FindRockRidge(image, root)};
    }
    return rockRidgeMemo.Volume;
}

enum class ScanEnd : std::uint8_t { Stopped, Ended, Broken };
// What a visit of a record asks of the scan: the next record, the end, or the same
// record again from a copy of its sector that no read of another sector can change.
enum class ScanStep : std::uint8_t { Next, Stop, Copy };

// Every record of the directory, in the order of its extent: visit(sector, buffer,
// index, stable) returns true (or ScanStep::Stop) to stop. `stable` tells that buffer
// is the scan's own: with `copy` every sector is read into it, so that visit may read
// other sectors meanwhile; without, a cached sector is viewed where it stands, and a
// visit that must read another sector asks for ScanStep::Copy first.
//
// ScanDirectoryFrom begins at the record at byte `start` of `sector`, one of the
// directory's that a scan from its first sector reaches: the data left there is the
// data length less the bytes before it, as every sector is walked to its last byte.
template <typename Visit>
ScanEnd ScanDirectoryFrom(File& image, const DirectoryRecord& directory, std::int64_t sector,
                          std::size_t start, bool copy, Visit&& visit) {
    std::int64_t remaining =
        std::int64_t{directory.DataLength()} -
        (sector - std::int64_t{directory.ExtentLocation()}) * std::int64_t{SectorSize} -
        static_cast<std::int64_t>(start);
    SectorBuffer spare{};  // for a sector that is not cached, or a copy
    while (remaining > 0) {
        const SectorBuffer* view =
            copy ? (IsSet(ReadSector(image, spare, sector)) ? &spare : nullptr)
                 : ViewSector(image, spare, sector);
        if (view == nullptr) return ScanEnd::Broken;
        std::size_t i = start;
        start = 0;
        for (;;) {
            const SectorBuffer& buffer = *view;
            bool broken = false;
            const std::size_t length = NextRecordAt(SectorView{buffer}, i, remaining, broken);
            if (broken) return ScanEnd::Broken;
            if (length == 0) break;
            const auto step = visit(sector, buffer, i, view == &spare);
            if constexpr (std::is_same_v<decltype(step), const ScanStep>) {
                if (step == ScanStep::Copy) {
                    if (view != &spare) {
                        spare = *view;
                        view = &spare;
                    }
                    continue;  // the same record, from the copy
                }
                if (step == ScanStep::Stop) return ScanEnd::Stopped;
            } else {
                if (step) return ScanEnd::Stopped;
            }
            i += length;
            remaining -= static_cast<std::int64_t>(length);
        }
        ++sector;
    }
    return ScanEnd::Ended;
}

template <typename Visit>
ScanEnd ScanDirectory(File& image, const DirectoryRecord& directory, bool copy, Visit&& visit) {
    return ScanDirectoryFrom(image, directory, directory.ExtentLocation(), 0, copy,
                             std::forward<Visit>(visit));
}

// Takes the records of one file as a scan of its directory meets them: the first, then,
// for a file of several extents, the records behind it with the same name up to the one
// without the multi-extent flag.
class FileCollector {
public:
    explicit FileCollector(FileRecords& out) : out_(out) { out_.Count = 0; }
    // Returns whether records are still to come.
    bool Take(std::int64_t sector, const SectorBuffer& buffer, std::size_t i) {
        std::int64_t position = 0;
        if (!SectorPosition(sector, static_cast<std::uint32_t>(i), position)) return Fail();
        const std::uint8_t* name = buffer.data() + i + Dr::FixedSize;
        const std::size_t nameLength = buffer[i + Dr::NameLength];
        if (out_.Count == 0) {
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                        out_.First.Bytes.begin());
            std::copy_n(name, nameLength, name_);
            nameLength_ = nameLength;
        } else if (nameLength != nameLength_ || !std::equal(name, name + nameLength, name_)) {
            return Fail();  // the extents of a file stand together
        }
        if (out_.Count == MaxFileRecords) return Fail();
        out_.Positions[out_.Count++] = position;
        open_ = (buffer[i + Dr::FileFlags] & MultiExtentFlag) != 0;
        return open_;
    }
    // Whether the file was taken whole; the records are dropped when not.
    bool Finish() {
        if (open_ || broken_) out_.Count = 0;
        return out_.Count != 0;
    }

private:
    bool Fail() {
        broken_ = true;
        return false;
    }
    FileRecords& out_;
    std::uint8_t name_[255] = {};
    std::size_t nameLength_ = 0;
    bool open_ = false;
    bool broken_ = false;
};

// Whether the record at i has the component among its comparison names.
// A Rock Ridge name that lies in a continuation area needs a read of another sector:
// when buffer is no stable copy, `needCopy` is set instead.
bool RecordMatches(File& image, const SectorBuffer& buffer, std::size_t i, const Wanted& match,
                   Tree tree, const RockRidgeVolume& rockRidge, bool stable, bool& needCopy) {
    if (NameMatches(buffer.data() + i + Dr::FixedSize, buffer[i + Dr::NameLength], match, tree))
        return true;
    if (tree != Tree::Iso || !rockRidge.Present) return false;
    const RockRidgeNameInPlace inPlace = FindRockRidgeNameInPlace(rockRidge, SectorView{buffer}, i);
    if (inPlace.Kind == RockRidgeNameInPlace::None) return false;
    if (inPlace.Kind == RockRidgeNameInPlace::Whole) {
        // ASCII narrows to itself: such a name is compared where it stands.
        std::uint8_t high = 0;
        for (std::size_t j = 0; j < inPlace.Length; ++j) high |= inPlace.Bytes[j];
        if (high < 0x80) {
            // The characters first, as for ISO 9660 names: most records differ early.
            if (inPlace.Length < match.Length) return false;
            for (std::size_t j = 0; j < match.Length; ++j) {
                if (Fold(inPlace.Bytes[j]) != match.Folded[j]) return false;
            }
            return CompareLength(inPlace.Bytes, inPlace.Length) == match.Length;
        }
        // Narrowed from where it stands: the record's continuation areas are not needed.
        std::uint8_t narrowed[255];
        const std::size_t k =
            Canonical(narrowed, NarrowRockRidgeName(narrowed, inPlace.Bytes, inPlace.Length));
        return k == match.Length && std::equal(narrowed, narrowed + k, match.Folded);
    }
    if (!stable) {
        needCopy = true;
        return false;
    }
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, SectorView{buffer}, i, entries);
    if (!entries.HasName) return false;
    const std::size_t k = Canonical(entries.Name, entries.NameLength);
    return k == match.Length && std::equal(entries.Name, entries.Name + k, match.Folded);
}

// A relocated directory stands in its parent as a file whose CL entry gives the
// directory's own first sector; its "." record there describes it. record becomes that
// record when there is one.
void FollowChildLink(File& image, const RockRidgeVolume& rockRidge, const SectorBuffer& buffer,
                     std::size_t i, DirectoryRecord& record) {
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, SectorView{buffer}, i, entries);
    if (!entries.HasChildLink) return;
    SectorBuffer target{};
    if (!IsSet(ReadSector(image, target, entries.ChildLink))) return;
    if (RecordLengthAt(SectorView{target}, 0) == 0) return;
    if ((target[Dr::FileFlags] & Dr::DirectoryFlag) == 0) return;
    std::copy_n(target.begin(), Dr::FixedSize, record.Bytes.begin());
}

// The component prepared for NameMatches; false for one that names no record.
bool PrepareWanted(const char* component, Tree tree, Wanted& match) {
    const std::size_t wanted = std::strlen(component);
    // An empty component names no record, not even the directory's own; nor does one
    // longer than any name (255 bytes).
    if (wanted == 0 || wanted >= ComponentSize) return false;
    match.Length = wanted;
    for (std::size_t i = 0; i < wanted; ++i) {
        match.Folded[i] = Fold(static_cast<std::uint8_t>(component[i]));
    }
    if (tree == Tree::Joliet) {
        Cp866ToJoliet(match.Wide, match.Folded, static_cast<std::uint16_t>(wanted));
        std::uint8_t lower[ComponentSize];
        for (std::size_t i = 0; i < wanted; ++i) {
            const std::uint8_t c = match.Folded[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
        }
        Cp866ToJoliet(match.WideLower, lower, static_cast<std::uint16_t>(wanted));
    }
    return true;
}

// A record's place in its directory, in the order of a scan.
struct Place {
    std::int64_t Sector = -1;
    std::size_t Index = 0;
    [[nodiscard]] bool After(const Place& other) const {
        return Sector != other.Sector ? Sector > other.Sector : Index > other.Index;
    }
};

// The file's records from the one at `from` on, as the scan takes them once it has found
// the first; `last` becomes the last record passed to the collector, which the scan
// then looks at no further.
void CollectFrom(File& image, const DirectoryRecord& directory, Place from,
                 FileCollector& collector, Place& last) {
    ScanDirectoryFrom(image, directory, from.Sector, from.Index, false,
                      [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
                          last = Place{sector, i};
                          return !collector.Take(sector, buffer, i);
                      });
}

// The component as the index checks a candidate record against it.
struct NameQuery {
    const Wanted* Component;
    Tree In;
};

bool QueryMatches(const void* context, const SectorBuffer& sector, std::size_t at) {
    const auto& query = *static_cast<const NameQuery*>(context);
    return NameMatches(sector.data() + at + Dr::FixedSize, sector[at + Dr::NameLength],
                       *query.Component, query.In);
}

enum class Indexed : std::uint8_t { Answered, Unanswered };

// FindComponent through the directory index, with the results of its scan: Unanswered
// when the index cannot answer for the directory, which is then scanned. Without Rock
// Ridge a record has one name and the first that matches is the file; with it, every
// record that may have the name is looked at, in the order of the directory, for the
// check that no other file has it among its names.
// `record` takes the found record's fixed part; a collector of its own takes the file's
// records into `all`, which the scan takes afresh when the index cannot answer.
Indexed FindIndexedComponent(File& image, const Wanted& match, const DirectoryRecord& directory,
                             Tree tree, const RockRidgeVolume& rockRidge, FileRecords* all,
                             DirectoryRecord& record, bool& broken, std::int64_t& found) {
    found = 0;
    FileRecords spareRecords;
    FileCollector collector(all != nullptr ? *all : spareRecords);
    const std::uint32_t hash = ComparisonHash(match.Folded, match.Length);
    const auto finish = [&](bool followed) {
        if (found != 0 && all != nullptr && !followed && !collector.Finish()) {
            broken = true;
            found = 0;
        }
        return Indexed::Answered;
    };
    if (!rockRidge.Present) {
        const NameQuery query{&match, tree};
        IndexHit hit;
        switch (FindIndexedName(image, directory, tree, hash, RecordMatcher{&query, &QueryMatches},
                                hit)) {
            case IndexAnswer::Unindexed:
                return Indexed::Unanswered;
            case IndexAnswer::Broken:
                broken = true;
                return Indexed::Answered;
            case IndexAnswer::NotFound:
                return Indexed::Answered;
            case IndexAnswer::Found:
                break;
        }
        record = hit.Record;
        if (!SectorPosition(hit.Sector, hit.Index, found)) {
            found = 0;
            return Indexed::Answered;
        }
        if (all != nullptr) {
            Place last;
            CollectFrom(image, directory, Place{hit.Sector, hit.Index}, collector, last);
        }
        return finish(false);
    }

    IndexCandidates candidates;
    if (FindIndexedNameCandidates(image, directory, tree, hash, candidates) != IndexAnswer::Found)
        return Indexed::Unanswered;
    // Continuation areas and child links are read from the image: each candidate is
    // looked at in a sector of its own.
    SectorBuffer copy{};
    std::uint32_t foundExtent = 0;
    bool followed = false;
    bool ambiguous = false;
    Place consumed;
    for (std::size_t k = 0; k < candidates.Count && !ambiguous; ++k) {
        const Place at{candidates.Sector[k], candidates.Index[k]};
        if (found != 0 && !at.After(consumed)) continue;  // taken by the collector
        if (!IsSet(ReadSector(image, copy, at.Sector))) {
            // The index walked it: a sector that cannot be read now is left to the scan.
            return Indexed::Unanswered;
        }
        if (RecordLengthAt(SectorView{copy}, at.Index) == 0) continue;
        bool needCopy = false;
        if (!RecordMatches(image, copy, at.Index, match, tree, rockRidge, true, needCopy)) continue;
        if (found != 0) {
            ambiguous =
                Le32At<Dr::ExtentLocation>(
                    SectorView{copy}.subspan(at.Index).first<Dr::FixedSize>()) != foundExtent;
            continue;
        }
        std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(at.Index), Dr::FixedSize,
                    record.Bytes.begin());
        if (!SectorPosition(at.Sector, static_cast<std::uint32_t>(at.Index), found)) {
            found = 0;
            return Indexed::Answered;
        }
        foundExtent = record.ExtentLocation();
        if (!record.IsDirectory()) {
            const DirectoryRecord placeholder = record;
            FollowChildLink(image, rockRidge, copy, at.Index, record);
            followed = record.IsDirectory() && !placeholder.IsDirectory();
        }
        if (all == nullptr || followed) return Indexed::Answered;
        CollectFrom(image, directory, at, collector, consumed);
    }
    if (ambiguous) all->Ambiguous = true;
    if (found == 0 && candidates.Broken) broken = true;
    return finish(followed);
}

// One component in the directory that record describes. With `all`, a file of several
// extents is taken whole (not found when its records do not stand together). `broken`
// is set when the directory could not be read to its end: a component not found there
// may still be in it.
std::int64_t FindComponent(File& image, const char* component, DirectoryRecord& record, Tree tree,
                           FileRecords* all, bool& broken) {
    Wanted match;
    if (!PrepareWanted(component, tree, match)) return 0;
    const RockRidgeVolume rockRidge = tree == Tree::Iso ? IsoRockRidge(image) : RockRidgeVolume{};
    {
        DirectoryRecord indexed;
        std::int64_t at = 0;
        if (FindIndexedComponent(image, match, record, tree, rockRidge, all, indexed, broken, at) ==
            Indexed::Answered) {
            if (at != 0) record = indexed;
            return at;
        }
    }
    FileRecords spareRecords;
    FileCollector collector(all != nullptr ? *all : spareRecords);
    std::int64_t found = 0;
    std::uint32_t foundExtent = 0;
    bool followed = false;
    bool collecting = false;
    // With Rock Ridge a record has two names, and the name of one file may be the other
    // name of another: the file's directory is searched to its end for such a second one.
    const bool checkOthers = all != nullptr && rockRidge.Present;
    bool ambiguous = false;
    // Rock Ridge entries may continue in other sectors, which a cached view would not
    // survive: such a record is looked at again in a copy of its sector.
    const DirectoryRecord directory = record;
    const auto next = [](bool more) { return more ? ScanStep::Next : ScanStep::Stop; };
    const ScanEnd end = ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool stable) {
            if (collecting) {
                collecting = collector.Take(sector, buffer, i);
                return next(collecting || checkOthers);
            }
            bool needCopy = false;
            const bool matches =
                RecordMatches(image, buffer, i, match, tree, rockRidge, stable, needCopy);
            if (needCopy) return ScanStep::Copy;
            if (found != 0) {
                const SectorView view{buffer};
                ambiguous = matches && Le32At<Dr::ExtentLocation>(
                                           view.subspan(i).first<Dr::FixedSize>()) != foundExtent;
                return next(!ambiguous);
            }
            if (!matches) return ScanStep::Next;
            // A relocated directory's child link is read from the image.
            if (rockRidge.Present && !stable &&
                (buffer[i + Dr::FileFlags] & Dr::DirectoryFlag) == 0) {
                return ScanStep::Copy;
            }
            // Only the record found is taken: callers read `record` after a
            // success alone.
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                        record.Bytes.begin());
            if (!SectorPosition(sector, static_cast<std::uint32_t>(i), found)) {
                found = 0;
                return ScanStep::Stop;
            }
            foundExtent = record.ExtentLocation();
            if (rockRidge.Present && !record.IsDirectory()) {
                const DirectoryRecord placeholder = record;
                FollowChildLink(image, rockRidge, buffer, i, record);
                followed = record.IsDirectory() && !placeholder.IsDirectory();
            }
            if (all == nullptr || followed) return ScanStep::Stop;
            collecting = collector.Take(sector, buffer, i);
            return next(collecting || checkOthers);
        });
    if (ambiguous) all->Ambiguous = true;
    if (found == 0 && end == ScanEnd::Broken) broken = true;
    if (found != 0 && all != nullptr && !followed && !collector.Finish()) {
        broken = true;
        return 0;
    }
    return found;
}

// Lookup of the path's components in one tree. With `toParent` it ends at the directory
// that holds the last component (the root for a path of one component), and the
// directory's record is the result: 1 then stands for found.
std::int64_t WalkPath(File& image, const char* path, Tree tree, bool toParent,
                      DirectoryRecord& record, FileRecords* all, bool& broken) {
    const bool joliet = tree == Tree::Joliet;
    if (!IsSet(joliet ? Descriptors.HasJoliet : Descriptors.HasPrimary)) return 0;
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (separator(*path)) ++path;
    // A path without components names the root, which is no file whatever its record
    // says; deleting "it" would cut bytes out of a volume descriptor.
    if (*path == '\0') return 0;
    const SectorBuffer& descriptor = joliet ? Descriptors.Joliet : Descriptors.Primary;
    std::copy_n(descriptor.begin() + Vd::RootRecord, Dr::FixedSize, record.Bytes.begin());

    char component[ComponentSize];
    std::int64_t result = 0;
    while (*path != '\0') {
        std::size_t length = 0;
        while (path[length] != '\0' && !separator(path[length])) ++length;
        if (length >= ComponentSize) return 0;
        const char* rest = path + length;
        if (separator(*rest)) ++rest;
        if (toParent && *rest == '\0') return 1;
        std::memcpy(component, path, length);
        component[length] = '\0';
        if (all != nullptr) all->Directory = record;
        result =
            FindComponent(image, component, record, tree, *rest == '\0' ? all : nullptr, broken);
        if (result == 0) return 0;
        path = rest;
    }
    return record.IsDirectory() ? 0 : result;
}

// The file's records in one tree, by its names there; false when a directory on the way
// could not be read whole, so that the file's absence is not known.
bool LookupFile(File& image, const char* path, Tree tree, FileRecords& records) {
    records.Count = 0;
    records.Ambiguous = false;
    bool broken = false;
    if (WalkPath(image, path, tree, false, records.First, &records, broken) == 0) records.Count = 0;
    return records.Count != 0 || !broken;
}

// Directories found to correspond: a directory of one tree and the directory of the
// other tree that holds the counterparts of its files, where their names differ. The
// oldest goes first when the table is full.
struct Counterpart {
    bool Used = false;
    Tree From = Tree::Iso;
    std::uint32_t FromExtent = 0;
    DirectoryRecord To;
};
inline constexpr std::size_t RememberedCounterparts = 16;
Counterpart counterparts[RememberedCounterparts];
std::size_t nextCounterpart = 0;

const Counterpart* RememberedCounterpart(Tree from, std::uint32_t extent) {
    for (const Counterpart& c : counterparts) {
        if (c.Used && c.From == from && c.FromExtent == extent) return &c;
    }
    return nullptr;
}

void Remember(Tree from, std::uint32_t extent, const DirectoryRecord& to) {
    counterparts[nextCounterpart] = {true, from, extent, to};
    nextCounterpart = (nextCounterpart + 1) % RememberedCounterparts;
}

// A search of a whole tree for the records with one extent location and data length;
// it gives up past these bounds, and a search that gave up settles nothing.
inline constexpr std::size_t MaxWalkDepth = 64;
inline constexpr std::size_t MaxWalkSectors = std::size_t{1} << 18;

struct TreeWalk {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    int Found = 0;  // counted up to 2
    std::int64_t Position = 0;
    DirectoryRecord Directory;  // the directory of the first one found
    bool Complete = true;       // false past the bounds
    bool Broken = false;        // a directory could not be read whole
    std::size_t Sectors = 0;
};

bool IsDotOrDotDot(const SectorBuffer& buffer, std::size_t i) {
    return buffer[i + Dr::NameLength] == 1 && buffer[i + Dr::FixedSize] <= 1;
}

void WalkTree(File& image, const DirectoryRecord& directory, std::size_t depth, TreeWalk& walk) {
    walk.Sectors += (std::size_t{directory.DataLength()} + SectorSize - 1) / SectorSize;
    if (depth > MaxWalkDepth || walk.Sectors > MaxWalkSectors) {
        walk.Complete = false;
        return;
    }
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            DirectoryRecord record;
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                        record.Bytes.begin());
            if (record.IsDirectory()) {
                if (!IsDotOrDotDot(buffer, i)) WalkTree(image, record, depth + 1, walk);
            } else if (record.ExtentLocation() == walk.Extent &&
                       record.DataLength() == walk.Length && walk.Found++ == 0) {
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), walk.Position))
                    walk.Complete = false;
                walk.Directory = directory;
            }
            return !walk.Complete || walk.Broken || walk.Found >= 2;
        });
    if (end == ScanEnd::Broken) walk.Broken = true;
}

// The file's records in `tree` from the one at `position` of `directory` on.
bool TakeFile(File& image, const DirectoryRecord& directory, std::int64_t position,
              FileRecords& records) {
    FileCollector collector(records);
    bool started = false;
    ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            std::int64_t at = 0;
            if (!started) {
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), at) || at != position) {
                    return false;
                }
                started = true;
            }
            return !collector.Take(sector, buffer, i);
        });
    records.Directory = directory;
    return started && collector.Finish();
}

PathResolution Several(Tree tree) {
    return tree == Tree::Iso ? PathResolution::SeveralInIso : PathResolution::SeveralInJoliet;
}

// The file records of one directory that hold the data a path's file has (its extent
// location and data length), with their names: mastering tools give hard links and all
// empty files one extent, so several files may hold the same data.
struct SameData {
    std::int64_t Position = 0;
    ComparisonName Names[MaxComparisonNames];
    std::size_t NameCount = 0;
    char Shown[256] = {};  // the name as a message shows it, code page 866
};
inline constexpr std::size_t MostSameData = 16;
struct SameDataList {
    Tree In = Tree::Iso;
    SameData Items[MostSameData];
    std::size_t Count = 0;
    bool More = false;  // there were more than MostSameData
};

// The lists behind the last ambiguity of that kind, for its message.
SameDataList claimed;    // the other tree's records that may be the file's
SameDataList claimants;  // the records of the file's own tree that hold its data
SameDataList looked;     // the records of the other tree being looked at

// Returns false when the directory could not be read whole. The record at `keep` is
// listed whatever number of records comes before it.
bool ListSameData(File& image, const DirectoryRecord& directory, Tree tree, std::uint32_t extent,
                  std::uint32_t length, SameDataList& list, std::int64_t keep = -1) {
    list.In = tree;
    list.Count = 0;
    list.More = false;
    // A copy of each sector: a Rock Ridge name may read its continuation area.
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            const auto fixed = view.subspan(i).first<Dr::FixedSize>();
            if ((fixed[Dr::FileFlags] & Dr::DirectoryFlag) != 0) return false;
            if (Le32At<Dr::ExtentLocation>(fixed) != extent ||
                Le32At<Dr::DataLength>(fixed) != length) {
                return false;
            }
            std::int64_t position = 0;
            static_cast<void>(SectorPosition(sector, static_cast<std::uint32_t>(i), position));
            if (list.Count == MostSameData) {
                list.More = true;
                if (position != keep) return keep < 0;
                --list.Count;
            }
            SameData& item = list.Items[list.Count++];
            item.Position = position;
            item.NameCount = ComparisonNames(image, view, i, tree, item.Names);
            const std::uint8_t* name = buffer.data() + i + Dr::FixedSize;
            const std::size_t nameLength = buffer[i + Dr::NameLength];
            auto* shown = reinterpret_cast<std::uint8_t*>(item.Shown);
            if (tree == Tree::Joliet) {
                const auto characters = static_cast<std::uint16_t>(nameLength / 2);
                JolietToCp866(shown, name, characters);
                item.Shown[characters] = '\0';
            } else {
                std::copy_n(name, nameLength, shown);
                item.Shown[nameLength] = '\0';
            }
            return false;
        });
    return end != ScanEnd::Broken;
}

// Two records of the two trees name one file: a name of one is a name of the other (the
// Joliet name is the ISO 9660 or the Rock Ridge name, letter case aside).
bool NamesCorrespond(const SameData& a, const SameData& b) {
    for (std::size_t x = 0; x < a.NameCount; ++x) {
        for (std::size_t y = 0; y < b.NameCount; ++y) {
            if (a.Names[x].Length == b.Names[y].Length &&
                std::equal(a.Names[x].Bytes, a.Names[x].Bytes + a.Names[x].Length,
                           b.Names[y].Bytes)) {
                return true;
            }
        }
    }
    return false;
}

enum class Claim : std::uint8_t { Take, Hidden, Ambiguous, Unknown };

// Which of the other tree's records `candidates` (of one directory) is the file's, when
// other files of the file's own directory hold the same data: the one whose name
// corresponds to the file's. With none, a record whose name is that of another of these
// files is that file's, and the file is hidden from the other tree when all of them are
// so; anything else is ambiguous. `taken` is then the index of the record to take.
Claim DecideClaim(File& image, const FileRecords& found, Tree from, SameDataList& candidates,
                  std::size_t& taken) {
    const std::uint32_t extent = found.First.ExtentLocation();
    const std::uint32_t length = found.First.DataLength();
    if (!ListSameData(image, found.Directory, from, extent, length, claimants,
                      found.Positions[0])) {
        return Claim::Unknown;
    }
    const SameData* self = nullptr;
    for (std::size_t k = 0; k < claimants.Count; ++k) {
        if (claimants.Items[k].Position == found.Positions[0]) self = &claimants.Items[k];
    }
    if (self == nullptr) return Claim::Unknown;
    // Nothing else of the file's directory holds the data: the only candidate is it.
    if (claimants.Count == 1 && !claimants.More && candidates.Count == 1 && !candidates.More) {
        taken = 0;
        return Claim::Take;
    }
    std::size_t matching = 0;
    bool allOthers = !candidates.More;
    for (std::size_t k = 0; k < candidates.Count; ++k) {
        if (NamesCorrespond(candidates.Items[k], *self)) {
            taken = k;
            ++matching;
            continue;
        }
        bool other = false;
        for (std::size_t c = 0; c < claimants.Count; ++c) {
            if (&claimants.Items[c] != self &&
                NamesCorrespond(candidates.Items[k], claimants.Items[c]))
                other = true;
        }
        allOthers = allOthers && other;
    }
    if (matching == 1) return Claim::Take;
    if (matching == 0 && allOthers) return Claim::Hidden;
    claimed = candidates;
    return Claim::Ambiguous;
}

// The file was found in `from` only: its record in the other tree, if it has one.
PathResolution FindCounterpart(File& image, const char* path, Tree from, ResolvedPath& resolved) {
    const Tree to = from == Tree::Iso ? Tree::Joliet : Tree::Iso;
    const FileRecords& found = from == Tree::Iso ? resolved.Iso : resolved.Joliet;
    FileRecords& other = to == Tree::Iso ? resolved.Iso : resolved.Joliet;
    const std::uint32_t extent = found.First.ExtentLocation();
    const std::uint32_t length = found.First.DataLength();
    const std::uint32_t fromDirectory = found.Directory.ExtentLocation();

    // The directory of the same path, by the other tree's names.
    DirectoryRecord directory;
    bool broken = false;
    const std::int64_t parent = WalkPath(image, path, to, true, directory, nullptr, broken);
    if (broken) return PathResolution::NotFound;
    // The records there that hold the file's data are its record only when nothing else
    // could claim them, or their names say whose they are.
    // Whether another file of the file's own directory holds the same data: the index
    // answers that at once, and only then are the records of both directories listed
    // with their names.
    const auto shared = [&] {
        FileRecords scratch;
        return FindSameDataRecords(image, found.Directory, from, extent, length, 2, scratch);
    };
    // The records of `in` that hold the file's data are its record only when nothing
    // else could claim them, or their names say whose they are.
    const auto decide = [&](const DirectoryRecord& in, PathResolution several) {
        if (!ListSameData(image, in, to, extent, length, looked)) {
            return PathResolution::NotFound;
        }
        std::size_t k = 0;
        switch (DecideClaim(image, found, from, looked, k)) {
            case Claim::Take:
                return TakeFile(image, in, looked.Items[k].Position, other) ? PathResolution::Found
                                                                            : Several(to);
            case Claim::Hidden:
                other.Count = 0;
                return PathResolution::Found;
            case Claim::Ambiguous:
                // Several records of the other tree, no claim by another file: as before.
                return claimants.Count == 1 && !claimants.More ? several
                                                               : PathResolution::SharedData;
            case Claim::Unknown:
                break;
        }
        return PathResolution::NotFound;
    };
    if (parent != 0 && directory.IsDirectory()) {
        const int count = FindSameDataRecords(image, directory, to, extent, length, 2, other);
        if (count >= 1) {
            const int claims = shared();
            if (claims < 0) return PathResolution::NotFound;
            // One record there and nothing else to claim it: the file, when its extents
            // stand together.
            if (count == 1 && claims == 1) {
                return other.Count != 0 ? PathResolution::Found : Several(to);
            }
            return decide(directory, Several(to));
        }
    } else if (const Counterpart* known = RememberedCounterpart(from, fromDirectory)) {
        const DirectoryRecord remembered = known->To;
        if (FindSameDataRecords(image, remembered, to, extent, length, 2, other) == 1) {
            const int claims = shared();
            if (claims == 1) return other.Count != 0 ? PathResolution::Found : Several(to);
            const PathResolution resolution =
                claims < 0 ? PathResolution::NotFound : decide(remembered, Several(to));
            if (resolution != PathResolution::NotFound) return resolution;
        }
    }

    // Anywhere in the other tree: only one record may be it.
    TreeWalk walk;
    walk.Extent = extent;
    walk.Length = length;
    DirectoryRecord root;
    const SectorBuffer& descriptor = to == Tree::Iso ? Descriptors.Primary : Descriptors.Joliet;
    std::copy_n(descriptor.begin() + Vd::RootRecord, Dr::FixedSize, root.Bytes.begin());
    WalkTree(image, root, 0, walk);
    // Where a directory cannot be read, the file's absence is not known.
    if (walk.Broken && walk.Found < 2) return PathResolution::NotFound;
    if (!walk.Complete || walk.Found >= 2) return Several(to);
    if (walk.Found == 0) return PathResolution::Found;  // hidden from that tree
    Remember(from, fromDirectory, walk.Directory);
    const int claims = shared();
    if (claims < 0) return PathResolution::NotFound;
    if (claims == 1) {
        return TakeFile(image, walk.Directory, walk.Position, other) ? PathResolution::Found
                                                                     : Several(to);
    }
    return decide(walk.Directory, Several(to));
}

}  // namespace

std::int64_t LookupIsoPath(File& image, const char* path, DirectoryRecord& record) {
    bool broken = false;
    return WalkPath(image, path, Tree::Iso, false, record, nullptr, broken);
}

std::int64_t LookupJolietPath(File& image, const char* path, DirectoryRecord& record) {
    bool broken = false;
    return WalkPath(image, path, Tree::Joliet, false, record, nullptr, broken);
}

bool PathNamesDirectory(File& image, const char* path) {
    // A walk that ends at a directory gives its record; one that fails on the way gives
    // the last directory it reached, which is the parent or one above it.
    for (const Tree tree : {Tree::Joliet, Tree::Iso}) {
        DirectoryRecord record;
        DirectoryRecord parent;
        bool broken = false;
        if (WalkPath(image, path, tree, false, record, nullptr, broken) != 0 || broken ||
            !record.IsDirectory())
            continue;
        if (WalkPath(image, path, tree, true, parent, nullptr, broken) != 0 && !broken &&
            parent.ExtentLocation() != record.ExtentLocation())
            return true;
    }
    return false;
}

bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength, const char* component) {
    Wanted match;
    return PrepareWanted(component, Tree::Joliet, match) &&
           NameMatches(name, nameLength, match, Tree::Joliet);
}

std::size_t NextRecordAt(SectorView sector, std::size_t& i, std::int64_t& remaining, bool& broken) {
    if (i < SectorSize && remaining > 0 && sector[i] == 0) {
        const std::size_t skipped = ZeroRun(sector, i, remaining);
        i += skipped;
        remaining -= static_cast<std::int64_t>(skipped);
    }
    if (i >= SectorSize || remaining <= 0) return 0;
    const std::size_t length = RecordLengthAt(sector, i);
    if (length == 0 || static_cast<std::int64_t>(length) > remaining) {
        broken = true;
        return 0;
    }
    return length;
}

std::size_t ComparisonNames(File& image, SectorView sector, std::size_t at, DirectoryTree tree,
                            ComparisonName (&names)[MaxComparisonNames]) {
    const std::uint8_t* name = sector.data() + at + Dr::FixedSize;
    const std::size_t nameLength = sector[at + Dr::NameLength];
    ComparisonName& own = names[0];
    if (tree == Tree::Joliet) {
        const std::size_t characters = nameLength / 2;
        JolietToCp866(own.Bytes, name, static_cast<std::uint16_t>(characters));
        own.Length = Canonical(own.Bytes, characters);
    } else {
        std::copy_n(name, nameLength, own.Bytes);
        own.Length = Canonical(own.Bytes, nameLength);
    }
    if (tree == Tree::Joliet) return 1;
    const RockRidgeVolume rockRidge = IsoRockRidge(image);
    if (!rockRidge.Present) return 1;
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, sector, at, entries);
    if (!entries.HasName) return 1;
    std::copy_n(entries.Name, entries.NameLength, names[1].Bytes);
    names[1].Length = Canonical(names[1].Bytes, entries.NameLength);
    return 2;
}

namespace {

// FindSameDataRecords through the directory index: the records with the extent location
// and data length, in the order of the directory, as its scan meets them. Unanswered
// when the index cannot answer for the directory.
Indexed FindIndexedSameData(File& image, const DirectoryRecord& directory, Tree tree,
                            std::uint32_t extent, std::uint32_t length, int limit,
                            FileRecords& first, int& count) {
    count = 0;
    IndexCandidates candidates;
    if (FindIndexedExtentCandidates(image, directory, tree, extent, length, candidates) !=
        IndexAnswer::Found) {
        return Indexed::Unanswered;
    }
    FileCollector collector(first);
    Place consumed;
    for (std::size_t k = 0; k < candidates.Count && count < limit; ++k) {
        const Place at{candidates.Sector[k], candidates.Index[k]};
        if (count != 0 && !at.After(consumed)) continue;  // taken by the collector
        SectorBuffer spare{};
        const SectorBuffer* view = ViewSector(image, spare, at.Sector);
        if (view == nullptr) return Indexed::Unanswered;
        const SectorView record{*view};
        if (RecordLengthAt(record, at.Index) == 0) continue;
        const auto fixed = record.subspan(at.Index).first<Dr::FixedSize>();
        if ((fixed[Dr::FileFlags] & Dr::DirectoryFlag) != 0) continue;
        if (Le32At<Dr::ExtentLocation>(fixed) != extent || Le32At<Dr::DataLength>(fixed) != length)
            continue;
        if (count++ != 0) continue;
        // As the scan: the first one's records are taken on only while more may follow.
        if (count < limit) {
            CollectFrom(image, directory, at, collector, consumed);
        } else {
            collector.Take(at.Sector, *view, at.Index);
        }
    }
    first.Directory = directory;
    if (count < limit && candidates.Broken) {
        count = -1;
        return Indexed::Answered;
    }
    if (count != 0) collector.Finish();
    return Indexed::Answered;
}

}  // namespace

int FindSameDataRecords(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                        std::uint32_t extent, std::uint32_t length, int limit, FileRecords& first) {
    if (int count = 0; FindIndexedSameData(image, directory, tree, extent, length, limit, first,
                                           count) == Indexed::Answered) {
        return count;
    }
    int count = 0;
    bool collecting = false;
    FileCollector collector(first);
    const ScanEnd end = ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            if (collecting) {
                collecting = collector.Take(sector, buffer, i);
                return false;
            }
            if ((buffer[i + Dr::FileFlags] & Dr::DirectoryFlag) != 0) return false;
            const SectorView view{buffer};
            if (Le32At<Dr::ExtentLocation>(view.subspan(i).first<Dr::FixedSize>()) != extent ||
                Le32At<Dr::DataLength>(view.subspan(i).first<Dr::FixedSize>()) != length) {
                return false;
            }
            if (count++ == 0) collecting = collector.Take(sector, buffer, i);
            return count >= limit;
        });
    first.Directory = directory;
    if (end == ScanEnd::Broken) return -1;
    if (count != 0) collector.Finish();
    return count;
}

PathResolution ResolvePath(File& image, const char* path, ResolvedPath& resolved) {
    resolved.Iso.Count = 0;
    resolved.Joliet.Count = 0;
    const bool joliet = IsSet(Descriptors.HasJoliet);
    const bool iso = IsSet(Descriptors.HasPrimary);
    // A tree whose directories could not be read cannot tell that the file is not there:
    // the path is then not found, as it always was.
    if (joliet && !LookupFile(image, path, Tree::Joliet, resolved.Joliet))
        return PathResolution::NotFound;
    if (iso && !LookupFile(image, path, Tree::Iso, resolved.Iso)) return PathResolution::NotFound;
    if (resolved.Iso.Ambiguous) return PathResolution::SeveralInIso;
    const bool inJoliet = resolved.Joliet.Count != 0;
    const bool inIso = resolved.Iso.Count != 0;
    if (inJoliet && inIso) {
        return resolved.Joliet.First.ExtentLocation() == resolved.Iso.First.ExtentLocation()
                   ? PathResolution::Found
                   : PathResolution::TreesDiffer;
    }
    if (!inJoliet && !inIso) return PathResolution::NotFound;
    if (!joliet || !iso) return PathResolution::Found;
    return FindCounterpart(image, path, inIso ? Tree::Iso : Tree::Joliet, resolved);
}

namespace {

const char* TreeName(Tree tree) {
    return tree == Tree::Iso ? "ISO 9660" : "Joliet";
}

void PrintNames(const SameDataList& list) {
    for (std::size_t k = 0; k < list.Count; ++k) {
        Print("%s%s", k == 0 ? "" : ", ", list.Items[k].Shown);
    }
    if (list.More) Print(", ...");
}

// The candidates of both trees, so that the user can name the file by a name that only
// it carries, or see what the mastering tool shared.
void PrintSharedData(const char* path) {
    Print("Error: Path %s is ambiguous: in the %s tree ", path, TreeName(claimed.In));
    PrintNames(claimed);
    Print(" may be its record; in the %s tree ", TreeName(claimants.In));
    PrintNames(claimants);
    Print(" hold the same data\n");
}

}  // namespace

void PrintUnresolved(const char* path, PathResolution resolution) {
    switch (resolution) {
        case PathResolution::Found:
            return;
        case PathResolution::NotFound:
            Print("Error: Can't find file %s in ISO image\n", path);
            return;
        case PathResolution::TreesDiffer:
            Print(
                "Error: Path %s is ambiguous: it names different files in the ISO 9660 and "
                "the Joliet tree\n",
                path);
            return;
        case PathResolution::SharedData:
            PrintSharedData(path);
            return;
        case PathResolution::SeveralInIso:
        case PathResolution::SeveralInJoliet:
            Print(
                "Error: Path %s is ambiguous: more than one record of the %s tree may be its "
                "file\n",
                path, resolution == PathResolution::SeveralInIso ? "ISO 9660" : "Joliet");
            return;
    }
}

namespace {

// The search of FindDataRecords: every directory of one tree, within the bounds of the
// search for a counterpart.
struct DataWalk {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    DataRecords* Found = nullptr;
    DataRecordSearch Result = DataRecordSearch::Complete;
    std::size_t Sectors = 0;
};

void WalkForData(File& image, const DirectoryRecord& directory, std::size_t depth, DataWalk& walk) {
    walk.Sectors += (std::size_t{directory.DataLength()} + SectorSize - 1) / SectorSize;
    if (depth > MaxWalkDepth || walk.Sectors > MaxWalkSectors) {
        walk.Result = DataRecordSearch::TooMany;
        return;
    }
    const ScanEnd end = ScanDirectory(
        image, directory, true,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            DirectoryRecord record;
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                        record.Bytes.begin());
            if (record.IsDirectory()) {
                if (!IsDotOrDotDot(buffer, i)) WalkForData(image, record, depth + 1, walk);
            } else if (record.ExtentLocation() == walk.Extent &&
                       record.DataLength() == walk.Length) {
                DataRecords& found = *walk.Found;
                std::int64_t position = 0;
                if (!SectorPosition(sector, static_cast<std::uint32_t>(i), position)) {
                    walk.Result = DataRecordSearch::Broken;
                } else if (std::find(found.Positions, found.Positions + found.Count, position) ==
                           found.Positions + found.Count) {
                    if (found.Count == MaxDataRecords) {
                        walk.Result = DataRecordSearch::TooMany;
                    } else {
                        found.Positions[found.Count] = position;
                        found.Records[found.Count++] = record;
                    }
                }
            }
            return walk.Result != DataRecordSearch::Complete;
        });
    if (end == ScanEnd::Broken && walk.Result == DataRecordSearch::Complete)
        walk.Result = DataRecordSearch::Broken;
}

}  // namespace

DataRecordSearch FindDataRecords(File& image, std::uint32_t extent, std::uint32_t length,
                                 DataRecords& found) {
    found.Count = 0;
    DataWalk walk;
    walk.Extent = extent;
    walk.Length = length;
    walk.Found = &found;
    for (const auto& [has, descriptor] :
         {std::pair{Descriptors.HasJoliet, &Descriptors.Joliet},
          std::pair{Descriptors.HasPrimary, &Descriptors.Primary}}) {
        if (!IsSet(has)) continue;
        DirectoryRecord root;
        std::copy_n(descriptor->begin() + Vd::RootRecord, Dr::FixedSize, root.Bytes.begin());
        WalkForData(image, root, 0, walk);
        if (walk.Result != DataRecordSearch::Complete) return walk.Result;
    }
    return DataRecordSearch::Complete;
}

void ForgetLookupState() {
    rockRidgeMemo = RockRidgeMemo{};
    for (Counterpart& c : counterparts) c = Counterpart{};
    nextCounterpart = 0;
}

}  // namespace varnokt
