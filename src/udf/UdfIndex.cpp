#include "UdfIndex.h"

#include <algorithm>
#include <cstring>

#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// One FID walked so far: its place in the directory's stream and the link of its hash
// chain (a name chain or a data chain).
struct IndexEntry {
    std::uint32_t Next;  // low 24 bits: the next entry; high 8 bits: of the hash
    std::uint32_t Position;
};
static_assert(sizeof(IndexEntry) == 8);
inline constexpr std::uint32_t LinkMask = 0x00FFFFFF;
static_assert(UdfIndexEntries <= LinkMask);
// No FID begins in the last bytes of a directory's stream of 4 GiB.
inline constexpr std::uint32_t Dead = 0xFFFFFFFF;

// Scanned: the plain scan searches it, for good.
enum class DirectoryState : std::uint8_t { Scanned, Indexed };

struct IndexedDirectory {
    std::int64_t Sector = 0;  // of its File Entry
    std::uint64_t Size = 0;
    DirectoryState State = DirectoryState::Scanned;
    bool Done = false;    // walked to its end, or to a FID that does not check
    bool Broken = false;  // walked to a FID that does not check
    bool HasData = false;
    std::uint32_t NameBuckets = 0;
    std::uint32_t DataBuckets = 0;
    std::uint32_t Mask = 0;
    std::uint32_t Frontier = 0;  // where the walk goes on
    // The sectors its FIDs stand in (besides its File Entry), and those of the File Entries read
    // for the data index.
    std::int64_t First = 0, Last = -1;
    std::int64_t EntriesFirst = 0, EntriesLast = -1;
};

IndexEntry entries[UdfIndexEntries];
std::uint32_t buckets[UdfIndexBuckets];
IndexedDirectory directories[UdfIndexDirectories];
std::size_t entryCount = 1;  // entry 0 ends a chain
std::size_t bucketCount = 0;
std::size_t directoryCount = 0;
// Directories by File Entry sector.
SectorSlots<11, std::uint16_t> keySlots;
static_assert(UdfIndexDirectories <= decltype(keySlots)::Room);
// Directories' File Entries as ReadEntry read them, by the block of the ICB.
inline constexpr std::size_t RememberedEntries = 4;
struct RememberedEntry {
    bool Used = false;
    std::uint32_t Block = 0;
    Entry Read;
};
RememberedEntry remembered[RememberedEntries];
std::size_t nextRemembered = 0;
// The sectors of the write announced, which the change notice passes over.
std::int64_t announced[2] = {-1, -1};

std::uint32_t Fnv(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t h = 2166136261U;
    for (std::size_t i = 0; i < count; ++i) h = (h ^ bytes[i]) * 16777619U;
    return MixBits(h);
}

// The hash of a component as JolietNameIs takes it.
std::uint32_t ComponentHash(const char* component) {
    std::uint8_t folded[ComponentSize];
    std::size_t n = 0;
    for (; component[n] != '\0' && n < ComponentSize; ++n)
        folded[n] = Fold(static_cast<std::uint8_t>(component[n]));
    return Fnv(folded, n);
}

// The hash of a FID's name (count UCS-2 characters) in the same form: narrowed, folded,
// cut at the version suffix and the one trailing dot.
std::uint32_t NameHash(const std::uint8_t* ucs2, std::size_t count) {
    const std::size_t k = CompareLengthUcs2(ucs2, count);
    std::uint8_t narrow[MaxNameCharacters];
    for (std::size_t j = 0; j < k; ++j) {
        if (ucs2[2 * j] == 0 && ucs2[2 * j + 1] < 0x80) {
            narrow[j] = ucs2[2 * j + 1];
        } else {
            JolietToCp866(narrow + j, ucs2 + 2 * j, 1);
        }
        narrow[j] = Fold(narrow[j]);
    }
    return Fnv(narrow, k);
}

std::uint32_t DataHash(std::int64_t sector) {
    return MixBits(static_cast<std::uint64_t>(sector) ^ 0x9E3779B97F4A7C15ULL);
}

constexpr std::uint32_t HashTag(std::uint32_t hash) {
    return hash >> 24;
}

// ---------------------------------------------------------------------------------
// The plain scan, for a directory the index does not hold and for the index turned off.

bool NameIs(const FidIterator& fids, const char* component) {
    std::uint8_t name[2 * MaxNameCharacters];
    const std::size_t characters = fids.Name(name);
    return characters != 0 && JolietNameIs(name, 2 * characters, component);
}

// A file's FID whose data begins at the sector.
bool DataIs(File& image, const FidIterator& fids, std::int64_t sector) {
    if (!fids.Named() || (fids.Characteristics() & Fid::Directory) != 0) return false;
    Entry entry;
    return ReadEntry(image, fids.Icb(), entry) == EntryRead::Ok && !entry.Directory &&
           DataBeginsAt(entry, sector);
}

