#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Edits.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// The entries of the section, each applied before the next is read.
ResultCode RemoveEntries(File& image, File& def, File* log) {
    // A section that cannot be found has no entries; reading on from wherever the
    // stream stands would take another section's lines for paths.
    if (IsSet(FindDefSection(def, Section::Remove))) {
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
            // A record in a sector that no edit may write ends the section here.
            for (const FileRecords* records : {&file.Joliet, &file.Iso}) {
                if (const BarredWrite bar = CheckRecordWrites(image, *records); bar.Barred()) {
                    PrintBarredWrite(path, bar);
                    return ResultCode::RemoveSection;
                }
            }
            const UdfFile udf =
                LookupUdfFile(image, log, path, file.Either().First.ExtentLocation(),
                              file.Either().First.DataLength());
            const ResultCode code = DeleteFileRecords(image, file);
            if (code != ResultCode::Ok) return WriteFailed(path, code, ResultCode::RemoveSection);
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
