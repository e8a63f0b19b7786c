#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "edits/BootCatalog.h"
#include "image/Descriptors.h"
#include "image/Image.h"
#include "support/Fixture.h"
#include "text/DefFile.h"

namespace varnokt::test {
namespace {

using Slots = std::vector<Bytes>;

void PutLe(Bytes& b, std::size_t at, std::uint32_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutText(Bytes& b, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// The slots as El Torito lays them out, built here byte by byte.
Bytes Validation(const std::string& id) {
    Bytes b(32, 0);
    b[0] = 0x01;
    PutText(b, 4, id);
    b[30] = 0x55;
    b[31] = 0xAA;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 32; i += 2) sum += b[i] | b[i + 1] << 8;
    PutLe(b, 28, (0x10000 - sum % 0x10000) % 0x10000, 2);
    return b;
}

Bytes Bootable(std::uint8_t media, std::uint16_t segment, std::uint16_t count,
               std::uint32_t start) {
    Bytes b(32, 0);
    b[0] = 0x88;
    b[1] = media;
    PutLe(b, 2, segment, 2);
    PutLe(b, 6, count, 2);
    PutLe(b, 8, start, 4);
    return b;
}

Bytes Header(std::uint8_t kind, std::uint16_t entries, const std::string& text) {
    Bytes b(32, 0);
    b[0] = kind;
    PutLe(b, 2, entries, 2);
    PutText(b, 4, text);
    return b;
}

Bytes Entry(std::uint8_t media, std::uint16_t segment, std::uint16_t count, std::uint32_t start,
            const std::string& criteria) {
    Bytes b = Bootable(media, segment, count, start);
    b[12] = 1;
    PutText(b, 13, criteria);
    return b;
}

SectorBuffer CatalogOf(const Slots& slots) {
    SectorBuffer s{};
    EXPECT_LE(slots.size(), 64u);
    for (std::size_t k = 0; k < slots.size() && k < 64; ++k) {
        std::copy(slots[k].begin(), slots[k].end(),
                  s.begin() + static_cast<std::ptrdiff_t>(32 * k));
    }
    return s;
}

SectorBuffer BootRecordFor(std::uint32_t catalogSector) {
    SectorBuffer s{};
    s[0] = 0;
    std::memcpy(&s[1], "CD001", 5);
    s[6] = 1;
    std::memcpy(&s[7], "EL TORITO SPECIFICATION", 23);
    for (std::size_t i = 0; i < 4; ++i)
        s[71 + i] = static_cast<std::uint8_t>(catalogSector >> (8 * i));
    return s;
}

// A boot record read from the image, with bytes that a rebuilt one must not keep.
TestImage& ScribbledBootRecord(TestImage& image, std::uint32_t sector) {
    return image.Poke(sector, 30, Bytes(41, 0xEE)).Poke(sector, 75, Bytes(1973, 0xEE));
}

// Files that the section names; the sizes pick the media types.
TestImage& SmallBootFiles(TestImage& image) {
    return image.File("BOOT.CAT", Bytes(2048, 0xCC))
        .File("NOEMU.BIN", Bytes(1000, 0x11))
        .File("ISO.BIN", Bytes(600, 0x22), {.IsoOnly = true})
        .File("JOLIET.BIN", Bytes(1536, 0x33), {.JolietOnly = true});
}

class BootCatalogTest : public ImageFixture {
protected:
    // Reads the set, then runs the section as the driver does; the console is kept.
    ResultCode Build(const TestImage& image, const std::string& body, File* log = nullptr) {
        File& file = Load(image);
        bootRecordBefore_ = Descriptors.BootRecord;
        hadBootRecord_ = Descriptors.HasBootRecord;
        OpenDef("[Bootable]\n" + body, "[Bootable]");
        testing::internal::CaptureStdout();
        const ResultCode code = BuildBootCatalog(file, def_, log);
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }

    // A failed section leaves the image and the boot record copy as they were.
    void ExpectNothingChanged(const TestImage& image) {
        EXPECT_EQ(ImageBytes(), image.FileBytes());
        EXPECT_EQ(Descriptors.BootRecord, bootRecordBefore_);
        EXPECT_EQ(Descriptors.HasBootRecord, hadBootRecord_);
    }

    std::string console_;
    SectorBuffer bootRecordBefore_{};
    Flag hadBootRecord_ = Flag::No;
};

TEST(BootCatalogParts, MediaTypeFollowsTheDisketteSizes) {
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0, 0},       {623616, 0},  {623617, 1},  {1228800, 1}, {1228801, 2},
        {1474560, 2}, {1474561, 3}, {2949120, 3}, {2949121, 4}, {0xFFFFFFFF, 4},
    };
    for (const auto& [size, media] : cases) EXPECT_EQ(MediaTypeForSize(size), media) << size;
}

TEST(BootCatalogParts, ValidationEntrySumsToZero) {
    const char* ids[] = {nullptr, "", "A", "EXACTLY TWENTY-FOUR CHAR",
                         "\xff\xfe"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    for (const char* id : ids) {
        SCOPED_TRACE(id == nullptr ? "(none)" : id);
        BootCatalog catalog;
        catalog.fill(0x5A);
        InitBootCatalog(catalog, id, 3, 0x12345678, 1, 0x7C0);
        const std::string stored = id == nullptr ? "" : std::string(id).substr(0, 24);
        EXPECT_EQ(catalog, CatalogOf({Validation(stored), Bootable(3, 0x7C0, 1, 0x12345678)}));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 32; i += 2) sum += catalog[i] | catalog[i + 1] << 8;
        EXPECT_EQ(sum % 0x10000, 0u);
    }
    BootCatalog catalog{};
    InitBootCatalog(catalog, nullptr, 0, 20, 4, 0);
    EXPECT_EQ(catalog[28], 0xAA);
    EXPECT_EQ(catalog[29], 0x55);
}

TEST(BootCatalogParts, SectionTextIsCutInPlaceAndAnEntryNeedsAHeader) {
    BootCatalog catalog{};
    InitBootCatalog(catalog, nullptr, 0, 20, 4, 0);
    const BootCatalog before = catalog;
    char criteria[] = "CRITERIA OF TWENTY-FIVE CH";
    EXPECT_FALSE(IsSet(AddSectionEntry(catalog, criteria, 2, 30, 1, 0x7C0)));
    EXPECT_EQ(catalog, before) << "an entry without a header changes nothing";

    char id[] = "A HEADER TEXT OF THIRTY-ONE CHARS";
    ASSERT_TRUE(IsSet(AddSectionHeader(catalog, id)));
    EXPECT_EQ(std::string(id), "A HEADER TEXT OF THIRTY-ONE ");
    ASSERT_TRUE(IsSet(AddSectionEntry(catalog, criteria, 2, 30, 1, 0x7C0)));
    EXPECT_EQ(std::string(criteria), "CRITERIA OF TWENTY-");
    EXPECT_EQ(catalog, CatalogOf({Validation(""), Bootable(0, 0, 4, 20),
                                  Header(0x91, 1, "A HEADER TEXT OF THIRTY-ONE "),
                                  Entry(0xC2, 0x7C0, 1, 30, "CRITERIA OF TWENTY-")}));
}

TEST(BootCatalogParts, OnlyAnEmptyLastHeaderIsDropped) {
    BootCatalog catalog{};
    InitBootCatalog(catalog, nullptr, 0, 20, 4, 0);
    char g1[] = "G1", g2[] = "G2", e[] = "E";
    ASSERT_TRUE(IsSet(AddSectionHeader(catalog, g1)));
    ASSERT_TRUE(IsSet(AddSectionEntry(catalog, e, 0, 21, 4, 0)));
    const BootCatalog oneSection = catalog;
    DropEmptyLastHeader(catalog);
    EXPECT_EQ(catalog, oneSection);
    ASSERT_TRUE(IsSet(AddSectionHeader(catalog, g2)));
    EXPECT_EQ(catalog[64], 0x90);
    DropEmptyLastHeader(catalog);
    EXPECT_EQ(catalog, oneSection) << "the empty header goes and G1 is the last again";
}

TEST_F(BootCatalogTest, WritesTheCatalogAndTheBootRecord) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::string Body;
        std::vector<std::string> Paths;  // the catalog file first, then the files the slots name
        Slots (*Expected)(const std::vector<std::uint32_t>& extent);
    };

    TestImage pbjt = TestImage().Primary().BootRecord().Joliet().Terminator();
    ScribbledBootRecord(SmallBootFiles(pbjt), 17);
    TestImage pbt = TestImage().Primary().BootRecord().Terminator();
    ScribbledBootRecord(SmallBootFiles(pbt), 17);
    TestImage pjtt = TestImage().Primary().Joliet().Terminator().Terminator();
    SmallBootFiles(pjtt)
        .SizedFile("FLOPPY.IMG", 1474560)
        .SizedFile("ISOLINUX\\LOADER.BIN", 623616)
        .SizedFile("ISOLINUX\\BIG.IMG", 623617)
        .SizedFile("DISK.IMG", 2949121);
    std::string sixtyOne;
    for (int i = 0; i < 61; ++i) sixtyOne += "BootEntry = E" + std::to_string(i) + ", NOEMU.BIN\n";

    const Case cases[] = {
        {"the two required keys only",
         pbjt,
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         {"BOOT.CAT", "NOEMU.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation(""), Bootable(0x00, 0, 1, x[1])};
         }},
        {"groups, entries and media types, by the Joliet tree",
         pjtt,
         "BootCatalogID = VARNOKT TEST CATALOG ID 1234567\n"
         "BootCatalogFileName = \\BOOT.CAT\n"
         "DefaultBootEntry = FLOPPY.IMG\n"
         "BootGroup = First group\n"
         "BootEntry = Linux, ISOLINUX\\LOADER.BIN\n"
         "BootEntry = floppy,FLOPPY.IMG\n"
         "BootEntry = diskette , ISOLINUX\\BIG.IMG\n"
         "BootGroup = Second group, with a long name past 28\n"
         "bootentry = tiny , joliet.bin\n"
         "BOOTENTRY = disk, DISK.IMG\n"
         "BOOTGROUP = Empty at the end\n",
         {"BOOT.CAT", "FLOPPY.IMG", "ISOLINUX\\LOADER.BIN", "ISOLINUX\\BIG.IMG", "JOLIET.BIN",
          "DISK.IMG"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation("VARNOKT TEST CATALOG ID "),
                          Bootable(0x02, 0x7C0, 1, x[1]),
                          Header(0x90, 3, "First group"),
                          Entry(0xC0, 0, 1218, x[2], "Linux"),
                          Entry(0xC2, 0x7C0, 1, x[1], "floppy"),
                          Entry(0xC1, 0x7C0, 1, x[3], "diskette"),
                          Header(0x91, 2, "Second group, with a long na"),
                          Entry(0xC0, 0, 3, x[4], "tiny"),
                          Entry(0xC4, 0x7C0, 1, x[5], "disk")};
         }},
        {"a second group in place of an empty first, by the ISO 9660 tree",
         pbt,
         "BootCatalogID = ID\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = ISO.BIN\n"
         "bootgroup = Replaced\nBootGroup = Kept\nBootEntry = c, iso.bin\n",
         {"BOOT.CAT", "ISO.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation("ID"), Bootable(0x00, 0, 1, x[1]), Header(0x91, 1, "Kept"),
                          Entry(0xC0, 0, 1, x[1], "c")};
         }},
        {"a lone empty group is dropped",
         pbjt,
         "BootGroup = Nothing\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         {"BOOT.CAT", "NOEMU.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation(""), Bootable(0x00, 0, 1, x[1])};
         }},
        {"61 entries fill the sector",
         pbjt,
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\nBootGroup = G\n" + sixtyOne,
         {"BOOT.CAT", "NOEMU.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             Slots slots{Validation(""), Bootable(0x00, 0, 1, x[1]), Header(0x91, 61, "G")};
             for (int i = 0; i < 61; ++i)
                 slots.push_back(Entry(0xC0, 0, 1, x[1], "E" + std::to_string(i)));
             return slots;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::uint32_t> extents;
        for (const auto& path : c.Paths) extents.push_back(c.Image.ExtentOf(path));
        const std::uint32_t catalogSector = extents[0];

        ASSERT_EQ(Build(c.Image, c.Body, &OpenLog()), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(), "*** Creating Boot Catalog\n\n");
        EXPECT_EQ(Descriptors.BootRecord, BootRecordFor(catalogSector));
        EXPECT_TRUE(IsSet(Descriptors.HasBootRecord));
        // Only the catalog sector is written; the boot record waits for the write-back.
        const SectorBuffer expected = CatalogOf(c.Expected(extents));
        Bytes image = c.Image.FileBytes();
        std::copy(expected.begin(), expected.end(),
                  image.begin() + std::int64_t{catalogSector} * 2048);
        EXPECT_EQ(ImageBytes(), image);
    }
}

