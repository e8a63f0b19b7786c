// New directories through [Add]: every missing level of an entry's directory part made in
// each tree that holds the deepest existing one, with "." and "..", Rock Ridge entries,
// the parent's link count and the path tables; the refusals, each before the first write.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// 2027-01-04 12:34:56 UTC.
inline constexpr std::int64_t FixedTime = 1799066096;

struct Listed {
    std::string Name;
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    bool Directory = false;
    Bytes Record;
};

std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The link count of a record's PX entry; 0 when it has none.
std::uint32_t PxLinks(const Bytes& record) {
    const std::string text(record.begin(), record.end());
    const auto px = text.find("PX");
    if (px == std::string::npos || px + 16 > record.size()) return 0;
    return Le32(record, px + 12);
}

class AddDirectoryTest : public ImageFixture {
protected:
    void SetUp() override {
        ImageFixture::SetUp();
        FixClock(FixedTime);
    }
    void TearDown() override {
        FixClock(-1);
        ImageFixture::TearDown();
    }
    std::uint32_t LoadPadded(const TestImage& image, std::uint32_t padding, bool joliet = true) {
        ResetRunState();
        const auto laidOut = static_cast<std::uint32_t>(image.Sectors().size());
        TestImage padded = image;
        padded.Poke(16, 80, Both32(laidOut + padding));
        if (joliet) padded.Poke(17, 80, Both32(laidOut + padding));
        Bytes file = padded.FileBytes();
        file.resize(file.size() + std::size_t{padding} * 2048, 0);
        LoadFile(file);
        return laidOut;
    }
    void LoadFile(const Bytes& file) {
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), file);
        OpenImage();
    }
    void OpenImage() {
        CloseFile(image_);
        ForgetImage();
        ResetRunState();
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        ASSERT_EQ(FindImageGeometry(image_, nullptr), ResultCode::Ok);
        ASSERT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        original_ = ImageBytes();
    }
    ResultCode RunAdd(const std::string& body) {
        const std::string defPath = dir_.File("edit.def");
        CloseFile(def_);
        WriteFileText(defPath, "[Add]\n" + body + "[Remove]\nNONE\n");
        def_ = OpenOrFail(defPath, OpenMode::ReadText);
        testing::internal::CaptureStdout();
        const ResultCode code =
            ApplyAdditions(image_, def_, &OpenLog(), defPath.c_str(), ImagePath().c_str());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    std::vector<Listed> List(DirectoryTree tree, const std::string& path) {
        TreeDirectory found;
        EXPECT_EQ(FindTreeDirectory(image_, path.c_str(), tree, found), DirectorySearch::Found)
            << path;
        const Bytes file = ImageBytes();
        std::vector<Listed> out;
        const std::uint32_t first = found.Record.ExtentLocation();
        for (std::uint32_t k = 0; k < (found.Record.DataLength() + 2047) / 2048; ++k) {
            const std::size_t base = std::size_t{first + k} * 2048;
            for (std::size_t i = 0; i < 2048 && file[base + i] != 0;) {
                const std::size_t length = file[base + i];
                const std::size_t nameLength = file[base + i + 32];
                Listed l;
                const auto* name = file.data() + base + i + 33;
                for (std::size_t n = 0; n < nameLength; n += tree == DirectoryTree::Joliet ? 2 : 1)
                    l.Name +=
                        static_cast<char>(tree == DirectoryTree::Joliet ? name[n + 1] : name[n]);
                l.Extent = Le32(file, base + i + 2);
                l.Length = Le32(file, base + i + 10);
                l.Directory = (file[base + i + 25] & 2) != 0;
                l.Record.assign(file.begin() + static_cast<std::ptrdiff_t>(base + i),
                                file.begin() + static_cast<std::ptrdiff_t>(base + i + length));
                out.push_back(std::move(l));
                i += length;
            }
        }
        return out;
    }
    static const Listed* Named(const std::vector<Listed>& records, const std::string& name) {
        for (const Listed& l : records) {
            if (l.Name == name) return &l;
        }
        return nullptr;
    }

    Bytes original_;
    std::string console_;
};

