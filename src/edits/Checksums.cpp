// Stand-in for the checksum step (xorriso's tags only), until the step itself lands.

#include "Checksums.h"

#include "Edits.h"

namespace varnokt {

ResultCode UpdateImageChecksums(File& image, File* log) {
    ChecksumConsumer consumer{};
    if (!PrepareXorrisoTags(image, log, consumer)) return ResultCode::Ok;
    std::int64_t length = 0;
    if (!FileLength(image, length) || Geometry.BytesPerSector == 0) return ResultCode::UpdateFailed;
    const std::int64_t count = (length - Geometry.Offset) / Geometry.BytesPerSector;
    if (!IsSet(VisitImageBeforeAndAfter(image, 0, count, consumer.Visit, consumer.Context)))
        return ResultCode::UpdateFailed;
    consumer.Finish(consumer.Context, image, log);
    return ResultCode::Ok;
}

void ReportImageChecksums(File& image, File& log) {
    const char* what = nullptr;
    if (CarriesXorrisoTags(image, what)) Log(&log, "Checksums: %s\n", what);
}

}  // namespace varnokt
