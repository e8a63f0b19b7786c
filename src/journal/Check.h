#pragma once

// The journal's checks: XXH64 over every block and record of the current format, and the
// two of the older formats, which are still replayed: CRC-32 (the header and the closing
// record of both, the records of the first) and the four-lane hash of the second's
// records.

#include <cstddef>
#include <cstdint>

namespace varnokt {

[[nodiscard]] std::uint64_t Xxh64(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed);
[[nodiscard]] std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count,
                                  std::uint32_t crc = 0);
[[nodiscard]] std::uint64_t SecondFormatHash(const std::uint8_t* bytes, std::size_t count,
                                             std::uint64_t seed);

}  // namespace varnokt
