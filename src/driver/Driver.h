#pragma once

#include "core/Core.h"

namespace varnokt {

// One whole run: banner, arguments, files, the steps in their fixed order, the closing
// message. The arguments are trimmed in place. Returns the code that is the exit status.
[[nodiscard]] ResultCode RunVarnokt(int argc, char* argv[]);

// Every layer's state back to its start, bottom up: the sector layer, the ISO 9660
// layer, the UDF layer. The driver at the start of a run, test fixtures in SetUp.
void ResetRunState();

}  // namespace varnokt
