// [Add] on images that genisoimage and xorriso mastered: the new files go into the zero
// sectors the tools leave at the volume's end; every reader extracts them byte for byte
// and every other file as it was, the image keeps its size, and a later [Remove] of an
// added file gives the readers the tree they saw before.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/RawSectors.h"
#include "support/SectorCheck.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const Mastering Images[] = {
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"Xorriso", "xorriso", "", false, false, false},
    {"XorrisoRockRidgeJoliet", "xorriso", "-R -J", true, false, false},
    // xorriso's own mastering: its padding lies behind the volume's end, so the volume
    // grows over what [Add] takes of it. Rock Ridge is on by default there.
    {"XorrisoNative", "xorriso-native", "", false, false, false},
    {"XorrisoNativeRockRidgeJoliet", "xorriso-native", "-R -J", true, false, false},
};

bool Native(const Mastering& mastering) {
    return std::string(mastering.Tool) == "xorriso-native";
}

// -outdev for the native rows, each option as xorriso's own command.
CommandRun MasterImage(const Mastering& mastering, const std::string& tree,
                       const std::string& image) {
    if (!Native(mastering)) return Master(mastering, tree, image);
    const std::string options = mastering.Options;
    std::string native;
    if (options.find("-J") != std::string::npos) native += " -joliet on";
    if (options.find("-R") != std::string::npos) native += " -rockridge on";
    return RunCommand(std::string(MasteringZone) + " xorriso -outdev " + Quote(image) + native +
                      " -map " + Quote(tree) + " / 2>&1");
}

// The volume space size of every primary and supplementary descriptor, in their order.
std::vector<std::uint32_t> VolumeSizes(const Bytes& image) {
    std::vector<std::uint32_t> sizes;
    for (std::size_t at = 16 * 2048; at + 2048 <= image.size() && image[at] != 255; at += 2048) {
        if (image[at] != 1 && image[at] != 2) continue;
        sizes.push_back(image[at + 80] | image[at + 81] << 8 | image[at + 82] << 16 |
                        std::uint32_t{image[at + 83]} << 24);
    }
    return sizes;
}

const std::string Answers = TextPattern("lang en_US keyboard us rootpw --lock", 5000);
const std::string Note = TextPattern("a note", 700);

class AddedFileImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(Native(GetParam()) ? "xorriso" : GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = MasterImage(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) before_.push_back(reader.Read(Image(), Work()));
        WriteFileText(dir_.File("ks.cfg"), Answers);
        WriteFileText(dir_.File("note.txt"), Note);
        WriteFileText(dir_.File("empty"), "");
    }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }
    std::vector<TreeReader> Readers() const { return ReadersFor(GetParam()); }
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    TempDir dir_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

// Names of 8.3, so that every tree shows the same one; one goes into the root, one into
// a directory of several sectors, one is empty.
TEST_P(AddedFileImage, EveryReaderExtractsTheAddedFiles) {
    const auto size = std::filesystem::file_size(Image());
    const std::vector<std::uint32_t> volume = VolumeSizes(ReadFileBytes(Image()));
    const ProgramRun run =
        Edit("[Add]\nKS.CFG = ks.cfg\nMANY\\NOTE.TXT = note.txt\nDOCS\\EMPTY.TXT = empty\n");
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
    EXPECT_EQ(std::filesystem::file_size(Image()), size);
    // The padding inside the volume holds them: its size stays.
    if (!Native(GetParam())) {
        EXPECT_EQ(VolumeSizes(ReadFileBytes(Image())), volume);
    }
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        expected[ViewKey("KS.CFG")] = Answers;
        expected[ViewKey("MANY\\NOTE.TXT")] = Note;
        expected[ViewKey("DOCS\\EMPTY.TXT")] = "";
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
    // pycdlib parses every directory and both path tables on open.
    if (HavePycdlib()) {
        const CommandRun iso = Pycdlib("iso", Image(), Work());
        EXPECT_EQ(iso.Status, 0) << iso.Output;
    }
}

