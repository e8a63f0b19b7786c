#pragma once

#include "core/ResultCode.h"
#include "platform/Platform.h"

namespace varnokt {

// [Links]: each entry "name = file" points name's directory record at file's data, in
// both trees.
[[nodiscard]] ResultCode ApplyLinks(File& image, File& def, File* log);

}  // namespace varnokt
