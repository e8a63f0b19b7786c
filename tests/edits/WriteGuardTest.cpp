// Crafted images whose records point into the sectors that no edit may write: the volume
// descriptor set, the sectors the geometry scan reads, a UDF volume's descriptors, and
// past the end of the image. Each run ends its section with the section's code and one
// line that names the path and the sector, and leaves the image byte for byte as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sectors/Sectors.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

// The record of `path` in each tree (or in one) takes `sector` as its extent location.
TestImage& PointAt(TestImage& image, const std::string& path, std::uint32_t sector,
                   bool jolietToo = true) {
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        if (tree == Tree::Joliet && !jolietToo) continue;
        const RecordPlace place = image.RecordOf(tree, path);
        image.Poke(place.Sector, place.Index + 2, Both32(sector));
    }
    return image;
}

// The primary tree's record of `path`, as the layout has it.
Bytes IsoRecordOf(const TestImage& image, const std::string& path) {
    const RecordPlace place = image.RecordOf(Tree::Iso, path);
    const SectorBuffer sector = image.Sectors()[place.Sector];
    const auto at = sector.begin() + place.Index;
    return Bytes(at, at + sector[place.Index]);
}

// DOCS\X in both trees, its primary-tree directory moved to `sector` of the set, where a
// copy of X's record stands at byte `at`: the lookup finds X there.
TestImage DocsIn(TestImage image, std::uint32_t sector, std::size_t at) {
    image.Dir("DOCS").File("DOCS\\X", "the data of x").File("README.TXT", "read me");
    image.Poke(sector, at, IsoRecordOf(image, "DOCS\\X"));
    return PointAt(image, "DOCS", sector, false);
}

TestImage BootFiles(TestImage image) {
    return image.File("NOEMU.BIN", Bytes(4096, 0x11)).File("BOOT.CAT", Bytes(2048, 0xCC));
}

struct Case {
    const char* Name;
    TestImage Image;
    std::string Def;
    ResultCode Code;
    std::string Line;  // the console line before the closing message
};

