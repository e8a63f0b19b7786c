// The Windows half of the platform layer: the command line as wide characters, opening
// under the paths as typed with the wide-character calls, the paths of the messages in
// the console's own characters, 64-bit seeks, commit to disk, file identity and the
// console keystroke; the image opened with a share mode that lets no other handle write
// to it, the journal's deletion and FlushFileBuffers.
//
// Streams keep the C library's modes: the log and the console are text streams, so every
// line ends in CR LF as Windows text files do, and the definition file is read as text
// (CR LF comes in as LF; a Ctrl-Z ends it).

// rand_s, the C library's face of the system's random source.
#define _CRT_RAND_S
#include <stdlib.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: the C library's own headers below rely on its types.
#include <conio.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "Platform.h"
#include "Seam.h"

namespace varnokt {

namespace {

// A command line holds at most 32767 wide characters, and so does a path; each becomes
// at most three bytes of the arguments' 8-bit form.
constexpr std::size_t WideCapacity = 32768;
constexpr std::size_t ArgumentBytes = 3 * WideCapacity + 8;
constexpr int KeptArguments = 4;  // the program's name and three arguments at most

// The 8-bit form of wide characters: UTF-8, where an unpaired surrogate (which Windows
// allows in names) is written as the three bytes of its own value, so that decoding gives
// back exactly the wide characters of the command line. Returns the bytes written, or
// -1 when they do not fit.
int EncodeWide(const wchar_t* wide, std::size_t count, char* out, std::size_t capacity) {
    if (capacity == 0) return -1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        const std::size_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (capacity - n < size + 1) return -1;
        if (size == 1) {
            out[n++] = static_cast<char>(c);
            continue;
        }
        static constexpr std::uint8_t Lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        out[n] = static_cast<char>(Lead[size] | (c >> (6 * (size - 1))));
        for (std::size_t k = 1; k < size; ++k) {
            out[n + k] = static_cast<char>(0x80 | ((c >> (6 * (size - 1 - k))) & 0x3F));
        }
        n += size;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

// The wide characters of a path in the 8-bit form, NUL-terminated. False for bytes that
// are not that form, or a path longer than any that Windows opens.
bool DecodePath(const char* path, wchar_t (&wide)[WideCapacity]) {
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(path);
    while (*p != 0) {
        std::uint32_t c = *p;
        std::size_t more = 0;
        std::uint32_t least = 0;
        if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            least = 0x10000;
            c &= 0x07;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            least = 0x800;
            c &= 0x0F;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            least = 0x80;
            c &= 0x1F;
        } else if (c >= 0x80) {
            return false;
        }
        ++p;
        for (std::size_t k = 0; k < more; ++k, ++p) {
            if ((*p & 0xC0) != 0x80) return false;  // also the terminating NUL
            c = (c << 6) | (*p & 0x3Fu);
        }
        if (c < least || c > 0x10FFFF) return false;
        if (c >= 0x10000) {
            if (n + 2 >= WideCapacity) return false;
            wide[n++] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            wide[n++] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            if (n + 1 >= WideCapacity) return false;
            wide[n++] = static_cast<wchar_t>(c);
        }
    }
    wide[n] = L'\0';
    return true;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// The arguments' 8-bit form, one after the other, and where each begins.
char argumentBytes[ArgumentBytes];
char* argumentValues[KeptArguments + 1];

// Splits the command line as CommandLineToArgvW does, without the heap: the program's
// name runs to the next blank, or in quotes to the next quote; in the arguments 2n
// backslashes before a quote give n backslashes and the quote opens or closes a quoted
// part, 2n + 1 give n and a literal quote, other backslashes are themselves, and two
// quotes inside a quoted part give one. Blanks outside quotes end an argument.
ProgramArguments SplitCommandLine(const wchar_t* line) {
    static wchar_t argument[WideCapacity];
    std::size_t used = 0;  // in argumentBytes
    int count = 0;
    bool fits = true;
    const auto keep = [&](std::size_t length) {
        if (count < KeptArguments && fits) {
            const int size =
                EncodeWide(argument, length, argumentBytes + used, ArgumentBytes - used);
            if (size < 0) {
                fits = false;
            } else {
                argumentValues[count] = argumentBytes + used;
                used += static_cast<std::size_t>(size) + 1;
            }
        }
        ++count;
    };

    const wchar_t* c = line;
    std::size_t length = 0;
    if (*c == L'"') {
        for (++c; *c != L'\0' && *c != L'"'; ++c) {
            if (length + 1 < WideCapacity) argument[length++] = *c;
        }
        if (*c == L'"') ++c;
    } else {
        for (; *c != L'\0' && !IsBlank(*c); ++c) {
            if (length + 1 < WideCapacity) argument[length++] = *c;
        }
    }
    keep(length);

    for (;;) {
        while (IsBlank(*c)) ++c;
        if (*c == L'\0') break;
        length = 0;
        bool quoted = false;
        const auto put = [&](wchar_t w) {
            if (length + 1 < WideCapacity) {
                argument[length++] = w;
            } else {
                fits = false;
            }
        };
        while (*c != L'\0' && (quoted || !IsBlank(*c))) {
            if (*c == L'\\') {
                std::size_t backslashes = 0;
                for (; *c == L'\\'; ++c) ++backslashes;
                if (*c == L'"') {
                    for (std::size_t k = 0; k < backslashes / 2; ++k) put(L'\\');
                    if (backslashes % 2 == 1) {
                        put(L'"');
                        ++c;
                    }
                } else {
                    for (std::size_t k = 0; k < backslashes; ++k) put(L'\\');
                }
            } else if (*c == L'"') {
                if (quoted && c[1] == L'"') {
                    put(L'"');
                    c += 2;
                } else {
                    quoted = !quoted;
                    ++c;
                }
            } else {
                put(*c++);
            }
        }
        keep(length);
    }
    // An argument that does not fit is never opened as another, shorter path: the run
    // ends with the usage text.
    argumentValues[count < KeptArguments ? count : KeptArguments] = nullptr;
    return {fits ? count : 0, argumentValues};
}

// The console's code page; a process without a console writes in the one a console
// would have (the OEM code page).
UINT ConsoleOutputCodePage() {
    const UINT codePage = GetConsoleOutputCP();
    return codePage != 0 ? codePage : GetOEMCP();
}

}  // namespace

ProgramArguments ReadProgramArguments(int argc, char* argv[]) {
    const wchar_t* line = GetCommandLineW();
    if (line != nullptr) return SplitCommandLine(line);
    return {argc, argv};
}

void PrintUpperCasedPath(const char* path, const std::array<std::uint8_t, 256>&) {
    static wchar_t wide[WideCapacity];
    static wchar_t upper[WideCapacity];
    static char text[4 * WideCapacity];
    if (!DecodePath(path, wide)) return;
    const int length = lstrlenW(wide);
    if (length == 0) return;
    // The invariant locale: the same letters change in every language's Windows.
    const int upperLength =
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide, length, upper, WideCapacity - 1);
    const wchar_t* shown = upperLength > 0 ? upper : wide;
    const int shownLength = upperLength > 0 ? upperLength : length;

