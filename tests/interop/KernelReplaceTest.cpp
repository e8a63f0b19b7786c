// [Replace] through the Linux kernel's isofs and udf drivers, in QEMU: every view of a
// bridge image mastered with Joliet and Rock Ridge shows the new content.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "interop/Kernel.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

TEST(KernelReplaceTest, EveryTreeOfTheKernelShowsTheNewContent) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_KERNEL();
    TempDir dir;
    const std::string tree = dir.File("tree");
    // Just over 5000 bytes fill three blocks of 2048. Each line carries its own offset, so no two
    // are alike and a misplaced or stale block shows in the comparison.
    std::string guide;
    while (guide.size() < 5000)
        guide += "the old guide, line " + std::to_string(guide.size()) + "\n";
    const std::map<std::string, std::string> files = {{"A.TXT", "first file\n"},
                                                      {"B.TXT", "second file, longer\n"},
                                                      {"DOCS/GUIDE.TXT", guide},
                                                      {"DOCS/KEEP.TXT", "kept\n"}};
    for (const auto& [path, bytes] : files) {
        fs::create_directories(fs::path(tree + "/" + path).parent_path());
        WriteFileText(tree + "/" + path, bytes);
    }
    const std::string image = dir.File("image.iso");
    // One mastering run gives the image all four trees, each with its own records of a file's
    // place and length, which the edit has to keep in step.
    ASSERT_EQ(RunCommand("env -i PATH=/usr/bin:/bin HOME=" + Quote(dir.Path()) +
                         " LC_ALL=C.UTF-8 TZ=UTC genisoimage -quiet -J -R -udf -o " + Quote(image) +
                         " " + Quote(tree))
                  .Status,
              0);
    // Just over 2500 bytes need two blocks where the old guide took three, so this replacement
    // shrinks the file across a block boundary.
    std::string newGuide;
    while (newGuide.size() < 2500)
        newGuide += "the new guide " + std::to_string(newGuide.size()) + "\n";
    WriteFileText(dir.File("guide.new"), newGuide);
    // The empty replacement covers a length of zero, while the one for B.TXT grows the file from
    // 20 to 37 bytes within a single block.
    WriteFileText(dir.File("a.new"), "");
    WriteFileText(dir.File("b.new"), "a new second file, of another length\n");
    WriteFileText(dir.File("edit.def"),
                  "[Replace]\nDOCS\\GUIDE.TXT = guide.new\nA.TXT = a.new\nB.TXT = b.new\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    // Checked apart from the status, so that a warning in an otherwise successful run fails the
    // test as well.
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;

    std::map<std::string, std::string> expected = files;
    expected["DOCS/GUIDE.TXT"] = newGuide;
    expected["A.TXT"] = "";
    expected["B.TXT"] = "a new second file, of another length\n";
    // The mount options pick the tree within isofs; the last row goes through the udf driver and
    // so reads the other file system of the same bridge image.
    const struct {
        const char* Name;
        const char* Type;
        const char* Options;
    } views[] = {
        {"ISO 9660", "iso9660", "norock,nojoliet"},
        {"Joliet", "iso9660", "norock"},
        {"Rock Ridge", "iso9660", ""},
        {"UDF", "udf", ""},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.Name);
        const KernelView read = ReadWithKernel(image, view.Type, view.Options, dir.Path());
        ASSERT_TRUE(read.Mounted) << read.Console;
        // The emptied A.TXT must still be listed, with no bytes: an absent entry would differ from
        // the expected map.
        EXPECT_EQ(Normalised(read.Files), expected) << read.Console;
    }
}

}  // namespace
}  // namespace varnokt::test
