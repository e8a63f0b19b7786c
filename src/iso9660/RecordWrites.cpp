#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "DirectoryIndex.h"
#include "Iso9660.h"
#include "Lookup.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A record position taken apart: the logical sector and the record's first byte in it.
struct RecordAt {
    std::int64_t Sector = 0;
    std::uint32_t Index = 0;
};

// ExtentLocation and DataLength, each little-endian then big-endian: bytes 2 to 17. A
// relinked record keeps everything else, its own name, date and flags included.
inline constexpr std::size_t LinkedFirst = Dr::ExtentLocation;
inline constexpr std::size_t LinkedEnd = Dr::DataLength + 8;
static_assert(LinkedFirst == 2 && LinkedEnd == 18 && LinkedEnd == Dr::RecordingTime);

// Deletes the record from its directory sector. Only that one sector is written.
ResultCode DeleteRecord(File& image, RecordAt place, std::size_t& deleted) {
    SectorBuffer buffer{};
    if (!IsSet(ReadSector(image, buffer, place.Sector))) return ResultCode::UpdateFailed;
    // The lookup found a whole record here. If the sector no longer holds one (it changed
    // under us, or the directory is broken), moving by this length would take bytes from
    // beyond the sector or cut records in two; nothing is written then.
    const std::size_t length = RecordLengthAt(SectorView{buffer}, place.Index);
    if (length == 0) return ResultCode::UpdateFailed;
    deleted = length;
    const auto at = buffer.begin() + static_cast<std::ptrdiff_t>(place.Index);
    std::copy(at + static_cast<std::ptrdiff_t>(length), buffer.end(), at);
    FillBytes(buffer.data() + (SectorSize - length), static_cast<std::uint16_t>(length), 0);
    NoteRecordDeleted(place.Sector, place.Index, static_cast<std::uint32_t>(length));
    return IsSet(WriteSector(image, buffer, place.Sector)) ? ResultCode::Ok
                                                           : ResultCode::UpdateFailed;
}

}  // namespace

BarredWrite CheckRecordWrites(File& image, const FileRecords& records) {
    if (records.Count == 0) return {};
    constexpr std::int64_t Step = SectorSize;
    const std::int64_t sectors = (std::int64_t{records.Directory.DataLength()} + Step - 1) / Step;
    const BarredWrite directory =
        ProtectedSectorIn(records.Directory.ExtentLocation(), std::max<std::int64_t>(sectors, 1));
    if (directory.Barred()) return directory;
    for (std::size_t i = 0; i < records.Count; ++i) {
        RecordAt place;
        if (!SplitPosition(records.Positions[i], place.Sector, place.Index))
            return BarredWrite{SectorUse::OutsideSectors, -1};
        if (const BarredWrite bar = CheckSectorWrite(image, place.Sector, 1); bar.Barred())
            return bar;
    }
    return {};
}

// All positions are taken apart before the first sector is written. A deletion moves
// the records behind it in its sector: the places still to come in that sector move
// with them. A Joliet descriptor whose root is the primary tree's gives both trees the
// same records: each is deleted once.
ResultCode DeleteFileRecords(File& image, const ResolvedPath& file) {
    constexpr std::size_t Most = 2 * MaxFileRecords;
    std::int64_t positions[Most];
    RecordAt places[Most];
    std::size_t count = 0;
    for (const FileRecords* records : {&file.Joliet, &file.Iso}) {
        for (std::size_t i = 0; i < records->Count; ++i) {
            const std::int64_t position = records->Positions[i];
            if (std::find(positions, positions + count, position) != positions + count) continue;
            if (!SplitPosition(position, places[count].Sector, places[count].Index))
                return ResultCode::UpdateFailed;
            positions[count++] = position;
        }
    }
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t deleted = 0;
        const ResultCode code = DeleteRecord(image, places[k], deleted);
        if (code != ResultCode::Ok) return code;
        for (std::size_t later = k + 1; later < count; ++later) {
            if (places[later].Sector == places[k].Sector && places[later].Index > places[k].Index)
                places[later].Index -= static_cast<std::uint32_t>(deleted);
        }
    }
    return ResultCode::Ok;
}

Flag RelinkRecord(File& image, std::int64_t position, DirectoryRecord& record,
                  const DirectoryRecord& target) {
    // The 33 bytes must lie within one sector's user data, or the write would run into
    // a raw sector's EDC/ECC or the next sector.
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index) || index + Dr::FixedSize > SectorSize)
        return Flag::No;
    const DirectoryRecord before = record;
    std::copy(target.Bytes.begin() + LinkedFirst, target.Bytes.begin() + LinkedEnd,
              record.Bytes.begin() + LinkedFirst);
    // The directory index follows the record to its new extent.
    NoteRecordRelinked(sector, index, before, record);
    return WriteImageBytes(image, position, record.Bytes.data(), record.Bytes.size());
}

Flag SetRecordDataLength(File& image, std::int64_t position, DirectoryRecord& record,
                         std::uint32_t length) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    if (!SplitPosition(position, sector, index) || index + Dr::FixedSize > SectorSize)
        return Flag::No;
    const DirectoryRecord before = record;
    SetBoth32At<Dr::DataLength>(record.Bytes, length);
    // The directory index follows the record to its new length.
    NoteRecordRelinked(sector, index, before, record);
    return WriteImageBytes(image, position + std::int64_t{Dr::DataLength},
                           record.Bytes.data() + Dr::DataLength, 8);
}

}  // namespace varnokt
