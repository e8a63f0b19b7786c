// The partition entries of the system area: an MBR's four, a GPT's array and its backup,
// an Apple partition map. Addresses are counted in the table's own blocks (512 bytes for
// MBR and GPT, the map's block size for APM) from the start of logical sector 0.

#include "Partitions.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "Space.h"
#include "core/Core.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

namespace Mbr {
inline constexpr std::size_t Entries = 446, EntrySize = 16, Type = 4, Start = 8, Count = 12;
inline constexpr std::size_t Signature = 510;
// Where the boot code of a hybrid image keeps the boot image's address.
inline constexpr std::size_t BootImageBlocks = 432;
inline constexpr std::uint8_t Protective = 0xEE;
}  // namespace Mbr
static_assert(Mbr::Entries + 4 * Mbr::EntrySize == Mbr::Signature);

namespace Gpt {
inline constexpr std::size_t Header = 512;  // LBA 1
inline constexpr std::size_t AlternateLba = 32, EntriesLba = 72, EntryCount = 80, EntrySize = 84;
inline constexpr std::size_t TypeGuid = 0, FirstLba = 32, LastLba = 40, Name = 56;
inline constexpr std::size_t NameSize = 72, MinEntrySize = 128;
}  // namespace Gpt
static_assert(Gpt::Name + Gpt::NameSize == Gpt::MinEntrySize);

namespace Apm {
inline constexpr std::size_t BlockSize = 2;  // big-endian 16, in the driver descriptor
inline constexpr std::size_t MapEntries = 4, Start = 8, Blocks = 12, Name = 16, Type = 48;
inline constexpr std::size_t TextSize = 32;
inline constexpr std::uint32_t MaxEntries = 256;
}  // namespace Apm

// Block numbers past this count as this (a sector past the map either way).
inline constexpr std::uint64_t FarBlock = std::uint64_t{1} << 48;

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t Le32(const std::uint8_t* p) {
    return ReadLe32(std::span<const std::uint8_t, 4>{p, 4});
}
std::uint64_t Le64(const std::uint8_t* p) {
    return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}

// count bytes of the logical sectors from byte `at` on.
bool ReadBytes(File& image, std::uint64_t at, std::uint8_t* out, std::size_t count) {
    SectorBuffer buffer{};
    while (count > 0) {
        const auto sector = static_cast<std::int64_t>(at / SectorSize);
        const std::size_t index = at % SectorSize;
        const std::size_t chunk = std::min(count, SectorSize - index);
        if (!IsSet(ReadSector(image, buffer, sector))) return false;
        std::memcpy(out, buffer.data() + index, chunk);
        out += chunk;
        at += chunk;
        count -= chunk;
    }
    return true;
}

// Blocks first to end - 1 of `size` bytes as logical sectors, every sector that holds a
// byte of them.
PartitionEntry Covering(std::uint64_t first, std::uint64_t end, std::uint64_t size, bool use) {
    first = std::min(first, FarBlock);
    end = std::min(std::max(end, first), FarBlock);
    return {static_cast<std::int64_t>(first * size / SectorSize),
            static_cast<std::int64_t>((end * size + SectorSize - 1) / SectorSize), use};
}

// The entry covers the volume descriptors: it describes the ISO 9660 data itself.
bool CoversDescriptors(const PartitionEntry& entry) {
    return entry.First <= FirstDescriptorSector && entry.End > FirstDescriptorSector;
}

void Add(PartitionTable& table, PartitionEntry entry) {
    if (entry.End <= entry.First) return;
    if (table.Count == MaxPartitionEntries) {
        table.Unreadable = true;
        return;
    }
    table.Entries[table.Count++] = entry;
}

// A partition of another file system.
void AddPartition(PartitionTable& table, PartitionEntry entry) {
    entry.Use = entry.Use && !CoversDescriptors(entry);
    Add(table, entry);
}

