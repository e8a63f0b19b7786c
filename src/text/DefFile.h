#pragma once

// The sectioned definition file: lines, comments, blanks, section headers, entries.
// Every lookup rereads the file from its start; the only state is the stream position.

#include <cstddef>
#include <cstdint>

#include "core/ResultCode.h"
#include "platform/Platform.h"

namespace varnokt {

inline constexpr std::size_t DefLineSize =
    256;  // a read of 254 characters (line feed included), NUL
using DefLine = char[DefLineSize];

// The next non-empty line, comment cut and blanks trimmed; nullptr at the end of the file.
// A line holds at most 254 characters: the rest of a longer one is passed over. A file
// that begins with the UTF-8 byte-order mark is read as UTF-8 and narrowed to code page
// 866; without the mark it is code page 866. A line ends with a line feed, CR LF or a
// CR alone.
char* ReadDefLine(File& def, DefLine& line);
// The same; lost is set when the line had a character that code page 866 lacks (it
// became the replacement byte 254), and left alone otherwise.
char* ReadDefLine(File& def, DefLine& line, Flag* lost);
// True when the file began with the UTF-8 byte-order mark and is read as UTF-8; known
// once a line has been read from its start.
[[nodiscard]] bool ReadAsUtf8(const File& def);
// How a text's bytes read as UTF-8: ASCII alone, valid UTF-8 with a character beyond
// ASCII, or bytes that are no UTF-8 (code page 866 text, as a rule).
enum class Utf8Look : std::uint8_t { Ascii, Utf8, Other };
[[nodiscard]] Utf8Look LookAsUtf8(const char* text);
// The number of the line that ReadDefLine returned last, 1 for the file's first line
// (blank lines and comments count, as an editor counts them).
[[nodiscard]] unsigned DefLineNumber();
// Flag::Yes when a line equals the bracketed header; the stream then stands just after it.
[[nodiscard]] Flag FindDefSection(File& def, const char* header);
// The next entry of the section body; nullptr at its end (a line beginning with '[').
char* NextDefEntry(File& def, DefLine& line);
// The value of the first entry with this key in the section, in line; nullptr when the
// section or the key is missing. An empty value is "", not nullptr.
char* GetDefValue(File& def, const char* header, const char* key, DefLine& line);

struct DefEntry {
    char* First;   // before the separator, trimmed
    char* Second;  // after it, trimmed; "" when the line has none
};
// Splits at the first separator, in place.
DefEntry SplitDefEntry(char* line, char separator);

}  // namespace varnokt
