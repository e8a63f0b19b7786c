// The UDF side of bridge images after every edit, read by 7-Zip, udfinfo, pycdlib and the
// kernel's udf driver: images mastered by genisoimage and bridges from the test image
// builder with Extended File Entries, embedded FIDs and directories of several extents;
// and a bridge of long names edited by paths of its 8.3 names and of its long names.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "interop/Kernel.h"
#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// The peers get an environment of their own: no caller's locale, zone or home.
std::string Peer(const std::string& work, const std::string& command) {
    return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=" + Quote(work) +
           " LC_ALL=C.UTF-8 TZ=UTC " + command;
}

std::string ManyName(int i) {
    return "LONG_FILE_NAME_NUMBER_0" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT";
}

struct BridgeCase {
    const char* Name;
    bool Mastered;       // by genisoimage; else by the builder with these options
    UdfOptions Options;  // the builder's
    int Many;            // files in MANY
    int Removed;         // the one of them removed: its FID crosses a sector or extent
    // pycdlib reads neither Extended File Entries nor FIDs that cross an extent's end,
    // and finds no file by a 16-bit name.
    bool Pycdlib = true;
};
void PrintTo(const BridgeCase& c, std::ostream* out) {
    *out << c.Name;
}

std::vector<BridgeCase> BridgeCases() {
    std::vector<BridgeCase> cases(5);
    // 60 FIDs of 72 bytes behind the parent's 40 fill three sectors; the 28th runs from
    // byte 1984 of the first into the second.
    cases[0] = {"genisoimage", true, {}, 60, 28};
    cases[1] = {"extended_embedded", false, {}, 12, 5, false};
    cases[1].Options.Extended = true;
    cases[1].Options.Revision = 0x0201;
    cases[1].Options.DirectoryAds = UdfAds::Embedded;
    // An extent a sector, with a sector between them: the 28th FID lies in two extents.
    cases[2] = {"several_extents", false, {}, 60, 28, false};
    cases[2].Options.ExtentBytes = 2048;
    cases[2].Options.DirectoryAds = UdfAds::Long;
    // FIDs of 100 bytes: the 21st runs from byte 2040 into the next sector.
    cases[3] = {"wide_names", false, {}, 60, 21, false};
    cases[3].Options.Wide = true;
    cases[4] = {"file_entries", false, {}, 60, 28};
    return cases;
}

class UdfPeersTest : public ::testing::TestWithParam<BridgeCase> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
        VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
        if (!HavePycdlib()) {
            if (ToolsRequired()) FAIL() << "pycdlib is missing";
            GTEST_SKIP() << "pycdlib is missing: apt-get install python3-pycdlib";
        }
        const BridgeCase& c = GetParam();
        files_ = {{"A.TXT", "first file\n"},
                  {"B.TXT", "second file, longer\n"},
                  {"DOCS/GUIDE.TXT", "guide\n"},
                  {"DOCS/KEEP.TXT", "kept\n"}};
        for (int i = 1; i <= c.Many; ++i)
            files_["MANY/" + ManyName(i)] = "many " + std::to_string(i);
        // The last data in the image stays: 7-Zip takes the end of the last file it lists
        // for the end of the volume.
        files_["Z.TXT"] = "last\n";
        if (c.Mastered) {
            const std::string tree = dir_.File("tree");
            for (const auto& [path, bytes] : files_) {
                fs::create_directories(fs::path(tree + "/" + path).parent_path());
                WriteFileText(tree + "/" + path, bytes);
            }
            ASSERT_EQ(
                RunCommand(Peer(dir_.Path(), "genisoimage -quiet -l -J -udf -V OLD_LABEL -o " +
                                                 Quote(Image()) + " " + Quote(tree)))
                    .Status,
                0);
        } else {
            UdfOptions options = c.Options;
            options.Label = "OLD_LABEL";
            TestImage image;
            image.Primary().Joliet().Terminator();
            for (const auto& [path, bytes] : files_) {
                std::string dos = path;
                std::replace(dos.begin(), dos.end(), '/', '\\');
                if (path != "Z.TXT") image.File(dos, bytes);
            }
            image.File("Z.TXT", files_["Z.TXT"]).UdfTree(options);
            image.WriteTo(Image());
        }
    }

    ProgramRun Edit() {
        const std::string removed = "MANY\\" + ManyName(GetParam().Removed);
        WriteFileText(dir_.File("edit.def"),
                      "[Identification]\nVolumeLabel = NEW_LABEL\n[Links]\nA.TXT = B.TXT\n"
                      "[Remove]\nDOCS\\GUIDE.TXT\n" +
                          removed + "\n");
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string RemovedKey() const { return "MANY/" + ManyName(GetParam().Removed); }

    TempDir dir_;
    std::map<std::string, std::string> files_;
};