void ReadMbr(const SectorBuffer& zero, PartitionTable& table) {
    if (zero[Mbr::Signature] != 0x55 || zero[Mbr::Signature + 1] != 0xAA) return;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t* entry = zero.data() + Mbr::Entries + k * Mbr::EntrySize;
        const std::uint8_t type = entry[Mbr::Type];
        const std::uint64_t start = Le32(entry + Mbr::Start);
        const std::uint64_t count = Le32(entry + Mbr::Count);
        if (type == 0 || count == 0) continue;
        AddPartition(table, Covering(start, start + count, 512, type != Mbr::Protective));
    }
}

// xorriso's names for the entries that fill the gaps between partitions: "Gap" and
// digits, in UTF-16 little-endian.
bool IsGapName(const std::uint8_t* name, std::size_t units) {
    const char gap[] = "Gap";
    for (std::size_t k = 0; k < 3; ++k) {
        if (name[2 * k] != static_cast<std::uint8_t>(gap[k]) || name[2 * k + 1] != 0) return false;
    }
    std::size_t k = 3;
    for (; k < units && name[2 * k + 1] == 0 && name[2 * k] >= '0' && name[2 * k] <= '9'; ++k) {
    }
    return k > 3 && (k == units || (name[2 * k] == 0 && name[2 * k + 1] == 0));
}

// The entry array of a GPT header: its partitions (with use), or its sectors (backup).
bool ReadGptArray(File& image, const std::uint8_t* header, bool partitions, PartitionTable& table) {
    const std::uint64_t lba = std::min(Le64(header + Gpt::EntriesLba), FarBlock);
    const std::uint32_t count = Le32(header + Gpt::EntryCount);
    const std::uint32_t size = Le32(header + Gpt::EntrySize);
    if (count > MaxGptEntries || size < Gpt::MinEntrySize || size > SectorSize || size % 8 != 0)
        return false;
    const std::uint64_t bytes = std::uint64_t{count} * size;
    Add(table, Covering(lba, lba + (bytes + 511) / 512, 512, true));
    if (!partitions) return true;
    std::uint8_t entry[SectorSize];
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!ReadBytes(image, lba * 512 + std::uint64_t{k} * size, entry, size)) return false;
        if (std::all_of(entry + Gpt::TypeGuid, entry + Gpt::TypeGuid + 16,
                        [](std::uint8_t b) { return b == 0; })) {
            continue;
        }
        const std::uint64_t first = Le64(entry + Gpt::FirstLba);
        const std::uint64_t last = std::min(Le64(entry + Gpt::LastLba), FarBlock);
        const bool gap = IsGapName(entry + Gpt::Name, Gpt::NameSize / 2);
        // 48465300-0000-11AA-AA11-00306543ECAC, its first three fields little-endian.
        constexpr std::uint8_t HfsPlusType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                                  0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
        if (std::memcmp(entry + Gpt::TypeGuid, HfsPlusType, 16) == 0) table.HfsPlus = true;
        AddPartition(table, Covering(first, last + 1, 512, !gap));
    }
    return true;
}

bool ReadGpt(File& image, const SectorBuffer& zero, PartitionTable& table) {
    const std::uint8_t* header = zero.data() + Gpt::Header;
    if (std::memcmp(header, "EFI PART", 8) != 0) return true;
    if (!ReadGptArray(image, header, true, table)) return false;
    // The backup: its header at the alternate LBA, its array where that header says,
    // else just before it; whatever they hold.
    const std::uint64_t alternate = std::min(Le64(header + Gpt::AlternateLba), FarBlock);
    const std::uint64_t arrayBlocks =
        (std::uint64_t{Le32(header + Gpt::EntryCount)} * Le32(header + Gpt::EntrySize) + 511) / 512;
    Add(table, Covering(alternate, alternate + 1, 512, true));
    Add(table, Covering(alternate - std::min(alternate, arrayBlocks), alternate, 512, true));
    std::uint8_t backup[512];
    if (ReadBytes(image, alternate * 512, backup, sizeof backup) &&
        std::memcmp(backup, "EFI PART", 8) == 0) {
        return ReadGptArray(image, backup, false, table);
    }
    return true;
}

