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

// A sector of the first set, written under the write-back's rule: every set takes the
// bytes of a write that covers one of its sectors.
TEST_F(SectorCacheTest, AWriteReachesTheCopyInEverySet) {
    const TestImage image = TestImage().Primary().Terminator();
    Load(image);
    ASSERT_EQ(Read(0), InFile(image, 0));
    SectorBuffer ones{};
    ones.fill(1);
    {
        const OwnRuleWrites writeBack;
        ASSERT_TRUE(IsSet(WriteSector(image_, ones, 0)));
        const std::uint8_t two = 2;
        ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(0, 7), &two, 1)));
    }
    ones[7] = 2;
    EXPECT_EQ(Read(0), ones);
}

// A full set gives up the sector used longest ago and keeps the other three; no other
// set takes the new one. The file is changed behind the cache's back, so that a read tells
// whether it was served from the cache. Raw sectors, so that no read-ahead fills the sets.
TEST_F(SectorCacheTest, AFullSetGivesUpTheSectorUsedLongestAgo) {
    if (SectorCacheBytes == 0) GTEST_SKIP() << "built without the cache";
    const std::size_t step = 2352;
    Bytes file(1030 * step);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i / step + i);
    WriteFileBytes(ImagePath(), file);
    CloseFile(image_);
    ForgetImage();
    image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
    Geometry = {0, static_cast<std::uint32_t>(step)};
    // The sectors of one set, in the order they are read; 0 is read again before 1024.
    const std::uint32_t order[] = {0, 256, 512, 768, 0, 1024};
    for (const std::uint32_t n : order) EXPECT_EQ(Read(n), TestImage::SectorIn(file, 0, step, n));
    Bytes changed = file;
    for (std::uint8_t& b : changed) b = static_cast<std::uint8_t>(~b);
    WriteFileBytes(ImagePath(), changed);
    for (const std::uint32_t n : {0u, 512u, 768u, 1024u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Read(n), TestImage::SectorIn(file, 0, step, n)) << "still cached";
    }
    EXPECT_EQ(Read(256), TestImage::SectorIn(changed, 0, step, 256)) << "given up";
    EXPECT_EQ(Read(1), TestImage::SectorIn(changed, 0, step, 1)) << "never cached";
}

// Faults of the mutation check that no input tells apart from the cache as it stands:
// - The search for a victim starting at way 1, or taking a later way of the same age:
//   every way is compared, so the way used longest ago is found all the same; only which
//   empty way takes a sector differs, and a lookup searches every way. Nor the search for a
//   sector's own way from way 1: a sector kept again beside its copy in way 0 holds the same bytes,
//   and every write reaches every copy.
// - The clock set to 1 when the cache is emptied: only the order of the uses counts, and
//   every way in use still has a LastUse above an empty way's 0.
// - A read of exactly one sector copying `got <= SectorSize ? got : SectorSize` bytes:
//   the two are equal there. A read-ahead that keeps one sector fewer: that sector is read
//   from the file when it is wanted.
// - A write-through that takes a write starting right behind a cached sector, or ending
//   right before it, as touching it: the bytes copied are none, and a failed write drops a
//   copy that the next read takes from the file again, with the same bytes.
// - Reading ahead in raw images and not in plain ones: the wanted sector comes first
//   either way, and a raw image's sectors lie 2336, 2352 or 2448 bytes apart, so the
//   2048-byte steps behind it never meet another sector's position and are never served.
//   A read-ahead of nine sectors, keeping the last only when more than it was read, or
//   keeping all but the wanted one: a sector more or fewer is kept, and a sector not kept
//   is read from the file when it is wanted. Nor keeping
//   none at the very last position 64 bits address: that sector is read from the file when it is
//   wanted.
// - The write-through's bounds of the bytes it copies taken with >= and <=: where they
//   differ, both sides are equal. Its fifth way of a set: it is the next set's first, whose
//   copy takes the same bytes twice (for the last set, see the 257th set below).
// - The write-through looking at a 257th set: it reads the bytes behind the tags as tags,
//   which at worst turns the cache off or moves its clock; every read still shows what
//   the file holds.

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
