#include "BootInfoTable.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// The primary descriptor always stands in sector 16.
inline constexpr std::uint32_t PrimarySector = 16;

// The 32-bit little-endian words of one sector of the file from byte `from` (a multiple
// of 4) up to the file's end within this sector; a last partial word is padded with zeros.
std::uint32_t SumWords(const SectorBuffer& sector, std::size_t from, std::size_t end) {
    std::uint32_t sum = 0;
    for (std::size_t at = from; at < end; at += 4) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 4 && at + i < end; ++i) {
            word |= std::uint32_t{sector[at + i]} << (8 * i);
        }
        sum += word;
    }
    return sum;
}

}  // namespace

Flag PrepareBootInfoTable(File& image, std::uint32_t extent, std::uint32_t length, Flag grub2,
                          BootInfoSectors& sectors) {
    sectors.Extent = extent;
    sectors.HasSecond = length > SectorSize ? Flag::Yes : Flag::No;
    if (!IsSet(ReadSector(image, sectors.First, extent))) return Flag::No;
    if (IsSet(sectors.HasSecond) &&
        !IsSet(ReadSector(image, sectors.Second, std::int64_t{extent} + 1)))
        return Flag::No;

    if (IsSet(grub2)) {
        const std::uint64_t value = std::uint64_t{extent} * 4 + 5;
        for (std::size_t i = 0; i < 8; ++i) {
            sectors.Second[Bit::Grub2Value - SectorSize + i] =
                static_cast<std::uint8_t>(value >> (8 * i));
        }
    }

    // The checksum covers the file from byte 64 on, with GRUB's value already in place.
    const std::uint32_t sectorCount = (length + (SectorSize - 1)) / SectorSize;
    const auto endIn = [&](std::uint32_t k) {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(SectorSize, length - std::uint64_t{k} * SectorSize));
    };
    std::uint32_t sum = SumWords(sectors.First, Bit::TableEnd, endIn(0));
    if (IsSet(sectors.HasSecond)) sum += SumWords(sectors.Second, 0, endIn(1));
    SectorBuffer rest{};
    for (std::uint32_t k = 2; k < sectorCount; ++k) {
        if (!IsSet(ReadSector(image, rest, std::int64_t{extent} + k))) return Flag::No;
        sum += SumWords(rest, 0, endIn(k));
    }

    const std::span<std::uint8_t, SectorSize> first{sectors.First};
    std::fill(first.begin() + Bit::Table, first.begin() + Bit::TableEnd, 0);
    WriteLe32(first.subspan<Bit::Table, 4>(), PrimarySector);
    WriteLe32(first.subspan<Bit::Table + 4, 4>(), extent);
    WriteLe32(first.subspan<Bit::Table + 8, 4>(), length);
    WriteLe32(first.subspan<Bit::Table + 12, 4>(), sum);
    return Flag::Yes;
}

Flag WriteBootInfoTable(File& image, const BootInfoSectors& sectors) {
    if (!IsSet(WriteSector(image, sectors.First, sectors.Extent))) return Flag::No;
    if (IsSet(sectors.HasSecond) &&
        !IsSet(WriteSector(image, sectors.Second, std::int64_t{sectors.Extent} + 1)))
        return Flag::No;
    return Flag::Yes;
}

}  // namespace varnokt
