#pragma once

// What [Replace] lends the other edits that rewrite a file of the image: the digest lists
// give their own list its new lines so.

#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The file that `path` names takes `length` bytes at `bytes` as its content, as a
// [Replace] entry gives it a host file's: in its own sectors, the rest of its last sector
// and the sectors it no longer needs zeros, the new length in every record of its data,
// in both trees, and in a bridge's UDF File Entry; bytes that need more sectors than the
// file has move it to the first free run that holds them, as a [Replace] entry's do. The
// entry's checks come first, each with its console line, and a file that fails one is not
// written (ReplaceSection then, also when no free run holds the bytes); UpdateFailed when
// a write fails.
[[nodiscard]] ResultCode ReplaceFileContent(File& image, File* log, const char* path,
                                            const std::uint8_t* bytes, std::uint32_t length);

// Free sectors behind the volume's end that the run took (a moved or a new file's data,
// a moved directory): the volume space size grows over them in every descriptor in
// memory, and the log says so. The write-back puts them into the image; a section after
// it writes the set again. Whether the size grew.
bool GrowVolume(File* log);

}  // namespace varnokt
