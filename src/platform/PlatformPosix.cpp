// The POSIX half of the platform layer: opening and locking, 64-bit seeks, sync of files
// and folders, deletion, file identity, the arguments and the paths in messages as bytes,
// and the keystroke.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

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
    return AdoptStream(file, stream, mode, path);
}

ImageOpen OpenImageFile(File& file, const char* path, OpenMode mode) {
    if (!OpenFile(file, path, mode)) return ImageOpen::Failed;
    const int how = mode == OpenMode::ReadBinary ? LOCK_SH : LOCK_EX;
    if (flock(fileno(file.Stream), how | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        CloseFile(file);
        return ImageOpen::InUse;
    }
    return ImageOpen::Opened;
}

bool FileExists(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool RemoveFile(const char* path) {
    Observe(path, -1, nullptr, 0);
    if (Fails(PlatformCall::Remove)) return false;
    if (BytesReaching(0) == 0) return true;
    return unlink(path) == 0;
}

bool SyncFolderOf(const char* path) {
    Observe(path, -1, nullptr, 2);
    if (Fails(PlatformCall::Sync)) return false;
    if (Crashed()) return true;
    // The folder is the path up to its last slash; a path without one is in the current
    // folder.
    static char folder[4096];
    const char* slash = std::strrchr(path, '/');
    std::size_t length = slash == nullptr ? 0 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) return false;
    if (slash == nullptr) {
        folder[0] = '.';
        length = 1;
    } else if (length == 0) {
        folder[0] = '/';
        length = 1;
    } else {
        std::memcpy(folder, path, length);
    }
    folder[length] = '\0';
    const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = fsync(descriptor) == 0;
    return close(descriptor) == 0 && synced;
}

std::int64_t FilePosition(File& file) {
    return static_cast<std::int64_t>(ftello(file.Stream));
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
    Observe(file.Path, -1, nullptr, 1);
    if (Fails(PlatformCall::Sync)) return false;
    return Crashed() || fdatasync(fileno(file.Stream)) == 0;
}

bool FillRandom(void* into, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t CurrentUserId() {
    return static_cast<std::uint32_t>(getuid());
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
