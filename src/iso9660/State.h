#pragma once

// Inside the ISO 9660 layer: everything it keeps of an image, in one place: the
// descriptor set, the directory index's storage and what the lookups remember. All of
// it starts as zeros, so that its 22 MiB take no room in the program file. The index
// and the lookups' memory are dropped with the image; the set lasts for the run.

#include <cstddef>
#include <cstdint>

#include "DirectoryIndex.h"
#include "Iso9660.h"
#include "Lookup.h"
#include "RockRidge.h"

namespace varnokt {

namespace index {

// One comparison name of a record walked so far: where the record stands (its sector
// counted from the directory's first, and its first byte there) and the links of the
// two hash chains. Only a record's first entry is in the extent chain.
//
// A chain is a ring in the order its entries were added: its head in the table of
// buckets is the newest entry, whose link is the oldest. Records are walked in the
// order of the directory, and a sector walked again has every entry of it and of the
// sectors behind it dead first, so the live entries of a name chain stand in the order
// of the directory: a lookup stops at the first that matches, however many records of
// the same name follow it.
struct Entry {
    std::uint32_t NameNext;    // low 24 bits: the next entry; high 8 bits: of the name's hash
    std::uint32_t ExtentNext;  // low 24 bits: the next entry; bit 31: in the chain; 24 to 30: hash
    std::uint32_t Place;       // sector << 11 | first byte; Dead once the record is gone
};
static_assert(sizeof(Entry) == 12);

// A directory sector as it was walked.
struct SectorSlot {
    std::uint32_t First = 0;      // its entries: First to First + Count - 1
    std::uint32_t Remaining = 0;  // the directory's data left at its first byte
    std::uint16_t Count = 0;
    // Walked to its last byte with data to spare: a deletion in it moves the records
    // behind the deleted one up and changes nothing else of the walk.
    bool Clean = false;
};

// Scanned first: the table of directories starts as zeros, taking no room in the program.
enum class DirectoryState : std::uint8_t { Scanned, Indexed };

struct Directory {
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    DirectoryTree Tree = DirectoryTree::Iso;
    DirectoryState State = DirectoryState::Scanned;
    std::uint32_t FirstSlot = 0;
    std::uint32_t Sectors = 0;
    // Name chain heads from FirstBucket on, extent chain heads behind them.
    std::uint32_t FirstBucket = 0;
    std::uint32_t BucketMask = 0;
    std::uint32_t Frontier = 0;   // the next sector to walk
    std::uint32_t Remaining = 0;  // the data left at its first byte
    bool Done = false;            // the walk has ended: data used up, or a broken record
    bool Broken = false;          // it ended at a broken record
};

// Directories by tree, extent and length: index + 1, 0 when free.
inline constexpr std::size_t KeySlots = 2 * IndexDirectories;
static_assert(IndexDirectories < 0xFFFF);

// The sectors of the indexed directories, in order of their first sector; no two share
// a sector, so that a write belongs to one directory at most.
struct Range {
    std::int64_t First = 0;
    std::int64_t End = 0;
    std::uint16_t Directory = 0;
};
}  // namespace index

// The directory index: its entries, hash chain heads, walked sectors and directories,
// each used from its start; the keys of the directories and their sectors in order.
struct DirectoryIndexState {
    index::Entry Entries[IndexEntries]{};
    std::uint32_t Buckets[IndexBuckets]{};
    index::SectorSlot Slots[IndexSectors];
    index::Directory Directories[IndexDirectories];
    std::size_t EntryCount = 0;  // entry 0 ends a chain: the first entry given out is 1
    std::size_t BucketCount = 0;
    std::size_t SlotCount = 0;
    std::size_t DirectoryCount = 0;
    std::uint16_t KeySlots[index::KeySlots]{};
    index::Range Ranges[IndexDirectories];
    std::size_t RangeCount = 0;
    // The sector whose next write was announced and is already applied, when Announced.
    bool Announced = false;
    std::int64_t AnnouncedSector = 0;
    bool Off = false;  // a test seam turns the index off

    // Empty again; the seam stays.
    void Forget();
};

// The Rock Ridge test of the primary tree's root, made once for each root.
struct RockRidgeMemo {
    bool Valid = false;
    std::uint32_t Root = 0;
    RockRidgeVolume Volume;
};

// Directories found to correspond: a directory of one tree and the directory of the
// other tree that holds the counterparts of its files, where their names differ. The
// oldest goes first when the table is full.
struct Counterpart {
    bool Used = false;
    DirectoryTree From = DirectoryTree::Iso;
    std::uint32_t FromExtent = 0;
    DirectoryRecord To;
};
inline constexpr std::size_t RememberedCounterparts = 16;

struct LookupMemory {
    RockRidgeMemo RockRidge;
    Counterpart Counterparts[RememberedCounterparts];
    std::size_t NextCounterpart = 0;

    void Forget() { *this = LookupMemory{}; }
};

struct Iso9660State {
    DescriptorSet Descriptors;  // see Descriptors() in Iso9660.h
    DirectoryIndexState Index;
    LookupMemory Lookups;

    // What was learnt of the image's directories dropped; the set and the seams stay.
    void Reset() {
        Index.Forget();
        Lookups.Forget();
    }
};
static_assert(sizeof(Iso9660State) <=
              sizeof(DescriptorSet) + IndexEntries * 12 + IndexBuckets * 4 + IndexSectors * 12 +
                  IndexDirectories * (sizeof(index::Directory) + 2 * 2 + sizeof(index::Range)) +
                  RememberedCounterparts * sizeof(Counterpart) + 256);

extern Iso9660State Iso9660Layer;  // one per program, reset by ResetIso9660

}  // namespace varnokt
