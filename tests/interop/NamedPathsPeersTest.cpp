// Files named as users see them: long, Cyrillic, deep and hidden names and names that
// collide, in images that genisoimage and xorriso mastered with and without Rock Ridge
// and Joliet. Each edit runs on a fresh copy; every reader must then show exactly the
// change the edit names, found by the files' bytes, whatever names the reader shows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

struct NamesMastering {
    const char* Name;
    const char* Tool;  // "genisoimage" or "xorriso"
    const char* Options;
    bool Joliet;
    bool RockRidge;
    bool Deep;  // the deep file is in the image (genisoimage drops it without -R)
    const char* CollisionRemoves;  // the file that [Remove] LONG_FIL.TXT takes, "" for none
};
void PrintTo(const NamesMastering& mastering, std::ostream* out) {
    *out << mastering.Name;
}

// genisoimage calls the three long names LONG_000 (long_fil.txt), LONG_001 (Long
// file.txt) and LONG_FIL (Long File Name With Spaces.txt); xorriso LONG_FI0, LONG_FI1
// and LONG_FI2 in the order of the long names. With Rock Ridge, LONG_FIL.TXT is the Rock
// Ridge name of one file and the ISO 9660 name of another in genisoimage's images; in its
// Joliet-only image it names different files in the two trees.
const NamesMastering Masterings[] = {
    {"GenisoimageRockJoliet", "genisoimage", "-R -J", true, true, true, ""},
    {"GenisoimageJoliet", "genisoimage", "-J", true, false, false, ""},
    {"GenisoimageRock", "genisoimage", "-R", false, true, true, ""},
    {"Genisoimage", "genisoimage", "", false, false, false, "Long File Name With Spaces.txt"},
    {"XorrisoRockJoliet", "xorriso", "-R -J", true, true, true, "long_fil.txt"},
    {"XorrisoJoliet", "xorriso", "--norock -J", true, false, true, "long_fil.txt"},
    {"XorrisoRock", "xorriso", "-R", false, true, true, "long_fil.txt"},
    {"Xorriso", "xorriso", "--norock", false, false, true, ""},
};

const char* const Deep = "a/b/c/d/e/f/g/h/i/deep.txt";

// Every file holds its own path, so that its bytes name it.
const std::vector<std::string>& TreePaths() {
    static const std::vector<std::string> paths = {
        "Long File Name With Spaces.txt",
        "Long Directory Name/Inner File.txt",
        "Привет мир.txt",
        Deep,
        "hidden-joliet.txt",
        "hidden-iso.txt",
        "Long file.txt",
        "long_fil.txt",
        "DOCS/GUIDE.TXT",
    };
    return paths;
}

std::string Content(const std::string& path) {
    return "the file " + path + "\n";
}

// iso-read takes the "." record of RR_MOVED for a file: the directory's own data is no
// file of the tree.
TreeView Files(TreeView view) {
    std::erase_if(view, [](const auto& entry) { return entry.first.ends_with("/."); });
    return view;
}

class NamedPaths : public ::testing::TestWithParam<NamesMastering> {
protected:
    void SetUp() override {
        // The readers convert UTF-8 and UCS-2 names to the locale's: one that has them
        // all, for the peers' own processes, whatever the caller's environment.
        ::setenv("LC_ALL", "C.UTF-8", 1);
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        const std::string tree = dir_.File("tree");
        for (const std::string& path : TreePaths()) {
            fs::create_directories(fs::path(tree + "/" + path).parent_path());
            WriteFileText(tree + "/" + path, Content(path));
        }
        const std::string tool =
            std::string(GetParam().Tool) == "xorriso" ? "xorriso -as mkisofs" : "genisoimage";
        const CommandRun master =
            RunCommand(std::string(MasteringZone) + " " + tool + " -quiet -input-charset utf-8 " +
                       GetParam().Options +
                       // -hide-joliet alone would make a Joliet tree.
                       (GetParam().Joliet ? " -hide-joliet hidden-joliet.txt" : "") +
                       " -hide hidden-iso.txt -o " + Quote(Mastered()) + " " + Quote(tree));
        ASSERT_EQ(master.Status, 0) << master.Output;
        for (const TreeReader& reader : Readers()) {
            SCOPED_TRACE(reader.Name);
            TreeView view = Files(reader.Read(Mastered(), Work()));
            ASSERT_EQ(view.count("!failed"), 0u) << view["!failed"];
            before_.push_back(std::move(view));
        }
    }

