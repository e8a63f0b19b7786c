#pragma once

#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// One whole run: banner, arguments, files, the steps in their fixed order, the closing
// message. The arguments are trimmed in place. Returns the code that is the exit status.
[[nodiscard]] ResultCode RunVarnokt(int argc, char* argv[]);

// Step 4 of a run, after the geometry: the volume descriptor set read (each descriptor
// reported to the log), the UDF bridge behind it detected and, in an edit, the bridge's
// volume read and its descriptors given to the write guard, once, before any section
// looks at a sector. A header dump writes nothing and leaves the UDF volume unread. Test
// fixtures load an image through it as a run does.
enum class RunMode : std::uint8_t { Edit, HeaderDump };
[[nodiscard]] ResultCode ReadVolumes(File& image, File* log, RunMode mode);

// Every layer's state back to its start, bottom up: the sector layer, the ISO 9660
// layer, the UDF layer. The driver at the start of a run, test fixtures in SetUp.
void ResetRunState();

}  // namespace varnokt
