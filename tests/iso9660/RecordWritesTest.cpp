// The record writes of the ISO 9660 layer: a relinked record is written only where its 33
// bytes lie within one sector.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

using RecordWritesTest = ImageFixture;

// The last index that holds a record is 2048 - 33 = 2015, which ends exactly at the sector's end;
// 2016 would need one byte of the next sector.
TEST_F(RecordWritesTest, ARelinkThatWouldCrossASectorEndWritesNothing) {
    const TestImage image =
        TestImage().Primary().Terminator().File("A.TXT", "a").File("B.TXT", "bb");
    File& file = Load(image);
    const RecordPlace a = image.RecordOf(Tree::Iso, "A.TXT");
    const RecordPlace b = image.RecordOf(Tree::Iso, "B.TXT");
    // Both records are taken from this one sector, so B.TXT's must lie in the same sector as
    // A.TXT's.
    const SectorBuffer sector = TestImage::SectorIn(ImageBytes(), 0, 2048, a.Sector);
    DirectoryRecord target;
    std::copy_n(sector.begin() + b.Index, Dr::FixedSize, target.Bytes.begin());
    struct Case {
        const char* Name;
        std::uint32_t Index;
        bool Written;
    };
    const Case cases[] = {
        {"one byte past the last place that holds 33 bytes", 2048 - Dr::FixedSize + 1, false},
        {"the sector's last byte", 2047, false},
        {"the last place that holds 33 bytes", 2048 - Dr::FixedSize, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only the position is moved; the record handed over is still A.TXT's, so the place alone
        // decides whether the write happens.
        const std::int64_t position = std::int64_t{a.Sector} * 2048 + c.Index;
        // Taken anew for each case, so a refusal is measured against the file as it stands just
        // before the call.
        const Bytes before = ImageBytes();
        DirectoryRecord record;
        std::copy_n(sector.begin() + a.Index, Dr::FixedSize, record.Bytes.begin());
        EXPECT_EQ(IsSet(RelinkRecord(file, position, record, target)), c.Written);
        if (!c.Written) {
            EXPECT_EQ(ImageBytes(), before);
        }
    }
}

}  // namespace
}  // namespace varnokt::test
