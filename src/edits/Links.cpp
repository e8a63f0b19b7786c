#include <algorithm>
#include <cstdint>
#include <utility>

#include "Edits.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// One tree's half of an entry: the record that is rewritten, where it stands, and the
// record whose data it takes over.
struct LinkSide {
    DirectoryRecord Name;
    std::int64_t NameAt = 0;
    DirectoryRecord Target;
};

// A path that does not name one file ends the section.
ResultCode Unresolved(const char* path, PathResolution resolution) {
    PrintUnresolved(path, resolution);
    return ResultCode::LinksSection;
}

// The 33 bytes go back where the lookup found them; they must lie within one sector's
// user data, or the write would run into a raw sector's EDC/ECC or the next sector.
bool FitsInItsSector(std::int64_t position) {
    std::int64_t sector = 0;
    std::uint32_t index = 0;
    return SplitPosition(position, sector, index) && index + Dr::FixedSize <= SectorSize;
}

// The entries of the section, each applied before the next is read.
ResultCode LinkEntries(File& image, File& def, File* log) {
    // A section that cannot be found has no entries; reading on from wherever the
    // stream stands would take another section's lines for links.
    if (IsSet(FindDefSection(def, Section::Links))) {
        DefLine line{};
        while (NextDefEntry(def, line) != nullptr) {
            const DefEntry entry = SplitDefEntry(line, '=');
            // Before any lookup, so that the log shows the entry that failed.
            Log(log, "Link catalog name '%s' to file '%s'\n", entry.First, entry.Second);

            // Every lookup comes before the first write: an entry whose paths do not each
            // name one file changes nothing.
            ResolvedPath name;
            ResolvedPath target;
            PathResolution resolution = ResolvePath(image, entry.First, name);
            if (resolution != PathResolution::Found) return Unresolved(entry.First, resolution);
            resolution = ResolvePath(image, entry.Second, target);
            if (resolution != PathResolution::Found) return Unresolved(entry.Second, resolution);
            // A file over 4 GiB has a record per extent; one record cannot take them all
            // over, nor can one of several be given another file's data alone.
            for (const auto& [path, file] :
                 {std::pair{entry.First, &name}, std::pair{entry.Second, &target}}) {
                if (file->MultiExtent()) {
                    Print("Error: Can't link file %s: it is stored in several extents\n", path);
                    return ResultCode::LinksSection;
                }
            }

            // In each tree that holds the name, its record takes the file's extent and
            // length: from the same tree when the file is there, else from the other.
            LinkSide jolietSide;
            LinkSide isoSide;
            const bool joliet = name.Joliet.Count != 0;
            const bool iso = name.Iso.Count != 0;
            if (joliet) {
                jolietSide.Name = name.Joliet.First;
                jolietSide.NameAt = name.Joliet.Positions[0];
                jolietSide.Target =
                    target.Joliet.Count != 0 ? target.Joliet.First : target.Iso.First;
            }
            if (iso) {
                isoSide.Name = name.Iso.First;
                isoSide.NameAt = name.Iso.Positions[0];
                isoSide.Target = target.Iso.Count != 0 ? target.Iso.First : target.Joliet.First;
            }
            // The name's records in a sector that no edit may write end the section here.
            for (const FileRecords* records : {&name.Joliet, &name.Iso}) {
                if (const BarredWrite bar = CheckRecordWrites(image, *records); bar.Barred()) {
                    PrintBarredWrite(entry.First, bar);
                    return ResultCode::LinksSection;
                }
            }
            const UdfFile udfName =
                LookupUdfFile(image, log, entry.First, name.Either().First.ExtentLocation(),
                              name.Either().First.DataLength());
            const UdfFile udfTarget =
                LookupUdfFile(image, log, entry.Second, target.Either().First.ExtentLocation(),
                              target.Either().First.DataLength());

            // Both places are checked before either is written, so that neither tree is
            // changed alone by a position the other could not take.
            if ((joliet && !FitsInItsSector(jolietSide.NameAt)) ||
                (iso && !FitsInItsSector(isoSide.NameAt))) {
                return ResultCode::UpdateFailed;
            }
            // A failing primary-tree write leaves the Joliet record changed.
            if (joliet &&
                !IsSet(RelinkRecord(image, jolietSide.NameAt, jolietSide.Name, jolietSide.Target)))
                return WriteFailed(entry.First, ResultCode::UpdateFailed, ResultCode::LinksSection);
            if (iso && !IsSet(RelinkRecord(image, isoSide.NameAt, isoSide.Name, isoSide.Target)))
                return WriteFailed(entry.First, ResultCode::UpdateFailed, ResultCode::LinksSection);
            const ResultCode udfCode =
                LinkUdfFile(image, log, entry.First, udfName, entry.Second, udfTarget);
            if (udfCode != ResultCode::Ok) return udfCode;
        }
    }
    return ResultCode::Ok;
}

}  // namespace

ResultCode WriteFailed(const char* path, ResultCode code, ResultCode section) {
    const BarredWrite bar = LastBarredWrite();
    if (!bar.Barred()) return code;
    PrintBarredWrite(path, bar);
    return section;
}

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
