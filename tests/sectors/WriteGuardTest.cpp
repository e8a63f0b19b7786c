// The sector layer's write guard: the ranges the layers above protect, the image's end,
// and the writes under a rule of their own.

#include <gtest/gtest.h>

#include "sectors/Sectors.h"
#include "support/SectorFixture.h"

namespace varnokt::test {
namespace {

using SectorGuardTest = SectorFixture;

int forgotten = 0;

TEST_F(SectorGuardTest, TheGeometryScanAndTheSetAreProtected) {
    // A raw layout behind a header: the scan reads up to sector 17's user data.
    const TestImage layout = TestImage().Primary().Joliet().Terminator().Raw(2352, 16).Header(100);
    File& image = Open(layout);
    ASSERT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
    ProtectSectors(SectorUse::DescriptorSet, 16, 3);  // as the set's reader marks it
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

// Faults of the mutation check that no input tells apart: the scan's end one byte further
// on, or rounded up one byte short. The second signature's last byte lies 7 bytes into
// sector 17 by the scan's own measure of the sectors, so the range ends with sector 17
// either way. Nor the file's length in SectorsInImage, or GuardWrite's sector and index,
// or the scan's end, starting at 1: they are set before they are read. Nor an unknown
// image's count of sectors as -3: anything below 0 means unknown.

TEST_F(SectorGuardTest, ARefusedWriteChangesNothingAndTheListenersForgetTheImage) {
    const TestImage layout = TestImage().Primary().Terminator().File("A.TXT", "a");
    File& image = Load(layout);
    ProtectSectors(SectorUse::DescriptorSet, 16, 2);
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
    EXPECT_FALSE(IsSet(WriteImageBytes(image, 16 * 2048 + 40, ones.data(), 1))) << "one byte";
    EXPECT_TRUE(IsSet(WriteSector(image, ones, layout.ExtentOf("A.TXT"))));
}

// A write of bytes inside a sector's user data must end there: one that runs on into the
// next sector, or that starts behind the user data of a raw sector, is refused whole.
TEST_F(SectorGuardTest, AWriteThatLeavesASectorsUserDataIsRefused) {
    const TestImage plain = TestImage().Primary().Terminator().File("A.TXT", "a");
    struct Case {
        const char* Name;
        TestImage Layout;
        std::uint32_t At;
        std::size_t Count;
        SectorUse Use;
        bool NamesTheSector;
    } const cases[] = {
        {"the last byte", plain, 2047, 1, SectorUse::None, false},
        {"the last byte and one more", plain, 2047, 2, SectorUse::OutsideSectors, true},
        {"into the next sector", plain, 2000, 100, SectorUse::OutsideSectors, true},
        {"behind a raw sector's user data", TestImage(plain).Raw(2352, 16), 2048, 1,
         SectorUse::OutsideSectors, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        File& image = Load(c.Layout);
        const std::int64_t sector = c.Layout.ExtentOf("A.TXT");
        const std::int64_t position = Geometry.Offset + sector * Geometry.BytesPerSector + c.At;
        const Bytes ones(c.Count, 1);
        EXPECT_EQ(IsSet(WriteImageBytes(image, position, ones.data(), ones.size())),
                  c.Use == SectorUse::None);
        EXPECT_EQ(LastBarredWrite().Use, c.Use);
        if (c.Use != SectorUse::None) {
            EXPECT_EQ(LastBarredWrite().Sector, c.NamesTheSector ? sector : -1);
            EXPECT_EQ(ImageBytes(), c.Layout.FileBytes());
        }
    }
}

// The image's end: a sector lies inside the file when all of its user data does (a raw
// sector's codes behind it may be cut off).
TEST_F(SectorGuardTest, ASectorPastTheFilesEndIsRefused) {
    struct Case {
        const char* Name;
        std::size_t Length;
        ImageGeometry Layout;
        std::int64_t FirstPast;
    } const cases[] = {
        {"less than a sector", 1000, {0, 2048}, 0},
        {"a byte short of one", 2047, {0, 2048}, 0},
        {"one sector", 2048, {0, 2048}, 1},
        {"behind a header, its first sector cut", 600 + 2047, {600, 2048}, 0},
        {"two raw sectors less their codes", 16 + 2352 + 2048, {16, 2352}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), Bytes(c.Length, 0));
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        Geometry = c.Layout;
        if (c.FirstPast > 0) {
            EXPECT_FALSE(CheckSectorWrite(image_, c.FirstPast - 1, 1).Barred());
        }
        const BarredWrite bar = CheckSectorWrite(image_, 0, c.FirstPast + 1);
        EXPECT_EQ(bar.Use, SectorUse::PastImage);
        EXPECT_EQ(bar.Sector, c.FirstPast);
        EXPECT_FALSE(CheckSectorWrite(image_, c.FirstPast + 5, 0).Barred()) << "no sectors";
        // A protected sector past the end is named by its use.
        ProtectSectors(SectorUse::UdfDescriptor, c.FirstPast, 1);
        EXPECT_EQ(CheckSectorWrite(image_, c.FirstPast, 1).Use, SectorUse::UdfDescriptor);
    }
    // No geometry: the image's end is not known, and nothing lies past it.
    Geometry = ImageGeometry{};
    ForgetImage();
    EXPECT_FALSE(CheckSectorWrite(image_, 3, 1).Barred());
}

// A sector that two ranges hold is named by the one protected first, unless that one is
// the scan's: the other use says more.
TEST_F(SectorGuardTest, ASectorOfTwoRangesIsNamedByTheFirstButTheScan) {
    ProtectSectors(SectorUse::UdfDescriptor, 20, 2);
    ProtectSectors(SectorUse::DescriptorSet, 20, 1);
    ProtectSectors(SectorUse::GeometryScan, 0, 22);
    ProtectSectors(SectorUse::DescriptorSet, 21, 1);
    struct Case {
        std::int64_t First, Count;
        SectorUse Use;
        std::int64_t Sector;
    } const cases[] = {
        {20, 1, SectorUse::UdfDescriptor, 20},
        {21, 1, SectorUse::UdfDescriptor, 21},
        {19, 3, SectorUse::GeometryScan, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.First);
        const BarredWrite bar = ProtectedSectorIn(c.First, c.Count);
        EXPECT_EQ(bar.Use, c.Use);
        EXPECT_EQ(bar.Sector, c.Sector);
    }
}

// The table holds sixteen ranges; one more widens a range of its use, or, in a table of
// other uses, the last range.
TEST_F(SectorGuardTest, AFullTableWidensARangeOfTheSameUse) {
    ProtectSectors(SectorUse::UdfDescriptor, 900, 0);  // no sectors: no range
    ProtectSectors(SectorUse::UdfDescriptor, -5, 10);  // before sector 0: no range either
    EXPECT_FALSE(ProtectedSectorIn(0, 5).Barred());
    for (std::int64_t k = 0; k < 16; ++k)
        ProtectSectors(SectorUse::UdfDescriptor, 1000 + 10 * k, 1);
    ProtectSectors(SectorUse::UdfDescriptor, 5000, 2);
    EXPECT_EQ(ProtectedSectorIn(5001, 1).Use, SectorUse::UdfDescriptor);
    EXPECT_EQ(ProtectedSectorIn(1005, 1).Use, SectorUse::UdfDescriptor) << "widened over it";
    EXPECT_FALSE(ProtectedSectorIn(990, 10).Barred()) << "ends where a range begins";
    EXPECT_FALSE(ProtectedSectorIn(2000, 0).Barred()) << "no sectors";
    UnprotectSectors(SectorUse::UdfDescriptor);
    EXPECT_FALSE(ProtectedSectorIn(0, 10000).Barred());
    for (std::int64_t k = 0; k < 15; ++k) ProtectSectors(SectorUse::DescriptorSet, 100 + 10 * k, 1);
    ProtectSectors(SectorUse::GeometryScan, 0, 17);
    ProtectSectors(SectorUse::UdfDescriptor, 5000, 1);
    EXPECT_EQ(ProtectedSectorIn(5000, 1).Use, SectorUse::GeometryScan) << "the last range";
    EXPECT_EQ(ProtectedSectorIn(300, 1).Use, SectorUse::GeometryScan) << "widened over it";
    // Another image: no range of this one holds there.
    ProtectSectors(SectorUse::DescriptorSet, 16, 3);
    ForgetImage();
    EXPECT_FALSE(ProtectedSectorIn(0, 10000).Barred());
}

}  // namespace
}  // namespace varnokt::test
