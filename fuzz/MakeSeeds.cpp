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
    return 0;
}
