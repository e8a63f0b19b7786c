// The POSIX half of the platform layer: opening and locking, 64-bit seeks, sync of files
// and folders, deletion, file identity, the arguments and the paths in messages as bytes,
// and the keystroke.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform.h"
#include "Seam.h"

namespace varnokt {

namespace {

// The last name of a path: behind its last slash.
const char* LastName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The folder that holds a path's last name: the path up to its last slash, or the
// current folder for a path without one. False when it does not fit.
bool FolderOfPath(const char* path, char (&folder)[PATH_MAX]) {
    std::size_t length = static_cast<std::size_t>(LastName(path) - path);
    if (length >= sizeof folder) return false;
    if (length == 0) {
        folder[0] = '.';
        length = 1;
    } else {
        std::memcpy(folder, path, length);
    }
    folder[length] = '\0';
    return true;
}

}  // namespace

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
    if (!OpenWithoutWaiting(file, path, mode)) return ImageOpen::Failed;
    const int how = mode == OpenMode::ReadBinary ? LOCK_SH : LOCK_EX;
    if (flock(fileno(file.Stream), how | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        CloseFile(file);
        return ImageOpen::InUse;
    }
    return ImageOpen::Opened;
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

namespace {

// The file systems that give every file the mount's owner and mode: FAT, exFAT, NTFS
// (both drivers), CIFS and SMB.
bool OwnerFromMount(long type) {
    switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
        case 0x4D44ul:      // msdos, vfat
        case 0x2011BAB0ul:  // exfat
        case 0x5346544Eul:  // ntfs, ntfs3
        case 0xFF534D42ul:  // cifs
        case 0xFE534D42ul:  // smb2
        case 0x517Bul:      // smb
            return true;
        default:
            return false;
    }
}
constexpr unsigned long NfsType = 0x6969ul;

bool Kept(int descriptor, bool& ownerFromMount) {
    struct statfs system {};
    ownerFromMount = false;
    if (fstatfs(descriptor, &system) != 0) return false;
    ownerFromMount = OwnerFromMount(static_cast<long>(system.f_type));
    return !ownerFromMount && (static_cast<unsigned long>(system.f_type) & 0xFFFFFFFFul) != NfsType;
}

}  // namespace

bool OpenFolderOf(Folder& folder, const char* path, bool followLink) {
    CloseFolder(folder);
    static char name[PATH_MAX];
    if (!FolderOfPath(path, name)) return false;
    const int how = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const int descriptor = open(name, how);
    if (descriptor < 0) return false;
    folder.Handle = descriptor + 1;
    return true;
}

void CloseFolder(Folder& folder) {
    if (folder.Handle > 0) close(static_cast<int>(folder.Handle - 1));
    folder.Handle = 0;
}

bool SyncFolder(Folder& folder, const char* path) {
    Observe(path, -1, nullptr, 2);
    if (Fails(PlatformCall::Sync)) return false;
    if (Crashed()) return true;
    return folder.Handle > 0 && fsync(static_cast<int>(folder.Handle - 1)) == 0;
}

FoundFacts OpenFoundFile(Folder& folder, const char* path, File& file) {
    FoundFacts facts;
    file.Stream = nullptr;
    if (folder.Handle <= 0) {
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    const auto at = static_cast<int>(folder.Handle - 1);
    const int descriptor =
        openat(at, LastName(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (descriptor < 0) {
        const int error = errno;
        if (error == ENOENT) return facts;
        // A link, or what cannot be opened: lstat tells what it is.
        facts.Kind = FoundKind::Failed;
        if (fstatat(at, LastName(path), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            facts.Kind = S_ISLNK(status.st_mode)   ? FoundKind::Link
                         : S_ISDIR(status.st_mode) ? FoundKind::Directory
                         : S_ISREG(status.st_mode) ? FoundKind::Failed
                                                   : FoundKind::Other;
        }
        return facts;
    }
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    facts.Kind = S_ISREG(status.st_mode)   ? FoundKind::Regular
                 : S_ISDIR(status.st_mode) ? FoundKind::Directory
                                           : FoundKind::Other;
    facts.OwnedByUser = status.st_uid == getuid();
    facts.OthersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    facts.Links = static_cast<std::uint32_t>(status.st_nlink);
    Kept(descriptor, facts.OwnerFromMount);
    facts.Device = static_cast<std::uint64_t>(status.st_dev);
    facts.Index = static_cast<std::uint64_t>(status.st_ino);
    if (facts.Kind != FoundKind::Regular) {
        close(descriptor);
        return facts;
    }
    // Reads block from here on, as every file's do.
    const int flags = fcntl(descriptor, F_GETFL);
    std::FILE* stream = flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0
                            ? nullptr
                            : fdopen(descriptor, "rb");
    if (stream == nullptr) {
        close(descriptor);
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    if (!AdoptStream(file, stream, OpenMode::ReadBinary, path)) facts.Kind = FoundKind::Failed;
    return facts;
}

Created CreateOwnFile(Folder& folder, const char* path, File& file) {
    file.Stream = nullptr;
    if (folder.Handle <= 0) return Created::Failed;
    const int descriptor = openat(static_cast<int>(folder.Handle - 1), LastName(path),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return errno == EEXIST ? Created::Exists : Created::Failed;
    std::FILE* stream = fdopen(descriptor, "wb+");
    if (stream == nullptr) {
        close(descriptor);
        unlinkat(static_cast<int>(folder.Handle - 1), LastName(path), 0);
        return Created::Failed;
    }
    return AdoptStream(file, stream, OpenMode::CreateBinary, path) ? Created::Made
                                                                   : Created::Failed;
}

bool RemoveOwnFile(Folder& folder, const char* path, File& file) {
    Observe(path, -1, nullptr, 0);
    struct stat open {};
    const bool known = IsOpen(file) && fstat(fileno(file.Stream), &open) == 0;
    CloseFile(file);
    if (Fails(PlatformCall::Remove)) return false;
    if (BytesReaching(0) == 0) return true;
    if (!known || folder.Handle <= 0) return false;
    // Only the name that still names the file the run had open.
    const auto at = static_cast<int>(folder.Handle - 1);
    struct stat named {};
    if (fstatat(at, LastName(path), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        return false;
    }
    return unlinkat(at, LastName(path), 0) == 0;
}

bool FileIdentity(File& file, std::uint64_t& device, std::uint64_t& index, bool& kept) {
    struct stat status {};
    kept = false;
    if (!IsOpen(file) || fstat(fileno(file.Stream), &status) != 0) return false;
    bool fromMount = false;
    kept = Kept(fileno(file.Stream), fromMount);
    device = static_cast<std::uint64_t>(status.st_dev);
    index = static_cast<std::uint64_t>(status.st_ino);
    return kept;
}

bool IsBlockDevice(File& file) {
    return KindOfFile(file) == FileKind::BlockDevice;
}

bool FinalPathOf(File& file, const char* typed, char* out, std::size_t size) {
    static char resolved[PATH_MAX];
    struct stat open {};
    struct stat named {};
    if (!IsOpen(file) || fstat(fileno(file.Stream), &open) != 0 ||
        realpath(typed, resolved) == nullptr || stat(resolved, &named) != 0 ||
        named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        return false;
    }
    const std::size_t length = std::strlen(resolved);
    if (length >= size) return false;
    std::memcpy(out, resolved, length + 1);
    return true;
}

bool TypedPathIsLink(File& file, const char* typed) {
    struct stat open {};
    struct stat named {};
    if (!IsOpen(file) || fstat(fileno(file.Stream), &open) != 0) return true;
    return lstat(typed, &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

bool ResolvedFolderPath(const char* path, char* out, std::size_t size) {
    static char folder[PATH_MAX];
    static char resolved[PATH_MAX];
    const char* last = LastName(path);
    if (!FolderOfPath(path, folder) || realpath(folder, resolved) == nullptr) return false;
    const int written =
        std::snprintf(out, size, "%s%s%s", resolved, resolved[1] == '\0' ? "" : "/", last);
    return written >= 0 && static_cast<std::size_t>(written) < size;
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

// Host files and the image: opened without blocking, and looked at before they are read.

namespace {

FileKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::Regular;
    if (S_ISBLK(mode)) return FileKind::BlockDevice;
    if (S_ISDIR(mode)) return FileKind::Folder;
    if (S_ISFIFO(mode)) return FileKind::Fifo;
    if (S_ISCHR(mode)) return FileKind::Device;
    if (S_ISSOCK(mode)) return FileKind::Socket;
    return FileKind::Other;
}

// A descriptor opened without blocking (a FIFO waits at the open for a writer, a
// terminal may become the controlling one), and its status; -1 when either fails. A
// regular file and a block device get blocking reads back, so that a read waits for
// the disk; anything else keeps reads that do not wait.
int OpenDescriptor(const char* path, int access, struct stat& status) {
    const int descriptor = open(path, access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return -1;
    bool kept = fstat(descriptor, &status) == 0;
    if (kept && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))) {
        const int flags = fcntl(descriptor, F_GETFL);
        kept = flags != -1 && fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != -1;
    }
    if (!kept) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace

FileKind KindOfFile(const File& file) {
    struct stat status {};
    if (file.Stream == nullptr || fstat(fileno(file.Stream), &status) != 0) return FileKind::None;
    return KindOfMode(status.st_mode);
}

bool OpenWithoutWaiting(File& file, const char* path, OpenMode mode) {
    if (mode != OpenMode::ReadBinary && mode != OpenMode::UpdateBinary)
        return OpenFile(file, path, mode);
    struct stat status {};
    const int descriptor =
        OpenDescriptor(path, mode == OpenMode::ReadBinary ? O_RDONLY : O_RDWR, status);
    std::FILE* stream = nullptr;
    // A directory is no file, as for OpenFile.
    if (descriptor >= 0 && !S_ISDIR(status.st_mode)) stream = fdopen(descriptor, ModeString(mode));
    if (stream == nullptr && descriptor >= 0) close(descriptor);
    return AdoptStream(file, stream, mode, path);
}

bool OpenHostFile(File& file, const char* path, FileKind& kind, std::int64_t& size) {
    kind = FileKind::None;
    size = 0;
    struct stat status {};
    const int descriptor = OpenDescriptor(path, O_RDONLY, status);
    std::FILE* stream = nullptr;
    if (descriptor >= 0) {
        kind = KindOfMode(status.st_mode);
        if (kind == FileKind::Regular && status.st_size >= 0) stream = fdopen(descriptor, "rb");
        if (stream == nullptr) close(descriptor);
    }
    if (stream == nullptr) {
        if (kind == FileKind::Regular) kind = FileKind::None;
        static_cast<void>(AdoptStream(file, nullptr, OpenMode::ReadBinary, path));
        return false;
    }
    size = static_cast<std::int64_t>(status.st_size);
    return AdoptStream(file, stream, OpenMode::ReadBinary, path);
}

bool ReadFailed(const File& file) {
    return file.Stream != nullptr && std::ferror(file.Stream) != 0;
}

}  // namespace varnokt
