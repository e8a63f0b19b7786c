#pragma once

// What the other edits ask of the image's current boot catalog; defined beside the
// catalog's builder in boot/.

#include <cstdint>

#include "platform/Platform.h"

namespace varnokt {

// The catalog that the image's El Torito boot record names, when it has one: its sector.
[[nodiscard]] bool FindCatalogSector(std::uint32_t& sector);
// Whether that catalog (valid) has a no-emulation entry, default or in a section, for the
// image at startSector that loads `count` 512-byte units. Reads only.
[[nodiscard]] bool CatalogLoadsImage(File& image, std::uint32_t startSector, std::uint16_t count);

}  // namespace varnokt
