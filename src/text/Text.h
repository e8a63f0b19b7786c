#pragma once

// Code page 866 text: the tables, case-insensitive comparison, the Joliet (UCS-2
// big-endian) conversions and the small buffer helpers, image paths and the names
// compared with their components; and the reader of the sectioned definition file.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// Entry b: the Unicode code point of byte b in IBM code page 866.
extern const std::array<std::uint16_t, 256> Cp866ToUnicode;
// Entry b: the upper-case form of byte b (Latin and Cyrillic letters only).
extern const std::array<std::uint8_t, 256> Cp866UpperCase;

// The code page 866 black square, standing for a UCS-2 character the code page lacks.
inline constexpr std::uint8_t ReplacementByte = 0xFE;

char* UpperCaseInPlace(char* text);
// 0 when equal without regard to case; otherwise the difference of the first mapped bytes
// that differ (-255 to 255).
[[nodiscard]] std::int16_t CompareNoCase(const char* a, const char* b);
// count UCS-2 big-endian characters to count bytes; out may be the very buffer of in.
std::uint8_t* JolietToCp866(std::uint8_t* out, const std::uint8_t* in, std::uint16_t count);
// count bytes to 2 * count bytes of UCS-2 big-endian.
std::uint8_t* Cp866ToJoliet(std::uint8_t* out, const std::uint8_t* in, std::uint16_t count);
// Removes spaces, tabs, CR and LF at both ends, in place.
void TrimBlanks(char* text);
void FillBytes(void* buffer, std::uint16_t count, std::uint8_t value);
// count 16-bit units, each stored low byte first: 0x2000 gives 00 20, a UCS-2 BE space.
void FillWords(void* buffer, std::uint16_t count, std::uint16_t value);
// The first of the count bytes equal to value, or nullptr.
[[nodiscard]] const std::uint8_t* FindByte(const std::uint8_t* buffer, std::uint8_t value,
                                           std::uint16_t count);

// One UTF-8 character at text, of which at most `available` bytes may be read: its
// length in bytes and its code point, or a length of 1 and a code point of -1 for a byte
// that begins no valid character (a sequence cut short, an overlong form, a surrogate,
// a code point past U+10FFFF). The definition file's lines and the Rock Ridge names are
// decoded so.
[[nodiscard]] std::size_t DecodeUtf8(const std::uint8_t* text, std::size_t available,
                                     std::int32_t& codePoint);

// Image paths: components separated by '\' or '/' (no name of any tree can hold
// either), one leading separator passed over. Every tree's lookup splits them so.
[[nodiscard]] constexpr bool IsPathSeparator(char c) {
    return c == '\\' || c == '/';
}
// The path behind its one leading separator.
[[nodiscard]] const char* PathWithoutLeadingSeparator(const char* path);
// The length of the component that begins at `path`, up to the next separator or the
// end; `rest` becomes the path behind that separator.
[[nodiscard]] std::size_t PathComponentAt(const char* path, const char*& rest);

// Names compared with a path component, as the lookup of every tree compares them
// (ISO 9660, Joliet, UDF). A name is bytes (ISO 9660 names, Rock Ridge names narrowed
// to code page 866) or UCS-2 big-endian pairs (Joliet and UDF names), which are compared
// as code page 866 narrows them.
enum class NameForm : std::uint8_t { Bytes, Ucs2 };

// A component with its terminator; paths come from lines of at most 254 characters.
inline constexpr std::size_t ComponentSize = 256;

// The part of a name that a path component is compared with: without the version
// suffix (the last ';' that only digits follow, or that ends the name; an earlier ';' is
// part of the name) and without the one trailing dot of a name that has no extension.
// Every tree cuts its names so: ISO 9660 and Rock Ridge names as bytes, Joliet and UDF
// names as UCS-2 big-endian characters (CompareLengthUcs2, in characters).
[[nodiscard]] std::size_t CompareLength(const std::uint8_t* name, std::size_t length);
[[nodiscard]] std::size_t CompareLengthUcs2(const std::uint8_t* name, std::size_t characters);

// Only the 26 Latin letters fold; Cyrillic letters must match exactly.
[[nodiscard]] constexpr std::uint8_t Fold(std::uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

// The index of the first byte where a and b differ, count when none does; eight bytes
// at a time.
[[nodiscard]] std::size_t SameBytes(const std::uint8_t* a, const std::uint8_t* b,
                                    std::size_t count);

// The component, as a record's name is compared with it: `folded` with its Latin
// letters folded, and for UCS-2 names `wide`, the folded characters as the UCS-2 pairs
// that narrow to them.
struct Wanted {
    std::size_t Length = 0;
    std::uint8_t Folded[ComponentSize];
    std::uint8_t Wide[2 * ComponentSize];
    std::uint8_t WideLower[2 * ComponentSize];  // the same with the Latin letters in lower case
};

// The component prepared for NameMatches; false for one that names no record.
[[nodiscard]] bool PrepareWanted(const char* component, NameForm form, Wanted& match);
// Whether a record's name (nameLength bytes) is the component.
[[nodiscard]] bool NameMatches(const std::uint8_t* name, std::size_t nameLength,
                               const Wanted& wanted, NameForm form);
// Whether a name of UCS-2 big-endian characters (nameLength bytes) is the component, by
// the Joliet tree's rules: narrowed to code page 866, Latin letters folded, without the
// version suffix and the one trailing dot. The UDF tree's names are compared so as well.
[[nodiscard]] bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength,
                                const char* component);

// The sectioned definition file: lines, comments, blanks, section headers, entries.
// Every lookup rereads the file from its start; the only state is the stream position.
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

// How a definition file's text is encoded.
enum class DefEncoding : std::uint8_t {
    Cp866,            // no mark, and not all UTF-8 (plain ASCII among them)
    Utf8,             // the UTF-8 byte-order mark at its start
    Utf8WithoutMark,  // no mark; every line valid UTF-8, one with a character beyond ASCII
    Utf16Le,          // the mark FF FE, or zero bytes in the second byte of its characters
    Utf16Be,          // the mark FE FF, or zero bytes in the first byte of its characters
};
// Reads the file from its start; the stream is left anywhere. UTF-16 is told by its mark
// or by the zero bytes of its first 256 bytes (the high bytes of the ASCII of headers
// and keys), which code page 866 and UTF-8 text never has so many of; UTF-8 without the
// mark by every line as ReadDefLine returns it (comments left out).
[[nodiscard]] DefEncoding FindDefEncoding(File& def);

// The line as ReadDefLine returns it, and in host the same line as the host system
// takes a path in it: UTF-8, every character of the file's text kept, cut, trimmed and
// split as the code page 866 line is (character for character, so the first '=' of both
// is the same one). From a file with the UTF-8 mark the text as it stands (a byte that
// is no UTF-8 kept as it is); from one without it, code page 866 converted to UTF-8,
// unless `encoding` (what FindDefEncoding found for the file) is UTF-8 without the mark:
// then its bytes as they stand. 254 characters of up to 4 bytes.
inline constexpr std::size_t HostLineSize = 4 * (DefLineSize - 2) + 1;
using HostLine = char[HostLineSize];
char* ReadDefLine(File& def, DefLine& line, HostLine& host, DefEncoding encoding);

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
// The same, with the entry's host line (ReadDefLine).
char* NextDefEntry(File& def, DefLine& line, HostLine& host, DefEncoding encoding);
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
