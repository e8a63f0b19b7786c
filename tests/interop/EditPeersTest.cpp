// A catalog hidden from both trees of an image that genisoimage made, rebuilt in its sector
// and read back by isoinfo and dumpet. The other edits' read-backs are in
// EditedImagesTest.cpp, on every mastering tool's images and by every reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

std::string LineAfterLabel(const std::string& report, const std::string& label) {
    const std::size_t at = report.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    return report.substr(at + label.size(), report.find('\n', at) - at - label.size());
}

class EditPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
        tree_ = dir_.File("tree");
        ASSERT_EQ(RunCommand("mkdir -p " + tree_ + "/DOCS " + tree_ +
                             "/BOOT && printf 'first file\\n' > " + tree_ +
                             "/A.TXT && printf 'second file, longer\\n' > " + tree_ +
                             "/B.TXT && printf 'guide\\n' > " + tree_ +
                             "/DOCS/GUIDE.TXT && head -c 2048 /dev/zero > " + tree_ +
                             "/BOOT/PLACE.IMG && head -c 1474560 /dev/zero > " + tree_ +
                             "/BOOT/FLOPPY.IMG")
                      .Status,
                  0);
    }
    // genisoimage with Joliet; with a placeholder boot image the set has a spare sector.
    void Master(const std::string& options) {
        ASSERT_EQ(RunCommand("TZ=Asia/Tokyo genisoimage -quiet -J " + options + " -o " + Image() +
                             " " + tree_)
                      .Status,
                  0);
    }
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }
    std::string Isoinfo(const std::string& options) {
        return RunCommand("isoinfo " + options + " -i " + Image()).Output;
    }
    std::string Image() const { return dir_.File("image.iso"); }

    TempDir dir_;
    std::string tree_;
};

// A catalog hidden from both trees, as distribution images have it: without
// BootCatalogFileName the catalog is rebuilt where the boot record points. Load sizes
// give the default entry and the BootEntry lines behind BootLoadSize the mastering
// tools' 4 units in place of the file's 59.
TEST_F(EditPeersTest, AHiddenCatalogIsRebuiltInItsSector) {
    VARNOKT_REQUIRE_TOOL("dumpet", "dumpet");
    ASSERT_EQ(RunCommand("head -c 30000 /dev/urandom > " + tree_ + "/BOOT/LOADER.BIN").Status, 0);
    Master(
        "-b BOOT/PLACE.IMG -no-emul-boot -c BOOT/BOOT.CAT -hide BOOT/BOOT.CAT "
        "-hide-joliet BOOT/BOOT.CAT");
    ASSERT_EQ(Isoinfo("-l").find("BOOT.CAT"), std::string::npos) << "the catalog is in no tree";
    const std::string before = RunCommand("dumpet -i " + Image()).Output;
    const std::string catalogAt = LineAfterLabel(Isoinfo("-d"), "boot catalog is in sector ");
    ASSERT_NE(catalogAt.rfind("<no", 0), 0u) << Isoinfo("-d");
    const ProgramRun run = Edit(
        "[Bootable]\nBootCatalogID = HIDDEN\nDefaultBootEntry = \\BOOT\\LOADER.BIN\n"
        "DefaultLoadSize = 4\nBootGroup = G\nBootEntry = whole, BOOT\\LOADER.BIN\n"
        "BootLoadSize = 4\nBootEntry = four, BOOT\\LOADER.BIN\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(LineAfterLabel(Isoinfo("-d"), "boot catalog is in sector "), catalogAt);
    const std::string dumpet = RunCommand("dumpet -i " + Image()).Output;
    EXPECT_NE(dumpet, before);
    EXPECT_NE(dumpet.find("ID: \"HIDDEN\""), std::string::npos) << dumpet;
    std::vector<std::string> counts;
    for (std::size_t at = dumpet.find("Load Sectors: "); at != std::string::npos;
         at = dumpet.find("Load Sectors: ", at + 1)) {
        counts.push_back(dumpet.substr(at + 14, dumpet.find('\n', at) - at - 14));
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"4 (0x0004)", "59 (0x003b)", "4 (0x0004)"}))
        << dumpet;
}

}  // namespace
}  // namespace varnokt::test
