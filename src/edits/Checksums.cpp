#include "Checksums.h"

#include "Edits.h"

namespace varnokt {

ResultCode UpdateImageChecksums(File&, File*) {
    return ResultCode::Ok;
}

void ReportImageChecksums(File&, File&) {}

}  // namespace varnokt