TEST_P(UdfPeersTest, SevenZipReadsTheUdfTreeAsEdited) {
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
    const CommandRun list = RunCommand(Peer(dir_.Path(), "7z l -tudf " + Quote(Image())));
    ASSERT_EQ(list.Status, 0) << list.Output;
    // On a UDF error 7-Zip falls back to the ISO 9660 tree without failing.
    EXPECT_NE(list.Output.find("Type = Udf\n"), std::string::npos) << list.Output;
    EXPECT_EQ(list.Output.find("ERRORS"), std::string::npos) << list.Output;
    EXPECT_EQ(list.Output.find("Errors"), std::string::npos) << list.Output;
    EXPECT_NE(list.Output.find("VolumeId: NEW_LABEL\n"), std::string::npos) << list.Output;

    const std::string out = dir_.File("7z");
    const CommandRun extract =
        RunCommand(Peer(dir_.Path(), "7z x -tudf -y -o" + Quote(out) + " " + Quote(Image())));
    ASSERT_EQ(extract.Status, 0) << extract.Output;
    for (const auto& [path, bytes] : files_) {
        SCOPED_TRACE(path);
        const bool removed = path == "DOCS/GUIDE.TXT" || path == RemovedKey();
        EXPECT_EQ(FileExists(out + "/" + path), !removed);
        if (removed) continue;
        EXPECT_EQ(ReadFileText(out + "/" + path), path == "A.TXT" ? files_["B.TXT"] : bytes);
    }
}

TEST_P(UdfPeersTest, UdfinfoShowsTheNewLabel) {
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    const CommandRun info = RunCommand(Peer(dir_.Path(), "udfinfo " + Quote(Image())));
    ASSERT_EQ(info.Status, 0) << info.Output;
    for (const char* line :
         {"label=NEW_LABEL\n", "lvid=NEW_LABEL\n", "vid=NEW_LABEL\n", "fsid=NEW_LABEL\n"}) {
        EXPECT_NE(info.Output.find(line), std::string::npos) << line << info.Output;
    }
}

// Only the bridges pycdlib reads at all, edited or not.
class PycdlibBridgeTest : public UdfPeersTest {};

std::vector<BridgeCase> PycdlibCases() {
    std::vector<BridgeCase> cases;
    for (const BridgeCase& c : BridgeCases()) {
        if (c.Pycdlib) cases.push_back(c);
    }
    return cases;
}

// pycdlib's UDF API passes over the deleted bit: a removed file is still listed, with
// its data. Its descriptors and links read as edited.
TEST_P(PycdlibBridgeTest, ListsRemovedFilesStill) {
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string script = dir_.File("udf.py");
    WriteFileText(script, R"(import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
print('label', iso.udf_main_descs.pvds[0].vol_ident[1:10].decode())
def walk(path):
    for child in iso.list_children(udf_path=path):
        if child is None:
            continue
        name = child.file_identifier().decode('utf-8')
        if name in ('.', '..'):
            continue
        full = path.rstrip('/') + '/' + name
        if child.is_dir():
            walk(full)
        else:
            out = io.BytesIO()
            iso.get_file_from_iso_fp(out, udf_path=full)
            print('file', full[1:], out.getvalue().hex())
walk('/')
)");
    const CommandRun read =
        RunCommand(Peer(dir_.Path(), "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + Quote(script) +
                                         " " + Quote(Image())));
    ASSERT_EQ(read.Status, 0) << read.Output;
    EXPECT_NE(read.Output.find("label NEW_LABEL\n"), std::string::npos) << read.Output;
    const auto hex = [](const std::string& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
        return out;
    };
    for (const auto& [path, bytes] : files_) {
        const std::string expected = path == "A.TXT" ? files_["B.TXT"] : bytes;
        EXPECT_NE(read.Output.find("file " + path + " " + hex(expected) + "\n"), std::string::npos)
            << path << "\n"
            << read.Output;
    }
}

