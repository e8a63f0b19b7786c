// Names of UCS-2 big-endian characters compared with a path component by the Joliet
// tree's rules; the UDF tree's names are compared so as well.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Text.h"

namespace varnokt {

namespace {

// The index of the first byte of a that equals neither the byte of b nor that of c,
// count when none does; eight bytes at a time. Where b and c differ only in the case of
// Latin letters, a Joliet name in either case or in mixed case passes at once.
std::size_t SameBytesEither(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* c,
                            std::size_t count) {
    // 0x80 in each byte of v that is zero, exactly.
    const auto zeros = [](std::uint64_t v) {
        constexpr std::uint64_t Low = 0x7F7F7F7F7F7F7F7Full;
        return ~(((v & Low) + Low) | v | Low);
    };
    constexpr std::uint64_t High = 0x8080808080808080ull;
    std::size_t i = 0;
    for (std::uint64_t x = 0, y = 0, z = 0; i + sizeof x <= count; i += sizeof x) {
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        std::memcpy(&z, c + i, sizeof z);
        const std::uint64_t differ = ~(zeros(x ^ y) | zeros(x ^ z)) & High;
        if (differ == 0) continue;
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
        } else {
            return i + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
        }
    }
    while (i < count && (a[i] == b[i] || a[i] == c[i])) ++i;
    return i;
}

}  // namespace

bool FoldComponent(const char* component, PreparedComponent& prepared) {
    const std::size_t length = std::strlen(component);
    // An empty component names no record, not even the directory's own; nor does one
    // longer than any name (255 bytes).
    if (length == 0 || length >= PreparedComponentSize) return false;
    prepared.Length = length;
    for (std::size_t i = 0; i < length; ++i) {
        prepared.Folded[i] = FoldLatin(static_cast<std::uint8_t>(component[i]));
    }
    return true;
}

void WidenComponent(PreparedComponent& prepared) {
    const std::size_t length = prepared.Length;
    Cp866ToJoliet(prepared.Wide, prepared.Folded, static_cast<std::uint16_t>(length));
    std::uint8_t lower[PreparedComponentSize];
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = prepared.Folded[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
    }
    Cp866ToJoliet(prepared.WideLower, lower, static_cast<std::uint16_t>(length));
}

// The UCS-2 characters (an odd last byte is ignored) are compared as code page 866
// narrows them, 254 standing for a character it lacks. The compared part is never longer
// than the name; its characters come first and its length after, which changes no result
// and ends most comparisons in a big directory within a few characters. The pairs equal
// to the component's are passed over at once: such a pair narrows to the component's
// character, as the table's entries are distinct. For the same reason ';' and '.' narrow
// from U+003B and U+002E alone, so the length is found on the pairs.
bool JolietNameMatches(const std::uint8_t* name, std::size_t nameLength,
                       const PreparedComponent& prepared) {
    const std::size_t length = prepared.Length;
    const std::size_t characters = nameLength / 2;
    if (characters < length) return false;
    const auto unit = [name](std::size_t j) { return name[2 * j] << 8 | name[2 * j + 1]; };
    for (std::size_t j = SameBytesEither(name, prepared.Wide, prepared.WideLower, 2 * length) / 2;
         j < length; ++j) {
        // ASCII narrows to itself: mixed-case long names are compared without the table.
        std::uint8_t narrow = 0;
        if (name[2 * j] == 0 && name[2 * j + 1] < 0x80) {
            narrow = name[2 * j + 1];
        } else {
            JolietToCp866(&narrow, name + 2 * j, 1);
        }
        if (FoldLatin(narrow) != prepared.Folded[j]) return false;
    }
    std::size_t k = 0;
    while (k < characters && unit(k) != ';') ++k;
    if (k >= 1 && unit(k - 1) == '.') --k;
    return k == length;
}

bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength, const char* component) {
    PreparedComponent prepared;
    if (!FoldComponent(component, prepared)) return false;
    WidenComponent(prepared);
    return JolietNameMatches(name, nameLength, prepared);
}

}  // namespace varnokt
