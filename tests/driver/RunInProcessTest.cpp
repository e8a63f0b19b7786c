// The run sequence called in process, where the platform layer can be made to fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Driver.h"
#include "platform/Platform.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

struct InProcessRun {
    ResultCode Code;
    std::string Console;
};

InProcessRun RunInProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "varnokt");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const ResultCode code = RunVarnokt(static_cast<int>(argv.size()), argv.data());
    return {code, testing::internal::GetCapturedStdout()};
}

TEST(RunInProcessTest, AnImageThatDoesNotReachTheDiskIsNoSuccess) {
    TempDir dir;
    const std::string image = dir.File("image.iso");
    const std::string def = dir.File("edit.def");
    WriteFileText(def, "[Identification]\nVolumeLabel = SYNCED\n");
    std::string upper = image;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const std::string failed =
        "Error: Error while update ISO image " + upper + ". ISO image file may be destroyed.\n";
    for (const PlatformCall call : {PlatformCall::Flush, PlatformCall::Sync, PlatformCall::Close}) {
        SCOPED_TRACE(static_cast<int>(call));
        TestImage().Primary().Joliet().Terminator().WriteTo(image);
        FailNextCall(call);
        const InProcessRun run = RunInProcess({image, def});
        FailNextCall(PlatformCall::None);
        EXPECT_EQ(run.Code, ResultCode::UpdateFailed);
        EXPECT_TRUE(run.Console.ends_with(failed)) << run.Console;
    }
    // A write that fails while the set goes back.
    TestImage().Primary().Joliet().Terminator().WriteTo(image);
    FailNextCall(PlatformCall::Write);
    InProcessRun run = RunInProcess({image, def});
    EXPECT_EQ(run.Code, ResultCode::UpdateFailed);
    EXPECT_TRUE(run.Console.ends_with(failed)) << run.Console;

    // Nothing was written in a header dump: its image needs no sync, and its code stands.
    FailNextCall(PlatformCall::Sync);
    run = RunInProcess({image, "HdrDump", dir.File("dump.log")});
    FailNextCall(PlatformCall::None);
    EXPECT_EQ(run.Code, ResultCode::HeaderDumped);
    EXPECT_TRUE(run.Console.ends_with("\nAll OK.\n")) << run.Console;
}

}  // namespace
}  // namespace varnokt::test