TestImage Sample(TestImage base) {
    return base.File("A.TXT", "a").File("DOCS\\CFG.TXT", "cfg").File("M.TXT", "m");
}

// Two missing levels with a file in the deeper one, and an empty directory: one sector
// each in every tree, taken from the first free run in the order of the levels, their
// records in sorted place, "." naming the directory and ".." its parent; later lookups
// find the file by every tree's names.
TEST_F(AddDirectoryTest, MakesEveryMissingLevelInEveryTree) {
    struct Case {
        const char* Name;
        TestImage Image;
        bool Joliet = true;
        bool RockRidge = false;
    };
    const Case cases[] = {
        {"Joliet", Sample(TestImage().Primary().Joliet().Terminator())},
        {"no Joliet tree", Sample(TestImage().Primary().Terminator()), false},
        {"Rock Ridge", Sample(TestImage().Primary().Joliet().Terminator().RockRidge()), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::uint32_t pad = LoadPadded(c.Image, 12, c.Joliet);
        WriteFileText(dir_.File("ks.cfg"), "answers");
        ASSERT_EQ(RunAdd("\\New Dir\\deeper\\ks.cfg = ks.cfg\n\\empty\\ =\n"), ResultCode::Ok)
            << console_;
        EXPECT_EQ(console_, "");
        const std::uint32_t step = c.Joliet ? 2 : 1;
        const std::string trees = c.Joliet ? "2" : "1";
        EXPECT_EQ(LogText(),
                  "*** Add files:\n\nAdd file '\\New Dir\\deeper\\ks.cfg' from 'ks.cfg'\n"
                  "*** Space map: 12 free sectors in 1 run, the largest 12\n\n"
                  "Add directory '\\New Dir'\ndirectory at sector " +
                      std::to_string(pad) + ", records in " + trees +
                      " trees\nAdd directory '\\New Dir\\deeper'\ndirectory at sector " +
                      std::to_string(pad + step) + ", records in " + trees +
                      " trees\n7 bytes written from sector " + std::to_string(pad + 2 * step) +
                      ", records in " + trees +
                      " trees\nAdd directory '\\empty'\ndirectory at sector " +
                      std::to_string(pad + 2 * step + 1) + ", records in " + trees + " trees\n\n");
        const std::vector<Listed> root = List(DirectoryTree::Iso, "");
        // Sorted: A.TXT, DOCS, EMPTY, M.TXT, NEW_DIR.
        std::vector<std::string> names;
        for (std::size_t k = 2; k < root.size(); ++k) names.push_back(root[k].Name);
        EXPECT_EQ(names,
                  (std::vector<std::string>{"A.TXT;1", "DOCS", "EMPTY", "M.TXT;1", "NEW_DIR"}));
        const Listed* made = Named(root, "NEW_DIR");
        ASSERT_NE(made, nullptr);
        EXPECT_TRUE(made->Directory);
        EXPECT_EQ(made->Extent, pad);
        EXPECT_EQ(made->Length, 2048u);
        // Without Rock Ridge the ISO 9660 tree knows them by their derived names.
        const std::string isoPath = c.RockRidge ? "\\New Dir" : "\\NEW_DIR";
        const std::vector<Listed> level = List(DirectoryTree::Iso, isoPath);
        ASSERT_EQ(level.size(), 3u);
        EXPECT_EQ(level[0].Extent, pad);
        EXPECT_EQ(level[1].Extent, root[0].Extent);
        EXPECT_EQ(level[1].Length, root[0].Length);
        EXPECT_EQ(level[2].Name, "DEEPER");
        const std::vector<Listed> deeper = List(DirectoryTree::Iso, isoPath + "\\deeper");
        ASSERT_EQ(deeper.size(), 3u);
        EXPECT_EQ(deeper[1].Extent, pad);
        EXPECT_EQ(deeper[2].Name, "KS.CFG;1");
        if (c.RockRidge) {
            const std::string area(made->Record.begin() + 33 + 8, made->Record.end());
            EXPECT_NE(area.find(std::string("NM\x0c\x01\x00New Dir", 12)), std::string::npos);
            EXPECT_EQ(PxLinks(made->Record), 3u);  // it holds deeper
            EXPECT_EQ(PxLinks(Named(level, "DEEPER")->Record), 2u);
            // The mode of a directory whose parent gives none: r-xr-xr-x.
            const std::string dot(level[0].Record.begin(), level[0].Record.end());
            ASSERT_NE(dot.find("PX"), std::string::npos);
            EXPECT_EQ(Le32(level[0].Record, dot.find("PX") + 4), 040555u);
        } else {
            EXPECT_EQ(made->Record.size(), 33u + 7);
        }
        if (c.Joliet) {
            const std::vector<Listed> joliet = List(DirectoryTree::Joliet, "\\New Dir\\deeper");
            ASSERT_EQ(joliet.size(), 3u);
            EXPECT_EQ(joliet[0].Extent, pad + 3);
            EXPECT_EQ(joliet[1].Extent, pad + 1);
            // A directory without other files gives a Joliet name no version.
            EXPECT_EQ(joliet[2].Name, "ks.cfg");
            EXPECT_NE(Named(List(DirectoryTree::Joliet, ""), "New Dir"), nullptr);
        }
        ResolvedPath file;
        const char* path = c.Joliet ? "\\New Dir\\deeper\\KS.cfg" : "\\NEW_DIR\\DEEPER\\KS.CFG";
        ASSERT_EQ(ResolvePath(image_, path, file), PathResolution::Found);
        EXPECT_EQ(file.Either().First.ExtentLocation(), pad + 2 * step);
        EXPECT_TRUE(PathNamesDirectory(image_, "\\empty"));
    }
}

// Every refusal comes before the first write, the file's too: the image is as it was.
TEST_F(AddDirectoryTest, RefusesWithNothingWritten) {
    struct Case {
        std::string Body;
        std::string Message;
        std::uint32_t Padding = 8;
    };
    const Case cases[] = {
        {"\\docs\\ =\n", "Error: Can't add directory \\docs: the name exists already\n"},
        {"\\A.TXT\\sub\\ =\n", "Error: Can't add directory \\A.TXT: the name exists already\n"},
        {"\\x.cfg =\n",
         "Error: Can't add file \\x.cfg: an empty host path makes only directories (end the path "
         "with \\)\n"},
        {"\\docs\\a\\b\\c\\d\\e\\f\\g\\ =\n",
         "Error: Can't add directory \\docs\\a\\b\\c\\d\\e\\f\\g: it is deeper than 8 levels in "
         "the "
         "ISO 9660 tree\n"},
        {"\\x\\y\\ =\n", "Error: Can't add directory \\x\\y: no free sectors for it\n", 3},
        {"\\what?\\ =\n",
         "Error: Can't add directory \\what?: the name is not valid in the Joliet tree (it holds * "
         "/ : ? or \\)\n"},
        {"\\new\\f.txt = missing\n",
         "Error: Can't add file \\new\\f.txt: can't read host file DIR/missing\n"},
        {"\\new\\f?.txt = f.txt\n",
         "Error: Can't add file \\new\\f?.txt: the name is not valid in the Joliet tree (it holds "
         "* "
         "/ : ? or \\)\n"},
        {"\\new\\f.txt = f.txt\n",
         "Error: Can't add file \\new\\f.txt: it needs 1 sectors, the image has 0 free sectors, "
         "the "
         "largest run 0\n",
         2},
        // Rock Ridge names of one letter over ISO 9660 names of 200 and 50 bytes.
        {"\\a\\b\\cccccccc\\ =\n",
         "Error: Can't add directory \\a\\b\\cccccccc: its ISO 9660 path is longer than 255 "
         "bytes\n"},
    };
    WriteFileText(dir_.File("f.txt"), "f");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        TestImage image = Sample(TestImage().Primary().Joliet().Terminator().RockRidge());
        FileOptions a;
        a.IsoName = TextBytes(std::string(200, 'A'));
        a.SystemUse = RockRidgeName("a");
        image.DirWith("a", a);
        FileOptions b;
        b.IsoName = TextBytes(std::string(50, 'B'));
        b.SystemUse = RockRidgeName("b");
        image.DirWith("a\\b", b);
        LoadPadded(image, c.Padding);
        EXPECT_EQ(RunAdd(c.Body), ResultCode::AddSection);
        std::string message = c.Message;
        if (const auto at = message.find("DIR/"); at != std::string::npos)
            message.replace(at, 3, dir_.Path());
        EXPECT_EQ(console_, message);
        EXPECT_TRUE(ImageBytes() == original_);
    }
}