    std::fflush(stdout);
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (console != nullptr && console != INVALID_HANDLE_VALUE &&
        GetConsoleMode(console, &mode) != 0) {
        DWORD written = 0;
        if (WriteConsoleW(console, shown, static_cast<DWORD>(shownLength), &written, nullptr) != 0)
            return;
    }
    const int size = WideCharToMultiByte(ConsoleOutputCodePage(), 0, shown, shownLength, text,
                                         sizeof text, nullptr, nullptr);
    if (size > 0) std::fwrite(text, 1, static_cast<std::size_t>(size), stdout);
}

bool OpenFile(File& file, const char* path, OpenMode mode) {
    static wchar_t wide[WideCapacity];
    if (!DecodePath(path, wide)) {
        file.Stream = nullptr;
        return false;
    }
    const char* how = ModeString(mode);
    wchar_t wideHow[4] = {};
    for (std::size_t i = 0; i + 1 < 4 && how[i] != '\0'; ++i) wideHow[i] = how[i];
    return AdoptStream(file, _wfopen(wide, wideHow), mode, path);
}

ImageOpen OpenImageFile(File& file, const char* path, OpenMode mode) {
    static wchar_t wide[WideCapacity];
    file.Stream = nullptr;
    if (!DecodePath(path, wide)) return ImageOpen::Failed;
    const bool update = mode != OpenMode::ReadBinary;
    // Others may read while this handle is open, and none may write: an edit keeps every
    // other run out, a header dump keeps out the edits (their handles would write).
    const HANDLE handle =
        CreateFileW(wide, update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION
                   ? ImageOpen::InUse
                   : ImageOpen::Failed;
    }
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (update ? 0 : _O_RDONLY));
    if (descriptor < 0) {
        CloseHandle(handle);
        return ImageOpen::Failed;
    }
    std::FILE* stream = _fdopen(descriptor, update ? "rb+" : "rb");
    if (stream == nullptr) {
        _close(descriptor);
        return ImageOpen::Failed;
    }
    return AdoptStream(file, stream, mode, path) ? ImageOpen::Opened : ImageOpen::Failed;
}

