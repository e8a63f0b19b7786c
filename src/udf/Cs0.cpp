/*
 * Converts between code page 866 text and UDF's CS0 form, whose first byte, 8 or 16, gives the
 * bits per character. WriteUdfDstring fills a fixed-width field whose last byte holds the used
 * length. SameDstringText decodes two such fields to UCS-2 before comparing, so the same text
 * matches in either form.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UdfInternal.h"
#include "text/Text.h"

namespace varnokt {

std::size_t WriteUdfDstring(std::uint8_t* field, std::size_t width, const char* text,
                            std::size_t length) {
    // Clearing first leaves an empty text with a length byte of 0 and pads a short one.
    std::memset(field, 0, width);
    if (length == 0 || width < 2) return 0;
    bool narrow = true;
    // One character above U+00FF makes the whole field 16-bit, even if that character is cut off
    // below.
    for (std::size_t i = 0; i < length; ++i) {
        if (Cp866ToUnicode[static_cast<std::uint8_t>(text[i])] > 0xFF) narrow = false;
    }
    // The first and last bytes are reserved: a width of 32 holds 30 narrow or 15 wide characters.
    const std::size_t room = narrow ? width - 2 : (width - 2) / 2;
    const std::size_t count = std::min(length, room);
    field[0] = narrow ? 8 : 16;
    std::size_t at = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t c = Cp866ToUnicode[static_cast<std::uint8_t>(text[i])];
        if (!narrow) field[at++] = static_cast<std::uint8_t>(c >> 8);
        field[at++] = static_cast<std::uint8_t>(c);
    }
    // The count includes the leading 8 or 16, so three narrow characters store 4.
    field[width - 1] = static_cast<std::uint8_t>(at);
    return count;
}

std::size_t DecodeCs0(const std::uint8_t* cs0, std::size_t length, std::uint8_t* ucs2,
                      std::size_t capacity) {
    if (length < 2) return 0;
    std::size_t count = 0;
    if (cs0[0] == 8) {
        for (std::size_t i = 1; i < length && count < capacity; ++i, ++count) {
            ucs2[2 * count] = 0;
            ucs2[2 * count + 1] = cs0[i];
        }
    } else if (cs0[0] == 16) {
        // An odd byte left at the end is dropped.
        for (std::size_t i = 1; i + 1 < length && count < capacity; i += 2, ++count) {
            ucs2[2 * count] = cs0[i];
            ucs2[2 * count + 1] = cs0[i + 1];
        }
    }
    return count;
}

namespace {

// The characters of a dstring field as UCS-2, for comparing two fields' texts.
std::size_t DstringText(const std::uint8_t* field, std::size_t width, std::uint8_t* ucs2) {
    const std::size_t used = field[width - 1];
    if (used == 0 || used > width - 1) return 0;
    // 128 characters of two bytes exactly fill the caller's 256-byte buffers.
    return DecodeCs0(field, used, ucs2, 128);
}

}  // namespace

bool SameDstringText(const std::uint8_t* a, std::size_t aWidth, const std::uint8_t* b,
                     std::size_t bWidth) {
    std::uint8_t x[256];
    std::uint8_t y[256];
    const std::size_t m = DstringText(a, aWidth, x);
    const std::size_t n = DstringText(b, bWidth, y);
    return m == n && std::memcmp(x, y, 2 * m) == 0;
}

}  // namespace varnokt
