/*
 * Gives tests a scratch directory, whole-file reads and writes, and ways to run the tested program
 * and catch what it prints. Run is the common path of RunProgram and RunProgramAsNobody: it forks,
 * feeds standard input through a pipe, collects the output to its end and then reaps the child.
 * RunProgramOnTerminal has a loop of its own, because it must answer questions while output still
 * arrives. Win32Program decides from the environment whether a run goes through wine, and
 * ProgramText then brings piped output to LF line ends.
 */
#include "support/TempFiles.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace varnokt::test {

// mkdtemp replaces the X characters in place, so the pattern is a writable string and the real
// name is known only after the call.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnokt-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

// The overload with an error_code keeps filesystem errors from being thrown out of the destructor,
// which would end the whole test process.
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
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void; the
    // caller gets the File object even after a failure.
    EXPECT_TRUE(OpenFile(file, path.c_str(), mode)) << path;
    return file;
}

namespace {

// Wine's settings for one run: its own prefix in the build tree (or one that nobody owns),
// no debug output, and no offer to install .NET or a browser engine.
void SetWineEnvironment(const std::string& prefix) {
    // The last argument 1 replaces values inherited from the shell. Both callers do this in the
    // child after the fork, so the test process keeps its own environment.
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
}

ProgramRun Run(const std::string& program, const std::vector<std::string>& args,
               const std::string& input, bool asNobody, const std::string& winePrefix) {
    ProgramRun run;
    // The program may end before it reads its input.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    const bool underWine = Win32Program() != nullptr;
    const pid_t child = fork();
    if (child == 0) {
        // The pipe ends become descriptors 0 and 1, then all four originals are closed. A child
        // that kept in[1] would never see the end of its own standard input.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // The group goes first, because after setuid the process has no right left to change it.
        // Status 126 marks a failed drop; without root the run keeps its user.
        if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        std::vector<std::string> copies;
        if (underWine) {
            SetWineEnvironment(winePrefix);
            copies.push_back("wine");
        }
        copies.push_back(program);
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into copies, so copies must not change once the pointers are taken.
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit leaves out the exit handlers and stdio buffers
        // that the child copied from the test process.
        _exit(127);
    }
    // With its own copy of out[1] still open, the parent would never reach end of file in the read
    // loop below.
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
    // The wait comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    waitpid(child, &status, 0);
    // A normal exit gives its code, 0 to 255. Death by a signal gives 1000 plus the signal's
    // number, so SIGKILL shows as 1009 and cannot be taken for an exit code.
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.Console = ProgramText(run.Console);
    return run;
}

}  // namespace

const char* Win32Program() {
    const char* program = std::getenv("VARNOKT_WIN32_PROGRAM");
    return program != nullptr && *program != '\0' ? program : nullptr;
}

std::string ProgramText(const std::string& text) {
    if (Win32Program() == nullptr) return text;
    std::string native;
    native.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        // Looks back in text and not in native, where the carriage return has already been left
        // out. A lone CR is kept.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            ADD_FAILURE() << "line feed without its carriage return at byte " << i;
        }
        native += text[i];
    }
    return native;
}

std::string ReadProgramText(const std::string& path) {
    return ProgramText(ReadFileText(path));
}

ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& input) {
    if (const char* exe = Win32Program()) return Run(exe, args, input, false, VARNOKT_WINE_PREFIX);
    return Run(VARNOKT_BINARY, args, input, false, "");
}

// mkdtemp creates a TempDir with mode 0700, so a caller running as root has to open it to others
// before this call.
ProgramRun RunProgramAsNobody(const std::vector<std::string>& args, const TempDir& dir) {
    // The build tree may lie where nobody cannot reach it.
    const char* exe = Win32Program();
    const std::string copy = dir.File(exe != nullptr ? "varnokt.exe" : "varnokt");
    std::filesystem::copy_file(exe != nullptr ? exe : VARNOKT_BINARY, copy,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    // Wine runs only in a prefix of the user's own; nobody's first run fills this one.
    const std::string prefix = dir.File("wine-nobody");
    if (exe != nullptr && geteuid() == 0) {
        std::filesystem::create_directory(prefix);
        if (chown(prefix.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << prefix;
    }
    return Run(copy, args, "", true, prefix);
}

namespace {

// Terminal text without its control sequences (ESC [ ... letter) and carriage returns.
std::string PlainTerminalText(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // Moves past ESC and the bracket to the final letter, which the loop's own step then
            // skips. A sequence cut off at the end of the text is dropped, which matters while
            // output is still arriving.
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        if (text[i] != '\r') plain += text[i];
    }
    return plain;
}

std::size_t Questions(const std::string& plain) {
    std::size_t count = 0;
    for (auto at = plain.find("[Y/N]:"); at != std::string::npos; at = plain.find("[Y/N]:", at + 1))
        ++count;
    return count;
}

}  // namespace

ProgramRun RunProgramOnTerminal(const std::vector<std::string>& args,
                                const std::vector<std::string>& keys) {
    ProgramRun run;
    const char* exe = Win32Program();
    std::vector<std::string> copies;
    if (exe != nullptr) copies.push_back("wine");
    copies.push_back(exe != nullptr ? exe : VARNOKT_BINARY);
    copies.insert(copies.end(), args.begin(), args.end());
    int terminal = -1;
    // The child gets the new terminal as standard input, output and error, so unlike Run this
    // catches standard error too.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    if (child == 0) {
        if (exe != nullptr) SetWineEnvironment(VARNOKT_WINE_PREFIX);
        std::vector<char*> argv;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::string raw;
    std::size_t typed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            // On Linux the read fails with EIO once the program's side is closed, so a negative
            // result is a normal end here.
            if (got <= 0) break;  // the program has ended
            raw.append(buffer, static_cast<std::size_t>(got));
        }
        // The whole text is counted anew each round, as a prompt may arrive split over two reads.
        // With one chunk typed, the second waits until two questions have been seen.
        if (typed < keys.size() && Questions(PlainTerminalText(raw)) > typed) {
            // A person reads the question first; a key typed before the program has set
            // up its terminal would be echoed by the terminal itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const ssize_t ignored = write(terminal, keys[typed].data(), keys[typed].size());
            (void)ignored;
            ++typed;
        }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no end after 30 s: " << PlainTerminalText(raw);
        kill(child, SIGKILL);
    }
    close(terminal);
    int status = 0;
    waitpid(child, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.Console = PlainTerminalText(raw);
    return run;
}

std::string WithoutAuthorship(const std::string& console) {
    const auto first = console.find('\n');
    if (first == std::string::npos) return console;
    const auto second = console.find('\n', first + 1);
    // Only one line feed means that the second line is unfinished, and it is cut all the same. A
    // full text of lines A, B and C gives A and C.
    if (second == std::string::npos) return console.substr(0, first + 1);
    return console.substr(0, first + 1) + console.substr(second + 1);
}

}  // namespace varnokt::test
