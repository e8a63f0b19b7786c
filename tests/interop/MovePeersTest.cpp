// [Replace] of a file whose new content needs more sectors than it has, on images that
// genisoimage and xorriso mastered: the file moves into the zero sectors the tools leave
// at the volume's end; every reader extracts the new content byte for byte and every
// other file as it was, and the image keeps its size.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

#define BOOT_OPTIONS "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"
const Mastering Images[] = {
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"GenisoimageJolietBoot", "genisoimage", "-J " BOOT_OPTIONS, true, true, false},
    {"Xorriso", "xorriso", "", false, false, false},
    {"XorrisoRockRidgeJoliet", "xorriso", "-R -J", true, false, false},
    {"XorrisoJolietBoot", "xorriso", "-J " BOOT_OPTIONS, true, true, false},
};

// A boot menu of one sector that grows to three, and a boot image that grows.
const std::string OldMenu =
    TextPattern("label linux kernel vmlinuz append initrd=initrd.img", 2048);
const std::string NewMenu =
    TextPattern("label linux kernel vmlinuz append initrd=initrd.img ks=cdrom:/ks.cfg", 6144);
const std::string NewBoot = TextPattern("a longer boot image", 12000);

class MovedFileImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        std::filesystem::create_directories(dir_.File("tree/ISOLINUX"));
        WriteFileText(dir_.File("tree/ISOLINUX/ISOLINUX.CFG"), OldMenu);
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) before_.push_back(reader.Read(Image(), Work()));
        WriteFileText(dir_.File("menu.new"), NewMenu);
        WriteFileText(dir_.File("boot.new"), NewBoot);
    }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }
    std::vector<TreeReader> Readers() const { return ReadersFor(GetParam()); }

    TempDir dir_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

TEST_P(MovedFileImage, EveryReaderExtractsTheMovedFile) {
    const bool boot = GetParam().Boot;
    WriteFileText(dir_.File("edit.def"),
                  std::string("[Replace]\nISOLINUX\\ISOLINUX.CFG = menu.new\n") +
                      (boot ? "BOOT\\PLACE.IMG = boot.new\n" : ""));
    const std::uint32_t oldMenu = FileSector(Image(), "/ISOLINUX/ISOLINUX.CFG");
    const auto size = std::filesystem::file_size(Image());
    const ProgramRun run = RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(std::filesystem::file_size(Image()), size);
    EXPECT_NE(FileSector(Image(), "/ISOLINUX/ISOLINUX.CFG"), oldMenu) << "the file moved";
    // The catalog file changed too: its entry names the boot image's new place (below).
    const Bytes catalog = BootCatalogSector(ReadFileBytes(Image()));
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        expected["ISOLINUX/ISOLINUX.CFG"] = NewMenu;
        if (boot) {
            expected["BOOT/PLACE.IMG"] = NewBoot;
            expected["BOOT/BOOT.CAT"] = std::string(catalog.begin(), catalog.end());
        }
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
    // The old sector holds zeros now.
    const Bytes after = ReadFileBytes(Image());
    EXPECT_TRUE(std::all_of(after.begin() + std::size_t{oldMenu} * 2048,
                            after.begin() + std::size_t{oldMenu + 1} * 2048,
                            [](std::uint8_t b) { return b == 0; }));
    if (boot) {
        // The catalog loads the boot image from its new place, all of it: it loaded the
        // whole old one (4 units of 512 bytes), so it loads the 24 units of the new one.
        const std::string report =
            RunCommand("xorriso -indev " + Quote(Image()) + " -report_el_torito plain 2>/dev/null")
                .Output;
        const std::vector<std::string> images = XorrisoLines(report, "El Torito boot img :");
        ASSERT_FALSE(images.empty()) << report;
        const std::string where = std::to_string(FileSector(Image(), "/BOOT/PLACE.IMG"));
        bool named = false;
        for (const std::string& line : images)
            named = named || line.find(" 24 " + where) != std::string::npos;
        EXPECT_TRUE(named) << report << where;
    }
}

