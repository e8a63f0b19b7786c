#include "DirectoryIndex.h"

#include <algorithm>

#include "State.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

using index::Directory;
using index::DirectoryState;
using index::Entry;
using index::Range;
using index::SectorSlot;

inline constexpr std::uint32_t LinkMask = 0x00FFFFFF;
inline constexpr std::uint32_t InExtentChain = 0x80000000;
// No record begins at byte 2047: its fixed part would not fit.
inline constexpr std::uint32_t Dead = 0xFFFFFFFF;
static_assert(IndexEntries <= LinkMask);

constexpr std::uint32_t PlaceOf(std::uint32_t sector, std::size_t index) {
    return sector << 11 | static_cast<std::uint32_t>(index);
}
constexpr std::uint32_t SectorOf(std::uint32_t place) {
    return place >> 11;
}
constexpr std::uint32_t IndexOf(std::uint32_t place) {
    return place & 0x7FF;
}
// A directory has at most 2^21 sectors (its data length is 32 bits).
static_assert(PlaceOf((0xFFFFFFFFU + SectorSize - 1) / SectorSize - 1, SectorSize - 1) == Dead);

constexpr std::uint32_t NameTag(std::uint32_t hash) {
    return hash >> 24;
}
constexpr std::uint32_t ExtentTag(std::uint32_t hash) {
    return hash >> 25;
}

// The storage, kept in the layer's state.
DirectoryIndexState& state = Iso9660Layer.Index;
Entry (&entries)[IndexEntries] = state.Entries;
std::uint32_t (&buckets)[IndexBuckets] = state.Buckets;
SectorSlot (&slots)[IndexSectors] = state.Slots;
Directory (&directories)[IndexDirectories] = state.Directories;
std::size_t& entryCount = state.EntryCount;
std::size_t& bucketCount = state.BucketCount;
std::size_t& slotCount = state.SlotCount;
std::size_t& directoryCount = state.DirectoryCount;
std::uint16_t (&keySlots)[index::KeySlots] = state.KeySlots;
Range (&ranges)[IndexDirectories] = state.Ranges;
std::size_t& rangeCount = state.RangeCount;

// The link of entry e in a name chain (byName) or the extent chain, and its change.
std::uint32_t LinkOf(std::uint32_t e, bool byName) {
    return (byName ? entries[e].NameNext : entries[e].ExtentNext) & LinkMask;
}
void SetLink(std::uint32_t e, bool byName, std::uint32_t to) {
    std::uint32_t& link = byName ? entries[e].NameNext : entries[e].ExtentNext;
    link = (link & ~LinkMask) | to;
}

// Adds entry e as the newest of the ring whose head is `head`.
void Append(std::uint32_t& head, std::uint32_t e, bool byName) {
    if (head == 0) {
        SetLink(e, byName, e);
    } else {
        SetLink(e, byName, LinkOf(head, byName));
        SetLink(head, byName, e);
    }
    head = e;
}

// Takes entry e, whose predecessor in the ring is `before`, out of it.
void Unlink(std::uint32_t& head, std::uint32_t before, std::uint32_t e, bool byName) {
    if (before == e) {
        head = 0;
        return;
    }
    SetLink(before, byName, LinkOf(e, byName));
    if (head == e) head = before;
}

std::size_t KeySlotOf(std::uint32_t extent, std::uint32_t length, DirectoryTree tree) {
    const std::uint64_t key = (std::uint64_t{extent} << 32 | length) ^
                              (tree == DirectoryTree::Joliet ? 0x5A5A5A5A5A5A5A5AULL : 0);
    return MixBits(key) % index::KeySlots;
}

void RemoveRange(const Directory& directory) {
    const auto self = static_cast<std::uint16_t>(&directory - directories);
    for (std::size_t r = 0; r < rangeCount; ++r) {
        if (ranges[r].Directory != self) continue;
        std::copy(ranges + r + 1, ranges + rangeCount, ranges + r);
        --rangeCount;
        return;
    }
}

// From now on the plain scan searches it; its storage is not given back.
void LeaveToScan(Directory& directory) {
    if (directory.State == DirectoryState::Indexed) RemoveRange(directory);
    directory.State = DirectoryState::Scanned;
}

