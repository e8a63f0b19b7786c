#include "edits/Removal.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "image/DirectoryIndex.h"
#include "image/Geometry.h"
#include "image/Image.h"
#include "image/Lookup.h"
#include "text/DefFile.h"
#include "text/Text.h"

namespace varnokt {

namespace {

ResultCode NotFound(const char* path) {
    Print("Error: Can't find file %s in ISO image\n", path);
    return ResultCode::RemoveSection;
}

// A record position taken apart: the logical sector and the record's first byte in it.
struct RecordAt {
    std::int64_t Sector = 0;
    std::uint32_t Index = 0;
};

// Deletes the record from its directory sector: the records behind it in the sector
// move up over it, in their order, and its length of zeros at the end of the sector
// becomes the zero fill that readers skip. Only that one sector is written; the
// directory's DataLength still counts the freed bytes.
ResultCode DeleteRecord(File& image, RecordAt place) {
    SectorBuffer buffer{};
    if (!IsSet(ReadSector(image, buffer, place.Sector))) return ResultCode::UpdateFailed;
    // The lookup found a whole record here. If the sector no longer holds one (it changed
    // under us, or the directory is broken), moving by this length would take bytes from
    // beyond the sector or cut records in two; nothing is written then.
    const std::size_t length = RecordLengthAt(SectorView{buffer}, place.Index);
    if (length == 0) return ResultCode::UpdateFailed;
    const auto at = buffer.begin() + static_cast<std::ptrdiff_t>(place.Index);
    std::copy(at + static_cast<std::ptrdiff_t>(length), buffer.end(), at);
    FillBytes(buffer.data() + (SectorSize - length), static_cast<std::uint16_t>(length), 0);
    NoteRecordDeleted(place.Sector, place.Index, static_cast<std::uint32_t>(length));
    return IsSet(WriteSector(image, buffer, place.Sector)) ? ResultCode::Ok
                                                           : ResultCode::UpdateFailed;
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
            // Both lookups come before the first deletion: a path missing from either
            // tree changes nothing.
            const bool joliet = IsSet(Descriptors.HasJoliet);
            DirectoryRecord record;
            std::int64_t jolietAt = 0;
            if (joliet) {
                jolietAt = LookupJolietPath(image, path, record);
                if (jolietAt == 0) return NotFound(path);
            }
            const std::int64_t isoAt = LookupIsoPath(image, path, record);
            if (isoAt == 0) return NotFound(path);

            // Both positions are taken apart before either sector is written.
            RecordAt jolietPlace;
            RecordAt isoPlace;
            if ((joliet && !SplitPosition(jolietAt, jolietPlace.Sector, jolietPlace.Index)) ||
                !SplitPosition(isoAt, isoPlace.Sector, isoPlace.Index)) {
                return ResultCode::UpdateFailed;
            }
            // The Joliet record first. Each deletion reads its sector afresh; a failing
            // primary-tree deletion leaves the Joliet one in place.
            RecordAt places[2] = {jolietPlace, isoPlace};
            std::size_t first = joliet ? 0 : 1;
            // A Joliet descriptor whose root is the primary tree's puts both records in
            // one sector. Deleting the earlier record would move the later one away from
            // the position its lookup gave, and deleting one record twice would take its
            // neighbour with it: the later record goes first, and one record only once.
            if (joliet && jolietPlace.Sector == isoPlace.Sector) {
                if (jolietPlace.Index == isoPlace.Index) {
                    first = 1;
                } else if (jolietPlace.Index < isoPlace.Index) {
                    std::swap(places[0], places[1]);
                }
            }
            for (std::size_t i = first; i < 2; ++i) {
                const ResultCode code = DeleteRecord(image, places[i]);
                if (code != ResultCode::Ok) return code;
            }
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
