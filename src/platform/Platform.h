#pragma once

// The little the program needs from the operating system. Only this folder differs
// between the POSIX and the Windows build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace varnokt {

struct File {
    std::FILE* Stream = nullptr;
    // The path it was opened under, as given to OpenFile: the test seams tell the files
    // apart by it.
    const char* Path = nullptr;
    // Nothing has been read since the file was opened or sought to its start. Kept by
    // hand because a text stream's position cannot be told on every system (the
    // Windows C library miscounts it in files whose lines end in LF alone).
    bool AtStart = true;
    // A log not open yet whose text is held (Log and Warn keep it in the platform's room
    // 1 or 2, HeldText) until it is written to the open log (WriteHeldText); 0 for others.
    std::uint8_t Holds = 0;
};

enum class OpenMode : std::uint8_t {
    ReadBinary,    // "rb": the image in header dump mode
    UpdateBinary,  // "rb+": the image in edit mode, never truncated
    ReadText,      // "r": the definition file
    WriteText,     // "w": the log file, created or truncated
    CreateBinary,  // "wb+": the journal, created or truncated, read back while written
};

// A directory is no file: opening one fails, in every mode.
[[nodiscard]] bool OpenFile(File& file, const char* path, OpenMode mode);
// Closes an open file (a closed one is left alone); false when the close failed.
bool CloseFile(File& file);
[[nodiscard]] bool IsOpen(const File& file);

// The image, opened for the whole run and locked against other runs: for reading with a
// lock that other readers share (a header dump), for updating with one of its own (an
// edit). POSIX takes an advisory lock (flock), Windows a share mode that lets no other
// handle write (and no writer in while another handle reads). InUse when another run
// holds the image; the file is then closed again. A file system that has no locks
// opens the image unlocked.
enum class ImageOpen : std::uint8_t { Opened, Failed, InUse };
[[nodiscard]] ImageOpen OpenImageFile(File& file, const char* path, OpenMode mode);

// Positions are 64-bit: DVD images are bigger than 2 GiB. A negative position fails.
[[nodiscard]] bool SeekFile(File& file, std::int64_t position);
// The file's length in bytes; false when it cannot be found. Moves the position.
[[nodiscard]] bool FileLength(File& file, std::int64_t& length);
[[nodiscard]] std::size_t ReadBlock(File& file, void* buffer, std::size_t count);
[[nodiscard]] std::size_t WriteBlock(File& file, const void* buffer, std::size_t count);
// One line of at most size - 1 characters, stopping after its line end, as fgets does:
// a line feed, CR LF or a CR alone, each stored as one line feed. False when nothing
// was read (the end of the file) or a read failed.
[[nodiscard]] bool ReadTextLine(File& file, char* buffer, int size);

[[nodiscard]] bool FlushFile(File& file);
// True once a write to the stream has failed since it was opened (the C library's
// error mark): text written with WriteText, Log or Warn is checked through it.
[[nodiscard]] bool WriteFailed(const File& file);
// Pushes what was written down to the disk.
[[nodiscard]] bool SyncFile(File& file);

// count unpredictable bytes from the system's random source; false when it gives none.
[[nodiscard]] bool FillRandom(void* into, std::size_t count);
// The user the program runs as (0 on Windows, where files have no such owner).
[[nodiscard]] std::uint32_t CurrentUserId();

// Streamed digests, written here: MD5 (RFC 1321) and SHA-256 (FIPS 180-4).
struct Md5State {
    std::uint32_t H[4];
    std::uint64_t Length;
    std::uint8_t Block[64];
};
void Md5Begin(Md5State& s);
void Md5Add(Md5State& s, const void* bytes, std::size_t count);
void Md5End(Md5State& s, std::uint8_t (&digest)[16]);
// The same count of bytes into two states at once (an image before and after an edit), in
// little more time than one: the same as two calls of Md5Add.
void Md5AddToTwo(Md5State& a, const void* aBytes, Md5State& b, const void* bBytes,
                 std::size_t count);
struct Sha256State {
    std::uint32_t H[8];
    std::uint64_t Length;
    std::uint8_t Block[64];
};
void Sha256Begin(Sha256State& s);
void Sha256Add(Sha256State& s, const void* bytes, std::size_t count);
void Sha256End(Sha256State& s, std::uint8_t (&digest)[32]);

// True when both paths name one existing file (device and inode, or file id).
[[nodiscard]] bool SameFile(const char* a, const char* b);

// The run's own files beside the image (its journal): made, found, synced and removed
// through the folder that holds them, held open for the run, so that nothing another
// user puts at a path of that folder is followed, truncated or written.
//
// The folder of a path (the path up to its last separator). POSIX opens it as a
// descriptor (O_DIRECTORY, and O_NOFOLLOW unless followLink); Windows keeps nothing and
// reaches the files by their whole path.
struct Folder {
    // The descriptor plus one, so that a Folder of zeros is none (and static ones take no
    // room in the program file).
    std::intptr_t Handle = 0;
};
[[nodiscard]] bool OpenFolderOf(Folder& folder, const char* path, bool followLink);
void CloseFolder(Folder& folder);
// Pushes the folder's entries down to the disk (path is the file's, for the observer).
[[nodiscard]] bool SyncFolder(Folder& folder, const char* path);

