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
    ASSERT_TRUE(NoteRecord(INT64_MAX, 4));  // the last sector number, whose hash takes it + 1
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(FindKept(100 + k).Record, k);
    EXPECT_EQ(FindKept(7).Record, 3u);
    EXPECT_EQ(FindKept(INT64_MAX).Record, 4u);
    for (const std::int64_t sector : {6, 8, 99, 103}) EXPECT_FALSE(FindKept(sector).Found());
    ForgetKeptSectors();
    for (const std::int64_t sector : {7, 100, 101, 102}) {
        SCOPED_TRACE(sector);
        EXPECT_FALSE(FindKept(sector).Found());
    }
}

// The table finds 98304 sectors planned here and there, and 64 runs of records; a sector
// behind a full table of runs takes an entry. Forgotten, it takes as many again.
TEST_F(KeptSectorsTest, TheTableTakesItsFillAgainOnceForgotten) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Sectors 0 to 2 in records 0 to 2 (an entry, then a run of two), then 64 pairs of
        // sectors: the first of each an entry, the second a run, but the last, as the runs'
        // table is full by then.
        for (std::uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(NoteRecord(k, k));
        for (std::uint32_t r = 1; r <= 64; ++r) {
            ASSERT_TRUE(NoteRecord(1000 * r, 2 * r + 1));
            ASSERT_TRUE(NoteRecord(1000 * r + 1, 2 * r + 2));
        }
        for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(FindKept(k).Record, k);
        for (std::uint32_t r = 1; r <= 64; ++r) {
            EXPECT_EQ(FindKept(1000 * r).Record, 2 * r + 1);
            EXPECT_EQ(FindKept(1000 * r + 1).Record, 2 * r + 2);
        }
        // Entries up to the table's fill: every other sector, so that none follows another.
        const std::uint32_t entries = 1 + 64 + 1;  // sector 0, the pairs' first, the last's second
        for (std::uint32_t k = entries; k < 98304; ++k)
            ASSERT_TRUE(NoteRecord(200000 + 2 * std::int64_t{k}, 1000 + k)) << k;
        EXPECT_FALSE(NoteRecord(3, 5)) << "the table is full";
        std::uint32_t lost = 0;
        for (std::uint32_t k = entries; k < 98304; ++k)
            lost += FindKept(200000 + 2 * std::int64_t{k}).Record != 1000 + k ? 1 : 0;
        EXPECT_EQ(lost, 0u);
        ForgetKeptSectors();
        EXPECT_FALSE(FindKept(1).Found());
    }
}

// Forgetting frees every slot of the index: a table that held one sector, forgotten, as
// often as the index has slots and with a sector whose search starts at each of them (by
// the hash's inverse), still takes a sector at the end.
TEST_F(KeptSectorsTest, ForgettingFreesEverySlotOfTheIndex) {
    std::uint64_t inverse = 0x9E3779B97F4A7C15ULL;  // of the multiplier, modulo 2^64
    for (int k = 0; k < 6; ++k) inverse *= 2 - 0x9E3779B97F4A7C15ULL * inverse;
    for (std::uint64_t slot = 0; slot < 1u << 17; ++slot) {
        const auto sector = static_cast<std::int64_t>((slot << 47) * inverse - 1);
        ASSERT_TRUE(NoteRecord(sector, 0));
        ForgetKeptSectors();
    }
    ASSERT_TRUE(NoteRecord(12345, 7));
    EXPECT_EQ(FindKept(12345).Record, 7u);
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
// either way the entry it names has no place there to lose. Nor marking an entry without
// a place in the room by -2 rather than -1 (only a place of 0 or more is one), nor "no
// record" as ~1u (no journal numbers records that far). Forgetting the table while
// k <= EntryCount clears one index slot more, one a former entry took: it is free, or it
// is a present entry's, which is cleared anyway. Nor skipping the least and greatest
// sectors' shortcut (it only spares a look into the index), nor a table whose least and
// greatest start from one (they are set with the first entry), nor a forgotten table that
// counts one entry left (the index was cleared, so that entry is found no more; only the
// table's last entry of room is lost, which only a run of 98,304 scattered sectors meets).

// The memory the table takes once full, as the large-input test counts it: the index
// (with the slots its entries took), the entries, the room and its entries.
TEST_F(KeptSectorsTest, TheTablesMemoryIsWhatItsFieldsTake) {
    EXPECT_EQ(KeptTableBytes, sizeof(KeptState::Index) + sizeof(KeptState::Entries) +
                                  sizeof(KeptState::Room) + sizeof(KeptState::RoomEntry));
}

}  // namespace
}  // namespace varnokt::test
