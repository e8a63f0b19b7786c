#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Text.h"

namespace varnokt {

namespace {

// At most 254 characters make a line; the rest of a longer line is passed over.
constexpr int DefReadSize = 255;
static_assert(DefReadSize < static_cast<int>(DefLineSize));
constexpr std::size_t DefLineCharacters = DefReadSize - 1;
// A UTF-8 character takes up to 4 bytes: a raw read of 1017 bytes holds 254 characters
// and their line feed, and one that fills it without a line feed holds more than 254.
constexpr int Utf8ReadSize = 4 * static_cast<int>(DefLineCharacters) + 2;

static_assert(HostLineSize >= 4 * DefLineCharacters + 1);

// The stream of a definition file that begins with the UTF-8 byte-order mark. It is
// looked for again whenever a line is read from the start of a file.
const std::FILE* utf8Stream = nullptr;
// The bytes FindDefEncoding looks at for the zero bytes of UTF-16.
constexpr std::size_t EncodingProbeSize = 256;
// The number of the line that ReadDefLine returned last, in the file it read from.
unsigned lineNumber = 0;

// The first separator before the NUL, or nullptr; a NUL separator finds nothing.
char* FindSeparator(char* text, char separator) {
    if (separator == '\0') return nullptr;
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == separator) return c;
    }
    return nullptr;
}

// One read of at most size - 1 characters, stopping after a line feed. complete is false
// when the read filled the buffer before the line ended. A NUL byte read from the file
// does not hide the end of the read: the last byte of the buffer tells.
bool ReadPiece(File& def, char* buffer, int size, bool& complete) {
    buffer[size - 1] = 'x';
    if (!ReadTextLine(def, buffer, size)) return false;
    const bool full = buffer[size - 1] == '\0';
    complete = !full || buffer[size - 2] == '\n';
    return true;
}

// The rest of an over-long line, up to and with its line feed: passed over, so that it
// is never read as a line of its own.
void SkipRestOfLine(File& def) {
    char rest[DefReadSize];
    bool complete = false;
    while (!complete) {
        if (!ReadPiece(def, rest, DefReadSize, complete)) return;
    }
}

// At the start of the file: passes over the byte-order mark and remembers whether the
// file had it. Without it the stream goes back to the start.
void CheckByteOrderMark(File& def) {
    if (!def.AtStart) return;
    char mark[4] = {};
    const bool read = ReadTextLine(def, mark, sizeof mark);
    if (read && static_cast<unsigned char>(mark[0]) == 0xEF &&
        static_cast<unsigned char>(mark[1]) == 0xBB &&
        static_cast<unsigned char>(mark[2]) == 0xBF) {
        utf8Stream = def.Stream;
        return;
    }
    if (utf8Stream == def.Stream) utf8Stream = nullptr;
    // A failed rewind reads on from where the stream stands, as a read error would.
    static_cast<void>(SeekFile(def, 0));
}

// UTF-8 text to at most 254 code page 866 bytes in line, NUL-terminated. A character
// that the code page lacks, or a byte that begins no UTF-8 character, becomes the
// replacement byte; lost then tells. The bytes of text that made the line.
std::size_t NarrowUtf8Line(const char* text, DefLine& line, Flag* lost) {
    const auto* at = reinterpret_cast<const std::uint8_t*>(text);
    const std::uint8_t* const end = at + std::strlen(text);
    std::size_t out = 0;
    while (*at != '\0' && out < DefLineCharacters) {
        std::int32_t codePoint = 0;
        at += DecodeUtf8(at, static_cast<std::size_t>(end - at), codePoint);
        std::uint8_t narrow = ReplacementByte;
        if (codePoint >= 0 && codePoint < 0x80) {
            narrow = static_cast<std::uint8_t>(codePoint);
        } else if (codePoint >= 0x80 && codePoint <= 0xFFFF) {
            const std::uint8_t unit[2] = {static_cast<std::uint8_t>(codePoint >> 8),
                                          static_cast<std::uint8_t>(codePoint & 0xFF)};
            JolietToCp866(&narrow, unit, 1);
        }
        // The black square stands for itself.
        const bool replaced = narrow == ReplacementByte && codePoint != Cp866ToUnicode[narrow];
        if (replaced && lost != nullptr) *lost = Flag::Yes;
        line[out++] = static_cast<char>(narrow);
    }
    line[out] = '\0';
    return static_cast<std::size_t>(at - reinterpret_cast<const std::uint8_t*>(text));
}