UdfWalk ScanName(File& image, const Entry& directory, const char* component, FidIterator& fids) {
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::End) return UdfWalk::NotFound;
        if (step == FidStep::Damaged) return UdfWalk::Damaged;
        if (fids.Named() && NameIs(fids, component)) return UdfWalk::Found;
    }
}

UdfWalk ScanData(File& image, const Entry& directory, std::int64_t sector, FidIterator& fids,
                 int& count) {
    count = 0;
    std::uint64_t first = 0;
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::Damaged) return UdfWalk::Damaged;
        if (step == FidStep::End) break;
        if (DataIs(image, fids, sector) && count++ == 0) first = fids.Position;
        count = std::min(count, 2);
    }
    if (count == 0) return UdfWalk::NotFound;
    return InitFids(image, directory, first, fids) == FidStep::Ok ? UdfWalk::Found
                                                                  : UdfWalk::Damaged;
}

// ---------------------------------------------------------------------------------
// The index.

IndexedDirectory* Known(std::int64_t sector) {
    const std::int64_t k =
        keySlots.Find(sector, [&](std::size_t i) { return directories[i].Sector == sector; });
    return k < 0 ? nullptr : &directories[k];
}

// Takes in a directory the first time a lookup searches it. nullptr when the scan
// searches it: the index is off or full, or the directory was left to it.
IndexedDirectory* DirectoryFor(const Entry& directory) {
    if (!UdfState.IndexOn || directory.Size == 0) return nullptr;
    if (IndexedDirectory* known = Known(directory.Sector)) {
        return known->State == DirectoryState::Indexed && known->Size == directory.Size ? known
                                                                                        : nullptr;
    }
    if (directoryCount == UdfIndexDirectories || !keySlots.Insert(directory.Sector, directoryCount))
        return nullptr;
    IndexedDirectory& d = directories[directoryCount++];
    d = IndexedDirectory{};
    d.Sector = directory.Sector;
    d.Size = directory.Size;
    std::size_t heads = 16;
    while (heads < directory.Size / UdfBytesPerBucket && heads < UdfIndexBuckets) heads <<= 1;
    // Positions are 32 bits; the data buckets are taken when first asked for.
    if (directory.Size >= Dead || bucketCount + 2 * heads > UdfIndexBuckets) return nullptr;
    d.Mask = static_cast<std::uint32_t>(heads - 1);
    d.NameBuckets = static_cast<std::uint32_t>(bucketCount);
    std::fill_n(buckets + bucketCount, heads, 0U);
    bucketCount += heads;
    d.First = directory.Extents[0].Sector;
    d.Last = d.First;
    for (std::uint16_t e = 0; e < directory.Count; ++e) {
        const Extent& x = directory.Extents[e];
        const std::int64_t end =
            x.Sector +
            static_cast<std::int64_t>((std::uint64_t{x.Start} + x.Length + SectorSize - 1) /
                                      SectorSize) -
            1;
        d.First = std::min(d.First, x.Sector);
        d.Last = std::max(d.Last, end);
    }
    d.State = DirectoryState::Indexed;
    return &d;
}

bool Add(std::uint32_t& head, std::uint32_t hash, std::uint32_t position) {
    if (entryCount == UdfIndexEntries) return false;
    const auto e = static_cast<std::uint32_t>(entryCount++);
    entries[e] = IndexEntry{HashTag(hash) << 24 | head, position};
    head = e;
    return true;
}

// Walks on from the frontier, indexing every named FID, up to the one whose name is the
// component (nullptr: to the end). False when the storage is full.
bool WalkOn(File& image, IndexedDirectory& d, const Entry& directory, const char* component,
            std::uint32_t wanted, FidIterator& fids, UdfWalk& walk) {
    walk = UdfWalk::NotFound;
    if (d.Done) {
        walk = d.Broken ? UdfWalk::Damaged : UdfWalk::NotFound;
        return true;
    }
    std::uint8_t name[2 * MaxNameCharacters];
    for (FidStep step = InitFids(image, directory, d.Frontier, fids);;
         step = AdvanceFids(image, fids)) {
        if (step != FidStep::Ok) {
            d.Done = true;
            d.Broken = step == FidStep::Damaged;
            walk = d.Broken ? UdfWalk::Damaged : UdfWalk::NotFound;
            return true;
        }
        if (!fids.Named()) continue;
        const std::size_t characters = fids.Name(name);
        const std::uint32_t hash = NameHash(name, characters);
        const auto position = static_cast<std::uint32_t>(fids.Position);
        if (!Add(buckets[d.NameBuckets + (hash & d.Mask)], hash, position)) return false;
        d.Frontier = position + fids.Length;
        if (component != nullptr && hash == wanted && characters != 0 &&
            JolietNameIs(name, 2 * characters, component)) {
            walk = UdfWalk::Found;
            return true;
        }
    }
}

