#include "Edits.h"
#include "RecordSections.h"
#include "iso9660/Iso9660.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// One entry: the whole line is the path, a "=" in it is part of a name.
ResultCode RemoveEntry(File& image, char* path, File* log) {
    // Before any lookup, so that the log shows the entry that failed.
    Log(log, "Remove file '%s'\n", path);
    // Every lookup comes before the first deletion: a path that does not name one file
    // changes nothing.
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, path, file);
    if (resolution != PathResolution::Found) {
        PrintUnresolved(path, resolution);
        return ResultCode::RemoveSection;
    }
    // A record in a sector that no edit may write ends the section here.
    if (!RecordsWritable(image, file, path)) return ResultCode::RemoveSection;
    const UdfFile udf = LookupUdfFile(image, log, path, file.Either().First.ExtentLocation(),
                                      file.Either().First.DataLength());
    const ResultCode code = DeleteFileRecords(image, file);
    if (code != ResultCode::Ok) return WriteFailed(path, code, ResultCode::RemoveSection);
    return RemoveUdfFile(image, log, path, udf);
}

}  // namespace

ResultCode ApplyRemovals(File& image, File& def, File* log) {
    return ApplyRecordSection(image, def, log, Section::Remove, "*** Remove files:\n\n",
                              RemoveEntry);
}

}  // namespace varnokt
