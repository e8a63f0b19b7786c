// The run sequence called in process, where the platform layer can be made to fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

TEST(RunInProcessTest, AnImageThatDoesNotReachTheDiskIsNoSuccess) {
    TempDir dir;
    const std::string image = dir.File("image.iso");
    const std::string def = dir.File("edit.def");
    WriteFileText(def, "[Identification]\nVolumeLabel = SYNCED\n");
    const std::string upper = UpperCased(image);
    const std::string failed =
        "Error: Error while update ISO image " + upper + ". ISO image file may be destroyed.\n";
    const std::string unwritten = "Error: Can't write journal file " + upper +
                                  ".VARNOKT-JOURNAL. ISO image file not changed.\n";
    // The journal's flushes and syncs come first, then the image's: its first block, three
    // records (primary, Joliet, terminator) in one write, flushed and synced, then the
    // header and the closing record in one write, flushed and synced with the folder; then
    // the three sectors, which follow each other, in one write to the image.
    struct Case {
        PlatformCall Call;
        unsigned Skip;
        ResultCode Code;
    };
    const Case cases[] = {
        {PlatformCall::Write, 0, ResultCode::CantWriteJournal},  // the first block
        {PlatformCall::Write, 1, ResultCode::CantWriteJournal},  // the records
        {PlatformCall::Write, 2, ResultCode::CantWriteJournal},  // the seal
        {PlatformCall::Write, 3, ResultCode::UpdateFailed},
        {PlatformCall::Flush, 0, ResultCode::CantWriteJournal},
        {PlatformCall::Flush, 1, ResultCode::CantWriteJournal},
        {PlatformCall::Flush, 2, ResultCode::UpdateFailed},
        {PlatformCall::Sync, 0, ResultCode::CantWriteJournal},  // the journal's records
        {PlatformCall::Sync, 1, ResultCode::CantWriteJournal},  // its seal
        {PlatformCall::Sync, 2, ResultCode::CantWriteJournal},  // its folder
        {PlatformCall::Sync, 3, ResultCode::UpdateFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Call)) + " " + std::to_string(c.Skip));
        TestImage().Primary().Joliet().Terminator().WriteTo(image);
        std::remove((image + ".varnokt-journal").c_str());
        FailNextCall(c.Call, c.Skip);
        const InProcessRun run = RunInProcess({image, def});
        FailNextCall(PlatformCall::None);
        EXPECT_EQ(run.Code, c.Code);
        EXPECT_TRUE(run.Console.ends_with(c.Code == ResultCode::UpdateFailed ? failed : unwritten))
            << run.Console;
    }
    std::remove((image + ".varnokt-journal").c_str());
    // Without the journal the sectors go to the image at once.
    WriteFileText(def, "[Identification]\nVolumeLabel = SYNCED\n[Options]\nJournal = No\n");
    for (const PlatformCall call :
         {PlatformCall::Write, PlatformCall::Flush, PlatformCall::Sync, PlatformCall::Close}) {
        SCOPED_TRACE(static_cast<int>(call));
        TestImage().Primary().Joliet().Terminator().WriteTo(image);
        FailNextCall(call);
        const InProcessRun run = RunInProcess({image, def});
        FailNextCall(PlatformCall::None);
        EXPECT_EQ(run.Code, ResultCode::UpdateFailed);
        EXPECT_TRUE(run.Console.ends_with(failed)) << run.Console;
    }
    InProcessRun run{};

    // Nothing was written in a header dump: its image needs no sync, and its code stands.
    FailNextCall(PlatformCall::Sync);
    run = RunInProcess({image, "HdrDump", dir.File("dump.log")});
    FailNextCall(PlatformCall::None);
    EXPECT_EQ(run.Code, ResultCode::HeaderDumped);
    EXPECT_TRUE(run.Console.ends_with("\nAll OK.\n")) << run.Console;
}

}  // namespace
}  // namespace varnokt::test
