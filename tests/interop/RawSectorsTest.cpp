// An image in raw 2352-byte sectors with valid EDC and parity, edited after the Mode 1
// question is answered "y": its user data must come out as the same edit of the plain
// image, every sector must be valid again, and nothing but user data and codes may change.

#include <gtest/gtest.h>

#include <string>

#include "interop/Peers.h"
#include "support/RawSectors.h"
#include "support/SectorCheck.h"

namespace varnokt::test {
namespace {

const char* const Definition =
    "[Identification]\nVolumeLabel = RAW_LABEL\n"
    "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = \\BOOT\\NOEMUL.IMG\n"
    "BootGroup = GROUP\nBootEntry = FLOPPY, \\BOOT\\FLOPPY.IMG\n"
    "[Links]\nA.TXT = B.TXT\nMANY\\FILE55.TXT = DOCS\\NOTES.TXT\n"
    "[Remove]\nDOCS\\GUIDE.TXT\nMANY\\FILE50.TXT\n";

struct RawCase {
    const char* Name;
    RawLayout Layout;
};

class RawImage : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawImage, UserDataTakesTheEditOfThePlainImageAndEverySectorStaysValid) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_READERS();
    if (GetParam().Layout == RawLayout::Mode1) VARNOKT_REQUIRE_TOOL("bchunk", "bchunk");
    TempDir dir;
    MakeTree(dir.File("tree"));
    const Mastering mastering{
        "GenisoimageJolietBoot",
        "genisoimage",
        "-J -b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT",
        true,
        true,
        false};
    const std::string plain = dir.File("plain.iso");
    ASSERT_EQ(Master(mastering, dir.File("tree"), plain).Status, 0);
    const Bytes raw = WrapSectors(ReadFileBytes(plain), GetParam().Layout);
    const std::string rawPath = dir.File("image.bin");
    WriteFileBytes(rawPath, raw);
    // Sector 16 is 00:02:16 on the disc.
    ASSERT_EQ(raw[16 * RawSectorBytes + 12], 0x00);
    ASSERT_EQ(raw[16 * RawSectorBytes + 13], 0x02);
    ASSERT_EQ(raw[16 * RawSectorBytes + 14], 0x16);

    WriteFileText(dir.File("edit.def"), Definition);
    const ProgramRun plainRun = RunProgram({plain, dir.File("edit.def")});
    ASSERT_EQ(plainRun.Status, 0) << plainRun.Console;
    const ProgramRun rawRun = RunProgram({rawPath, dir.File("edit.def")}, "y");
    ASSERT_EQ(rawRun.Status, 0) << rawRun.Console;
    EXPECT_NE(
        rawRun.Console.find("Warning! May be not 'CD-ROM Mode 1' image file. Continue? [Y/N]: y\n"),
        std::string::npos)
        << rawRun.Console;

    const Bytes edited = ReadFileBytes(rawPath);
    const RawFormat format{RawSectorBytes, static_cast<std::uint32_t>(UserDataAt(GetParam().Layout))};
    EXPECT_EQ(FirstInvalidRawSector(edited, 0, format), "");
    EXPECT_EQ(FirstChangeOutsideDataAndCodes(edited, raw, format), "");
    const Bytes expected = ReadFileBytes(plain);
    std::string unwrapped = dir.File("unwrapped.iso");
    WriteFileBytes(unwrapped, UnwrapSectors(edited, GetParam().Layout));
    EXPECT_EQ(FirstDifference(ReadFileBytes(unwrapped), expected), "");
    if (GetParam().Layout == RawLayout::Mode1) {
        // bchunk takes the user data out of a Mode 1 track by itself.
        WriteFileText(dir.File("image.cue"),
                      "FILE \"image.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
        const CommandRun bchunk =
            RunCommand("cd " + Quote(dir.Path()) + " && bchunk image.bin image.cue track");
        ASSERT_EQ(bchunk.Status, 0) << bchunk.Output;
        unwrapped = dir.File("track01.iso");
        EXPECT_EQ(FirstDifference(ReadFileBytes(unwrapped), expected), "");
    }

    // And the readers see in it what they see in the edited plain image.
    for (const TreeReader& reader : TreeReaders()) {
        SCOPED_TRACE(reader.Name);
        const std::string work =
            dir.File(std::string("work-") + std::to_string(&reader - TreeReaders().data()));
        RunCommand("mkdir -p " + Quote(work + "/a") + " " + Quote(work + "/b"));
        const TreeView fromRaw = reader.Read(unwrapped, work + "/a");
        if (reader.Package == std::string("python3-pycdlib")) {
            EXPECT_EQ(fromRaw.count("!failed"), 1u) << "pycdlib opened a catalog with sections";
            continue;
        }
        EXPECT_EQ(fromRaw.count("!failed"), 0u) << fromRaw.begin()->second;
        EXPECT_EQ(fromRaw.count("A.TXT"), 1u);
        EXPECT_EQ(fromRaw.count("DOCS/GUIDE.TXT"), 0u);
        EXPECT_EQ(ViewDifference(fromRaw, reader.Read(plain, work + "/b")), "");
    }
    EXPECT_EQ(LineAfter(RunCommand("isoinfo -d -i " + Quote(unwrapped)).Output, "Volume id: "),
              "RAW_LABEL");
}

INSTANTIATE_TEST_SUITE_P(Raw, RawImage,
                         ::testing::Values(RawCase{"Mode1", RawLayout::Mode1},
                                           RawCase{"DataAt24", RawLayout::Mode2Form1}),
                         [](const ::testing::TestParamInfo<RawCase>& param) {
                             return param.param.Name;
                         });

}  // namespace
}  // namespace varnokt::test
