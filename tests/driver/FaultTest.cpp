// Writes, reads, flushes, syncs and closes that fail in the middle of an edit run, made
// to fail by the platform layer's test seam (in process) and by a file size limit (a
// child process). Whatever fails: the run ends with the code its step gives, never with
// "All OK.", and the image holds exactly the writes that came before the failure.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

const std::string Def =
    "[Identification]\nVolumeLabel = FAULTS\n"
    "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
    "[Links]\nA.TXT = B.TXT\n"
    "[Remove]\nDIR\\C.TXT\n";

// The writes of the run above, in their order; each covers one place of the image file.
struct Place {
    std::int64_t At;
    std::size_t Size;
};

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        layout_.File("BOOT.CAT", Bytes(2048, 0xCC)).File("BOOT.IMG", Bytes(4096, 0x90));
        layout_.File("A.TXT", "a").File("B.TXT", "b").File("DIR\\C.TXT", "c");
        WriteFileText(def_, Def);
        original_ = layout_.FileBytes();
        const auto sector = [&](std::uint32_t n) { return Place{layout_.PositionOf(n, 0), 2048}; };
        writes_ = {sector(layout_.ExtentOf("BOOT.CAT")),  // the catalog
                   sector(16), sector(17), sector(18),
                   sector(19),  // the set
                   // A section writes the directory sectors it changed when it ends, in
                   // the order of its changes: the link, then the removal.
                   sector(layout_.RecordOf(Tree::Joliet, "A.TXT").Sector),
                   sector(layout_.RecordOf(Tree::Iso, "A.TXT").Sector),
                   sector(layout_.RecordOf(Tree::Joliet, "DIR\\C.TXT").Sector),
                   sector(layout_.RecordOf(Tree::Iso, "DIR\\C.TXT").Sector)};
        // The run without a fault gives every write its content.
        EXPECT_EQ(Run(), ResultCode::Ok);
        complete_ = ReadFileBytes(image_);
        EXPECT_TRUE(console_.ends_with("All OK.\n")) << console_;
    }

    // One run in this process on a fresh copy of the image (without a journal, unless
    // kept).
    ResultCode Run(std::vector<std::string> args = {}, bool keep = false) {
        if (!keep) {
            WriteFileBytes(image_, original_);
            std::remove(journal_.c_str());
        }
        if (args.empty()) args = {image_, def_};
        const InProcessRun run = RunInProcess(std::move(args));
        console_ = run.Console;
        FailNextCall(PlatformCall::None);
        return run.Code;
    }

    // The image after the first `done` writes, and the first `half` bytes of the next.
    Bytes AfterWrites(std::size_t done, std::size_t half = 0) const {
        Bytes image = original_;
        for (std::size_t w = 0; w < writes_.size() && w <= done; ++w) {
            const std::size_t size = w < done ? writes_[w].Size : half;
            for (std::size_t i = 0; i < size; ++i) {
                image[writes_[w].At + i] = complete_[writes_[w].At + i];
            }
        }
        return image;
    }

    // The number of whole writes the image holds, -1 when it is no such state.
    int WritesHeld() const {
        const Bytes image = ReadFileBytes(image_);
        // The most that fits: a write may leave its place as it was (the terminator).
        for (int done = static_cast<int>(writes_.size()); done >= 0; --done) {
            if (image == AfterWrites(static_cast<std::size_t>(done))) return done;
        }
        return -1;
    }

    // The next run, a header dump, deals with what a failed run left behind; true when
    // the image is then the finished one (else it must be the original).
    bool FinishedAfterNextRun() {
        const ResultCode code = Run({image_, "HdrDump", dir_.File("dump.log")}, true);
        EXPECT_EQ(code, ResultCode::HeaderDumped) << console_;
        EXPECT_FALSE(FileExists(journal_));
        const Bytes image = ReadFileBytes(image_);
        EXPECT_TRUE(image == original_ || image == complete_);
        return image == complete_;
    }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    const std::string def_ = dir_.File("edit.def");
    TestImage layout_ = TestImage().Primary().BootRecord().Joliet().Terminator();
    Bytes original_;
    Bytes complete_;
    std::vector<Place> writes_;
    std::string console_;
};

