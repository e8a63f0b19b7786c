// The sector layer's write guard: the ranges the layers above protect, the image's end,
// and the writes under a rule of their own.

#include <gtest/gtest.h>

#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

using SectorGuardTest = ImageFixture;

int forgotten = 0;

TEST_F(SectorGuardTest, TheGeometryScanAndTheSetAreProtected) {
    // A raw layout behind a header: the scan reads up to sector 17's user data.
    const TestImage layout = TestImage().Primary().Joliet().Terminator().Raw(2352, 16).Header(100);
    File& image = Open(layout);
    ASSERT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
    ASSERT_EQ(ReadDescriptorSet(image), ResultCode::Ok);
    struct Case {
        std::int64_t First, Count;
        SectorUse Use;
        std::int64_t Sector;
    } const cases[] = {
        {0, 1, SectorUse::GeometryScan, 0},
        {15, 1, SectorUse::GeometryScan, 15},
        {17, 1, SectorUse::DescriptorSet, 17},  // the set names the sectors both hold
        {18, 1, SectorUse::DescriptorSet, 18},
        {19, 1, SectorUse::None, -1},
        {19, 40, SectorUse::PastImage, static_cast<std::int64_t>(layout.Sectors().size())},
        {10, 20, SectorUse::GeometryScan, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.First);
        const BarredWrite bar = CheckSectorWrite(image, c.First, c.Count);
        EXPECT_EQ(bar.Use, c.Use);
        EXPECT_EQ(bar.Sector, c.Sector);
    }
}

// The scan stops at the second signature's last byte: a chunk that runs on into sector
// 18 (here the root directory) leaves it free.
TEST_F(SectorGuardTest, TheScanEndsAtTheSecondSignature) {
    const TestImage layout = TestImage().Primary().Terminator().Header(2045);
    File& image = Open(layout);
    ASSERT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
    EXPECT_EQ(CheckSectorWrite(image, 17, 1).Use, SectorUse::GeometryScan);
    EXPECT_FALSE(CheckSectorWrite(image, 18, 1).Barred());
}

TEST_F(SectorGuardTest, ARefusedWriteChangesNothingAndTheListenersForgetTheImage) {
    const TestImage layout = TestImage().Primary().Terminator().File("A.TXT", "a");
    File& image = Load(layout);
    ListenToSectors(SectorListener{nullptr, [] { ++forgotten; }});
    forgotten = 0;
    SectorBuffer ones;
    ones.fill(1);
    EXPECT_FALSE(IsSet(WriteSector(image, ones, 17)));
    EXPECT_EQ(LastBarredWrite().Use, SectorUse::DescriptorSet);
    EXPECT_EQ(LastBarredWrite().Sector, 17);
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(ImageBytes(), layout.FileBytes());
    // The write-back's own rule lets it through; the guard stands again behind it.
    {
        const OwnRuleWrites writeBack;
        EXPECT_TRUE(IsSet(WriteSector(image, ones, 17)));
    }
    EXPECT_FALSE(IsSet(WriteSector(image, ones, 16)));
    EXPECT_TRUE(IsSet(WriteSector(image, ones, layout.ExtentOf("A.TXT"))));
}

TEST_F(SectorGuardTest, AFullTableWidensARangeOfTheSameUse) {
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(MaxProtectedRanges); ++k) {
        ProtectSectors(SectorUse::UdfDescriptor, 1000 + 10 * k, 1);
    }
    ProtectSectors(SectorUse::UdfDescriptor, 5000, 2);
    EXPECT_EQ(ProtectedSectorIn(5001, 1).Use, SectorUse::UdfDescriptor);
    EXPECT_EQ(ProtectedSectorIn(1005, 1).Use, SectorUse::UdfDescriptor) << "widened over it";
    UnprotectSectors(SectorUse::UdfDescriptor);
    EXPECT_FALSE(ProtectedSectorIn(0, 10000).Barred());
}

}  // namespace
}  // namespace varnokt::test
