#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace varnokt::test {

using Bytes = std::vector<std::uint8_t>;

// A directory of its own under the system's temporary directory, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// Where two files first differ, for a failure message that can be read; "" when equal.
std::string FirstDifference(const Bytes& actual, const Bytes& expected);

// Opens a file through the program's own layer; fails the test when it cannot.
File OpenOrFail(const std::string& path, OpenMode mode);

// Standard output and exit status of one run of the built program.
struct ProgramRun {
    int Status = -1;
    std::string Console;
};
// Runs the varnokt binary with these arguments; standard input is a pipe holding `input`
// (so it is not a terminal), closed after it. The console text is in the native form
// (ProgramText).
// With asNobody, a run by root drops to the user nobody, so that file permissions hold;
// the program is then copied into `dir` first, which nobody must be able to enter.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& input = "");
ProgramRun RunProgramAsNobody(const std::vector<std::string>& args, const TempDir& dir);
// Runs the program on a terminal of its own, the console of the Windows build under
// wine. Each key chunk is typed once one more Mode 1 question has been asked; the run
// ends after 30 s at the latest. Console holds what the terminal showed, without its
// escape sequences and carriage returns.
ProgramRun RunProgramOnTerminal(const std::vector<std::string>& args,
                                const std::vector<std::string>& keys);
// The console text without the banner's second line, the authorship line.
std::string WithoutAuthorship(const std::string& console);

// With VARNOKT_WIN32_PROGRAM naming varnokt.exe (the tests of the label wine set it),
// RunProgram runs the Windows build under wine instead of the native binary; nullptr
// when the native binary is tested.
const char* Win32Program();
// The Windows build writes its text (console and log) with CR LF line ends, the native
// one with LF. For the Windows build this checks that every LF has its CR and takes that
// CR out, which maps its output onto the native form one to one, so that a comparison
// with LF text stays exact; the native build's text is returned as it is.
std::string ProgramText(const std::string& text);
// A text file that the program wrote (the log), in the native form.
std::string ReadProgramText(const std::string& path);

}  // namespace varnokt::test
