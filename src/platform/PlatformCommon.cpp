// The part of the platform layer that the C library gives alike on every system.

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "Platform.h"
#include "Seam.h"

namespace varnokt {

namespace {
PlatformCall failing = PlatformCall::None;
unsigned failingAfter = 0;  // calls of it that still succeed first
unsigned writesBeforeStop = NoStop;
std::size_t tornBytes = 0;
bool stopped = false;
// The syncs succeed without reaching the disk (SkipSyncs).
bool syncsSkipped = false;
WriteObserver writeObserver = nullptr;
std::int64_t fixedClock = -1;
}  // namespace

std::int64_t SecondsNow() {
    if (fixedClock >= 0) return fixedClock;
    // time_t counts seconds since 1970 on every system the program is built for.
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<std::int64_t>(now);
}

void FixClock(std::int64_t seconds) {
    fixedClock = seconds;
}

void StopAfterWrites(unsigned writes, std::size_t torn) {
    writesBeforeStop = writes;
    tornBytes = torn;
    stopped = false;
}

void ObserveWrites(WriteObserver observer) {
    writeObserver = observer;
}

// How many of count bytes still get through. After StopAfterWrites(2, 512), two blocks of 2048
// pass whole, the third yields 512 and later ones 0. A count of 0 yields 1 while operations still
// go through, so that 0 can only mean dropped.
std::size_t BytesReaching(std::size_t count) {
    if (stopped) return 0;
    if (writesBeforeStop == NoStop) return count == 0 ? 1 : count;
    if (writesBeforeStop > 0) {
        --writesBeforeStop;
        return count == 0 ? 1 : count;
    }
    stopped = true;
    if (count == 0) return 0;
    return tornBytes < count ? tornBytes : count;
}

bool Crashed() {
    return stopped || syncsSkipped;
}

void SkipSyncs(bool skip) {
    syncsSkipped = skip;
}

void Observe(const char* path, std::int64_t position, const void* bytes, std::size_t count) {
    if (writeObserver != nullptr)
        writeObserver(path != nullptr ? path : "", position, bytes, count);
}

// Only calls of the armed kind use up the skip. FailNextCall(Write, 2) lets two writes pass and
// fails the third; disarming before the return lets the fourth succeed.
bool Fails(PlatformCall call) {
    if (failing != call) return false;
    if (failingAfter > 0) {
        --failingAfter;
        return false;
    }
    failing = PlatformCall::None;
    return true;
}

void FailNextCall(PlatformCall call, unsigned skip) {
    failing = call;
    failingAfter = skip;
}

const char* ModeString(OpenMode mode) {
    switch (mode) {
        case OpenMode::ReadBinary:
            return "rb";
        case OpenMode::UpdateBinary:
            return "rb+";
        case OpenMode::ReadText:
            return "r";
        case OpenMode::WriteText:
            return "w";
        case OpenMode::CreateBinary:
            return "wb+";
    }
    return "rb";
}

bool AdoptStream(File& file, std::FILE* stream, OpenMode mode, const char* path) {
    file.Stream = stream;
    // Only the pointer is kept, so the path's characters must outlive their use through the File.
    file.Path = path;
    file.AtStart = true;
    if (stream == nullptr) return false;
    if (mode == OpenMode::ReadBinary || mode == OpenMode::UpdateBinary ||
        mode == OpenMode::CreateBinary) {
        // setvbuf must come before any other operation on the stream. Without a buffer, each block
        // goes to the system at once.
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
    return true;
}

namespace {

bool IsSeparator(char c) {
#if defined(_WIN32)
    // With the colon counted, "C:list.txt" has the folder "C:".
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

bool IsAbsolute(const char* path) {
#if defined(_WIN32)
    // A drive ("C:..."), the root of the current drive, or a UNC path.
    return (path[0] != '\0' && path[1] == ':') || path[0] == '\\' || path[0] == '/';
#else
    return path[0] == '/';
#endif
}

}  // namespace

bool PathBesideFile(const char* file, const char* path, char* out, std::size_t size) {
    std::size_t folder = 0;  // the length of file's folder, its last separator included
    if (!IsAbsolute(path)) {
        for (std::size_t i = 0; file[i] != '\0'; ++i) {
            if (IsSeparator(file[i])) folder = i + 1;
        }
    }
    std::size_t length = 0;
    while (path[length] != '\0') ++length;
    // For "defs/a.txt" and "b.bin" the folder takes 5 bytes, the name 5 and the terminator 1, so
    // size must be at least 11. On failure out is left untouched.
    if (folder + length + 1 > size) return false;
    for (std::size_t i = 0; i < folder; ++i) out[i] = file[i];
    for (std::size_t i = 0; i <= length; ++i) out[folder + i] = path[i];
    return true;
}

bool CloseFile(File& file) {
    if (file.Stream == nullptr) return true;
    const bool closed = std::fclose(file.Stream) == 0;
    // fclose gives up the stream even when it fails, so the pointer is cleared either way and
    // never closed twice.
    file.Stream = nullptr;
    return closed && !Fails(PlatformCall::Close);
}

bool IsOpen(const File& file) {
    return file.Stream != nullptr;
}

std::size_t ReadBlock(File& file, void* buffer, std::size_t count) {
    file.AtStart = false;
    if (Fails(PlatformCall::Read)) return std::fread(buffer, 1, count / 2, file.Stream);
    return std::fread(buffer, 1, count, file.Stream);
}

std::size_t WriteBlock(File& file, const void* buffer, std::size_t count) {
    if (writeObserver != nullptr) Observe(file.Path, FilePosition(file), buffer, count);
    // Part of the block reaches the file, as when the disk fills up inside it.
    if (Fails(PlatformCall::Write)) return std::fwrite(buffer, 1, count / 2, file.Stream);
    const std::size_t reaching = BytesReaching(count);
    if (reaching < count) {
        // A crash: what did not reach the file is reported written all the same.
        if (reaching > 0) static_cast<void>(std::fwrite(buffer, 1, reaching, file.Stream));
        return count;
    }
    return std::fwrite(buffer, 1, count, file.Stream);
}

bool ReadTextLine(File& file, char* buffer, int size) {
    file.AtStart = false;
    if (size <= 0) return false;
    int count = 0;
    // One place is kept for the terminator. A longer line is cut here, and its rest comes with the
    // next call.
    while (count < size - 1) {
        const int c = std::fgetc(file.Stream);
        if (c == EOF) break;
        if (c == '\r') {
            // CR LF is one line end; a CR that no LF follows ends its line alone.
            const int next = std::fgetc(file.Stream);
            if (next != '\n' && next != EOF) std::ungetc(next, file.Stream);
            buffer[count++] = '\n';
            break;
        }
        buffer[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[count] = '\0';
    // As fgets: nothing read, or a read error, is no line.
    return count > 0 && std::ferror(file.Stream) == 0;
}

bool FlushFile(File& file) {
    return std::fflush(file.Stream) == 0 && !Fails(PlatformCall::Flush);
}

bool WriteFailed(const File& file) {
    // Buffered text may fail only when flushed, so ask after FlushFile, and before CloseFile,
    // which makes this false.
    return file.Stream != nullptr && std::ferror(file.Stream) != 0;
}

void WriteText(File& file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(file.Stream, format, args);
    va_end(args);
}

namespace {

// The text of logs not open yet (File::Holds).
constexpr std::size_t HeldRoom = 16384;
char held[2][HeldRoom];
std::size_t heldUsed[2];

void Hold(const File& log, const char* format, va_list args) VARNOKT_PRINTF(2, 0);
void Hold(const File& log, const char* format, va_list args) {
    if (log.Holds == 0 || log.Holds > 2) return;
    const std::size_t room = log.Holds - 1u;
    const std::size_t free = HeldRoom - heldUsed[room];
    if (free <= 1) return;
    const int written = std::vsnprintf(held[room] + heldUsed[room], free, format, args);
    if (written < 0) return;
    heldUsed[room] +=
        static_cast<std::size_t>(written) < free ? static_cast<std::size_t>(written) : free - 1;
}

}  // namespace

void WriteHeldText(File& from, File* to) {
    if (from.Holds == 0 || from.Holds > 2) return;
    const std::size_t room = from.Holds - 1u;
    if (to != nullptr && to->Stream != nullptr && heldUsed[room] > 0)
        std::fwrite(held[room], 1, heldUsed[room], to->Stream);
    heldUsed[room] = 0;
}

void Log(File* log, const char* format, ...) {
    if (log == nullptr) return;
    va_list args;
    va_start(args, format);
    if (log->Stream != nullptr) {
        std::vfprintf(log->Stream, format, args);
    } else {
        Hold(*log, format, args);
    }
    va_end(args);
}

void Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void Warn(File* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::vfprintf(stdout, format, args);
    if (log != nullptr && log->Stream != nullptr) {
        std::vfprintf(log->Stream, format, again);
    } else if (log != nullptr) {
        Hold(*log, format, again);
    }
    va_end(again);
    va_end(args);
}

void FlushConsole() {
    std::fflush(stdout);
}

}  // namespace varnokt
