#pragma once

// The boot info table that a no-emulation boot image expects at bytes 8 to 63 of its
// first sector, and GRUB's own value at byte 2548: the sector of the primary descriptor,
// the image's extent and length, and a checksum of the rest of the file. Both change the
// data of the boot image file: its first two sectors.

#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

namespace Bit {
inline constexpr std::size_t Table = 8;  // four 32-bit words, then 40 zero bytes
inline constexpr std::size_t TableEnd = 64;
inline constexpr std::size_t Grub2Value = 2548;  // 64-bit: extent x 4 + 5
inline constexpr std::size_t Grub2End = Grub2Value + 8;
static_assert(Grub2End == 2556 && Grub2Value > SectorSize && Grub2End <= 2 * SectorSize);
}  // namespace Bit

// The first two sectors of a boot image file, patched in memory.
struct BootInfoSectors {
    std::uint32_t Extent = 0;
    SectorBuffer First{};
    SectorBuffer Second{};
    Flag HasSecond = Flag::No;  // the file reaches into its second sector
};

// Reads the whole file (extent and data length, at least 64 bytes, 2556 with GRUB's
// value) and patches the table into the copies of its first two sectors; Flag::No when
// a sector of it cannot be read. Nothing is written.
[[nodiscard]] Flag PrepareBootInfoTable(File& image, std::uint32_t extent, std::uint32_t length,
                                        Flag grub2, BootInfoSectors& sectors);
// Writes the sectors PrepareBootInfoTable patched.
[[nodiscard]] Flag WriteBootInfoTable(File& image, const BootInfoSectors& sectors);

}  // namespace varnokt
