#pragma once

#include "core/ResultCode.h"

namespace varnokt {

// One whole run: banner, arguments, files, the steps in their fixed order, the closing
// message. The arguments are trimmed in place. Returns the code that is the exit status.
[[nodiscard]] ResultCode RunVarnokt(int argc, char* argv[]);

}  // namespace varnokt
