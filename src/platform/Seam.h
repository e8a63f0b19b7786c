#pragma once

// What the common file layer shares with the operating system's own half: the test
// seam's state and the last step of opening a file.

#include <cstdio>

#include "Platform.h"

namespace varnokt {

// True once for the call that is to fail (FailNextCall), then false again.
[[nodiscard]] bool Fails(PlatformCall call);

// fopen's mode for an open mode.
[[nodiscard]] const char* ModeString(OpenMode mode);

// Takes a stream just opened (or nullptr). The image is read and written in whole
// sectors, so its stream is unbuffered: a buffered update stream would read ahead after
// every seek and hold written bytes back until the next one.
[[nodiscard]] bool AdoptStream(File& file, std::FILE* stream, OpenMode mode);

}  // namespace varnokt