std::int64_t FilePosition(File& file) {
    return _ftelli64(file.Stream);
}

bool SeekFile(File& file, std::int64_t position) {
    if (position < 0) return false;
    const bool sought = _fseeki64(file.Stream, position, SEEK_SET) == 0;
    if (sought) file.AtStart = position == 0;
    return sought;
}

bool FileLength(File& file, std::int64_t& length) {
    if (_fseeki64(file.Stream, 0, SEEK_END) != 0) return false;
    file.AtStart = false;
    length = _ftelli64(file.Stream);
    return length >= 0;
}

bool SyncFile(File& file) {
    Observe(file.Path, -1, nullptr, 1);
    if (Fails(PlatformCall::Sync)) return false;
    if (Crashed()) return true;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.Stream)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool FillRandom(void* into, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(into);
    for (std::size_t at = 0; at < count; at += 4) {
        unsigned int word = 0;
        if (rand_s(&word) != 0) return false;
        for (std::size_t k = 0; k < 4 && at + k < count; ++k)
            bytes[at + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    return true;
}

std::uint32_t CurrentUserId() {
    return 0;
}

bool SameFile(const char* a, const char* b) {
    const auto identify = [](const char* path, BY_HANDLE_FILE_INFORMATION& info) {
        static wchar_t wide[WideCapacity];
        if (!DecodePath(path, wide)) return false;
        // No access asked for: the file may already be open, also for writing.
        const HANDLE handle =
            CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        const bool known = GetFileInformationByHandle(handle, &info) != 0;
        CloseHandle(handle);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    if (!identify(a, ia) || !identify(b, ib)) return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// Windows reaches the run's own files by their whole path: a folder keeps nothing.
bool OpenFolderOf(Folder& folder, const char*, bool) {
    folder.Handle = 1;
    return true;
}

void CloseFolder(Folder& folder) {
    folder.Handle = 0;
}

// NTFS and FAT keep a folder's entries durable themselves once the file's data is
// flushed; a folder cannot be opened for FlushFileBuffers without extra privileges.
bool SyncFolder(Folder&, const char* path) {
    Observe(path, -1, nullptr, 2);
    return !Fails(PlatformCall::Sync);
}

namespace {

// A stream over a handle just opened; the handle is closed when that fails.
std::FILE* StreamOver(HANDLE handle, bool update) {
    const int descriptor =
        _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | (update ? 0 : _O_RDONLY));
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, update ? "wb+" : "rb");
    if (stream == nullptr) _close(descriptor);
    return stream;
}

HANDLE HandleOf(File& file) {
    return IsOpen(file) ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.Stream)))
                        : INVALID_HANDLE_VALUE;
}

// FAT and exFAT keep no owner, no mode and no lasting file index; a network share's
// index is the server's to give.
bool IdentityKept(HANDLE handle) {
    wchar_t system[MAX_PATH + 1] = {};
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, system,
                                      MAX_PATH + 1) == 0) {
        return false;
    }
    return lstrcmpiW(system, L"NTFS") == 0 || lstrcmpiW(system, L"ReFS") == 0;
}

}  // namespace

