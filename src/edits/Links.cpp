#include "edits/Links.h"

#include <algorithm>
#include <cstdint>

#include "image/DirectoryIndex.h"
#include "image/Geometry.h"
#include "image/Image.h"
#include "image/Lookup.h"
#include "text/DefFile.h"

namespace varnokt {

namespace {

// ExtentLocation and DataLength, each little-endian then big-endian: bytes 2 to 17. The
// catalog name keeps everything else, its own name, date and flags included.
inline constexpr std::size_t LinkedFirst = Dr::ExtentLocation;
inline constexpr std::size_t LinkedEnd = Dr::DataLength + 8;
static_assert(LinkedFirst == 2 && LinkedEnd == 18 && LinkedEnd == Dr::RecordingTime);

// One tree's half of an entry: the record that is rewritten, where it stands, and the
// record whose data it takes over.
struct LinkSide {
    DirectoryRecord Name;
    std::int64_t NameAt = 0;
    DirectoryRecord Target;
};

ResultCode NotFound(const char* path) {
    Print("Error: Can't find file %s in ISO image\n", path);
    return ResultCode::LinksSection;
}

// The 33 bytes go back where the lookup found them; they must lie within one sector's
// user data, or the write would run into a raw sector's EDC/ECC or the next sector.
bool FitsInItsSector(std::int64_t position) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    return SplitPosition(position, sector, index) && index + Dr::FixedSize <= SectorSize;
}

// The record as the lookup read it, with only bytes 2 to 17 replaced, in one block.
Flag WriteLink(File& image, LinkSide& side) {
    const DirectoryRecord before = side.Name;
    std::copy(side.Target.Bytes.begin() + LinkedFirst, side.Target.Bytes.begin() + LinkedEnd,
              side.Name.Bytes.begin() + LinkedFirst);
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    // The directory index follows the record to its new extent.
    if (SplitPosition(side.NameAt, sector, index)) {
        NoteRecordRelinked(sector, index, before, side.Name);
    }
    return WriteImageBytes(image, side.NameAt, side.Name.Bytes.data(), side.Name.Bytes.size());
}

// The entries of the section, each applied before the next is read.
ResultCode LinkEntries(File& image, File& def, File* log) {
    // A section that cannot be found has no entries; reading on from wherever the
    // stream stands would take another section's lines for links.
    if (IsSet(FindDefSection(def, "[Links]"))) {
        DefLine line{};
        while (NextDefEntry(def, line) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            // Before any lookup, so that the log shows the entry that failed.
            Log(log, "Link catalog name '%s' to file '%s'\n", entry.First, entry.Second);

            // Every lookup comes before the first write: an entry with a missing path
            // changes nothing.
            const bool joliet = IsSet(Descriptors.HasJoliet);
            LinkSide jolietSide;
            LinkSide isoSide;
            if (joliet) {
                jolietSide.NameAt = LookupJolietPath(image, entry.First, jolietSide.Name);
                if (jolietSide.NameAt == 0) return NotFound(entry.First);
            }
            isoSide.NameAt = LookupIsoPath(image, entry.First, isoSide.Name);
            if (isoSide.NameAt == 0) return NotFound(entry.First);
            if (joliet && LookupJolietPath(image, entry.Second, jolietSide.Target) == 0) {
                return NotFound(entry.Second);
            }
            if (LookupIsoPath(image, entry.Second, isoSide.Target) == 0)
                return NotFound(entry.Second);

            // Both places are checked before either is written, so that neither tree is
            // changed alone by a position the other could not take.
            if ((joliet && !FitsInItsSector(jolietSide.NameAt)) ||
                !FitsInItsSector(isoSide.NameAt)) {
                return ResultCode::UpdateFailed;
            }
            // A failing primary-tree write leaves the Joliet record changed.
            if (joliet && !IsSet(WriteLink(image, jolietSide))) return ResultCode::UpdateFailed;
            if (!IsSet(WriteLink(image, isoSide))) return ResultCode::UpdateFailed;
        }
    }
    return ResultCode::Ok;
}

}  // namespace

// A changed directory sector is written once, when the section ends (also when it ends
// at an entry that fails), however many of its records the entries change.
ResultCode ApplyLinks(File& image, File& def, File* log) {
    Log(log, "*** Make Links:\n\n");
    BeginDeferredWrites();
    const ResultCode code = EndDeferredWrites(image, LinkEntries(image, def, log));
    if (code == ResultCode::Ok) Log(log, "\n");
    return code;
}

}  // namespace varnokt