// A Joliet name holds 64 characters: a directory of 64 is made, one of 65 refused. The new
// Rock Ridge directory belongs to user and group 0, as the mastering tools give it.
TEST_F(AddDirectoryTest, JolietNamesOfSixtyFourCharacters) {
    const std::string longest(64, 'd');
    LoadPadded(Sample(TestImage().Primary().Joliet().Terminator().RockRidge()), 8);
    ASSERT_EQ(RunAdd("\\" + longest + "\\ =\n"), ResultCode::Ok) << console_;
    EXPECT_NE(Named(List(DirectoryTree::Joliet, ""), longest), nullptr);
    const std::vector<Listed> root = List(DirectoryTree::Iso, "");
    const Listed* made = Named(root, "DDDDDDDD");
    ASSERT_NE(made, nullptr);
    const std::string record(made->Record.begin(), made->Record.end());
    const auto px = record.find("PX");
    ASSERT_NE(px, std::string::npos);
    EXPECT_EQ(Le32(made->Record, px + 20), 0u);  // uid
    EXPECT_EQ(Le32(made->Record, px + 28), 0u);  // gid
    const std::vector<std::uint8_t> before = ImageBytes();
    EXPECT_EQ(RunAdd("\\" + longest + "e\\ =\n"), ResultCode::AddSection);
    EXPECT_TRUE(ImageBytes() == before);
}

