// What a run reads as it finds it at a path: a [Replace] host file and the image itself.
// A FIFO, a device or an endless file ends the run at once, a file of /proc gives its
// real bytes, and a host file that changes while a journaled run reads it leaves nothing
// of its entry in the image.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// The built program, ended after 30 s: a run that would wait forever fails instead.
CommandRun RunBounded(const std::string& arguments) {
    return RunCommand("timeout 30 " + Quote(VARNOKT_BINARY) + " " + arguments);
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TestImage Image() {
    return TestImage().Primary().Joliet().Terminator().File("README.TXT", "hello");
}

TEST(HostFileTest, AHostFileThatIsNoRegularFileEndsTheRunAtOnce) {
    TempDir dir;
    const std::string image = dir.File("image.iso");
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {{dir.File("fifo"), "a FIFO"},
                                                         {"/dev/zero", "a device"}};
    for (const auto& [host, kind] : cases) {
        SCOPED_TRACE(host);
        Image().WriteTo(image);
        const Bytes before = ReadFileBytes(image);
        WriteFileText(dir.File("edit.def"), "[Replace]\nREADME.TXT = " + host + "\n");
        const CommandRun run = RunBounded(Quote(image) + " " + Quote(dir.File("edit.def")) + " " +
                                          Quote(dir.File("run.log")));
        EXPECT_EQ(run.Status, 17) << run.Output;
        const std::string warning = "*** Warning: Host file " + host + " for README.TXT is " +
                                    kind + ", not a regular file: not read\n\n";
        EXPECT_TRUE(Contains(run.Output, warning + "Error: Error in [Replace] section"))
            << run.Output;
        EXPECT_TRUE(Contains(ReadFileText(dir.File("run.log")), warning));
        EXPECT_EQ(ReadFileBytes(image), before);
    }
}

// /proc/version has no size for the system (0), and its bytes are what the file gets.
TEST(HostFileTest, AFileOfProcGivesItsRealBytes) {
    TempDir dir;
    const std::string image = dir.File("image.iso");
    const TestImage built = Image();
    built.WriteTo(image);
    WriteFileText(dir.File("edit.def"), "[Replace]\nREADME.TXT = /proc/version\n");
    const CommandRun run = RunBounded(Quote(image) + " " + Quote(dir.File("edit.def")));
    ASSERT_EQ(run.Status, 0) << run.Output;
    const Bytes version = ReadFileBytes("/proc/version");
    ASSERT_FALSE(version.empty());
    const Bytes after = ReadFileBytes(image);
    const auto at = static_cast<std::ptrdiff_t>(built.PositionOf(built.ExtentOf("README.TXT"), 0));
    EXPECT_TRUE(std::equal(version.begin(), version.end(), after.begin() + at));
}

// An image that is a device or a FIFO is not read (status 4), in a header dump as in an
// edit; nor is more than the scan's bound of an endless or sparse one.
TEST(HostFileTest, AnImageThatIsNoRegularFileOrThatHoldsNoImageEarlyEndsAtOnce) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    WriteFileText(dir.File("edit.def"), "[Remove]\nREADME.TXT\n");
    const std::string log = Quote(dir.File("run.log"));
    const struct {
        std::string Image;
        std::string Def;
        std::string Warning;
    } cases[] = {
        {"/dev/zero", "HdrDump",
         "*** Warning: ISO image file is a device: only a regular file or a block device is "
         "read\n\n"},
        {dir.File("fifo"), "HdrDump",
         "*** Warning: ISO image file is a FIFO: only a regular file or a block device is "
         "read\n\n"},
        {dir.File("fifo"), dir.File("edit.def"),
         "*** Warning: ISO image file is a FIFO: only a regular file or a block device is "
         "read\n\n"},
        {dir.File("sparse.iso"), "HdrDump",
         "*** Warning: No two volume descriptors in the first 16842752 bytes of the ISO image "
         "file: it is read no further\n\n"},
    };
    // 2 GiB of nothing: the scan once read all of it.
    { std::ofstream(dir.File("sparse.iso"), std::ios::binary); }
    std::filesystem::resize_file(dir.File("sparse.iso"), std::uintmax_t{2} << 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Image + " " + c.Def);
        const CommandRun run = RunBounded(Quote(c.Image) + " " + Quote(c.Def) + " " + log);
        EXPECT_EQ(run.Status, 4) << run.Output;
        EXPECT_TRUE(Contains(run.Output, c.Warning + "Error: Unsupported ISO image format in "))
            << run.Output;
    }
}

// A host file that changes while a journaled run writes it: the test's observer of the
// program's writes changes it at the journal's first write of records, which comes while
// the file's second megabyte is planned. The entry's sectors are taken back: the image
// is that of the entries before it, and the run ends with 17 after the warning.
std::string changingHost;
bool changeGrows = false;
void ChangeHostAtFirstRecords(const char* path, std::int64_t position, const void*, std::size_t) {
    if (changingHost.empty() || position <= 0 || !std::string(path).ends_with(".varnokt-journal"))
        return;
    if (changeGrows) {
        std::ofstream(changingHost, std::ios::binary | std::ios::app) << 'x';
    } else {
        std::filesystem::resize_file(changingHost, (std::uintmax_t{2} << 20) + 10);
    }
    changingHost.clear();
}

TEST(HostFileTest, AHostFileThatChangesWhileAJournaledRunReadsItWritesNothingOfItsEntry) {
    const std::size_t size = 3u << 20;
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const Bytes image = Image().File("BIG.BIN", Bytes(size, 0xB1)).File("Z.TXT", "z").FileBytes();
    TempDir dir;
    WriteFileText(dir.File("one.txt"), "the first entry");
    const std::string first = "[Replace]\nREADME.TXT = one.txt\n";
    const RunResult expected = RunOnCopy(dir, "first", image, first);
    ASSERT_EQ(expected.Code, ResultCode::Ok) << expected.Console;
    ASSERT_NE(expected.Image, image);
    for (const bool grows : {false, true}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        WriteFileBytes(dir.File("big.bin"), content);
        changingHost = dir.File("big.bin");
        changeGrows = grows;
        ObserveWrites(ChangeHostAtFirstRecords);
        const RunResult run = RunOnCopy(dir, "changing", image, first + "BIG.BIN = big.bin\n");
        ObserveWrites(nullptr);
        EXPECT_TRUE(changingHost.empty()) << "the host file was not changed";
        changingHost.clear();
        EXPECT_EQ(run.Code, ResultCode::ReplaceSection) << run.Console;
        EXPECT_TRUE(Contains(run.Console, "*** Warning: Host file " + dir.File("big.bin") +
                                              " for BIG.BIN " +
                                              (grows ? "holds more than" : "ends before") +
                                              " its size of 3145728 bytes\n\n"))
            << run.Console;
        EXPECT_TRUE(run.Image == expected.Image);
        EXPECT_FALSE(std::filesystem::exists(dir.File("changing.iso.varnokt-journal")));
    }
}

}  // namespace
}  // namespace varnokt::test
