#pragma once

// Code page 866 text: the tables, case-insensitive comparison, the Joliet (UCS-2
// big-endian) conversions and the small buffer helpers.

#include <array>
#include <cstdint>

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

}  // namespace varnokt
