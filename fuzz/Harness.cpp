#include "fuzz/Harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "driver/Driver.h"
#include "platform/Platform.h"

namespace varnokt::fuzz {

namespace {
std::string workDir;

// Runs at normal exit only: abort() skips atexit handlers, so after Broken the work files stay on
// disk.
void RemoveWorkDir() {
    std::error_code ignored;
    if (!workDir.empty()) std::filesystem::remove_all(workDir, ignored);
}
}  // namespace

// A non-empty workDir marks the process as set up, so later calls return at once. Standard error
// stays open for Broken's message.
void SetUpProcess() {
    if (!workDir.empty()) return;
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) Broken("cannot silence standard output");
    close(null);
    // Memory-backed where the system has it: the files are rewritten for every input.
    std::string pattern = std::filesystem::exists("/dev/shm") ? "/dev/shm/varnokt-fuzz-XXXXXX"
                                                              : "/tmp/varnokt-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) Broken("cannot make the work directory");
    workDir = pattern;
    std::atexit(RemoveWorkDir);
}

std::string WorkFile(const char* name) {
    return workDir + "/" + name;
}

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Broken("cannot create a work file");
    // With size 0 data may be null; the file is still created or emptied.
    if (size != 0 && std::fwrite(data, 1, size, f) != size) Broken("cannot write a work file");
    if (std::fclose(f) != 0) Broken("cannot close a work file");
}

Bytes ReadWholeFile(const std::string& path) {
    Bytes bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) Broken("cannot open a work file");
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(f);
    return bytes;
}

ResultCode RunProgram(const std::vector<std::string>& args, const std::string& keys) {
    int keyPipe[2];
    if (pipe(keyPipe) != 0) Broken("cannot make the keystroke pipe");
    // A few bytes fit the pipe's buffer: the write never blocks.
    if (!keys.empty() &&
        write(keyPipe[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        Broken("cannot fill the keystroke pipe");
    }
    close(keyPipe[1]);
    if (dup2(keyPipe[0], STDIN_FILENO) < 0) Broken("cannot redirect standard input");
    close(keyPipe[0]);

    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string name = "varnokt";
    argv.push_back(name.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    FailNextCall(PlatformCall::None);
    const ResultCode code = RunVarnokt(static_cast<int>(argv.size() - 1), argv.data());
    if (code > LastResultCode) Broken("result code out of range", static_cast<int>(code));
    return code;
}

void Broken(const char* what, long long detail) {
    std::fprintf(stderr, "\n*** broken invariant: %s (%lld)\n", what, detail);
    std::fflush(stderr);
    std::abort();
}

}  // namespace varnokt::fuzz