// The reader most Linux users have: the kernel's own udf driver.
TEST_P(UdfPeersTest, TheKernelsUdfDriverReadsTheEditedTree) {
    VARNOKT_REQUIRE_KERNEL();
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    const KernelView view = ReadWithKernel(Image(), "udf", "", dir_.Path());
    ASSERT_TRUE(view.Mounted) << view.Console;
    std::map<std::string, std::string> expected = files_;
    expected.erase("DOCS/GUIDE.TXT");
    expected.erase(RemovedKey());
    expected["A.TXT"] = files_["B.TXT"];
    EXPECT_EQ(view.Files, expected) << view.Console;
    // The driver complains of a bad tag, a bad CRC or a FID it cannot place.
    EXPECT_EQ(view.Messages, "");
}

// A genisoimage bridge of long names, whose ISO 9660 tree has them cut to 8.3: every
// entry names its files by the ISO 9660 names or by the long ones (the Joliet and UDF
// names), in both sections, and the UDF tree is edited all the same.
class UdfNamedPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        const std::string tree = dir_.File("tree");
        for (const char* path :
             {"Alpha file with a long name.txt", "Bravo file with a long name.txt",
              "Charlie Directory/Delta file with a long name.txt",
              "Charlie Directory/Echo kept file.txt",
              "Charlie Directory/Golf file with a long name.txt",
              "Charlie Directory/Hotel linked by its long name.txt",
              "Charlie Directory/Zulu last file.txt", "Foxtrot.txt"}) {
            files_[path] = std::string("data of ") + path + "\n";
            fs::create_directories(fs::path(tree + "/" + path).parent_path());
            WriteFileText(tree + "/" + path, files_[path]);
        }
        ASSERT_EQ(RunCommand(Peer(dir_.Path(), "genisoimage -quiet -J -udf -V OLD_LABEL -o " +
                                                   Quote(Image()) + " " + Quote(tree)))
                      .Status,
                  0);
        // Its 8.3 names, as genisoimage cut them. The last file's data (of the last
        // directory) stays: 7-Zip takes the end of the last file it lists for the volume's.
        const CommandRun names = RunCommand(Peer(dir_.Path(), "isoinfo -f -i " + Quote(Image())));
        ASSERT_NE(names.Output.find("/CHARLIE_/DELTA_FI.TXT;1\n"), std::string::npos)
            << names.Output;
        ASSERT_NE(names.Output.find("/ALPHA_FI.TXT;1\n"), std::string::npos) << names.Output;
        ASSERT_NE(names.Output.find("/BRAVO_FI.TXT;1\n"), std::string::npos) << names.Output;
        expected_ = files_;
        expected_.erase("Charlie Directory/Delta file with a long name.txt");
        expected_.erase("Charlie Directory/Golf file with a long name.txt");
        expected_["Alpha file with a long name.txt"] = files_["Foxtrot.txt"];
        expected_["Charlie Directory/Hotel linked by its long name.txt"] =
            files_["Bravo file with a long name.txt"];
    }

    ProgramRun Edit() {
        WriteFileText(dir_.File("edit.def"),
                      "[Links]\n"
                      "ALPHA_FI.TXT = Foxtrot.txt\n"
                      "Charlie Directory\\Hotel linked by its long name.txt = BRAVO_FI.TXT\n"
                      "[Remove]\n"
                      "CHARLIE_\\DELTA_FI.TXT\n"
                      "Charlie Directory\\Golf file with a long name.txt\n");
        const ProgramRun run = RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
        const std::string log = ReadFileText(dir_.File("edit.log"));
        EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
        EXPECT_EQ(Count(log, "marked deleted"), 2u) << log;
        EXPECT_EQ(Count(log, "takes the ICB of"), 2u) << log;
        return run;
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    }
    std::string Image() const { return dir_.File("image.iso"); }

    TempDir dir_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::string> expected_;  // the UDF tree after the edit
};

