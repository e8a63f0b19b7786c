#pragma once

// Inside the sector layer: the write guard's side that the write path and the geometry
// scan call.

#include <cstddef>
#include <cstdint>

#include "Sectors.h"

namespace varnokt {

// Whether the write of count bytes at a file position may go ahead; the refusal is kept
// for LastBarredWrite when not. Writes under their own rule always may.
[[nodiscard]] BarredWrite GuardWrite(File& image, std::int64_t position, std::size_t count);

// Another image: the protected ranges, the image's length and the last refusal dropped.
void ForgetWriteGuard();

}  // namespace varnokt
