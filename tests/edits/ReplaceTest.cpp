#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "edits/Edits.h"
#include "edits/boot/BootCatalog.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

// CFG.TXT of three sectors in a directory, a second name for its data (a link), and a
// neighbour whose data lies right behind it.
TestImage Sample(TestImage base) {
    return base.File("A.TXT", "a")
        .File("DOCS\\CFG.TXT", Bytes(5000, 0xC5))
        .File("LINK.TXT", Bytes(5000, 0xC5), {.SameDataAs = "DOCS\\CFG.TXT"})
        .File("NEXT.TXT", Bytes(100, 0x4E));
}

Bytes Content(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

void PutBoth32(Bytes& file, std::int64_t at, std::uint32_t v) {
    WriteBoth32(std::span<std::uint8_t, 8>(file.data() + at, 8), v);
}

class ReplaceTest : public ImageFixture {
protected:
    void Load(const TestImage& image) {
        ImageFixture::Load(image);
        original_ = ImageBytes();
    }
    // The handler on a [Replace] section with this body, as the driver calls it; the
    // definition file stands in defFolder (relative to the test's folder).
    ResultCode RunReplace(const std::string& body, const std::string& defFolder = "",
                          const std::string& more = "") {
        const std::string folder = defFolder.empty() ? dir_.Path() : dir_.File(defFolder);
        std::filesystem::create_directories(folder);
        defPath_ = folder + "/edit.def";
        CloseFile(def_);
        // The next section ends the entries.
        WriteFileText(defPath_, "[Replace]\n" + body + "[Remove]\nA.TXT\n" + more);
        def_ = OpenOrFail(defPath_, OpenMode::ReadText);
        testing::internal::CaptureStdout();
        const ResultCode code =
            ApplyReplacements(image_, def_, &OpenLog(), defPath_.c_str(), ImagePath().c_str());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    std::string Host(const std::string& name, const Bytes& bytes) {
        WriteFileBytes(dir_.File(name), bytes);
        return dir_.File(name);
    }

    Bytes original_;
    std::string console_;
    std::string defPath_;
};

// The image as the entry should leave it: the new bytes in the file's sectors from the
// first, zeros behind them to the end of its old last sector, and the new length in each
// record of the data named; nothing else changed.
Bytes Model(Bytes file, const TestImage& image, const std::string& path, std::uint32_t oldLength,
            const Bytes& content, const std::vector<std::pair<Tree, std::string>>& records) {
    const std::uint32_t extent = image.ExtentOf(path);
    const std::uint32_t sectors = (oldLength + 2047) / 2048;
    for (std::uint32_t k = 0; k < sectors; ++k) {
        const auto at = static_cast<std::size_t>(image.PositionOf(extent + k, 0));
        for (std::size_t i = 0; i < 2048; ++i) {
            const std::size_t from = std::size_t{k} * 2048 + i;
            file[at + i] = from < content.size() ? content[from] : 0;
        }
    }
    for (const auto& [tree, name] : records)
        PutBoth32(file, image.RecordPosition(tree, name) + Dr::DataLength,
                  static_cast<std::uint32_t>(content.size()));
    return file;
}

TEST_F(ReplaceTest, WritesTheContentAndTheLengthOfEveryRecordOfTheData) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::size_t Size;
        bool Joliet = true;
    };
    const Case cases[] = {
        {"fewer sectors: the third is cleared", Sample(TestImage().Primary().Joliet().Terminator()),
         3000},
        {"as many sectors, to the last byte", Sample(TestImage().Primary().Joliet().Terminator()),
         6144},
        {"one byte", Sample(TestImage().Primary().Joliet().Terminator()), 1},
        {"empty: every sector cleared", Sample(TestImage().Primary().Joliet().Terminator()), 0},
        {"raw sectors", Sample(TestImage().Primary().Joliet().Terminator().Raw(2352, 16)), 4097},
        {"no Joliet tree", Sample(TestImage().Primary().Terminator()), 2049, false},
        {"Rock Ridge", Sample(TestImage().Primary().Joliet().Terminator().RockRidge()), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        const Bytes content = Content(c.Size);
        Host("new.cfg", content);
        ASSERT_EQ(RunReplace("\\docs\\cfg.txt = new.cfg\n"), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        std::vector<std::pair<Tree, std::string>> records = {{Tree::Iso, "DOCS\\CFG.TXT"},
                                                             {Tree::Iso, "LINK.TXT"}};
        if (c.Joliet) {
            records.push_back({Tree::Joliet, "DOCS\\CFG.TXT"});
            records.push_back({Tree::Joliet, "LINK.TXT"});
        }
        EXPECT_TRUE(ImageBytes() ==
                    Model(original_, c.Image, "DOCS\\CFG.TXT", 5000, content, records));
        const std::string cleared = std::to_string(3 - (c.Size + 2047) / 2048);
        EXPECT_EQ(LogText(),
                  "*** Replace files:\n\nReplace file '\\docs\\cfg.txt' with 'new.cfg'\n" +
                      std::to_string(c.Size) + " bytes written from sector " +
                      std::to_string(c.Image.ExtentOf("DOCS\\CFG.TXT")) + ", " + cleared +
                      " sectors cleared behind them, data length in " +
                      std::to_string(records.size()) + " records\n\n");
    }
}

// Later entries see earlier ones; a record of the same extent with another length is no
// record of this data and keeps its length.
TEST_F(ReplaceTest, EntriesOneAfterAnother) {
    const TestImage image = Sample(TestImage().Primary().Joliet().Terminator());
    Load(image);
    Host("one", Content(4000));
    Host("two", Content(100));
    ASSERT_EQ(RunReplace("DOCS/CFG.TXT = one\nLINK.TXT = two\n"), ResultCode::Ok) << console_;
    EXPECT_TRUE(ImageBytes() == Model(original_, image, "DOCS\\CFG.TXT", 5000, Content(100),
                                      {{Tree::Iso, "DOCS\\CFG.TXT"},
                                       {Tree::Iso, "LINK.TXT"},
                                       {Tree::Joliet, "DOCS\\CFG.TXT"},
                                       {Tree::Joliet, "LINK.TXT"}}));
}

TEST_F(ReplaceTest, HostPathsFromTheFolderOfTheDefinitionFile) {
    const TestImage image = Sample(TestImage().Primary().Terminator());
    for (const std::string& host : {std::string("../new.cfg"), dir_.File("new.cfg")}) {
        SCOPED_TRACE(host);
        Load(image);
        Host("new.cfg", Content(77));
        ASSERT_EQ(RunReplace("A.TXT = " + host + "\n", "defs"), ResultCode::Ok) << console_;
        EXPECT_TRUE(ImageBytes() ==
                    Model(original_, image, "A.TXT", 1, Content(77), {{Tree::Iso, "A.TXT"}}));
    }
    // A name of one character is a host path too.
    Load(image);
    Host("n", Content(77));
    ASSERT_EQ(RunReplace("A.TXT = n\n"), ResultCode::Ok) << console_;
    EXPECT_TRUE(ImageBytes() ==
                Model(original_, image, "A.TXT", 1, Content(77), {{Tree::Iso, "A.TXT"}}));
    char out[64];
    struct Case {
        const char* File;
        const char* Path;
        const char* Expected;
    };
    const Case cases[] = {
        {"edit.def", "new.cfg", "new.cfg"},
        {"defs/edit.def", "new.cfg", "defs/new.cfg"},
        {"/a/b/edit.def", "../c", "/a/b/../c"},
        {"/a/b/edit.def", "/abs", "/abs"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(PathBesideFile(c.File, c.Path, out, sizeof out));
        EXPECT_STREQ(out, c.Expected);
    }
    EXPECT_FALSE(PathBesideFile("/a/b/edit.def", std::string(60, 'x').c_str(), out, sizeof out));
}

// Each refusal names the entry, ends the section with its status and writes nothing.
TEST_F(ReplaceTest, RefusalsWriteNothing) {
    const TestImage image = Sample(TestImage().Primary().Joliet().BootRecord().Terminator())
                                .File("BOOT.CAT", Bytes(2048, 0))
                                .File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
                                .File("BIG.BIN", "two");
    struct Case {
        const char* Body;
        std::string Console;
    };
    const std::string e = "Error: Can't replace file ";
    const Case cases[] = {
        {"NONE.TXT = new.cfg\n", "Error: Can't find file NONE.TXT in ISO image\n"},
        {"DOCS = new.cfg\n", e + "DOCS: it is a directory\n"},
        {"BIG.BIN = new.cfg\n", e + "BIG.BIN: it is stored in several extents\n"},
        {"BOOT.CAT = new.cfg\n", e + "BOOT.CAT: it is the boot catalog\n"},
        {"A.TXT = missing.cfg\n",
         e + "A.TXT: can't read host file " + dir_.File("missing.cfg") + "\n"},
        {"A.TXT = sub\n", "*** Warning: Host file " + dir_.File("sub") +
                              " for A.TXT is a folder, not a regular file: not read\n\n"},
        {"A.TXT =\n", e + "A.TXT: can't read host file \n"},
        {"A.TXT = image.iso\n",
         e + "A.TXT: host file " + dir_.File("image.iso") + " is the ISO image itself\n"},
        {"DOCS\\CFG.TXT = big.cfg\n",
         e + "DOCS\\CFG.TXT: the new content of 6145 bytes does not fit into the room of 6144 "
             "bytes (the file has 5000 bytes), and no run of free sectors holds it (sectors "
             "needed: 4, free: 0, the largest run: 0)\n"},
        {"A.TXT = same.cfg\nNEXT.TXT = big.cfg\n",
         e + "NEXT.TXT: the new content of 6145 bytes does not fit into the room of 2048 bytes "
             "(the file has 100 bytes), and no run of free sectors holds it (sectors needed: 4, "
             "free: 0, the largest run: 0)\n"},
    };
    std::filesystem::create_directories(dir_.File("sub"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        Load(image);
        Host("new.cfg", Content(10));
        Host("big.cfg", Content(6145));
        Host("same.cfg", TextBytes("a"));  // A.TXT's own content: the image stays as it was
        EXPECT_EQ(RunReplace(c.Body), ResultCode::ReplaceSection);
        EXPECT_EQ(console_, c.Console);
        EXPECT_TRUE(ImageBytes() == original_) << LogText();
    }
}

// A host file that is no regular file is not read: a FIFO would wait for a writer and a
// device never end. The warning goes to the log as well; nothing is written.
TEST_F(ReplaceTest, OnlyARegularHostFileIsRead) {
    const TestImage image = Sample(TestImage().Primary().Terminator());
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir_.File("fifo"), "a FIFO"}, {"/dev/zero", "a device"}, {"/dev/urandom", "a device"}};
    for (const auto& [host, kind] : cases) {
        SCOPED_TRACE(host);
        Load(image);
        EXPECT_EQ(RunReplace("A.TXT = " + host + "\n"), ResultCode::ReplaceSection);
        const std::string warning = "*** Warning: Host file " + host + " for A.TXT is " + kind +
                                    ", not a regular file: not read\n\n";
        EXPECT_EQ(console_, warning);
        EXPECT_EQ(LogText(),
                  "*** Replace files:\n\nReplace file 'A.TXT' with '" + host + "'\n" + warning);
        EXPECT_TRUE(ImageBytes() == original_) << LogText();
    }
}

// A host file whose size the system does not give (size 0, the files of /proc) is read to
// its end before anything is written: its real bytes go into the image, or it is refused
// when they do not fit, after one byte more than the room holds.
TEST_F(ReplaceTest, AHostFileWithoutASizeIsReadToItsEnd) {
    const TestImage image = Sample(TestImage().Primary().Terminator());
    ASSERT_EQ(std::filesystem::file_size("/proc/version"), 0u);
    const Bytes version = ReadFileBytes("/proc/version");
    ASSERT_FALSE(version.empty());
    Load(image);
    ASSERT_EQ(RunReplace("A.TXT = /proc/version\n"), ResultCode::Ok) << console_;
    EXPECT_TRUE(ImageBytes() ==
                Model(original_, image, "A.TXT", 1, version, {{Tree::Iso, "A.TXT"}}));
    // Tens of kilobytes, whatever the test's mappings are.
    ASSERT_GT(ReadFileBytes("/proc/self/smaps").size(), 2048u);
    Load(image);
    EXPECT_EQ(RunReplace("A.TXT = /proc/self/smaps\n"), ResultCode::ReplaceSection);
    EXPECT_EQ(console_,
              "Error: Can't replace file A.TXT: the new content of 2049 bytes does not fit into "
              "the room of 2048 bytes (the file has 1 bytes)\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

// The file of a piece and a half whose host file changes while it is written (the
// test's observer of the image's writes changes it at the first one): without a journal
// the run ends with 5, the sectors written stay.
std::string changingHost;
bool changeGrows = false;
void ChangeHostAtFirstWrite(const char*, std::int64_t, const void*, std::size_t count) {
    if (changingHost.empty() || count < 2048) return;
    if (changeGrows) {
        std::ofstream(changingHost, std::ios::binary | std::ios::app) << 'x';
    } else {
        std::filesystem::resize_file(changingHost, (1u << 20) + 10);
    }
    changingHost.clear();
}

// A host file is read to its size exactly: not a byte short, not a byte more. What is
// found before the first write refuses the entry, with nothing written (a file of /sys
// gives a size of 4096 bytes and holds a few); what is found later, without a journal,
// ends the run with 5.
TEST_F(ReplaceTest, AHostFileIsReadToItsSizeExactly) {
    const std::string online = "/sys/devices/system/cpu/online";
    ASSERT_EQ(std::filesystem::file_size(online), 4096u);
    const TestImage image = Sample(TestImage().Primary().Terminator());
    Load(image);
    EXPECT_EQ(RunReplace("DOCS/CFG.TXT = " + online + "\n"), ResultCode::ReplaceSection);
    EXPECT_EQ(console_, "*** Warning: Host file " + online +
                            " for DOCS/CFG.TXT ends before its size of 4096 bytes\n\n");
    EXPECT_TRUE(ImageBytes() == original_);

    const std::size_t size = 3u << 19;
    const TestImage big =
        Sample(TestImage().Primary().Terminator()).File("BIG.BIN", Bytes(size, 0xB1));
    for (const bool grows : {false, true}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        Load(big);
        changingHost = Host("new.bin", Content(size));
        changeGrows = grows;
        ObserveWrites(ChangeHostAtFirstWrite);
        const ResultCode code = RunReplace("BIG.BIN = new.bin\n");
        ObserveWrites(nullptr);
        EXPECT_TRUE(changingHost.empty()) << "the host file was not changed";
        EXPECT_EQ(code, ResultCode::UpdateFailed);
        EXPECT_EQ(console_, "*** Warning: Host file " + dir_.File("new.bin") + " for BIG.BIN " +
                                (grows ? "holds more than" : "ends before") +
                                " its size of 1572864 bytes\n\n");
    }
    changingHost.clear();
}

// A host file without a size that runs on past a room of more than a piece is found out
// while it is written: without a journal, 5. A read that fails is no end of the file:
// /proc/self/pagemap refuses a read of a length that is no multiple of 8.
TEST_F(ReplaceTest, AnEndlessHostFileWithoutASizeIsCutAtTheRoom) {
    // Megabytes: every symbol of the kernel.
    ASSERT_EQ(std::filesystem::file_size("/proc/kallsyms"), 0u);
    ASSERT_GT(ReadFileBytes("/proc/kallsyms").size(), 2u << 20);
    const std::size_t size = 3u << 19;
    Load(Sample(TestImage().Primary().Terminator()).File("BIG.BIN", Bytes(size, 0xB1)));
    EXPECT_EQ(RunReplace("BIG.BIN = /proc/kallsyms\n"), ResultCode::UpdateFailed);
    EXPECT_EQ(console_,
              "Error: Can't replace file BIG.BIN: the new content of 1572865 bytes does not fit "
              "into the room of 1572864 bytes (the file has 1572864 bytes)\n");
    Load(Sample(TestImage().Primary().Terminator()).File("BIG.BIN", Bytes(size, 0xB1)));
    EXPECT_EQ(RunReplace("BIG.BIN = /proc/self/pagemap\n"), ResultCode::UpdateFailed);
    EXPECT_EQ(console_, "Error: Can't read host file /proc/self/pagemap\n");
}

// The File Entry of a bridge's file takes the new length with its one allocation
// descriptor, in a File Entry or an Extended File Entry.
TEST_F(ReplaceTest, TheUdfFileEntryTakesTheNewLength) {
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "Extended File Entry" : "File Entry");
        const TestImage image =
            Sample(TestImage().Primary().Joliet().Terminator().UdfTree({.Extended = extended}));
        Load(image);
        Host("new.cfg", Content(3000));
        ASSERT_EQ(RunReplace("DOCS\\CFG.TXT = new.cfg\n"), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        // The File Entry of the path: its lengths, its tag. (LINK.TXT has a File Entry of
        // its own for the same data, which keeps its length.)
        const Bytes after = ImageBytes();
        int entries = 0;
        const std::uint32_t extent = image.ExtentOf("DOCS\\CFG.TXT");
        for (std::size_t s = 0; s + 1 < after.size() / 2048; ++s) {
            const std::uint8_t* fe = after.data() + s * 2048;
            const std::uint16_t id = static_cast<std::uint16_t>(fe[0] | fe[1] << 8);
            if (id != (extended ? 266 : 261)) continue;
            const std::size_t ads =
                (extended ? 216 : 176) +
                static_cast<std::size_t>(fe[extended ? 208 : 168] | fe[extended ? 209 : 169] << 8);
            const auto le32 = [&](std::size_t at) {
                return fe[at] | fe[at + 1] << 8 | fe[at + 2] << 16 |
                       std::uint32_t{fe[at + 3]} << 24;
            };
            if (le32(ads + 4) + UdfState.Bridge.PartitionStart != extent || le32(56) != 3000)
                continue;
            ++entries;
            EXPECT_EQ(le32(56), 3000u);
            EXPECT_EQ(le32(60), 0u);
            EXPECT_EQ(le32(ads), 3000u);
            EXPECT_EQ(le32(extended ? 72 : 64), 2u) << "blocks recorded";
            if (extended) {
                EXPECT_EQ(le32(64), 3000u) << "object size";
            }
            EXPECT_TRUE(UdfTagIsValid(
                fe, 2048, id, static_cast<std::uint32_t>(s - UdfState.Bridge.PartitionStart)));
        }
        EXPECT_EQ(entries, 1);
    }
}

// A boot catalog whose default entry loads the whole former content, in 512-byte units
// rounded up, keeps its count when [Bootable] does not run, with a warning; one that
// loads another count, or a new content of as many units, says nothing.
TEST_F(ReplaceTest, WarnsOfACatalogThatLoadedTheWholeFormerContent) {
    struct Case {
        const char* Name;
        std::uint32_t OldLength;
        std::uint16_t Loaded;  // the default entry's count
        std::size_t NewLength;
        std::string More;  // sections behind [Replace]
        std::string Warning;
    };
    const std::string left =
        "*** Warning: Boot catalog's sector count for BOOT.IMG left as it was: ";
    const Case cases[] = {
        {"the old length one byte into its ninth unit", 4097, 9, 1000, "",
         left + "9, the new content has 2\n\n"},
        {"the new length one byte into its eleventh unit", 5000, 10, 5121, "",
         left + "10, the new content has 11\n\n"},
        {"as many units", 5000, 10, 4609, "", ""},
        // Whole units count as they are, not one more.
        {"an old length of whole units", 4096, 8, 1000, "", left + "8, the new content has 2\n\n"},
        {"a new length of whole units", 4097, 9, 4096, "", left + "9, the new content has 8\n\n"},
        {"a catalog that loads the first units only", 4097, 4, 1000, "", ""},
        {"[Bootable] builds the catalog anew", 4097, 9, 1000, "[Bootable]\n", ""},
        // The most units a count holds; one more is no count of an entry (an entry of
        // count 0 does not load that content).
        {"an old length of 0xFFFF units", 0xFFFF * 512, 0xFFFF, 1000, "",
         left + "65535, the new content has 2\n\n"},
        {"an old length of 0x10000 units", 0xFFFF * 512 + 1, 0, 1000, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TestImage image = Sample(TestImage().Primary().BootRecord().Terminator())
                              .File("BOOT.CAT", Bytes(2048, 0))
                              .SizedFile("BOOT.IMG", c.OldLength);
        BootCatalog catalog{};
        InitBootCatalog(catalog, nullptr, 0, image.ExtentOf("BOOT.IMG"), c.Loaded, 0);
        image.Poke(image.ExtentOf("BOOT.CAT"), 0, Bytes(catalog.begin(), catalog.end()));
        Load(image);
        Host("new.img", Content(c.NewLength));
        ASSERT_EQ(RunReplace("BOOT.IMG = new.img\n", "", c.More), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, c.Warning);
        // The catalog as it was.
        EXPECT_TRUE(std::equal(catalog.begin(), catalog.end(),
                               ImageBytes().begin() + image.ExtentOf("BOOT.CAT") * 2048));
    }
}

// A host path joined to the definition file's folder that takes the whole room of 4096
// bytes, its end included, is read; one byte more is refused with the entry's own text
// (there is no room for the joined path). The folder is nested deep enough to make the
// joined path that long.
TEST_F(ReplaceTest, AHostPathThatOnlyJustFits) {
    constexpr std::size_t Room = 4096;
    std::string deep;
    while (dir_.Path().size() + 1 + deep.size() < Room - 250)
        deep += (deep.empty() ? "" : "/") + std::string(200, 'd');
    const std::string folder = dir_.File(deep);
    const std::string name(Room - 1 - folder.size() - 1, 'h');
    ASSERT_EQ(folder.size() + 1 + name.size(), Room - 1);
    const TestImage image = Sample(TestImage().Primary().Terminator());
    Load(image);
    std::filesystem::create_directories(folder);
    WriteFileBytes(folder + "/" + name, Content(77));
    ASSERT_EQ(RunReplace("A.TXT = " + name + "\n", deep), ResultCode::Ok) << console_;
    EXPECT_TRUE(ImageBytes() ==
                Model(original_, image, "A.TXT", 1, Content(77), {{Tree::Iso, "A.TXT"}}));
    Load(image);
    EXPECT_EQ(RunReplace("A.TXT = " + name + "h\n", deep), ResultCode::ReplaceSection);
    EXPECT_EQ(console_, "Error: Can't replace file A.TXT: can't read host file " + name + "h\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

// A record of the data in a sector that must not be written (a UDF descriptor of a
// hostile bridge lying over the root directory): the entry is refused before the content
// is written. The file has one record, the first.
TEST_F(ReplaceTest, ARecordInAProtectedSectorIsRefusedBeforeAnyWrite) {
    const TestImage image = Sample(TestImage().Primary().Terminator());
    Load(image);
    const std::uint32_t root = image.RecordOf(Tree::Iso, "A.TXT").Sector;
    ProtectSectors(SectorUse::UdfDescriptor, root, 1);
    Host("new.txt", Content(10));
    EXPECT_EQ(RunReplace("A.TXT = new.txt\n"), ResultCode::ReplaceSection);
    EXPECT_EQ(console_, "Error: Nothing written for A.TXT: sector " + std::to_string(root) +
                            " is a UDF descriptor\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

// The zero sectors that a moved file may take: the volume space grows over `padding`
// sectors of zeros behind the laid-out image, and the file by `behind` more that lie past
// the volume's end. A plain layout (sectors of 2048 bytes from the file's start).
std::uint32_t Le32Of(const Bytes& file, std::size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | std::uint32_t{file[at + 3]} << 24;
}

class MoveTest : public ReplaceTest {
protected:
    std::uint32_t LoadPadded(const TestImage& image, std::uint32_t padding,
                             std::uint32_t behind = 0) {
        ResetRunState();
        const auto laidOut = static_cast<std::uint32_t>(image.Sectors().size());
        TestImage padded = image;
        padded.Poke(16, 80, Both32(laidOut + padding));
        if (hasJoliet_) padded.Poke(17, 80, Both32(laidOut + padding));
        Bytes file = padded.FileBytes();
        file.resize(file.size() + std::size_t{padding + behind} * 2048, 0);
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), file);
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        Geometry = {0, 2048};
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        original_ = ImageBytes();
        return laidOut;
    }
    // The expected image: the content from sector `to` on, zeros to the end of its last
    // sector, the old sectors zeros, and the records' extent and length.
    static Bytes Moved(Bytes file, const TestImage& image, const std::string& path,
                       std::uint32_t oldLength, std::uint32_t to, const Bytes& content,
                       const std::vector<std::pair<Tree, std::string>>& records) {
        const std::uint32_t from = image.ExtentOf(path);
        std::fill_n(file.begin() + std::size_t{from} * 2048, (oldLength + 2047) / 2048 * 2048, 0);
        std::copy(content.begin(), content.end(), file.begin() + std::size_t{to} * 2048);
        for (const auto& [tree, name] : records) {
            PutBoth32(file, image.RecordPosition(tree, name) + Dr::ExtentLocation, to);
            PutBoth32(file, image.RecordPosition(tree, name) + Dr::DataLength,
                      static_cast<std::uint32_t>(content.size()));
        }
        return file;
    }
    bool hasJoliet_ = true;
};

// The content goes to the first free run, every record of the data (the link's as well,
// in both trees) names it, the old sectors are zeros; nothing else changes. A later
// entry of the run finds the file in its new place.
TEST_F(MoveTest, AFileThatNeedsMoreSectorsMovesIntoFreeOnes) {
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
        hasJoliet_ = c.Joliet;
        const std::uint32_t pad = LoadPadded(c.Image, 8);
        const Bytes content = Content(9000);
        Host("new.cfg", content);
        Host("small.cfg", Content(100));
        ASSERT_EQ(RunReplace("DOCS\\CFG.TXT = new.cfg\nLINK.TXT = small.cfg\n"), ResultCode::Ok)
            << console_;
        EXPECT_EQ(console_, "");
        std::vector<std::pair<Tree, std::string>> records = {{Tree::Iso, "DOCS\\CFG.TXT"},
                                                             {Tree::Iso, "LINK.TXT"}};
        if (c.Joliet) {
            records.push_back({Tree::Joliet, "DOCS\\CFG.TXT"});
            records.push_back({Tree::Joliet, "LINK.TXT"});
        }
        // The second entry writes into the new sectors and sets the length only.
        Bytes expected = Moved(original_, c.Image, "DOCS\\CFG.TXT", 5000, pad, content, records);
        const Bytes small = Content(100);
        std::copy(small.begin(), small.end(), expected.begin() + std::size_t{pad} * 2048);
        std::fill_n(expected.begin() + std::size_t{pad} * 2048 + 100, 5 * 2048 - 100, 0);
        for (const auto& [tree, name] : records)
            PutBoth32(expected, c.Image.RecordPosition(tree, name) + Dr::DataLength, 100);
        EXPECT_TRUE(ImageBytes() == expected);
        const std::string old = std::to_string(c.Image.ExtentOf("DOCS\\CFG.TXT"));
        const std::string n = std::to_string(records.size());
        EXPECT_EQ(LogText(),
                  "*** Replace files:\n\nReplace file 'DOCS\\CFG.TXT' with 'new.cfg'\n"
                  "*** Space map: 8 free sectors in 1 run, the largest 8\n\n"
                  "9000 bytes written from sector " +
                      std::to_string(pad) + " (moved from sector " + old +
                      "), extent and data length in " + n + " records\n3 old sectors from sector " +
                      old +
                      " cleared and free\nReplace file 'LINK.TXT' with 'small.cfg'\n"
                      "100 bytes written from sector " +
                      std::to_string(pad) + ", 4 sectors cleared behind them, data length in " + n +
                      " records\n\n");
    }
}

// The freed sectors serve the next entry; zeros behind the volume's end make it grow in
// every descriptor; an empty file leaves the other empty files of its extent alone.
TEST_F(MoveTest, FreedSectorsTheVolumesEndAndEmptyFiles) {
    {
        SCOPED_TRACE("freed sectors, then behind the end");
        const TestImage image = Sample(TestImage().Primary().Joliet().Terminator());
        const std::uint32_t pad = LoadPadded(image, 0, 6);
        Host("four.cfg", Content(4 * 2048));
        Host("three.cfg", Content(3 * 2048));
        ASSERT_EQ(RunReplace("DOCS\\CFG.TXT = four.cfg\nNEXT.TXT = three.cfg\n"), ResultCode::Ok)
            << console_;
        const Bytes after = ImageBytes();
        EXPECT_EQ(after.size(), original_.size()) << "the file never grows";
        EXPECT_EQ(Le32Of(after, image.RecordPosition(Tree::Iso, "DOCS\\CFG.TXT") + 2), pad);
        // NEXT.TXT takes the three sectors CFG.TXT left.
        EXPECT_EQ(Le32Of(after, image.RecordPosition(Tree::Joliet, "NEXT.TXT") + 2),
                  image.ExtentOf("DOCS\\CFG.TXT"));
        EXPECT_EQ(Le32At<80>(Descriptors().Primary), pad + 4);
        EXPECT_EQ(Le32At<80>(Descriptors().Joliet), pad + 4);
        EXPECT_NE(LogText().find("Volume space size grows to " + std::to_string(pad + 4) +
                                 " sectors\n3 old sectors"),
                  std::string::npos)
            << LogText();
    }
    {
        SCOPED_TRACE("an empty file");
        const TestImage image = TestImage()
                                    .Primary()
                                    .Joliet()
                                    .Terminator()
                                    .File("A.TXT", "a")
                                    .File("E1.TXT", "")
                                    .File("E2.TXT", "", {.SameDataAs = "E1.TXT"});
        const std::uint32_t pad = LoadPadded(image, 4);
        const Bytes content = Content(3000);
        Host("new.cfg", content);
        ASSERT_EQ(RunReplace("E2.TXT = new.cfg\n"), ResultCode::Ok) << console_;
        // The sector that the empty files' extent names holds zeros and is free: with the
        // padding behind it, it is the first run of two.
        const std::uint32_t to = image.ExtentOf("E2.TXT");
        ASSERT_EQ(to + 1, pad);
        const Bytes expected = Moved(original_, image, "E2.TXT", 0, to, content,
                                     {{Tree::Iso, "E2.TXT"}, {Tree::Joliet, "E2.TXT"}});
        EXPECT_TRUE(ImageBytes() == expected) << LogText();
    }
}

// A boot image moves with its catalog entries: the load RBA of each, the count of one
// that loaded the whole old file; a boot info table and GRUB's value when the old image
// had them, for the new place.
TEST_F(MoveTest, ABootImageMovesWithItsCatalogEntry) {
    struct Case {
        const char* Name;
        std::uint16_t Loaded;
        bool Table;
        bool Grub2;
        std::uint16_t NewCount;
        std::string More = "";  // sections behind [Replace]
    };
    const Case cases[] = {
        {"whole image, boot info table", 6, true, false, 14},
        {"first units only, no table", 4, false, false, 4},
        {"GRUB's value", 6, true, true, 14},
        {"[Bootable] builds the catalog", 6, false, false, 6, "[Bootable]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TestImage image = TestImage()
                              .Primary()
                              .BootRecord()
                              .Terminator()
                              .File("BOOT.CAT", Bytes(2048, 0))
                              .File("A.TXT", "a")
                              .File("BOOT.IMG", Bytes(2600, 0x90));
        const std::uint32_t extent = image.ExtentOf("BOOT.IMG");
        BootCatalog catalog{};
        InitBootCatalog(catalog, nullptr, 0, extent, c.Loaded, 0);
        image.Poke(image.ExtentOf("BOOT.CAT"), 0, Bytes(catalog.begin(), catalog.end()));
        if (c.Table) {
            Bytes table = Both32(0);
            table.resize(12);
            const std::uint32_t words[] = {16, extent, 2600};
            for (std::size_t k = 0; k < 3; ++k)
                for (std::size_t b = 0; b < 4; ++b)
                    table[k * 4 + b] = static_cast<std::uint8_t>(words[k] >> (8 * b));
            image.Poke(extent, 8, table);
        }
        if (c.Grub2)
            image.Poke(extent + 1, 500,
                       Bytes{static_cast<std::uint8_t>(extent * 4 + 5), 0, 0, 0, 0, 0, 0, 0});
        hasJoliet_ = false;
        const std::uint32_t pad = LoadPadded(image, 8);
        Bytes content = Content(7000);
        Host("new.img", content);
        ASSERT_EQ(RunReplace("BOOT.IMG = new.img\n", "", c.More), ResultCode::Ok) << console_;
        const Bytes after = ImageBytes();
        const std::size_t slot = std::size_t{image.ExtentOf("BOOT.CAT")} * 2048 + 32;
        const bool catalogMoves = c.More.empty();
        EXPECT_EQ(Le32Of(after, slot + 8), catalogMoves ? pad : extent);
        EXPECT_EQ(after[slot + 6] | after[slot + 7] << 8, c.NewCount);
        const std::size_t at = std::size_t{pad} * 2048;
        if (c.Table && catalogMoves) {
            EXPECT_EQ(Le32Of(after, at + 8), 16u);
            EXPECT_EQ(Le32Of(after, at + 12), pad);
            EXPECT_EQ(Le32Of(after, at + 16), 7000u);
            std::uint32_t sum = 0;
            for (std::size_t k = 64; k < 7000; k += 4) sum += Le32Of(after, at + k);
            EXPECT_EQ(Le32Of(after, at + 20), sum);
            const std::uint32_t grub = Le32Of(after, at + 2548);
            EXPECT_EQ(grub, c.Grub2 ? pad * 4 + 5 : Le32Of(content, 2548));
        } else {
            EXPECT_TRUE(std::equal(content.begin(), content.end(), after.begin() + at));
        }
    }
}

// On a bridge the File Entry follows the data: its allocation descriptor names the new
// place, inside the partition, with the new length; its tag stays valid.
TEST_F(MoveTest, TheUdfFileEntryFollowsTheData) {
    for (const bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "Extended File Entry" : "File Entry");
        const TestImage image =
            Sample(TestImage().Primary().Joliet().Terminator().UdfTree({.Extended = extended}));
        LoadPadded(image, 0);
        const Bytes content = Content(9000);
        Host("new.cfg", content);
        ASSERT_EQ(RunReplace("DOCS\\CFG.TXT = new.cfg\n"), ResultCode::Ok) << console_;
        const Bytes after = ImageBytes();
        const std::uint32_t to =
            Le32Of(after, image.RecordPosition(Tree::Joliet, "DOCS\\CFG.TXT") + 2);
        EXPECT_NE(to, image.ExtentOf("DOCS\\CFG.TXT"));
        EXPECT_TRUE(std::equal(content.begin(), content.end(), after.begin() + to * 2048ull));
        int entries = 0;
        for (std::size_t s = 0; s + 1 < after.size() / 2048; ++s) {
            const std::uint8_t* fe = after.data() + s * 2048;
            const auto id = static_cast<std::uint16_t>(fe[0] | fe[1] << 8);
            if (id != (extended ? 266 : 261)) continue;
            const std::size_t ads =
                (extended ? 216 : 176) +
                static_cast<std::size_t>(fe[extended ? 208 : 168] | fe[extended ? 209 : 169] << 8);
            if (Le32Of(after, s * 2048 + ads) != 9000) continue;
            ++entries;
            EXPECT_EQ(Le32Of(after, s * 2048 + ads + 4) + UdfState.Bridge.PartitionStart, to);
            EXPECT_EQ(Le32Of(after, s * 2048 + 56), 9000u);
            EXPECT_TRUE(UdfTagIsValid(
                fe, 2048, id, static_cast<std::uint32_t>(s - UdfState.Bridge.PartitionStart)));
        }
        EXPECT_EQ(entries, 1);
        // LINK.TXT's own File Entry still names the old sectors: they keep their bytes.
        const std::size_t old = std::size_t{image.ExtentOf("DOCS\\CFG.TXT")} * 2048;
        EXPECT_TRUE(std::equal(after.begin() + old, after.begin() + old + 3 * 2048,
                               original_.begin() + old));
        EXPECT_NE(LogText().find("3 old sectors from sector " + std::to_string(old / 2048) +
                                 " kept: something else uses them\n"),
                  std::string::npos)
            << LogText();
    }
}

// Refusals before the first write: no run holds the content, the system area names the
// data, the data has an extended attribute record.
TEST_F(MoveTest, RefusalsWriteNothing) {
    const std::string e =
        "Error: Can't replace file DOCS\\CFG.TXT: the new content of 9000 "
        "bytes needs other sectors, and ";
    const TestImage base = Sample(TestImage().Primary().Terminator());
    const std::uint32_t cfg = base.ExtentOf("DOCS\\CFG.TXT");
    Bytes mbrEntry = {0x80, 0, 0, 0, 0xEF, 0, 0, 0};
    for (std::uint32_t v : {cfg * 4, 12u})
        for (std::size_t b = 0; b < 4; ++b)
            mbrEntry.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    Bytes hybrid;
    for (std::size_t b = 0; b < 8; ++b)
        hybrid.push_back(static_cast<std::uint8_t>(std::uint64_t{cfg + 1} * 4 >> (8 * b)));
    struct Case {
        const char* Name;
        TestImage Image;
        std::uint32_t Padding;
        std::string Console;
    };
    const Case cases[] = {
        {"no run holds it", base, 4,
         "Error: Can't replace file DOCS\\CFG.TXT: the new content of 9000 bytes does not fit "
         "into the room of 6144 bytes (the file has 5000 bytes), and no run of free sectors "
         "holds it (sectors needed: 5, free: 4, the largest run: 4)\n"},
        {"a partition entry", TestImage(base).Poke(0, 446, mbrEntry).Poke(0, 510, {0x55, 0xAA}), 8,
         e + "a partition entry names its data\n"},
        {"a hybrid MBR", TestImage(base).Poke(0, 432, hybrid).Poke(0, 510, {0x55, 0xAA}), 8,
         e + "the boot code of the hybrid MBR names its data\n"},
        {"an extended attribute record",
         TestImage(base).Poke(base.RecordOf(Tree::Iso, "LINK.TXT").Sector,
                              base.RecordOf(Tree::Iso, "LINK.TXT").Index + 1, {1}),
         8, e + "it has an extended attribute record\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        hasJoliet_ = false;
        LoadPadded(c.Image, c.Padding);
        Host("new.cfg", Content(9000));
        EXPECT_EQ(RunReplace("DOCS\\CFG.TXT = new.cfg\n"), ResultCode::ReplaceSection);
        EXPECT_EQ(console_, c.Console) << LogText();
        EXPECT_TRUE(ImageBytes() == original_) << LogText();
    }
}

// Faults of the mutation check that no input tells apart from the code as it stands: a
// piece of the host file of 513 sectors (the content goes to the image the same, sector
// by sector, whatever the piece's size); a replacement's extent, first sector, lengths and
// the bytes already read starting at 1 (each is set before it is read), as are a data
// record's sector and index, a sector's position and the catalog's sector; the host
// file's length failing to be found (a file opened for reading has one, and no seam makes
// FileLength fail).

// An empty file's record in the image's last sector takes the empty content: the sector
// checked is the record's alone.
TEST_F(ReplaceTest, ARecordInTheLastSectorTakesItsLength) {
    const TestImage whole = TestImage().Primary().Terminator().File("E.TXT", "");
    const std::uint32_t root = whole.RecordOf(Tree::Iso, "E.TXT").Sector;
    const TestImage image = TestImage(whole).TruncateAfter(root + 1);
    Load(image);
    Host("empty", Content(0));
    EXPECT_EQ(RunReplace("E.TXT = empty\n"), ResultCode::Ok) << console_;
    EXPECT_TRUE(ImageBytes() == original_);
}

// A file whose data runs past the end of the image file (a cut image): writing it would
// grow the file. The write guard refuses it before anything is written.
TEST_F(ReplaceTest, DataBeyondTheEndOfTheImageFileIsNotWritten) {
    const TestImage whole = Sample(TestImage().Primary().Terminator());
    const std::uint32_t last = whole.ExtentOf("NEXT.TXT");
    ASSERT_GT(last, whole.ExtentOf("DOCS\\CFG.TXT"));
    // The file ends inside CFG.TXT's second sector.
    Load(TestImage(whole).TruncateAfter(whole.ExtentOf("DOCS\\CFG.TXT") + 1));
    Host("new.cfg", Content(10));
    EXPECT_EQ(RunReplace("DOCS\\CFG.TXT = new.cfg\n"), ResultCode::ReplaceSection);
    EXPECT_EQ(console_.rfind("Error: Nothing written for DOCS\\CFG.TXT: sector ", 0), 0u)
        << console_;
    EXPECT_TRUE(ImageBytes() == original_);
    // A file of one sector, the image cut before it.
    Load(TestImage(whole).TruncateAfter(last));
    Host("new.txt", Content(10));
    EXPECT_EQ(RunReplace("NEXT.TXT = new.txt\n"), ResultCode::ReplaceSection);
    EXPECT_EQ(console_.rfind("Error: Nothing written for NEXT.TXT: sector ", 0), 0u) << console_;
    EXPECT_TRUE(ImageBytes() == original_);
}

}  // namespace
}  // namespace varnokt::test
