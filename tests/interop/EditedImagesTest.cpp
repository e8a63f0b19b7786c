// Images that genisoimage and xorriso mastered, edited by the program, then opened by
// every reader: each must show the edit and everything else as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

// Each test masters a fresh image from a known tree, records what a set of independent readers
// shows, lets the program edit the image in place and reads it again. The expected view is the
// recorded one with the edit applied to it, so an unwanted change elsewhere shows as well. The
// fixture's set-up must therefore run its readers before the first edit, and the later reading
// must use the same readers in the same order. Three parameter lists decide which images a test
// sees: all of them, those with a boot record, or those without room for one. For boot edits the
// expected catalog is also built by hand, byte by byte, and compared with the sector on the image.
#define ORIGINAL_BOOT "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"

// Images without a boot record have no descriptor sector to spare.
const Mastering NoSpareImages[] = {
    {"GenisoimageJoliet", "genisoimage", "-J", true, false, false},
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"XorrisoJoliet", "xorriso", "-J", true, false, false},
    {"Xorriso", "xorriso", "", false, false, false},
};
// The three flags after the options say whether the image has a Joliet tree, a boot image and a
// UDF tree. They have to agree with the options, because the tests choose readers and checks by
// the flag and do not look at the option text.
const Mastering BootableImages[] = {
    {"GenisoimageJolietBoot", "genisoimage", "-J " ORIGINAL_BOOT, true, true, false},
    {"GenisoimageBoot", "genisoimage", ORIGINAL_BOOT, false, true, false},
    {"GenisoimageUdfBoot", "genisoimage", "-J -udf " ORIGINAL_BOOT, true, true, true},
    {"XorrisoJolietBoot", "xorriso", "-J " ORIGINAL_BOOT, true, true, false},
    {"XorrisoBoot", "xorriso", ORIGINAL_BOOT, false, true, false},
};
// Kept out of both lists above: it has no boot record, yet the refusal test does not run on it. It
// reaches the tests through AllImages alone.
const Mastering UdfImage{"GenisoimageUdf", "genisoimage", "-J -udf", true, false, true};

// Gives ten images: four without a boot record, five bootable ones and the plain UDF one.
std::vector<Mastering> AllImages() {
    std::vector<Mastering> all(std::begin(NoSpareImages), std::end(NoSpareImages));
    all.insert(all.end(), std::begin(BootableImages), std::end(BootableImages));
    all.push_back(UdfImage);
    return all;
}

// The loop variable is unsigned char because code page 866 letters lie above 0x7F: as a negative
// char, c >> 4 would index in front of the digits. The byte 0x8D gives "8d".
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Fills up with spaces, as the fixed-width descriptor fields are filled: the 14 characters of
// "VARNOKT SYSTEM" get 18 spaces in a field of 32. The text must not be longer than the width,
// since the subtraction is unsigned. The width counts bytes, so Cyrillic text has to be in code
// page 866 already.
std::string Padded(const std::string& text, std::size_t width) {
    return text + std::string(width - text.size(), ' ');
}