// Every write, flush, sync and deletion of the run made to fail in turn. Before the
// journal is on the disk a failure ends the run with 14 and leaves the image as it was,
// without a journal; one while the image is written ends it with 5 and leaves the
// journal, which the next run replays; a journal that cannot be deleted at the end is
// replayed to no change. Never anything between the two images.
TEST_F(FaultTest, AFailureAtAnyWriteOrSyncLeavesOneOfTheTwoImages) {
    for (const PlatformCall call :
         {PlatformCall::Write, PlatformCall::Flush, PlatformCall::Sync, PlatformCall::Remove}) {
        std::set<ResultCode> seen;
        for (unsigned skip = 0; skip < 24; ++skip) {
            SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " after " + std::to_string(skip));
            FailNextCall(call, skip);
            const ResultCode code = Run();
            seen.insert(code);
            const bool journalLeft = FileExists(journal_);
            const Bytes image = ReadFileBytes(image_);
            switch (code) {
                case ResultCode::CantWriteJournal:
                    EXPECT_FALSE(journalLeft);
                    EXPECT_EQ(FirstDifference(image, original_), "");
                    EXPECT_TRUE(console_.ends_with(". ISO image file not changed.\n")) << console_;
                    break;
                case ResultCode::UpdateFailed:
                    EXPECT_TRUE(journalLeft);
                    EXPECT_TRUE(console_.ends_with(". ISO image file may be destroyed.\n"))
                        << console_;
                    break;
                case ResultCode::Ok:
                    EXPECT_EQ(FirstDifference(image, complete_), "");
                    break;
                default:
                    ADD_FAILURE() << "code " << static_cast<int>(code);
            }
            EXPECT_EQ(FinishedAfterNextRun(), code != ResultCode::CantWriteJournal);
        }
        if (call == PlatformCall::Remove) {
            EXPECT_EQ(seen, std::set<ResultCode>{ResultCode::Ok});
        } else {
            EXPECT_TRUE(seen.contains(ResultCode::CantWriteJournal));
            EXPECT_TRUE(seen.contains(ResultCode::UpdateFailed));
        }
    }
}

// Every read of the run made to fail in turn. A read the run can do without (the UDF
// test, which then finds none) leaves a complete success; any other ends the run with
// the code of its step. A section that cannot find an entry keeps the edits before it;
// a failed read (5) leaves the image as it was, or, when it was a read of the journal
// while the image was written, a journal that the next run replays.
// Without the sector cache every step reads the image itself, so each step's code shows;
// with it fewer reads reach the file, and those that fail still end the run so.
TEST_F(FaultTest, AReadThatFailsEndsTheRunWithTheCodeOfItsStep) {
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "with the sector cache" : "without the sector cache");
        UseSectorCache(cache);
        std::set<ResultCode> seen;
        for (unsigned failing = 0; failing < 60; ++failing) {
            SCOPED_TRACE("read " + std::to_string(failing));
            FailNextCall(PlatformCall::Read, failing);
            const ResultCode code = Run({image_, def_});
            seen.insert(code);
            const int held = WritesHeld();
            EXPECT_EQ(code != ResultCode::Ok, !console_.ends_with("All OK.\n")) << console_;
            switch (code) {
                case ResultCode::Ok:
                    EXPECT_EQ(held, 9);
                    break;
                case ResultCode::UnsupportedImage:  // geometry or descriptor set
                case ResultCode::BootableSection:   // a lookup of the boot files
                    EXPECT_EQ(held, 0);
                    break;
                case ResultCode::LinksSection:  // a lookup of the link: after the set
                    EXPECT_EQ(held, 5);
                    break;
                case ResultCode::RemoveSection:  // a lookup of the removal: after the link
                    EXPECT_EQ(held, 7);
                    break;
                case ResultCode::UpdateFailed:
                    EXPECT_TRUE(FileExists(journal_) || held == 0) << held;
                    EXPECT_TRUE(FinishedAfterNextRun() || held == 0);
                    break;
                default:
                    ADD_FAILURE() << "code " << static_cast<int>(code);
            }
        }
        const std::set<ResultCode> every{ResultCode::Ok,           ResultCode::UnsupportedImage,
                                         ResultCode::UpdateFailed, ResultCode::BootableSection,
                                         ResultCode::LinksSection, ResultCode::RemoveSection};
        if (!cache) {
            EXPECT_EQ(seen, every);
        }
        EXPECT_TRUE(std::includes(every.begin(), every.end(), seen.begin(), seen.end()));
    }
    UseSectorCache(true);
}

