#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

// A directory's records as they stand in the image file: identifier, extent, length.
struct Listed {
    std::string Name;
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    std::uint8_t Flags = 0;
    Bytes Record;
};

class RenameTest : public ImageFixture {
protected:
    // The image with `padding` zero sectors inside its volume behind what is laid out.
    std::uint32_t LoadPadded(const TestImage& image, std::uint32_t padding) {
        ResetRunState();
        const auto laidOut = static_cast<std::uint32_t>(image.Sectors().size());
        TestImage padded = image;
        padded.Poke(16, 80, Both32(laidOut + padding));
        Bytes file = padded.FileBytes();
        file.resize(file.size() + std::size_t{padding} * 2048, 0);
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), file);
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        Geometry = {0, 2048};
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        original_ = ImageBytes();
        return laidOut;
    }
    ResultCode RunRename(const std::string& body) {
        const std::string path = dir_.File("edit.def");
        CloseFile(def_);
        WriteFileText(path, "[Rename]\n" + body + "[Remove]\nNONE\n");
        def_ = OpenOrFail(path, OpenMode::ReadText);
        testing::internal::CaptureStdout();
        const ResultCode code = ApplyRenames(image_, def_, &OpenLog());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    // Every record of the directory that `path` names in the tree, from the file's bytes.
    std::vector<Listed> List(DirectoryTree tree, const std::string& path) {
        TreeDirectory found;
        EXPECT_EQ(FindTreeDirectory(image_, path.c_str(), tree, found), DirectorySearch::Found);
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
                const bool joliet = tree == DirectoryTree::Joliet;
                for (std::size_t n = joliet ? 1 : 0; n < nameLength; n += joliet ? 2 : 1)
                    l.Name += static_cast<char>(name[n]);
                const std::span<const std::uint8_t, 33> fixed(file.data() + base + i, 33);
                l.Extent = Le32At<2>(fixed);
                l.Length = Le32At<10>(fixed);
                l.Flags = fixed[25];
                l.Record.assign(file.begin() + static_cast<std::ptrdiff_t>(base + i),
                                file.begin() + static_cast<std::ptrdiff_t>(base + i + length));
                out.push_back(std::move(l));
                i += length;
            }
        }
        return out;
    }
    // The names of the listing but "." and "..", in their order.
    static std::vector<std::string> Names(const std::vector<Listed>& records) {
        std::vector<std::string> names;
        for (std::size_t k = 2; k < records.size(); ++k) names.push_back(records[k].Name);
        return names;
    }
    static const Listed* Named(const std::vector<Listed>& records, const std::string& name) {
        for (const Listed& l : records) {
            if (l.Name == name) return &l;
        }
        return nullptr;
    }
    // The path table of the tree as the image holds it: each entry's name and parent.
    std::vector<std::pair<std::string, int>> Table(PathTableOf which) {
        EXPECT_EQ(ReadPathTable(image_, which), PathTableRead::Read);
        std::vector<std::pair<std::string, int>> entries;
        for (std::size_t n = 1; n <= PathTableEntryCount(); ++n) {
            const PathTableEntry e = PathTableEntryAt(n);
            std::string name;
            for (std::size_t k = which == PathTableOf::Joliet ? 1 : 0; k < e.NameLength;
                 k += which == PathTableOf::Joliet ? 2 : 1)
                name += static_cast<char>(e.Name[k]);
            entries.emplace_back(n == 1 ? "" : name, e.Parent);
        }
        return entries;
    }

    Bytes original_;
    std::string console_;
};

TestImage Sample(TestImage base) {
    return base.File("A.TXT", "a")
        .File("DOCS\\CFG.TXT", "cfg")
        .File("DOCS\\SUB\\KID.TXT", "kid")
        .File("M.TXT", "m")
        .File("ZED\\Z.TXT", "z");
}

