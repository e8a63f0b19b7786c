// Writes the seed corpora of the fuzz targets: images from the test image builder, and
// images made by mastering tools given on the command line (fuzz/make-seeds.sh). The
// system area (sectors 0 to 15) is left out of every image: the program finds sector 16
// at file position 0 as well, and the seeds stay small.
//
//     varnokt_fuzz_seeds <corpus dir> [<tool image> <DEF file> ...]

#include <cstdio>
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

TestImage WithFiles(TestImage image) {
    image.File("BOOT.CAT", Bytes(2048, 0)).File("BOOT.IMG", Bytes(2048, 0x90));
    for (int i = 0; i < 4; ++i) image.File("DIR\\FILE" + std::to_string(i) + ".TXT", "data");
    return image.File("A.TXT", "a").File("B.TXT", "b");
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
        {"pj-noterm", WithFiles(TestImage().Primary().Joliet()),
         "[Identification]\nVolumeLabel = L\n[Remove]\nA.TXT\n"},
        // The enhanced descriptor of ISO 9660:1999 and another supplementary one, kept.
        {"pejstt",
         WithFiles(
             TestImage().Primary().Descriptor(2, 2).Joliet().Descriptor(2).Terminator().Terminator()),
         EditAll},
        // A grown image: the first session's descriptors behind the terminator.
        {"ptjt-grown", WithFiles(TestImage().Primary().Terminator().Joliet().Terminator()), EditAll},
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
        "\xEF\xBB\xBF[Identification]\nVolumeLabel = \xD0\x94\xD0\xB8\xD1\x81\xD0\xBA caf\xC3\xA9\n"
        "VolumLabel = x\n[Identifcation]\n",
    };
    for (std::size_t i = 0; i < defs.size(); ++i) {
        WriteFileText(out + "/def/def" + std::to_string(i), defs[i]);
    }
    return 0;
}