// Windows files have no owner that the program compares: the folder's access list decides
// who may put a file there, and the journal is opened with no sharing, so the facts hold
// an owner of the user's own.
FoundFacts OpenFoundFile(Folder&, const char* path, File& file) {
    static wchar_t wide[WideCapacity];
    FoundFacts facts;
    file.Stream = nullptr;
    if (!DecodePath(path, wide)) {
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    const HANDLE handle =
        CreateFileW(wide, GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return facts;
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(handle, &info) == 0) {
        CloseHandle(handle);
        facts.Kind = FoundKind::Failed;
        return facts;
    }
    const DWORD type = GetFileType(handle);
    facts.Kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FoundKind::Link
                 : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FoundKind::Directory
                 : type == FILE_TYPE_DISK                                    ? FoundKind::Regular
                                                                             : FoundKind::Other;
    facts.OwnedByUser = true;
    facts.Links = info.nNumberOfLinks;
    facts.OwnerFromMount = !IdentityKept(handle);
    facts.Device = info.dwVolumeSerialNumber;
    facts.Index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    if (facts.Kind != FoundKind::Regular) {
        CloseHandle(handle);
        return facts;
    }
    std::FILE* stream = StreamOver(handle, false);
    if (stream == nullptr || !AdoptStream(file, stream, OpenMode::ReadBinary, path))
        facts.Kind = FoundKind::Failed;
    return facts;
}

Created CreateOwnFile(Folder&, const char* path, File& file) {
    static wchar_t wide[WideCapacity];
    file.Stream = nullptr;
    if (!DecodePath(path, wide)) return Created::Failed;
    const HANDLE handle =
        CreateFileW(wide, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Created::Exists
                                                                           : Created::Failed;
    }
    std::FILE* stream = StreamOver(handle, true);
    if (stream == nullptr) {
        DeleteFileW(wide);
        return Created::Failed;
    }
    return AdoptStream(file, stream, OpenMode::CreateBinary, path) ? Created::Made
                                                                   : Created::Failed;
}

bool RemoveOwnFile(Folder&, const char* path, File& file) {
    Observe(path, -1, nullptr, 0);
    const HANDLE handle = HandleOf(file);
    bool removed = false;
    if (!Fails(PlatformCall::Remove)) {
        if (BytesReaching(0) == 0) {
            removed = true;
        } else if (handle != INVALID_HANDLE_VALUE) {
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            removed = SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                                 sizeof disposition) != 0;
        }
    }
    CloseFile(file);
    return removed;
}

bool FileIdentity(File& file, std::uint64_t& device, std::uint64_t& index, bool& kept) {
    const HANDLE handle = HandleOf(file);
    BY_HANDLE_FILE_INFORMATION info{};
    kept = false;
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &info) == 0)
        return false;
    kept = IdentityKept(handle);
    device = info.dwVolumeSerialNumber;
    index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return kept;
}

// A volume or a drive is opened as \\.\X: or \\.\PhysicalDriveN.
bool IsBlockDevice(File& file) {
    return file.Path != nullptr && file.Path[0] == '\\' && file.Path[1] == '\\' &&
           file.Path[2] == '.' && file.Path[3] == '\\';
}

bool FinalPathOf(File& file, const char*, char* out, std::size_t size) {
    static wchar_t wide[WideCapacity];
    const HANDLE handle = HandleOf(file);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const DWORD length = GetFinalPathNameByHandleW(handle, wide, WideCapacity - 1,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= WideCapacity - 1) return false;
    // \\?\C:\... becomes C:\..., \\?\UNC\server\share\... becomes \\server\share\...
    const wchar_t* from = wide;
    std::size_t count = length;
    static wchar_t unc[WideCapacity];
    if (count >= 8 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' && wide[3] == L'\\' &&
        wide[4] == L'U' && wide[5] == L'N' && wide[6] == L'C' && wide[7] == L'\\') {
        unc[0] = L'\\';
        for (std::size_t k = 7; k < count; ++k) unc[k - 6] = wide[k];
        from = unc;
        count -= 6;
    } else if (count >= 4 && wide[0] == L'\\' && wide[1] == L'\\' && wide[2] == L'?' &&
               wide[3] == L'\\') {
        from += 4;
        count -= 4;
    }
    return EncodeWide(from, count, out, size) >= 0;
}

