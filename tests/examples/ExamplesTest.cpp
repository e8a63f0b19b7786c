// Every shipped example DEF file, run on a copy of the shipped image: each must still
// work and leave its edit where readers see it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

using namespace std::string_literals;

const std::string Examples = std::string(VARNOKT_SOURCE_DIR) + "/examples";
// The whole contents of /DOCS/GUIDE.TXT and, below, /README.TXT in sample.iso. Extractions are
// compared with them byte for byte, newline included, so a changed sample needs changed texts
// here.
const std::string GuideText = "A second file, in a subdirectory.\n";
const std::string ReadmeText = "Varnokt sample image. Edit a copy of it, never the original.\n";

// What isoinfo shows of the edited copy.
struct Peer {
    std::string Image;
    // Options go into the command as they are, while the image path is quoted. A failed isoinfo is
    // not reported here; it shows as output that lacks the expected text.
    [[nodiscard]] std::string Show(const std::string& options) const {
        return RunCommand("isoinfo " + options + " -i " + Quote(Image)).Output;
    }
    // ISO 9660 names end in a version such as ;1, and an unquoted semicolon would end the command
    // in a shell.
    [[nodiscard]] std::string Extract(const std::string& options, const std::string& path) const {
        return Show(options + " -x " + Quote(path));
    }
};

// Takes bytes by logical sector: sector 16, byte 813 is file offset 16 * 2048 + 813 = 33581. The
// range must lie inside the image. Zero bytes stay in the result because it is built from
// iterators, not from a C string.
std::string Text(const Bytes& image, std::uint32_t sector, std::size_t at, std::size_t size) {
    const std::size_t from = std::size_t{sector} * 2048 + at;
    return {image.begin() + static_cast<std::ptrdiff_t>(from),
            image.begin() + static_cast<std::ptrdiff_t>(from + size)};
}

std::uint32_t Le32(const Bytes& image, std::size_t at) {
    // The top byte is widened before its shift: as a promoted int, a value of 80h or more would be
    // shifted into the sign bit.
    return image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
           std::uint32_t{image[at + 3]} << 24;
}

void ExpectLabels(const Peer& peer, const std::string& label) {
    // The newline in the pattern ends the label, so a longer label that merely begins with the
    // expected one does not match.
    EXPECT_NE(peer.Show("-d").find("Volume id: " + label + "\n"), std::string::npos)
        << peer.Show("-d");
    EXPECT_NE(peer.Show("-J -d").find("Volume id: " + label + "\n"), std::string::npos)
        << peer.Show("-J -d");
}

void ExpectGuideGone(const Peer& peer) {
    for (const char* tree : {"-l", "-J -l"}) {
        const std::string listing = peer.Show(tree);
        EXPECT_EQ(listing.find("GUIDE.TXT"), std::string::npos) << listing;
        // README.TXT must still be listed; otherwise an empty listing would pass as a removed
        // guide.
        EXPECT_NE(listing.find("README.TXT"), std::string::npos) << listing;
    }
}

// The catalog that the boot record in sector 17 points at, and its section slots.
void ExpectCatalog(const Bytes& image, const std::string& id, bool sections) {
    // Byte 71 is a catalog pointer only in a boot record with this identifier, hence the fatal
    // assertion. The explicit length of 30 is needed because the literal starts with a zero byte.
    ASSERT_EQ(Text(image, 17, 0, 30), std::string("\0CD001\1EL TORITO SPECIFICATION", 30));
    const std::uint32_t catalog = Le32(image, 17 * 2048 + 71);
    ASSERT_LT((catalog + 1) * 2048, image.size());
    EXPECT_EQ(Text(image, catalog, 4, id.size()), id);
    EXPECT_EQ(Text(image, catalog, 32, 2), "\x88\x00"s);  // default entry, no emulation
    if (sections) {
        // Catalog entries are 32 bytes: validation at 0, default at 32, section header at 64, its
        // entry at 96. The header reads 91h for the last header, platform 0, then a little-endian
        // count of 1.
        EXPECT_EQ(Text(image, catalog, 64, 4 + 12), "\x91\x00\x01\x00SAMPLE GROUP"s);
        EXPECT_EQ(Text(image, catalog, 96, 2), "\x88\xc0"s);
        EXPECT_EQ(Text(image, catalog, 96 + 13, 12), "SAMPLE ENTRY");
    } else {
        // A zeroed slot behind the default entry means that no section header follows.
        EXPECT_EQ(Text(image, catalog, 64, 32), std::string(32, '\0'));
    }
}

struct Example {
    const char* Def;
    std::function<void(const Peer&, const Bytes&)> Check;
    const char* Image = "sample.iso";
};

// GoogleTest finds this through the namespace of Example; without it, a failure would print the
// parameter as raw bytes.
void PrintTo(const Example& example, std::ostream* out) {
    *out << example.Def;
}

