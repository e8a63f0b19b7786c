#include "Text.h"

#include <cstddef>
#include <cstring>

namespace varnokt {

namespace {

// Bytes 0xB0 to 0xDF: the shades, the single and double box-drawing lines and the
// blocks, in the order of the code page's own chart.
constexpr std::array<std::uint16_t, 48> BoxDrawing = {
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0-B7
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8-BF
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0-C7
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8-CF
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0-D7
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8-DF
};

// Bytes 0xF0 to 0xFF: the Russian io, the Ukrainian and Belarusian letters, then the
// degree sign, bullet operator, middle dot, square root, numero, currency sign, black
// square and no-break space.
constexpr std::array<std::uint16_t, 16> LastRow = {
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0-F7
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8-FF
};

constexpr bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

constexpr std::array<std::uint16_t, 256> Cp866ToUnicode = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::size_t b = 0; b < 0x80; ++b) t[b] = static_cast<std::uint16_t>(b);
    // А to Я, then а to п: U+0410 to U+043F in one run.
    for (std::size_t b = 0x80; b < 0xB0; ++b) t[b] = static_cast<std::uint16_t>(0x0410 + b - 0x80);
    for (std::size_t b = 0xB0; b < 0xE0; ++b) t[b] = BoxDrawing[b - 0xB0];
    // р to я resume the small letters after the box-drawing block.
    for (std::size_t b = 0xE0; b < 0xF0; ++b) t[b] = static_cast<std::uint16_t>(0x0440 + b - 0xE0);
    for (std::size_t b = 0xF0; b < 0x100; ++b) t[b] = LastRow[b - 0xF0];
    return t;
}();

constexpr std::array<std::uint8_t, 256> Cp866UpperCase = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) t[b] = static_cast<std::uint8_t>(b);
    for (std::size_t b = 'a'; b <= 'z'; ++b) t[b] = static_cast<std::uint8_t>(b - 0x20);
    // а to п sit 0x20 above А to П, р to я 0x50 above Р to Я.
    for (std::size_t b = 0xA0; b <= 0xAF; ++b) t[b] = static_cast<std::uint8_t>(b - 0x20);
    for (std::size_t b = 0xE0; b <= 0xEF; ++b) t[b] = static_cast<std::uint8_t>(b - 0x50);
    // ё є ї ў each follow their capital.
    for (std::size_t b = 0xF1; b <= 0xF7; b += 2) t[b] = static_cast<std::uint8_t>(b - 1);
    return t;
}();

namespace {

constexpr bool AllCodePointsDistinct() {
    for (std::size_t a = 0; a < Cp866ToUnicode.size(); ++a) {
        for (std::size_t b = a + 1; b < Cp866ToUnicode.size(); ++b) {
            if (Cp866ToUnicode[a] == Cp866ToUnicode[b]) return false;
        }
    }
    return true;
}

constexpr std::size_t CountChangedByUpperCase() {
    std::size_t count = 0;
    for (std::size_t b = 0; b < Cp866UpperCase.size(); ++b) count += Cp866UpperCase[b] != b;
    return count;
}

constexpr std::size_t CountMappedToZero() {
    std::size_t count = 0;
    for (const std::uint8_t u : Cp866UpperCase) count += u == 0;
    return count;
}

// Each byte that upper-cases to another must land on the capital of the same letter:
// Latin and а to я are 0x20 apart in Unicode, ё є ї ў 0x50.
constexpr bool UpperCaseAgreesWithUnicode() {
    for (std::size_t b = 0; b < Cp866UpperCase.size(); ++b) {
        const std::uint8_t u = Cp866UpperCase[b];
        if (u == b) continue;
        const int gap = Cp866ToUnicode[b] - Cp866ToUnicode[u];
        if (gap != 0x20 && gap != 0x50) return false;
        if (Cp866UpperCase[u] != u) return false;
    }
    return true;
}

}  // namespace

