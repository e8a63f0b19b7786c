#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "edits/Edits.h"
#include "edits/boot/BootCatalog.h"
#include "iso9660/Iso9660.h"
#include "support/BootSlots.h"
#include "support/Fixture.h"
#include "text/Text.h"

namespace varnokt::test {
namespace {

// A catalog as a mastering tool leaves it: a BIOS section, two EFI sections, the first
// with an extension slot behind its entry, and a last BIOS section; a header behind the
// last one is no longer part of the catalog.
const Slots OldSlots = {Validation("OLD"),
                        Bootable(0, 0, 4, 100),
                        Header(0x90, 1, "bios"),
                        Entry(0xC0, 0, 4, 101, "x"),
                        EfiHeader(0x90, 1, "efi one"),
                        EfiEntry(2880, 200),
                        Extension(0x5E),
                        EfiHeader(0x90, 2, "efi two"),
                        EfiEntry(0, 300),
                        EfiEntry(16, 400),
                        Header(0x91, 1, "bios last"),
                        Entry(0xC0, 0, 4, 102, "y"),
                        EfiHeader(0x91, 1, "stale"),
                        EfiEntry(1, 500)};

// The boot record as it must come out: type 0, the standard identifier, version 1, the El Torito
// name from byte 7 and the catalog's sector, low byte first, from byte 71. The remaining bytes are
// zero, which is what makes leftovers from an old record show up.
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
TestImage& SmallBootFiles(TestImage& image, const Bytes& catalog = Bytes(2048, 0xCC)) {
    return image.File("BOOT.CAT", catalog)
        .File("NOEMU.BIN", Bytes(1000, 0x11))
        .File("ISO.BIN", Bytes(600, 0x22), {.IsoOnly = true})
        .File("JOLIET.BIN", Bytes(1536, 0x33), {.JolietOnly = true});
}

class BootCatalogTest : public ImageFixture {
protected:
    // Reads the set, then runs the section as the driver does; the console is kept.
    ResultCode Build(const TestImage& image, const std::string& body, File* log = nullptr) {
        File& file = Load(image);
        bootRecordBefore_ = Descriptors().BootRecord;
        hadBootRecord_ = Descriptors().HasBootRecord;
        OpenDef("[Bootable]\n" + body, "[Bootable]");
        testing::internal::CaptureStdout();
        const ResultCode code = BuildBootCatalog(file, def_, log);
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }

    // A failed section leaves the image and the boot record copy as they were.
    void ExpectNothingChanged(const TestImage& image) {
        EXPECT_EQ(ImageBytes(), image.FileBytes());
        EXPECT_EQ(Descriptors().BootRecord, bootRecordBefore_);
        EXPECT_EQ(Descriptors().HasBootRecord, hadBootRecord_);
    }