const std::vector<Example>& AllExamples() {
    static const std::vector<Example> examples = {
        {"identification.def",
         [](const Peer& peer, const Bytes& image) {
             ExpectLabels(peer, "EDITED_SAMPLE");
             EXPECT_NE(peer.Show("-d").find("Publisher id: Varnokt developers\n"),
                       std::string::npos);
             EXPECT_EQ(Text(image, 16, 813, 17), "2026122210000000"s + '\0');
         }},
        {"bootable.def",
         [](const Peer& peer, const Bytes& image) {
             EXPECT_NE(peer.Show("-d").find("ID 'VARNOKT SAMPLE'"), std::string::npos)
                 << peer.Show("-d");
             ExpectCatalog(image, "VARNOKT SAMPLE", true);
         }},
        {"links.def",
         [](const Peer& peer, const Bytes&) {
             EXPECT_EQ(peer.Extract("", "/README.TXT;1"), GuideText);
             EXPECT_EQ(peer.Extract("-J", "/README.TXT"), GuideText);
             EXPECT_EQ(peer.Extract("", "/DOCS/GUIDE.TXT;1"), GuideText);
         }},
        {"remove.def",
         [](const Peer& peer, const Bytes&) {
             ExpectGuideGone(peer);
             EXPECT_EQ(peer.Extract("", "/README.TXT;1"), ReadmeText);
         }},
        {"replace.def",
         [](const Peer& peer, const Bytes&) {
             const std::string text = ReadFileText(Examples + "/replace-readme.txt");
             EXPECT_EQ(peer.Extract("", "/README.TXT;1"), text);
             EXPECT_EQ(peer.Extract("-J", "/README.TXT"), text);
             EXPECT_EQ(peer.Extract("", "/DOCS/GUIDE.TXT;1"), GuideText);
         }},
        {"combined.def",
         [](const Peer& peer, const Bytes& image) {
             ExpectLabels(peer, "COMBINED_SAMPLE");
             EXPECT_EQ(Text(image, 16, 830, 17), "2026122200000000"s + '\0');
             ExpectCatalog(image, std::string(24, '\0'), false);
             ExpectGuideGone(peer);
             // [Links] runs before [Remove]: the name keeps the removed file's data.
             EXPECT_EQ(peer.Extract("", "/README.TXT;1"), GuideText);
             EXPECT_EQ(peer.Extract("-J", "/README.TXT"), GuideText);
         }},
        {"kickstart.def",
         [](const Peer& peer, const Bytes& image) {
             const std::string answers = ReadFileText(Examples + "/kickstart-ks.cfg");
             const std::string menu = ReadFileText(Examples + "/kickstart-isolinux.cfg");
             EXPECT_EQ(peer.Extract("", "/KS.CFG;1"), answers);
             EXPECT_EQ(peer.Extract("-J", "/ks.cfg"), answers);
             EXPECT_EQ(peer.Extract("-R", "/ks.cfg"), answers);
             EXPECT_EQ(peer.Extract("-R", "/isolinux/isolinux.cfg"), menu);
             EXPECT_EQ(peer.Extract("-J", "/isolinux/isolinux.cfg"), menu);
             EXPECT_NE(menu.find("inst.ks=cdrom:/ks.cfg"), std::string::npos);
             EXPECT_EQ(image.size(), ReadFileBytes(Examples + "/installer.iso").size());
         },
         "installer.iso"},
    };
    return examples;
}

class ExamplesTest : public ::testing::TestWithParam<Example> {};

TEST_P(ExamplesTest, EditsACopyOfTheSample) {
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    TempDir dir;
    const Peer peer{dir.File(GetParam().Image)};
    WriteFileBytes(peer.Image, ReadFileBytes(Examples + "/" + GetParam().Image));
    const ProgramRun run =
        RunProgram({peer.Image, Examples + "/" + GetParam().Def, dir.File("edit.log")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
    GetParam().Check(peer, ReadFileBytes(peer.Image));
}

INSTANTIATE_TEST_SUITE_P(Shipped, ExamplesTest, ::testing::ValuesIn(AllExamples()),
                         [](const ::testing::TestParamInfo<Example>& param) {
                             // Test names may not contain a dot: links.def becomes links. The part
                             // before the first dot must be unique among the examples.
                             const std::string def = param.param.Def;
                             return def.substr(0, def.find('.'));
                         });

// A new example without a case above would rot unseen.
TEST(ExamplesListTest, EveryShippedDefFileIsRun) {
    std::set<std::string> shipped, tested;
    for (const auto& entry : std::filesystem::directory_iterator(Examples)) {
        if (entry.path().extension() == ".def") shipped.insert(entry.path().filename().string());
    }
    for (const Example& example : AllExamples()) tested.insert(example.Def);
    // Equality of the sets catches both a file without a case and a case whose file is gone,
    // whatever order the directory is listed in.
    EXPECT_EQ(shipped, tested);
}

}  // namespace
}  // namespace varnokt::test
