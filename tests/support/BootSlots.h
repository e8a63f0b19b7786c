#pragma once

// The slots of a boot catalog as El Torito lays them out, built here byte by byte and
// apart from the program's own layout, for the tests of the catalog's reader and builder.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Core.h"
#include "support/TempFiles.h"

namespace varnokt::test {

using Slots = std::vector<Bytes>;

// `width` bytes of v, little-endian, from byte `at` on.
void PutLe(Bytes& b, std::size_t at, std::uint32_t v, std::size_t width);
void PutText(Bytes& b, std::size_t at, const std::string& text);

// A validation entry whose words sum to zero.
Bytes Validation(const std::string& id, std::uint8_t platform = 0);
// A default entry, or a section entry without selection criteria.
Bytes Bootable(std::uint8_t media, std::uint16_t segment, std::uint16_t count, std::uint32_t start);
Bytes Header(std::uint8_t kind, std::uint16_t entries, const std::string& text);
// A section entry with language criteria.
Bytes Entry(std::uint8_t media, std::uint16_t segment, std::uint16_t count, std::uint32_t start,
            const std::string& criteria);
// A header and an entry of platform 0xEF, as the firmware convention writes them.
Bytes EfiHeader(std::uint8_t kind, std::uint16_t entries, const std::string& text);
Bytes EfiEntry(std::uint16_t count, std::uint32_t start);
Bytes Extension(std::uint8_t fill);

// The slots one behind the other from the sector's start, zeros behind them.
SectorBuffer CatalogOf(const Slots& slots);
Bytes BytesOf(const SectorBuffer& sector);

}  // namespace varnokt::test