// Holds one mastered image and the readers' views of it for the length of one test. The derived
// fixtures add nothing but their own parameter lists.
class EditedImage : public ::testing::TestWithParam<Mastering> {
protected:
    // A fatal failure here keeps the test body from running, so no test compares against a
    // baseline that was wrong from the start.
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        // The bytes before any edit, against which the refusal test checks that nothing was
        // written.
        original_ = ReadFileBytes(Image());
        // Each reader must first show the mastered tree: every file with its bytes, under
        // whatever names that reader gives them.
        std::vector<std::string> files;
        // Only the contents are collected, as a reader may show a file under a shortened or
        // otherwise changed name.
        for (const auto& [path, bytes] : TreeFiles(dir_.File("tree"))) files.push_back(bytes);
        // Both content lists are sorted because the views are ordered by path, and paths differ
        // from reader to reader.
        std::sort(files.begin(), files.end());
        for (const TreeReader& reader : Readers()) {
            SCOPED_TRACE(reader.Name);
            TreeView view = reader.Read(Image(), Work());
            std::vector<std::string> shown;
            for (const auto& [path, bytes] : view) {
                // The mastering tool writes the boot catalog itself, so it has no counterpart in
                // the source tree.
                if (path != "BOOT/BOOT.CAT") shown.push_back(bytes);
            }
            std::sort(shown.begin(), shown.end());
            // Checked ahead of the contents so that a reader that failed reports its own message.
            // The lookup in that message is evaluated only on failure; otherwise it would add an
            // empty "!failed" entry to the view that is stored below.
            ASSERT_EQ(view.count("!failed"), 0u) << view["!failed"];
            // A plain truth check keeps the file contents, which may be binary and large, out of
            // the failure message.
            ASSERT_TRUE(shown == files) << ViewDifference(view, {});
            // Moved only after the checks have used it. The position in before_ is the reader's
            // position in Readers(), and ExpectTrees depends on that.
            before_.push_back(std::move(view));
        }
    }

    std::string Image() const { return dir_.File("image.iso"); }
    // Every call makes a new directory (work1, work2 and so on), so files that a reader extracted
    // earlier cannot pass for the result of a later reading.
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }

    // Readers that can show nothing but a Joliet tree are dropped for images without one. The
    // result depends only on the test parameter, so the order is the same in SetUp and in
    // ExpectTrees.
    std::vector<TreeReader> Readers() const {
        std::vector<TreeReader> readers;
        for (const TreeReader& reader : TreeReaders()) {
            if (!reader.JolietOnly || GetParam().Joliet) readers.push_back(reader);
        }
        return readers;
    }

    // The image is changed in place, so a second call in the same test works on the result of the
    // first unless the test puts the mastered bytes back. The definition file is overwritten each
    // time. The caller has to check the status.
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    // Every reader's view now against its view of the mastered image, changed as the
    // edit should have changed it.
    // pycdlib refuses every catalog with section entries (see the sections test), so
    // it is left out for those.
    void ExpectTrees(const std::function<void(TreeView&)>& change, bool sectionEntries = false) {
        const auto readers = Readers();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            // Skips the comparison but not the index, so the remaining readers still meet their
            // own recorded views.
            if (sectionEntries && std::string(readers[i].Package) == "python3-pycdlib") continue;
            // A copy, so that the recorded view stays untouched and a test can call this again
            // after another edit.
            TreeView expected = before_[i];
            change(expected);
            const TreeView now = readers[i].Read(Image(), Work());
            // Not a fatal check: when one reader disagrees, the others are still compared, which
            // tells a broken image from one reader's peculiarity.
            EXPECT_EQ(ViewDifference(now, expected), "");
        }
    }

    TempDir dir_;
    Bytes original_;
    // One view for each entry of Readers(), in the same order.
    std::vector<TreeView> before_;
    int works_ = 0;
};

// GoogleTest ties a parameter list to a fixture class, so three lists need three classes even
// though their behaviour is the same.
class AnyImage : public EditedImage {};
class BootableImage : public EditedImage {};
class NoSpareImage : public EditedImage {};

// GoogleTest accepts only letters, digits and underscores in a parameter name and wants it unique
// within a suite; new Mastering entries need names that meet this.
std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