void LeaveToScan(IndexedDirectory& d) {
    d.State = DirectoryState::Scanned;
}

// The data index of a directory walked to its end: the sector where each file's data
// begins, from its File Entry. False when the storage is full.
bool IndexData(File& image, IndexedDirectory& d, const Entry& directory, FidIterator& fids) {
    const auto heads = std::size_t{d.Mask} + 1;
    if (bucketCount + heads > UdfIndexBuckets) return false;
    d.DataBuckets = static_cast<std::uint32_t>(bucketCount);
    std::fill_n(buckets + bucketCount, heads, 0U);
    bucketCount += heads;
    d.EntriesFirst = 0;
    d.EntriesLast = -1;
    Entry entry;
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::End) break;
        if (step == FidStep::Damaged) return false;  // changed since the walk
        if (!fids.Named() || (fids.Characteristics() & Fid::Directory) != 0 ||
            ReadEntry(image, fids.Icb(), entry) != EntryRead::Ok || entry.Directory ||
            entry.Embedded || entry.Count == 0) {
            continue;
        }
        if (d.EntriesLast < d.EntriesFirst) {
            d.EntriesFirst = d.EntriesLast = entry.Sector;
        } else {
            d.EntriesFirst = std::min(d.EntriesFirst, entry.Sector);
            d.EntriesLast = std::max(d.EntriesLast, entry.Sector);
        }
        const std::uint32_t hash = DataHash(entry.Extents[0].Sector);
        if (!Add(buckets[d.DataBuckets + (hash & d.Mask)], hash,
                 static_cast<std::uint32_t>(fids.Position))) {
            return false;
        }
    }
    d.HasData = true;
    return true;
}

}  // namespace

UdfWalk FindUdfName(File& image, const Entry& directory, const char* component, FidIterator& fids) {
    IndexedDirectory* d = DirectoryFor(directory);
    if (d == nullptr) return ScanName(image, directory, component, fids);
    const std::size_t length = std::strlen(component);
    if (length == 0 || length >= ComponentSize) return ScanName(image, directory, component, fids);
    const std::uint32_t hash = ComponentHash(component);
    // The first of the FIDs walked so far that has the name; they come before any further on.
    std::uint32_t best = Dead;
    for (std::uint32_t e = buckets[d->NameBuckets + (hash & d->Mask)]; e != 0;
         e = entries[e].Next & LinkMask) {
        const IndexEntry& entry = entries[e];
        if (entry.Next >> 24 != HashTag(hash) || entry.Position == Dead || entry.Position >= best)
            continue;
        if (InitFids(image, directory, entry.Position, fids) == FidStep::Ok && fids.Named() &&
            NameIs(fids, component)) {
            best = entry.Position;
        }
    }
    if (best != Dead) {
        return InitFids(image, directory, best, fids) == FidStep::Ok ? UdfWalk::Found
                                                                     : UdfWalk::Damaged;
    }
    UdfWalk walk = UdfWalk::NotFound;
    if (!WalkOn(image, *d, directory, component, hash, fids, walk)) {
        LeaveToScan(*d);
        return ScanName(image, directory, component, fids);
    }
    return walk;
}

UdfWalk FindUdfData(File& image, const Entry& directory, std::int64_t sector, FidIterator& fids,
                    int& count) {
    count = 0;
    IndexedDirectory* d = DirectoryFor(directory);
    if (d == nullptr) return ScanData(image, directory, sector, fids, count);
    UdfWalk walk = UdfWalk::NotFound;
    if (!WalkOn(image, *d, directory, nullptr, 0, fids, walk) ||
        (!d->HasData && !IndexData(image, *d, directory, fids))) {
        LeaveToScan(*d);
        return ScanData(image, directory, sector, fids, count);
    }
    if (d->Broken) return UdfWalk::Damaged;
    const std::uint32_t hash = DataHash(sector);
    std::uint32_t first = Dead;
    std::uint32_t other = Dead;
    for (std::uint32_t e = buckets[d->DataBuckets + (hash & d->Mask)]; e != 0;
         e = entries[e].Next & LinkMask) {
        const IndexEntry& entry = entries[e];
        if (entry.Next >> 24 != HashTag(hash) || entry.Position == Dead ||
            entry.Position == first || entry.Position == other) {
            continue;
        }
        if (InitFids(image, directory, entry.Position, fids) != FidStep::Ok ||
            !DataIs(image, fids, sector)) {
            continue;
        }
        if (entry.Position < first) {
            other = first;
            first = entry.Position;
        } else if (entry.Position < other) {
            other = entry.Position;
        }
    }
    count = first == Dead ? 0 : other == Dead ? 1 : 2;
    if (count == 0) return UdfWalk::NotFound;
    return InitFids(image, directory, first, fids) == FidStep::Ok ? UdfWalk::Found
                                                                  : UdfWalk::Damaged;
}