// What stands at a path of the folder, as fstat tells of what was opened.
enum class FoundKind : std::uint8_t { Nothing, Regular, Link, Directory, Other, Failed };
struct FoundFacts {
    FoundKind Kind = FoundKind::Nothing;
    bool OwnedByUser = false;     // its owner is the user the program runs as
    bool OthersMayWrite = false;  // its group or everyone may write it
    std::uint32_t Links = 0;      // its names
    // The file system gives every file the mount's owner and mode (vfat, exfat, ntfs,
    // CIFS/SMB), and keeps no file identity of its own: owner, mode and identity tell
    // nothing there.
    bool OwnerFromMount = false;
    std::uint64_t Device = 0;  // the file's identity: device and inode, or volume and index
    std::uint64_t Index = 0;
};
// Opens the file at path (in folder) for reading, never through a link at its last
// name and never waiting (a FIFO or a device opens at once, or not at all); file is open
// when Kind is Regular, and closed otherwise.
[[nodiscard]] FoundFacts OpenFoundFile(Folder& folder, const char* path, File& file);
// A new file at path for reading and writing, mode 0600 (Windows: no sharing, removable
// through its handle): never over a file or a link that is there (Exists).
enum class Created : std::uint8_t { Made, Exists, Failed };
[[nodiscard]] Created CreateOwnFile(Folder& folder, const char* path, File& file);
// Removes the file that file holds open, and closes it: the name is removed only while
// it still names that file (POSIX), or through the handle itself (Windows). The crash
// seam and the observer see it as a deletion.
[[nodiscard]] bool RemoveOwnFile(Folder& folder, const char* path, File& file);

// The system whose identities FileIdentity gives: a journal's is compared only with one
// of the same kind.
#if defined(_WIN32)
inline constexpr std::uint32_t IdentitySystem = 2;
#else
inline constexpr std::uint32_t IdentitySystem = 1;
#endif
// The file's identity, as FoundFacts has it; false when the system cannot tell it, or
// its file system keeps none of its own (kept is then false).
[[nodiscard]] bool FileIdentity(File& file, std::uint64_t& device, std::uint64_t& index,
                                bool& kept);
// Whether the open file is a block device (POSIX) or a volume or drive (Windows).
[[nodiscard]] bool IsBlockDevice(File& file);
// The path of the open file with every link resolved (POSIX realpath, taken only when
// the file it names is the open one; Windows the handle's final path); false when it
// cannot be told or does not fit.
[[nodiscard]] bool FinalPathOf(File& file, const char* typed, char* out, std::size_t size);
// Whether the last name of path is a link, or another file than the open one, so that a
// file beside the typed path may lie in another folder than one beside the resolved path.
[[nodiscard]] bool TypedPathIsLink(File& file, const char* typed);
// The path with its folder resolved and its last name as it is, the file there or not;
// false when the folder cannot be resolved or the result does not fit.
[[nodiscard]] bool ResolvedFolderPath(const char* path, char* out, std::size_t size);

// A path named in a file, taken from that file's folder: `path` itself when it is
// absolute (or `file` has no folder), else the folder of `file` with `path` behind it.
// False when the result does not fit into `size` bytes.
[[nodiscard]] bool PathBesideFile(const char* file, const char* path, char* out, std::size_t size);

// One keystroke from the console, without echo and without Enter; one byte of standard
// input when that is not a console. -1 when nothing can be read any more.
[[nodiscard]] int ReadKeystroke();
// Added by ReadKeystroke to a value from a terminal or console that is no printable
// character: a control key, a byte beyond ASCII, a byte of an escape sequence that
// came in with its ESC, or the second value of an extended key. It still counts as a
// keystroke, but it is not shown and answers nothing. Input that is no terminal gets
// every byte as it is.
inline constexpr int HiddenKey = 0x100;

// Test seam: makes one call of an operation report failure, as a disk that is full or
// gone would: the call that follows `skip` calls of it that succeed. A failing read or
// write of a block transfers the first half of it and reports that count. Only tests
// call it; a run never does.
enum class PlatformCall : std::uint8_t { None, Write, Flush, Sync, Close, Read, Remove };
void FailNextCall(PlatformCall call, unsigned skip = 0);

