#pragma once

// The kept-sector table, private to the sector layer: every sector the run has changed
// and not yet handed to the image file, with its bytes in the room (the sectors being
// changed now) or the number of the journal record that holds them, or both. Sectors that
// go to the journal one after the other (a file's content) are found by runs of records
// instead of one entry each, so that the table's room bounds only the sectors planned
// here and there.

#include <cstddef>
#include <cstdint>

#include "Sectors.h"

namespace varnokt {

inline constexpr std::uint32_t NoRecord = ~0u;
struct KeptSector {
    SectorBuffer* Bytes = nullptr;  // in the room
    std::uint32_t Record = NoRecord;
    [[nodiscard]] bool Found() const { return Bytes != nullptr || Record != NoRecord; }
};
[[nodiscard]] KeptSector FindKept(std::int64_t sector);

// The room's sectors, in the order they were first kept there.
[[nodiscard]] std::size_t KeptInRoom();
[[nodiscard]] bool RoomIsFull();
[[nodiscard]] std::int64_t RoomSector(std::size_t k);
[[nodiscard]] SectorBuffer& RoomBytes(std::size_t k);
// A place in the room for a sector that is not there yet (the room must have one): its
// bytes, for the caller to fill; nullptr when the table has no entry left for it.
[[nodiscard]] SectorBuffer* KeepInRoom(std::int64_t sector);
// The journal now holds the sector in a record (a new one or its own again); false when
// the table has no entry left for it.
[[nodiscard]] bool NoteRecord(std::int64_t sector, std::uint32_t record);
// The room emptied; the sectors' records stay known.
void EmptyRoom();
// Everything forgotten: the room and the records.
void ForgetKeptSectors();

}  // namespace varnokt
