#include "KeptSectors.h"

#include <algorithm>

#include "SectorState.h"

namespace varnokt {

namespace {

// The table's part of the layer's state.
KeptState& kept = SectorLayer.Kept;

Entry* FindEntry(std::int64_t sector) {
    if (kept.EntryCount == 0 || sector < kept.LeastSector || sector > kept.GreatestSector)
        return nullptr;
    const std::int64_t e = kept.Index.Find(
        sector, [&](std::size_t index) { return kept.Entries[index].Sector == sector; });
    return e < 0 ? nullptr : &kept.Entries[e];
}

const Run* FindRun(std::int64_t sector) {
    for (std::size_t k = 0; k < kept.RunCount; ++k) {
        const Run& run = kept.Runs[k];
        if (sector >= run.First && sector - run.First < run.Count) return &run;
    }
    return nullptr;
}

Entry* AddEntry(std::int64_t sector, std::uint32_t record) {
    if (!kept.Index.Insert(sector, kept.EntryCount)) return nullptr;
    kept.LeastSector = kept.EntryCount == 0 ? sector : std::min(kept.LeastSector, sector);
    kept.GreatestSector = kept.EntryCount == 0 ? sector : std::max(kept.GreatestSector, sector);
    Entry& entry = kept.Entries[kept.EntryCount++];
    entry = Entry{sector, record, -1};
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
    const bool follows =
        kept.HasLast && sector == kept.LastSector + 1 && record == kept.LastRecord + 1;
    kept.HasLast = true;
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
    kept.Index.Clear();
    kept.EntryCount = 0;
    kept.RoomCount = 0;
    kept.RunCount = 0;
    kept.HasLast = false;
}

}  // namespace varnokt
