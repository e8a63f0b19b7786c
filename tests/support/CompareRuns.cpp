/*
 * Runs the whole program inside the test process and gathers what it leaves behind: result code,
 * console text, image and log. Each run works on files of its own, and the name that sets them
 * apart is replaced in the console text, so two runs can be compared field by field.
 */
#include "support/CompareRuns.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/Driver.h"

namespace varnokt::test {

InProcessRun RunInProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "varnokt");
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not grow or change from here until
    // the run is over.
    for (std::string& a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const ResultCode code = RunVarnokt(static_cast<int>(argv.size()), argv.data());
    return {code, testing::internal::GetCapturedStdout()};
}

std::string UpperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def) {
    const std::string path = dir.File(name + ".iso");
    const std::string defPath = dir.File(name + ".def");
    const std::string logPath = dir.File(name + ".log");
    WriteFileBytes(path, image);
    WriteFileText(defPath, def);
    InProcessRun run = RunInProcess({path, defPath, logPath});
    // When the name has no lower-case letters both spellings are equal, and the second pass finds
    // nothing new.
    for (const std::string& quoted : {name, UpperCased(name)}) {
        // From behind each replacement on, so that a run named "run" ends too.
        for (std::size_t at = 0; (at = run.Console.find(quoted, at)) != std::string::npos;
             at += 3) {
            run.Console.replace(at, quoted.size(), "RUN");
        }
    }
    return {run.Code, run.Console, ReadFileBytes(path), ReadFileText(logPath)};
}

void ExpectSameRun(const RunResult& actual, const RunResult& expected) {
    EXPECT_EQ(actual.Code, expected.Code);
    EXPECT_EQ(actual.Console, expected.Console);
    EXPECT_EQ(actual.Log, expected.Log);
    // Comparing to a bool keeps a failure from printing whole images; the message names the first
    // difference instead.
    EXPECT_TRUE(actual.Image == expected.Image) << FirstDifference(actual.Image, expected.Image);
}

}  // namespace varnokt::test