std::vector<Case> Cases() {
    const TestImage set = TestImage().Primary().Joliet().Terminator();
    const TestImage boot = TestImage().Primary().BootRecord().Joliet().Terminator();
    const std::string bootable =
        "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n";
    TestImage bootRecordDocs = boot;
    // The boot record read as a directory: its catalog pointer is a record of 36 bytes.
    bootRecordDocs.Poke(17, 71, Bytes{36, 0, 0, 0});
    bootRecordDocs = DocsIn(bootRecordDocs, 17, 1024);
    TestImage pastEnd = BootFiles(boot);
    pastEnd.TruncateAfter(pastEnd.ExtentOf("BOOT.CAT"));
    TestImage imagePastEnd = BootFiles(boot);
    PointAt(imagePastEnd, "NOEMU.BIN", 5000);
    TestImage udf = BootFiles(TestImage().Primary().BootRecord().Joliet().Terminator());
    udf.UdfTree();
    TestImage catalogAt17 = BootFiles(boot);
    TestImage catalogAt16 = BootFiles(boot);
    TestImage catalogAt5 = BootFiles(boot);
    TestImage tableAt18 = BootFiles(boot);
    // A file whose last sector is the anchor: the first would be written before the second
    // is found barred, unless the UDF descriptors are known before the entry is checked.
    TestImage dataOverAnchor = set;
    dataOverAnchor.File("DATA.BIN", Bytes(4096, 0x11)).UdfTree();
    PointAt(dataOverAnchor, "DATA.BIN", 255);
    return {
        {"a directory at the terminator, [Remove]", DocsIn(set, 18, 255), "[Remove]\nDOCS\\X\n",
         ResultCode::RemoveSection,
         "Error: Nothing written for DOCS\\X: sector 18 is in the volume descriptor set\n"},
        {"a directory at the terminator, [Links]", DocsIn(set, 18, 255),
         "[Links]\nDOCS\\X = README.TXT\n", ResultCode::LinksSection,
         "Error: Nothing written for DOCS\\X: sector 18 is in the volume descriptor set\n"},
        {"a directory at the boot record", bootRecordDocs, "[Remove]\nDOCS\\X\n",
         ResultCode::RemoveSection,
         "Error: Nothing written for DOCS\\X: sector 17 is in the volume descriptor set\n"},
        {"a catalog at sector 17", PointAt(catalogAt17, "BOOT.CAT", 17), bootable,
         ResultCode::BootableSection,
         "Error: Nothing written for BOOT.CAT: sector 17 is in the volume descriptor set\n"},
        {"a catalog at sector 16", PointAt(catalogAt16, "BOOT.CAT", 16), bootable,
         ResultCode::BootableSection,
         "Error: Nothing written for BOOT.CAT: sector 16 is in the volume descriptor set\n"},
        {"a catalog in the system area", PointAt(catalogAt5, "BOOT.CAT", 5), bootable,
         ResultCode::BootableSection,
         "Error: Nothing written for BOOT.CAT: sector 5 is read to find the image's sector "
         "layout\n"},
        {"a boot info table in the set", PointAt(tableAt18, "NOEMU.BIN", 18),
         bootable + "BootInfoTable = Yes\n", ResultCode::BootableSection,
         "Error: Nothing written for NOEMU.BIN: sector 18 is in the volume descriptor set\n"},
        {"a catalog past the end of the image", pastEnd, bootable, ResultCode::BootableSection,
         "Error: Nothing written for BOOT.CAT: sector " +
             std::to_string(pastEnd.ExtentOf("BOOT.CAT")) + " is past the end of the image\n"},
        {"a boot image past the end of the image", imagePastEnd, bootable + "Grub2BootInfo = Yes\n",
         ResultCode::BootableSection,
         "Error: Nothing written for NOEMU.BIN: sector 5000 is past the end of the image\n"},
        {"a catalog at a UDF anchor", PointAt(udf, "BOOT.CAT", 256), bootable,
         ResultCode::BootableSection,
         "Error: Nothing written for BOOT.CAT: sector 256 is a UDF descriptor\n"},
        {"a replaced file over a UDF anchor", dataOverAnchor, "[Replace]\nDATA.BIN = host.bin\n",
         ResultCode::ReplaceSection,
         "Error: Nothing written for DATA.BIN: sector 256 is a UDF descriptor\n"},
    };
}

TEST(WriteGuardTest, AnEditIntoAProtectedSectorIsRefusedAndWritesNothing) {
    TempDir dir;
    WriteFileBytes(dir.File("host.bin"), Bytes(3000, 0x48));  // beside the DEF file
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.Name);
        const Bytes before = c.Image.FileBytes();
        const RunResult run = RunOnCopy(dir, "guard", before, c.Def);
        EXPECT_EQ(run.Code, c.Code);
        const std::size_t closing = run.Console.rfind("Error: Error in [");
        EXPECT_TRUE(run.Image == before) << FirstDifference(run.Image, before);
        if (closing == std::string::npos || closing < 2) {
            ADD_FAILURE() << run.Console;
            continue;
        }
        const std::size_t line = run.Console.rfind('\n', closing - 2);
        EXPECT_EQ(run.Console.substr(line + 1, closing - line - 1), c.Line) << run.Console;
    }
}

// The same images edited where they may be: the guard lets the edits through.
TEST(WriteGuardTest, TheSameImagesAreEditedElsewhere) {
    TempDir dir;
    const TestImage boot = BootFiles(TestImage().Primary().BootRecord().Joliet().Terminator());
    RunResult run =
        RunOnCopy(dir, "guard", boot.FileBytes(),
                  "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = NOEMU.BIN\n"
                  "Grub2BootInfo = Yes\n");
    EXPECT_EQ(run.Code, ResultCode::Ok) << run.Console;
    const TestImage docs = DocsIn(TestImage().Primary().Joliet().Terminator(), 18, 255);
    run = RunOnCopy(dir, "guard", docs.FileBytes(), "[Remove]\nREADME.TXT\n");
    EXPECT_EQ(run.Code, ResultCode::Ok) << run.Console;
}

}  // namespace
}  // namespace varnokt::test
