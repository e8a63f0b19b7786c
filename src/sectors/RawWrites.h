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
// The counts of a run back to zero.
void ForgetRawCounts();

}  // namespace varnokt