// Sets every identification field but the modification date and reads the primary and Joliet
// descriptors back through several tools. The date left out shows whether untouched fields
// survive.
TEST_P(AnyImage, IdentificationReadsBackInBothDescriptors) {
    // Taken before the edit, because the modification date and its zone depend on when and where
    // the image was mastered and can only be compared with themselves.
    const std::string before = RunCommand("xorriso -indev " + Quote(Image()) + " -pvd_info").Output;
    const std::string pycdlibBefore = Pycdlib("pvd", Image(), Work()).Output;
    // The definition file has no byte-order mark and is read as code page 866, so the Cyrillic
    // name goes in as those bytes. The primary descriptor must return the same bytes, while the
    // Joliet one must return the letters as Unicode.
    const std::string volumeSet = Cp866("НАБОР ТОМОВ");
    const ProgramRun run = Edit(
        "[Identification]\nSystemID = VARNOKT SYSTEM\nVolumeLabel = NEW_LABEL\n"
        "VolumeSetName = " +
        volumeSet +
        "\nPublisherName = THE PUBLISHER\n"
        "PreparerName = THE PREPARER\nApplicationName = THE APPLICATION\n"
        "CopyrightFile = COPYRIGH.TXT\nAbstractFile = ABSTRACT.TXT\nBibliographicFile = "
        "BIBLIO.TXT\n"
        "CreationDate = 2025010203040506\nEffectiveDate = 2030123123595999\n"
        "ExpirationDate = 2040060708091011\n");
    ASSERT_EQ(run.Status, 0) << run.Console;

    const std::string isoinfo = RunCommand("isoinfo -d -i " + Quote(Image())).Output;
    // Each expected line includes its line end, so leftovers of a longer old value behind the new
    // one would be noticed.
    for (const std::string& line : std::vector<std::string>{
             "System id: VARNOKT SYSTEM\n", "Volume id: NEW_LABEL\n",
             "Volume set id: " + volumeSet + "\n", std::string("Publisher id: THE PUBLISHER\n"),
             std::string("Data preparer id: THE PREPARER\n"),
             std::string("Application id: THE APPLICATION\n"),
             std::string("Copyright File id: COPYRIGH.TXT\n"),
             std::string("Abstract File id: ABSTRACT.TXT\n"),
             std::string("Bibliographic File id: BIBLIO.TXT\n")}) {
        EXPECT_NE(isoinfo.find(line), std::string::npos) << "isoinfo -d lacks " << line << isoinfo;
    }
    if (GetParam().Joliet) {
        const std::string joliet = RunCommand("isoinfo -J -d -i " + Quote(Image())).Output;
        // Only some of the ASCII fields are looked for here; the Cyrillic volume set name in the
        // Joliet descriptor is checked through pycdlib further down.
        for (const char* line : {"System id: VARNOKT SYSTEM\n", "Volume id: NEW_LABEL\n",
                                 "Publisher id: THE PUBLISHER\n"}) {
            EXPECT_NE(joliet.find(line), std::string::npos)
                << "isoinfo -J -d lacks " << line << joliet;
        }
    }

    const std::string xorriso =
        RunCommand("xorriso -indev " + Quote(Image()) + " -pvd_info").Output;
    for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
             {"Volume Id    : ", "NEW_LABEL"},
             {"Publisher Id : ", "THE PUBLISHER"},
             {"Preparer Id  : ", "THE PREPARER"},
             {"App Id       : ", "THE APPLICATION"},
             {"System Id    : ", "VARNOKT SYSTEM"},
             {"CopyrightFile: ", "COPYRIGH.TXT"},
             {"Abstract File: ", "ABSTRACT.TXT"},
             {"Biblio File  : ", "BIBLIO.TXT"},
             {"Creation Time: ", "2025010203040506"},
             {"Expir. Time  : ", "2040060708091011"},
             {"Eff. Time    : ", "2030123123595999"},
             // The date that the definition file leaves alone keeps its time zone.
             {"Modif. Time  : ", LineAfter(before, "Modif. Time  : ")},
             {"Mo. Time Zone: ", LineAfter(before, "Mo. Time Zone: ")},
         }) {
        EXPECT_EQ(LineAfter(xorriso, label), value) << "xorriso -pvd_info " << label;
    }
    // xorriso names a time zone only when it is not Greenwich's.
    EXPECT_EQ(xorriso.find("Cr. Time Zone"), std::string::npos) << xorriso;
    EXPECT_EQ(xorriso.find("Ef. Time Zone"), std::string::npos) << xorriso;

    const CommandRun primary = Pycdlib("pvd", Image(), Work());
    ASSERT_EQ(primary.Status, 0) << primary.Output;
    // The text fields are compared in hex over their full width, so the padding is checked too: a
    // 32-byte field gives 64 digits. The dates end in their zone offset, which must be 0 for each
    // date that was set.
    for (const std::string& line : std::vector<std::string>{
             "V system=" + Hex(Padded("VARNOKT SYSTEM", 32)),
             "V volume=" + Hex(Padded("NEW_LABEL", 32)),
             "V volumeset=" + Hex(Padded(volumeSet, 128)),
             "V publisher=" + Hex(Padded("THE PUBLISHER", 128)),
             "V preparer=" + Hex(Padded("THE PREPARER", 128)),
             "V application=" + Hex(Padded("THE APPLICATION", 128)),
             "V copyright=" + Hex(Padded("COPYRIGH.TXT", 37)), "D creation=2025010203040506 0",
             "D expiration=2040060708091011 0", "D effective=2030123123595999 0",
             "D modification=" + LineAfter(pycdlibBefore, "D modification=")}) {
        EXPECT_NE(primary.Output.find(line + "\n"), std::string::npos)
            << "pycdlib primary lacks " << line << "\n"
            << primary.Output;
    }
    // genisoimage dates its volume in the local zone (xorriso always at Greenwich), so
    // there a creation date keeping the mastered offset would show.
    if (std::string(GetParam().Tool) == "genisoimage") {
        EXPECT_EQ(LineAfter(before, "Cr. Time Zone: "), "+03:00");
    }
    if (GetParam().Joliet) {
        const CommandRun joliet = Pycdlib("joliet", Image(), Work());
        ASSERT_EQ(joliet.Status, 0) << joliet.Output;
        // Here pycdlib's text is decoded, so the names are compared as readable UTF-8, without hex
        // or padding.
        for (const std::string& line : std::vector<std::string>{
                 "V system=VARNOKT SYSTEM", "V volume=NEW_LABEL", "V volumeset=НАБОР ТОМОВ",
                 "V publisher=THE PUBLISHER", "V preparer=THE PREPARER",
                 "V application=THE APPLICATION", "V copyright=COPYRIGH.TXT",
                 "V abstract=ABSTRACT.TXT", "V biblio=BIBLIO.TXT", "D creation=2025010203040506 0",
                 "D expiration=2040060708091011 0", "D effective=2030123123595999 0"}) {
            EXPECT_NE(joliet.Output.find(line + "\n"), std::string::npos)
                << "pycdlib Joliet lacks " << line << "\n"
                << joliet.Output;
        }
    }

    const std::string libcdio = RunCommand("iso-info --no-header -i " + Quote(Image())).Output;
    EXPECT_EQ(LineAfter(libcdio, "Volume      : "), "NEW_LABEL") << libcdio;
    EXPECT_EQ(LineAfter(libcdio, "System      : "), "VARNOKT SYSTEM") << libcdio;
    EXPECT_EQ(LineAfter(libcdio, "Application : "), "THE APPLICATION") << libcdio;
    // Nothing is changed in the expected views: new descriptor texts must leave the files and
    // directories as they were.
    ExpectTrees([](TreeView&) {});
}

