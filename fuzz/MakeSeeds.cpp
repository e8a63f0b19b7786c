// Writes the seed corpora of the fuzz targets: images from the test image builder, and
// images made by mastering tools given on the command line (fuzz/make-seeds.sh). The
// system area (sectors 0 to 15) is left out of every image: the program finds sector 16
// at file position 0 as well, and the seeds stay small.
//
//     varnokt_fuzz_seeds <corpus dir> [<tool image> <DEF file> ...]

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "JournalInputs.h"
#include "support/ForgedJournal.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

using namespace varnokt::test;

namespace {

const std::string EditAll =
    "[Identification]\nVolumeLabel = SEED\nCreationDate = 2026122210203000\n"
    "[Bootable]\nBootCatalogID = X\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
    "BootGroup = G\nBootEntry = C, DIR\\FILE2.TXT\n"
    "[Links]\nA.TXT = B.TXT\nDIR\\FILE1.TXT = DIR\\FILE3.TXT\n"
    "[Remove]\nDIR\\FILE0.TXT\nB.TXT\n";

// The fuzz target leaves host files "a" (empty), "b" (100 bytes) and "c" (3000 bytes)
// beside the definition file.
const std::string EditReplace =
    "[Replace]\nDIR\\FILE1.TXT = b\nA.TXT = a\nBOOT.IMG = b\n"
    "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
    "[Links]\nA.TXT = DIR\\FILE1.TXT\n";

Bytes WithoutSystemArea(const Bytes& image) {
    return image.size() > 16 * 2048 ? Bytes(image.begin() + 16 * 2048, image.end()) : image;
}

// Byte 0: the answer 'y' and a log; bytes 1 and 2 the DEF file's length.
Bytes EditInput(const std::string& def, const Bytes& image, std::uint8_t options = 4) {
    Bytes input = {options, static_cast<std::uint8_t>(def.size()),
                   static_cast<std::uint8_t>(def.size() >> 8)};
    input.insert(input.end(), def.begin(), def.end());
    input.insert(input.end(), image.begin(), image.end());
    return input;
}

UdfOptions SmallBridge(bool extended = false) {
    UdfOptions options;
    options.AnchorAt256 = false;
    if (extended) {
        options.Extended = true;
        options.Revision = 0x0201;
        options.DirectoryAds = UdfAds::Embedded;
    } else {
        options.ExtentBytes = 2048;
    }
    return options;
}

TestImage WithFiles(TestImage image) {
    image.File("BOOT.CAT", Bytes(2048, 0)).File("BOOT.IMG", Bytes(2048, 0x90));
    for (int i = 0; i < 4; ++i) image.File("DIR\\FILE" + std::to_string(i) + ".TXT", "data");
    return image.File("A.TXT", "a").File("B.TXT", "b");
}

// The files of a BIOS + UEFI hybrid: a catalog as a mastering tool leaves it, with the
// BIOS entry and an EFI section, a GRUB-sized boot image and an EFI image.
TestImage WithHybridFiles(TestImage image) {
    Bytes catalog(2048, 0);
    const std::uint8_t slots[][8] = {{0x01, 0, 0, 0, 0, 0, 0, 0},
                                     {0x88, 0, 0, 0, 0, 0, 4, 0},
                                     {0x91, 0xEF, 1, 0, 0, 0, 0, 0},
                                     {0x88, 0, 0, 0, 0, 0, 0x40, 0x0B}};
    for (std::size_t k = 0; k < std::size(slots); ++k) {
        std::copy(std::begin(slots[k]), std::end(slots[k]), catalog.begin() + 32 * k);
    }
    catalog[30] = 0x55;
    catalog[31] = 0xAA;
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < 32; i += 2)
        sum = static_cast<std::uint16_t>(sum + (catalog[i] | catalog[i + 1] << 8));
    catalog[28] = static_cast<std::uint8_t>(-sum);
    catalog[29] = static_cast<std::uint8_t>(-sum >> 8);
    image.File("BOOT.CAT", catalog)
        .File("CORE.IMG", Bytes(5000, 0x90))
        .File("EFI.IMG", Bytes(4096, 0xEF));
    for (int i = 0; i < 3; ++i) image.File("DIR\\FILE" + std::to_string(i) + ".TXT", "data");
    return image;
}

const std::string EditHybrid =
    "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = CORE.IMG\nKeepEfiBoot = Yes\n"
    "EfiBootGroup = UEFI\nEfiBootEntry = EFI.IMG\nEfiBootEntry = DIR\\FILE1.TXT\n"
    "BootInfoTable = Yes\nGrub2BootInfo = yes\nBootGroup = G\nBootEntry = C, DIR\\FILE2.TXT\n";

