#pragma once

// The field-by-field log report of volume descriptors and boot catalog sectors.
// Nothing here interprets, checks or changes the bytes.

#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

void DumpVolumeDescriptor(File& log, const SectorBuffer& descriptor);
void DumpBootRecord(File& log, const SectorBuffer& descriptor);
void DumpBootCatalog(File& log, const SectorBuffer& sector);
void DumpTerminator(File& log, const SectorBuffer& descriptor);
// "%02xh " for each byte, no line end.
void DumpHexBytes(File& log, const std::uint8_t* bytes, std::uint16_t count);

}  // namespace varnokt