// Takes in a directory the first time a lookup searches it. nullptr when the scan
// searches it: the index is off or full, the directory is empty, or it shares a sector
// with one that is indexed.
Directory* DirectoryFor(const DirectoryRecord& record, DirectoryTree tree) {
    const std::uint32_t extent = record.ExtentLocation();
    const std::uint32_t length = record.DataLength();
    if (state.Off || length == 0) return nullptr;
    if (entryCount == 0) entryCount = 1;  // entry 0 ends a chain
    std::size_t key = KeySlotOf(extent, length, tree);
    for (; keySlots[key] != 0; key = (key + 1) % index::KeySlots) {
        Directory& known = directories[keySlots[key] - 1];
        if (known.Extent == extent && known.Length == length && known.Tree == tree) {
            return known.State == DirectoryState::Indexed ? &known : nullptr;
        }
    }
    if (directoryCount == IndexDirectories) return nullptr;
    Directory& directory = directories[directoryCount];
    directory = Directory{extent, length, tree};
    keySlots[key] = static_cast<std::uint16_t>(++directoryCount);

    const std::uint32_t sectors =
        static_cast<std::uint32_t>((std::uint64_t{length} + SectorSize - 1) / SectorSize);
    std::size_t heads = 16;
    while (heads < length / IndexBytesPerBucket && heads < IndexBuckets) heads <<= 1;
    if (slotCount + sectors > IndexSectors || bucketCount + 2 * heads > IndexBuckets) {
        return nullptr;
    }
    const std::int64_t first = extent;
    const std::int64_t end = first + sectors;
    const Range* after =
        std::upper_bound(ranges, ranges + rangeCount, first,
                         [](std::int64_t at, const Range& r) { return at < r.First; });
    const std::size_t at = static_cast<std::size_t>(after - ranges);
    if ((at > 0 && ranges[at - 1].End > first) || (at < rangeCount && ranges[at].First < end)) {
        return nullptr;
    }
    std::copy_backward(ranges + at, ranges + rangeCount, ranges + rangeCount + 1);
    ranges[at] = Range{first, end, static_cast<std::uint16_t>(directoryCount - 1)};
    ++rangeCount;

    directory.State = DirectoryState::Indexed;
    directory.FirstSlot = static_cast<std::uint32_t>(slotCount);
    directory.Sectors = sectors;
    slotCount += sectors;
    directory.FirstBucket = static_cast<std::uint32_t>(bucketCount);
    directory.BucketMask = static_cast<std::uint32_t>(heads - 1);
    std::fill_n(buckets + bucketCount, 2 * heads, 0U);
    bucketCount += 2 * heads;
    directory.Remaining = length;
    return &directory;
}

// The indexed directory that holds the sector, and the sector's number in it.
Directory* DirectoryHolding(std::int64_t sector, std::uint32_t& relative) {
    const Range* after =
        std::upper_bound(ranges, ranges + rangeCount, sector,
                         [](std::int64_t at, const Range& r) { return at < r.First; });
    if (after == ranges) return nullptr;
    const Range& range = after[-1];
    if (sector >= range.End) return nullptr;
    relative = static_cast<std::uint32_t>(sector - range.First);
    return &directories[range.Directory];
}

// The sector and those behind it are to be walked again.
void Rewind(Directory& directory, std::uint32_t relative) {
    if (relative >= directory.Frontier) return;
    for (std::uint32_t r = relative; r < directory.Frontier; ++r) {
        const SectorSlot& slot = slots[directory.FirstSlot + r];
        for (std::uint32_t e = slot.First; e < slot.First + slot.Count; ++e)
            entries[e].Place = Dead;
    }
    directory.Remaining = slots[directory.FirstSlot + relative].Remaining;
    directory.Frontier = relative;
    directory.Done = false;
    directory.Broken = false;
}

// What a walk looks for besides indexing.
struct Query {
    bool ByName = true;
    std::uint32_t Hash = 0;
    RecordMatcher Matches;
};

struct RecordNames {
    Directory* Into;
    std::uint32_t Place;
    std::uint32_t ExtentHash;
    const Query* Wanted;
    bool First = true;
    bool Full = false;
    bool Candidate = false;  // a name has the hash looked for
};

void AddName(void* context, const std::uint8_t* name, std::size_t length) {
    auto& names = *static_cast<RecordNames*>(context);
    if (names.Full) return;
    if (entryCount == IndexEntries) {
        names.Full = true;
        return;
    }
    const std::uint32_t hash = ComparisonHash(name, length);
    Directory& directory = *names.Into;
    const std::uint32_t mask = directory.BucketMask;
    const auto e = static_cast<std::uint32_t>(entryCount++);
    entries[e] = Entry{NameTag(hash) << 24, 0, names.Place};
    Append(buckets[directory.FirstBucket + (hash & mask)], e, true);
    if (names.First) {
        entries[e].ExtentNext = InExtentChain | ExtentTag(names.ExtentHash) << 24;
        Append(buckets[directory.FirstBucket + mask + 1 + (names.ExtentHash & mask)], e, false);
        names.First = false;
    }
    if (names.Wanted != nullptr && names.Wanted->ByName && hash == names.Wanted->Hash) {
        names.Candidate = true;
    }
}

