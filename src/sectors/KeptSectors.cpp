#include "KeptSectors.h"

#include <algorithm>

#include "SectorState.h"

namespace varnokt {

namespace {

// Sector + 1 is taken in 64 bits without a sign, so that the last sector number does not
// overflow.
std::size_t HomeOf(std::int64_t sector) {
    return static_cast<std::size_t>(
        ((static_cast<std::uint64_t>(sector) + 1) * 0x9E3779B97F4A7C15ULL) >> (64 - IndexBits));
}

Entry* FindEntry(std::int64_t sector) {
    if (SectorLayer.Kept.EntryCount == 0) return nullptr;
    for (std::size_t at = HomeOf(sector);; at = (at + 1) % IndexSlots) {
        const std::uint32_t e = SectorLayer.Kept.Index[at];
        if (e == 0) return nullptr;
        if (SectorLayer.Kept.Entries[e - 1].Sector == sector)
            return &SectorLayer.Kept.Entries[e - 1];
    }
}

const Run* FindRun(std::int64_t sector) {
    for (std::size_t k = 0; k < SectorLayer.Kept.RunCount; ++k) {
        const Run& run = SectorLayer.Kept.Runs[k];
        if (sector >= run.First && sector - run.First < run.Count) return &run;
    }
    return nullptr;
}

Entry* AddEntry(std::int64_t sector, std::uint32_t record) {
    if (SectorLayer.Kept.EntryCount == MaxKeptSectors) return nullptr;
    std::size_t at = HomeOf(sector);
    while (SectorLayer.Kept.Index[at] != 0) at = (at + 1) % IndexSlots;
    Entry& entry = SectorLayer.Kept.Entries[SectorLayer.Kept.EntryCount];
    entry = Entry{sector, record, -1};
    SectorLayer.Kept.IndexSlotOf[SectorLayer.Kept.EntryCount] = static_cast<std::uint32_t>(at);
    SectorLayer.Kept.Index[at] = ++SectorLayer.Kept.EntryCount;
    return &entry;
}

}  // namespace

KeptSector FindKept(std::int64_t sector) {
    if (const Entry* entry = FindEntry(sector)) {
        return {entry->Slot >= 0 ? &SectorLayer.Kept.Room[entry->Slot] : nullptr, entry->Record};
    }
    if (const Run* run = FindRun(sector)) {
        return {nullptr, run->FirstRecord + static_cast<std::uint32_t>(sector - run->First)};
    }
    return {};
}

std::size_t KeptInRoom() {
    return SectorLayer.Kept.RoomCount;
}

bool RoomIsFull() {
    return SectorLayer.Kept.RoomCount == DeferredSectors;
}

std::int64_t RoomSector(std::size_t k) {
    return SectorLayer.Kept.Entries[SectorLayer.Kept.RoomEntry[k]].Sector;
}

SectorBuffer& RoomBytes(std::size_t k) {
    return SectorLayer.Kept.Room[k];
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
    entry->Slot = static_cast<std::int32_t>(SectorLayer.Kept.RoomCount);
    SectorLayer.Kept.RoomEntry[SectorLayer.Kept.RoomCount] =
        static_cast<std::uint32_t>(entry - SectorLayer.Kept.Entries);
    return &SectorLayer.Kept.Room[SectorLayer.Kept.RoomCount++];
}

bool NoteRecord(std::int64_t sector, std::uint32_t record) {
    KeptState& k = SectorLayer.Kept;
    const bool follows = k.HasLast && sector == k.LastSector + 1 && record == k.LastRecord + 1;
    k.HasLast = true;
    SectorLayer.Kept.LastSector = sector;
    SectorLayer.Kept.LastRecord = record;
    if (Entry* entry = FindEntry(sector)) {
        entry->Record = record;
        return true;
    }
    if (FindRun(sector) != nullptr) return true;  // its own record again
    Run* last = SectorLayer.Kept.RunCount != 0
                    ? &SectorLayer.Kept.Runs[SectorLayer.Kept.RunCount - 1]
                    : nullptr;
    if (last != nullptr && follows && sector == last->First + last->Count &&
        record == last->FirstRecord + last->Count) {
        ++last->Count;
        return true;
    }
    if (follows && SectorLayer.Kept.RunCount < MaxRuns) {
        SectorLayer.Kept.Runs[SectorLayer.Kept.RunCount++] = Run{sector, record, 1};
        return true;
    }
    return AddEntry(sector, record) != nullptr;
}

void EmptyRoom() {
    for (std::size_t k = 0; k < SectorLayer.Kept.RoomCount; ++k)
        SectorLayer.Kept.Entries[SectorLayer.Kept.RoomEntry[k]].Slot = -1;
    SectorLayer.Kept.RoomCount = 0;
}

void ForgetKeptSectors() {
    for (std::uint32_t k = 0; k < SectorLayer.Kept.EntryCount; ++k)
        SectorLayer.Kept.Index[SectorLayer.Kept.IndexSlotOf[k]] = 0;
    SectorLayer.Kept.EntryCount = 0;
    SectorLayer.Kept.RoomCount = 0;
    SectorLayer.Kept.RunCount = 0;
    SectorLayer.Kept.HasLast = false;
}

}  // namespace varnokt
