#pragma once

// Writes into the user data of raw sectors that keep their EDC and parity valid, private
// to the sector layer; SectorIo.cpp sends every write to the file through it.

#include <cstddef>
#include <cstdint>

#include "platform/Platform.h"

namespace varnokt {

enum class RawWrite : std::uint8_t {
    Plain,        // not such a sector: the bytes are to be written alone, as anywhere
    SeekFailed,   // nothing was written
    Written,      // user data, EDC and parity
    WriteFailed,  // the write may have reached the file in part
};

// A write of count bytes at position, inside one raw sector's user data. A Mode 1 or
// Mode 2 Form 1 sector whose EDC is valid takes the bytes, its new EDC and its new P and
// Q parity in one write from its user data to the end of the parity; any other sector
// is left to the caller (RawWrite::Plain). Either way the sector is counted.
[[nodiscard]] RawWrite WriteRawSector(File& image, std::int64_t position, const std::uint8_t* bytes,
                                      std::size_t count);
// The same sector's bytes without writing them, for a journal: for a sector that keeps
// its codes, RawWrite::Written and, in out and length, its user data with the bytes, its
// new EDC and parity (from the user data to the end of the parity; valid until the next
// call); RawWrite::Plain for any other. The sector is counted as well.
[[nodiscard]] RawWrite SealRawWrite(File& image, std::int64_t position, const std::uint8_t* bytes,
                                    std::size_t count, const std::uint8_t*& out,
                                    std::size_t& length);
// The counts of a run back to zero.
void ForgetRawCounts();

}  // namespace varnokt
