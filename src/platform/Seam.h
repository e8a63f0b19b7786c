#pragma once

// The test seam's state, shared by the common file layer and the operating system's own.

#include "platform/Platform.h"

namespace varnokt {

// True once for the call that is to fail (FailNextCall), then false again.
[[nodiscard]] bool Fails(PlatformCall call);

}  // namespace varnokt
