// [Rename] on images that genisoimage and xorriso mastered with Rock Ridge and Joliet: a
// renamed file and a renamed directory are found by every reader under their new names,
// with their content, the other files as they were; the path tables carry the new name
// in their order (isoinfo -p lists them, pycdlib checks them against the directories).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const Mastering Images[] = {
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"XorrisoRockRidgeJoliet", "xorriso", "-R -J", true, false, false},
};

class RenamedImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) before_.push_back(reader.Read(Image(), Work()));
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

// Names of 8.3, so that every tree shows the same one: a file of the root, a file of a
// directory of several sectors that sorts to its other end, and a directory.
TEST_P(RenamedImage, EveryReaderFindsTheNewNames) {
    const auto size = std::filesystem::file_size(Image());
    const ProgramRun run =
        Edit("[Rename]\nA.TXT = ZULU.TXT\nMANY\\FILE00.TXT = ZZ.TXT\nDOCS = PAPERS\n");
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
    EXPECT_EQ(std::filesystem::file_size(Image()), size);
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before_[i];
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        const auto move = [&](const std::string& from, const std::string& to) {
            ASSERT_EQ(expected.count(ViewKey(from)), 1u) << from;
            expected[ViewKey(to)] = expected[ViewKey(from)];
            expected.erase(ViewKey(from));
        };
        move("A.TXT", "ZULU.TXT");
        move("MANY\\FILE00.TXT", "MANY\\ZZ.TXT");
        move("DOCS\\GUIDE.TXT", "PAPERS\\GUIDE.TXT");
        move("DOCS\\NOTES.TXT", "PAPERS\\NOTES.TXT");
        EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
    }
    // Both path tables: the new name, none of the old, the root's children in order.
    for (const char* flags : {"", "-J "}) {
        const CommandRun table =
            RunCommand("isoinfo " + std::string(flags) + "-p -i " + Quote(Image()) + " 2>&1");
        EXPECT_EQ(table.Status, 0) << table.Output;
        EXPECT_EQ(table.Output.find("DOCS"), std::string::npos) << table.Output;
        const auto boot = table.Output.find(" BOOT");
        const auto many = table.Output.find(" MANY");
        const auto papers = table.Output.find(" PAPERS");
        EXPECT_TRUE(boot < many && many < papers && papers != std::string::npos)
            << flags << table.Output;
    }
    // pycdlib parses every directory and both path tables on open, and checks their order.
    const CommandRun iso = Pycdlib("iso", Image(), Work());
    EXPECT_EQ(iso.Status, 0) << iso.Output;
}

// The Rock Ridge and Joliet names keep what the ISO 9660 name cannot hold.
TEST_P(RenamedImage, LongNamesInRockRidgeAndJoliet) {
    const ProgramRun run = Edit("[Rename]\nB.TXT = Second file, renamed.txt\nDOCS = User Guides\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string second = "second file, a little longer\n";
    for (const char* flags : {"-J", "-R"}) {
        const CommandRun read = RunCommand("isoinfo " + std::string(flags) + " -i " +
                                           Quote(Image()) + " -x '/Second file, renamed.txt' 2>&1");
        EXPECT_EQ(read.Output, second) << flags;
        const CommandRun notes = RunCommand("isoinfo " + std::string(flags) + " -i " +
                                            Quote(Image()) + " -x '/User Guides/NOTES.TXT' 2>&1");
        EXPECT_EQ(notes.Output, "notes\n") << flags;
    }
    const CommandRun xorriso =
        RunCommand("xorriso -osirrox on -indev " + Quote(Image()) + " -extract '/User Guides' " +
                   Quote(dir_.File("out")) + " 2>&1");
    EXPECT_EQ(ReadFileText(dir_.File("out") + "/NOTES.TXT"), "notes\n") << xorriso.Output;
    const CommandRun joliet = RunCommand("isoinfo -J -p -i " + Quote(Image()) + " 2>&1");
    EXPECT_NE(joliet.Output.find("User Guides"), std::string::npos) << joliet.Output;
    const CommandRun iso = Pycdlib("iso", Image(), Work());
    EXPECT_EQ(iso.Status, 0) << iso.Output;
}

INSTANTIATE_TEST_SUITE_P(Mastered, RenamedImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