// Rock Ridge names (one continued in a continuation area), names that differ between
// the trees, and a file of two extents.
TestImage WithNames() {
    const auto build = [](std::uint32_t area) {
        Bytes continued = RockRidgeName("Cont", 0x01);
        const Bytes ce = Continuation(area, 0, 13);
        continued.insert(continued.end(), ce.begin(), ce.end());
        Bytes areaData = RockRidgeName("inued.txt");
        areaData.resize(2048, 0);
        return TestImage()
            .Primary()
            .Joliet()
            .Terminator()
            .RockRidge()
            .File("AREA.BIN", areaData)
            .File("Long name.txt", "long",
                  {.IsoName = TextBytes("LONG_NAM.TXT;1"),
                   .SystemUse = RockRidgeName("Long name.txt")})
            .File("Continued.txt", "continued",
                  {.IsoName = TextBytes("CONTINUE.TXT;1"), .SystemUse = continued})
            .File("BIG.BIN", "one", {.ExtraFlags = 0x80})
            .File("BIG.BIN", "two")
            .File("A.TXT", "a");
    };
    return build(build(0).ExtentOf("AREA.BIN"));
}

// The journal target's seeds: for each of its files, a whole journal of an edit as a run
// makes it (the descriptor set rewritten, the label changed, and the last sector), and the
// same laid out as the second version did; byte 0 chooses the file and has the checks
// made again, so that mutations reach the fields behind them.
void WriteJournalSeeds(const std::string& out) {
    using varnokt::fuzz::JournalImage;
    for (std::uint8_t k = 0; k < varnokt::fuzz::JournalImages; ++k) {
        const auto kind = static_cast<JournalImage>(k);
        const Bytes image = varnokt::fuzz::JournalFuzzImage(kind);
        const bool raw = kind == JournalImage::Raw;
        const std::size_t step = raw ? 2352 : 2048;
        const std::size_t sector16 =
            kind == JournalImage::NoSystemArea ? 0 : 16 * step + (raw ? 16 : 0);
        const std::size_t length = raw ? 2336 : 2048;
        ForgedJournal f;
        f.Sector16At = sector16;
        f.BytesPerSector = static_cast<std::uint32_t>(step);
        f.Room = raw ? 2336 : 2048;
        Bytes old = {'V', 'A', 'R', 'N', 'O', 'K', 'T', ' ', 'J', 'O', 'U', 'R', 'N', 'A', 'L', 0};
        old.resize(64);
        const std::size_t last = (image.size() - sector16 - length) / step + 16;
        std::uint32_t count = 0;
        for (const std::size_t sector : {std::size_t{16}, std::size_t{17}, std::size_t{18}, last}) {
            const std::size_t at = sector16 + (sector - 16) * step;
            ForgedRecord r{at, Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                     image.begin() + static_cast<std::ptrdiff_t>(at + length))};
            if (sector == 16) r.New[40] = 'Z';
            if (sector == last) std::fill_n(r.New.begin(), 2048, 0x77);
            // The descriptors the write-back puts there, though the file has none.
            const std::uint8_t head[] = {
                sector == 16 ? std::uint8_t{1} : std::uint8_t{2}, 'C', 'D', '0', '0', '1', 1};
            if (sector < 18) std::copy(std::begin(head), std::end(head), r.New.begin());
            f.Records.push_back(r);
            // The second version's record: a head of 32 bytes, the bytes in a room, 88
            // bytes of checks of the bytes it replaces.
            Bytes record(32 + f.Room + 88, 0);
            std::copy_n("SECT", 4, record.begin());
            varnokt::Put32(record.data() + 4, count++);
            varnokt::Put64(record.data() + 8, at);
            varnokt::Put32(record.data() + 16, static_cast<std::uint32_t>(length));
            std::copy(r.New.begin(), r.New.end(), record.begin() + 32);
            old.insert(old.end(), record.begin(), record.end());
        }
        varnokt::Put32(old.data() + 16, 2);
        varnokt::Put64(old.data() + 20, image.size());
        varnokt::Put32(old.data() + 36, count);
        varnokt::Put32(old.data() + 40, f.Room);
        Bytes closing(32, 0);
        std::copy_n("DONE", 4, closing.begin());
        varnokt::Put32(closing.data() + 4, count);
        old.insert(old.end(), closing.begin(), closing.end());
        const Bytes journal = ForgeJournal(f, image);
        const auto withChoice = [k](const Bytes& j) {
            Bytes input = {static_cast<std::uint8_t>(k | 4)};
            input.insert(input.end(), j.begin(), j.end());
            return input;
        };
        const std::string name = out + "/journal/file" + std::to_string(k);
        WriteFileBytes(name + "-current", withChoice(journal));
        WriteFileBytes(name + "-second", withChoice(old));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: %s <corpus dir> [<image> <DEF file> ...]\n", argv[0]);
        return 1;
    }
    const std::string out = argv[1];
    struct Seed {
        std::string Name;
        TestImage Image;
        std::string Def;
    };
    const std::vector<Seed> seeds = {
        {"pjt", WithFiles(TestImage().Primary().Joliet().Terminator()), EditAll},
        {"pbjt-udf", WithFiles(TestImage().Primary().BootRecord().Joliet().Terminator().Udf()),
         EditAll},
        {"pt-udf", WithFiles(TestImage().Primary().Terminator().Udf()),
         "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"},
        {"raw2352", WithFiles(TestImage().Primary().Joliet().Terminator().Raw(2352, 16)),
         "[Links]\nA.TXT = DIR\\FILE3.TXT\n[Remove]\nDIR\\FILE1.TXT\n"},
        // Raw sectors with valid EDC and parity, which the edits keep valid.
        {"raw2352-sealed",
         WithFiles(TestImage().Primary().Joliet().Terminator().Raw(2352, 24).Sealed()), EditAll},
        {"pj-noterm", WithFiles(TestImage().Primary().Joliet()),
         "[Identification]\nVolumeLabel = L\n[Remove]\nA.TXT\n"},
        {"pbjt-efi", WithHybridFiles(TestImage().Primary().BootRecord().Joliet().Terminator()),
         EditHybrid},
        // Whole UDF bridges, small enough for the targets: the volume right behind the
        // ISO 9660 part, its anchor in the last sector.
        {"pjt-udftree",
         WithFiles(TestImage().Primary().Joliet().Terminator()).UdfTree(SmallBridge()), EditAll},
        // A whole directory out of every tree and the path tables.
        {"pjt-udftree-rmdir",
         WithFiles(TestImage().Primary().Joliet().Terminator()).UdfTree(SmallBridge()),
         "[Remove]\nDIR\\\n"},
        {"pjt-udftree-efe",
         WithFiles(TestImage().Primary().Joliet().Terminator()).UdfTree(SmallBridge(true)),
         EditAll},
        {"pjt-names", WithNames(),
         "[Links]\nLong name.txt = A.TXT\n[Remove]\nContinued.txt\nBIG.BIN\n"
         "long_nam.txt\n"},
        // The enhanced descriptor of ISO 9660:1999 and another supplementary one, kept.
        {"pejstt",
         WithFiles(TestImage()
                       .Primary()
                       .Descriptor(2, 2)
                       .Joliet()
                       .Descriptor(2)
                       .Terminator()
                       .Terminator()),
         EditAll},
        {"pjt-replace", WithFiles(TestImage().Primary().Joliet().Terminator()), EditReplace},
        {"pjt-replace-only", WithFiles(TestImage().Primary().Joliet().Terminator()),
         "[Replace]\nDIR\\FILE1.TXT = b\nA.TXT = a\nDIR\\FILE2.TXT = c\n"},
        {"raw2352-replace", WithFiles(TestImage().Primary().Joliet().Terminator().Raw(2352, 16)),
         EditReplace},
        {"pjt-udftree-replace",
         WithFiles(TestImage().Primary().Joliet().Terminator()).UdfTree(SmallBridge()),
         EditReplace},
        {"pjt-udftree-rename",
         WithFiles(TestImage().Primary().Joliet().Terminator()).UdfTree(SmallBridge()),
         "[Rename]\nDIR = D2\nA.TXT = Z.TXT\nDIR\\FILE1.TXT = one.txt\n"},
        // A grown image: the first session's descriptors behind the terminator.
        {"ptjt-grown", WithFiles(TestImage().Primary().Terminator().Joliet().Terminator()),
         EditAll},
    };
    for (const Seed& seed : seeds) {
        const Bytes image = WithoutSystemArea(seed.Image.FileBytes());
        WriteFileBytes(out + "/read/" + seed.Name, image);
        WriteFileBytes(out + "/edit/" + seed.Name, EditInput(seed.Def, image));
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string name = std::string("tool") + std::to_string(i / 2);
        const Bytes image = WithoutSystemArea(ReadFileBytes(argv[i]));
        WriteFileBytes(out + "/read/" + name, image);
        WriteFileBytes(out + "/edit/" + name, EditInput(ReadFileText(argv[i + 1]), image));
    }
    const std::vector<std::string> defs = {
        EditAll,
        "; comment\n  [identification] ; header\nVolumeLabel = A = B\r\nSystemID=\nvolumelabel=2\n"
        "[Bootable]\nBootGroup=G\nBootEntry = crit , \\BOOT.IMG\n[Other]\n[Remove]\n\\X\\Y.TXT\n",
        std::string("[Links]\n") + std::string(300, 'k') + "=v\nx\0y=z\n[Links]\nq=r\n",
        EditHybrid + "efibootentry=\nKEEPEFIBOOT = maybe\nBootInfoTable\n",
        "\xEF\xBB\xBF[Identification]\nVolumeLabel = \xD0\x94\xD0\xB8\xD1\x81\xD0\xBA caf\xC3\xA9\n"
        "VolumLabel = x\n[Identifcation]\n",
        // Lines that end in a CR alone, repeats, dates that are none, UTF-8 without the
        // mark, a catalog for UEFI alone in the boot record's sector and load sizes.
        "[Identification]\rCreationDate = 2031\rModificationDate = 2026023024\r"
        "VolumeLabel = \xD0\x94\rvolumelabel = B\r[Bootable]\rDefaultLoadSize = 4\r"
        "EfiBootEntry = EFI.IMG\rBootGroup = G\rBootLoadSize = 4\rBootEntry = c, BOOT.IMG\r"
        "BootLoadSize =\r[Identification]\r",
    };
    for (std::size_t i = 0; i < defs.size(); ++i) {
        WriteFileText(out + "/def/def" + std::to_string(i), defs[i]);
    }
    WriteJournalSeeds(out);
    return 0;
}
