// The tree edits, one run after another on one image: [Rename] of a file, [Rename] of a
// directory and [Remove] of a directory (written with its trailing separator). After each
// run libcdio's iso-info lists every tree without a complaint, isoinfo -p shows the path
// tables with the directories as they now are, and udfinfo reads a bridge with no
// complaint it did not have before; after the last, the Linux kernel's isofs (plain,
// Joliet and Rock Ridge) and udf drivers in QEMU read the renamed files under their new
// names with their bytes, nothing of the removed subtree, and every other file as it was.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interop/Kernel.h"
#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// Names of 8.3 in upper case, so that every tree shows the same ones; the new names have
// the lengths of the old, as the UDF tree of a bridge needs them.
const Files Tree = {
    {"A.TXT", "first file\n"},
    {"B.TXT", TextPattern("second file", 3000)},
    {"DOCS/GUIDE.TXT", TextPattern("guide", 5000)},
    {"DOCS/KEEP.TXT", "kept\n"},
    {"DOCS/SUB/DEEP.TXT", "deep\n"},
    {"MISC/INFO.TXT", "info\n"},
    {"MISC/NOTE.TXT", TextPattern("note", 2500)},
    {"Z.TXT", "last\n"},
};

struct Step {
    const char* Name;
    const char* Def;
    // Names that the listings now show and names they no longer show, each behind a
    // blank; those without a dot are directories, which the path tables show or not as
    // well.
    std::vector<std::string> Present;
    std::vector<std::string> Gone;
};
const Step Steps[] = {
    {"a file renamed", "[Rename]\nA.TXT = Y.TXT\n", {"Y.TXT"}, {"A.TXT"}},
    {"a directory renamed", "[Rename]\nMISC = PAGE\n", {"PAGE", "NOTE.TXT", "INFO.TXT"}, {"MISC"}},
    {"a directory removed",
     "[Remove]\nDOCS\\\n",
     {"PAGE", "B.TXT"},
     {"DOCS", "SUB", "GUIDE.TXT", "DEEP.TXT"}},
};

Files Edited() {
    Files files;
    for (const auto& [path, bytes] : Tree) {
        if (path.rfind("DOCS/", 0) == 0) continue;
        std::string name = path == "A.TXT" ? "Y.TXT" : path;
        if (name.rfind("MISC/", 0) == 0) name = "PAGE/" + name.substr(5);
        files[name] = bytes;
    }
    return files;
}

struct View {
    const char* Name;
    const char* Type;
    const char* Options;
};

// The lines of a tool's complaints: every line of stderr.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

class KernelTreeEditsTest : public ::testing::Test {
protected:
    std::string Image() const { return dir_.File("image.iso"); }
    void Master(const std::string& command) {
        for (const auto& [path, bytes] : Tree) {
            fs::create_directories(fs::path(dir_.File("tree/" + path)).parent_path());
            WriteFileText(dir_.File("tree/" + path), bytes);
        }
        const CommandRun run = RunCommand("env -i PATH=/usr/bin:/bin HOME=" + Quote(dir_.Path()) +
                                          " LC_ALL=C.UTF-8 TZ=UTC " + command + " -quiet -o " +
                                          Quote(Image()) + " " + Quote(dir_.File("tree")));
        ASSERT_EQ(run.Status, 0) << run.Output;
    }
    std::string Udfinfo() const {
        const CommandRun info =
            RunCommand("udfinfo " + Quote(Image()) + " 2>&1 >/dev/null; echo status $?");
        return info.Output;
    }

