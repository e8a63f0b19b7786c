// The header dump of the shipped example, compared with the report checked by hand.

#include <gtest/gtest.h>

#include <string>

#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// The shipped example, mastered by genisoimage with Joliet and a no-emulation boot
// image: its whole report, checked by hand against isoinfo and the bytes once. The
// Windows build (label wine) must write the same report.
TEST(GoldenReportTest, ReportsTheShippedExampleExactly) {
    if (Win32Program() != nullptr) VARNOKT_REQUIRE_WIN32_TOOLS();
    TempDir dir;
    const std::string image = dir.File("sample.iso");
    WriteFileBytes(image, ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
    const ProgramRun run = RunProgram({image, "HdrDump", dir.File("DUMP.LOG")});
    ASSERT_EQ(run.Status, 10);
    EXPECT_EQ(ReadProgramText(dir.File("DUMP.LOG")),
              ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/tests/data/sample-hdrdump.log"));
}

}  // namespace
}  // namespace varnokt::test