TEST_F(UdfNamedPathsTest, SevenZipAndUdfinfoReadTheUdfTreeAsEdited) {
    VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
    VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
    const std::string out = dir_.File("7z");
    const CommandRun extract =
        RunCommand(Peer(dir_.Path(), "7z x -tudf -y -o" + Quote(out) + " " + Quote(Image())));
    ASSERT_EQ(extract.Status, 0) << extract.Output;
    EXPECT_EQ(extract.Output.find("ERRORS"), std::string::npos) << extract.Output;
    for (const auto& [path, bytes] : files_) {
        SCOPED_TRACE(path);
        const auto kept = expected_.find(path);
        EXPECT_EQ(FileExists(out + "/" + path), kept != expected_.end());
        if (kept != expected_.end()) {
            EXPECT_EQ(ReadFileText(out + "/" + path), kept->second);
        }
    }
    const CommandRun info = RunCommand(Peer(dir_.Path(), "udfinfo " + Quote(Image())));
    ASSERT_EQ(info.Status, 0) << info.Output;
    EXPECT_NE(info.Output.find("label=OLD_LABEL\n"), std::string::npos) << info.Output;
}

// pycdlib lists a deleted FID still (see above): the links read as edited.
TEST_F(UdfNamedPathsTest, PycdlibReadsTheLinks) {
    if (!HavePycdlib()) {
        if (ToolsRequired()) FAIL() << "pycdlib is missing";
        GTEST_SKIP() << "pycdlib is missing: apt-get install python3-pycdlib";
    }
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    const std::string script = dir_.File("udf.py");
    WriteFileText(script, R"(import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
for path in sys.argv[2:]:
    out = io.BytesIO()
    iso.get_file_from_iso_fp(out, udf_path='/' + path)
    print(path, out.getvalue().decode())
)");
    const CommandRun read = RunCommand(
        Peer(dir_.Path(), "PYTHONIOENCODING=utf-8 /usr/bin/python3 " + Quote(script) + " " +
                              Quote(Image()) + " 'Alpha file with a long name.txt'" +
                              " 'Charlie Directory/Hotel linked by its long name.txt'"));
    ASSERT_EQ(read.Status, 0) << read.Output;
    EXPECT_NE(read.Output.find("Alpha file with a long name.txt " +
                               expected_["Alpha file with a long name.txt"]),
              std::string::npos)
        << read.Output;
    EXPECT_NE(read.Output.find("Charlie Directory/Hotel linked by its long name.txt " +
                               files_["Bravo file with a long name.txt"]),
              std::string::npos)
        << read.Output;
}

TEST_F(UdfNamedPathsTest, TheKernelsUdfDriverReadsTheEditedTree) {
    VARNOKT_REQUIRE_KERNEL();
    const ProgramRun run = Edit();
    ASSERT_EQ(run.Status, 0) << run.Console;
    const KernelView view = ReadWithKernel(Image(), "udf", "", dir_.Path());
    ASSERT_TRUE(view.Mounted) << view.Console;
    EXPECT_EQ(view.Files, expected_) << view.Console;
    EXPECT_EQ(view.Messages, "");
}

INSTANTIATE_TEST_SUITE_P(Bridges, UdfPeersTest, ::testing::ValuesIn(BridgeCases()),
                         [](const auto& param) { return std::string(param.param.Name); });
INSTANTIATE_TEST_SUITE_P(Bridges, PycdlibBridgeTest, ::testing::ValuesIn(PycdlibCases()),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace varnokt::test
