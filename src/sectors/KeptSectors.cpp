#include "KeptSectors.h"

#include <algorithm>

#include "SectorState.h"

namespace varnokt {

namespace {

Entry* FindEntry(std::int64_t sector) {
    KeptState& k = SectorLayer.Kept;
    if (k.EntryCount == 0 || sector < k.LeastSector || sector > k.GreatestSector) return nullptr;
    const std::int64_t e =
        k.Index.Find(sector, [&](std::size_t index) { return k.Entries[index].Sector == sector; });
    return e < 0 ? nullptr : &k.Entries[e];
}

const Run* FindRun(std::int64_t sector) {
    for (std::size_t k = 0; k < SectorLayer.Kept.RunCount; ++k) {
        const Run& run = SectorLayer.Kept.Runs[k];
        if (sector >= run.First && sector - run.First < run.Count) return &run;
    }
    return nullptr;
}

Entry* AddEntry(std::int64_t sector, std::uint32_t record) {
    KeptState& k = SectorLayer.Kept;
    if (!k.Index.Insert(sector, k.EntryCount)) return nullptr;
    k.LeastSector = k.EntryCount == 0 ? sector : std::min(k.LeastSector, sector);
    k.GreatestSector = k.EntryCount == 0 ? sector : std::max(k.GreatestSector, sector);
    Entry& entry = k.Entries[k.EntryCount++];
    entry = Entry{sector, record, -1};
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
    SectorLayer.Kept.Index.Clear();
    SectorLayer.Kept.EntryCount = 0;
    SectorLayer.Kept.RoomCount = 0;
    SectorLayer.Kept.RunCount = 0;
    SectorLayer.Kept.HasLast = false;
}

}  // namespace varnokt
