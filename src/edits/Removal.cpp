#include "edits/Removal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "image/DirectoryIndex.h"
#include "image/Geometry.h"
#include "image/Image.h"
#include "image/Lookup.h"
#include "image/Udf.h"
#include "text/DefFile.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A record position taken apart: the logical sector and the record's first byte in it.
struct RecordAt {
    std::int64_t Sector = 0;
    std::uint32_t Index = 0;
};

// Deletes the record from its directory sector: the records behind it in the sector
// move up over it, in their order, and its length of zeros at the end of the sector
// becomes the zero fill that readers skip. Only that one sector is written; the
// directory's DataLength still counts the freed bytes.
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

// Every record of the file, the Joliet tree's first, each tree's in directory order.
// All positions are taken apart before the first sector is written. A deletion moves
// the records behind it in its sector: the places still to come in that sector move
// with them. A Joliet descriptor whose root is the primary tree's gives both trees the
// same records: each is deleted once.
ResultCode DeleteFile(File& image, const ResolvedPath& file) {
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

// The entries of the section, each applied before the next is read.
ResultCode RemoveEntries(File& image, File& def, File* log) {
    // A section that cannot be found has no entries; reading on from wherever the
    // stream stands would take another section's lines for paths.
    if (IsSet(FindDefSection(def, "[Remove]"))) {
        DefLine line{};
        // The whole line is the path: a "=" in it is part of a name.
        while (const char* path = NextDefEntry(def, line)) {
            // Before any lookup, so that the log shows the entry that failed.
            Log(log, "Remove file '%s'\n", path);
            // Every lookup comes before the first deletion: a path that does not name one
            // file changes nothing.
            ResolvedPath file;
            const PathResolution resolution = ResolvePath(image, path, file);
            if (resolution != PathResolution::Found) {
                PrintUnresolved(path, resolution);
                return ResultCode::RemoveSection;
            }
            const UdfFile udf =
                LookupUdfFile(image, log, path, file.Either().First.ExtentLocation());
            const ResultCode code = DeleteFile(image, file);
            if (code != ResultCode::Ok) return code;
            const ResultCode udfCode = RemoveUdfFile(image, log, path, udf);
            if (udfCode != ResultCode::Ok) return udfCode;
        }
    }
    return ResultCode::Ok;
}

}  // namespace

// A changed directory sector is written once, when the section ends (also when it ends
// at an entry that fails), however many of its records the entries delete.
ResultCode ApplyRemovals(File& image, File& def, File* log) {
    Log(log, "*** Remove files:\n\n");
    BeginDeferredWrites();
    const ResultCode code = EndDeferredWrites(image, RemoveEntries(image, def, log));
    if (code == ResultCode::Ok) Log(log, "\n");
    return code;
}

}  // namespace varnokt