// Links take effect in the order of their lines. FILE01 is linked to FILE55 after FILE55 was
// linked to GUIDE.TXT, so it must show the guide's bytes and not what FILE55 held at first.
TEST_P(AnyImage, LinkedNamesExtractToTheTargetsBytes) {
    // The second entry lies in a later sector of MANY; the third sees the second.
    const ProgramRun run = Edit(
        "[Links]\nA.TXT = B.TXT\nMANY\\FILE55.TXT = DOCS\\GUIDE.TXT\n"
        "MANY\\FILE01.TXT = MANY\\FILE55.TXT\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    ExpectTrees([](TreeView& view) {
        view["A.TXT"] = view["B.TXT"];
        view["MANY/FILE55.TXT"] = view["DOCS/GUIDE.TXT"];
        view["MANY/FILE01.TXT"] = view["DOCS/GUIDE.TXT"];
    });
}

// Covers a file in the root, one in a subdirectory, two in one sector and one in a directory's
// first sector. Names that share those sectors must still be listed, since the whole view is
// compared.
TEST_P(AnyImage, RemovedFilesAreGoneFromBothTrees) {
    // FILE50 and FILE51 share a later sector of MANY; FILE00 is in its first.
    const ProgramRun run = Edit(
        "[Remove]\nA.TXT\nDOCS\\GUIDE.TXT\nMANY\\FILE50.TXT\nMANY\\FILE51.TXT\n"
        "MANY\\FILE00.TXT\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    ExpectTrees([](TreeView& view) {
        for (const char* gone :
             {"A.TXT", "DOCS/GUIDE.TXT", "MANY/FILE50.TXT", "MANY/FILE51.TXT", "MANY/FILE00.TXT"}) {
            view.erase(gone);
        }
    });
}

