// The kept-sector table on its own: sectors whose records follow each other are found by
// their run, the others by an entry each, and forgetting drops both.

#include <gtest/gtest.h>

#include <cstdint>

#include "sectors/KeptSectors.h"
#include "sectors/SectorState.h"

namespace varnokt::test {
namespace {

class KeptSectorsTest : public ::testing::Test {
protected:
    void SetUp() override { ForgetKeptSectors(); }
    void TearDown() override { ForgetKeptSectors(); }
};

TEST_F(KeptSectorsTest, RecordsAreFoundByTheirSectorsUntilTheTableIsForgotten) {
    // Sectors 100 to 102 in records 0 to 2 (a run behind the first), sector 7 in record 3.
    for (std::uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(NoteRecord(100 + k, k));
    ASSERT_TRUE(NoteRecord(7, 3));
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(FindKept(100 + k).Record, k);
    EXPECT_EQ(FindKept(7).Record, 3u);
    for (const std::int64_t sector : {6, 8, 99, 103}) EXPECT_FALSE(FindKept(sector).Found());
    ForgetKeptSectors();
    for (const std::int64_t sector : {7, 100, 101, 102}) {
        SCOPED_TRACE(sector);
        EXPECT_FALSE(FindKept(sector).Found());
    }
}

// Emptying the room leaves no sector pointing into it: each is found by its record, and
// the room's places go to other sectors.
TEST_F(KeptSectorsTest, AnEmptiedRoomLeavesEverySectorToItsRecord) {
    for (std::uint32_t k = 0; k < 3; ++k) {
        SectorBuffer* bytes = KeepInRoom(100 + 10 * k);
        ASSERT_NE(bytes, nullptr);
        bytes->fill(static_cast<std::uint8_t>(k));
        ASSERT_TRUE(NoteRecord(100 + 10 * k, k));
    }
    EXPECT_EQ(FindKept(110).Bytes, &RoomBytes(1));
    EmptyRoom();
    EXPECT_EQ(KeptInRoom(), 0u);
    ASSERT_NE(KeepInRoom(500), nullptr);
    for (std::uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(FindKept(100 + 10 * k).Bytes, nullptr);
        EXPECT_EQ(FindKept(100 + 10 * k).Record, k);
    }
    EXPECT_EQ(FindKept(500).Bytes, &RoomBytes(0));
}

// Faults of the mutation check that no input tells apart from the table as it stands: the
// hash's multiplier one higher, or its shift one more (homes in half the index). Either
// only moves the slot where a search for a sector starts; the search walks on to the
// entry whatever its home, and the index always keeps a quarter of its slots free. Nor
// does emptying the room while k <= RoomCount: the entry behind the last in the room is one
// whose place is no longer in the room, or the room's own count past a full room, and
// either way the entry it names has no place there to lose. Forgetting the table while
// k <= EntryCount clears one index slot more, one a former entry took: it is free, or it
// is a present entry's, which is cleared anyway.

// The memory the table takes once full, as the large-input test counts it: the index,
// the entries and their slots, the room and its entries.
TEST_F(KeptSectorsTest, TheTablesMemoryIsWhatItsFieldsTake) {
    EXPECT_EQ(KeptTableBytes, sizeof(KeptState::Index) + sizeof(KeptState::Entries) +
                                  sizeof(KeptState::IndexSlotOf) + sizeof(KeptState::Room) +
                                  sizeof(KeptState::RoomEntry));
}

}  // namespace
}  // namespace varnokt::test