    std::string console_;
    SectorBuffer bootRecordBefore_{};
    Flag hadBootRecord_ = Flag::No;
};

// Each limit is tested with its own size and one byte more. 623616 bytes still mean no emulation
// (0), 623617 the 1.2 MB diskette (1). Above 2949120, the 2.88 MB diskette (3), the type is 4, a
// hard disk, up to the largest 32-bit size.
TEST(BootCatalogParts, MediaTypeFollowsTheDisketteSizes) {
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {0, 0},       {623616, 0},  {623617, 1},  {1228800, 1}, {1228801, 2},
        {1474560, 2}, {1474561, 3}, {2949120, 3}, {2949121, 4}, {0xFFFFFFFF, 4},
    };
    for (const auto& [size, media] : cases) EXPECT_EQ(MediaTypeForSize(size), media) << size;
}

TEST(BootCatalogParts, ValidationEntrySumsToZero) {
    // The cases cover no ID, an empty one, a short one, one of exactly 24 characters and one of 28
    // that must be cut. Its two leading bytes above 0x7F would spoil the sum if they were added as
    // negative values. The literal is split because a hex escape takes in all hex digits behind
    // it: \xfe followed directly by ABCDEF would be one huge number.
    const char* ids[] = {nullptr, "", "A", "EXACTLY TWENTY-FOUR CHAR",
                         "\xff\xfe"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    for (const char* id : ids) {
        SCOPED_TRACE(id == nullptr ? "(none)" : id);
        BootCatalog catalog;
        // The buffer starts dirty so that the comparison with the mostly zero CatalogOf sector
        // proves InitBootCatalog clears all of it.
        catalog.fill(0x5A);
        // The arguments come as media, start, count, segment, an order that differs from Bootable.
        // The start 0x12345678 has four different bytes, so a swapped or lost byte shows.
        InitBootCatalog(catalog, id, 3, 0x12345678, 1, 0x7C0);
        const std::string stored = id == nullptr ? "" : std::string(id).substr(0, 24);
        EXPECT_EQ(catalog, CatalogOf({Validation(stored), Bootable(3, 0x7C0, 1, 0x12345678)}));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 32; i += 2) sum += catalog[i] | catalog[i + 1] << 8;
        EXPECT_EQ(sum % 0x10000, 0u);
    }
    // A checksum worked out by hand, independent of the formula in Validation. With no ID the
    // words are 0x0001 and 0xAA55, together 0xAA56; 0x10000 - 0xAA56 is 0x55AA, stored as AA 55.
    BootCatalog catalog{};
    InitBootCatalog(catalog, nullptr, 0, 20, 4, 0);
    EXPECT_EQ(catalog[28], 0xAA);
    EXPECT_EQ(catalog[29], 0x55);
}

TEST(BootCatalogParts, SectionTextIsCutInPlaceAndAnEntryNeedsAHeader) {
    BootCatalog catalog{};
    InitBootCatalog(catalog, nullptr, 0, 20, 4, 0);
    const BootCatalog before = catalog;
    // The texts are writable arrays and not literals, because AddSectionHeader and AddSectionEntry
    // cut them in the caller's buffer. The criteria of 26 characters end up with 19, the header
    // text of 33 with 28, its last one a space.
    char criteria[] = "CRITERIA OF TWENTY-FIVE CH";
    EXPECT_FALSE(IsSet(AddSectionEntry(catalog, criteria, 2, 30, 1, 0x7C0)));
    EXPECT_EQ(catalog, before) << "an entry without a header changes nothing";

    char id[] = "A HEADER TEXT OF THIRTY-ONE CHARS";
    ASSERT_TRUE(IsSet(AddSectionHeader(catalog, id)));
    EXPECT_EQ(std::string(id), "A HEADER TEXT OF THIRTY-ONE ");
    ASSERT_TRUE(IsSet(AddSectionEntry(catalog, criteria, 2, 30, 1, 0x7C0)));
    EXPECT_EQ(std::string(criteria), "CRITERIA OF TWENTY-");
    // The sector shows what the two calls do together: the header starts as the last one (0x91),
    // adding the entry raises its count to 1, and the media type 2 is stored as 0xC2.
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
    // The state to return to. Its G1 header is at offset 64, behind the validation and default
    // entries, and has the kind 0x91.
    const BootCatalog oneSection = catalog;
    DropEmptyLastHeader(catalog);
    EXPECT_EQ(catalog, oneSection);
    // Adding G2 changes G1 to 0x90, as a header now follows it. Dropping the empty G2 must undo
    // that as well as clear the slot; otherwise the catalog would announce a section that is not
    // there.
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
             return Slots{Validation(""), Bootable(0x00, 0, 2, x[1])};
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
             return Slots{Validation("ID"), Bootable(0x00, 0, 2, x[1]), Header(0x91, 1, "Kept"),
                          Entry(0xC0, 0, 2, x[1], "c")};
         }},
        {"a file hidden from the Joliet tree, with Joliet",
         pbjt,
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = ISO.BIN\n",
         {"BOOT.CAT", "ISO.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation(""), Bootable(0x00, 0, 2, x[1])};
         }},
        {"a lone empty group is dropped",
         pbjt,
         "BootGroup = Nothing\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         {"BOOT.CAT", "NOEMU.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             return Slots{Validation(""), Bootable(0x00, 0, 2, x[1])};
         }},
        {"61 entries fill the sector",
         pbjt,
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\nBootGroup = G\n" + sixtyOne,
         {"BOOT.CAT", "NOEMU.BIN"},
         [](const std::vector<std::uint32_t>& x) {
             Slots slots{Validation(""), Bootable(0x00, 0, 2, x[1]), Header(0x91, 61, "G")};
             for (int i = 0; i < 61; ++i)
                 slots.push_back(Entry(0xC0, 0, 2, x[1], "E" + std::to_string(i)));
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
        EXPECT_EQ(Descriptors().BootRecord, BootRecordFor(catalogSector));
        EXPECT_TRUE(IsSet(Descriptors().HasBootRecord));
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
    // With validation, default entry and one group header, 60 entries fill 63 slots and leave
    // exactly one free. A further header would fit, but not an entry behind it, which is the edge
    // that several cases below rely on.
    std::string entries;
    for (int i = 0; i < 60; ++i) entries += "BootEntry = E, NOEMU.BIN\n";
    // Two slots, the EFI header and 61 entries fill the sector exactly. The case adds one more, 65
    // slots in all.
    std::string efiEntries;
    for (int i = 0; i < 61; ++i) efiEntries += "EfiBootEntry = EFI.IMG\n";
    const std::string tooMany =
        "Error: Too many 'BootGroup'/'BootEntry' keywords in '[Bootable]' section of DEF file\n";
    // This text also serves for a BootEntry that finds the sector full: the 62nd entry is refused
    // with the same words as one without a group.
    const std::string without = "Error: 'BootEntry' keyword w/o 'BootGroup' keyword\n";
    // The console text is compared to the letter. In the case without a comma the path is empty,
    // which explains the two spaces in its message. GRUB's value ends at byte 2548 + 8 = 2556, so
    // 2555 bytes are one too few. An empty DefaultLoadSize is an error, whereas an empty
    // BootLoadSize is accepted and tested further down.
    const Case cases[] = {
        // The boot record names the catalog: only the default boot image is missing.
        {"neither required key", "BootCatalogID = X\nBootGroup = G\n",
         "Error: Keyword 'DefaultBootEntry' requred.\n", ResultCode::BootableSection},
        {"no DefaultBootEntry", "BootCatalogFileName = BOOT.CAT\n",
         "Error: Keyword 'DefaultBootEntry' requred.\n", ResultCode::BootableSection},
        {"catalog file not found",
         "BootCatalogFileName = \\NOPE\\BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         "Error: Can't find file \\NOPE\\BOOT.CAT in ISO image\n", ResultCode::BootableSection},
        {"default boot image not found",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = MISSING.BIN\n",
         "Error: Can't find file MISSING.BIN in ISO image\n", ResultCode::BootableSection},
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
        {"an empty catalog file", "BootCatalogFileName = EMPTY.CAT\nDefaultBootEntry = NOEMU.BIN\n",
         "Error: Boot catalog file EMPTY.CAT is empty: it has no sector to hold the catalog\n",
         ResultCode::BootableSection},
        {"a Yes/No key with another value", keys + "KeepEfiBoot = Y\n",
         "Error: Keyword 'KeepEfiBoot' must be Yes or No, not 'Y'\n", ResultCode::BootableSection},
        {"an empty Yes/No key", keys + "Grub2BootInfo =\n",
         "Error: Keyword 'Grub2BootInfo' must be Yes or No, not ''\n", ResultCode::BootableSection},
        {"EfiBootEntry path not found",
         keys + "EfiBootEntry = \\EFI.IMG\nEfiBootEntry = NOPE.IMG\n",
         "Error: Can't find file NOPE.IMG in ISO image\n", ResultCode::BootableSection},
        {"an EFI section with no slot left for its entry",
         keys + "BootGroup = G\n" + entries + "EfiBootEntry = EFI.IMG\n", tooMany,
         ResultCode::BootableSection},
        {"62 EFI entries", keys + efiEntries + "EfiBootEntry = EFI.IMG\n", tooMany,
         ResultCode::BootableSection},
        {"a kept EFI section with no room left",
         keys + "BootGroup = G\n" + entries + "KeepEfiBoot = yes\n", tooMany,
         ResultCode::BootableSection},
        {"a boot info table in an emulated diskette",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = FLOPPY.IMG\nBootInfoTable = Yes\n",
         "Error: Keyword 'BootInfoTable' needs a no-emulation boot image, and FLOPPY.IMG is not "
         "one\n",
         ResultCode::BootableSection},
        {"a boot info table in a file shorter than the table",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = SHORT.BIN\nBootInfoTable = YES\n",
         "Error: Keyword 'BootInfoTable' needs a boot image of at least 64 bytes, and SHORT.BIN "
         "has 63\n",
         ResultCode::BootableSection},
        {"GRUB's value in a file that ends before it", keys + "Grub2BootInfo = yes\n",
         "Error: Keyword 'Grub2BootInfo' needs a boot image of at least 2556 bytes, and "
         "NOEMU.BIN has 1000\n",
         ResultCode::BootableSection},
        {"a boot info table in the catalog file itself",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.CAT\nBootInfoTable = Yes\n",
         "Error: Keyword 'BootInfoTable' needs a boot image apart from the boot catalog, and "
         "BOOT.CAT holds it\n",
         ResultCode::BootableSection},
        {"a load size of 0", keys + "DefaultLoadSize = 0\n",
         "Error: Keyword 'DefaultLoadSize' must be a count of 512-byte sectors from 1 to 65535, "
         "not '0'\n",
         ResultCode::BootableSection},
        {"a load size past 16 bits", keys + "DefaultLoadSize = 65536\n",
         "Error: Keyword 'DefaultLoadSize' must be a count of 512-byte sectors from 1 to 65535, "
         "not '65536'\n",
         ResultCode::BootableSection},
        {"an empty default load size", keys + "DefaultLoadSize =\n",
         "Error: Keyword 'DefaultLoadSize' must be a count of 512-byte sectors from 1 to 65535, "
         "not ''\n",
         ResultCode::BootableSection},
        {"a load size that is no number", keys + "BootGroup = G\nBootLoadSize = 4 sectors\n",
         "Error: Keyword 'BootLoadSize' must be a count of 512-byte sectors from 1 to 65535, "
         "not '4 sectors'\n",
         ResultCode::BootableSection},
        {"a load size for an emulated diskette",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = FLOPPY.IMG\nDefaultLoadSize = 4\n",
         "Error: Keyword 'DefaultLoadSize' needs a no-emulation boot image, and FLOPPY.IMG is not "
         "one\n",
         ResultCode::BootableSection},
        {"a load size for an emulated entry",
         keys + "BootGroup = G\nBootLoadSize = 4\nBootEntry = f, FLOPPY.IMG\n",
         "Error: Keyword 'BootLoadSize' needs a no-emulation boot image, and FLOPPY.IMG is not "
         "one\n",
         ResultCode::BootableSection},
        // A catalog for UEFI alone has no default boot image for the table or a load size.
        {"UEFI alone with a boot info table",
         "BootCatalogFileName = BOOT.CAT\nEfiBootEntry = EFI.IMG\nBootInfoTable = Yes\n",
         "Error: Keyword 'DefaultBootEntry' requred.\n", ResultCode::BootableSection},
        {"UEFI alone with a default load size",
         "BootCatalogFileName = BOOT.CAT\nEfiBootEntry = EFI.IMG\nDefaultLoadSize = 4\n",
         "Error: Keyword 'DefaultBootEntry' requred.\n", ResultCode::BootableSection},
        {"UEFI alone with a bad Yes/No key", "BootCatalogFileName = BOOT.CAT\nKeepEfiBoot = Sure\n",
         "Error: Keyword 'KeepEfiBoot' must be Yes or No, not 'Sure'\n",
         ResultCode::BootableSection},
        {"GRUB's value one byte short",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = GRUB.BIN\nGrub2BootInfo = Yes\n",
         "Error: Keyword 'Grub2BootInfo' needs a boot image of at least 2556 bytes, and GRUB.BIN "
         "has 2555\n",
         ResultCode::BootableSection},
    };
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    // BOOT.CAT holds a real old catalog here, since the case with no room for a kept EFI section
    // needs something to keep; with the plain filling it would get a warning instead. SHORT.BIN
    // and GRUB.BIN are each one byte below the size their keyword requires.
    ScribbledBootRecord(SmallBootFiles(image, BytesOf(CatalogOf(OldSlots))), 17)
        .File("EMPTY.CAT", Bytes{})
        .File("EFI.IMG", Bytes(4096, 0xEF))
        .File("SHORT.BIN", Bytes(63, 0x44))
        .File("GRUB.BIN", Bytes(2555, 0x47))
        .SizedFile("FLOPPY.IMG", 1474560);
    // One image serves all cases, because a refused section must leave it unchanged. Build loads
    // it afresh anyway.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Build(image, c.Body, &OpenLog()), c.Code);
        EXPECT_EQ(console_, c.Console);
        EXPECT_EQ(LogText(), "*** Creating Boot Catalog\n");
        ExpectNothingChanged(image);
    }
}

// A boot file's path that names different files in the two trees is refused; the
// section then ends as for a path not found.
TEST_F(BootCatalogTest, RefusesAnAmbiguousPath) {
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    // The ISO 9660 name BOOT_FI0.BIN belongs to "Boot file.bin", while the Joliet tree has another
    // file called boot_fi0.bin, a match when case is ignored. So the one path leads to a different
    // file in each tree. The second file needs its own ISO name, BOOT_FI1.BIN, to keep the names
    // within that tree apart.
    SmallBootFiles(image)
        .File("Boot file.bin", Bytes(512, 0x44), {.IsoName = TextBytes("BOOT_FI0.BIN;1")})
        .File("boot_fi0.bin", Bytes(512, 0x55), {.IsoName = TextBytes("BOOT_FI1.BIN;1")});
    ScribbledBootRecord(image, 17);
    EXPECT_EQ(Build(image, "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT_FI0.BIN\n"),
              ResultCode::BootableSection);
    EXPECT_EQ(console_,
              "Error: Path BOOT_FI0.BIN is ambiguous: it names different files in the ISO 9660 "
              "and the Joliet tree\nError: Can't find file BOOT_FI0.BIN in ISO image\n");
    ExpectNothingChanged(image);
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
    EXPECT_FALSE(IsSet(Descriptors().HasBootRecord)) << "the write-back must not take it either";
}

// A record whose extent lies past the end of the file: writing there would grow the image.
TEST_F(BootCatalogTest, RefusesACatalogPastTheEndOfTheImage) {
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    // SmallBootFiles is not used because it adds BOOT.CAT first. Here the catalog file comes last,
    // so that the cut at its extent is aimed at the catalog and not at the boot image.
    image.File("NOEMU.BIN", Bytes(1000, 0x11)).File("BOOT.CAT", Bytes(2048, 0xCC));
    image.TruncateAfter(image.ExtentOf("BOOT.CAT"));
    EXPECT_EQ(Build(image, "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"),
              ResultCode::BootableSection);
    EXPECT_EQ(console_, "Error: Nothing written for BOOT.CAT: sector " +
                            std::to_string(image.ExtentOf("BOOT.CAT")) +
                            " is past the end of the image\n");
    ExpectNothingChanged(image);
}

TEST_F(BootCatalogTest, PutsTheEfiSectionsLast) {
    struct Case {
        const char* Name;
        std::string Body;
        Slots (*Expected)(std::uint32_t noemu, std::uint32_t efi, std::uint32_t tiny);
    };
    const std::string keys = "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n";
    const Case cases[] = {
        {"new EFI entries behind the BIOS sections, an empty group dropped",
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = TINY.EFI\n"
         "EfiBootEntry = EFI.IMG\nBootGroup = G\nBootEntry = c, NOEMU.BIN\n"
         "EfiBootGroup = UEFI entries with a name past 28 characters\nefibootentry = tiny.efi\n"
         "BootGroup = Empty\n",
         [](std::uint32_t noemu, std::uint32_t efi, std::uint32_t tiny) {
             // The order of the lines does not decide the order of the sections: EfiBootEntry
             // comes first in the text, yet its section is written behind the BIOS group. All new
             // EFI entries share one section, whose text comes from EfiBootGroup even when that
             // line follows an entry. The 9 bytes of TINY.EFI round up to a count of 1, the 4096
             // of EFI.IMG make 8.
             return Slots{Validation(""),
                          Bootable(0, 0, 1, tiny),
                          Header(0x90, 1, "G"),
                          Entry(0xC0, 0, 2, noemu, "c"),
                          EfiHeader(0x91, 2, "UEFI entries with a name pas"),
                          EfiEntry(8, efi),
                          EfiEntry(1, tiny)};
         }},
        {"the kept sections first, then the new one",
         keys + "KeepEfiBoot = Yes\nEfiBootEntry = EFI.IMG\n",
         [](std::uint32_t noemu, std::uint32_t efi, std::uint32_t) {
             // Kept sections are copied with their extension slots, entries and counts. The BIOS
             // sections of the old catalog are left out, and so is the stale header behind its
             // 0x91. "efi two" keeps 0x90 because a new section follows.
             return Slots{
                 Validation(""),      Bootable(0, 0, 2, noemu), EfiHeader(0x90, 1, "efi one"),
                 EfiEntry(2880, 200), Extension(0x5E),          EfiHeader(0x90, 2, "efi two"),
                 EfiEntry(0, 300),    EfiEntry(16, 400),        EfiHeader(0x91, 1, ""),
                 EfiEntry(8, efi)};
         }},
        {"kept sections behind a BIOS section",
         keys + "keepefiboot = YES\nBootGroup = G\nBootEntry = c, NOEMU.BIN\n",
         [](std::uint32_t noemu, std::uint32_t, std::uint32_t) {
             // Now "efi two" ends the catalog, so its header changes from the 0x90 it had in the
             // old catalog to 0x91. The new BIOS section in front gets 0x90 for the same reason.
             return Slots{Validation(""),
                          Bootable(0, 0, 2, noemu),
                          Header(0x90, 1, "G"),
                          Entry(0xC0, 0, 2, noemu, "c"),
                          EfiHeader(0x90, 1, "efi one"),
                          EfiEntry(2880, 200),
                          Extension(0x5E),
                          EfiHeader(0x91, 2, "efi two"),
                          EfiEntry(0, 300),
                          EfiEntry(16, 400)};
         }},
        {"a group text without entries, keeping turned off",
         keys + "EfiBootGroup = none\nKeepEfiBoot = nO\nBootInfoTable = No\n",
         [](std::uint32_t noemu, std::uint32_t, std::uint32_t) {
             // EfiBootGroup gives a text but makes no section by itself. The mixed-case nO counts
             // as No, so the EFI sections of the old catalog are not carried over.
             return Slots{Validation(""), Bootable(0, 0, 2, noemu)};
         }},
    };
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    SmallBootFiles(image, BytesOf(CatalogOf(OldSlots)))
        .File("EFI.IMG", Bytes(4096, 0xEF))
        .File("TINY.EFI", Bytes(9, 0x09));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The second case needs the old EFI sections that the first one overwrote in the image. It
        // works because Build loads the original test image again each time.
        ASSERT_EQ(Build(image, c.Body, &OpenLog()), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(), "*** Creating Boot Catalog\n\n");
        const Slots expected = c.Expected(image.ExtentOf("NOEMU.BIN"), image.ExtentOf("EFI.IMG"),
                                          image.ExtentOf("TINY.EFI"));
        EXPECT_EQ(TestImage::SectorIn(ImageBytes(), 0, 2048, image.ExtentOf("BOOT.CAT")),
                  CatalogOf(expected));
    }
}

