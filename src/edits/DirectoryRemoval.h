#pragma once

// [Remove] of a directory: an entry whose path ends with a separator.

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// Whether the entry's path names a directory: it ends with '\' or '/'.
[[nodiscard]] bool NamesDirectory(const char* path);

// The directory and everything below it taken out of every tree that holds it (ISO 9660
// with Rock Ridge, Joliet, a bridge's UDF tree), its path table entries with it; the
// Rock Ridge link counts of its parent one lower. Every check before the first write;
// refusals are RemoveSection with their console line. With clearRemoved the sectors of
// the subtree that nothing else uses are zero-filled and free.
[[nodiscard]] ResultCode RemoveDirectoryEntry(File& image, const char* path, File* log,
                                              bool clearRemoved);

}  // namespace varnokt