// Three tests on ten images make thirty cases.
INSTANTIATE_TEST_SUITE_P(Mastered, AnyImage, ::testing::ValuesIn(AllImages()), ParamName);

// The El Torito catalog as its layout has it, slot by slot.
struct Catalog {
    // One whole sector of zeros. Whatever the methods below do not set is expected to be zero on
    // the image, including everything behind the last entry.
    Bytes Bytes_ = Bytes(2048, 0);
    // Byte offset of the next free slot; the order of the calls is thus the order in the catalog.
    std::size_t Next = 0;

    // Hands out the next 32 bytes. There is no check against the end: the sector holds 64 slots,
    // and the longest catalog built here uses seven.
    std::uint8_t* Slot() {
        std::uint8_t* slot = Bytes_.data() + Next;
        Next += 32;
        return slot;
    }
    // Low byte first: the segment 0x7C0 is stored as C0 07.
    static void Put16(std::uint8_t* at, unsigned value) {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
    }
    // Copies without a terminator or a length check; the zeros already in the slot end the text.
    // An ID in the validation entry has 24 bytes before the checksum, one in a section header 28,
    // and criteria have 19.
    static void Text(std::uint8_t* at, const std::string& text) {
        std::copy(text.begin(), text.end(), at);
    }
    // Has to be the first call, as the validation entry is the catalog's first slot. Platform byte
    // 1 stays 0, which stands for BIOS.
    Catalog& Validation(const std::string& id) {
        std::uint8_t* slot = Slot();
        slot[0] = 1;
        Text(slot + 4, id);
        slot[30] = 0x55;
        slot[31] = 0xAA;
        // The checksum makes the sixteen little-endian words add up to 0 modulo 0x10000. It must
        // be computed last, while its own two bytes are still zero. With an empty ID the sum is
        // 0x0001 + 0xAA55 = 0xAA56, and 0x55AA is stored. The outer mask turns 0x10000 into 0 when
        // the sum is already a multiple.
        unsigned sum = 0;
        for (int i = 0; i < 32; i += 2) sum += slot[i] | (slot[i + 1] << 8);
        Put16(slot + 28, (0x10000 - (sum & 0xFFFF)) & 0xFFFF);
        return *this;
    }
    // Serves both the default entry, which has no criteria, and section entries. The count is in
    // units of 512 bytes, whereas the sector number counts 2048-byte sectors.
    Catalog& Entry(std::uint8_t media, unsigned segment, unsigned count, std::uint32_t sector,
                   const std::string* criteria = nullptr) {
        std::uint8_t* slot = Slot();
        slot[0] = 0x88;
        slot[1] = media;
        Put16(slot + 2, segment);
        Put16(slot + 6, count);
        // The 32-bit sector number goes in as two halves, low one first: 0x12345 becomes 45 23 01
        // 00.
        Put16(slot + 8, sector & 0xFFFF);
        Put16(slot + 10, sector >> 16);
        if (criteria != nullptr) {
            slot[12] = 1;
            Text(slot + 13, *criteria);
        }
        return *this;
    }
    Catalog& Header(bool last, unsigned entries, const std::string& id) {
        std::uint8_t* slot = Slot();
        // 0x91 marks the last section header and 0x90 says that another follows. The entry count
        // is written as given, so it has to match the number of Entry calls made after this one.
        slot[0] = last ? 0x91 : 0x90;
        Put16(slot + 2, entries);
        Text(slot + 4, id);
        return *this;
    }
};

// One boot image with the entry values it should get, and the wording that each tool has for the
// same media type.
struct DefaultCase {
    const char* Name;
    const char* Path;
    std::uint8_t Media;
    unsigned Segment;
    unsigned Count;
    const char* IsoinfoMedia;
    const char* DumpetMedia;
    const char* XorrisoEmul;
    const char* SevenZipName;
};

