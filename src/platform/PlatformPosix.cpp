// The POSIX half of the platform layer: opening, 64-bit seeks, sync, file identity, the
// arguments and the paths in messages as bytes, and the keystroke.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "Platform.h"
#include "Seam.h"

namespace varnokt {

bool OpenFile(File& file, const char* path, OpenMode mode) {
    const char* how = ModeString(mode);
    std::FILE* stream = std::fopen(path, how);
    // The system opens a directory for reading; its reads then fail as if it were empty.
    struct stat status {};
    if (stream != nullptr && (fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode))) {
        std::fclose(stream);
        stream = nullptr;
    }
    return AdoptStream(file, stream, mode);
}

bool SeekFile(File& file, std::int64_t position) {
    if (position < 0) return false;
    static_assert(sizeof(off_t) == 8, "64-bit file positions are required");
    const bool sought = fseeko(file.Stream, static_cast<off_t>(position), SEEK_SET) == 0;
    if (sought) file.AtStart = position == 0;
    return sought;
}

bool FileLength(File& file, std::int64_t& length) {
    if (fseeko(file.Stream, 0, SEEK_END) != 0) return false;
    file.AtStart = false;
    const off_t end = ftello(file.Stream);
    length = static_cast<std::int64_t>(end);
    return end >= 0;
}

bool SyncFile(File& file) {
    return !Fails(PlatformCall::Sync) && fdatasync(fileno(file.Stream)) == 0;
}

bool SameFile(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

ProgramArguments ReadProgramArguments(int argc, char* argv[]) {
    return {argc, argv};
}

void PrintUpperCasedPath(const char* path, const std::array<std::uint8_t, 256>& byteUpperCase) {
    for (const char* c = path; *c != '\0'; ++c) {
        std::putchar(byteUpperCase[static_cast<unsigned char>(*c)]);
    }
}

namespace {

// What one read from the terminal brought: a key such as an arrow sends several bytes at
// once (ESC [ A), which are handed out one at a time.
unsigned char typed[16];
std::size_t typedCount = 0;
std::size_t typedNext = 0;
bool escapeTyped = false;  // an ESC came earlier in the same read

// The value of a byte from the terminal: shown only when it is a printable character
// of its own.
int TerminalKey(unsigned char key, bool afterEscape) {
    const bool printable = key >= 0x20 && key < 0x7F;
    return printable && !afterEscape ? key : HiddenKey | key;
}

}  // namespace

int ReadKeystroke() {
    std::fflush(stdout);
    unsigned char key = 0;
    if (isatty(STDIN_FILENO) == 0) {
        return read(STDIN_FILENO, &key, 1) == 1 ? key : -1;
    }
    if (typedNext == typedCount) {
        termios saved{};
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return -1;
        const ssize_t got = read(STDIN_FILENO, typed, sizeof typed);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        if (got <= 0) return -1;
        typedCount = static_cast<std::size_t>(got);
        typedNext = 0;
        escapeTyped = false;
    }
    key = typed[typedNext++];
    const int value = TerminalKey(key, escapeTyped);
    if (key == 0x1B) escapeTyped = true;
    return value;
}

}  // namespace varnokt
