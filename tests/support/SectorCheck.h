#pragma once

// A check of raw CD-ROM data sectors that shares nothing with an encoder: the EDC as a
// CRC taken bit by bit over the covered bytes and the EDC field, which leaves zero for a
// valid sector, and the P and Q parity as the two syndromes of every codeword, summed in
// GF(2^8) one product at a time, which are zero for a valid sector.

#include <cstdint>
#include <string>

#include "support/TempFiles.h"

namespace varnokt::test {

// A raw layout as TestImage::Raw gives it: data at 16 is Mode 1, data at 24 (2352- or
// 2448-byte sectors) or at 8 (2336-byte sectors, from the subheader on) Mode 2 Form 1.
struct RawFormat {
    std::uint32_t BytesPerSector = 2352;
    std::uint32_t DataAt = 16;
};

// What is wrong with one raw sector, the one of logical sector n (its header must give
// n's address): "" when it is valid. sector points at its first byte.
std::string RawSectorFault(const std::uint8_t* sector, RawFormat format, std::uint32_t n);

// The first sector of a raw image whose first raw sector (logical sector `first`) begins
// at byte `at`, that is not valid: "raw sector N: what", or "" when all of them are.
std::string FirstInvalidRawSector(const Bytes& file, std::size_t at, RawFormat format,
                                  std::uint32_t first = 0);

// The first byte that differs between two raw images outside each sector's user data and
// codes (so in sync, header, subheader or subchannel bytes): "raw sector N, byte I", or "".
std::string FirstChangeOutsideDataAndCodes(const Bytes& after, const Bytes& before,
                                           RawFormat format);

}  // namespace varnokt::test