// The file keeps its data and takes the new name in each tree, in the place its trees sort
// it; the old name finds nothing, the new one the file.
TEST_F(RenameTest, RenamesAFileInEveryTreeInSortedOrder) {
    struct Case {
        const char* Name;
        TestImage Image;
        bool Joliet;
        bool RockRidge;
    };
    const Case cases[] = {
        {"Joliet", Sample(TestImage().Primary().Joliet().Terminator()), true, false},
        {"no Joliet tree", Sample(TestImage().Primary().Terminator()), false, false},
        {"Rock Ridge", Sample(TestImage().Primary().Joliet().Terminator().RockRidge()), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LoadPadded(c.Image, 4);
        const std::uint32_t extent = List(DirectoryTree::Iso, "")[2].Extent;  // A.TXT
        ASSERT_EQ(RunRename("\\A.TXT = zulu notes.txt\n"), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(),
                  "*** Rename files:\n\nRename '\\A.TXT' to 'zulu notes.txt'\n"
                  "records in " +
                      std::string(c.Joliet ? "2" : "1") + " trees\n\n");
        const std::vector<Listed> root = List(DirectoryTree::Iso, "");
        EXPECT_EQ(Names(root),
                  (std::vector<std::string>{"DOCS", "M.TXT;1", "ZED", "ZULU_NOT.TXT;1"}));
        const Listed* renamed = Named(root, "ZULU_NOT.TXT;1");
        ASSERT_NE(renamed, nullptr);
        EXPECT_EQ(renamed->Extent, extent);
        EXPECT_EQ(renamed->Length, 1u);
        const std::string area(renamed->Record.begin() + 33 + 14 + 1, renamed->Record.end());
        EXPECT_EQ(area.find(std::string("NM\x13\x01\x00zulu notes.txt", 19)) != std::string::npos,
                  c.RockRidge)
            << area;
        EXPECT_EQ(area.find("NM\x06"), std::string::npos) << "the old NM stays";
        if (c.Joliet) {
            EXPECT_EQ(Names(List(DirectoryTree::Joliet, "")),
                      (std::vector<std::string>{"DOCS", "M.TXT;1", "ZED", "zulu notes.txt;1"}));
        }
        ResolvedPath file;
        EXPECT_EQ(ResolvePath(image_, "\\A.TXT", file), PathResolution::NotFound);
        const char* path = c.Joliet || c.RockRidge ? "zulu notes.txt" : "ZULU_NOT.TXT";
        ASSERT_EQ(ResolvePath(image_, path, file), PathResolution::Found);
        EXPECT_EQ(file.Either().First.ExtentLocation(), extent);
    }
}

// A directory: its record takes the new name and place, its path table entries theirs
// (with the entries below it renumbered), and the paths below it lead through the new name.
TEST_F(RenameTest, RenamesADirectoryAndItsPathTableEntries) {
    // Its UDF tree gives the image path tables.
    LoadPadded(Sample(TestImage().Primary().Joliet().Terminator().UdfTree()), 4);
    ASSERT_EQ(Table(PathTableOf::Primary), (std::vector<std::pair<std::string, int>>{
                                               {"", 1}, {"DOCS", 1}, {"ZED", 1}, {"SUB", 2}}));
    const std::int64_t udfSector =
        PlanUdfRename(image_, nullptr, "DOCS", true, 0, 0, "Zu.d", 4).File.Sector[0];
    ASSERT_EQ(RunRename("docs\\ = Zu.d\n"), ResultCode::Ok) << console_;
    EXPECT_EQ(LogText().substr(LogText().find("*** Rename")),
              "*** Rename files:\n\nRename 'docs\\' to 'Zu.d'\nUDF File Identifier in sector " +
                  std::to_string(udfSector) +
                  " renamed\nrecords in 3 trees, its path table entries follow\n\n");
    EXPECT_EQ(Names(List(DirectoryTree::Iso, "")),
              (std::vector<std::string>{"A.TXT;1", "M.TXT;1", "ZED", "ZU_D"}));
    EXPECT_EQ(Names(List(DirectoryTree::Joliet, "")),
              (std::vector<std::string>{"A.TXT;1", "M.TXT;1", "ZED", "Zu.d"}));
    EXPECT_EQ(Table(PathTableOf::Primary), (std::vector<std::pair<std::string, int>>{
                                               {"", 1}, {"ZED", 1}, {"ZU_D", 1}, {"SUB", 3}}));
    EXPECT_EQ(Table(PathTableOf::Joliet), (std::vector<std::pair<std::string, int>>{
                                              {"", 1}, {"ZED", 1}, {"Zu.d", 1}, {"SUB", 3}}));
    ResolvedPath file;
    EXPECT_EQ(ResolvePath(image_, "Zu.d\\SUB\\KID.TXT", file), PathResolution::Found);
    EXPECT_EQ(ResolvePath(image_, "ZU_D\\CFG.TXT", file), PathResolution::Found);
    EXPECT_FALSE(PathNamesDirectory(image_, "DOCS"));
}

// Names derived as [Add] derives them, unique in the directory; a change of letter case
// keeps the ISO 9660 name; each record of a file of several extents takes the name, and
// they stay together in their order.
TEST_F(RenameTest, DerivesUniqueNamesAndKeepsExtentsTogether) {
    // Mastered in sorted order, as the tools master.
    TestImage image = TestImage()
                          .Primary()
                          .Joliet()
                          .Terminator()
                          .File("A.TXT", "a")
                          .File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
                          .File("BIG.BIN", "two", {.ExtraFlags = MultiExtentFlag})
                          .File("BIG.BIN", "three")
                          .File("DOCS\\CFG.TXT", "cfg")
                          .File("M.TXT", "m")
                          .File("README.TEX", "r")
                          .File("ZED\\Z.TXT", "z");
    LoadPadded(image, 4);
    ASSERT_EQ(RunRename("M.TXT = readme.text\nA.TXT = a.txt\nBIG.BIN = Aardvark.bin\n"),
              ResultCode::Ok)
        << console_;
    const std::vector<Listed> root = List(DirectoryTree::Iso, "");
    EXPECT_EQ(Names(root), (std::vector<std::string>{"A.TXT;1", "AARDVARK.BIN;1", "AARDVARK.BIN;1",
                                                     "AARDVARK.BIN;1", "DOCS", "README.TEX;1",
                                                     "README~1.TEX;1", "ZED"}));
    EXPECT_EQ(root[3].Flags & MultiExtentFlag, MultiExtentFlag);
    EXPECT_EQ(root[4].Flags & MultiExtentFlag, MultiExtentFlag);
    EXPECT_EQ(root[5].Flags & MultiExtentFlag, 0);
    EXPECT_LT(root[3].Extent, root[4].Extent);
    EXPECT_LT(root[4].Extent, root[5].Extent);
    EXPECT_EQ(
        Names(List(DirectoryTree::Joliet, "")),
        (std::vector<std::string>{"Aardvark.bin;1", "Aardvark.bin;1", "Aardvark.bin;1", "DOCS",
                                  "README.TEX;1", "ZED", "a.txt;1", "readme.text;1"}));
}

// A directory whose sectors cannot take the longer record moves to free sectors; the
// records are renamed there.
TEST_F(RenameTest, ADirectoryWithoutRoomMoves) {
    // 35 Joliet records of 56 bytes leave the directory's sector 20 bytes.
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 35; ++i) image.File("FULL\\F_" + std::to_string(100 + i) + ".TXT", "x");
    const std::uint32_t pad = LoadPadded(image, 8);
    const std::uint32_t oldExtent = List(DirectoryTree::Joliet, "FULL")[0].Extent;
    ASSERT_EQ(RunRename("FULL\\F_100.TXT = a file whose name is long enough to "
                        "move.txt\n"),
              ResultCode::Ok)
        << console_;
    EXPECT_NE(LogText().find("Directory FULL moved from sector " + std::to_string(oldExtent)),
              std::string::npos)
        << LogText();
    const std::vector<Listed> full = List(DirectoryTree::Joliet, "FULL");
    EXPECT_GE(full[0].Extent, pad);
    EXPECT_EQ(full.size(), 37u);
    EXPECT_EQ(full.back().Name, "a file whose name is long enough to move.txt;1");
    ResolvedPath file;
    EXPECT_EQ(ResolvePath(image_, "FULL\\a file whose name is long enough to move.txt", file),
              PathResolution::Found);
    EXPECT_EQ(ResolvePath(image_, "FULL\\F_134.TXT", file), PathResolution::Found);
}

