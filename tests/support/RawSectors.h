#pragma once

// Plain 2048-byte images wrapped into the raw 2352-byte sectors of a CD track, with the
// sync pattern, the header, the subheader and real error detection and correction codes,
// as a CD writer's raw image holds them.

#include <cstddef>
#include <cstdint>

#include "support/TempFiles.h"

namespace varnokt::test {

inline constexpr std::uint32_t RawSectorBytes = 2352;

enum class RawLayout : std::uint8_t {
    Mode1,       // user data 16 bytes into each sector, EDC and ECC behind it
    Mode2Form1,  // 8 bytes of subheader first, so user data 24 bytes in
};

// The user data's place in one raw sector.
std::size_t UserDataAt(RawLayout layout);

// Fills in the EDC and the P and Q parity of one 2352-byte raw sector whose sync, header,
// subheader and user data are in place; the header stays as it is.
void SealSector(std::uint8_t* sector, RawLayout layout);

// Every 2048 bytes of `image` become one raw sector of 2352 bytes; the image's length
// must be a multiple of 2048.
Bytes WrapSectors(const Bytes& image, RawLayout layout);
// The 2048 bytes of user data of each raw sector, one after the other.
Bytes UnwrapSectors(const Bytes& raw, RawLayout layout);

}  // namespace varnokt::test
