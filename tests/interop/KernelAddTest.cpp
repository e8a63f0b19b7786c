// [Add] and a [Replace] that moves a file, through the Linux kernel's isofs and udf
// drivers in QEMU: the added files (one in the root, one in a subdirectory) and the moved
// one read byte for byte in every tree the kernel mounts, every other file as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "interop/Kernel.h"
#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

struct View {
    const char* Name;
    const char* Type;
    const char* Options;
};
const View IsoViews[] = {
    {"ISO 9660", "iso9660", "norock,nojoliet"},
    {"Joliet", "iso9660", "norock"},
    {"Rock Ridge", "iso9660", ""},
};

const std::string Answers = TextPattern("ks lang en_US", 4100);
const std::string Note = TextPattern("note", 700);
const std::string OldB = TextPattern("the old second file", 3000);
const std::string NewB = TextPattern("the new second file", 9000);  // five sectors, not two

class KernelAddTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileText(dir_.File("ks.cfg"), Answers);
        WriteFileText(dir_.File("note.txt"), Note);
        WriteFileText(dir_.File("b.new"), NewB);
    }
    std::string Image() const { return dir_.File("image.iso"); }
    // Masters `files` with `command` ("genisoimage -J -R"), reproducibly.
    void Master(const std::string& command, const Files& files) {
        for (const auto& [path, bytes] : files) {
            fs::create_directories(fs::path(dir_.File("tree/" + path)).parent_path());
            WriteFileText(dir_.File("tree/" + path), bytes);
        }
        const CommandRun run = RunCommand("env -i PATH=/usr/bin:/bin HOME=" + Quote(dir_.Path()) +
                                          " LC_ALL=C.UTF-8 TZ=UTC " + command + " -quiet -o " +
                                          Quote(Image()) + " " + Quote(dir_.File("tree")));
        ASSERT_EQ(run.Status, 0) << run.Output;
    }
    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }
    std::string Log() const { return ReadFileText(dir_.File("edit.log")); }
    void ExpectKernelViews(const View* views, std::size_t count, const Files& expected) {
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(views[i].Name);
            const KernelView read =
                ReadWithKernel(Image(), views[i].Type, views[i].Options, dir_.Path());
            ASSERT_TRUE(read.Mounted) << read.Console;
            EXPECT_EQ(ViewDifference(Normalised(read.Files), expected), "") << read.Messages;
        }
    }

    TempDir dir_;
};

const Files Tree = {{"A.TXT", "first file\n"},
                    {"B.TXT", OldB},
                    {"DOCS/GUIDE.TXT", TextPattern("guide", 5000)},
                    {"DOCS/KEEP.TXT", "kept\n"}};

const char* const AddAndMove =
    "[Replace]\nB.TXT = b.new\n[Add]\n\\ks.cfg = ks.cfg\nDOCS\\note.txt = note.txt\n";

Files Edited(Files files) {
    files["B.TXT"] = NewB;
    files["KS.CFG"] = Answers;
    files["DOCS/NOTE.TXT"] = Note;
    return files;
}

// Both tools leave 150 zero sectors at the volume's end: the new files and the moved one
// go there, and the image keeps its size.
TEST_F(KernelAddTest, GenisoimageAndXorrisoImages) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_KERNEL();
    for (const char* tool : {"genisoimage", "xorriso -as mkisofs"}) {
        SCOPED_TRACE(tool);
        fs::remove_all(dir_.File("tree"));
        ASSERT_NO_FATAL_FAILURE(Master(std::string(tool) + " -J -R", Tree));
        const auto size = fs::file_size(Image());
        const ProgramRun run = Edit(AddAndMove);
        ASSERT_EQ(run.Status, 0) << run.Console << Log();
        EXPECT_EQ(fs::file_size(Image()), size);
        EXPECT_NE(Log().find("old sectors from sector "), std::string::npos) << Log();
        ExpectKernelViews(IsoViews, std::size(IsoViews), Edited(Tree));
    }
}

// genisoimage's UDF partition ends with the last file's data: the padding lies outside
// it, so neither a new file nor a moved one finds room there, and the image stays as it
// was. A file removed in the same run leaves room inside the partition for the new ones,
// and with ClearRemoved its remaining sectors stay free for the move of a later run.
TEST_F(KernelAddTest, UdfBridgeGrowsOnlyInsideItsPartition) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_KERNEL();
    Files tree = Tree;
    tree["BIG.BIN"] = TextPattern("big", 16 * 2048);
    ASSERT_NO_FATAL_FAILURE(Master("genisoimage -J -R -udf", tree));
    const Bytes original = ReadFileBytes(Image());

    const ProgramRun add = Edit("[Add]\n\\ks.cfg = ks.cfg\nDOCS\\note.txt = note.txt\n");
    EXPECT_EQ(add.Status, 21) << add.Console << Log();
    EXPECT_NE(
        add.Console.find("Error: Can't add file \\ks.cfg: the UDF partition has no free run of "),
        std::string::npos)
        << add.Console;
    EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), original), "");
    const ProgramRun move = Edit("[Replace]\nB.TXT = b.new\n");
    EXPECT_NE(move.Status, 0) << move.Console << Log();
    EXPECT_NE(move.Console.find("outside the UDF partition"), std::string::npos) << move.Console;
    EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), original), "");

    const ProgramRun room = Edit(
        "[Options]\nClearRemoved = Yes\n[Remove]\nBIG.BIN\n[Add]\n\\ks.cfg = ks.cfg\n"
        "DOCS\\note.txt = note.txt\n");
    ASSERT_EQ(room.Status, 0) << room.Console << Log();
    const ProgramRun later = Edit("[Replace]\nB.TXT = b.new\n");
    ASSERT_EQ(later.Status, 0) << later.Console << Log();
    EXPECT_EQ(ReadFileBytes(Image()).size(), original.size());

    tree.erase("BIG.BIN");
    const View views[] = {IsoViews[0], IsoViews[1], IsoViews[2], {"UDF", "udf", ""}};
    ExpectKernelViews(views, std::size(views), Edited(tree));
}

}  // namespace
}  // namespace varnokt::test