// A NUL-terminated code page 866 text of at most 254 bytes to UTF-8 in host.
void WidenCp866Line(const char* text, HostLine& host) {
    std::size_t out = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        const std::uint16_t unit = Cp866ToUnicode[static_cast<std::uint8_t>(*c)];
        // Every character of the code page lies below U+10000: three bytes at most.
        if (unit < 0x80) {
            host[out++] = static_cast<char>(unit);
        } else if (unit < 0x800) {
            host[out++] = static_cast<char>(0xC0 | unit >> 6);
            host[out++] = static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            host[out++] = static_cast<char>(0xE0 | unit >> 12);
            host[out++] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            host[out++] = static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    host[out] = '\0';
}

// The line in both forms; host may be nullptr. A file without the mark is widened from
// code page 866 into host unless it is UTF-8 without the mark.
char* ReadLine(File& def, DefLine& line, Flag* lost, HostLine* host, DefEncoding encoding) {
    if (!IsOpen(def)) return nullptr;
    for (;;) {
        if (def.AtStart) lineNumber = 0;
        CheckByteOrderMark(def);
        // Each turn reads one line of the file, a blank one or an over-long one too.
        ++lineNumber;
        bool complete = true;
        // A read error ends the file as its end does.
        if (utf8Stream == def.Stream) {
            char raw[Utf8ReadSize];
            if (!ReadPiece(def, raw, Utf8ReadSize, complete)) return nullptr;
            if (!complete) SkipRestOfLine(def);
            // ';' is never part of a longer UTF-8 character: the comment goes first, so
            // that what it holds is not converted.
            if (char* comment = FindSeparator(raw, ';')) *comment = '\0';
            const std::size_t used = NarrowUtf8Line(raw, line, lost);
            if (host != nullptr) {
                std::memcpy(*host, raw, used);
                (*host)[used] = '\0';
            }
        } else {
            if (!ReadPiece(def, line, DefReadSize, complete)) return nullptr;
            if (!complete) SkipRestOfLine(def);
            // A NUL byte read from the file ends the line there; what follows it up to
            // the line feed is never seen.
            if (char* comment = FindSeparator(line, ';')) *comment = '\0';
            if (host != nullptr && encoding == DefEncoding::Utf8WithoutMark) {
                std::memcpy(*host, line, std::strlen(line) + 1);
            } else if (host != nullptr) {
                WidenCp866Line(line, *host);
            }
        }
        line[DefLineSize - 1] = '\0';
        TrimBlanks(line);
        // The blanks are ASCII in both forms: the same ones go.
        if (host != nullptr) TrimBlanks(*host);
        if (line[0] != '\0') return line;
    }
}

// UTF-16 by its mark, or by the zero bytes of the probe: the high byte of every ASCII
// character. A zero byte is no text in code page 866 or UTF-8, where a NUL only ends a
// line; so a quarter of the characters, and four times as many zeros in one half of
// them as in the other, tell it.
DefEncoding FindUtf16(const std::uint8_t* head, std::size_t count) {
    if (count >= 2 && head[0] == 0xFF && head[1] == 0xFE) return DefEncoding::Utf16Le;
    if (count >= 2 && head[0] == 0xFE && head[1] == 0xFF) return DefEncoding::Utf16Be;
    const std::size_t units = count / 2;
    std::size_t zeroFirst = 0;
    std::size_t zeroSecond = 0;
    for (std::size_t k = 0; k < units; ++k) {
        if (head[2 * k] == 0) ++zeroFirst;
        if (head[2 * k + 1] == 0) ++zeroSecond;
    }
    if (4 * zeroSecond >= units && zeroSecond > 4 * zeroFirst) return DefEncoding::Utf16Le;
    if (4 * zeroFirst >= units && zeroFirst > 4 * zeroSecond) return DefEncoding::Utf16Be;
    return DefEncoding::Cp866;
}

}  // namespace

