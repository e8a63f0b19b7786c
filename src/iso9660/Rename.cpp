// Renamed records: a record built again with a new identifier (and a new Rock Ridge
// name), and the room its directory has for it once the old record is gone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Iso9660.h"
#include "Lookup.h"
#include "RockRidge.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// System Use entries: two signature bytes, the length, the version, then the fields.
namespace Su {
inline constexpr std::size_t Length = 2, HeaderSize = 4;
inline constexpr std::size_t RrFlags = 4;  // RRIP 1.09's "RR": which entries follow
inline constexpr std::uint8_t RrNm = 0x08;
inline constexpr std::size_t NmHeader = 5;  // signature, length, version, flags; the name
}  // namespace Su

// Records carried from one sector to the next: as the insertion carries them.
inline constexpr std::size_t CarryRoom = 3 * SectorSize;

bool IsDot(SectorView sector, std::size_t at) {
    return sector[at + Dr::NameLength] == 1 && sector[at + Dr::FixedSize] <= 1;
}

std::size_t IdentifierEnd(std::size_t nameLength) {
    return Dr::FixedSize + nameLength + (nameLength % 2 == 0 ? 1 : 0);
}

bool Skipped(std::int64_t sector, std::size_t index, const std::int64_t* skip, std::size_t count) {
    std::int64_t position = 0;
    if (!SectorPosition(sector, static_cast<std::uint32_t>(index), position)) return false;
    return std::find(skip, skip + count, position) != skip + count;
}

}  // namespace

bool ReadWholeRecord(File& image, std::int64_t position, WholeRecord& record) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    SectorBuffer buffer{};
    if (!SplitPosition(position, sector, index) || index >= SectorSize ||
        !IsSet(ReadSector(image, buffer, sector)))
        return false;
    const std::size_t length = RecordLengthAt(SectorView{buffer}, index);
    if (length == 0) return false;
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(index), length, record.Bytes);
    record.Length = length;
    return true;
}

RenamedRecord BuildRenamedRecord(File& image, std::int64_t position, const std::uint8_t* identifier,
                                 std::size_t identifierLength, const std::uint8_t* rockRidgeName,
                                 std::size_t rockRidgeLength, WholeRecord& out) {
    WholeRecord old;
    if (identifierLength == 0 || identifierLength > 222 || !ReadWholeRecord(image, position, old))
        return RenamedRecord::Broken;
    out = WholeRecord{};
    std::copy_n(old.Bytes, Dr::FixedSize, out.Bytes);
    out.Bytes[Dr::NameLength] = static_cast<std::uint8_t>(identifierLength);
    std::copy_n(identifier, identifierLength, out.Bytes + Dr::FixedSize);
    std::size_t at = IdentifierEnd(identifierLength);
    std::size_t from = IdentifierEnd(old.Bytes[Dr::NameLength]);
    if (from > old.Length) return RenamedRecord::Broken;
    const auto put = [&](const std::uint8_t* bytes, std::size_t count) {
        if (at + count > sizeof out.Bytes - 1) return false;
        std::copy_n(bytes, count, out.Bytes + at);
        at += count;
        return true;
    };
    if (rockRidgeName == nullptr) {
        // No System Use entries of a name: the area goes along as it is.
        if (!put(old.Bytes + from, old.Length - from)) return RenamedRecord::TooLong;
    } else {
        // The name is where FindRockRidgeNameInPlace finds it, or nowhere: one that goes on
        // in a continuation area would stay there beside the new one.
        const RockRidgeVolume volume = IsoRockRidge(image);
        SectorBuffer copy{};
        std::copy_n(old.Bytes, old.Length, copy.begin());
        if (FindRockRidgeNameInPlace(volume, SectorView{copy}, 0).Kind ==
            RockRidgeNameInPlace::Elsewhere)
            return RenamedRecord::NameElsewhere;
        if (rockRidgeLength > 255 - Su::NmHeader) return RenamedRecord::TooLong;
        const std::size_t skip = std::min<std::size_t>(volume.Skip, old.Length - from);
        if (!put(old.Bytes + from, skip)) return RenamedRecord::TooLong;
        from += skip;
        std::uint8_t nm[255] = {'N', 'M', static_cast<std::uint8_t>(Su::NmHeader + rockRidgeLength),
                                1, 0};
        std::copy_n(rockRidgeName, rockRidgeLength, nm + Su::NmHeader);
        bool named = false;
        // Every entry but the old NM ones, the new one in front of a terminator, else last.
        while (from + Su::HeaderSize <= old.Length) {
            const std::uint8_t* entry = old.Bytes + from;
            const std::size_t length = entry[Su::Length];
            if (length < Su::HeaderSize || from + length > old.Length) break;
            from += length;
            if (entry[0] == 'N' && entry[1] == 'M') continue;
            if (entry[0] == 'S' && entry[1] == 'T' && !named) {
                if (!put(nm, nm[Su::Length])) return RenamedRecord::TooLong;
                named = true;
            }
            const std::size_t entryAt = at;
            if (!put(entry, length)) return RenamedRecord::TooLong;
            if (entry[0] == 'R' && entry[1] == 'R' && length > Su::RrFlags)
                out.Bytes[entryAt + Su::RrFlags] |= Su::RrNm;
        }
        if (!named && !put(nm, nm[Su::Length])) return RenamedRecord::TooLong;
    }
    if (at % 2 != 0) ++at;  // the pad byte: a record's length is even
    if (at > 255) return RenamedRecord::TooLong;
    out.Length = at;
    out.Bytes[Dr::RecordLength] = static_cast<std::uint8_t>(at);
    return RenamedRecord::Built;
}

