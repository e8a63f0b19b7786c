#include "Checksums.h"

#include "Edits.h"

namespace varnokt {

// Stand-in until the checksum step is merged: the digest lists alone. Drop at the merge.
ResultCode UpdateImageChecksums(File& image, File* log) {
    UpdateDigestLists(image, log);
    return ResultCode::Ok;
}

void ReportImageChecksums(File&, File&) {}

}  // namespace varnokt
