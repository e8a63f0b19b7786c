#include "RecordSections.h"

#include "sectors/Sectors.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

ResultCode ApplyEntries(File& image, File& def, File* log, const char* section, RecordEntry entry) {
    // A section that cannot be found has no entries; reading on from wherever the stream
    // stands would take another section's lines for its entries.
    if (!IsSet(FindDefSection(def, section))) return ResultCode::Ok;
    DefLine line{};
    while (char* text = NextDefEntry(def, line)) {
        if (const ResultCode code = entry(image, text, log); code != ResultCode::Ok) return code;
    }
    return ResultCode::Ok;
}

}  // namespace

ResultCode ApplyRecordSection(File& image, File& def, File* log, const char* section,
                              const char* heading, RecordEntry entry) {
    Log(log, "%s", heading);
    BeginDeferredWrites();
    const ResultCode code = EndDeferredWrites(image, ApplyEntries(image, def, log, section, entry));
    if (code == ResultCode::Ok) Log(log, "\n");
    return code;
}

bool RecordsWritable(File& image, const ResolvedPath& file, const char* path) {
    // The UDF volume's descriptors are among the sectors no edit may write.
    for (const FileRecords* records : {&file.Joliet, &file.Iso}) {
        if (const BarredWrite bar = CheckRecordWrites(image, *records); bar.Barred()) {
            PrintBarredWrite(path, bar);
            return false;
        }
    }
    return true;
}

}  // namespace varnokt
