/*
 * Decodes one UTF-8 character at a time and cuts image paths into components, without copying any
 * text. The length and the rest pointer handed back tell a caller where to go on.
 */
#include <cstddef>
#include <cstdint>

#include "Text.h"

namespace varnokt {

std::size_t DecodeUtf8(const std::uint8_t* text, std::size_t available, std::int32_t& codePoint) {
    codePoint = -1;
    if (available == 0) return 1;
    const unsigned lead = text[0];
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t least = 0;
    if (lead < 0x80) {
        codePoint = static_cast<std::int32_t>(lead);
        return 1;
    }
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 1;
    }
    if (length > available) return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((text[k] & 0xC0) != 0x80) return 1;
        // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = value << 6 | (text[k] & 0x3Fu);
    }
    // E0 80 80 gives 0, below least, and is refused as overlong.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
    codePoint = static_cast<std::int32_t>(value);
    return length;
}

const char* PathWithoutLeadingSeparator(const char* path) {
    return IsPathSeparator(*path) ? path + 1 : path;
}

std::size_t PathComponentAt(const char* path, const char*& rest) {
    std::size_t length = 0;
    while (path[length] != '\0' && !IsPathSeparator(path[length])) ++length;
    rest = path + length;
    // Only one separator is passed over, so "a//b" yields an empty component next.
    if (IsPathSeparator(*rest)) ++rest;
    return length;
}

}  // namespace varnokt
