// A replacement large enough to go past the room for kept sectors, in a whole run with a
// journal: the journal's records, found by the kept-sector table's runs, give the run
// without a journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

// A [Replace] of 700 sectors goes past the room for kept sectors and into a run of the
// journal's records; a boot image of 300 sectors replaced behind it is read back from the
// journal's records by the boot catalog built in the same run, whose boot info table
// sums it and goes into its first sector: the image, console and log are those of the
// same run without a journal.
TEST(JournaledReplaceTest, ALargeReplacementThroughTheJournalIsTheRunWithoutIt) {
    const auto pattern = [](std::size_t size, std::size_t period) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % period + 3);
        return bytes;
    };
    TestImage built = TestImage()
                          .Primary()
                          .BootRecord()
                          .Joliet()
                          .Terminator()
                          .File("BOOT.CAT", Bytes(2048, 0))
                          .File("BIG.DAT", pattern(700 * 2048, 253))
                          .File("BOOT.IMG", Bytes(300 * 2048, 0x90))
                          .File("Z.TXT", "z");
    const Bytes image = built.FileBytes();
    TempDir dir;
    const Bytes big = pattern(650 * 2048 + 17, 239);
    const Bytes boot = pattern(290 * 2048 + 100, 241);
    WriteFileBytes(dir.File("new.bin"), big);
    WriteFileBytes(dir.File("boot.bin"), boot);
    const std::string edit =
        "[Replace]\nBIG.DAT = new.bin\nBOOT.IMG = boot.bin\n[Bootable]\n"
        "BootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\nBootInfoTable = Yes\n";
    const RunResult journaled = RunOnCopy(dir, "journaled", image, edit);
    ASSERT_EQ(journaled.Code, ResultCode::Ok) << journaled.Console;
    const RunResult direct = RunOnCopy(dir, "direct", image, edit + "[Options]\nJournal = No\n");
    ExpectSameRun(journaled, direct);
    // The new content, and the boot image's behind its boot info table (bytes 8 to 63).
    const auto at = [&](const char* path) {
        return journaled.Image.begin() +
               static_cast<std::ptrdiff_t>(built.PositionOf(built.ExtentOf(path), 0));
    };
    EXPECT_TRUE(std::equal(big.begin(), big.end(), at("BIG.DAT")));
    EXPECT_TRUE(std::equal(boot.begin(), boot.begin() + 8, at("BOOT.IMG")));
    EXPECT_TRUE(std::equal(boot.begin() + 64, boot.end(), at("BOOT.IMG") + 64));
    EXPECT_FALSE(std::equal(boot.begin() + 8, boot.begin() + 64, at("BOOT.IMG") + 8));
}

}  // namespace
}  // namespace varnokt::test