// Every refusal comes before the first write: the image is as it was.
TEST_F(RenameTest, RefusesWithNothingWritten) {
    struct Case {
        const char* Body;
        const char* Message;
        bool Joliet = true;
        std::uint32_t Padding = 4;
    };
    const std::string longName(64, 'n');
    const Case cases[] = {
        {"A.TXT = m.txt\n",
         "Error: Can't rename A.TXT: the name m.txt exists already in its directory\n"},
        {"A.TXT = Docs\n",
         "Error: Can't rename A.TXT: the name Docs exists already in its directory\n"},
        {"DOCS = zed\n",
         "Error: Can't rename DOCS: the name zed exists already in its directory\n"},
        {"A.TXT = what?.txt\n",
         "Error: Can't rename A.TXT: what?.txt is not a valid name in the Joliet tree (it holds "
         "* / : ? or \\)\n"},
        {"A.TXT = a2345678901234567890123456789012345678901234567890123456789012345\n",
         "Error: Can't rename A.TXT: a2345678901234567890123456789012345678901234567890123456789012"
         "345 is not a valid name in the Joliet tree (over 64 characters)\n"},
        {"A.TXT = DOCS\\B.TXT\n",
         "Error: Can't rename A.TXT: the new name is a path, not a name\n"},
        {"A.TXT =\n", "Error: Can't rename A.TXT: the new name is empty\n"},
        {"\\ = ROOT\n", "Error: Can't rename \\: it is the root directory\n"},
        {"NOPE.TXT = B.TXT\n", "Error: Can't find file NOPE.TXT in ISO image\n"},
        {"M.TXT = b.txt\nA.TXT = B.TXT\n",
         "Error: Can't rename A.TXT: the name B.TXT exists already in its directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        LoadPadded(Sample(TestImage().Primary().Joliet().Terminator()), c.Padding);
        EXPECT_EQ(RunRename(c.Body), ResultCode::RenameSection);
        EXPECT_EQ(console_, c.Message);
        // The case of two entries: the first one is done, the second changes nothing.
        if (std::string(c.Body).find('\n') + 1 == std::string(c.Body).size()) {
            EXPECT_TRUE(ImageBytes() == original_);
        }
    }
}

// The Rock Ridge name has to fit into the record with the entries it keeps.
TEST_F(RenameTest, RefusesARockRidgeNameTooLongForItsRecord) {
    LoadPadded(Sample(TestImage().Primary().Terminator().RockRidge()), 4);
    const std::string name(230, 'r');
    EXPECT_EQ(RunRename("A.TXT = " + name + "\n"), ResultCode::RenameSection);
    EXPECT_EQ(console_, "Error: Can't rename A.TXT: " + name +
                            " is not a valid name in the Rock Ridge tree (too long for its "
                            "record)\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

// A full directory with no free sector to move to refuses a longer name; one of the same
// length fits into the room the old record leaves, wherever the new one sorts.
TEST_F(RenameTest, RefusesADirectoryThatCannotMove) {
    // 35 Joliet records of 56 bytes leave the directory's sector 20 bytes.
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 35; ++i) image.File("FULL\\F_" + std::to_string(100 + i) + ".TXT", "x");
    LoadPadded(image, 1);
    EXPECT_EQ(RunRename("FULL\\F_100.TXT = a file whose name is long enough to "
                        "move.txt\n"),
              ResultCode::RenameSection);
    EXPECT_EQ(console_,
              "Error: Can't rename FULL\\F_100.TXT: its directory has no room left and "
              "no free sectors to move to\n");
    EXPECT_TRUE(ImageBytes() == original_);
    ASSERT_EQ(RunRename("FULL\\F_100.TXT = Z_100.TXT\nFULL\\F_134.TXT = A_134.TXT\n"),
              ResultCode::Ok)
        << console_;
    const std::vector<Listed> full = List(DirectoryTree::Joliet, "FULL");
    EXPECT_EQ(full[2].Name, "A_134.TXT;1");
    EXPECT_EQ(full.back().Name, "Z_100.TXT;1");
    EXPECT_EQ(full.size(), 37u);
}

// On a bridge the UDF FID takes the name in place; a name whose FID would change its
// length is refused before anything is written.
TEST_F(RenameTest, RenamesTheUdfIdentifierInPlace) {
    const TestImage image = Sample(TestImage().Primary().Joliet().Terminator().UdfTree());
    LoadPadded(image, 4);
    ASSERT_TRUE(IsSet(UdfState.Bridge.Usable));
    const std::uint32_t m = image.ExtentOf("M.TXT");
    EXPECT_EQ(RunRename("M.TXT = a much longer name.txt\n"), ResultCode::RenameSection);
    EXPECT_EQ(console_,
              "Error: Can't rename M.TXT: a much longer name.txt needs a UDF File Identifier of "
              "another length than its old name's\n");
    EXPECT_TRUE(ImageBytes() == original_);
    ASSERT_EQ(RunRename("M.TXT = N.TXT\nDOCS = Pages\n"), ResultCode::Ok) << console_;
    EXPECT_EQ(LookupUdfFile(image_, nullptr, "N.TXT", m, 1).Result, UdfFind::Found);
    EXPECT_EQ(
        LookupUdfFile(image_, nullptr, "Pages\\CFG.TXT", image.ExtentOf("DOCS\\CFG.TXT"), 3).Result,
        UdfFind::Found);
    EXPECT_NE(LogText().find("records in 3 trees, its path table entries follow"),
              std::string::npos);
}

}  // namespace
}  // namespace varnokt::test
