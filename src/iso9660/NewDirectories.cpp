// Directories made by [Add]: the sector of a new directory with its "." and ".." records,
// and in a Rock Ridge tree the link count of the directory that holds it, which counts
// its subdirectories' ".." records.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Iso9660.h"
#include "Lookup.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// A PX entry: signature, length, version, then mode, links, uid, gid (each both-endian 32)
// and, from RRIP 1.12 on, the serial number.
namespace Px {
inline constexpr std::size_t Length = 2;
inline constexpr std::size_t Mode = 4;
inline constexpr std::size_t Links = 12;
inline constexpr std::size_t Serial = 36;
inline constexpr std::size_t Size = 36, SizeWithSerial = 44;
}  // namespace Px
static_assert(Px::Links + 8 == 20 && Px::Serial + 8 == Px::SizeWithSerial);

// The PX entry in the own System Use area of the record at `at`: its offset in the
// sector, or 0 when the area has none whole inside the record.
std::size_t FindPx(SectorView sector, std::size_t at, std::uint8_t skip) {
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return 0;
    const std::size_t nameLength = sector[at + Dr::NameLength];
    std::size_t i = Dr::FixedSize + nameLength + (nameLength % 2 == 0 ? 1 : 0) + skip;
    while (i + 4 <= length) {
        const std::size_t entryLength = sector[at + i + Px::Length];
        if (entryLength < 4 || i + entryLength > length) return 0;
        if (sector[at + i] == 'P' && sector[at + i + 1] == 'X' && entryLength >= Px::Size)
            return at + i;
        i += entryLength;
    }
    return 0;
}

// One more link in the PX entry at `px`; a count that is at its end stays.
void CountLink(SectorBuffer& sector, std::size_t px) {
    const std::uint32_t links =
        Le32At<0>(std::span<const std::uint8_t, 4>{sector.data() + px + Px::Links, 4});
    if (links == 0xFFFFFFFF) return;
    WriteBoth32(std::span<std::uint8_t, 8>{sector.data() + px + Px::Links, 8}, links + 1);
}

// A "." or ".." record of a new directory at `at`; returns its length.
std::size_t PutDotRecord(SectorBuffer& sector, std::size_t at, std::uint8_t name,
                         std::uint32_t extent, std::uint32_t length, const std::uint8_t (&time)[7],
                         const std::uint8_t* use, std::size_t useLength) {
    std::uint8_t* r = sector.data() + at;
    WriteBoth32(std::span<std::uint8_t, 8>{r + Dr::ExtentLocation, 8}, extent);
    WriteBoth32(std::span<std::uint8_t, 8>{r + Dr::DataLength, 8}, length);
    std::copy_n(time, 7, r + Dr::RecordingTime);
    r[Dr::FileFlags] = Dr::DirectoryFlag;
    // Volume sequence number 1, both-endian 16.
    r[Dr::VolumeSequenceNumber] = 1;
    r[Dr::VolumeSequenceNumber + 3] = 1;
    r[Dr::NameLength] = 1;
    r[Dr::FixedSize] = name;
    // The identifier of one byte needs no pad: 34 bytes, then the System Use area.
    std::size_t size = Dr::FixedSize + 1;
    std::copy_n(use, useLength, r + size);
    size += useLength;
    if (size % 2 != 0) ++size;
    r[Dr::RecordLength] = static_cast<std::uint8_t>(size);
    return size;
}

}  // namespace

bool ReadDirectoryPx(File& image, const DirectoryRecord& directory, std::uint8_t skip,
                     DirectoryPx& px) {
    px = DirectoryPx{};
    SectorBuffer sector{};
    const std::int64_t first =
        std::int64_t{directory.ExtentLocation()} + directory.Bytes[Dr::ExtAttrLength];
    if (!IsSet(ReadSector(image, sector, first))) return false;
    const std::size_t at = FindPx(SectorView{sector}, 0, skip);
    if (at == 0) return true;
    const auto field = [&](std::size_t offset) {
        return Le32At<0>(std::span<const std::uint8_t, 4>{sector.data() + at + offset, 4});
    };
    px.Found = true;
    px.Mode = field(Px::Mode);
    px.Links = field(Px::Links);
    px.HasSerial = sector[at + Px::Length] >= Px::SizeWithSerial;
    if (px.HasSerial) px.Serial = field(Px::Serial);
    return true;
}

ResultCode WriteNewDirectory(File& image, std::uint32_t extent, const DirectoryRecord& parent,
                             const std::uint8_t (&time)[7], const std::uint8_t* dotUse,
                             std::size_t dotUseLength, const std::uint8_t* parentUse,
                             std::size_t parentUseLength) {
    if (dotUseLength > MaxDotSystemUse || parentUseLength > MaxDotSystemUse)
        return ResultCode::UpdateFailed;
    SectorBuffer sector{};
    const std::size_t dot =
        PutDotRecord(sector, 0, 0, extent, SectorSize, time, dotUse, dotUseLength);
    static_cast<void>(PutDotRecord(sector, dot, 1, parent.ExtentLocation(), parent.DataLength(),
                                   time, parentUse, parentUseLength));
    if (!IsSet(WriteSector(image, sector, extent))) return ResultCode::UpdateFailed;
    return ResultCode::Ok;
}

ResultCode CountSubdirectoryLink(File& image, const TreeDirectory& directory, std::uint8_t skip) {
    const DirectoryRecord& record = directory.Record;
    const std::int64_t first =
        std::int64_t{record.ExtentLocation()} + record.Bytes[Dr::ExtAttrLength];
    SectorBuffer sector{};
    if (!IsSet(ReadSector(image, sector, first))) return ResultCode::UpdateFailed;
    bool changed = false;
    if (const std::size_t px = FindPx(SectorView{sector}, 0, skip); px != 0) {
        CountLink(sector, px);
        changed = true;
    }
    // The root's ".." is the root itself.
    const std::size_t dot = RecordLengthAt(SectorView{sector}, 0);
    if (directory.Position == 0 && dot != 0) {
        if (const std::size_t px = FindPx(SectorView{sector}, dot, skip); px != 0) {
            CountLink(sector, px);
            changed = true;
        }
    }
    if (changed && !IsSet(WriteSector(image, sector, first))) return ResultCode::UpdateFailed;
    if (directory.Position == 0) return ResultCode::Ok;
    std::int64_t parentSector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(directory.Position, parentSector, index) || index >= SectorSize)
        return ResultCode::UpdateFailed;
    if (!IsSet(ReadSector(image, sector, parentSector))) return ResultCode::UpdateFailed;
    const std::size_t px = FindPx(SectorView{sector}, index, skip);
    if (px == 0) return ResultCode::Ok;
    CountLink(sector, px);
    if (!IsSet(WriteSector(image, sector, parentSector))) return ResultCode::UpdateFailed;
    return ResultCode::Ok;
}

}  // namespace varnokt
