// Writes into raw sectors through the sector layer: a part of a sector's user data takes
// the sector's new EDC and parity with it, each sector is counted once, and a failed
// write leaves no cached copy that the file does not hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/SectorCheck.h"
#include "support/SectorFixture.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

class RawWritesTest : public SectorFixture {
protected:
    void TearDown() override {
        FailNextCall(PlatformCall::None);
        SectorFixture::TearDown();
    }
    SectorBuffer Read(std::uint32_t n) {
        SectorBuffer sector{};
        EXPECT_TRUE(IsSet(ReadSector(image_, sector, n)));
        return sector;
    }
};

TestImage Sample() {
    return TestImage().Primary().Joliet().Terminator().File("A.TXT", "aaaa").File("B.TXT", "bb");
}

TEST_F(RawWritesTest, APartOfASectorTakesItsCodesAndEachSectorCountsOnce) {
    for (const RawFormat format : {RawFormat{2352, 16}, RawFormat{2336, 8}, RawFormat{2448, 24}}) {
        SCOPED_TRACE(std::to_string(format.BytesPerSector) + "/" + std::to_string(format.DataAt));
        ResetSectors();
        // A header of another program before the sectors, in one of them.
        const std::size_t header = format.BytesPerSector == 2352 ? 300 : 0;
        const TestImage image =
            Sample().Raw(format.BytesPerSector, format.DataAt).Sealed().Header(header);
        Load(image);
        const std::uint8_t bytes[] = {'X', 'Y', 'Z'};
        ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(20, 100), bytes, sizeof bytes)));
        ASSERT_TRUE(
            IsSet(WriteImageBytes(image_, image.PositionOf(20, 2045), bytes, sizeof bytes)));
        SectorBuffer whole = Read(21);
        whole[0] ^= 0xFF;
        ASSERT_TRUE(IsSet(WriteSector(image_, whole, 21)));
        {
            // Sector 0, whose frame may begin at the file's start.
            const OwnRuleWrites writeBack;
            ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(0, 5), bytes, 1)));
        }
        const Bytes after = ImageBytes();
        EXPECT_EQ(FirstInvalidRawSector(after, header, format), "");
        const Bytes before = image.FileBytes();
        const auto sectors = [&](const Bytes& file) {
            return Bytes(file.begin() + header, file.end());
        };
        EXPECT_EQ(FirstChangeOutsideDataAndCodes(sectors(after), sectors(before), format), "");
        const SectorBuffer sector =
            TestImage::SectorIn(after, image.Offset(), format.BytesPerSector, 20);
        EXPECT_EQ(sector[101], 'Y');
        EXPECT_EQ(sector[2047], 'Z');
        EXPECT_EQ(TestImage::SectorIn(after, image.Offset(), format.BytesPerSector, 21), whole);
        EXPECT_EQ(TestImage::SectorIn(after, image.Offset(), format.BytesPerSector, 0)[5], 'X');
        EXPECT_EQ(RawSectorsWritten().Sealed, 3u);
        EXPECT_EQ(RawSectorsWritten().Left, 0u);
    }
    // Sectors without valid codes take the bytes alone.
    ResetSectors();
    const TestImage plainRaw = Sample().Raw(2352, 16);
    Load(plainRaw);
    const std::uint8_t bytes[] = {'Q'};
    ASSERT_TRUE(IsSet(WriteImageBytes(image_, plainRaw.PositionOf(20, 7), bytes, 1)));
    Bytes expected = plainRaw.FileBytes();
    expected[static_cast<std::size_t>(plainRaw.PositionOf(20, 7))] = 'Q';
    EXPECT_EQ(ImageBytes(), expected);
    EXPECT_EQ(RawSectorsWritten().Sealed, 0u);
    EXPECT_EQ(RawSectorsWritten().Left, 1u);
}