// A file larger than any free run inside a native image's volume goes into the padding
// behind it: the volume grows in every descriptor alike, the file does not, and every
// reader extracts the file.
TEST_P(AddedFileImage, BehindTheVolumesEndTheVolumeGrows) {
    if (!Native(GetParam())) GTEST_SKIP() << "the padding lies inside the volume";
    const std::string big = TextPattern("a large answer file", 200 * 1024);
    WriteFileText(dir_.File("big.cfg"), big);
    const auto size = std::filesystem::file_size(Image());
    const std::vector<std::uint32_t> volume = VolumeSizes(ReadFileBytes(Image()));
    const ProgramRun run = Edit("[Add]\nDOCS\\BIG.CFG = big.cfg\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(ReadFileText(dir_.File("edit.log")).find("Volume space size grows to "),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(Image()), size);
    const std::vector<std::uint32_t> grown = VolumeSizes(ReadFileBytes(Image()));
    ASSERT_EQ(grown.size(), volume.size());
    for (std::size_t k = 0; k < grown.size(); ++k) {
        EXPECT_GT(grown[k], volume[k]);
        EXPECT_EQ(grown[k], grown[0]);
    }
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        expected[ViewKey("DOCS\\BIG.CFG")] = big;
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
}

// The Rock Ridge and Joliet names keep what the ISO 9660 name cannot hold.
TEST_P(AddedFileImage, LongNamesInRockRidgeAndJoliet) {
    if (!GetParam().Joliet) GTEST_SKIP() << "needs Joliet and Rock Ridge";
    const ProgramRun run = Edit("[Add]\nDOCS\\Autounattend-Settings.xml = ks.cfg\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    for (const char* flags : {"-J", "-R"}) {
        const CommandRun read =
            RunCommand("isoinfo " + std::string(flags) + " -i " + Quote(Image()) +
                       " -x /DOCS/Autounattend-Settings.xml 2>&1");
        EXPECT_EQ(read.Output, Answers) << flags;
    }
    const CommandRun xorriso = RunCommand("xorriso -osirrox on -indev " + Quote(Image()) +
                                          " -extract /DOCS/Autounattend-Settings.xml " +
                                          Quote(dir_.File("out")) + " 2>&1");
    EXPECT_EQ(ReadFileText(dir_.File("out")), Answers) << xorriso.Output;
}

// Sixty files more than DOCS has room for: it moves, in every tree, and its path table
// entries follow (pycdlib matches them with the directories).
TEST_P(AddedFileImage, AFullDirectoryMoves) {
    std::string def = "[Add]\n";
    for (int k = 0; k < 60; ++k) def += "DOCS\\ADDED" + std::to_string(k) + ".TXT = note.txt\n";
    const ProgramRun run = Edit(def);
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(ReadFileText(dir_.File("edit.log")).find("Directory DOCS moved from sector "),
              std::string::npos);
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        for (int k = 0; k < 60; ++k)
            expected[ViewKey("DOCS\\ADDED" + std::to_string(k) + ".TXT")] = Note;
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
    if (HavePycdlib()) {
        const CommandRun iso = Pycdlib("iso", Image(), Work());
        EXPECT_EQ(iso.Status, 0) << iso.Output;
    }
}

TEST_P(AddedFileImage, ALaterRemoveOfTheAddedFileGivesTheTreeBack) {
    ASSERT_EQ(Edit("[Add]\nDOCS\\KS.CFG = ks.cfg\n").Status, 0);
    const ProgramRun removed = Edit("[Remove]\nDOCS\\KS.CFG\n");
    ASSERT_EQ(removed.Status, 0) << removed.Console;
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), before_[i]), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Masterings, AddedFileImage, ::testing::ValuesIn(Images), ParamName);

// A directory without files tells no versions: the new Joliet name has none, as the
// mastering tools give none, and the ISO 9660 one has ";1", as they give those.
TEST(AddedFileVersions, ADirectoryWithoutFilesTakesTheToolsConvention) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    TempDir dir;
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir.File("tree/sub"))).Status, 0);
    WriteFileText(dir.File("tree/sub/f.txt"), "only a directory at the root\n");
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(
        RunCommand("genisoimage -quiet -J -R -o " + Quote(image) + " " + Quote(dir.File("tree")))
            .Status,
        0);
    WriteFileText(dir.File("ks.cfg"), Answers);
    WriteFileText(dir.File("add.def"), "[Add]\n\\ks.cfg = ks.cfg\n");
    const ProgramRun run = RunProgram({image, dir.File("add.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string joliet = RunCommand("isoinfo -J -l -i " + Quote(image)).Output;
    EXPECT_NE(joliet.find(" ks.cfg \n"), std::string::npos) << joliet;
    EXPECT_EQ(joliet.find(";1"), std::string::npos) << joliet;
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(image) + " -x /ks.cfg").Output, Answers);
    EXPECT_EQ(RunCommand("isoinfo -i " + Quote(image) + " -x '/KS.CFG;1'").Output, Answers);
}

}  // namespace
}  // namespace varnokt::test

