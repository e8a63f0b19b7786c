// DEF files as editors leave them, the report's dates and logs that cannot be written,
// on images that the mastering tools made; the tools read back what the program wrote.

#include <gtest/gtest.h>

#include <string>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

class DefFilesPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        MakeTree(dir_.File("tree"));
        const Mastering mastering = {"GenisoimageJoliet", "genisoimage", "-J", true, false, false};
        const CommandRun master = Master(mastering, dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        mastered_ = ReadFileBytes(Image());
    }
    std::string Image() const { return dir_.File("image.iso"); }
    ProgramRun Edit(const std::string& def, const std::string& log = "") {
        WriteFileText(dir_.File("edit.def"), def);
        std::vector<std::string> args = {Image(), dir_.File("edit.def")};
        if (!log.empty()) args.push_back(log);
        return RunProgram(args);
    }
    std::string PvdInfo() const {
        return RunCommand("xorriso -indev " + Quote(Image()) + " -pvd_info").Output;
    }

    TempDir dir_;
    Bytes mastered_;
};

// Lines that end in a CR alone edit as LF lines do; a UTF-8 file without the mark is
// still code page 866, with a warning; a date that is none is written with a warning.
TEST_F(DefFilesPeersTest, DefFilesAsEditorsLeaveThem) {
    ProgramRun run = Edit("[Identification]\nVolumeLabel = LF_LINES\nExpirationDate = 2031\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    const Bytes lf = ReadFileBytes(Image());
    EXPECT_NE(run.Console.find("*** Warning: Keyword 'ExpirationDate' holds no valid date: "
                               "'2031', written as 2031000000000000\n"),
              std::string::npos)
        << run.Console;
    EXPECT_NE(PvdInfo().find("Expir. Time  : 2031000000000000\n"), std::string::npos);

    WriteFileBytes(Image(), mastered_);
    run = Edit("[Identification]\rVolumeLabel = LF_LINES\rExpirationDate = 2031\r");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), lf), "");
    EXPECT_NE(PvdInfo().find("Volume Id    : LF_LINES\n"), std::string::npos) << PvdInfo();

    WriteFileBytes(Image(), mastered_);
    run = Edit("[Identification]\nPublisherName = \xD0\x94\xD0\xB8\xD1\x81\xD0\xBA\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(run.Console.find("*** Warning: DEF file looks like UTF-8, but is read as code page "
                               "866 (its host paths as UTF-8): a UTF-8 byte-order mark at its "
                               "start makes it read as UTF-8\n"),
              std::string::npos)
        << run.Console;

    // A directory is no DEF file.
    const ProgramRun directory = RunProgram({Image(), dir_.File("tree")});
    EXPECT_EQ(directory.Status, 3) << directory.Console;
}

// The expiration and effective dates stand in the report as xorriso reads them.
TEST_F(DefFilesPeersTest, TheReportShowsTheExpirationAndEffectiveDates) {
    ASSERT_EQ(Edit("[Identification]\nExpirationDate = 2030060112000000\n"
                   "EffectiveDate = 2027010100000000\n")
                  .Status,
              0);
    const std::string pvd = PvdInfo();
    ASSERT_NE(pvd.find("Expir. Time  : 2030060112000000\n"), std::string::npos) << pvd;
    ASSERT_NE(pvd.find("Eff. Time    : 2027010100000000\n"), std::string::npos) << pvd;
    const ProgramRun dump = RunProgram({Image(), "HdrDump", dir_.File("dump.log")});
    ASSERT_EQ(dump.Status, 10) << dump.Console;
    const std::string log = ReadFileText(dir_.File("dump.log"));
    for (const char* line : {"            Expiration Date [+034fh]: '2030060112000000', 00h\n",
                             "             Effective Date [+0360h]: '2027010100000000', 00h\n"}) {
        // In the primary and the Joliet descriptor.
        const auto first = log.find(line);
        ASSERT_NE(first, std::string::npos) << line << log;
        EXPECT_NE(log.find(line, first + 1), std::string::npos) << line;
    }
}

// A log on a full disk: a header dump fails, an edit keeps its changes and says so.
TEST_F(DefFilesPeersTest, ALogOnAFullDiskIsNoSuccess) {
    const ProgramRun dump = RunProgram({Image(), "HdrDump", "/dev/full"});
    EXPECT_EQ(dump.Status, 12) << dump.Console;
    EXPECT_EQ(dump.Console.find("All OK."), std::string::npos) << dump.Console;
    const ProgramRun edit = Edit("[Identification]\nVolumeLabel = LOG_LOST\n", "/dev/full");
    EXPECT_EQ(edit.Status, 13) << edit.Console;
    EXPECT_NE(edit.Console.find("Error: Can't write LOG file /DEV/FULL. The edits of ISO image "),
              std::string::npos)
        << edit.Console;
    EXPECT_NE(PvdInfo().find("Volume Id    : LOG_LOST\n"), std::string::npos) << PvdInfo();
}

}  // namespace
}  // namespace varnokt::test