// A log that cannot be written whole is no success: a header dump is lost, and an edit
// says that its changes stand without their log. A failure of the run's own keeps its
// code and message.
TEST_F(FaultTest, ALogThatCannotBeWrittenIsNoSuccess) {
    const std::string full = "/dev/full";
    const std::string log = dir_.File("edit.log");
    const std::string edited = "Error: Can't write LOG file " + UpperCased(log) +
                               ". The edits of ISO image " + UpperCased(image_) + " stand.\n";
    struct Case {
        const char* Name;
        std::vector<std::string> Args;
        PlatformCall Failing;
        unsigned Skip;
        ResultCode Code;
        std::string Message;  // the end of the console
        bool Edited;          // the image holds every write, else none
    };
    const Case cases[] = {
        {"header dump on a full disk",
         {image_, "HdrDump", full},
         PlatformCall::None,
         0,
         ResultCode::CantWriteLog,
         "\nError: Can't write LOG file /DEV/FULL\n",
         false},
        {"header dump whose log fails to close",
         {image_, "HdrDump", log},
         PlatformCall::Close,
         1,
         ResultCode::CantWriteLog,
         "\nError: Can't write LOG file " + UpperCased(log) + "\n",
         false},
        {"edit on a full disk",
         {image_, def_, full},
         PlatformCall::None,
         0,
         ResultCode::EditLogFailed,
         "Error: Can't write LOG file /DEV/FULL. The edits of ISO image " + UpperCased(image_) +
             " stand.\n",
         true},
        // The DEF file read for the journal's digest, the journal, the image and the DEF
        // file are closed before the log: its close is the fifth.
        {"edit whose log fails to close",
         {image_, def_, log},
         PlatformCall::Close,
         4,
         ResultCode::EditLogFailed,
         edited,
         true},
        // The journal (twice) and the image are flushed when the journal is committed.
        {"edit whose log fails to flush",
         {image_, def_, log},
         PlatformCall::Flush,
         3,
         ResultCode::EditLogFailed,
         edited,
         true},
        // The first write to the image, behind the journal's first block, its nine
        // records (one write), and its header and closing record (one write).
        {"failed edit on a full disk",
         {image_, def_, full},
         PlatformCall::Write,
         3,
         ResultCode::UpdateFailed,
         ". ISO image file may be destroyed.\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FailNextCall(c.Failing, c.Skip);
        EXPECT_EQ(Run(c.Args), c.Code);
        EXPECT_TRUE(console_.ends_with(c.Message)) << console_;
        EXPECT_EQ(console_.find("All OK."), std::string::npos) << console_;
        if (c.Code != ResultCode::UpdateFailed) {
            EXPECT_EQ(WritesHeld(), c.Edited ? 9 : 0);
        }
    }
    // With room on the disk the same runs succeed.
    EXPECT_EQ(Run({image_, def_, log}), ResultCode::Ok);
    EXPECT_EQ(Run({image_, "HdrDump", log}), ResultCode::HeaderDumped);
}

// The fuzz targets run the program many times in one process: a run must not depend on
// the runs before it, failed ones and header dumps included.
TEST_F(FaultTest, ARunInTheSameProcessDoesNotDependOnTheRunsBeforeIt) {
    const std::string firstConsole = console_;
    FailNextCall(PlatformCall::Read, 3);
    EXPECT_NE(Run(), ResultCode::Ok);
    FailNextCall(PlatformCall::Write, 2);  // the journal's closing record
    EXPECT_EQ(Run(), ResultCode::CantWriteJournal);
    EXPECT_EQ(Run({image_, "HdrDump", dir_.File("dump.log")}), ResultCode::HeaderDumped);
    EXPECT_EQ(Run(), ResultCode::Ok);
    EXPECT_EQ(console_, firstConsole);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), complete_), "");
}

// A real file size limit: the kernel takes the part of a write below the limit and
// refuses the rest. Inside the journal it ends the run with 14 and the image as it was;
// inside the image (the journal is smaller) with 5 and the journal, which the next run
// replays to the finished edit.
TEST_F(FaultTest, AFileSizeLimitLeavesTheOriginalOrAJournalThatFinishesTheEdit) {
    // The replaced file's sector lies behind the whole journal (its first block, a page
    // of its records, its seal: under 64 KiB), so that a limit can let the journal
    // through and stop the image's write.
    const TestImage far =
        TestImage(layout_).File("PAD.BIN", Bytes(40 * 2048, 'p')).File("Z.TXT", Bytes(2048, 'z'));
    const Bytes before = far.FileBytes();
    WriteFileBytes(dir_.File("z.new"), Bytes(2048, 'n'));
    WriteFileText(def_, "[Replace]\nZ.TXT = z.new\n");
    WriteFileBytes(image_, before);
    ASSERT_EQ(Run({image_, def_}, true), ResultCode::Ok) << console_;
    const Bytes replaced = ReadFileBytes(image_);
    const std::int64_t at = far.PositionOf(far.ExtentOf("Z.TXT"), 100);
    ASSERT_GT(at, 65536);
    struct Case {
        std::int64_t Limit;
        int Status;
        const char* Ending;
        const Bytes& After;
    };
    const Case cases[] = {
        {10000, 16, ". ISO image file not changed.\n", before},
        {at, 5, ". ISO image file may be destroyed.\n", replaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Limit);
        WriteFileBytes(image_, before);
        const std::string console = dir_.File("console.txt");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A process over its limit is killed by SIGXFSZ unless it ignores it.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit fsize{static_cast<rlim_t>(c.Limit), static_cast<rlim_t>(c.Limit)};
            if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || !freopen(console.c_str(), "w", stdout) ||
                !freopen("/dev/null", "r", stdin)) {
                _exit(99);
            }
            execl(VARNOKT_BINARY, VARNOKT_BINARY, image_.c_str(), def_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(98);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.Status);
        EXPECT_TRUE(ReadFileText(console).ends_with(c.Ending)) << ReadFileText(console);
        EXPECT_EQ(FileExists(journal_), c.Status == 5);
        const ResultCode next = Run({image_, "HdrDump", dir_.File("dump.log")}, true);
        EXPECT_EQ(next, ResultCode::HeaderDumped) << console_;
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), c.After), "");
    }
}

}  // namespace
}  // namespace varnokt::test
