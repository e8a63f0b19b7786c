// The Windows half of the platform layer: opening under the upper-cased path, 64-bit
// seeks, commit to disk, file identity and the console keystroke.
//
// Streams keep the C library's modes: the log and the console are text streams, so every
// line ends in CR LF as Windows text files do, and the definition file is read as text
// (CR LF comes in as LF; a Ctrl-Z ends it).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// windows.h first: the C library's own headers below rely on its types.
#include <conio.h>
#include <io.h>

#include <cstdio>

#include "platform/Platform.h"
#include "platform/Seam.h"

namespace varnokt {

namespace {

// Longer than any path the ANSI file functions take; a longer one is not opened.
constexpr std::size_t PathCapacity = 1024;

// Names on Windows ignore case, and the arguments are opened upper-cased. Only the Latin
// letters are folded: the bytes come in the ANSI code page, where the code page 866
// table of the messages would turn letters into other letters (cp1251 'a' 0xE0 into
// 0x90), and the second byte of a double-byte character is copied as it is.
bool UpperCasePath(const char* path, char (&upper)[PathCapacity]) {
    std::size_t n = 0;
    for (; path[n] != '\0'; ++n) {
        if (n + 1 >= PathCapacity) return false;
        const char c = path[n];
        upper[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        if (IsDBCSLeadByte(static_cast<BYTE>(c)) != 0 && path[n + 1] != '\0') {
            ++n;
            if (n + 1 >= PathCapacity) return false;
            upper[n] = path[n];
        }
    }
    upper[n] = '\0';
    return true;
}

}  // namespace

bool OpenFile(File& file, const char* path, OpenMode mode) {
    const char* how = ModeString(mode);
    char upper[PathCapacity];
    if (!UpperCasePath(path, upper)) return false;
    return AdoptStream(file, std::fopen(upper, how), mode);
}

bool SeekFile(File& file, std::int64_t position) {
    if (position < 0) return false;
    const bool sought = _fseeki64(file.Stream, position, SEEK_SET) == 0;
    if (sought) file.AtStart = position == 0;
    return sought;
}

bool SyncFile(File& file) {
    return !Fails(PlatformCall::Sync) && _commit(_fileno(file.Stream)) == 0;
}

bool SameFile(const char* a, const char* b) {
    const auto identify = [](const char* path, BY_HANDLE_FILE_INFORMATION& info) {
        char upper[PathCapacity];
        if (!UpperCasePath(path, upper)) return false;
        // No access asked for: the file may already be open, also for writing.
        const HANDLE handle =
            CreateFileA(upper, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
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

}  // namespace varnokt