bool TypedPathIsLink(File& file, const char* typed) {
    static wchar_t wide[WideCapacity];
    if (!DecodePath(typed, wide)) return true;
    const HANDLE handle = CreateFileW(
        wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return true;
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION open{};
    const bool known = GetFileInformationByHandle(handle, &named) != 0;
    CloseHandle(handle);
    const HANDLE image = HandleOf(file);
    if (!known || image == INVALID_HANDLE_VALUE || GetFileInformationByHandle(image, &open) == 0)
        return true;
    return named.dwVolumeSerialNumber != open.dwVolumeSerialNumber ||
           named.nFileIndexHigh != open.nFileIndexHigh || named.nFileIndexLow != open.nFileIndexLow;
}

bool ResolvedFolderPath(const char* path, char* out, std::size_t size) {
    static wchar_t wide[WideCapacity];
    static wchar_t full[WideCapacity];
    if (!DecodePath(path, wide)) return false;
    const DWORD length = GetFullPathNameW(wide, WideCapacity - 1, full, nullptr);
    if (length == 0 || length >= WideCapacity - 1) return false;
    return EncodeWide(full, length, out, size) >= 0;
}

namespace {

// The console's last value was the first of an extended key.
bool extendedKeyStarted = false;

}  // namespace

// From the console, _getch gives an extended key as two values (0 or 0xE0, then the scan
// code), one per call: each counts as one keystroke, and neither is shown (the scan code
// of an arrow is a letter). The scan code is there at once, which tells a prefix 0xE0
// from the code page 866 letter of that value. Other input is read a raw byte at a
// time, as the POSIX build reads it.
int ReadKeystroke() {
    std::fflush(stdout);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return -1;
    DWORD consoleMode = 0;
    if (GetConsoleMode(input, &consoleMode) != 0) {
        const int key = _getch();
        if (extendedKeyStarted) {
            extendedKeyStarted = false;
            return HiddenKey | key;
        }
        if ((key == 0x00 || key == 0xE0) && _kbhit() != 0) extendedKeyStarted = true;
        const bool printable = key >= 0x20 && key < 0x7F;
        return printable ? key : HiddenKey | key;
    }
    unsigned char key = 0;
    DWORD got = 0;
    if (ReadFile(input, &key, 1, &got, nullptr) == 0 || got != 1) return -1;
    return key;
}

// Host files and the image, looked at before they are read. Opening never waits on
// Windows: a pipe opens or fails at once.

namespace {

FileKind KindOfHandle(HANDLE handle) {
    switch (GetFileType(handle)) {
        case FILE_TYPE_DISK: {
            // A volume or a drive opened as a file has no file information.
            BY_HANDLE_FILE_INFORMATION info{};
            if (GetFileInformationByHandle(handle, &info) == 0) return FileKind::BlockDevice;
            return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder
                                                                           : FileKind::Regular;
        }
        case FILE_TYPE_CHAR:
            return FileKind::Device;
        case FILE_TYPE_PIPE:
            return FileKind::Fifo;
        default:
            return FileKind::Other;
    }
}

}  // namespace

FileKind KindOfFile(const File& file) {
    if (file.Stream == nullptr) return FileKind::None;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file.Stream)));
    return handle == INVALID_HANDLE_VALUE ? FileKind::None : KindOfHandle(handle);
}

bool OpenWithoutWaiting(File& file, const char* path, OpenMode mode) {
    return OpenFile(file, path, mode);
}

bool OpenHostFile(File& file, const char* path, FileKind& kind, std::int64_t& size) {
    static wchar_t wide[WideCapacity];
    kind = FileKind::None;
    size = 0;
    static_cast<void>(AdoptStream(file, nullptr, OpenMode::ReadBinary, path));
    if (!DecodePath(path, wide)) return false;
    // A folder opens too (backup semantics), so that the refusal can name it; the share
    // modes are the C library's.
    const HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    kind = KindOfHandle(handle);
    LARGE_INTEGER length{};
    int descriptor = -1;
    if (kind == FileKind::Regular && GetFileSizeEx(handle, &length) != 0 && length.QuadPart >= 0)
        descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDONLY);
    if (descriptor < 0) {
        CloseHandle(handle);
        if (kind == FileKind::Regular) kind = FileKind::None;
        return false;
    }
    std::FILE* stream = _fdopen(descriptor, "rb");
    if (stream == nullptr) {
        _close(descriptor);
        kind = FileKind::None;
        return false;
    }
    size = length.QuadPart;
    return AdoptStream(file, stream, OpenMode::ReadBinary, path);
}

bool ReadFailed(const File& file) {
    return file.Stream != nullptr && std::ferror(file.Stream) != 0;
}

}  // namespace varnokt
