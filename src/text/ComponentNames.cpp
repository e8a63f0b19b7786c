// The names a path component is compared with, in every tree.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Text.h"

namespace varnokt {

namespace {

// The part of a name of count characters (unit(j) the j-th) that a path component is
// compared with. The version suffix is the last ';' with only digits behind it, or none:
// relaxed names may hold ';' of their own ("A;X.TXT;1" is "A;X.TXT", "A;X.TXT" is
// whole). Then the one trailing dot of a name without an extension goes ("FILE.;1").
template <typename Unit>
std::size_t NameLengthOf(std::size_t count, Unit unit) {
    std::size_t k = count;
    while (k >= 1 && unit(k - 1) >= '0' && unit(k - 1) <= '9') --k;
    k = k >= 1 && unit(k - 1) == ';' ? k - 1 : count;
    if (k >= 1 && unit(k - 1) == '.') --k;
    return k;
}

}  // namespace

std::size_t CompareLength(const std::uint8_t* name, std::size_t length) {
    return NameLengthOf(length, [name](std::size_t j) -> unsigned { return name[j]; });
}

std::size_t CompareLengthUcs2(const std::uint8_t* name, std::size_t characters) {
    return NameLengthOf(characters, [name](std::size_t j) -> unsigned {
        return static_cast<unsigned>(name[2 * j] << 8 | name[2 * j + 1]);
    });
}

// The index of the first byte where a and b differ, count when none does; eight bytes
// at a time.
std::size_t SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    std::size_t i = 0;
    for (std::uint64_t x = 0, y = 0; i + sizeof x <= count; i += sizeof x) {
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x == y) continue;
        // The first byte in memory is the lowest of a little-endian word.
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        } else {
            return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
        }
    }
    while (i < count && a[i] == b[i]) ++i;
    return i;
}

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

// Whether a record's name is the component. A Joliet name's UCS-2 characters (an odd
// last byte is ignored) are compared as code page 866 narrows them, 254 standing for a
// character it lacks. The compared part is never longer than the name; its characters
// come first and its length after, which changes no result and ends most comparisons
// in a big directory within a few characters. The bytes equal to the component's are
// passed over at once: such a byte folds to the component's character, and such a
// pair narrows to it, as the table's entries are distinct. For the same reason ';', '.'
// and the digits narrow from their ASCII characters alone, so the length is found on
// the pairs.
bool NameMatches(const std::uint8_t* name, std::size_t nameLength, const Wanted& wanted,
                 NameForm form) {
    const std::size_t length = wanted.Length;
    if (form == NameForm::Bytes) {
        if (nameLength < length) return false;
        for (std::size_t i = SameBytes(name, wanted.Folded, length); i < length; ++i) {
            if (Fold(name[i]) != wanted.Folded[i]) return false;
        }
        return CompareLength(name, nameLength) == length;
    }
    const std::size_t characters = nameLength / 2;
    if (characters < length) return false;
    for (std::size_t j = SameBytesEither(name, wanted.Wide, wanted.WideLower, 2 * length) / 2;
         j < length; ++j) {
        // ASCII narrows to itself: mixed-case long names are compared without the table.
        std::uint8_t narrow = 0;
        if (name[2 * j] == 0 && name[2 * j + 1] < 0x80) {
            narrow = name[2 * j + 1];
        } else {
            JolietToCp866(&narrow, name + 2 * j, 1);
        }
        if (Fold(narrow) != wanted.Folded[j]) return false;
    }
    return CompareLengthUcs2(name, characters) == length;
}

// The component prepared for NameMatches; false for one that names no record.
bool PrepareWanted(const char* component, NameForm form, Wanted& match) {
    const std::size_t wanted = std::strlen(component);
    // An empty component names no record, not even the directory's own; nor does one
    // longer than any name (255 bytes).
    if (wanted == 0 || wanted >= ComponentSize) return false;
    match.Length = wanted;
    for (std::size_t i = 0; i < wanted; ++i) {
        match.Folded[i] = Fold(static_cast<std::uint8_t>(component[i]));
    }
    if (form == NameForm::Ucs2) {
        Cp866ToJoliet(match.Wide, match.Folded, static_cast<std::uint16_t>(wanted));
        std::uint8_t lower[ComponentSize];
        for (std::size_t i = 0; i < wanted; ++i) {
            const std::uint8_t c = match.Folded[i];
            lower[i] = c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
        }
        Cp866ToJoliet(match.WideLower, lower, static_cast<std::uint16_t>(wanted));
    }
    return true;
}

bool JolietNameIs(const std::uint8_t* name, std::size_t nameLength, const char* component) {
    Wanted match;
    return PrepareWanted(component, NameForm::Ucs2, match) &&
           NameMatches(name, nameLength, match, NameForm::Ucs2);
}

}  // namespace varnokt