namespace varnokt::test {
namespace {

// A genisoimage image in raw Mode 1 sectors, the question answered "y": the new files go
// into the user data of the padding's sectors, every sector stays valid, nothing but
// user data and codes changes, and every reader finds the files in the user data.
TEST(AddedFileRaw, GoesIntoTheUserDataOfRawSectors) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_READERS();
    TempDir dir;
    MakeTree(dir.File("tree"));
    const Mastering mastering{
        "GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false};
    const std::string plain = dir.File("plain.iso");
    ASSERT_EQ(Master(mastering, dir.File("tree"), plain).Status, 0);
    const Bytes raw = WrapSectors(ReadFileBytes(plain), RawLayout::Mode1);
    const std::string image = dir.File("image.bin");
    WriteFileBytes(image, raw);
    WriteFileText(dir.File("ks.cfg"), Answers);
    WriteFileText(dir.File("note.txt"), Note);
    WriteFileText(dir.File("add.def"), "[Add]\nKS.CFG = ks.cfg\nMANY\\NOTE.TXT = note.txt\n");
    const ProgramRun run = RunProgram({image, dir.File("add.def")}, "y");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(
        run.Console.find("Warning! May be not 'CD-ROM Mode 1' image file. Continue? [Y/N]: y\n"),
        std::string::npos)
        << run.Console;
    const Bytes edited = ReadFileBytes(image);
    EXPECT_EQ(edited.size(), raw.size());
    const RawFormat format{RawSectorBytes,
                           static_cast<std::uint32_t>(UserDataAt(RawLayout::Mode1))};
    EXPECT_EQ(FirstInvalidRawSector(edited, 0, format), "");
    EXPECT_EQ(FirstChangeOutsideDataAndCodes(edited, raw, format), "");
    const std::string unwrapped = dir.File("unwrapped.iso");
    WriteFileBytes(unwrapped, UnwrapSectors(edited, RawLayout::Mode1));
    int works = 0;
    for (const TreeReader& reader : ReadersFor(mastering)) {
        SCOPED_TRACE(reader.Name);
        const std::string work = dir.File("work" + std::to_string(++works));
        RunCommand("mkdir -p " + Quote(work + "/a") + " " + Quote(work + "/b"));
        TreeView expected = reader.Read(plain, work + "/a");
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        expected[ViewKey("KS.CFG")] = Answers;
        expected[ViewKey("MANY\\NOTE.TXT")] = Note;
        EXPECT_EQ(ViewDifference(reader.Read(unwrapped, work + "/b"), expected), "");
    }
}

// A genisoimage bridge: its partition holds no free run for the data, so the first add
// is refused with nothing written; a file removed with ClearRemoved leaves room there, and
// the next add lands in it with a UDF File Entry that 7-Zip, pycdlib and isoinfo follow.
TEST(AddedFileBridge, GoesIntoTheUdfPartitionOnly) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    TempDir dir;
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir.File("tree/DOCS"))).Status, 0);
    WriteFileText(dir.File("tree/DOCS/GUIDE.TXT"), TextPattern("guide", 9000));
    WriteFileText(dir.File("tree/A.TXT"), "a file that stays\n");
    const std::string image = dir.File("bridge.iso");
    ASSERT_EQ(RunCommand("genisoimage -quiet -J -R -udf -o " + Quote(image) + " " +
                         Quote(dir.File("tree")))
                  .Status,
              0);
    WriteFileText(dir.File("ks.cfg"), Answers);
    WriteFileText(dir.File("add.def"), "[Add]\nDOCS\\KS.CFG = ks.cfg\n");
    const Bytes before = ReadFileBytes(image);
    const ProgramRun refused = RunProgram({image, dir.File("add.def")});
    EXPECT_EQ(refused.Status, 21) << refused.Console;
    EXPECT_NE(refused.Console.find("Error: Can't add file DOCS\\KS.CFG: the UDF partition has no "
                                   "free run of 3 sectors for it\n"),
              std::string::npos)
        << refused.Console;
    EXPECT_TRUE(ReadFileBytes(image) == before);

    WriteFileText(dir.File("remove.def"),
                  "[Options]\nClearRemoved = Yes\n[Remove]\nDOCS\\GUIDE.TXT\n");
    ASSERT_EQ(RunProgram({image, dir.File("remove.def")}).Status, 0);
    const ProgramRun added = RunProgram({image, dir.File("add.def"), dir.File("add.log")});
    ASSERT_EQ(added.Status, 0) << added.Console;
    EXPECT_EQ(std::filesystem::file_size(image), before.size());
    EXPECT_NE(ReadProgramText(dir.File("add.log")).find(", records in 3 trees\n"),
              std::string::npos);

    const std::string out = dir.File("udf");
    ASSERT_EQ(RunCommand("7z x -tudf -y -o" + Quote(out) + " " + Quote(image)).Status, 0);
    EXPECT_EQ(ReadFileText(out + "/DOCS/KS.CFG"), Answers);
    EXPECT_EQ(ReadFileText(out + "/A.TXT"), "a file that stays\n");
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(image) + " -x /DOCS/KS.CFG").Output, Answers);
    const std::string script = dir.File("udf.py");
    WriteFileText(script,
                  "import io, sys, pycdlib\n"
                  "iso = pycdlib.PyCdlib()\n"
                  "iso.open(sys.argv[1])\n"
                  "out = io.BytesIO()\n"
                  "iso.get_file_from_iso_fp(out, udf_path=sys.argv[2])\n"
                  "sys.stdout.write(out.getvalue().decode())\n");
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + Quote(script) + " " + Quote(image) + " /DOCS/KS.CFG")
                  .Output,
              Answers);
}

}  // namespace
}  // namespace varnokt::test

