#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "sectors/Sectors.h"
#include "support/SectorFixture.h"

namespace varnokt::test {
namespace {

using GeometryTest = SectorFixture;

TestImage Plain() {
    return TestImage().Primary().Terminator();
}

struct LayoutCase {
    const char* Name;
    TestImage Image;
    std::int64_t Offset;
    std::uint32_t Bytes;
};

TEST_F(GeometryTest, FindsEveryLayout) {
    const LayoutCase cases[] = {
        {"plain", Plain(), 0, 2048},
        {"raw 2352, data at 16", Plain().Raw(2352, 16), 16, 2352},
        {"raw 2352, data at 24", Plain().Raw(2352, 24), 24, 2352},
        {"header of 600 bytes", Plain().Header(600), 600, 2048},
        // Sector 17's signature starts two bytes before a chunk ends.
        {"signature across two chunks", Plain().Header(2045), 2045, 2048},
        {"no system area", Plain().NoSystemArea(), -16 * 2048, 2048},
        {"raw without system area", Plain().Raw(2352, 16).NoSystemArea(), 16 - 16 * 2352, 2352},
        {"header and raw", Plain().Raw(2336, 8).Header(100), 108, 2336},
        // ISO 9660:1999 puts its enhanced descriptor (version 2) right behind the primary.
        {"enhanced descriptor in sector 17",
         TestImage().Primary().Descriptor(2, 2).Joliet().Terminator(), 0, 2048},
        {"enhanced descriptor, raw",
         TestImage().Primary().Descriptor(2, 2).Terminator().Raw(2352, 16), 16, 2352},
        // The bytes behind the first signature spell the rest of one: no signature, as its
        // first byte is the first signature's last.
        {"the signature's tail behind the first", Plain().Poke(16, 7, {'D', '0', '0', '1', 1}), 0,
         2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(FindImageGeometry(Open(c.Image), nullptr), ResultCode::Ok);
        EXPECT_EQ(Geometry.Offset, c.Offset);
        EXPECT_EQ(Geometry.BytesPerSector, c.Bytes);
        // Sector 16 is where the primary descriptor is, whatever the layout.
        SectorBuffer sector{};
        ASSERT_TRUE(IsSet(ReadSector(image_, sector, 16)));
        EXPECT_EQ(sector, c.Image.Sectors()[16]);
    }
}

TEST_F(GeometryTest, WritesTheLogLine) {
    ASSERT_EQ(FindImageGeometry(Open(Plain().Raw(2352, 16)), &OpenLog()), ResultCode::Ok);
    EXPECT_EQ(LogText(),
              "\n*** ISO volume descriptors found at offset 00009310h (2352 bytes/sector)\n\n");
    ASSERT_EQ(FindImageGeometry(Open(Plain()), &OpenLog()), ResultCode::Ok);
    EXPECT_EQ(LogText(),
              "\n*** ISO volume descriptors found at offset 00008000h (2048 bytes/sector)\n\n");
}

Bytes Signature() {
    return {'C', 'D', '0', '0', '1', 0x01};
}

TEST_F(GeometryTest, RejectsWhatHoldsNoTwoSignatures) {
    struct Case {
        const char* Name;
        Bytes File;
    };
    Bytes one(40 * 2048, 0);
    std::copy_n(Signature().begin(), 6, one.begin() + 0x8001);
    Bytes close = one;  // a second signature 100 bytes behind the first
    std::copy_n(Signature().begin(), 6, close.begin() + 0x8001 + 100);
    Bytes broken = one;  // "CCD001" is no signature
    const Bytes doubled = {'C', 'C', 'D', '0', '0', '1', 0x01};
    std::copy(doubled.begin(), doubled.end(), broken.begin() + 0x8800);
    Bytes tail = one;  // the file begins with a signature less its first byte
    std::copy_n(Signature().begin() + 1, 5, tail.begin());
    Bytes partial = one;  // the second one lies in the last, partial chunk
    partial.resize(0x8800 + 100);
    std::copy_n(Signature().begin(), 6, partial.begin() + 0x8801);
    const Case cases[] = {
        {"empty file", {}},
        {"shorter than one chunk", Bytes(1000, 0)},
        {"one signature", one},
        {"sectors shorter than 2048 bytes", close},
        {"doubled first byte", broken},
        {"the file's start a signature's tail", tail},
        {"signature in a partial last chunk", partial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(ImagePath(), c.File);
        File image = OpenOrFail(ImagePath(), OpenMode::ReadBinary);
        EXPECT_EQ(FindImageGeometry(image, &OpenLog()), ResultCode::UnsupportedImage);
        CloseFile(image);
        EXPECT_EQ(LogText(), "");
        EXPECT_EQ(Geometry.Offset, -1);
        EXPECT_EQ(Geometry.BytesPerSector, 0u);
    }
}

// The scan reads no more than its bound: two signatures whose second ends with the
// bound's last byte are found, one byte further they are not, and a file of gigabytes of
// nothing is given up there. The warning names the bound.
TEST_F(GeometryTest, ReadsNoMoreThanItsBound) {
    const std::string warning =
        "*** Warning: No two volume descriptors in the first 16842752 bytes of the ISO image "
        "file: it is read no further\n\n";
    ASSERT_EQ(GeometryScanBytes, 16842752);
    struct Case {
        const char* Name;
        std::int64_t SecondEnd;  // behind the second signature's last byte; 0: none at all
        std::int64_t Length;
    };
    const Case cases[] = {
        {"the second signature's last byte is the bound's", GeometryScanBytes,
         GeometryScanBytes + 4096},
        {"one byte past the bound", GeometryScanBytes + 1, GeometryScanBytes + 4096},
        {"2 GiB of zeros", 0, std::int64_t{2} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        { std::ofstream(ImagePath(), std::ios::binary | std::ios::trunc); }
        std::filesystem::resize_file(ImagePath(), static_cast<std::uintmax_t>(c.Length));
        // Sectors of 2048 bytes: the type byte of the second descriptor 7 bytes before its
        // signature's end, the first one a sector before it.
        const std::int64_t second = c.SecondEnd - 7;
        if (c.SecondEnd != 0) {
            std::fstream file(ImagePath(), std::ios::binary | std::ios::in | std::ios::out);
            for (const std::int64_t at : {second - 2048, second}) {
                file.seekp(at + 1);
                file.write("CD001\x01", 6);
            }
        }
        File image = OpenOrFail(ImagePath(), OpenMode::ReadBinary);
        testing::internal::CaptureStdout();
        const ResultCode code = FindImageGeometry(image, &OpenLog());
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_LE(ftello(image.Stream), GeometryScanBytes) << "read past the bound";
        CloseFile(image);
        if (c.SecondEnd == GeometryScanBytes) {
            EXPECT_EQ(code, ResultCode::Ok);
            EXPECT_EQ(Geometry.Offset, second - 2048 - 16 * 2048);
            EXPECT_EQ(Geometry.BytesPerSector, 2048u);
        } else {
            EXPECT_EQ(code, ResultCode::UnsupportedImage);
            EXPECT_EQ(LogText(), warning);
            EXPECT_EQ(console, warning);
        }
    }
}

// An image that is a FIFO or a character device is not read at all: a FIFO may wait
// forever, /dev/zero never ends. Opened for reading, a FIFO does not wait for a writer.
TEST_F(GeometryTest, ReadsOnlyARegularFileOrABlockDevice) {
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {{dir_.File("fifo"), "a FIFO"},
                                                         {"/dev/zero", "a device"}};
    for (const auto& [path, kind] : cases) {
        SCOPED_TRACE(path);
        File image;
        ASSERT_TRUE(OpenWithoutWaiting(image, path.c_str(), OpenMode::ReadBinary));
        testing::internal::CaptureStdout();
        EXPECT_EQ(FindImageGeometry(image, &OpenLog()), ResultCode::UnsupportedImage);
        const std::string console = testing::internal::GetCapturedStdout();
        CloseFile(image);
        const std::string warning = "*** Warning: ISO image file is " + kind +
                                    ": only a regular file or a block device is read\n\n";
        EXPECT_EQ(LogText(), warning);
        EXPECT_EQ(console, warning);
    }
}

// A fault of the mutation check that no input tells apart: the scan refusing a distance
// of 2^32 - 1 bytes between the signatures, the most it takes. Within the scan's bound no
// two signatures lie that far apart.
//
// Faults of the mutation check that no input tells apart: SectorPosition taking an offset
// of 0 into the room (Offset >= 0), which subtracts nothing, and leaving out an offset of 1
// from it (Offset > 1). The one sector it then lets through more is the
// one whose last byte lies past 64 bits, and its position, which wraps around, fails the
// check that it is not negative.
TEST_F(GeometryTest, PositionsAreSixtyFourBit) {
    Geometry = {16, 2352};
    std::int64_t position = 0;
    ASSERT_TRUE(SectorPosition(21, 100, position));
    EXPECT_EQ(position, 16 + 21 * 2352 + 100);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    ASSERT_TRUE(SplitPosition(position, sector, index));
    EXPECT_EQ(sector, 21);
    EXPECT_EQ(index, 100u);
    // A record beyond 4 GiB of a DVD image of 2048-byte sectors.
    Geometry = {0, 2048};
    ASSERT_TRUE(SectorPosition(0xFFFFFFFFll, 2047, position));
    EXPECT_EQ(position, 0xFFFFFFFFll * 2048 + 2047);
    ASSERT_TRUE(SplitPosition(position, sector, index));
    EXPECT_EQ(sector, 0xFFFFFFFFll);
    EXPECT_EQ(index, 2047u);
    // The last byte that 64 bits address, and none behind it.
    Geometry = {0, 2048};
    const std::int64_t last = (std::int64_t{1} << 52) - 1;
    ASSERT_TRUE(SectorPosition(last, 2047, position));
    EXPECT_EQ(position, std::numeric_limits<std::int64_t>::max());
    Geometry = {1, 2048};
    EXPECT_FALSE(SectorPosition(last, 2047, position));
    ASSERT_TRUE(SectorPosition(last, 2046, position));
    EXPECT_EQ(position, std::numeric_limits<std::int64_t>::max());
    Geometry = {0, 2048};
    // What cannot be addressed fails rather than wrapping around; nothing can be before
    // the geometry is found.
    EXPECT_FALSE(SectorPosition(-1, 0, position));
    Geometry = {8192, 2048};
    EXPECT_FALSE(SectorPosition(-1, 0, position)) << "a sector before 0 behind a header";
    ASSERT_TRUE(SplitPosition(8192, sector, index));
    EXPECT_EQ(sector, 0);
    EXPECT_FALSE(SplitPosition(8192 - 2048, sector, index)) << "in the header";
    Geometry = ImageGeometry{};
    EXPECT_FALSE(SectorPosition(0, 0, position));
    EXPECT_FALSE(SplitPosition(0, sector, index));
    Geometry = {0, 2048};
    EXPECT_FALSE(SectorPosition(std::numeric_limits<std::int64_t>::max() / 1024, 0, position));
    Geometry = {-16 * 2048, 2048};
    EXPECT_FALSE(SectorPosition(15, 0, position));
    ASSERT_TRUE(SectorPosition(16, 0, position));
    EXPECT_EQ(position, 0);
    // The bytes between the user data of two raw sectors are no sector's, from the one
    // behind the user data's last on.
    Geometry = {16, 2352};
    EXPECT_FALSE(SplitPosition(16 + 2048 + 10, sector, index));
    ASSERT_TRUE(SplitPosition(16 + 2047, sector, index));
    EXPECT_EQ(index, 2047u);
    EXPECT_FALSE(SplitPosition(16 + 2048, sector, index));
}

TEST_F(GeometryTest, ReadsAndWritesOnlyTheUserData) {
    const TestImage layout = Plain().Raw(2352, 24);
    File& image = Open(layout);
    ASSERT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
    SectorBuffer ones;
    ones.fill(0x11);
    ASSERT_TRUE(IsSet(WriteSector(image, ones, 18)));
    Bytes expected = layout.FileBytes();
    std::fill_n(expected.begin() + 24 + 18 * 2352, 2048, 0x11);
    EXPECT_EQ(ImageBytes(), expected);
    // Beyond the end of the file: the read fails, and the write guard refuses the write
    // that would grow the file.
    SectorBuffer sector{};
    EXPECT_FALSE(IsSet(ReadSector(image, sector, 40)));
    EXPECT_FALSE(IsSet(WriteSector(image, ones, 40)));
    EXPECT_EQ(LastBarredWrite().Use, SectorUse::PastImage);
    EXPECT_EQ(LastBarredWrite().Sector, 40);
    EXPECT_EQ(ImageBytes(), expected);
}

}  // namespace
}  // namespace varnokt::test