// Each sector is counted once, however the table's slots fall, while the table is filled
// to less than three quarters of its 4096 slots; from there on every write counts. Here
// 3072 sectors whose hashes all start at an even slot, more than half the table. (A sparse
// file: zeros that take no room on the disk.)
TEST_F(RawWritesTest, EverySectorCountsOnceWhereverItsSlotFalls) {
    std::vector<std::int64_t> sectors;
    for (std::int64_t n = 0; sectors.size() < 3072; ++n) {
        if (((static_cast<std::uint64_t>(n) * 0x9E3779B97F4A7C15ULL) >> 52) % 2 == 0)
            sectors.push_back(n);
    }
    CloseFile(image_);
    ForgetImage();
    WriteFileText(ImagePath(), "");
    std::filesystem::resize_file(ImagePath(),
                                 static_cast<std::uintmax_t>(sectors.back() + 1) * 2352);
    image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
    Geometry = {0, 2352};
    const std::uint8_t bytes[] = {1};
    // The counts of an image before, forgotten.
    ASSERT_TRUE(IsSet(WriteImageBytes(image_, 3, bytes, 1)));
    ResetSectors();
    Geometry = {0, 2352};
    const auto write = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k)
            ASSERT_TRUE(IsSet(WriteImageBytes(image_, sectors[k] * 2352 + 3, bytes, 1))) << k;
    };
    write(0, 3071);
    write(0, 3071);
    EXPECT_EQ(RawSectorsWritten().Left, 3071u);
    write(3071, 3072);  // the table is filled to three quarters now
    write(0, 3072);     // each found there: counted once still
    EXPECT_EQ(RawSectorsWritten().Left, 3072u);
    // A sector the full table has no room for is counted each time it is written.
    std::int64_t other = 0;
    while (std::find(sectors.begin(), sectors.end(), other) != sectors.end()) ++other;
    for (int k = 0; k < 2; ++k)
        ASSERT_TRUE(IsSet(WriteImageBytes(image_, other * 2352 + 3, bytes, 1)));
    EXPECT_EQ(RawSectorsWritten().Left, 3074u);
}

// A raw image cut short inside its last sector's parity: that sector cannot be read whole,
// so it takes the bytes alone, and the file keeps its length.
TEST_F(RawWritesTest, ASectorCutShortInsideItsCodesTakesTheBytesAlone) {
    const TestImage image = Sample().Raw(2352, 16).Sealed();
    const auto last = static_cast<std::uint32_t>(image.Sectors().size() - 1);
    Bytes cut = image.FileBytes();
    cut.resize(static_cast<std::size_t>(image.PositionOf(last, 0)) + 2048 + 4 + 100);
    CloseFile(image_);
    ForgetImage();
    WriteFileBytes(ImagePath(), cut);
    image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
    Geometry = {image.Offset(), 2352};
    const std::uint8_t bytes[] = {'C'};
    ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(last, 9), bytes, 1)));
    cut[static_cast<std::size_t>(image.PositionOf(last, 9))] = 'C';
    EXPECT_EQ(ImageBytes(), cut);
    EXPECT_EQ(RawSectorsWritten().Sealed, 0u);
    EXPECT_EQ(RawSectorsWritten().Left, 1u);
    // The next image counts afresh, the same sector too.
    ResetSectors();
    Geometry = {image.Offset(), 2352};
    ASSERT_TRUE(IsSet(WriteImageBytes(image_, image.PositionOf(last, 9), bytes, 1)));
    EXPECT_EQ(RawSectorsWritten().Left, 1u);
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - The count's hash multiplier one higher, or its top 11 bits taken: the slot where a
//   search starts moves, the probe finds the sector wherever it is.
// - The span's lead taken as dataAt when dataAt <= 24: the two are equal there.
// - A 2336-byte sector's frame filled with ones instead of zeros before its subheader:
//   those bytes are none of the file's; the form and the EDC do not look at them, the
//   parity takes the header as zero, and only the bytes from the user data on are written.
// - SealRawWrite's and WriteRawSector's sector and index, WriteRawSector's length, or
//   PutInJournal's sealed length, starting at 1: each is set before it is read. A table of 4097
//   counted slots: the hash names 4096 of them, and the count of three quarters is the same.

TEST_F(RawWritesTest, AFailedWriteOfASealedSectorLeavesNoCopyTheFileLacks) {
    const TestImage image = Sample().Raw(2352, 24).Sealed();
    Load(image);
    const SectorBuffer before = Read(20);
    SectorBuffer changed = before;
    changed[5] = 'W';
    FailNextCall(PlatformCall::Write);
    EXPECT_FALSE(IsSet(WriteSector(image_, changed, 20)));
    EXPECT_EQ(Read(20), TestImage::SectorIn(ImageBytes(), image.Offset(), 2352, 20));
}

}  // namespace
}  // namespace varnokt::test