EntryRead ReadDirectoryEntry(File& image, const std::uint8_t* icb, Entry& entry) {
    const std::uint32_t block = Le32(icb + Ad::Location);
    const bool memo = UdfState.IndexOn && Le16(icb + Ad::Partition) == 0;
    if (memo) {
        for (const RememberedEntry& r : remembered) {
            if (r.Used && r.Block == block) {
                entry = r.Read;
                return EntryRead::Ok;
            }
        }
    }
    const EntryRead read = ReadEntry(image, icb, entry);
    if (memo && read == EntryRead::Ok && entry.Directory) {
        RememberedEntry& r = remembered[nextRemembered];
        nextRemembered = (nextRemembered + 1) % RememberedEntries;
        r.Used = true;
        r.Block = block;
        r.Read = entry;
    }
    return read;
}

namespace {

// The sectors that the write announced next holds: the index changes them itself.
void Announce(const UdfFile& file) {
    if (file.EmbeddedIn >= 0) {
        announced[0] = file.EmbeddedIn;
    } else {
        announced[0] = file.Sector[0];
        announced[1] = file.Pieces == 2 ? file.Sector[1] : -1;
    }
}

}  // namespace

void NoteUdfFidDeleted(const UdfFile& file, const std::uint8_t* fid) {
    Announce(file);
    IndexedDirectory* d = Known(file.Directory);
    if (d == nullptr || d->State != DirectoryState::Indexed) return;
    std::uint8_t name[2 * MaxNameCharacters];
    const std::size_t nameAt = Fid::FixedSize + Le16(fid + Fid::ImplementationUseLength);
    const std::size_t characters =
        DecodeCs0(fid + nameAt, fid[Fid::IdentifierLength], name, MaxNameCharacters);
    const std::uint32_t hash = NameHash(name, characters);
    for (std::uint32_t e = buckets[d->NameBuckets + (hash & d->Mask)]; e != 0;
         e = entries[e].Next & LinkMask) {
        if (entries[e].Position == file.Position) entries[e].Position = Dead;
    }
}

void NoteUdfFidRelinked(File& image, const UdfFile& file, const std::uint8_t* icb) {
    Announce(file);
    IndexedDirectory* d = Known(file.Directory);
    if (d == nullptr || d->State != DirectoryState::Indexed || !d->HasData) return;
    // Under the sector of its new data too; the old one no longer checks.
    Entry entry;
    if (ReadEntry(image, icb, entry) != EntryRead::Ok || entry.Directory || entry.Embedded ||
        entry.Count == 0) {
        return;
    }
    const std::uint32_t hash = DataHash(entry.Extents[0].Sector);
    if (!Add(buckets[d->DataBuckets + (hash & d->Mask)], hash,
             static_cast<std::uint32_t>(file.Position))) {
        LeaveToScan(*d);
        return;
    }
    d->EntriesFirst = std::min(d->EntriesFirst, entry.Sector);
    d->EntriesLast = std::max(d->EntriesLast, entry.Sector);
}

void EndUdfNotice() {
    announced[0] = announced[1] = -1;
}

namespace {

void SectorChanging(std::int64_t sector) {
    for (RememberedEntry& r : remembered) {
        if (r.Used && r.Read.Sector == sector) r.Used = false;
    }
    if (sector == announced[0] || sector == announced[1]) return;
    for (std::size_t i = 0; i < directoryCount; ++i) {
        IndexedDirectory& d = directories[i];
        if (d.State != DirectoryState::Indexed) continue;
        if (sector == d.Sector || (sector >= d.First && sector <= d.Last)) {
            LeaveToScan(d);
        } else if (d.HasData && sector >= d.EntriesFirst && sector <= d.EntriesLast) {
            d.HasData = false;  // read again when next asked for; the storage is not given back
        }
    }
}

}  // namespace

void ForgetUdfIndex() {
    for (RememberedEntry& r : remembered) r.Used = false;
    keySlots.Clear();
    entryCount = 1;
    bucketCount = 0;
    directoryCount = 0;
    EndUdfNotice();
}

void ListenForUdfIndex() {
    ListenToSectors(SectorListener{SectorChanging, ForgetUdfIndex});
}

}  // namespace varnokt