static_assert(Cp866ToUnicode[0x41] == 0x0041 && Cp866ToUnicode[0x7F] == 0x007F);
static_assert(Cp866ToUnicode[0x80] == 0x0410 && Cp866ToUnicode[0x9F] == 0x042F);
static_assert(Cp866ToUnicode[0xA0] == 0x0430 && Cp866ToUnicode[0xAF] == 0x043F);
static_assert(Cp866ToUnicode[0xB0] == 0x2591 && Cp866ToUnicode[0xDF] == 0x2580);
static_assert(Cp866ToUnicode[0xE0] == 0x0440 && Cp866ToUnicode[0xEF] == 0x044F);
static_assert(Cp866ToUnicode[0xF0] == 0x0401 && Cp866ToUnicode[0xF1] == 0x0451);
static_assert(Cp866ToUnicode[0xFE] == 0x25A0 && Cp866ToUnicode[0xFF] == 0x00A0);
static_assert(Cp866ToUnicode[ReplacementByte] == 0x25A0);
static_assert(AllCodePointsDistinct());

static_assert(Cp866UpperCase['q'] == 'Q' && Cp866UpperCase['Q'] == 'Q');
static_assert(Cp866UpperCase[0xA0] == 0x80 && Cp866UpperCase[0xAF] == 0x8F);
static_assert(Cp866UpperCase[0xE0] == 0x90 && Cp866UpperCase[0xEF] == 0x9F);
static_assert(Cp866UpperCase[0xF1] == 0xF0 && Cp866UpperCase[0xF3] == 0xF2);
static_assert(Cp866UpperCase[0xF5] == 0xF4 && Cp866UpperCase[0xF7] == 0xF6);
static_assert(Cp866UpperCase[0xB0] == 0xB0 && Cp866UpperCase[0xDF] == 0xDF);
static_assert(Cp866UpperCase[0xF8] == 0xF8 && Cp866UpperCase[0xFF] == 0xFF);
static_assert(CountChangedByUpperCase() == 26 + 16 + 16 + 4);
static_assert(CountMappedToZero() == 1 && Cp866UpperCase[0] == 0);
static_assert(UpperCaseAgreesWithUnicode());

char* UpperCaseInPlace(char* text) {
    for (char* c = text; *c != '\0'; ++c) {
        *c = static_cast<char>(Cp866UpperCase[static_cast<unsigned char>(*c)]);
    }
    return text;
}

std::int16_t CompareNoCase(const char* a, const char* b) {
    for (std::size_t i = 0;; ++i) {
        const unsigned char ca = static_cast<unsigned char>(a[i]);
        const unsigned char cb = static_cast<unsigned char>(b[i]);
        const int x = Cp866UpperCase[ca];
        const int y = Cp866UpperCase[cb];
        if (x != y) return static_cast<std::int16_t>(x - y);
        // Only 0 upper-cases to 0, so equal mapped bytes end both strings together.
        if (ca == 0 || cb == 0) return 0;
    }
}

std::uint8_t* JolietToCp866(std::uint8_t* out, const std::uint8_t* in, std::uint16_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Both bytes of the pair are read before out[i] is written: narrowing in place
        // overwrites only pairs already read.
        const std::uint16_t unit = static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
        // The entries are distinct, so a unit that its own byte maps to (the ASCII half,
        // every name of most images) needs no search.
        if (unit < Cp866ToUnicode.size() && Cp866ToUnicode[unit] == unit) {
            out[i] = static_cast<std::uint8_t>(unit);
            continue;
        }
        std::uint8_t narrow = ReplacementByte;
        for (std::size_t b = 0; b < Cp866ToUnicode.size(); ++b) {
            if (Cp866ToUnicode[b] == unit) {
                narrow = static_cast<std::uint8_t>(b);
                break;
            }
        }
        out[i] = narrow;
    }
    return out;
}

std::uint8_t* Cp866ToJoliet(std::uint8_t* out, const std::uint8_t* in, std::uint16_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t unit = Cp866ToUnicode[in[i]];
        out[2 * i] = static_cast<std::uint8_t>(unit >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(unit & 0xFF);
    }
    return out;
}

void TrimBlanks(char* text) {
    std::size_t start = 0;
    while (IsBlank(text[start])) ++start;
    std::size_t length = std::strlen(text + start);
    if (start != 0) std::memmove(text, text + start, length + 1);
    while (length > 0 && IsBlank(text[length - 1])) --length;
    text[length] = '\0';
}

void FillBytes(void* buffer, std::uint16_t count, std::uint8_t value) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = value;
}

void FillWords(void* buffer, std::uint16_t count, std::uint16_t value) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
}

const std::uint8_t* FindByte(const std::uint8_t* buffer, std::uint8_t value, std::uint16_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (buffer[i] == value) return buffer + i;
    }
    return nullptr;
}

}  // namespace varnokt