RecordRoom FindRenameRoom(File& image, const DirectoryRecord& directory, DirectoryTree tree,
                          const std::int64_t* old, std::size_t oldCount,
                          const std::uint8_t* records, std::size_t bytes) {
    if (bytes < Dr::FixedSize || bytes > CarryRoom) return RecordRoom::NoRoom;
    const std::uint8_t* name = records + Dr::FixedSize;
    const std::size_t nameLength = records[Dr::NameLength];
    // The place of the first new record, the old ones passed over as deleted.
    Place end{directory.ExtentLocation(), 0};
    Place place;
    bool found = false;
    const ScanEnd scan = ScanDirectory(
        image, directory, false,
        [&](std::int64_t sector, const SectorBuffer& buffer, std::size_t i, bool) {
            const SectorView view{buffer};
            end = Place{sector, i + view[i + Dr::RecordLength]};
            if (IsDot(view, i) || Skipped(sector, i, old, oldCount)) return false;
            if (CompareIdentifiers(view.data() + i + Dr::FixedSize, view[i + Dr::NameLength], name,
                                   nameLength, tree) <= 0)
                return false;
            place = Place{sector, i};
            return found = true;
        });
    if (scan == ScanEnd::Broken) return RecordRoom::Broken;
    if (!found) place = end;
    const std::int64_t first = directory.ExtentLocation();
    const std::int64_t dataLength = directory.DataLength();
    std::uint8_t carry[CarryRoom];
    std::copy_n(records, bytes, carry);
    std::size_t carried = bytes;
    std::uint8_t moving[CarryRoom + SectorSize];
    for (std::int64_t sector = place.Sector; carried != 0; ++sector) {
        const std::int64_t offset = (sector - first) * std::int64_t{SectorSize};
        if (offset >= dataLength) return RecordRoom::NoRoom;
        const auto room =
            static_cast<std::size_t>(std::min<std::int64_t>(SectorSize, dataLength - offset));
        SectorBuffer buffer{};
        if (!IsSet(ReadSector(image, buffer, sector))) return RecordRoom::Broken;
        const SectorView view{buffer};
        std::size_t from = sector == place.Sector ? place.Index : 0;
        std::copy_n(carry, carried, moving);
        std::size_t total = carried;
        // The sector as the deletion leaves it: the old records gone, those behind them
        // moved up.
        std::size_t gone = 0;
        for (std::size_t i = 0; i < room;) {
            if (view[i] == 0) {
                ++i;
                continue;
            }
            const std::size_t length = RecordLengthAt(view, i);
            if (length == 0 || i + length > room) return RecordRoom::Broken;
            if (Skipped(sector, i, old, oldCount)) {
                if (i < from) gone += length;
            } else if (i >= from) {
                std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), length,
                            moving + total);
                total += length;
            }
            i += length;
        }
        from -= gone;
        std::size_t kept = 0;
        std::size_t at = from;
        while (kept < total && at + moving[kept] <= room) {
            at += moving[kept];
            kept += moving[kept];
        }
        carried = total - kept;
        if (carried > CarryRoom) return RecordRoom::NoRoom;
        std::copy_n(moving + kept, carried, carry);
    }
    return RecordRoom::Fits;
}

}  // namespace varnokt