// The same in an APM name, ASCII.
bool IsApmGapName(const std::uint8_t* name) {
    if (std::memcmp(name, "Gap", 3) != 0) return false;
    std::size_t k = 3;
    while (k < Apm::TextSize && name[k] >= '0' && name[k] <= '9') ++k;
    return k > 3 && (k == Apm::TextSize || name[k] == 0);
}

bool TextIs(const std::uint8_t* field, const char* text) {
    const std::size_t n = std::strlen(text);
    return std::memcmp(field, text, n) == 0 && (n == Apm::TextSize || field[n] == 0);
}

bool ReadApm(File& image, const SectorBuffer& zero, PartitionTable& table) {
    if (zero[0] != 'E' || zero[1] != 'R') return true;
    const std::uint32_t block = std::uint32_t{zero[Apm::BlockSize]} << 8 | zero[Apm::BlockSize + 1];
    if (block != 512 && block != 1024 && block != 2048 && block != 4096) return false;
    std::uint8_t entry[Apm::Type + Apm::TextSize];
    std::uint32_t count = 1;
    for (std::uint32_t k = 1; k <= count; ++k) {
        if (!ReadBytes(image, std::uint64_t{k} * block, entry, sizeof entry)) return false;
        if (entry[0] != 'P' || entry[1] != 'M') return k > 1;
        if (k == 1) {
            count = Be32(entry + Apm::MapEntries);
            if (count > Apm::MaxEntries) return false;
        }
        const std::uint64_t start = Be32(entry + Apm::Start);
        const std::uint64_t blocks = Be32(entry + Apm::Blocks);
        const std::uint8_t* type = entry + Apm::Type;
        if (TextIs(type, "Apple_HFS") || TextIs(type, "Apple_HFSX")) table.HfsPlus = true;
        const bool filler = TextIs(type, "Apple_Free") || TextIs(type, "ISO9660_data") ||
                            IsApmGapName(entry + Apm::Name);
        AddPartition(table, Covering(start, start + blocks, block, !filler));
    }
    return true;
}

}  // namespace

void ReadPartitionTables(File& image, PartitionTable& table) {
    table = PartitionTable{};
    SectorBuffer zero{};
    if (!IsSet(ReadSector(image, zero, 0))) return;
    ReadMbr(zero, table);
    if (!ReadGpt(image, zero, table) || !ReadApm(image, zero, table)) table.Unreadable = true;
}

bool CarriesHfsPlus(File& image) {
    PartitionTable table;
    ReadPartitionTables(image, table);
    return table.HfsPlus;
}

SystemAreaName FindSystemAreaName(File& image, std::int64_t first, std::int64_t count) {
    const std::int64_t end = first + std::max<std::int64_t>(count, 1);
    const auto inside = [first, end](std::int64_t sector) {
        return sector >= first && sector < end;
    };
    PartitionTable table;
    ReadPartitionTables(image, table);
    for (std::size_t k = 0; k < table.Count; ++k) {
        if (inside(table.Entries[k].First)) return SystemAreaName::PartitionEntry;
    }
    SectorBuffer zero{};
    if (!IsSet(ReadSector(image, zero, 0)) || zero[Mbr::Signature] != 0x55 ||
        zero[Mbr::Signature + 1] != 0xAA)
        return SystemAreaName::None;
    const std::uint64_t blocks = std::min(Le64(zero.data() + Mbr::BootImageBlocks), FarBlock);
    if (blocks == 0) return SystemAreaName::None;
    const auto sector = static_cast<std::int64_t>(blocks / 4);
    if (inside(sector) || (blocks >= 4 && inside(sector - 1))) return SystemAreaName::HybridMbr;
    return SystemAreaName::None;
}

}  // namespace varnokt
