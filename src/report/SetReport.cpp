// The run's reports of the volume descriptor set: a view over the set that the ISO 9660
// layer read, and of each descriptor that its write-back put into the image.

#include "Report.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"

namespace varnokt {

// A descriptor is told by its type alone. The boot record's report is followed by that
// of the catalog it points at, read from the image; a catalog that cannot be read is
// passed over.
void ReportDescriptor(File& image, File& log, const SectorBuffer& descriptor) {
    switch (descriptor[Vd::Type]) {
        case Vd::TypeBootRecord: {
            DumpBootRecord(log, descriptor);
            SectorBuffer catalog{};
            if (IsSet(ReadSector(image, catalog, Le32At<Vd::BootCatalogSector>(descriptor))))
                DumpBootCatalog(log, catalog);
            break;
        }
        case Vd::TypeTerminator:
            DumpTerminator(log, descriptor);
            break;
        default:
            DumpVolumeDescriptor(log, descriptor);
            break;
    }
}

// The sectors of the set as they stand in the image, which nothing has written since
// they were read: a descriptor of a repeated type is reported each time, as read.
void ReportDescriptorsRead(File& image, File& log) {
    const DescriptorSet& set = Descriptors();
    WriteText(log, "*** Reading Volume Descriptors:\n\n");
    SectorBuffer sector{};
    for (std::int64_t k = 0; k < set.DescriptorCount; ++k) {
        if (IsSet(ReadSector(image, sector, FirstDescriptorSector + k)))
            ReportDescriptor(image, log, sector);
    }
    if (IsSet(set.CreatedTerminator)) {
        WriteText(log, "*** Created missing Volume Descriptors Terminator:\n\n");
        DumpTerminator(log, set.Terminator);
    }
}

}  // namespace varnokt
