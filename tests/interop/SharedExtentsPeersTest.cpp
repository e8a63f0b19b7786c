// Files that share their extent with another file of their directory (hard links that
// xorriso records once, the empty files that mastering tools give one extent) and are
// hidden from one tree: an edit reaches the named file in its trees and no other file's
// record, or is refused as ambiguous when nothing tells the records apart.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// "name@extent" for each file that isoinfo lists in the tree (-R: the ISO 9660 tree by
// its Rock Ridge names; -J: the Joliet tree).
std::set<std::string> Listing(const std::string& image, const std::string& tree) {
    const std::string output = RunCommand("isoinfo " + tree + " -l -i " + Quote(image)).Output;
    std::set<std::string> files;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find('[');
        const auto close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || line[0] == 'd') continue;
        std::istringstream fields(line.substr(open + 1, close - open - 1));
        std::string extent;
        fields >> extent;
        std::string name = line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (name == "." || name == "..") continue;
        files.insert(name + "@" + extent);
    }
    return files;
}

class SharedExtentsPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir_.File("tree/d"))).Status, 0);
    }

    void Put(const std::string& path, const std::string& text) {
        WriteFileText(dir_.File("tree/" + path), text);
    }
    void Master(const std::string& command) {
        const CommandRun run = RunCommand(command);
        ASSERT_EQ(run.Status, 0) << run.Output;
        before_ = ReadFileBytes(Image());
    }
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def")});
    }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Extent(const std::string& tree, const std::string& name) const {
        for (const std::string& entry : Listing(Image(), tree)) {
            if (entry.rfind(name + "@", 0) == 0) return entry.substr(name.size() + 1);
        }
        return "<none>";
    }

    TempDir dir_;
    Bytes before_;
};

// A hard link hidden from the Joliet tree: its data is the Joliet a.txt's, and only the
// names tell that a.txt is another file.
TEST_F(SharedExtentsPeersTest, AHardLinkHiddenFromJolietIsEditedInItsOwnTree) {
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    Put("d/a.txt", "shared data\n");
    ASSERT_EQ(RunCommand("ln " + Quote(dir_.File("tree/d/a.txt")) + " " +
                         Quote(dir_.File("tree/d/b.txt")))
                  .Status,
              0);
    Put("d/c.txt", "other data\n");
    Master("xorriso -outdev " + Quote(Image()) + " -joliet on -hardlinks on -map " +
           Quote(dir_.File("tree")) + " / -hide joliet /d/b.txt -- -commit");
    const std::string shared = Extent("-R", "a.txt");
    ASSERT_EQ(Extent("-R", "b.txt"), shared) << "xorriso records the link once";
    ASSERT_EQ(Extent("-J", "b.txt"), "<none>");
    const std::string c = Extent("-R", "c.txt");

    ProgramRun run = Edit("[Links]\nd/b.txt = d/c.txt\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(Listing(Image(), "-J"), (std::set<std::string>{"a.txt@" + shared, "c.txt@" + c}));
    EXPECT_EQ(Listing(Image(), "-R"),
              (std::set<std::string>{"a.txt@" + shared, "b.txt@" + c, "c.txt@" + c}));

    WriteFileBytes(Image(), before_);
    run = Edit("[Remove]\nd/b.txt\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(Listing(Image(), "-J"), (std::set<std::string>{"a.txt@" + shared, "c.txt@" + c}));
    EXPECT_EQ(Listing(Image(), "-R"), (std::set<std::string>{"a.txt@" + shared, "c.txt@" + c}));
}

// Empty files share one extent; hidden from either tree, with Rock Ridge names on a
// plain image and on a UDF bridge.
TEST_F(SharedExtentsPeersTest, AnEmptyFileHiddenFromOneTreeIsEditedInItsOwnTree) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    Put("d/a.txt", "");
    Put("d/b.txt", "");
    Put("d/c.txt", "data\n");
    const std::string tree = Quote(dir_.File("tree"));
    struct Case {
        const char* Name;
        std::string Command;
        const char* Kept;  // the tree that holds b.txt
    };
    const Case cases[] = {
        {"hidden from Joliet by genisoimage",
         "genisoimage -quiet -J -R -hide-joliet b.txt -o " + Quote(Image()) + " " + tree, "-R"},
        {"hidden from Joliet on a UDF bridge",
         "genisoimage -quiet -J -R -udf -hide-joliet b.txt -o " + Quote(Image()) + " " + tree,
         "-R"},
        {"hidden from ISO 9660 by xorriso",
         "rm -f " + Quote(Image()) + " && xorriso -outdev " + Quote(Image()) + " -joliet on -map " +
             tree + " / -hide iso_rr /d/b.txt -- -commit",
         "-J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Master(c.Command);
        const std::string hidden = std::string(c.Kept) == "-R" ? "-J" : "-R";
        const std::string empty = Extent(c.Kept, "b.txt");
        ASSERT_EQ(Extent(c.Kept, "a.txt"), empty) << "one extent for the empty files";
        ASSERT_EQ(Extent(hidden, "b.txt"), "<none>");
        const std::set<std::string> otherTree = Listing(Image(), hidden);

        const ProgramRun run = Edit("[Remove]\nd/b.txt\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_EQ(Extent(c.Kept, "b.txt"), "<none>");
        EXPECT_EQ(Extent(c.Kept, "a.txt"), empty);
        EXPECT_EQ(Listing(Image(), hidden), otherTree) << "a.txt stays in the other tree";
        if (c.Command.find("-udf") != std::string::npos) {
            // 7-Zip lists the UDF tree of a bridge: the name's own entry is gone there.
            VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
            const std::string udf = RunCommand("7z l " + Quote(Image())).Output;
            EXPECT_NE(udf.find(" d/a.txt\n"), std::string::npos) << udf;
            EXPECT_EQ(udf.find(" d/b.txt\n"), std::string::npos) << udf;
        }
    }
}

// Without Rock Ridge the ISO 9660 names of long Joliet names are made up: nothing tells
// whose record the shared extent's one ISO 9660 record is, and the entry is refused.
TEST_F(SharedExtentsPeersTest, RecordsThatNothingTellsApartAreRefused) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    Put("d/first empty file.txt", "");
    Put("d/second empty file.txt", "");
    Put("d/c.txt", "data\n");
    Master("genisoimage -quiet -J -hide 'second empty file.txt' -o " + Quote(Image()) + " " +
           Quote(dir_.File("tree")));
    std::string name;  // the one empty file's ISO 9660 name
    for (const std::string& entry : Listing(Image(), "")) {
        if (entry.rfind("C.TXT", 0) != 0) name = entry.substr(0, entry.find('@'));
    }
    ASSERT_EQ(Listing(Image(), "").size(), 2u);
    const ProgramRun run = Edit("[Remove]\nd/second empty file.txt\n");
    EXPECT_EQ(run.Status, 8) << run.Console;
    EXPECT_NE(run.Console.find("Error: Path d/second empty file.txt is ambiguous: in the ISO "
                               "9660 tree " +
                               name +
                               " may be its record; in the Joliet tree first empty file.txt, "
                               "second empty file.txt hold the same data\n"),
              std::string::npos)
        << run.Console;
    EXPECT_EQ(ReadFileBytes(Image()), before_);
}

}  // namespace
}  // namespace varnokt::test