char* ReadDefLine(File& def, DefLine& line) {
    return ReadDefLine(def, line, nullptr);
}

char* ReadDefLine(File& def, DefLine& line, Flag* lost) {
    return ReadLine(def, line, lost, nullptr, DefEncoding::Cp866);
}

char* ReadDefLine(File& def, DefLine& line, HostLine& host, DefEncoding encoding) {
    return ReadLine(def, line, nullptr, &host, encoding);
}

DefEncoding FindDefEncoding(File& def) {
    if (!IsOpen(def) || !SeekFile(def, 0)) return DefEncoding::Cp866;
    std::uint8_t head[EncodingProbeSize];
    const std::size_t count = ReadBlock(def, head, sizeof head);
    const DefEncoding wide = FindUtf16(head, count);
    if (wide != DefEncoding::Cp866) return wide;
    if (count >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return DefEncoding::Utf8;
    // Only bytes that are all UTF-8, with at least one character beyond ASCII, look like
    // UTF-8: code page 866 text is almost never valid UTF-8.
    if (!SeekFile(def, 0)) return DefEncoding::Cp866;
    bool beyondAscii = false;
    DefLine line{};
    while (ReadDefLine(def, line) != nullptr) {
        const Utf8Look look = LookAsUtf8(line);
        if (look == Utf8Look::Other) return DefEncoding::Cp866;
        beyondAscii = beyondAscii || look == Utf8Look::Utf8;
    }
    return beyondAscii ? DefEncoding::Utf8WithoutMark : DefEncoding::Cp866;
}

bool ReadAsUtf8(const File& def) {
    return def.Stream != nullptr && utf8Stream == def.Stream;
}

Utf8Look LookAsUtf8(const char* text) {
    Utf8Look look = Utf8Look::Ascii;
    const auto* at = reinterpret_cast<const unsigned char*>(text);
    std::size_t left = std::strlen(text);
    while (left != 0) {
        std::int32_t codePoint = 0;
        const std::size_t length = DecodeUtf8(at, left, codePoint);
        if (codePoint < 0) return Utf8Look::Other;
        if (length > 1) look = Utf8Look::Utf8;
        at += length;
        left -= length;
    }
    return look;
}

unsigned DefLineNumber() {
    return lineNumber;
}

Flag FindDefSection(File& def, const char* header) {
    if (!IsOpen(def) || !SeekFile(def, 0)) return Flag::No;
    DefLine line{};
    // Every line is compared, not only those that look like headers, so the first line
    // equal to the name wins wherever it stands.
    while (ReadDefLine(def, line) != nullptr) {
        if (CompareNoCase(header, line) == 0) return Flag::Yes;
    }
    return Flag::No;
}

char* NextDefEntry(File& def, DefLine& line) {
    char* entry = ReadDefLine(def, line);
    // Any '[' ends the body, a mistyped or unknown header as well; it is consumed.
    if (entry == nullptr || entry[0] == '[') return nullptr;
    return entry;
}

char* NextDefEntry(File& def, DefLine& line, HostLine& host, DefEncoding encoding) {
    char* entry = ReadDefLine(def, line, host, encoding);
    if (entry == nullptr || entry[0] == '[') return nullptr;
    return entry;
}

char* GetDefValue(File& def, const char* header, const char* key, DefLine& line) {
    if (!IsSet(FindDefSection(def, header))) return nullptr;
    while (NextDefEntry(def, line) != nullptr) {
        const DefEntry entry = SplitDefEntry(line, '=');
        if (CompareNoCase(entry.First, key) != 0) continue;
        std::memmove(line, entry.Second, std::strlen(entry.Second) + 1);
        return line;
    }
    return nullptr;
}

DefEntry SplitDefEntry(char* line, char separator) {
    char* separatorAt = FindSeparator(line, separator);
    if (separatorAt == nullptr) {
        TrimBlanks(line);
        return {line, line + std::strlen(line)};
    }
    *separatorAt = '\0';
    char* second = separatorAt + 1;
    // The two parts are separate strings now; trimming one cannot move the other.
    TrimBlanks(line);
    TrimBlanks(second);
    return {line, second};
}

}  // namespace varnokt