// Walks the directory's next sector as the plain scan walks it, indexing every record,
// and notes in match the first record that the query accepts (-1 when none). False when
// the storage is full.
bool WalkSector(File& image, Directory& directory, const SectorBuffer& buffer, const Query& wanted,
                int& match) {
    SectorSlot& slot = slots[directory.FirstSlot + directory.Frontier];
    slot = SectorSlot{static_cast<std::uint32_t>(entryCount), directory.Remaining, 0, false};
    std::int64_t remaining = directory.Remaining;
    std::size_t i = 0;
    bool broken = false;
    // The plain scan stops at a broken record and finds nothing further on.
    for (std::size_t length;
         (length = NextRecordAt(SectorView{buffer}, i, remaining, broken)) != 0;) {
        const DirectoryRecord fixed = DirectoryRecord::At(SectorView{buffer}, i);
        const std::uint32_t extentHash = ExtentHash(fixed.ExtentLocation(), fixed.DataLength());
        RecordNames names{&directory, PlaceOf(directory.Frontier, i), extentHash, &wanted};
        ForEachComparisonName(image, SectorView{buffer}, i, directory.Tree,
                              [&names](const std::uint8_t* name, std::size_t nameLength) {
                                  AddName(&names, name, nameLength);
                              });
        if (names.Full) return false;
        if (match < 0 && wanted.Matches.Matches != nullptr) {
            const bool candidate = wanted.ByName ? names.Candidate : extentHash == wanted.Hash;
            if (candidate && wanted.Matches.Matches(wanted.Matches.Context, buffer, i)) {
                match = static_cast<int>(i);
            }
        }
        i += length;
        remaining -= static_cast<std::int64_t>(length);
    }
    slot.Count = static_cast<std::uint16_t>(entryCount - slot.First);
    slot.Clean = !broken && slot.Remaining >= SectorSize;
    directory.Remaining = static_cast<std::uint32_t>(remaining);
    ++directory.Frontier;
    directory.Broken = broken;
    directory.Done = broken || remaining == 0 || directory.Frontier >= directory.Sectors;
    return true;
}

// How a walk of the sectors not walked yet ended.
enum class Frontier : std::uint8_t {
    Matched,     // at a record that the query accepts: hit
    Ended,       // the directory's end, or a broken record
    Unreadable,  // a sector that cannot be read: walked again by the next lookup
    Full,        // the storage is full: the directory is left to the scan
};

// The directory's sectors from its frontier on, walked as the plain scan walks them and
// indexed, up to the first record that the query's matcher accepts (with none, to the
// end). Naming a record may read the image, which a cached view does not outlive: each
// sector is walked in a copy of its own.
Frontier WalkFrontier(File& image, Directory& directory, const Query& wanted, IndexHit& hit) {
    SectorBuffer copy{};
    while (!directory.Done) {
        const std::int64_t sector = std::int64_t{directory.Extent} + directory.Frontier;
        const SectorBuffer* view = ViewSector(image, copy, sector);
        if (view == nullptr) return Frontier::Unreadable;
        if (view != &copy) copy = *view;
        int match = -1;
        if (!WalkSector(image, directory, copy, wanted, match)) {
            LeaveToScan(directory);
            return Frontier::Full;
        }
        if (match >= 0) {
            const auto at = static_cast<std::size_t>(match);
            hit.Sector = sector;
            hit.Index = static_cast<std::uint32_t>(at);
            hit.Record = DirectoryRecord::At(SectorView{copy}, at);
            return Frontier::Matched;
        }
    }
    return Frontier::Ended;
}

