/*
 * Computes and checks the two sums a UDF descriptor tag carries: a CRC over the bytes behind the
 * tag and a checksum over the tag itself. The check and the refresh share the same helpers, so a
 * refreshed tag passes the check for its own identifier and location.
 */
#include <array>
#include <cstddef>
#include <cstdint>

#include "UdfInternal.h"

namespace varnokt {

namespace {

// The CRC of each byte value, a byte at a time.
constexpr std::array<std::uint16_t, 256> CrcTable = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        auto crc = static_cast<std::uint16_t>(b << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
        }
        table[b] = crc;
    }
    return table;
}();
static_assert(CrcTable[1] == 0x1021 && CrcTable[0x80] == 0x9188);

}  // namespace

std::uint16_t UdfCrc(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The byte leaving the top of the CRC picks the table entry: from 0, the single byte 1
        // gives CrcTable[1], 0x1021.
        crc = static_cast<std::uint16_t>(crc << 8 ^ CrcTable[(crc >> 8 ^ bytes[i]) & 0xFFu]);
    }
    return crc;
}

std::uint8_t UdfTagChecksum(const std::uint8_t* tag) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < Tag::Size; ++i) {
        if (i != Tag::Checksum) sum += tag[i];
    }
    return static_cast<std::uint8_t>(sum);
}

bool UdfTagIsValid(const std::uint8_t* descriptor, std::size_t size, std::uint16_t identifier,
                   std::uint32_t location) {
    if (size < Tag::Size) return false;
    const std::size_t crcLength = Le16(descriptor + Tag::DescriptorCrcLength);
    return Le16(descriptor + Tag::Identifier) == identifier &&
           descriptor[Tag::Checksum] == UdfTagChecksum(descriptor) &&
           crcLength <= size - Tag::Size &&
           Le16(descriptor + Tag::DescriptorCrc) == UdfCrc(descriptor + Tag::Size, crcLength) &&
           Le32(descriptor + Tag::Location) == location;
}

void RefreshUdfTag(std::uint8_t* descriptor) {
    const std::size_t crcLength = Le16(descriptor + Tag::DescriptorCrcLength);
    // The stored length is taken unbounded, so the descriptor must have been checked before. The
    // CRC goes in first, as the checksum covers its bytes.
    SetLe16(descriptor + Tag::DescriptorCrc, UdfCrc(descriptor + Tag::Size, crcLength));
    descriptor[Tag::Checksum] = UdfTagChecksum(descriptor);
}

}  // namespace varnokt
