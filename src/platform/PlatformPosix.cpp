#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "platform/Platform.h"

namespace varnokt {

namespace {
PlatformCall failing = PlatformCall::None;

// True once for the call that is to fail.
bool Fails(PlatformCall call) {
    if (failing != call) return false;
    failing = PlatformCall::None;
    return true;
}
}  // namespace

void FailNextCall(PlatformCall call) {
    failing = call;
}

bool OpenFile(File& file, const char* path, OpenMode mode) {
    const char* how = "rb";
    switch (mode) {
        case OpenMode::ReadBinary:
            how = "rb";
            break;
        case OpenMode::UpdateBinary:
            how = "rb+";
            break;
        case OpenMode::ReadText:
            how = "r";
            break;
        case OpenMode::WriteText:
            how = "w";
            break;
    }
    file.Stream = std::fopen(path, how);
    return file.Stream != nullptr;
}

bool CloseFile(File& file) {
    if (file.Stream == nullptr) return true;
    const bool closed = std::fclose(file.Stream) == 0;
    file.Stream = nullptr;
    return closed && !Fails(PlatformCall::Close);
}

bool IsOpen(const File& file) {
    return file.Stream != nullptr;
}

bool SeekFile(File& file, std::int64_t position) {
    if (position < 0) return false;
    static_assert(sizeof(off_t) == 8, "64-bit file positions are required");
    return fseeko(file.Stream, static_cast<off_t>(position), SEEK_SET) == 0;
}

std::size_t ReadBlock(File& file, void* buffer, std::size_t count) {
    return std::fread(buffer, 1, count, file.Stream);
}

std::size_t WriteBlock(File& file, const void* buffer, std::size_t count) {
    if (Fails(PlatformCall::Write)) return 0;
    return std::fwrite(buffer, 1, count, file.Stream);
}

bool ReadTextLine(File& file, char* buffer, int size) {
    return std::fgets(buffer, size, file.Stream) != nullptr;
}

bool FlushFile(File& file) {
    return std::fflush(file.Stream) == 0 && !Fails(PlatformCall::Flush);
}

bool SyncFile(File& file) {
    return !Fails(PlatformCall::Sync) && fsync(fileno(file.Stream)) == 0;
}

bool SameFile(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int ReadKeystroke() {
    std::fflush(stdout);
    unsigned char key = 0;
    if (isatty(STDIN_FILENO) == 0) {
        return read(STDIN_FILENO, &key, 1) == 1 ? key : -1;
    }
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return -1;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return -1;
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return got == 1 ? key : -1;
}

void WriteText(File& file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(file.Stream, format, args);
    va_end(args);
}

void Log(File* log, const char* format, ...) {
    if (log == nullptr || log->Stream == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(log->Stream, format, args);
    va_end(args);
}

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void FlushConsole() {
    std::fflush(stdout);
}

}  // namespace varnokt