    // iso-info's long listing of one view: its complaints (the lines of stderr, with its
    // status) and the listing in upper case (it shows ISO 9660 names in lower case).
    struct Listing {
        std::set<std::string> Complaints;
        std::string Text;
    };
    Listing List(const std::string& flags) const {
        const std::string command = "iso-info --no-header " + flags + " -l -i " + Quote(Image());
        Listing listing{Lines(RunCommand(command + " 2>&1 >/dev/null; echo status $?").Output),
                        RunCommand(command + " 2>/dev/null").Output};
        for (char& c : listing.Text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return listing;
    }

    // Each edit in its run, and after it the listings and the path tables.
    void EditStepByStep(bool udf) {
        // iso-info reads no directory below the root of the ISO 9660 view of an image that
        // genisoimage mastered ("Error getting above directory information" for each): the
        // same complaints, and no other, are allowed after the edits; that view's listing
        // shows the root alone.
        const std::pair<const char*, bool> views[] = {
            {"--no-joliet --no-rock-ridge", false}, {"--no-rock-ridge", true}, {"", true}};
        std::map<std::string, std::set<std::string>> complaints;
        for (const auto& [flags, whole] : views) complaints[flags] = List(flags).Complaints;
        const std::set<std::string> udfComplaints =
            udf ? Lines(Udfinfo()) : std::set<std::string>{};
        for (const Step& step : Steps) {
            SCOPED_TRACE(step.Name);
            WriteFileText(dir_.File("edit.def"), step.Def);
            const ProgramRun run =
                RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
            ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir_.File("edit.log"));
            for (const auto& [flags, whole] : views) {
                SCOPED_TRACE(std::string("iso-info ") + flags);
                const Listing listing = List(flags);
                for (const std::string& line : listing.Complaints)
                    EXPECT_EQ(complaints[flags].count(line), 1u) << line;
                for (const std::string& name : step.Present) {
                    if (whole || name.find('.') == std::string::npos) {
                        EXPECT_NE(listing.Text.find(" " + name), std::string::npos) << listing.Text;
                    }
                }
                for (const std::string& name : step.Gone)
                    EXPECT_EQ(listing.Text.find(" " + name), std::string::npos) << listing.Text;
            }
            for (const char* flags : {"-p", "-J -p"}) {
                const CommandRun tables =
                    RunCommand("isoinfo " + std::string(flags) + " -i " + Quote(Image()) + " 2>&1");
                EXPECT_EQ(tables.Status, 0) << tables.Output;
                // The directories among the names.
                for (const std::string& name : step.Present) {
                    if (name.find('.') == std::string::npos) {
                        EXPECT_NE(tables.Output.find(" " + name), std::string::npos)
                            << flags << tables.Output;
                    }
                }
                for (const std::string& name : step.Gone) {
                    if (name.find('.') == std::string::npos) {
                        EXPECT_EQ(tables.Output.find(" " + name), std::string::npos)
                            << flags << tables.Output;
                    }
                }
            }
            if (udf) {
                for (const std::string& line : Lines(Udfinfo()))
                    EXPECT_EQ(udfComplaints.count(line), 1u) << "udfinfo: " << line;
            }
        }
    }

    void ExpectKernelViews(const std::vector<View>& views) {
        for (const View& view : views) {
            SCOPED_TRACE(view.Name);
            const KernelView read = ReadWithKernel(Image(), view.Type, view.Options, dir_.Path());
            ASSERT_TRUE(read.Mounted) << read.Console;
            EXPECT_EQ(ViewDifference(Normalised(read.Files), Edited()), "") << read.Messages;
        }
    }

    TempDir dir_;
};

#define REQUIRE_TREE_PEERS()                                \
    do {                                                    \
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage"); \
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");     \
        VARNOKT_REQUIRE_TOOL("iso-info", "libcdio-utils");  \
        VARNOKT_REQUIRE_KERNEL();                           \
    } while (false)

TEST_F(KernelTreeEditsTest, IsofsReadsEveryTreeAfterTheEdits) {
    REQUIRE_TREE_PEERS();
    ASSERT_NO_FATAL_FAILURE(Master("genisoimage -J -R"));
    ASSERT_NO_FATAL_FAILURE(EditStepByStep(false));
    ExpectKernelViews({{"ISO 9660", "iso9660", "norock,nojoliet"},
                       {"Joliet", "iso9660", "norock"},
                       {"Rock Ridge", "iso9660", ""}});
}

TEST_F(KernelTreeEditsTest, UdfReadsTheBridgeAfterTheEdits) {
    REQUIRE_TREE_PEERS();
    VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
    ASSERT_NO_FATAL_FAILURE(Master("genisoimage -J -R -udf"));
    ASSERT_NO_FATAL_FAILURE(EditStepByStep(true));
    ExpectKernelViews({{"UDF", "udf", ""}});
}

}  // namespace
}  // namespace varnokt::test
