// A file over 4 GiB, as xorriso stores it at ISO level 3: a directory record for each
// extent. Removed, it is gone from every reader's listing; linked, it is refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

class LargeFile : public ::testing::Test {
protected:
    // A skip or a fatal failure in here keeps the test body from running, so the test can count on
    // a mastered image that all the readers accept.
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
        VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
        VARNOKT_REQUIRE_TOOL("bsdtar", "libarchive-tools");
        const std::string tree = dir_.File("tree");
        fs::create_directories(tree + "/DATA");
        WriteFileText(tree + "/DATA/SMALL.TXT", "small\n");
        WriteFileText(tree + "/OTHER.TXT", "other\n");
        // 5 GiB of holes; the image is written sparse as well.
        ASSERT_EQ(RunCommand("truncate -s 5G " + Quote(tree + "/DATA/BIG.BIN")).Status, 0);
        // An extent's length is a 32-bit number, so 5 GiB cannot fit into one and the file gets
        // several records. Piping through dd with conv=sparse leaves the zero blocks as holes
        // instead of writing them to disk.
        const CommandRun master = RunCommand(
            std::string(MasteringZone) + " xorriso -as mkisofs -quiet -iso-level 3 -R -J -o - " +
            Quote(tree) + " | dd of=" + Quote(Mastered()) + " conv=sparse bs=1M status=none");
        ASSERT_EQ(master.Status, 0) << master.Output;
        // Every reader has to cope with the unedited image first; a later "!failed" then points to
        // the edit.
        ASSERT_EQ(Listings(Mastered()).find("!failed"), std::string::npos);
    }

    std::string Mastered() const { return dir_.File("mastered.iso"); }
    std::string Image() const { return dir_.File("image.iso"); }
    // Each edit starts from the mastered image, which is kept as the reference for cmp. The sparse
    // copy avoids filling the disk with 5 GiB of zeros.
    void FreshCopy() {
        ASSERT_EQ(
            RunCommand("cp --sparse=always " + Quote(Mastered()) + " " + Quote(Image())).Status, 0);
    }
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def")});
    }
    // Every reader's listing of the image, one after the other.
    std::string Listings(const std::string& image) {
        // A reader that fails does not stop the others: it leaves a "!failed" mark for the caller
        // to look for, and its output is kept for the message.
        std::string all;
        for (const std::string command : {"isoinfo -l -i", "isoinfo -J -l -i", "isoinfo -R -l -i",
                                          "7z l -tiso", "bsdtar tf", "xorriso -indev"}) {
            std::string line = command + " " + Quote(image);
            // xorriso takes its commands after the image, so the one that lists the files is
            // appended here.
            if (command.starts_with("xorriso")) line += " -find / -exec lsdl";
            const CommandRun run = RunCommand("LC_ALL=C.UTF-8 " + line);
            if (run.Status != 0) all += "!failed " + line + ": " + run.Output;
            all += "=== " + command + "\n" + run.Output;
        }
        return all;
    }
    // How many listings name the file.
    static int Naming(const std::string& listings, const std::string& name) {
        // Counts listings and not lines, because a reader may print a line for each extent. If one
        // listing names the file twice and another once, the result is 2. The "=== " headers mark
        // where the next listing begins.
        int count = 0;
        std::size_t at = 0;
        bool inThisListing = false;
        for (std::size_t next = 0; (next = listings.find('\n', at)) != std::string::npos;
             at = next + 1) {
            const std::string line = listings.substr(at, next - at);
            if (line.starts_with("=== ")) inThisListing = false;
            if (!inThisListing && line.find(name) != std::string::npos) {
                ++count;
                inThisListing = true;
            }
        }
        return count;
    }

    TempDir dir_;
};

TEST_F(LargeFile, EveryExtentIsRemovedAndLinksAreRefused) {
    // The number of commands in Listings; a reader added there has to be counted here too.
    const int listings = 6;
    // Establishes that all readers show the file beforehand, so that a count of 0 after the
    // removal means something.
    ASSERT_EQ(Naming(Listings(Mastered()), "BIG.BIN"), listings);

    // The large file stands once on each side of the link, with both kinds of path separator.
    for (const std::string links : {"DATA/SMALL.TXT = DATA/BIG.BIN", "DATA\\BIG.BIN = OTHER.TXT"}) {
        SCOPED_TRACE(links);
        FreshCopy();
        const ProgramRun run = Edit("[Links]\n" + links + "\n");
        EXPECT_EQ(run.Status, 7);
        // The message is matched in two pieces, which leaves the separator between DATA and
        // BIG.BIN open.
        EXPECT_NE(run.Console.find("Error: Can't link file DATA"), std::string::npos)
            << run.Console;
        EXPECT_NE(run.Console.find("BIG.BIN: it is stored in several extents\n"), std::string::npos)
            << run.Console;
        // A refused link must not have written anything, so the whole image is compared with the
        // reference.
        EXPECT_EQ(RunCommand("cmp " + Quote(Mastered()) + " " + Quote(Image())).Status, 0)
            << "the image changed";
    }

    FreshCopy();
    const ProgramRun run = Edit("[Remove]\nDATA\\BIG.BIN\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string after = Listings(Image());
    EXPECT_EQ(after.find("!failed"), std::string::npos) << after;
    EXPECT_EQ(Naming(after, "BIG.BIN"), 0) << after;
    // The neighbour in the same directory must survive in every listing, which shows that only the
    // large file's records went.
    EXPECT_EQ(Naming(after, "SMALL.TXT"), listings) << after;
    // The plain ISO 9660 tree is addressed with the version number, the Joliet tree without it.
    // Reading the content shows that the remaining record still points to the right data.
    EXPECT_EQ(RunCommand("isoinfo -i " + Quote(Image()) + " -x '/DATA/SMALL.TXT;1'").Output,
              "small\n");
    EXPECT_EQ(RunCommand("isoinfo -J -i " + Quote(Image()) + " -x /DATA/SMALL.TXT").Output,
              "small\n");
    EXPECT_EQ(RunCommand("7z e -so -tiso " + Quote(Image()) + " DATA/SMALL.TXT 2>/dev/null").Output,
              "small\n");
    // Only directory sectors were written: the image keeps its holes.
    EXPECT_EQ(fs::file_size(Image()), fs::file_size(Mastered()));
}

}  // namespace
}  // namespace varnokt::test
