// The sector cache must never change what a run does: every read shows the file's bytes
// as they stand after every write before it (the runs with and without the cache are
// compared in driver/SectorCacheComparisonTest.cpp).

#include <gtest/gtest.h>

#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/SectorFixture.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

class SectorCacheTest : public SectorFixture {
protected:
    void TearDown() override {
        UseSectorCache(true);
        FailNextCall(PlatformCall::None);
        SectorFixture::TearDown();
    }
    // Logical sector n as the file holds it now.
    SectorBuffer InFile(const TestImage& image, std::uint32_t n) {
        return TestImage::SectorIn(ImageBytes(), image.Offset(), image.BytesPerSector(), n);
    }
    SectorBuffer Read(std::uint32_t n) {
        SectorBuffer sector{};
        EXPECT_TRUE(IsSet(ReadSector(image_, sector, n)));
        return sector;
    }
};

TEST_F(SectorCacheTest, ReadsShowTheFileAfterEveryWrite) {
    const TestImage base = TestImage().Primary().Joliet().Terminator().File("A.TXT", "a");
    for (const TestImage& image : {base, TestImage(base).Raw(2352, 16).Header(100)}) {
        SCOPED_TRACE(image.BytesPerSector());
        Load(image);
        const std::uint32_t root = image.ExtentOf("");
        const SectorBuffer before = Read(root);  // now cached
        ASSERT_EQ(before, InFile(image, root));
        ASSERT_EQ(Read(16), InFile(image, 16));  // and the primary descriptor

        // A record's bytes at the end of the sector's user data; the raw sector's trailer
        // behind them is no part of it.
        const std::uint8_t record[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(root, 2040), record, 8)));
        EXPECT_EQ(Read(root), InFile(image, root));
        EXPECT_EQ(Read(root)[2047], 8);

        SectorBuffer ones{};
        ones.fill(1);
        ASSERT_TRUE(IsSet(WriteSector(image_, ones, root)));
        EXPECT_EQ(Read(root), ones);

        // Writes that fail leave the cache with what the file holds, not what was meant.
        SectorBuffer twos{};
        twos.fill(2);
        FailNextCall(PlatformCall::Write);
        EXPECT_FALSE(IsSet(WriteSector(image_, twos, root)));
        EXPECT_EQ(Read(root), InFile(image, root));
        FailNextCall(PlatformCall::Write);
        EXPECT_FALSE(IsSet(WriteImageBytes(image_, image.PositionOf(16, 40), twos.data(), 8)));
        EXPECT_EQ(Read(16), InFile(image, 16));
        EXPECT_EQ(Read(root), InFile(image, root));
    }
}

TEST_F(SectorCacheTest, AnotherImageBringsItsOwnSectors) {
    const TestImage a = TestImage().Primary().Terminator().File("A.TXT", "a");
    const TestImage b = TestImage().Primary().Terminator().File("B.TXT", "b");
    Load(a);
    ASSERT_EQ(Read(16), InFile(a, 16));
    // The same path, new bytes: the geometry search starts every run afresh.
    CloseFile(image_);
    b.WriteTo(ImagePath());
    image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
    ASSERT_EQ(FindImageGeometry(image_, nullptr), ResultCode::Ok);
    EXPECT_EQ(Read(b.ExtentOf("")), InFile(b, b.ExtentOf("")));
    EXPECT_EQ(Read(16), InFile(b, 16));
}

}  // namespace
}  // namespace varnokt::test
