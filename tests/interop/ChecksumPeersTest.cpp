// The MD5 that implantisomd5 implants, checked by checkisomd5 after each kind of edit, on
// images that genisoimage and xorriso (as mkisofs) mastered and on a UDF bridge: a sum
// that held still holds; one that did not keeps failing; Checksums = No leaves it.
// checkisomd5 fails on images of a few hundred sectors even straight after the implant,
// so the tree carries a few megabytes.

#include <gtest/gtest.h>

#include <string>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

const Mastering Images[] = {
    {"GenisoimageRockRidgeJoliet", "genisoimage", "-R -J", true, false, false},
    {"XorrisoAsMkisofs", "xorriso", "-R -J", true, false, false},
    {"GenisoimageUdf", "genisoimage", "-J -udf", true, false, true},
};

constexpr std::size_t FieldAt = 16 * 2048 + 883;

std::string FieldOf(const std::string& image) {
    const Bytes bytes = ReadFileBytes(image);
    return std::string(bytes.begin() + FieldAt, bytes.begin() + FieldAt + 512);
}

bool Passes(const std::string& image, std::string& output) {
    const CommandRun check = RunCommand("checkisomd5 --verbose " + Quote(image));
    output = check.Output;
    return check.Status == 0 && check.Output.find("the result is: PASS") != std::string::npos;
}

class ImplantedImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_TOOL("implantisomd5", "isomd5sum");
        VARNOKT_REQUIRE_TOOL("checkisomd5", "isomd5sum");
        const std::string tree = dir_.File("tree");
        MakeTree(tree);
        // Bytes of their own in every sector, some megabytes of them.
        std::string big;
        for (int k = 0; big.size() < 5u << 20; ++k)
            big += "sector data " + std::to_string(k) + "\n";
        WriteFileText(tree + "/BIG.DAT", big);
        const CommandRun master = Master(GetParam(), tree, dir_.File("master.iso"));
        ASSERT_EQ(master.Status, 0) << master.Output;
        const CommandRun implant = RunCommand("implantisomd5 " + Quote(dir_.File("master.iso")));
        ASSERT_EQ(implant.Status, 0) << implant.Output;
        std::string output;
        ASSERT_TRUE(Passes(dir_.File("master.iso"), output)) << "before any edit:\n" << output;
        WriteFileText(dir_.File("guide.new"), "a new guide, shorter than the old one\n");
    }
    // The program on a fresh copy of the implanted image; its console.
    std::string Edit(const std::string& def, const std::string& name, int status = 0) {
        const std::string image = dir_.File(name + ".iso");
        WriteFileBytes(image, ReadFileBytes(dir_.File("master.iso")));
        WriteFileText(dir_.File(name + ".def"), def);
        const ProgramRun run = RunProgram({image, dir_.File(name + ".def")});
        EXPECT_EQ(run.Status, status) << run.Console;
        return run.Console;
    }
    TempDir dir_;
};

const char* const Label = "[Identification]\nVolumeLabel = EDITED\n";

// Every edit, journaled and not: checkisomd5 says PASS, and the line that says so is in
// the manual.
TEST_P(ImplantedImage, EveryEditLeavesTheSumHolding) {
    const std::string manual = ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/man/varnokt.1");
    const struct {
        const char* Name;
        std::string Def;
    } edits[] = {
        {"label", Label},
        {"label-nojournal", std::string(Label) + "[Options]\nJournal = No\n"},
        {"replace", "[Replace]\nDOCS\\GUIDE.TXT = guide.new\n"},
        {"replace-nojournal", "[Replace]\nDOCS\\GUIDE.TXT = guide.new\n[Options]\nJournal = No\n"},
        {"remove", "[Remove]\nB.TXT\n"},
        {"links", "[Links]\nA.TXT = DOCS\\GUIDE.TXT\n"},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.Name);
        const std::string console = Edit(edit.Def, edit.Name);
        const std::string line = "*** Implanted MD5 updated (";
        const auto at = console.find(line);
        ASSERT_NE(at, std::string::npos) << console;
        EXPECT_EQ(console.substr(console.find(')', at) + 1, 1), "\n");
        EXPECT_NE(manual.find("*** Implanted MD5 updated (\\fIn\\fP MiB read)"), std::string::npos);
        std::string output;
        EXPECT_TRUE(Passes(dir_.File(std::string(edit.Name) + ".iso"), output)) << output;
        EXPECT_NE(FieldOf(dir_.File(std::string(edit.Name) + ".iso")),
                  FieldOf(dir_.File("master.iso")));
    }
}

// Damage from before the run (a byte of BIG.DAT's data, far from the field): the sum is
// not made to cover it, and the warning says why.
TEST_P(ImplantedImage, ImageDamagedBeforeTheEditKeepsItsFailingSum) {
    const std::string master = dir_.File("master.iso");
    Bytes bytes = ReadFileBytes(master);
    const std::size_t at = static_cast<std::size_t>(FileSector(master, "/BIG.DAT")) * 2048 + 4000;
    bytes.at(at) ^= 0x20;
    WriteFileBytes(master, bytes);
    const std::string field = FieldOf(master);
    const std::string console = Edit(Label, "damaged");
    EXPECT_NE(console.find("*** Warning: Implanted MD5 left as it was: it did not match the "
                           "image, which was damaged before the edit\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(FieldOf(dir_.File("damaged.iso")), field);
    std::string output;
    EXPECT_FALSE(Passes(dir_.File("damaged.iso"), output)) << output;
}

// Checksums = No: the field as it was, which the edit has made false.
TEST_P(ImplantedImage, ChecksumsNoLeavesTheFieldAlone) {
    const std::string console = Edit(std::string(Label) + "[Options]\nChecksums = No\n", "left");
    EXPECT_EQ(console.find("Implanted MD5"), std::string::npos) << console;
    EXPECT_EQ(FieldOf(dir_.File("left.iso")), FieldOf(dir_.File("master.iso")));
    std::string output;
    EXPECT_FALSE(Passes(dir_.File("left.iso"), output)) << output;
}

// The header dump names the sum without reading the image.
TEST_P(ImplantedImage, HeaderDumpNamesTheSum) {
    const ProgramRun run = RunProgram({dir_.File("master.iso"), "HdrDump", dir_.File("dump.log")});
    EXPECT_EQ(run.Status, 10) << run.Console;
    EXPECT_NE(ReadFileText(dir_.File("dump.log"))
                  .find("*** Checksums the image carries (not checked): implanted MD5 with "
                        "fragment sums\n"),
              std::string::npos);
}

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Mastered, ImplantedImage, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