namespace varnokt::test {
namespace {

// genisoimage lays the directories out one behind the other, each in front of those it
// holds: a full directory without subdirectories moves behind them all and keeps that
// order, a full root cannot, and says so; readers that seek (isoinfo, xorriso) still find
// everything below it.
TEST(AddedFileOrder, AMovedDirectoryStaysInFrontOfWhatItNamesOrSaysSo) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    VARNOKT_REQUIRE_TOOL("bsdtar", "libarchive-tools");
    TempDir dir;
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir.File("tree/SUB/DEEP")) + " " +
                         Quote(dir.File("tree/LEAF")))
                  .Status,
              0);
    WriteFileText(dir.File("tree/SUB/DEEP/F.TXT"), "deep\n");
    for (int i = 0; i < 200; ++i) {
        WriteFileText(dir.File("tree/FILE" + std::to_string(i) + ".TXT"), "root\n");
        WriteFileText(dir.File("tree/LEAF/FILE" + std::to_string(i) + ".TXT"), "leaf\n");
    }
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(
        RunCommand("genisoimage -quiet -J -R -o " + Quote(image) + " " + Quote(dir.File("tree")))
            .Status,
        0);
    WriteFileText(dir.File("new.txt"), "new\n");
    const std::string warning = "moved behind what it names";
    std::string leaf = "[Add]\n";
    for (int i = 0; i < 20; ++i) leaf += "LEAF\\NEW" + std::to_string(i) + ".TXT = new.txt\n";
    WriteFileText(dir.File("leaf.def"), leaf);
    const ProgramRun leafRun = RunProgram({image, dir.File("leaf.def"), dir.File("leaf.log")});
    ASSERT_EQ(leafRun.Status, 0) << leafRun.Console;
    EXPECT_NE(ReadProgramText(dir.File("leaf.log")).find("Directory LEAF moved"),
              std::string::npos);
    EXPECT_EQ(leafRun.Console.find(warning), std::string::npos) << leafRun.Console;
    const CommandRun listed = RunCommand("bsdtar -tf " + Quote(image) + " 2>&1");
    EXPECT_EQ(listed.Status, 0) << listed.Output;
    EXPECT_NE(listed.Output.find("LEAF/NEW19.TXT"), std::string::npos);
    EXPECT_NE(listed.Output.find("SUB/DEEP/F.TXT"), std::string::npos);

    std::string root = "[Add]\n";
    for (int i = 0; i < 20; ++i) root += "\\NEW" + std::to_string(i) + ".TXT = new.txt\n";
    WriteFileText(dir.File("root.def"), root);
    const ProgramRun rootRun = RunProgram({image, dir.File("root.def")});
    ASSERT_EQ(rootRun.Status, 0) << rootRun.Console;
    EXPECT_NE(rootRun.Console.find("*** Warning: Directory \\ " + warning), std::string::npos)
        << rootRun.Console;
    for (const char* tree : {"", "-J", "-R"}) {
        const std::string path = std::string(tree) == "" ? "/SUB/DEEP/F.TXT;1" : "/SUB/DEEP/F.TXT";
        EXPECT_EQ(RunCommand("isoinfo " + std::string(tree) + " -i " + Quote(image) + " -x '" +
                             path + "'")
                      .Output,
                  "deep\n")
            << tree;
    }
}

}  // namespace
}  // namespace varnokt::test