    std::string Mastered() const { return dir_.File("mastered.iso"); }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        fs::create_directories(work);
        return work;
    }
    std::vector<TreeReader> Readers() const {
        std::vector<TreeReader> readers;
        for (const auto* list : {&TreeReaders(), &RockRidgeReaders()}) {
            for (const TreeReader& reader : *list) {
                if (!reader.JolietOnly || GetParam().Joliet) readers.push_back(reader);
            }
        }
        return readers;
    }

    TempDir dir_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<NamesMastering>& info) {
    return info.param.Name;
}

TEST_P(NamedPaths, EditsTheFileThePathNamesInEveryTree) {
    const NamesMastering& m = GetParam();
    const bool longNames = m.Joliet || m.RockRidge;
    const bool hiddenIsoFound = m.Joliet;
    struct Case {
        const char* Name;
        std::string Def;
        bool Applies;          // the status is 0; otherwise 8 or 7 and nothing changes
        std::string Removed;   // the file whose records go
        std::string LinkName;  // the file that shows another's data
        std::string LinkTarget;
    };
    const std::string collision = m.CollisionRemoves;
    const Case cases[] = {
        {"a long name", "[Remove]\nLong File Name With Spaces.txt\n", longNames,
         "Long File Name With Spaces.txt"},
        {"a long directory name, with forward slashes",
         "[Remove]\n/Long Directory Name/Inner File.txt\n", longNames,
         "Long Directory Name/Inner File.txt"},
        {"a Cyrillic name", "[Remove]\n" + Cp866("Привет мир.txt") + "\n", longNames,
         "Привет мир.txt"},
        {"a deep file, relocated by Rock Ridge", std::string("[Remove]\n") + Deep + "\n", m.Deep,
         Deep},
        {"hidden from the Joliet tree, by its Rock Ridge name", "[Remove]\nhidden-joliet.txt\n",
         m.RockRidge, "hidden-joliet.txt"},
        {"hidden from the Joliet tree, by its ISO 9660 name", "[Remove]\nHIDDEN_J.TXT\n", true,
         "hidden-joliet.txt"},
        {"hidden from the ISO 9660 tree", "[Remove]\nhidden-iso.txt\n", hiddenIsoFound,
         "hidden-iso.txt"},
        {"the long name of two that collide", "[Remove]\nLong file.txt\n", longNames,
         "Long file.txt"},
        {"the short name of two that collide", "[Remove]\nLONG_FIL.TXT\n", !collision.empty(),
         collision},
        {"a link between long names",
         "[Links]\nLong File Name With Spaces.txt = Long Directory Name\\Inner File.txt\n",
         longNames, "", "Long File Name With Spaces.txt", "Long Directory Name/Inner File.txt"},
        {"a link to a file of one tree", "[Links]\nDOCS/GUIDE.TXT = hidden-iso.txt\n",
         hiddenIsoFound, "", "DOCS/GUIDE.TXT", "hidden-iso.txt"},
    };
    const auto readers = Readers();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::copy_file(Mastered(), Image(), fs::copy_options::overwrite_existing);
        const Bytes original = ReadFileBytes(Image());
        WriteFileText(dir_.File("edit.def"), c.Def);
        const ProgramRun run = RunProgram({Image(), dir_.File("edit.def")});
        if (!c.Applies) {
            EXPECT_EQ(run.Status, c.Def.starts_with("[Links]") ? 7 : 8) << run.Console;
            EXPECT_NE(run.Console.find("Error: "), std::string::npos) << run.Console;
            EXPECT_TRUE(ReadFileBytes(Image()) == original);
            continue;
        }
        ASSERT_EQ(run.Status, 0) << run.Console;
        bool shown = false;  // whether any reader showed the file before
        bool changed = false;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            TreeView expected;
            for (const auto& [path, bytes] : before_[i]) {
                shown = shown || bytes == Content(c.Removed) || bytes == Content(c.LinkName);
                if (!c.Removed.empty() && bytes == Content(c.Removed)) continue;
                expected[path] = !c.LinkName.empty() && bytes == Content(c.LinkName)
                                     ? Content(c.LinkTarget)
                                     : bytes;
            }
            const TreeView now = Files(readers[i].Read(Image(), Work()));
            EXPECT_EQ(ViewDifference(now, expected), "");
            changed = changed || now != before_[i];
        }
        EXPECT_EQ(changed, shown) << "whether a reader shows the edit";
    }
}

INSTANTIATE_TEST_SUITE_P(Masterings, NamedPaths, ::testing::ValuesIn(Masterings), ParamName);

}  // namespace
}  // namespace varnokt::test