// genisoimage's UDF partition holds its files and nothing else: its zeros lie outside,
// where the UDF File Entry could not name them, so a move is refused with nothing
// written. A file removed with ClearRemoved = Yes leaves its sectors inside the partition
// zero and free: the next run finds them (its space map counts them) and moves the file
// there, which the UDF readers read back.
TEST(MovedFileBridge, IntoTheSectorsARemovedFileLeftInTheUdfPartition) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_READERS();
    TempDir dir;
    MakeTree(dir.File("tree"));
    std::filesystem::create_directories(dir.File("tree/ISOLINUX"));
    WriteFileText(dir.File("tree/ISOLINUX/ISOLINUX.CFG"), OldMenu);
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(Master({"GenisoimageUdf", "genisoimage", "-J -udf", true, false, true},
                     dir.File("tree"), image)
                  .Status,
              0);
    const auto size = std::filesystem::file_size(image);
    const Bytes before = ReadFileBytes(image);
    WriteFileText(dir.File("menu.new"), NewMenu);
    WriteFileText(dir.File("replace.def"), "[Replace]\nISOLINUX\\ISOLINUX.CFG = menu.new\n");
    const ProgramRun refused = RunProgram({image, dir.File("replace.def")});
    EXPECT_EQ(refused.Status, 17);
    EXPECT_NE(refused.Console.find("Error: Can't replace file ISOLINUX\\ISOLINUX.CFG: the new "
                                   "content of 6144 bytes needs other sectors, and every free run "
                                   "that holds it lies outside the UDF partition\n"),
              std::string::npos)
        << refused.Console;
    EXPECT_TRUE(ReadFileBytes(image) == before);

    // DOCS/GUIDE.TXT: 5000 bytes, three sectors, as many as the new menu needs.
    const std::uint32_t guide = FileSector(image, "/DOCS/GUIDE.TXT");
    WriteFileText(dir.File("remove.def"),
                  "[Options]\nClearRemoved = Yes\n[Remove]\nDOCS\\GUIDE.TXT\n");
    const ProgramRun removed = RunProgram({image, dir.File("remove.def"), dir.File("remove.log")});
    ASSERT_EQ(removed.Status, 0) << removed.Console;
    const std::string removeLog = ReadProgramText(dir.File("remove.log"));
    EXPECT_NE(
        removeLog.find("3 sectors from sector " + std::to_string(guide) + " cleared and free\n"),
        std::string::npos)
        << removeLog;
    const Bytes cleared = ReadFileBytes(image);
    EXPECT_TRUE(std::all_of(cleared.begin() + std::size_t{guide} * 2048,
                            cleared.begin() + std::size_t{guide + 3} * 2048,
                            [](std::uint8_t b) { return b == 0; }));

    const ProgramRun moved = RunProgram({image, dir.File("replace.def"), dir.File("replace.log")});
    ASSERT_EQ(moved.Status, 0) << moved.Console;
    EXPECT_EQ(std::filesystem::file_size(image), size);
    EXPECT_EQ(FileSector(image, "/ISOLINUX/ISOLINUX.CFG"), guide);
    // Both runs' maps: the second counts the removed file's three sectors and its File
    // Entry's one more.
    const auto freeSectors = [](const std::string& log) {
        const std::string line = LineAfter(log, "*** Space map: ");
        return std::stol(line.substr(0, line.find(' ')));
    };
    EXPECT_EQ(freeSectors(ReadProgramText(dir.File("replace.log"))), freeSectors(removeLog) + 4);

    const std::string out = dir.File("udf");
    ASSERT_EQ(RunCommand("7z x -tudf -y -o" + Quote(out) + " " + Quote(image)).Status, 0);
    EXPECT_EQ(ReadFileText(out + "/ISOLINUX/ISOLINUX.CFG"), NewMenu);
    EXPECT_EQ(ReadFileText(out + "/DOCS/NOTES.TXT"), "notes\n");
    EXPECT_FALSE(std::filesystem::exists(out + "/DOCS/GUIDE.TXT"));
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(image) + " -x /ISOLINUX/ISOLINUX.CFG").Output,
              NewMenu);
    const std::string script = dir.File("udf.py");
    WriteFileText(script,
                  "import io, sys, pycdlib\n"
                  "iso = pycdlib.PyCdlib()\n"
                  "iso.open(sys.argv[1])\n"
                  "out = io.BytesIO()\n"
                  "iso.get_file_from_iso_fp(out, udf_path=sys.argv[2])\n"
                  "sys.stdout.write(out.getvalue().decode())\n");
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + Quote(script) + " " + Quote(image) +
                         " /ISOLINUX/ISOLINUX.CFG")
                  .Output,
              NewMenu);
}

