#include "support/CompareRuns.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/Driver.h"

namespace varnokt::test {

RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def) {
    const std::string path = dir.File(name + ".iso");
    const std::string defPath = dir.File(name + ".def");
    const std::string logPath = dir.File(name + ".log");
    WriteFileBytes(path, image);
    WriteFileText(defPath, def);
    std::vector<std::string> args = {"varnokt", path, defPath, logPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const ResultCode code = RunVarnokt(static_cast<int>(argv.size()), argv.data());
    std::string console = testing::internal::GetCapturedStdout();
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    for (const std::string& quoted : {name, upper}) {
        // From behind each replacement on, so that a run named "run" ends too.
        for (std::size_t at = 0; (at = console.find(quoted, at)) != std::string::npos; at += 3) {
            console.replace(at, quoted.size(), "RUN");
        }
    }
    return {code, console, ReadFileBytes(path), ReadFileText(logPath)};
}

void ExpectSameRun(const RunResult& actual, const RunResult& expected) {
    EXPECT_EQ(actual.Code, expected.Code);
    EXPECT_EQ(actual.Console, expected.Console);
    EXPECT_EQ(actual.Log, expected.Log);
    EXPECT_TRUE(actual.Image == expected.Image) << FirstDifference(actual.Image, expected.Image);
}

}  // namespace varnokt::test
