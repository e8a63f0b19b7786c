#include "DirectoryIndex.h"
#include "Iso9660.h"
#include "Lookup.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// What the index and the lookups remember of the image follows every write of the
// sector layer and is dropped with the image.
void ForgetImage() {
    ForgetLookupState();
    ForgetDirectoryIndex();
}

}  // namespace

void ResetIso9660() {
    ListenToSectors(SectorListener{NoteSectorWrite, ForgetImage});
    Descriptors = DescriptorSet{};
    ForgetImage();
}

}  // namespace varnokt