// Test seam: a crash. After `writes` more blocks written (WriteBlock) and files deleted
// (RemoveOwnFile), nothing reaches the files any more: the next block written keeps only
// its first `torn` bytes, every later write and deletion is dropped, and they all
// report success, as do the syncs, so that the run goes on as if the machine had kept
// running while its disk had stopped. StopAfterWrites(NoStop) ends it.
inline constexpr unsigned NoStop = ~0u;
void StopAfterWrites(unsigned writes, std::size_t torn = 0);
// Test seam: every sync succeeds at once without asking the disk, as after a crash, for
// tests that build the states a crash can leave and need no durability of their own.
void SkipSyncs(bool skip);
// The time now, in seconds since 1970-01-01 00:00 UTC (the C library's clock), for what a
// run stamps into the image. Test seam: FixClock makes it answer `seconds` from then on,
// so that a test sees the same bytes on every run; a negative value gives the clock back.
[[nodiscard]] std::int64_t SecondsNow();
void FixClock(std::int64_t seconds);

// Test seam: called with every block that WriteBlock is about to write (the file's path,
// the position it is written at, the bytes), and with every sync and deletion (bytes
// nullptr, position -1, count 1 for a sync of a file, 2 for one of a folder, 0 for a
// deletion), so that a test can build any state a crash can leave behind. nullptr
// stops it.
using WriteObserver = void (*)(const char* path, std::int64_t position, const void* bytes,
                               std::size_t count);
void ObserveWrites(WriteObserver observer);

// The program's arguments, argv[0] included. The POSIX build takes argv as it came. The
// Windows build reads its command line as wide characters and hands each argument on in
// an 8-bit form that gives every wide character back (UTF-8, with an unpaired surrogate
// kept as the three bytes of its own value), so that OpenFile and SameFile open any path
// as typed, whatever the code pages. Only the first four values are kept: the count may
// be larger, but a run then reads none of them.
struct ProgramArguments {
    int Count = 0;
    char** Values = nullptr;
};
[[nodiscard]] ProgramArguments ReadProgramArguments(int argc, char* argv[]);

// Prints a path that a message quotes, upper-cased, on the console. The POSIX build's
// paths are bytes: each goes through `byteUpperCase` (the table of the messages' code
// page). The Windows build's are its wide characters (ReadProgramArguments): they are
// upper-cased as Unicode letters and written as the console shows them: through
// WriteConsoleW on a console, else in the console's output code page, where a character
// it lacks becomes its nearest one or '?'.
void PrintUpperCasedPath(const char* path, const std::array<std::uint8_t, 256>& byteUpperCase);

// Formatted text to a file, to the log when one is open, and to the console.
#if defined(__GNUC__)
#define VARNOKT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VARNOKT_PRINTF(f, a)
#endif
void WriteText(File& file, const char* format, ...) VARNOKT_PRINTF(2, 3);
void Log(File* log, const char* format, ...) VARNOKT_PRINTF(2, 3);
void Print(const char* format, ...) VARNOKT_PRINTF(1, 2);
// The same text to the console and, when one is open, to the log: a warning.
void Warn(File* log, const char* format, ...) VARNOKT_PRINTF(2, 3);
void FlushConsole();
// The text held for `from` (its room, which then is empty) into `to`, when that is open;
// text beyond the room's 16 KiB is dropped.
void WriteHeldText(File& from, File* to);

// Files that are read as they are found at a path (a host file, the image), opened
// without waiting for anything (a FIFO with no writer, a terminal) and then asked what
// they are: only a regular file, or a block device as the image, is ever read.
enum class FileKind : std::uint8_t {
    None,  // nothing could be opened under the path, or the system cannot say
    Regular,
    BlockDevice,
    Folder,
    Fifo,  // a FIFO, or a pipe on Windows
    Device,
    Socket,
    Other,
};
// The kind as a message names it.
[[nodiscard]] constexpr const char* FileKindName(FileKind kind) {
    switch (kind) {
        case FileKind::Regular:
            return "a regular file";
        case FileKind::BlockDevice:
            return "a block device";
        case FileKind::Folder:
            return "a folder";
        case FileKind::Fifo:
            return "a FIFO";
        case FileKind::Device:
            return "a device";
        case FileKind::Socket:
            return "a socket";
        case FileKind::None:
        case FileKind::Other:
            break;
    }
    return "no regular file";
}
// What the open file is (POSIX fstat, the Windows handle's type).
[[nodiscard]] FileKind KindOfFile(const File& file);
// Opens like OpenFile (ReadBinary or UpdateBinary only), without blocking at the open: a
// FIFO opened for reading has no writer to wait for.
[[nodiscard]] bool OpenWithoutWaiting(File& file, const char* path, OpenMode mode);
// A host file for reading: true when it is a regular file, which is then open at its
// start, with the size the system gives (0 for the files of /proc and /sys, whose size
// it does not know). Otherwise nothing stays open, and kind says what is there.
[[nodiscard]] bool OpenHostFile(File& file, const char* path, FileKind& kind, std::int64_t& size);
// True once a read of the stream has failed since it was opened (the C library's error
// mark): a short read is then no end of the file.
[[nodiscard]] bool ReadFailed(const File& file);

}  // namespace varnokt
