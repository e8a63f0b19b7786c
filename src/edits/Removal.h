#pragma once

#include "core/ResultCode.h"
#include "platform/Platform.h"

namespace varnokt {

// [Remove]: each entry is a path whose directory record is deleted from its directory
// sector, in both trees.
[[nodiscard]] ResultCode ApplyRemovals(File& image, File& def, File* log);

}  // namespace varnokt