TEST_F(BootCatalogTest, RefusesABrokenSectionAndChangesNothing) {
    struct Case {
        const char* Name;
        std::string Body;
        std::string Console;
        ResultCode Code;
    };
    const std::string keys = "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n";
    std::string entries;
    for (int i = 0; i < 60; ++i) entries += "BootEntry = E, NOEMU.BIN\n";
    const std::string tooMany =
        "Error: Too many 'BootGroup'/'BootEntry' keywords in '[Bootable]' section of DEF file\n";
    const std::string without = "Error: 'BootEntry' keyword w/o 'BootGroup' keyword\n";
    const Case cases[] = {
        {"no BootCatalogFileName", "DefaultBootEntry = NOEMU.BIN\n",
         "Error: Keyword 'BootCatalogFileName' requred.\n", ResultCode::BootableSection},
        {"neither required key", "BootCatalogID = X\nBootGroup = G\n",
         "Error: Keyword 'BootCatalogFileName' requred.\n", ResultCode::BootableSection},
        {"no DefaultBootEntry", "BootCatalogFileName = BOOT.CAT\n",
         "Error: Keyword 'DefaultBootEntry' requred.\n", ResultCode::BootableSection},
        {"catalog file not found",
         "BootCatalogFileName = \\NOPE\\BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         "Error: Can't find file \\NOPE\\BOOT.CAT in ISO image\n", ResultCode::BootableSection},
        {"default boot image not found",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = MISSING.BIN\n",
         "Error: Can't find file MISSING.BIN in ISO image\n", ResultCode::BootableSection},
        {"a file of the ISO 9660 tree only, with Joliet",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = ISO.BIN\n",
         "Error: Can't find file ISO.BIN in ISO image\n", ResultCode::BootableSection},
        {"BootEntry path not found", keys + "BootGroup = G\nBootEntry = x, NOPE.BIN\n",
         "Error: Can't find file NOPE.BIN in ISO image\n", ResultCode::BootableSection},
        {"BootEntry without a comma", keys + "BootGroup = G\nBootEntry = NOEMU.BIN\n",
         "Error: Can't find file  in ISO image\n", ResultCode::BootableSection},
        {"BootEntry before BootGroup", keys + "BootEntry = x, NOEMU.BIN\nBootGroup = G\n", without,
         ResultCode::BootableSection},
        {"a 62nd BootEntry",
         keys + "BootGroup = G\n" + entries +
             "BootEntry = 61, NOEMU.BIN\nBootEntry = 62, NOEMU.BIN\n",
         without, ResultCode::BootableSection},
        {"a BootGroup with only the last slot left",
         keys + "BootGroup = G\n" + entries + "BootGroup = H\n", tooMany,
         ResultCode::BootableSection},
    };
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    ScribbledBootRecord(SmallBootFiles(image), 17);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Build(image, c.Body, &OpenLog()), c.Code);
        EXPECT_EQ(console_, c.Console);
        EXPECT_EQ(LogText(), "*** Creating Boot Catalog\n");
        ExpectNothingChanged(image);
    }
}

// Primary, Joliet and terminator fill their three sectors: a boot record would push the
// terminator out.
TEST_F(BootCatalogTest, RefusesASetWithNoRoomForTheBootRecord) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    SmallBootFiles(image);
    EXPECT_EQ(Build(image, "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"),
              ResultCode::UpdateFailed);
    EXPECT_EQ(console_, "Error: No room for Volume Descriptors Terminator\n");
    ExpectNothingChanged(image);
    EXPECT_FALSE(IsSet(Descriptors.HasBootRecord)) << "the write-back must not take it either";
}

// A record whose extent lies past the end of the file: writing there would grow the image.
TEST_F(BootCatalogTest, RefusesACatalogPastTheEndOfTheImage) {
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    image.File("NOEMU.BIN", Bytes(1000, 0x11)).File("BOOT.CAT", Bytes(2048, 0xCC));
    image.TruncateAfter(image.ExtentOf("BOOT.CAT"));
    EXPECT_EQ(Build(image, "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"),
              ResultCode::UpdateFailed);
    EXPECT_EQ(console_, "");
    ExpectNothingChanged(image);
}

}  // namespace
}  // namespace varnokt::test
