#pragma once

// The field-by-field log report of volume descriptors and boot catalog sectors, and the
// run's reports of the descriptor set, a view over what the ISO 9660 layer read and
// wrote back. Nothing here interprets, checks or changes the bytes.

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

// One descriptor of the set by its type: a boot record with the catalog it names, read
// from the image. The driver hands it to the set's write-back.
void ReportDescriptor(File& image, File& log, const SectorBuffer& descriptor);
// The set as ReadDescriptorSet read it: every sector it took, from sector 16 on, and the
// terminator made up for a set that had none. Also for a set found unusable: the
// sectors read before the one that made it so.
void ReportDescriptorsRead(File& image, File& log);

}  // namespace varnokt
