#include "KeptSectors.h"

#include <algorithm>

namespace varnokt {

namespace {

inline constexpr std::size_t IndexBits = 17;
inline constexpr std::size_t IndexSlots = std::size_t{1} << IndexBits;
static_assert(MaxKeptSectors < IndexSlots);
inline constexpr std::size_t MaxRuns = 64;

struct Entry {
    std::int64_t Sector = 0;
    std::uint32_t Record = NoRecord;
    std::int32_t Slot = -1;  // in the room
};
struct Run {
    std::int64_t First = 0;  // its first sector, in record FirstRecord; the next in the next
    std::uint32_t FirstRecord = 0;
    std::uint32_t Count = 0;
};

struct KeptState {
    // Entries found by sector: open addressing, the entry's index + 1 (0 is free), and
    // the slot each entry took, so that forgetting touches only the slots in use.
    std::uint32_t Index[IndexSlots] = {};
    Entry Entries[MaxKeptSectors] = {};
    std::uint32_t IndexSlotOf[MaxKeptSectors] = {};
    std::uint32_t EntryCount = 0;
    SectorBuffer Room[DeferredSectors] = {};
    std::uint32_t RoomEntry[DeferredSectors] = {};
    std::size_t RoomCount = 0;
    Run Runs[MaxRuns] = {};
    std::size_t RunCount = 0;
    // The sector of the newest record and its number, which a run grows from.
    std::int64_t LastSector = -2;
    std::uint32_t LastRecord = NoRecord;
};
constinit KeptState kept;

std::size_t HomeOf(std::int64_t sector) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(sector + 1) * 0x9E3779B97F4A7C15ULL) >> (64 - IndexBits));
}

Entry* FindEntry(std::int64_t sector) {
    if (kept.EntryCount == 0) return nullptr;
    for (std::size_t at = HomeOf(sector);; at = (at + 1) % IndexSlots) {
        const std::uint32_t e = kept.Index[at];
        if (e == 0) return nullptr;
        if (kept.Entries[e - 1].Sector == sector) return &kept.Entries[e - 1];
    }
}

const Run* FindRun(std::int64_t sector) {
    for (std::size_t k = 0; k < kept.RunCount; ++k) {
        const Run& run = kept.Runs[k];
        if (sector >= run.First && sector - run.First < run.Count) return &run;
    }
    return nullptr;
}

Entry* AddEntry(std::int64_t sector, std::uint32_t record) {
    if (kept.EntryCount == MaxKeptSectors) return nullptr;
    std::size_t at = HomeOf(sector);
    while (kept.Index[at] != 0) at = (at + 1) % IndexSlots;
    Entry& entry = kept.Entries[kept.EntryCount];
    entry = Entry{sector, record, -1};
    kept.IndexSlotOf[kept.EntryCount] = static_cast<std::uint32_t>(at);
    kept.Index[at] = ++kept.EntryCount;
    return &entry;
}

}  // namespace

KeptSector FindKept(std::int64_t sector) {
    if (const Entry* entry = FindEntry(sector)) {
        return {entry->Slot >= 0 ? &kept.Room[entry->Slot] : nullptr, entry->Record};
    }
    if (const Run* run = FindRun(sector)) {
        return {nullptr, run->FirstRecord + static_cast<std::uint32_t>(sector - run->First)};
    }
    return {};
}

std::size_t KeptInRoom() {
    return kept.RoomCount;
}

bool RoomIsFull() {
    return kept.RoomCount == DeferredSectors;
}

std::int64_t RoomSector(std::size_t k) {
    return kept.Entries[kept.RoomEntry[k]].Sector;
}

SectorBuffer& RoomBytes(std::size_t k) {
    return kept.Room[k];
}

SectorBuffer* KeepInRoom(std::int64_t sector) {
    Entry* entry = FindEntry(sector);
    if (entry == nullptr) {
        const Run* run = FindRun(sector);
        entry = AddEntry(sector, run != nullptr ? run->FirstRecord + static_cast<std::uint32_t>(
                                                                         sector - run->First)
                                                : NoRecord);
        if (entry == nullptr) return nullptr;
    }
    entry->Slot = static_cast<std::int32_t>(kept.RoomCount);
    kept.RoomEntry[kept.RoomCount] = static_cast<std::uint32_t>(entry - kept.Entries);
    return &kept.Room[kept.RoomCount++];
}

bool NoteRecord(std::int64_t sector, std::uint32_t record) {
    const bool follows = sector == kept.LastSector + 1 && record == kept.LastRecord + 1;
    kept.LastSector = sector;
    kept.LastRecord = record;
    if (Entry* entry = FindEntry(sector)) {
        entry->Record = record;
        return true;
    }
    if (FindRun(sector) != nullptr) return true;  // its own record again
    Run* last = kept.RunCount != 0 ? &kept.Runs[kept.RunCount - 1] : nullptr;
    if (last != nullptr && follows && sector == last->First + last->Count &&
        record == last->FirstRecord + last->Count) {
        ++last->Count;
        return true;
    }
    if (follows && kept.RunCount < MaxRuns) {
        kept.Runs[kept.RunCount++] = Run{sector, record, 1};
        return true;
    }
    return AddEntry(sector, record) != nullptr;
}

void EmptyRoom() {
    for (std::size_t k = 0; k < kept.RoomCount; ++k) kept.Entries[kept.RoomEntry[k]].Slot = -1;
    kept.RoomCount = 0;
}

void ForgetKeptSectors() {
    for (std::uint32_t k = 0; k < kept.EntryCount; ++k) kept.Index[kept.IndexSlotOf[k]] = 0;
    kept.EntryCount = 0;
    kept.RoomCount = 0;
    kept.RunCount = 0;
    kept.LastSector = -2;
    kept.LastRecord = NoRecord;
}

}  // namespace varnokt