// Checks the catalog bytes first and then each tool's reading of them, so a failure tells whether
// the bytes or only their interpretation differ.
TEST_P(BootableImage, DefaultEntryReadsBackEverywhere) {
    const DefaultCase cases[] = {
        {"no emulation", "BOOT/NOEMUL.IMG", 0, 0, 12, "0 (No Emulation Boot)", "no emulation",
         "none", "Boot-NoEmul.img"},
        {"1.44 MB diskette", "BOOT/FLOPPY.IMG", 2, 0x7C0, 1, "2 (1.44MB Floppy)",
         "1.44MB floppy diskette emulation", "fd1.4", "Boot-1.44M.img"},
    };
    const Bytes mastered = ReadFileBytes(Image());
    for (const DefaultCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Puts the mastered image back, so the diskette case does not start from the catalog that
        // the case before it wrote.
        WriteFileBytes(Image(), mastered);
        std::string path = c.Path;
        // Definition files separate directories with backslashes: BOOT/NOEMUL.IMG is written there
        // as \BOOT\NOEMUL.IMG.
        std::replace(path.begin(), path.end(), '/', '\\');
        const ProgramRun run = Edit(
            "[Bootable]\nBootCatalogID = VARNOKT CATALOG\n"
            "BootCatalogFileName = \\BOOT\\BOOT.CAT\n"
            "DefaultBootEntry = \\" +
            path + "\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        // Looked up through the directory tree after the edit, so the entry's sector is checked
        // against a source other than the catalog itself.
        const std::uint32_t sector = FileSector(Image(), std::string("/") + c.Path);
        const std::uint32_t catalogSector = FileSector(Image(), "/BOOT/BOOT.CAT");
        const Bytes catalog = Catalog()
                                  .Validation("VARNOKT CATALOG")
                                  .Entry(c.Media, c.Segment, c.Count, sector)
                                  .Bytes_;
        EXPECT_EQ(FirstDifference(BootCatalogSector(ReadFileBytes(Image())), catalog), "");

        const std::string isoinfo = RunCommand("isoinfo -d -i " + Quote(Image())).Output;
        char hex[128];
        std::snprintf(hex, sizeof hex, "%X", c.Segment);
        EXPECT_EQ(LineAfter(isoinfo, "El Torito VD version 1 found, boot catalog is in sector "),
                  std::to_string(catalogSector))
            << isoinfo;
        // The label takes in the opening quote, which leaves the closing one in the expected
        // value.
        EXPECT_EQ(LineAfter(isoinfo, "    ID '"), "VARNOKT CATALOG'") << isoinfo;
        EXPECT_EQ(LineAfter(isoinfo, "        Boot media "), c.IsoinfoMedia) << isoinfo;
        EXPECT_EQ(LineAfter(isoinfo, "        Load segment "), hex) << isoinfo;
        // isoinfo prints the count in hexadecimal without a prefix, so 12 is expected as "C".
        std::snprintf(hex, sizeof hex, "%X", c.Count);
        EXPECT_EQ(LineAfter(isoinfo, "        Nsect "), hex) << isoinfo;
        // The same sector twice, in hex and in decimal: sector 300 would read "12C 300".
        std::snprintf(hex, sizeof hex, "%X %u", sector, sector);
        EXPECT_EQ(LineAfter(isoinfo, "        Bootoff "), hex) << isoinfo;

        const std::string dumpet = RunCommand("dumpet -i " + Quote(Image())).Output;
        EXPECT_EQ(LineAfter(dumpet, "\tID: "), "\"VARNOKT CATALOG\"") << dumpet;
        EXPECT_EQ(LineAfter(dumpet, "\tBoot Media emulation type: "), c.DumpetMedia) << dumpet;
        std::snprintf(hex, sizeof hex, "%u (0x%04x)", c.Count, c.Count);
        EXPECT_EQ(LineAfter(dumpet, "\tLoad Sectors: "), hex) << dumpet;
        std::snprintf(hex, sizeof hex, "%u (0x%08x)", sector, sector);
        EXPECT_EQ(LineAfter(dumpet, "\tLoad LBA: "), hex) << dumpet;
        EXPECT_EQ(dumpet.find("Section"), std::string::npos) << dumpet;

        const std::string xorriso =
            RunCommand("xorriso -indev " + Quote(Image()) + " -report_el_torito plain").Output;
        std::snprintf(hex, sizeof hex, "1 BIOS y %s 0x%04x 0x00 %u %u", c.XorrisoEmul, c.Segment,
                      c.Count, sector);
        // The whole list is compared, so a second boot image in the report would fail the test as
        // well.
        EXPECT_EQ(XorrisoLines(xorriso, "El Torito boot img :"), std::vector<std::string>{hex})
            << xorriso;
        EXPECT_EQ(XorrisoLines(xorriso, "El Torito img path :"),
                  std::vector<std::string>{std::string("1 /") + c.Path})
            << xorriso;
        EXPECT_EQ(XorrisoLines(xorriso, "El Torito catalog  :"),
                  std::vector<std::string>{std::to_string(catalogSector) + " 1"})
            << xorriso;

        const CommandRun pycdlib = Pycdlib("boot", Image(), Work());
        std::snprintf(hex, sizeof hex,
                      "B default indicator=88 media=%u segment=%x system=0 count=%u sector=%u\n",
                      c.Media, c.Segment, c.Count, sector);
        EXPECT_NE(pycdlib.Output.find("B validation platform=0 id=VARNOKT CATALOG\n"),
                  std::string::npos)
            << pycdlib.Output;
        EXPECT_NE(pycdlib.Output.find(hex), std::string::npos) << pycdlib.Output;
        EXPECT_NE(pycdlib.Output.find("B sections=0\n"), std::string::npos) << pycdlib.Output;

        // 7-Zip offers the boot image as a file of its own, as the firmware would load it.
        const std::string out = Work();
        ASSERT_EQ(RunCommand("7z x -tiso -y -o" + Quote(out) + " " + Quote(Image()) +
                             " '[BOOT]' >/dev/null")
                      .Status,
                  0);
        // The complete source file is expected in both cases, even for the diskette, whose load
        // count is only 1.
        EXPECT_EQ(ReadFileText(out + "/[BOOT]/" + c.SevenZipName),
                  ReadFileText(dir_.File("tree/") + c.Path));

        // The catalog is also an ordinary file in the tree, so readers must now show the rebuilt
        // sector in place of the mastered one.
        ExpectTrees([&](TreeView& view) {
            view["BOOT/BOOT.CAT"] = std::string(catalog.begin(), catalog.end());
        });
    }
}

// Two groups with three entries behind the default one. NOEMUL.IMG is used twice, so one file must
// be able to serve several entries.
TEST_P(BootableImage, BootSectionsReadBackInXorrisoAndByHand) {
    const ProgramRun run = Edit(
        "[Bootable]\nBootCatalogID = SECTIONS\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n"
        "DefaultBootEntry = \\BOOT\\NOEMUL.IMG\n"
        "BootGroup = FIRST GROUP\nBootEntry = FLOPPY CRITERIA, \\BOOT\\FLOPPY.IMG\n"
        "BootEntry = NOEMUL CRITERIA, \\BOOT\\NOEMUL.IMG\n"
        "BootGroup = SECOND GROUP\nBootEntry = PLACE, \\BOOT\\PLACE.IMG\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::uint32_t noemul = FileSector(Image(), "/BOOT/NOEMUL.IMG");
    const std::uint32_t floppy = FileSector(Image(), "/BOOT/FLOPPY.IMG");
    const std::uint32_t place = FileSector(Image(), "/BOOT/PLACE.IMG");
    const std::string floppyCriteria = "FLOPPY CRITERIA";
    const std::string noemulCriteria = "NOEMUL CRITERIA";
    const std::string placeCriteria = "PLACE";
    // Section entries carry the media type with bits 6 and 7 set.
    const Bytes catalog = Catalog()
                              .Validation("SECTIONS")
                              .Entry(0, 0, 12, noemul)
                              .Header(false, 2, "FIRST GROUP")
                              .Entry(0xC2, 0x7C0, 1, floppy, &floppyCriteria)
                              .Entry(0xC0, 0, 12, noemul, &noemulCriteria)
                              .Header(true, 1, "SECOND GROUP")
                              .Entry(0xC0, 0, 4, place, &placeCriteria)
                              .Bytes_;
    EXPECT_EQ(FirstDifference(BootCatalogSector(ReadFileBytes(Image())), catalog), "");

    const std::string xorriso =
        RunCommand("xorriso -indev " + Quote(Image()) + " -report_el_torito plain").Output;
    // The media column is text because xorriso names the default entry's type but shows a section
    // entry's media byte as raw hex, such as 0xc2.
    const auto line = [](int n, const char* emul, unsigned segment, unsigned count,
                         std::uint32_t sector) {
        char text[96];
        std::snprintf(text, sizeof text, "%d BIOS y %s 0x%04x 0x00 %u %u", n, emul, segment, count,
                      sector);
        return std::string(text);
    };
    EXPECT_EQ(
        XorrisoLines(xorriso, "El Torito boot img :"),
        (std::vector<std::string>{line(1, "none", 0, 12, noemul), line(2, "0xc2", 0x7C0, 1, floppy),
                                  line(3, "0xc0", 0, 12, noemul), line(4, "0xc0", 0, 4, place)}))
        << xorriso;
    EXPECT_EQ(XorrisoLines(xorriso, "El Torito img path :"),
              (std::vector<std::string>{"1 /BOOT/NOEMUL.IMG", "2 /BOOT/FLOPPY.IMG",
                                        "3 /BOOT/NOEMUL.IMG", "4 /BOOT/PLACE.IMG"}))
        << xorriso;

    // isoinfo reads the default entry of a catalog with sections as well.
    const std::string isoinfo = RunCommand("isoinfo -d -i " + Quote(Image())).Output;
    EXPECT_EQ(LineAfter(isoinfo, "        Nsect "), "C") << isoinfo;
    const std::string dumpet = RunCommand("dumpet -i " + Quote(Image())).Output;
    EXPECT_EQ(LineAfter(dumpet, "\tSection Entries: "), "1") << dumpet;
    EXPECT_NE(dumpet.find("\tID: \"FIRST GROUP\"\n"), std::string::npos) << dumpet;

    // The closing argument leaves the pycdlib readers out of the comparison; the check after it
    // shows what they report.
    ExpectTrees(
        [&](TreeView& view) {
            view["BOOT/BOOT.CAT"] = std::string(catalog.begin(), catalog.end());
        },
        true);
    // pycdlib takes the media byte of a section entry, whose bits 6 and 7 are set, for
    // an unknown media type and opens nothing.
    EXPECT_NE(Pycdlib("iso", Image(), Work()).Output.find("Invalid El Torito boot media type"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mastered, BootableImage, ::testing::ValuesIn(BootableImages), ParamName);

// Without a spare descriptor sector a boot record would push the terminator out of the
// set: the run is refused and the image stays as it was, readable by every reader.
TEST_P(NoSpareImage, BootableIsRefusedAndTheImageStaysReadable) {
    // Paths from the root, and without the leading backslash.
    for (const char* paths :
         {"BootCatalogFileName = \\A.TXT\nDefaultBootEntry = \\BOOT\\PLACE.IMG\n",
          "BootCatalogFileName = A.TXT\nDefaultBootEntry = BOOT\\PLACE.IMG\n"}) {
        SCOPED_TRACE(paths);
        // The volume label in the same definition file is a valid edit ahead of the refused one.
        // It must not reach the image either, which shows that a refused run writes none of its
        // edits.
        const ProgramRun run =
            Edit(std::string("[Identification]\nVolumeLabel = CHANGED\n[Bootable]\n") + paths);
        EXPECT_EQ(run.Status, 5) << run.Console;
        EXPECT_NE(run.Console.find("Error: No room for Volume Descriptors Terminator\n"),
                  std::string::npos)
            << run.Console;
        // Because the image must be byte for byte the mastered one, the second spelling of the
        // paths can run on it without restoring anything.
        EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), original_), "");
    }
    ExpectTrees([](TreeView&) {});
    EXPECT_EQ(RunCommand("isoinfo -d -i " + Quote(Image())).Output.find("CHANGED"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mastered, NoSpareImage, ::testing::ValuesIn(NoSpareImages), ParamName);

}  // namespace
}  // namespace varnokt::test
