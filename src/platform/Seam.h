#pragma once

// What the common file layer shares with the operating system's own half: the test
// seam's state and the last step of opening a file.

#include <cstdio>

#include "Platform.h"

namespace varnokt {

// True once for the call that is to fail (FailNextCall), then false again.
[[nodiscard]] bool Fails(PlatformCall call);

// The crash seam (StopAfterWrites): how many of count bytes written reach the file; a
// deletion asks for 0 and is done when the answer is 1.
[[nodiscard]] std::size_t BytesReaching(std::size_t count);
// The crash has happened, or the syncs are skipped: syncs succeed without doing anything.
[[nodiscard]] bool Crashed();
// Hands an event to the observer (ObserveWrites), if there is one.
void Observe(const char* path, std::int64_t position, const void* bytes, std::size_t count);
// The file's position, for the observer.
[[nodiscard]] std::int64_t FilePosition(File& file);

// fopen's mode for an open mode.
[[nodiscard]] const char* ModeString(OpenMode mode);

// Takes a stream just opened (or nullptr). The image is read and written in whole
// sectors, so its stream is unbuffered: a buffered update stream would read ahead after
// every seek and hold written bytes back until the next one.
[[nodiscard]] bool AdoptStream(File& file, std::FILE* stream, OpenMode mode, const char* path);

}  // namespace varnokt
