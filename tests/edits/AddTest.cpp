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

namespace varnokt::test {
namespace {

Bytes Content(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// 2027-01-04 12:34:56 UTC.
inline constexpr std::int64_t FixedTime = 1799066096;

// A directory's records as they stand: identifier, extent, length, and where.
struct Listed {
    std::string Name;
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    bool Directory = false;
    Bytes Record;
};

class AddTest : public ImageFixture {
protected:
    void SetUp() override {
        ImageFixture::SetUp();
        FixClock(FixedTime);
    }
    void TearDown() override {
        FixClock(-1);
        ImageFixture::TearDown();
    }
    // The image with `padding` zero sectors inside its volume behind what is laid out.
    std::uint32_t LoadPadded(const TestImage& image, std::uint32_t padding, bool joliet = true) {
        ResetRunState();
        const auto laidOut = static_cast<std::uint32_t>(image.Sectors().size());
        TestImage padded = image;
        padded.Poke(16, 80, Both32(laidOut + padding));
        if (joliet) padded.Poke(17, 80, Both32(laidOut + padding));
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
    ResultCode RunAdd(const std::string& body) {
        defPath_ = dir_.File("edit.def");
        CloseFile(def_);
        WriteFileText(defPath_, "[Add]\n" + body + "[Remove]\nNONE\n");
        def_ = OpenOrFail(defPath_, OpenMode::ReadText);
        testing::internal::CaptureStdout();
        const ResultCode code =
            ApplyAdditions(image_, def_, &OpenLog(), defPath_.c_str(), ImagePath().c_str());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    void Host(const std::string& name, const Bytes& bytes) {
        WriteFileBytes(dir_.File(name), bytes);
    }

    // Every record of the directory that `path` names in the tree, read from the image
    // file's bytes (not through the program's reads).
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
                for (std::size_t n = 0; n < nameLength; n += tree == DirectoryTree::Joliet ? 2 : 1)
                    l.Name +=
                        static_cast<char>(tree == DirectoryTree::Joliet ? name[n + 1] : name[n]);
                l.Extent = Le32At<2>(std::span<const std::uint8_t, 33>(file.data() + base + i, 33));
                l.Length =
                    Le32At<10>(std::span<const std::uint8_t, 33>(file.data() + base + i, 33));
                l.Directory = (file[base + i + 25] & 2) != 0;
                l.Record.assign(file.begin() + static_cast<std::ptrdiff_t>(base + i),
                                file.begin() + static_cast<std::ptrdiff_t>(base + i + length));
                out.push_back(std::move(l));
                i += length;
            }
        }
        return out;
    }
    // The added record stands where ISO 9660 sorts it among its neighbours: name, then
    // extension, each padded with spaces (every version here is 1).
    static void ExpectSorted(const std::vector<Listed>& records, const std::string& added) {
        const auto key = [](const std::string& id) {
            const std::string plain = id.substr(0, id.find(';'));
            const auto dot = plain.find('.');
            std::string name = plain.substr(0, dot);
            std::string ext = dot == std::string::npos ? "" : plain.substr(dot + 1);
            name.resize(40, ' ');
            ext.resize(40, ' ');
            return name + ext;
        };
        for (std::size_t k = 2; k < records.size(); ++k) {
            if (records[k].Name != added) continue;
            if (k > 2) {
                EXPECT_LT(key(records[k - 1].Name), key(added));
            }
            if (k + 1 < records.size()) {
                EXPECT_LT(key(added), key(records[k + 1].Name));
            }
            return;
        }
        ADD_FAILURE() << added << " is not there";
    }
    static const Listed* Named(const std::vector<Listed>& records, const std::string& name) {
        for (const Listed& l : records) {
            if (l.Name == name) return &l;
        }
        return nullptr;
    }
    Bytes DataOf(const Listed& l) {
        const Bytes file = ImageBytes();
        return Bytes(file.begin() + std::size_t{l.Extent} * 2048,
                     file.begin() + std::size_t{l.Extent} * 2048 + l.Length);
    }

    Bytes original_;
    std::string console_;
    std::string defPath_;
};

TestImage Sample(TestImage base) {
    return base.File("A.TXT", "a")
        .File("DOCS\\CFG.TXT", "cfg")
        .File("DOCS\\ZED.TXT", "z")
        .File("M.TXT", "m");
}

// The data goes to the first free run, and a record into the directory of each tree in
// its sorted place, with the run's time; the file is found by its path afterwards, and
// nothing but the directory sectors and the data's run changes.
TEST_F(AddTest, PutsTheFileIntoEveryTreeInSortedOrder) {
    struct Case {
        const char* Name;
        TestImage Image;
        bool Joliet = true;
    };
    const Case cases[] = {
        {"Joliet", Sample(TestImage().Primary().Joliet().Terminator())},
        {"no Joliet tree", Sample(TestImage().Primary().Terminator()), false},
        {"Rock Ridge", Sample(TestImage().Primary().Joliet().Terminator().RockRidge())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::uint32_t pad = LoadPadded(c.Image, 8, c.Joliet);
        const Bytes content = Content(3000);
        Host("new.cfg", content);
        Host("empty", {});
        ASSERT_EQ(RunAdd("\\docs\\Boot Menu.cfg = new.cfg\nb.txt = empty\n"), ResultCode::Ok)
            << console_;
        EXPECT_EQ(console_, "");
        const std::string trees = c.Joliet ? "2" : "1";
        EXPECT_EQ(LogText(),
                  "*** Add files:\n\nAdd file '\\docs\\Boot Menu.cfg' from 'new.cfg'\n"
                  "*** Space map: 8 free sectors in 1 run, the largest 8\n\n"
                  "3000 bytes written from sector " +
                      std::to_string(pad) + ", records in " + trees +
                      " trees\nAdd file 'b.txt' from 'empty'\n0 bytes, no sector, "
                      "records in " +
                      trees + " trees\n\n");
        const std::vector<Listed> docs = List(DirectoryTree::Iso, "DOCS");
        ExpectSorted(docs, "BOOT_MEN.CFG;1");
        const Listed* added = Named(docs, "BOOT_MEN.CFG;1");
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->Extent, pad);
        EXPECT_EQ(DataOf(*added), content);
        // The recording time: 2027-01-04 12:34:56, offset 0.
        EXPECT_EQ(Bytes(added->Record.begin() + 18, added->Record.begin() + 25),
                  (Bytes{127, 1, 4, 12, 34, 56, 0}));
        const std::vector<Listed> root = List(DirectoryTree::Iso, "");
        ExpectSorted(root, "B.TXT;1");
        const Listed* empty = Named(root, "B.TXT;1");
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(empty->Length, 0u);
        // genisoimage's convention: the sector where the next data would begin.
        EXPECT_EQ(empty->Extent, pad + 2);
        if (c.Joliet) {
            const std::vector<Listed> jolietDocs = List(DirectoryTree::Joliet, "DOCS");
            const Listed* joliet = Named(jolietDocs, "Boot Menu.cfg;1");
            ASSERT_NE(joliet, nullptr);
            EXPECT_EQ(joliet->Extent, pad);
            EXPECT_EQ(joliet->Length, 3000u);
        }
        // The lookups of later entries and sections see both.
        ResolvedPath file;
        // Without Joliet and Rock Ridge only the ISO 9660 name finds it.
        const char* path = c.Joliet ? "\\DOCS\\boot menu.cfg" : "\\DOCS\\BOOT_MEN.CFG";
        ASSERT_EQ(ResolvePath(image_, path, file), PathResolution::Found);
        EXPECT_EQ(file.Either().First.ExtentLocation(), pad);
        EXPECT_EQ(file.Iso.Count, 1u);
        EXPECT_EQ(file.Joliet.Count, c.Joliet ? 1u : 0u);
        // Only the directories' sectors and the data's changed.
        const Bytes after = ImageBytes();
        for (std::size_t sector = 0; sector < after.size() / 2048; ++sector) {
            const bool directory =
                std::any_of(docs.begin(), docs.begin() + 1,
                            [&](const Listed& l) { return l.Extent == sector; }) ||
                sector == root[0].Extent ||
                (c.Joliet && (sector == List(DirectoryTree::Joliet, "")[0].Extent ||
                              sector == List(DirectoryTree::Joliet, "DOCS")[0].Extent));
            if (directory || sector == pad || sector == pad + 1) continue;
            EXPECT_TRUE(
                std::equal(after.begin() + static_cast<std::ptrdiff_t>(sector * 2048),
                           after.begin() + static_cast<std::ptrdiff_t>(sector * 2048 + 2048),
                           original_.begin() + static_cast<std::ptrdiff_t>(sector * 2048)))
                << "sector " << sector;
        }
    }
}

// The Rock Ridge entries: the name as written, the siblings' mode, the run's time.
TEST_F(AddTest, GivesTheRecordRockRidgeEntries) {
    LoadPadded(Sample(TestImage().Primary().Joliet().Terminator().RockRidge()), 4);
    Host("new.cfg", Content(10));
    ASSERT_EQ(RunAdd("docs\\ks.cfg = new.cfg\n"), ResultCode::Ok) << console_;
    const std::vector<Listed> docs = List(DirectoryTree::Iso, "DOCS");
    const Listed* added = Named(docs, "KS.CFG;1");
    ASSERT_NE(added, nullptr);
    const std::string area(added->Record.begin() + 33 + 8 + 1, added->Record.end());
    const auto nm = area.find("NM");
    ASSERT_NE(nm, std::string::npos);
    EXPECT_EQ(area.substr(nm, 11), std::string("NM\x0b\x01\x00ks.cfg", 11));
    const auto px = area.find("PX");
    ASSERT_NE(px, std::string::npos);
    EXPECT_EQ(static_cast<std::uint8_t>(area[px + 2]), 36);
    const auto tf = area.find("TF");
    ASSERT_NE(tf, std::string::npos);
    EXPECT_EQ(area.substr(tf, 12), std::string("TF\x1a\x01\x0e\x7f\x01\x04\x0c\x22\x38\x00", 12));
}

// Names derived for ISO 9660: 8.3 in upper case with '_' for the rest, a suffix when the
// name is taken, longer names where the directory has them.
TEST_F(AddTest, DerivesUniqueIsoNames) {
    struct Case {
        const char* Name;
        TestImage Image;
        const char* Entry;
        const char* Iso;
    };
    const Case cases[] = {
        {"8.3", Sample(TestImage().Primary().Joliet().Terminator()), "autounattend-settings.xml",
         "AUTOUNAT.XML;1"},
        {"taken", Sample(TestImage().Primary().Joliet().Terminator()).File("DOCS\\README.TEX", "r"),
         "readme.text", "README~1.TEX;1"},
        {"two taken",
         Sample(TestImage().Primary().Joliet().Terminator())
             .File("DOCS\\README.TEX", "r")
             .File("DOCS\\README~1.TEX", "r"),
         "ReadMe.Text", "README~2.TEX;1"},
        {"no extension", Sample(TestImage().Primary().Joliet().Terminator()), "makefile",
         "MAKEFILE.;1"},
        {"longer names in use",
         Sample(TestImage().Primary().Joliet().Terminator()).File("DOCS\\LONG_NAME_HERE.TXT", "l"),
         "a much longer name.config", "A_MUCH_LONGER_NAME.CONFIG;1"},
        // An extension that leaves the name part one character, taken: the suffix stands
        // for the name part, and the identifier stays inside its buffer.
        {"long extension taken",
         Sample(TestImage().Primary().Joliet().Terminator())
             .File("DOCS\\A.ABCDEFGHIJKLMNOPQRSTUVWXYZ12", "t"),
         "abcdefghijklmnopqrstuvwxyz.abcdefghijklmnopqrstuvwxyz12",
         "~1.ABCDEFGHIJKLMNOPQRSTUVWXYZ12;1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LoadPadded(c.Image, 4);
        Host("new.cfg", Content(10));
        ASSERT_EQ(RunAdd(std::string("docs\\") + c.Entry + " = new.cfg\n"), ResultCode::Ok)
            << console_;
        const std::vector<Listed> docs = List(DirectoryTree::Iso, "DOCS");
        ExpectSorted(docs, c.Iso);
        const std::vector<Listed> joliet = List(DirectoryTree::Joliet, "DOCS");
        EXPECT_NE(Named(joliet, std::string(c.Entry) + ";1"), nullptr);
    }
}

// A character beyond the first plane is a surrogate pair in the Joliet name.
TEST_F(AddTest, AJolietNameBeyondTheFirstPlaneTakesASurrogatePair) {
    LoadPadded(Sample(TestImage().Primary().Joliet().Terminator()), 4);
    Host("new.cfg", Content(10));
    ASSERT_EQ(RunAdd("docs\\\xF0\x9F\x98\x80.cfg = new.cfg\n"), ResultCode::Ok) << console_;
    const std::string pair("\xD8\x3D\xDE\x00\x00.", 6);
    bool found = false;
    for (const Listed& listed : List(DirectoryTree::Joliet, "DOCS")) {
        const std::string record(listed.Record.begin(), listed.Record.end());
        found = found || record.find(pair, 33) == 33;
    }
    EXPECT_TRUE(found);
}

// Every refusal comes before the first write: the image is as it was.
TEST_F(AddTest, RefusesWithNothingWritten) {
    struct Case {
        const char* Body;
        const char* Message;
        std::uint32_t Padding = 4;
    };
    const Case cases[] = {
        {"DOCS\\cfg.txt = new.cfg\n",
         "Error: Can't add file DOCS\\cfg.txt: the name exists already ([Replace] changes a "
         "file's content)\n"},
        {"docs = new.cfg\n",
         "Error: Can't add file docs: the name exists already ([Replace] changes a file's "
         "content)\n"},
        // The directories it would make take the free sectors: none are left for the data.
        {"NOPE\\X\\a.cfg = new.cfg\n",
         "Error: Can't add file NOPE\\X\\a.cfg: it needs 1 sectors, the image has 0 free "
         "sectors, the largest run 0\n"},
        {"A.TXT\\a.cfg = new.cfg\n", "Error: Can't add directory A.TXT: the name exists already\n"},
        {"docs\\ = new.cfg\n", "Error: Can't add file docs\\: the name is empty\n"},
        {"new.cfg = missing.cfg\n",
         "Error: Can't add file new.cfg: can't read host file DIR/missing.cfg\n"},
        {"new.cfg = big.bin\n",
         "Error: Can't add file new.cfg: it needs 5 sectors, the image has 4 free sectors, the "
         "largest run 4\n"},
        {"what?.cfg = new.cfg\n",
         "Error: Can't add file what?.cfg: the name is not valid in the Joliet tree (it holds * / "
         ": ? or \\)\n"},
        {"a23456789012345678901234567890123456789012345678901234567890123456.txt = new.cfg\n",
         "Error: Can't add file "
         "a23456789012345678901234567890123456789012345678901234567890123456.txt: the name is not "
         "valid in the Joliet tree (over 64 characters)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        LoadPadded(Sample(TestImage().Primary().Joliet().Terminator()), c.Padding);
        Host("new.cfg", Content(10));
        Host("big.bin", Content(4 * 2048 + 1));
        EXPECT_EQ(RunAdd(c.Body), ResultCode::AddSection);
        std::string message = c.Message;
        if (const auto at = message.find("DIR/"); at != std::string::npos)
            message.replace(at, 3, dir_.Path());
        EXPECT_EQ(console_, message);
        EXPECT_TRUE(ImageBytes() == original_);
    }
}

// A directory whose sectors are full moves to a free run one sector larger: its parent's
// record, its "." (the root's ".." too), its children's "..", the path tables and, for the
// root, the descriptors follow; its old sectors are cleared and free. (The path tables are
// proven on mastered images, which have them: see the interop tests.)
TEST_F(AddTest, ADirectoryWithoutRoomMoves) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 36; ++i)
        image.File("FULL\\FILE_NUMBER_" + std::to_string(100 + i) + ".TXT", "x");
    image.File("FULL\\SUB\\KID.TXT", "k");
    const std::uint32_t pad = LoadPadded(image, 8);
    const std::vector<Listed> before = List(DirectoryTree::Iso, "FULL");
    ASSERT_EQ(before[0].Length, 2048u);
    const std::uint32_t oldExtent = before[0].Extent;
    Host("new.cfg", Content(10));
    // Both trees' FULL must move: the Joliet names are longer still.
    std::string body;
    for (int i = 0; i < 3; ++i)
        body += "FULL\\added_file_" + std::to_string(i) + ".txt = new.cfg\n";
    ASSERT_EQ(RunAdd(body), ResultCode::Ok) << console_;
    EXPECT_NE(LogText().find("Directory FULL moved from sector " + std::to_string(oldExtent) +
                             " to sector "),
              std::string::npos)
        << LogText();
    const std::vector<Listed> full = List(DirectoryTree::Iso, "FULL");
    EXPECT_GE(full[0].Extent, pad);
    EXPECT_EQ(full[0].Length, 4096u);
    ExpectSorted(full, "ADDED_FILE_0.TXT;1");
    ExpectSorted(full, "ADDED_FILE_2.TXT;1");
    EXPECT_EQ(full.size(), before.size() + 3);
    // The parent's record and the child's "..".
    const std::vector<Listed> root = List(DirectoryTree::Iso, "");
    const Listed* inRoot = Named(root, "FULL");
    ASSERT_NE(inRoot, nullptr);
    EXPECT_EQ(inRoot->Extent, full[0].Extent);
    EXPECT_EQ(inRoot->Length, 4096u);
    const std::vector<Listed> sub = List(DirectoryTree::Iso, "FULL\\SUB");
    EXPECT_EQ(sub[1].Extent, full[0].Extent);
    EXPECT_EQ(sub[1].Length, 4096u);
    // The old sector was cleared and freed: the next entry's data takes it.
    EXPECT_NE(LogText().find("10 bytes written from sector " + std::to_string(oldExtent) + ","),
              std::string::npos)
        << LogText();
    ResolvedPath file;
    EXPECT_EQ(ResolvePath(image_, "FULL\\SUB\\KID.TXT", file), PathResolution::Found);
    EXPECT_EQ(ResolvePath(image_, "FULL\\added_file_2.txt", file), PathResolution::Found);
    EXPECT_EQ(ResolvePath(image_, "FULL\\FILE_NUMBER_135.TXT", file), PathResolution::Found);
}

// The root moves as well: the descriptors' root records follow, and a lookup from the root
// finds the old files and the new one.
TEST_F(AddTest, TheRootMovesAndTheDescriptorsFollow) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 36; ++i) image.File("FILE_NUMBER_" + std::to_string(100 + i) + ".TXT", "x");
    LoadPadded(image, 8);
    Host("new.cfg", Content(10));
    ASSERT_EQ(RunAdd("added_file.txt = new.cfg\n"), ResultCode::Ok) << console_;
    EXPECT_NE(LogText().find("Directory \\ moved from sector "), std::string::npos) << LogText();
    const Bytes after = ImageBytes();
    const std::uint32_t root =
        Le32At<156 + 2>(std::span<const std::uint8_t, 2048>(after.data() + 16 * 2048, 2048));
    const std::vector<Listed> listed = List(DirectoryTree::Iso, "");
    EXPECT_EQ(listed[0].Extent, root);
    EXPECT_EQ(listed[1].Extent, root);
    EXPECT_EQ(Le32At<156 + 10>(std::span<const std::uint8_t, 2048>(after.data() + 16 * 2048, 2048)),
              listed[0].Length);
    ResolvedPath file;
    EXPECT_EQ(ResolvePath(image_, "added_file.txt", file), PathResolution::Found);
    EXPECT_EQ(ResolvePath(image_, "FILE_NUMBER_100.TXT", file), PathResolution::Found);
}

TEST_F(AddTest, RefusesADirectoryThatCannotMove) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 36; ++i)
        image.File("FULL\\FILE_NUMBER_" + std::to_string(100 + i) + ".TXT", "x");
    LoadPadded(image, 2);
    Host("new.cfg", Content(10));
    EXPECT_EQ(RunAdd("FULL\\added_file.txt = new.cfg\n"), ResultCode::AddSection);
    EXPECT_EQ(console_,
              "Error: Can't add file FULL\\added_file.txt: its directory has no room left and no "
              "free sectors to move to\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

}  // namespace
}  // namespace varnokt::test