// The live entries of the chain of the hash (by name or by extent) that carry its tag,
// oldest first: for a name chain, in the order of the directory. visit(entry) returns
// true to stop, and then so does this. Dead entries at the front of the chain are taken
// out as the walk meets them.
template <typename Visit>
bool ForEachInChain(Directory& directory, bool byName, std::uint32_t hash, Visit&& visit) {
    const std::uint32_t mask = directory.BucketMask;
    std::uint32_t& head = buckets[directory.FirstBucket + (byName ? 0 : mask + 1) + (hash & mask)];
    for (std::uint32_t before = head; head != 0;) {
        const std::uint32_t e = LinkOf(before, byName);
        const Entry& entry = entries[e];
        const bool last = e == head;
        if (entry.Place == Dead && before == head) {
            Unlink(head, before, e, byName);
            if (last) return false;
            continue;
        }
        const bool tagged = byName ? entry.NameNext >> 24 == NameTag(hash)
                                   : (entry.ExtentNext >> 24 & 0x7F) == ExtentTag(hash);
        if (entry.Place != Dead && tagged && visit(entry)) return true;
        if (last) return false;
        before = e;
    }
    return false;
}

IndexAnswer FindIndexed(File& image, const DirectoryRecord& record, DirectoryTree tree,
                        const Query& wanted, IndexHit& hit) {
    Directory* directory = DirectoryFor(record, tree);
    if (directory == nullptr) return IndexAnswer::Unindexed;

    // The records walked so far come first in the directory: the first of them that
    // matches is the one the scan would find.
    SectorBuffer spare{};
    bool unreadable = false;
    const bool found =
        ForEachInChain(*directory, wanted.ByName, wanted.Hash, [&](const Entry& entry) {
            const std::int64_t sector = std::int64_t{directory->Extent} + SectorOf(entry.Place);
            const SectorBuffer* view = ViewSector(image, spare, sector);
            // A sector read before that cannot be read now: the scan decides.
            if (view == nullptr) return unreadable = true;
            const std::size_t at = IndexOf(entry.Place);
            if (RecordLengthAt(SectorView{*view}, at) == 0 ||
                !wanted.Matches.Matches(wanted.Matches.Context, *view, at))
                return false;
            hit = IndexHit{sector, static_cast<std::uint32_t>(at),
                           DirectoryRecord::At(SectorView{*view}, at)};
            return true;
        });
    if (unreadable) return IndexAnswer::Unindexed;
    if (found) return IndexAnswer::Found;

    // Then the records not walked yet.
    switch (WalkFrontier(image, *directory, wanted, hit)) {
        case Frontier::Matched:
            return IndexAnswer::Found;
        case Frontier::Unreadable:
            return IndexAnswer::Broken;
        case Frontier::Full:
            return IndexAnswer::Unindexed;
        case Frontier::Ended:
            break;
    }
    return directory->Broken ? IndexAnswer::Broken : IndexAnswer::NotFound;
}

// The whole directory walked, then the live entries of the chain that carry the hash's
// tag, by their place in the directory, each record once.
IndexAnswer FindCandidates(File& image, const DirectoryRecord& record, DirectoryTree tree,
                           bool byName, std::uint32_t hash, IndexCandidates& out) {
    out.Count = 0;
    out.Broken = false;
    Directory* directory = DirectoryFor(record, tree);
    if (directory == nullptr) return IndexAnswer::Unindexed;
    IndexHit unused;
    switch (WalkFrontier(image, *directory, Query{byName, hash, RecordMatcher{}}, unused)) {
        case Frontier::Full:
            return IndexAnswer::Unindexed;
        case Frontier::Unreadable:
            out.Broken = true;  // the scan ends here too, with the records before it
            break;
        case Frontier::Matched:
        case Frontier::Ended:
            break;
    }
    if (directory->Broken) out.Broken = true;
    std::uint32_t places[MaxIndexCandidates];
    std::size_t count = 0;
    bool tooMany = false;
    ForEachInChain(*directory, byName, hash, [&](const Entry& entry) {
        if (std::find(places, places + count, entry.Place) != places + count) return false;
        if (count == MaxIndexCandidates) return tooMany = true;
        places[count++] = entry.Place;
        return false;
    });
    if (tooMany) return IndexAnswer::Unindexed;
    std::sort(places, places + count);
    for (std::size_t k = 0; k < count; ++k) {
        out.Sector[k] = std::int64_t{directory->Extent} + SectorOf(places[k]);
        out.Index[k] = IndexOf(places[k]);
    }
    out.Count = count;
    return IndexAnswer::Found;
}

// The live entry of the record at index of the slot's sector that is in the extent
// chain, 0 when there is none; any when extentOnly is false.
std::uint32_t EntryAt(const SectorSlot& slot, std::uint32_t index, bool extentOnly) {
    for (std::uint32_t e = slot.First; e < slot.First + slot.Count; ++e) {
        if (entries[e].Place == Dead || IndexOf(entries[e].Place) != index) continue;
        if (!extentOnly || (entries[e].ExtentNext & InExtentChain) != 0) return e;
    }
    return 0;
}

}  // namespace

