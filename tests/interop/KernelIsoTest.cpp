// The ISO 9660 side of edited images through the Linux kernel's isofs driver, in QEMU:
// its plain ISO 9660, Joliet and Rock Ridge views of one image.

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

TEST(KernelIsoTest, EveryTreeOfTheKernelShowsTheEdits) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_KERNEL();
    TempDir dir;
    const std::string tree = dir.File("tree");
    // The paths are upper case because they also serve as the expected result, which is compared
    // with normalised names.
    const std::map<std::string, std::string> files = {{"A.TXT", "first file\n"},
                                                      {"B.TXT", "second file, longer\n"},
                                                      {"DOCS/GUIDE.TXT", "guide\n"},
                                                      {"DOCS/KEEP.TXT", "kept\n"}};
    for (const auto& [path, bytes] : files) {
        fs::create_directories(fs::path(tree + "/" + path).parent_path());
        WriteFileText(tree + "/" + path, bytes);
    }
    const std::string image = dir.File("image.iso");
    // The emptied environment and a temporary HOME keep the caller's locale and personal
    // genisoimage settings out of the image.
    ASSERT_EQ(RunCommand("env -i PATH=/usr/bin:/bin HOME=" + Quote(dir.Path()) +
                         " LC_ALL=C.UTF-8 TZ=UTC genisoimage -quiet -J -R -o " + Quote(image) +
                         " " + Quote(tree))
                  .Status,
              0);
    // After the edit A.TXT must show the content of B.TXT, and one of the two files in DOCS must
    // be gone.
    WriteFileText(dir.File("edit.def"), "[Links]\nA.TXT = B.TXT\n[Remove]\nDOCS\\GUIDE.TXT\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;

    std::map<std::string, std::string> expected = files;
    expected.erase("DOCS/GUIDE.TXT");
    expected["A.TXT"] = files.at("B.TXT");
    // The driver prefers Rock Ridge, then Joliet, so each tree is reached by switching off those
    // ahead of it; no options leaves Rock Ridge.
    const struct {
        const char* Name;
        const char* Options;
    } views[] = {
        {"ISO 9660", "norock,nojoliet"},
        {"Joliet", "norock"},
        {"Rock Ridge", ""},
    };
    for (const auto& view : views) {
        SCOPED_TRACE(view.Name);
        // Sharing the work directory lets the three boots use one initramfs.
        const KernelView read = ReadWithKernel(image, "iso9660", view.Options, dir.Path());
        ASSERT_TRUE(read.Mounted) << read.Console;
        // Whole maps are compared, so a removed file that still shows, a lost neighbour and wrong
        // bytes all fail.
        EXPECT_EQ(Normalised(read.Files), expected) << read.Console;
    }
}

}  // namespace
}  // namespace varnokt::test
