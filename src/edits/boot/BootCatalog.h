#pragma once

// The parts of [Bootable] that its tests reach: an El Torito boot catalog for boot images that are
// already files of the image, written over the first sector of the catalog file, and the boot
// record for it.

#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// 64 slots of 32 bytes: validation entry, default entry, then section headers and entries.
using BootCatalog = SectorBuffer;

// A boot record for a catalog in that sector becomes the set's, in memory.
void FillBootRecord(std::uint32_t catalogSector);
[[nodiscard]] std::uint8_t MediaTypeForSize(std::uint32_t dataLength);
void InitBootCatalog(BootCatalog& catalog, const char* id, std::uint8_t mediaType,
                     std::uint32_t startSector, std::uint16_t sectorCount,
                     std::uint16_t loadSegment);
// Both cut their text in place (after 28 and 19 characters) before copying it.
[[nodiscard]] Flag AddSectionHeader(BootCatalog& catalog, char* id);
[[nodiscard]] Flag AddSectionEntry(BootCatalog& catalog, char* criteria, std::uint8_t mediaType,
                                   std::uint32_t startSector, std::uint16_t sectorCount,
                                   std::uint16_t loadSegment);
void DropEmptyLastHeader(BootCatalog& catalog);

}  // namespace varnokt
