// [Remove] of whole directories on images that genisoimage and xorriso mastered, and on a
// genisoimage UDF bridge: every reader sees the tree without them and every other file as
// it was; the path tables no longer list them (isoinfo -p, and pycdlib, which matches the
// tables with the directories when it opens an image); the Rock Ridge link count of
// their parent follows.

#include <gtest/gtest.h>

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
    {"GenisoimageUdfBridge", "genisoimage", "-J -udf", true, false, true},
};

class RemovedDirectoryImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        // A level below DOCS, so that the tables' later entries are renumbered.
        RunCommand("mkdir -p " + Quote(dir_.File("tree/DOCS/SUB")));
        WriteFileText(dir_.File("tree/DOCS/SUB/DEEP.TXT"), "deep\n");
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

TreeView Without(TreeView view, const std::vector<std::string>& directories) {
    for (auto it = view.begin(); it != view.end();) {
        bool gone = false;
        for (const std::string& d : directories) gone = gone || it->first.rfind(d + "/", 0) == 0;
        it = gone ? view.erase(it) : std::next(it);
    }
    return view;
}

TEST_P(RemovedDirectoryImage, EveryReaderSeesTheTreeWithoutThem) {
    // DOCS (with SUB below it) and MANY, whose extent spans several sectors.
    const ProgramRun run = Edit("[Remove]\n\\DOCS\\\nMANY/\n");
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
    EXPECT_NE(run.Console.find("Removed directory \\DOCS\\ with 3 files\n"
                               "Removed directory MANY/ with 60 files\n"),
              std::string::npos)
        << run.Console;
    const auto readers = Readers();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        ASSERT_EQ(before_[i].count("!failed"), 0u) << before_[i]["!failed"];
        ASSERT_EQ(before_[i].count("DOCS/SUB/DEEP.TXT"), 1u);
        const TreeView after = readers[i].Read(Image(), Work());
        EXPECT_EQ(ViewDifference(after, Without(before_[i], {"DOCS", "MANY"})), "");
        EXPECT_EQ(after.size(), Without(before_[i], {"DOCS", "MANY"}).size());
    }
    const CommandRun tables = RunCommand("isoinfo -p -i " + Quote(Image()) + " 2>&1");
    EXPECT_EQ(tables.Output.find("DOCS"), std::string::npos) << tables.Output;
    EXPECT_EQ(tables.Output.find("MANY"), std::string::npos) << tables.Output;
    EXPECT_EQ(tables.Output.find("SUB"), std::string::npos) << tables.Output;
    EXPECT_NE(tables.Output.find("BOOT"), std::string::npos) << tables.Output;
    if (HavePycdlib()) {
        for (const char* mode : {"iso", "joliet"}) {
            if (!GetParam().Joliet && std::string(mode) == "joliet") continue;
            const CommandRun read = Pycdlib(mode, Image(), Work());
            EXPECT_EQ(read.Status, 0) << mode << read.Output;
        }
    }
    if (GetParam().Udf) {
        // 7-Zip lists the UDF tree; it also reports a headers error once a directory's
        // identifiers are marked deleted, as after [Remove] of files, which the listing
        // does not depend on.
        const CommandRun list = RunCommand("7z l -tudf " + Quote(Image()) + " 2>&1");
        EXPECT_NE(list.Output.find("Type = Udf\n"), std::string::npos) << list.Output;
        EXPECT_NE(list.Output.find("A.TXT"), std::string::npos) << list.Output;
        EXPECT_EQ(list.Output.find("GUIDE.TXT"), std::string::npos) << list.Output;
        EXPECT_EQ(list.Output.find("FILE07.TXT"), std::string::npos) << list.Output;
    }
}

// The root's links, in its "." and ".." records, count one directory less. xorriso gives
// every directory one link, the count of a tree that does not count them: it stays.
TEST_P(RemovedDirectoryImage, RockRidgeLinkCountsOfTheParentFollow) {
    if (std::string(GetParam().Options).find("-R") == std::string::npos)
        GTEST_SKIP() << "needs Rock Ridge";
    const auto links = [this] {
        const CommandRun list = RunCommand("isoinfo -R -l -i " + Quote(Image()) + " 2>&1");
        const std::string head =
            list.Output.substr(0, list.Output.find("Directory listing of /", 5));
        std::vector<std::string> counts;
        for (std::size_t at = head.find("\nd"); at != std::string::npos;
             at = head.find("\nd", at + 1))
            counts.push_back(head.substr(at + 11, 4));
        return counts;
    };
    const std::vector<std::string> before = links();
    ASSERT_GE(before.size(), 2u);
    ASSERT_EQ(before[0], before[1]);
    const ProgramRun run = Edit("[Remove]\nDOCS\\\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::vector<std::string> after = links();
    ASSERT_GE(after.size(), 2u);
    const int fewer = std::stoi(before[0]) > 2 ? 1 : 0;
    EXPECT_EQ(std::string(GetParam().Tool) == "xorriso", fewer == 0) << before[0];
    EXPECT_EQ(std::stoi(after[0]), std::stoi(before[0]) - fewer);
    EXPECT_EQ(std::stoi(after[1]), std::stoi(before[1]) - fewer);
}

// A directory that holds a boot image of the catalog stays, whole.
TEST(RemovedDirectoryBoot, ADirectoryWithABootImageIsRefused) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    TempDir dir;
    MakeTree(dir.File("tree"));
    const std::string image = dir.File("boot.iso");
    const CommandRun master = RunCommand(
        "genisoimage -quiet -J -R -b BOOT/NOEMUL.IMG -no-emul-boot -c BOOT/BOOT.CAT -o " +
        Quote(image) + " " + Quote(dir.File("tree")));
    ASSERT_EQ(master.Status, 0) << master.Output;
    const Bytes before = ReadFileBytes(image);
    WriteFileText(dir.File("edit.def"), "[Remove]\nBOOT\\\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    EXPECT_EQ(run.Status, 8);
    EXPECT_NE(run.Console.find("Error: Can't remove directory BOOT\\: it holds the boot catalog\n"),
              std::string::npos)
        << run.Console;
    EXPECT_TRUE(ReadFileBytes(image) == before);
}

INSTANTIATE_TEST_SUITE_P(Mastered, RemovedDirectoryImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
