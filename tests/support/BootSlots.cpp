#include "support/BootSlots.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnokt::test {

void PutLe(Bytes& b, std::size_t at, std::uint32_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutText(Bytes& b, std::size_t at, const std::string& text) {
    std::copy(text.begin(), text.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

Bytes Validation(const std::string& id, std::uint8_t platform) {
    Bytes b(32, 0);
    b[0] = 0x01;
    b[1] = platform;
    PutText(b, 4, id);
    b[30] = 0x55;
    b[31] = 0xAA;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 32; i += 2) sum += b[i] | b[i + 1] << 8;
    PutLe(b, 28, (0x10000 - sum % 0x10000) % 0x10000, 2);
    return b;
}

Bytes Bootable(std::uint8_t media, std::uint16_t segment, std::uint16_t count,
               std::uint32_t start) {
    Bytes b(32, 0);
    b[0] = 0x88;
    b[1] = media;
    PutLe(b, 2, segment, 2);
    PutLe(b, 6, count, 2);
    PutLe(b, 8, start, 4);
    return b;
}

Bytes Header(std::uint8_t kind, std::uint16_t entries, const std::string& text) {
    Bytes b(32, 0);
    b[0] = kind;
    PutLe(b, 2, entries, 2);
    PutText(b, 4, text);
    return b;
}

Bytes Entry(std::uint8_t media, std::uint16_t segment, std::uint16_t count, std::uint32_t start,
            const std::string& criteria) {
    Bytes b = Bootable(media, segment, count, start);
    b[12] = 1;
    PutText(b, 13, criteria);
    return b;
}

Bytes EfiHeader(std::uint8_t kind, std::uint16_t entries, const std::string& text) {
    Bytes b = Header(kind, entries, text);
    b[1] = 0xEF;
    return b;
}

Bytes EfiEntry(std::uint16_t count, std::uint32_t start) {
    return Bootable(0x00, 0, count, start);
}

SectorBuffer CatalogOf(const Slots& slots) {
    SectorBuffer s{};
    EXPECT_LE(slots.size(), 64u);
    for (std::size_t k = 0; k < slots.size() && k < 64; ++k) {
        std::copy(slots[k].begin(), slots[k].end(),
                  s.begin() + static_cast<std::ptrdiff_t>(32 * k));
    }
    return s;
}

Bytes BytesOf(const SectorBuffer& sector) {
    return Bytes(sector.begin(), sector.end());
}

Bytes Extension(std::uint8_t fill) {
    Bytes b(32, fill);
    b[0] = 0x44;
    return b;
}

}  // namespace varnokt::test