// The deepest existing directory without room moves first, so that the new directory's
// ".." names it where it now is; its old sector is cleared and free again.
TEST_F(AddDirectoryTest, AParentWithoutRoomMovesFirst) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 36; ++i)
        image.File("FULL\\FILE_NUMBER_" + std::to_string(100 + i) + ".TXT", "x");
    LoadPadded(image, 8);
    const std::uint32_t oldExtent = List(DirectoryTree::Iso, "FULL")[0].Extent;
    ASSERT_EQ(RunAdd("FULL\\a_new_directory_with_a_long_name\\ =\n"), ResultCode::Ok) << console_;
    EXPECT_NE(LogText().find("Directory FULL moved from sector " + std::to_string(oldExtent)),
              std::string::npos)
        << LogText();
    for (const DirectoryTree tree : {DirectoryTree::Iso, DirectoryTree::Joliet}) {
        const std::vector<Listed> full = List(tree, "FULL");
        EXPECT_NE(full[0].Extent, oldExtent);
        const std::vector<Listed> made =
            List(tree, tree == DirectoryTree::Iso ? "FULL\\A_NEW_DIRECTORY_WITH_A_LONG_NAM"
                                                  : "FULL\\a_new_directory_with_a_long_name");
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[1].Extent, full[0].Extent);
        // Behind its parent, where readers that stream the image look for it.
        EXPECT_GT(made[0].Extent, full[0].Extent);
        EXPECT_EQ(made[1].Length, full[0].Length);
    }
    const Bytes after = ImageBytes();
    EXPECT_TRUE(std::all_of(after.begin() + std::ptrdiff_t{oldExtent} * 2048,
                            after.begin() + std::ptrdiff_t{oldExtent + 1} * 2048,
                            [](std::uint8_t b) { return b == 0; }));
}

