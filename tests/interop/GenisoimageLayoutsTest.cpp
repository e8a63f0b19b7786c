// The layouts genisoimage masters, each edited on a fresh copy and read back: a name
// with a ';' of its own (A;X.TXT beside A.TXT, which -relaxed-filenames and -iso-level 4
// keep and Rock Ridge names always keep) is not cut there, so /A names neither file;
// and the descriptor set goes back sector for sector, the enhanced descriptor of
// -iso-level 4 included, so that an edit that changes nothing in it leaves it as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

struct Layout {
    const char* Name;
    const char* Options;
    bool Joliet;
    bool RockRidge;
    // pycdlib takes the ISO 9660 name A;X.TXT, which -iso-level 4 writes without a
    // version, for A with the version "X.TXT", and refuses the whole image.
    bool Pycdlib = true;
};
void PrintTo(const Layout& layout, std::ostream* out) {
    *out << layout.Name;
}

#define PLACEHOLDER_BOOT "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"

// Without -relaxed-filenames or -iso-level 4 the ISO 9660 name is A_X.TXT;1, and with -J
// the Joliet name is A_X.TXT: that name reaches the file in every layout, as a definition
// file cannot hold a ';'.
const Layout Layouts[] = {
    {"Plain", "", false, false},
    {"Joliet", "-J", true, false},
    {"RockRidgeJoliet", "-R -J", true, true},
    {"Level4Joliet", "-iso-level 4 -J", true, false, false},
    {"Level4JolietBoot", "-iso-level 4 -J " PLACEHOLDER_BOOT, true, false, false},
    {"RelaxedJoliet", "-relaxed-filenames -J", true, false},
    {"RelaxedLowercaseRockRidgeJoliet",
     "-relaxed-filenames -allow-lowercase -R -J " PLACEHOLDER_BOOT, true, true},
};

const std::string PlainFile = "the file A.TXT\n";
const std::string SemicolonFile = "the file A;X.TXT, a little longer\n";
const std::string NewContent = "new content of A;X.TXT\n";

// The sectors of the set from 16 on, as far as they begin with the standard identifier.
std::vector<Bytes> DescriptorSet(const Bytes& image) {
    std::vector<Bytes> set;
    for (std::size_t n = 16; (n + 1) * 2048 <= image.size(); ++n) {
        const auto at = image.begin() + static_cast<std::ptrdiff_t>(n * 2048);
        if (std::string(at + 1, at + 6) != "CD001") break;
        set.emplace_back(at, at + 2048);
    }
    return set;
}

class GenisoimageLayout : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        ::setenv("LC_ALL", "C.UTF-8", 1);
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        VARNOKT_REQUIRE_READERS();
        const std::string tree = dir_.File("tree");
        fs::create_directories(tree + "/BOOT");
        WriteFileText(tree + "/A.TXT", PlainFile);
        WriteFileText(tree + "/A;X.TXT", SemicolonFile);
        WriteFileBytes(tree + "/BOOT/PLACE.IMG", Bytes(2048, 0));
        WriteFileText(dir_.File("new.txt"), NewContent);
        const CommandRun master =
            RunCommand(std::string(MasteringZone) + " genisoimage -quiet -V LABEL " +
                       GetParam().Options + " -o " + Quote(Mastered()) + " " + Quote(tree));
        ASSERT_EQ(master.Status, 0) << master.Output;
        mastered_ = ReadFileBytes(Mastered());
        ASSERT_GE(DescriptorSet(mastered_).size(), 2u);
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
            if (list == &RockRidgeReaders() && !GetParam().RockRidge) continue;
            for (const TreeReader& reader : *list) {
                if (reader.JolietOnly && !GetParam().Joliet) continue;
                if (std::string(reader.Tool) == "/usr/bin/python3" && !GetParam().Pycdlib) continue;
                readers.push_back(reader);
            }
        }
        return readers;
    }
    ProgramRun Edit(const std::string& def) {
        fs::copy_file(Mastered(), Image(), fs::copy_options::overwrite_existing);
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    TempDir dir_;
    Bytes mastered_;
    int works_ = 0;
};

std::string ParamName(const ::testing::TestParamInfo<Layout>& info) {
    return info.param.Name;
}

// An edit that changes nothing in the set, the label rewritten as it is, leaves the image
// as it was, byte for byte: every descriptor is written back into its own sector.
TEST_P(GenisoimageLayout, TheSetKeepsItsOrder) {
    const ProgramRun run = Edit("[Identification]\nVolumeLabel = LABEL\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const Bytes edited = ReadFileBytes(Image());
    EXPECT_TRUE(DescriptorSet(edited) == DescriptorSet(mastered_));
    EXPECT_TRUE(edited == mastered_);
}

// /A is neither A.TXT nor A;X.TXT in any tree; each of the two is found by its own name,
// and an edit of one leaves the other as it was in every reader's view.
TEST_P(GenisoimageLayout, ASemicolonInANameIsNoVersion) {
    const ProgramRun missing = Edit("[Remove]\n/A\n");
    EXPECT_EQ(missing.Status, 8) << missing.Console;
    EXPECT_NE(missing.Console.find("Error: Can't find file /A in ISO image\n"), std::string::npos)
        << missing.Console;
    EXPECT_TRUE(ReadFileBytes(Image()) == mastered_) << "nothing is removed";

    struct Case {
        const char* Name;
        std::string Def;
        const std::string* Gone;     // the file whose records go
        const std::string* Changed;  // the file that shows new content
        const std::string* Content;
    };
    const Case cases[] = {
        {"removing A.TXT", "[Remove]\nA.TXT\n", &PlainFile, nullptr, nullptr},
        {"removing A;X.TXT", "[Remove]\nA_X.TXT\n", &SemicolonFile, nullptr, nullptr},
        {"replacing A;X.TXT", "[Replace]\nA_X.TXT = " + dir_.File("new.txt") + "\n", nullptr,
         &SemicolonFile, &NewContent},
        {"linking A.TXT to A;X.TXT", "[Links]\nA.TXT = A_X.TXT\n", nullptr, &PlainFile,
         &SemicolonFile},
    };
    const auto readers = Readers();
    std::vector<TreeView> before;
    for (const TreeReader& reader : readers) {
        SCOPED_TRACE(reader.Name);
        before.push_back(reader.Read(Mastered(), Work()));
        ASSERT_EQ(before.back().count("!failed"), 0u) << before.back()["!failed"];
        // Each reader shows both files, so that its view can tell what an edit did.
        for (const std::string* content : {&PlainFile, &SemicolonFile}) {
            EXPECT_TRUE(std::any_of(before.back().begin(), before.back().end(),
                                    [&](const auto& entry) { return entry.second == *content; }))
                << *content;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const ProgramRun run = Edit(c.Def);
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_TRUE(DescriptorSet(ReadFileBytes(Image())) == DescriptorSet(mastered_));
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            TreeView expected;
            for (const auto& [path, bytes] : before[i]) {
                if (c.Gone != nullptr && bytes == *c.Gone) continue;
                expected[path] = c.Changed != nullptr && bytes == *c.Changed ? *c.Content : bytes;
            }
            EXPECT_EQ(ViewDifference(readers[i].Read(Image(), Work()), expected), "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GenisoimageLayout, ::testing::ValuesIn(Layouts), ParamName);

}  // namespace
}  // namespace varnokt::test
