#pragma once

#include "core/ResultCode.h"
#include "platform/Platform.h"

namespace varnokt {

// [Identification]: the volume strings and dates of the primary descriptor and, with
// Joliet, of the Joliet descriptor, in the in-memory copies. Cannot fail.
[[nodiscard]] ResultCode ApplyIdentification(File& image, File& def, File* log);

}  // namespace varnokt