// Without DefaultBootEntry the catalog is one for UEFI alone, as mastering tools make it
// with EFI images only: its validation entry is for platform 0xEF and its first EFI
// image, kept or named, is the default entry, out of its section. A catalog of that kind
// keeps its EFI default entry behind a new BIOS one. Without BootCatalogFileName the
// catalog goes where the image's boot record points.
TEST_F(BootCatalogTest, BuildsACatalogForUefiAlone) {
    struct Case {
        const char* Name;
        Slots Old;
        std::string Body;
        Slots (*Expected)(std::uint32_t noemu, std::uint32_t efi, std::uint32_t tiny);
    };
    const Slots uefiOnly = {Validation("UEFI", 0xEF), Bootable(0, 0, 16, 300)};
    const Case cases[] = {
        {"one EFI image",
         {},
         "BootCatalogFileName = BOOT.CAT\nEfiBootEntry = EFI.IMG\n",
         [](std::uint32_t, std::uint32_t efi, std::uint32_t) {
             return Slots{Validation("", 0xEF), Bootable(0, 0, 8, efi)};
         }},
        {"two EFI images and a BIOS section",
         {},
         "BootCatalogFileName = BOOT.CAT\nBootCatalogID = ID\nEfiBootEntry = EFI.IMG\n"
         "BootGroup = G\nBootEntry = c, NOEMU.BIN\nEfiBootGroup = E\nEfiBootEntry = TINY.EFI\n",
         [](std::uint32_t noemu, std::uint32_t efi, std::uint32_t tiny) {
             return Slots{Validation("ID", 0xEF),  Bootable(0, 0, 8, efi),
                          Header(0x90, 1, "G"),    Entry(0xC0, 0, 2, noemu, "c"),
                          EfiHeader(0x91, 1, "E"), EfiEntry(1, tiny)};
         }},
        {"kept EFI sections only, the first one's extension dropped", OldSlots,
         "KeepEfiBoot = Yes\n",
         [](std::uint32_t, std::uint32_t, std::uint32_t) {
             return Slots{Validation("", 0xEF), Bootable(0, 0, 2880, 200),
                          EfiHeader(0x91, 2, "efi two"), EfiEntry(0, 300), EfiEntry(16, 400)};
         }},
        {"an EFI default entry kept behind a BIOS one", uefiOnly,
         "DefaultBootEntry = NOEMU.BIN\nKeepEfiBoot = Yes\n",
         [](std::uint32_t noemu, std::uint32_t, std::uint32_t) {
             return Slots{Validation(""), Bootable(0, 0, 2, noemu), EfiHeader(0x91, 1, ""),
                          EfiEntry(16, 300)};
         }},
        {"an EFI default entry kept as it was, and a new one", uefiOnly,
         "KeepEfiBoot = Yes\nEfiBootEntry = EFI.IMG\n",
         [](std::uint32_t, std::uint32_t efi, std::uint32_t) {
             return Slots{Validation("", 0xEF), Bootable(0, 0, 16, 300), EfiHeader(0x91, 1, ""),
                          EfiEntry(8, efi)};
         }},
        {"load sizes for the default entry and BootEntry lines",
         {},
         "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\nDefaultLoadSize = 4\n"
         "BootGroup = G\nBootEntry = a, NOEMU.BIN\nBootLoadSize = 65535\nBootEntry = b, NOEMU.BIN\n"
         "BootLoadSize =\nBootEntry = c, NOEMU.BIN\nEfiBootEntry = EFI.IMG\n",
         [](std::uint32_t noemu, std::uint32_t efi, std::uint32_t) {
             return Slots{Validation(""),
                          Bootable(0, 0, 4, noemu),
                          Header(0x90, 3, "G"),
                          Entry(0xC0, 0, 2, noemu, "a"),
                          Entry(0xC0, 0, 0xFFFF, noemu, "b"),
                          Entry(0xC0, 0, 2, noemu, "c"),
                          EfiHeader(0x91, 1, ""),
                          EfiEntry(8, efi)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
        SmallBootFiles(image, c.Old.empty() ? Bytes(2048, 0xCC) : BytesOf(CatalogOf(c.Old)))
            .File("EFI.IMG", Bytes(4096, 0xEF))
            .File("TINY.EFI", Bytes(9, 0x09));
        ASSERT_EQ(Build(image, c.Body), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        const Slots expected = c.Expected(image.ExtentOf("NOEMU.BIN"), image.ExtentOf("EFI.IMG"),
                                          image.ExtentOf("TINY.EFI"));
        const std::uint32_t at = image.ExtentOf("BOOT.CAT");
        EXPECT_EQ(TestImage::SectorIn(ImageBytes(), 0, 2048, at), CatalogOf(expected));
        EXPECT_EQ(Le32At<71>(Descriptors().BootRecord), at);
    }
}

// Without a catalog file the boot record must name a catalog; without EFI images a
// catalog needs its default boot image. Nothing is written.
TEST_F(BootCatalogTest, RefusesACatalogWithNeitherPlaceNorImage) {
    const Slots biosOnly = {Validation("OLD"), Bootable(0, 0, 4, 100)};
    TestImage noRecord = TestImage().Primary().Joliet().Terminator();
    TestImage otherRecord = TestImage().Primary().Descriptor(0).Joliet().Terminator();
    TestImage notCatalog = TestImage().Primary().BootRecord().Joliet().Terminator();
    // The copy is taken before files are added, so that the two images can get different contents
    // in BOOT.CAT.
    TestImage bios = notCatalog;
    // These two images do hold a valid catalog. They are refused because no El Torito boot record
    // leads to it, not because it is missing.
    SmallBootFiles(noRecord, BytesOf(CatalogOf(biosOnly)));
    SmallBootFiles(otherRecord, BytesOf(CatalogOf(biosOnly)));
    SmallBootFiles(notCatalog);
    SmallBootFiles(bios, BytesOf(CatalogOf(biosOnly)));
    const std::string required = "Error: Keyword 'BootCatalogFileName' requred.\n";
    const std::string noEfi =
        "*** Warning: No EFI boot entries to keep in the image's boot catalog\n\n";
    // The cases refer to the images and do not copy them. The files must have been added by now,
    // because one expected message contains the sector of BOOT.CAT.
    const struct {
        const char* Name;
        const TestImage& Image;
        std::string Body;
        std::string Console;
    } cases[] = {
        {"no boot record", noRecord, "DefaultBootEntry = NOEMU.BIN\n", required},
        {"a boot record of another system", otherRecord, "DefaultBootEntry = NOEMU.BIN\n",
         required},
        {"a boot record that names no catalog", notCatalog, "DefaultBootEntry = NOEMU.BIN\n",
         "Error: Keyword 'BootCatalogFileName' requred: sector " +
             std::to_string(notCatalog.ExtentOf("BOOT.CAT")) +
             ", which the boot record names, holds no boot catalog\n"},
        {"nothing to keep and no default", bios, "KeepEfiBoot = Yes\n",
         noEfi + "Error: Keyword 'DefaultBootEntry' requred.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Build(c.Image, c.Body), ResultCode::BootableSection);
        EXPECT_EQ(console_, c.Console);
        ExpectNothingChanged(c.Image);
    }
}

// The firmware reads a count of 0 as "to the end of the volume".
TEST_F(BootCatalogTest, CountsAnEfiImageTooBigForSixteenBitsAsZero) {
    TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
    // 0xFFFF * 512 bytes is the largest size whose count fits in 16 bits and is stored as 65535.
    // One byte more would need 65536 sectors, which cut to 16 bits would be 0 too; the test pins
    // that value as the intended one.
    SmallBootFiles(image)
        .SizedFile("EXACT.EFI", 0xFFFF * 512)
        .SizedFile("BIG.EFI", 0xFFFF * 512 + 1);
    ASSERT_EQ(Build(image,
                    "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"
                    "EfiBootEntry = EXACT.EFI\nEfiBootEntry = BIG.EFI\n"),
              ResultCode::Ok);
    EXPECT_EQ(TestImage::SectorIn(ImageBytes(), 0, 2048, image.ExtentOf("BOOT.CAT")),
              CatalogOf({Validation(""), Bootable(0, 0, 2, image.ExtentOf("NOEMU.BIN")),
                         EfiHeader(0x91, 2, ""), EfiEntry(0xFFFF, image.ExtentOf("EXACT.EFI")),
                         EfiEntry(0, image.ExtentOf("BIG.EFI"))}));
}

// Nothing to keep: the catalog is built without, after a warning.
TEST_F(BootCatalogTest, WarnsWhenTheImageHasNoEfiSectionToKeep) {
    Slots badSum = OldSlots;
    // Flipping one bit of the stored checksum makes the words sum to something other than 0, while
    // all the EFI sections stay readable. The sum alone must rule the catalog out.
    badSum[0][28] ^= 1;
    const Slots biosOnly = {Validation("OLD"), Bootable(0, 0, 4, 100), Header(0x91, 1, "bios"),
                            Entry(0xC0, 0, 4, 101, "x")};
    // The header claims 70 entries, but the 61 added here already fill slot 64. Following the
    // count would read past the sector, so the section must not be kept even in part.
    Slots runsPast = {Validation("OLD"), Bootable(0, 0, 4, 100), EfiHeader(0x91, 70, "efi")};
    for (int i = 0; i < 61; ++i) runsPast.push_back(EfiEntry(1, 200));
    struct Case {
        const char* Name;
        TestImage Image;
    };
    TestImage noElTorito = TestImage().Primary().Descriptor(0).Joliet().Terminator();
    TestImage bad = TestImage().Primary().BootRecord().Joliet().Terminator();
    // Copies are made while the image has no files yet; SmallBootFiles then gives each its own
    // BOOT.CAT inside the table.
    TestImage bios = bad, past = bad, notCatalog = bad;
    const Case cases[] = {
        {"a boot record of another system",
         SmallBootFiles(noElTorito, BytesOf(CatalogOf(OldSlots)))},
        {"a catalog that does not sum to zero", SmallBootFiles(bad, BytesOf(CatalogOf(badSum)))},
        {"a catalog of BIOS entries only", SmallBootFiles(bios, BytesOf(CatalogOf(biosOnly)))},
        {"a section whose entries run past the sector",
         SmallBootFiles(past, BytesOf(CatalogOf(runsPast)))},
        {"no catalog at all", SmallBootFiles(notCatalog)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The result is Ok and a catalog is written all the same: having nothing to keep is no
        // error as long as DefaultBootEntry supplies an image. The warning goes to both the
        // console and the log.
        ASSERT_EQ(Build(c.Image,
                        "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"
                        "KeepEfiBoot = Yes\n",
                        &OpenLog()),
                  ResultCode::Ok);
        EXPECT_EQ(console_,
                  "*** Warning: No EFI boot entries to keep in the image's boot catalog\n\n");
        EXPECT_EQ(LogText(),
                  "*** Creating Boot Catalog\n"
                  "*** Warning: No EFI boot entries to keep in the image's boot catalog\n\n");
        const std::uint32_t at = c.Image.ExtentOf("BOOT.CAT");
        EXPECT_EQ(TestImage::SectorIn(ImageBytes(), 0, 2048, at),
                  CatalogOf({Validation(""), Bootable(0, 0, 2, c.Image.ExtentOf("NOEMU.BIN"))}));
    }
}

// The table as the mastering tools write it, worked out here from the bytes alone.
Bytes WithBootInfoTable(Bytes file, std::uint32_t extent, bool grub2) {
    // GRUB's value has to be stored before the sum is taken, since it lies behind byte 64 and is
    // covered by it. It counts in 512-byte sectors, four to an image sector, plus 5: extent 30
    // gives 125. It fills 8 bytes, the upper half zero, so the file must have at least 2556 bytes.
    if (grub2) {
        PutLe(file, 2548, extent * 4 + 5, 4);
        PutLe(file, 2552, 0, 4);
    }
    std::uint32_t sum = 0;
    // Adds the file from byte 64 on as little-endian words, wrapping at 32 bits. A last word that
    // is not complete counts as if filled up with zeros: of 2051 bytes, the last three make such a
    // word. With exactly 64 bytes the loop does not run and the sum is 0.
    for (std::size_t at = 64; at < file.size(); at += 4) {
        for (std::size_t i = 0; i < 4 && at + i < file.size(); ++i)
            sum += std::uint32_t{file[at + i]} << (8 * i);
    }
    // Bytes 8 to 63 belong to the table. It holds the sector of the primary volume descriptor
    // (16), the file's own sector, its length in bytes and the sum; what follows up to byte 63 is
    // zero. The first 8 bytes of the file stay as they are.
    std::fill(file.begin() + 8, file.begin() + 64, 0);
    PutLe(file, 8, 16, 4);
    PutLe(file, 12, extent, 4);
    PutLe(file, 16, static_cast<std::uint32_t>(file.size()), 4);
    PutLe(file, 20, sum, 4);
    return file;
}

TEST_F(BootCatalogTest, PatchesTheBootInfoTableIntoTheDefaultImage) {
    struct Case {
        const char* Name;
        std::size_t Length;
        const char* Keys;
        bool Grub2;
    };
    // The lengths are the least allowed, 64 and 2556, and two that are no multiple of 4, so the
    // sum meets a partial word. The third case sets Grub2BootInfo alone and still expects the
    // whole table, as that key brings the table with it.
    const Case cases[] = {
        {"exactly the table", 64, "BootInfoTable = Yes\n", false},
        {"a partial last word", 2051, "BootInfoTable = yes\nGrub2BootInfo = No\n", false},
        {"GRUB's value at its least", 2556, "Grub2BootInfo = Yes\n", true},
        {"GRUB's value and the table, several sectors", 9003,
         "BootInfoTable = Yes\nGrub2BootInfo = YES\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes data(c.Length);
        // Gives the file varied bytes. With one repeated value, a sum that took words from the
        // wrong place could still come out right.
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        TestImage image = TestImage().Primary().BootRecord().Joliet().Terminator();
        // The file AFTER is there to catch a patch that writes beyond the boot image: the
        // comparison at the end covers its bytes as well.
        image.File("BOOT.CAT", Bytes(2048, 0))
            .File("BOOT\\CORE.IMG", data)
            .File("AFTER", Bytes(4096, 0xAF));
        ASSERT_EQ(Build(image, std::string("BootCatalogFileName = BOOT.CAT\n"
                                           "DefaultBootEntry = BOOT\\CORE.IMG\n") +
                                   c.Keys),
                  ResultCode::Ok)
            << console_;
        const std::uint32_t extent = image.ExtentOf("BOOT\\CORE.IMG");
        const std::uint32_t catalog = image.ExtentOf("BOOT.CAT");
        Bytes expected = image.FileBytes();
        // The table does not change the length, so the count is still the file size rounded up:
        // 9003 bytes give 18 sectors, 2051 give 5.
        const SectorBuffer built =
            CatalogOf({Validation(""),
                       Bootable(0, 0, static_cast<std::uint16_t>((c.Length + 511) / 512), extent)});
        std::copy(built.begin(), built.end(), expected.begin() + std::int64_t{catalog} * 2048);
        // Worked out from the original data and not from the patched image, so an error in the
        // written table cannot slip into the expected one. Outside these two places the image must
        // equal the loaded one.
        const Bytes patched = WithBootInfoTable(data, extent, c.Grub2);
        std::copy(patched.begin(), patched.end(), expected.begin() + std::int64_t{extent} * 2048);
        EXPECT_EQ(ImageBytes(), expected);
    }
}

}  // namespace
}  // namespace varnokt::test