// On genisoimage's image: both path tables of both descriptors get the new entries in
// the standard's order (read back whole and checked), the Joliet ones outgrow their
// sector and move into free sectors, their old sectors cleared; the Rock Ridge link
// counts of the parent follow. Read again from the image by a fresh run.
TEST_F(AddDirectoryTest, PathTablesAndLinkCountsFollowOnAMasteredImage) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    const std::string tree = dir_.File("tree");
    for (const char* d : {"alpha/beta", "zeta"}) fs::create_directories(tree + "/" + d);
    WriteFileText(tree + "/alpha/file.txt", "data\n");
    const CommandRun master = RunCommand("genisoimage -quiet -J -R -o " + Quote(ImagePath()) + " " +
                                         Quote(tree) + " 2>&1");
    ASSERT_EQ(master.Status, 0) << master.Output;
    OpenImage();
    const Bytes before = ImageBytes();
    const std::uint32_t jolietTable = Le32(before, 17 * 2048 + 140);
    const std::uint32_t alphaLinks = PxLinks(Named(List(DirectoryTree::Iso, ""), "ALPHA")->Record);
    const std::uint32_t dotLinks = PxLinks(List(DirectoryTree::Iso, "alpha")[0].Record);
    ASSERT_GT(alphaLinks, 0u);
    std::string body = "alpha\\new\\inner\\ =\n";
    for (int i = 0; i < 40; ++i)
        body += "zeta\\a directory with a long name " + std::to_string(10 + i) + "\\ =\n";
    ASSERT_EQ(RunAdd(body), ResultCode::Ok) << console_;

    OpenImage();
    EXPECT_EQ(PxLinks(Named(List(DirectoryTree::Iso, ""), "ALPHA")->Record), alphaLinks + 1);
    EXPECT_EQ(PxLinks(List(DirectoryTree::Iso, "alpha")[0].Record), dotLinks + 1);
    const std::vector<Listed> made = List(DirectoryTree::Iso, "alpha\\new");
    EXPECT_EQ(PxLinks(made[0].Record), 3u);
    EXPECT_EQ(PxLinks(made[1].Record), dotLinks + 1);
    for (const PathTableOf which : {PathTableOf::Primary, PathTableOf::Joliet}) {
        SCOPED_TRACE(which == PathTableOf::Joliet ? "Joliet" : "primary");
        ASSERT_EQ(ReadPathTable(image_, which), PathTableRead::Read);
        // root, alpha, zeta, beta, new, inner and the 40.
        ASSERT_EQ(PathTableEntryCount(), 46u);
        const DirectoryTree t =
            which == PathTableOf::Joliet ? DirectoryTree::Joliet : DirectoryTree::Iso;
        const std::uint32_t newExtent = List(t, "alpha\\new")[0].Extent;
        const std::uint32_t innerExtent = List(t, "alpha\\new\\inner")[0].Extent;
        std::size_t newNumber = 0;
        for (std::size_t n = 1; n <= PathTableEntryCount(); ++n) {
            const PathTableEntry e = PathTableEntryAt(n);
            if (e.Extent == newExtent) {
                newNumber = n;
                EXPECT_EQ(e.Level, 3u);
            }
            if (e.Extent == innerExtent) {
                EXPECT_EQ(e.Parent, newNumber);
                EXPECT_EQ(e.Level, 4u);
            }
        }
        EXPECT_NE(newNumber, 0u);
    }
    const Bytes after = ImageBytes();
    EXPECT_NE(Le32(after, 17 * 2048 + 140), jolietTable);
    // The old sector was cleared and freed (a later directory may have taken it).
    EXPECT_FALSE(std::equal(after.begin() + std::ptrdiff_t{jolietTable} * 2048,
                            after.begin() + std::ptrdiff_t{jolietTable + 1} * 2048,
                            before.begin() + std::ptrdiff_t{jolietTable} * 2048));
    EXPECT_EQ(after.size(), before.size());
}

}  // namespace
}  // namespace varnokt::test
