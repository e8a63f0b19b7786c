#include "support/TempFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace varnokt::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnokt-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string FirstDifference(const Bytes& actual, const Bytes& expected) {
    if (actual.size() != expected.size()) {
        return "size " + std::to_string(actual.size()) + " instead of " +
               std::to_string(expected.size());
    }
    const auto a = std::mismatch(actual.begin(), actual.end(), expected.begin()).first;
    return a == actual.end()
               ? ""
               : "first difference at file position " + std::to_string(a - actual.begin());
}

File OpenOrFail(const std::string& path, OpenMode mode) {
    File file;
    EXPECT_TRUE(OpenFile(file, path.c_str(), mode)) << path;
    return file;
}

namespace {

ProgramRun Run(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, bool asNobody) {
    ProgramRun run;
    // The program may end before it reads its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        std::vector<char*> argv;
        std::string name = program;
        argv.push_back(name.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // The input is small; the program reads at most a few bytes of it.
    if (!input.empty()) {
        const ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    close(in[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        run.Console.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return run;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& input) {
    return Run(VARNOKT_BINARY, args, input, false);
}

ProgramRun RunProgramAsNobody(const std::vector<std::string>& args, const TempDir& dir) {
    // The build tree may lie where nobody cannot reach it.
    const std::string copy = dir.File("varnokt");
    std::filesystem::copy_file(VARNOKT_BINARY, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return Run(copy, args, "", true);
}

std::string WithoutAuthorship(const std::string& console) {
    const auto first = console.find('\n');
    if (first == std::string::npos) return console;
    const auto second = console.find('\n', first + 1);
    if (second == std::string::npos) return console.substr(0, first + 1);
    return console.substr(0, first + 1) + console.substr(second + 1);
}

}  // namespace varnokt::test