// A native xorriso image with MD5s of its session and of each file: the run makes them
// hold again, the moved file's with its new content in its new place.
TEST(MovedFileMd5s, XorrisoChecksTheMovedFileAndTheSession) {
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    TempDir dir;
    std::filesystem::create_directories(dir.File("tree/ISOLINUX"));
    WriteFileText(dir.File("tree/ISOLINUX/ISOLINUX.CFG"), OldMenu);
    WriteFileText(dir.File("tree/A.TXT"), "a file that stays\n");
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(RunCommand(std::string(MasteringZone) + " xorriso -md5 on -outdev " + Quote(image) +
                         " -joliet on -map " + Quote(dir.File("tree")) + " / -commit")
                  .Status,
              0);
    WriteFileText(dir.File("menu.new"), NewMenu);
    WriteFileText(dir.File("edit.def"), "[Replace]\nISOLINUX\\ISOLINUX.CFG = menu.new\n");
    const std::uint32_t old = FileSector(image, "/ISOLINUX/ISOLINUX.CFG");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(FileSector(image, "/ISOLINUX/ISOLINUX.CFG"), old);
    const std::string check = " -check_md5_r FAILURE / -- 2>&1";
    EXPECT_NE(RunCommand("xorriso -md5 on -indev " + Quote(image) + check)
                  .Output.find("File contents and their MD5 checksums match."),
              std::string::npos);
    EXPECT_NE(RunCommand("xorriso -md5 on -indev " + Quote(image) + " -check_md5 FAILURE -- 2>&1")
                  .Output.find("Ok, session data match recorded md5."),
              std::string::npos);
    const std::string out = dir.File("out.cfg");
    ASSERT_EQ(RunCommand("xorriso -osirrox on -indev " + Quote(image) +
                         " -extract /ISOLINUX/ISOLINUX.CFG " + Quote(out) + " 2>/dev/null")
                  .Status,
              0);
    EXPECT_EQ(ReadFileText(out), NewMenu);
}

// Native xorriso writes its padding behind the volume's end, inside the file: content that
// only those zeros hold goes there, and the volume space size grows over it in every
// descriptor, the file's size kept.
TEST(MovedFileGrowsTheVolume, IntoTheZerosBehindTheVolumesEnd) {
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    TempDir dir;
    std::filesystem::create_directories(dir.File("tree/ISOLINUX"));
    WriteFileText(dir.File("tree/ISOLINUX/ISOLINUX.CFG"), OldMenu);
    WriteFileText(dir.File("tree/A.TXT"), "a file that stays\n");
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(RunCommand(std::string(MasteringZone) + " xorriso -outdev " + Quote(image) +
                         " -joliet on -map " + Quote(dir.File("tree")) + " / -commit")
                  .Status,
              0);
    const auto size = std::filesystem::file_size(image);
    const auto volume = [&](const char* option) {
        return LineAfter(
            RunCommand("isoinfo -d " + std::string(option) + " -i " + Quote(image)).Output,
            "Volume size is: ");
    };
    const std::string before = volume("");
    const std::string big = TextPattern("a much longer menu", 90000);
    WriteFileText(dir.File("menu.new"), big);
    WriteFileText(dir.File("edit.def"), "[Replace]\nISOLINUX\\ISOLINUX.CFG = menu.new\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(std::filesystem::file_size(image), size);
    EXPECT_GT(std::stoul(volume("")), std::stoul(before));
    EXPECT_EQ(volume("-J"), volume(""));
    const std::uint32_t at = FileSector(image, "/ISOLINUX/ISOLINUX.CFG");
    EXPECT_LE(at + 44, std::stoul(volume(""))) << "the content lies inside the volume";
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(image) + " -x /ISOLINUX/ISOLINUX.CFG").Output,
              big);
    EXPECT_EQ(RunCommand("isoinfo -i " + Quote(image) + " -x '/A.TXT;1'").Output,
              "a file that stays\n");
    const std::string out = dir.File("out.cfg");
    ASSERT_EQ(RunCommand("xorriso -osirrox on -indev " + Quote(image) +
                         " -extract /ISOLINUX/ISOLINUX.CFG " + Quote(out) + " 2>/dev/null")
                  .Status,
              0);
    EXPECT_EQ(ReadFileText(out), big);
}

INSTANTIATE_TEST_SUITE_P(Mastered, MovedFileImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
