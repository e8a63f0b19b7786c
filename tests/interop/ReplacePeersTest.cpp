// [Replace] on images that genisoimage and xorriso mastered (with and without Joliet and
// Rock Ridge, with a boot record, with a UDF bridge), and on a raw image: every reader
// extracts the new content byte for byte, and every other file as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/RawSectors.h"
#include "support/SectorCheck.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

#define BOOT_OPTIONS "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"
const Mastering Images[] = {
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"GenisoimageJoliet", "genisoimage", "-J", true, false, false},
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"GenisoimageJolietBoot", "genisoimage", "-J " BOOT_OPTIONS, true, true, false},
    {"GenisoimageUdf", "genisoimage", "-J -udf", true, false, true},
    {"Xorriso", "xorriso", "", false, false, false},
    {"XorrisoRockRidgeJoliet", "xorriso", "-R -J", true, false, false},
    {"XorrisoJolietBoot", "xorriso", "-J " BOOT_OPTIONS, true, true, false},
};

// Fewer sectors than before (the third of GUIDE.TXT's is cleared), exactly as many bytes
// as the sectors hold, and nothing at all.
const std::string Guide = TextPattern("new guide", 2500);
const std::string Noemul = TextPattern("new boot image", 6144);
const std::string Many = TextPattern("a whole sector", 2048);
const std::string Def =
    "[Replace]\nDOCS\\GUIDE.TXT = guide.new\nBOOT\\NOEMUL.IMG = noemul.new\nA.TXT = empty.new\n"
    "MANY\\FILE55.TXT = many.new\n";

class ReplacedImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) before_.push_back(reader.Read(Image(), Work()));
        WriteFileText(dir_.File("guide.new"), Guide);
        WriteFileText(dir_.File("noemul.new"), Noemul);
        WriteFileText(dir_.File("many.new"), Many);
        WriteFileText(dir_.File("empty.new"), "");
    }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }
    std::vector<TreeReader> Readers() const { return ReadersFor(GetParam()); }
    static void Change(TreeView& view) {
        view["DOCS/GUIDE.TXT"] = Guide;
        view["MANY/FILE55.TXT"] = Many;
        view["BOOT/NOEMUL.IMG"] = Noemul;
        view["A.TXT"] = "";
    }

    TempDir dir_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

TEST_P(ReplacedImage, EveryReaderExtractsTheNewContent) {
    WriteFileText(dir_.File("edit.def"), Def);
    const ProgramRun run = RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        Change(expected);
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
    if (GetParam().Udf) {
        // The UDF tree, by 7-Zip and pycdlib: its File Entries took the new lengths.
        const std::string out = Work();
        ASSERT_EQ(RunCommand("7z x -tudf -y -o" + Quote(out) + " " + Quote(Image())).Status, 0);
        EXPECT_EQ(ReadFileText(out + "/DOCS/GUIDE.TXT"), Guide);
        EXPECT_EQ(ReadFileText(out + "/MANY/FILE55.TXT"), Many);
        EXPECT_EQ(ReadFileText(out + "/A.TXT"), "");
        EXPECT_EQ(ReadFileText(out + "/B.TXT"), "second file, a little longer\n");
        const std::string script = dir_.File("udf.py");
        WriteFileText(script,
                      "import io, sys, pycdlib\n"
                      "iso = pycdlib.PyCdlib()\n"
                      "iso.open(sys.argv[1])\n"
                      "out = io.BytesIO()\n"
                      "iso.get_file_from_iso_fp(out, udf_path=sys.argv[2])\n"
                      "sys.stdout.write(out.getvalue().decode())\n");
        for (const auto& [path, text] :
             {std::pair<std::string, std::string>{"/DOCS/GUIDE.TXT", Guide}, {"/A.TXT", ""}}) {
            const CommandRun read =
                RunCommand("/usr/bin/python3 " + Quote(script) + " " + Quote(Image()) + " " + path);
            EXPECT_EQ(read.Output, text) << path;
        }
    }
}

// A raw image takes the edit of the plain image in its user data, its sectors valid with
// their codes, nothing else changed: the same bytes, read through the unwrapped sectors
// by isoinfo.
TEST(ReplacedRawImage, UserDataTakesTheEditOfThePlainImage) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    TempDir dir;
    MakeTree(dir.File("tree"));
    const std::string plain = dir.File("plain.iso");
    ASSERT_EQ(Master(Images[1], dir.File("tree"), plain).Status, 0);
    const Bytes raw = WrapSectors(ReadFileBytes(plain), RawLayout::Mode1);
    const std::string rawPath = dir.File("image.bin");
    WriteFileBytes(rawPath, raw);
    WriteFileText(dir.File("guide.new"), Guide);
    WriteFileText(dir.File("noemul.new"), Noemul);
    WriteFileText(dir.File("many.new"), Many);
    WriteFileText(dir.File("empty.new"), "");
    WriteFileText(dir.File("edit.def"), Def);
    ASSERT_EQ(RunProgram({plain, dir.File("edit.def")}).Status, 0);
    const ProgramRun rawRun = RunProgram({rawPath, dir.File("edit.def")}, "y");
    ASSERT_EQ(rawRun.Status, 0) << rawRun.Console;
    const Bytes after = ReadFileBytes(rawPath);
    EXPECT_TRUE(UnwrapSectors(after, RawLayout::Mode1) == ReadFileBytes(plain));
    // Every sector valid again: the rewritten ones with their new EDC and parity.
    const RawFormat format{RawSectorBytes,
                           static_cast<std::uint32_t>(UserDataAt(RawLayout::Mode1))};
    EXPECT_EQ(FirstInvalidRawSector(after, 0, format), "");
    EXPECT_EQ(FirstChangeOutsideDataAndCodes(after, raw, format), "");
    WriteFileBytes(dir.File("unwrapped.iso"), UnwrapSectors(after, RawLayout::Mode1));
    EXPECT_EQ(
        RunCommand("isoinfo -J -i " + Quote(dir.File("unwrapped.iso")) + " -x /DOCS/GUIDE.TXT")
            .Output,
        Guide);
}

// A hybrid made bootable in the same run: [Replace] goes first, so the catalog that
// [Bootable] builds counts the new boot image, as xorriso reports it.
TEST(ReplacedBootImage, ACatalogBuiltInTheSameRunCountsTheNewContent) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    TempDir dir;
    MakeTree(dir.File("tree"));
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(Master(Images[3], dir.File("tree"), image).Status, 0);
    const std::string boot = TextPattern("smaller boot image", 3000);
    WriteFileText(dir.File("boot.new"), boot);
    WriteFileText(dir.File("edit.def"),
                  "[Bootable]\nBootCatalogFileName = BOOT\\BOOT.CAT\n"
                  "DefaultBootEntry = BOOT\\NOEMUL.IMG\n"
                  "[Replace]\nBOOT\\NOEMUL.IMG = boot.new\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
    const std::string report =
        RunCommand("xorriso -indev " + Quote(image) + " -report_el_torito plain 2>/dev/null")
            .Output;
    const std::vector<std::string> images = XorrisoLines(report, "El Torito boot img :");
    ASSERT_EQ(images.size(), 1u) << report;
    // Entry 1, BIOS, bootable, no emulation, segment 0, system type 0, 6 units of 512.
    EXPECT_EQ(images[0].substr(0, 28), "1 BIOS y none 0x0000 0x00 6 ") << report;
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(image) + " -x /BOOT/NOEMUL.IMG").Output, boot);
}

INSTANTIATE_TEST_SUITE_P(Mastered, ReplacedImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