std::uint32_t ComparisonHash(const std::uint8_t* name, std::size_t length) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= name[i];
        h *= 0x100000001B3ULL;
    }
    return MixBits(h ^ length);
}

std::uint32_t ExtentHash(std::uint32_t extent, std::uint32_t length) {
    return MixBits(std::uint64_t{extent} << 32 | length);
}

IndexAnswer FindIndexedName(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                            std::uint32_t nameHash, RecordMatcher matches, IndexHit& hit) {
    return FindIndexed(image, directory, tree, Query{true, nameHash, matches}, hit);
}

IndexAnswer FindIndexedNameCandidates(File& image, const DirectoryRecord& directory,
                                      DirectoryTree tree, std::uint32_t nameHash,
                                      IndexCandidates& out) {
    return FindCandidates(image, directory, tree, true, nameHash, out);
}

IndexAnswer FindIndexedExtentCandidates(File& image, const DirectoryRecord& directory,
                                        DirectoryTree tree, std::uint32_t extent,
                                        std::uint32_t length, IndexCandidates& out) {
    return FindCandidates(image, directory, tree, false, ExtentHash(extent, length), out);
}

void NoteRecordDeleted(std::int64_t sector, std::uint32_t index, std::uint32_t length) {
    state.Announced = false;
    std::uint32_t relative = 0;
    Directory* directory = DirectoryHolding(sector, relative);
    if (directory == nullptr || relative >= directory->Frontier) return;
    const SectorSlot& slot = slots[directory->FirstSlot + relative];
    // Otherwise the write walks the sector again.
    if (!slot.Clean || EntryAt(slot, index, false) == 0) return;
    for (std::uint32_t e = slot.First; e < slot.First + slot.Count; ++e) {
        Entry& entry = entries[e];
        if (entry.Place == Dead) continue;
        if (IndexOf(entry.Place) == index) {
            entry.Place = Dead;
        } else if (IndexOf(entry.Place) > index) {
            entry.Place -= length;
        }
    }
    state.Announced = true;
    state.AnnouncedSector = sector;
}

void NoteRecordRelinked(std::int64_t sector, std::uint32_t index, const DirectoryRecord& before,
                        const DirectoryRecord& after) {
    state.Announced = false;
    std::uint32_t relative = 0;
    Directory* directory = DirectoryHolding(sector, relative);
    if (directory == nullptr || relative >= directory->Frontier) return;
    const std::uint32_t e = EntryAt(slots[directory->FirstSlot + relative], index, true);
    if (e == 0) return;
    const std::uint32_t mask = directory->BucketMask;
    const std::uint32_t extentHeads = directory->FirstBucket + mask + 1;
    std::uint32_t& from =
        buckets[extentHeads + (ExtentHash(before.ExtentLocation(), before.DataLength()) & mask)];
    if (from == 0) return;  // not where its extent says: walk it again
    std::uint32_t previous = from;
    while (LinkOf(previous, false) != e) {
        previous = LinkOf(previous, false);
        if (previous == from) return;
    }
    Unlink(from, previous, e, false);
    // The candidates of an extent are sorted by place: its chain needs no order.
    const std::uint32_t hash = ExtentHash(after.ExtentLocation(), after.DataLength());
    entries[e].ExtentNext = InExtentChain | ExtentTag(hash) << 24;
    Append(buckets[extentHeads + (hash & mask)], e, false);
    state.Announced = true;
    state.AnnouncedSector = sector;
}

void NoteSectorWrite(std::int64_t sector) {
    if (state.Announced && sector == state.AnnouncedSector) {
        state.Announced = false;
        return;
    }
    state.Announced = false;
    std::uint32_t relative = 0;
    if (Directory* directory = DirectoryHolding(sector, relative)) Rewind(*directory, relative);
}

void DirectoryIndexState::Forget() {
    // What was used is given out again from its start: only the keys must be zeros.
    if (DirectoryCount > 0) std::fill(std::begin(KeySlots), std::end(KeySlots), std::uint16_t{0});
    EntryCount = 1;
    BucketCount = 0;
    SlotCount = 0;
    DirectoryCount = 0;
    RangeCount = 0;
    Announced = false;
}

void ForgetDirectoryIndex() {
    state.Forget();
}

void UseDirectoryIndex(bool on) {
    state.Off = !on;
    state.Forget();
}

}  // namespace varnokt
