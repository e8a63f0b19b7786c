// New directories through [Add] on images that genisoimage and xorriso mastered: every
// reader extracts the files put into them, the path tables that isoinfo prints name them
// under their parents in ISO 9660's order, and pycdlib, which checks the tables against
// the directories and their sorting when it opens an image, opens it.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const Mastering Images[] = {
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"Xorriso", "xorriso", "", false, false, false},
    {"XorrisoRockRidgeJoliet", "xorriso", "-R -J", true, false, false},
};

const std::string Note = TextPattern("a note", 3000);

// A row of `isoinfo -p`: number, parent number, name.
struct Row {
    std::size_t Number = 0;
    std::size_t Parent = 0;
    std::string Name;
};
std::vector<Row> PathTableRows(const std::string& image, bool joliet) {
    const CommandRun run =
        RunCommand("isoinfo -p " + std::string(joliet ? "-J " : "") + "-i " + Quote(image));
    EXPECT_EQ(run.Status, 0) << run.Output;
    static const std::regex line(R"(^\s*(\d+):\s+(\d+)\s+[0-9a-fA-F]+ ?(.*)$)");
    std::vector<Row> rows;
    std::istringstream lines(run.Output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line))
            rows.push_back({std::stoul(m[1]), std::stoul(m[2]), m[3]});
    }
    return rows;
}
// The table's order: by level, then parent number, then name (padded with blanks).
void ExpectSortedTable(const std::vector<Row>& rows) {
    std::vector<std::size_t> level(rows.size() + 1, 1);
    for (std::size_t k = 1; k < rows.size(); ++k) {
        level[k + 1] = level[rows[k].Parent] + 1;
        const Row& a = rows[k - 1];
        const Row& b = rows[k];
        if (k == 1) continue;
        std::string x = a.Name;
        std::string y = b.Name;
        x.resize(64, ' ');
        y.resize(64, ' ');
        const bool ordered =
            level[k] < level[k + 1] ||
            (level[k] == level[k + 1] && (a.Parent < b.Parent || (a.Parent == b.Parent && x < y)));
        EXPECT_TRUE(ordered) << a.Name << " before " << b.Name;
    }
}
const Row* RowNamed(const std::vector<Row>& rows, const std::string& name) {
    for (const Row& r : rows) {
        if (r.Name == name) return &r;
    }
    return nullptr;
}

class AddedDirectoryImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) before_.push_back(reader.Read(Image(), Work()));
        WriteFileText(dir_.File("note.txt"), Note);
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
    void ExpectReadersSee(const std::vector<std::string>& added) {
        const auto readers = Readers();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            TreeView expected = before_[i];
            ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
            for (const std::string& path : added) expected[ViewKey(path)] = Note;
            EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
        }
        const CommandRun iso = Pycdlib("iso", Image(), Work());
        EXPECT_EQ(iso.Status, 0) << iso.Output;
    }

    TempDir dir_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

// Two levels below the root, one below a directory of the tree, and an empty one:
// names of 8 letters, so that every tree shows the same ones.
TEST_P(AddedDirectoryImage, EveryReaderFindsTheFilesOfNewDirectories) {
    const auto size = std::filesystem::file_size(Image());
    const ProgramRun run = Edit(
        "[Add]\nNEWDIR\\DEEPER\\NOTE.TXT = note.txt\nDOCS\\SUB\\NOTE.TXT = note.txt\n"
        "NEWDIR\\OTHER.TXT = note.txt\nEMPTY\\ =\n");
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
    EXPECT_EQ(std::filesystem::file_size(Image()), size);
    ExpectReadersSee({"NEWDIR\\DEEPER\\NOTE.TXT", "DOCS\\SUB\\NOTE.TXT", "NEWDIR\\OTHER.TXT"});
    for (const bool joliet : {false, true}) {
        if (joliet && !GetParam().Joliet) continue;
        SCOPED_TRACE(joliet ? "Joliet table" : "primary table");
        const std::vector<Row> rows = PathTableRows(Image(), joliet);
        ExpectSortedTable(rows);
        const Row* newdir = RowNamed(rows, joliet ? "NEWDIR" : "NEWDIR");
        const Row* deeper = RowNamed(rows, "DEEPER");
        const Row* docs = RowNamed(rows, "DOCS");
        const Row* sub = RowNamed(rows, "SUB");
        ASSERT_TRUE(newdir && deeper && docs && sub && RowNamed(rows, "EMPTY"));
        EXPECT_EQ(newdir->Parent, 1u);
        EXPECT_EQ(deeper->Parent, newdir->Number);
        EXPECT_EQ(sub->Parent, docs->Number);
    }
    // The empty directory in every tree's listing.
    for (const char* flags : {"", "-J", "-R"}) {
        if (flags[0] != '\0' && !GetParam().Joliet) continue;
        const CommandRun list =
            RunCommand("isoinfo " + std::string(flags) + " -l -i " + Quote(Image()) + " 2>&1");
        EXPECT_NE(list.Output.find("Directory listing of /EMPTY/"), std::string::npos)
            << flags << list.Output;
    }
}

// Forty new directories of long Joliet names in eight new ones, each with room for its
// five (a directory that moves past its subdirectories is another matter): the Joliet
// tables outgrow their sector and move into free ones; every reader and pycdlib still
// read the image.
TEST_P(AddedDirectoryImage, PathTablesThatOutgrowTheirSectorsMove) {
    if (!GetParam().Joliet) GTEST_SKIP() << "needs Joliet names long enough";
    const std::size_t rowsBefore[2] = {PathTableRows(Image(), false).size(),
                                       PathTableRows(Image(), true).size()};
    std::string def = "[Add]\n";
    for (int p = 0; p < 8; ++p) {
        for (int k = 0; k < 5; ++k)
            def += "SET" + std::to_string(p) + "\\a directory with a rather long name " +
                   std::to_string(k) + "\\ =\n";
    }
    const ProgramRun run = Edit(def);
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
    for (const bool joliet : {false, true}) {
        SCOPED_TRACE(joliet ? "Joliet table" : "primary table");
        const std::vector<Row> rows = PathTableRows(Image(), joliet);
        EXPECT_EQ(rows.size(), rowsBefore[joliet ? 1 : 0] + 48);
        ExpectSortedTable(rows);
    }
    ExpectReadersSee({});
}

INSTANTIATE_TEST_SUITE_P(Masterings, AddedDirectoryImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
