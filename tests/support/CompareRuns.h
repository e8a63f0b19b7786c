#pragma once

// Whole runs of the program in process, to compare two ways of running the same edit
// (a cache, an index, deferred writes on and off): their results must be the same.

#include <string>
#include <vector>

#include "core/Core.h"
#include "support/TempFiles.h"

namespace varnokt::test {

// One run of the program in this process on args (the program's name is put in front):
// its result code and what it printed.
struct InProcessRun {
    ResultCode Code;
    std::string Console;
};
InProcessRun RunInProcess(std::vector<std::string> args);

// Text as the console quotes a path: ASCII letters upper-cased, every other byte as it is.
std::string UpperCased(std::string text);
// What the message of a journal written for another image says to do.
inline const std::string ForeignJournalAdvice =
    ". It was left alone: move it away if it is no longer needed, then run again.\n";

struct RunResult {
    ResultCode Code;
    std::string Console;
    Bytes Image;
    std::string Log;
};

// The program on a copy of image, name.iso in dir, with def and a log beside it. The
// console quotes the copy's paths, which differ by name only: the name, as typed and
// upper-cased, reads "RUN" there.
RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def);

// Code, console, log and image of both runs the same.
void ExpectSameRun(const RunResult& actual, const RunResult& expected);

}  // namespace varnokt::test
