#include "State.h"

#include "DirectoryIndex.h"
#include "Iso9660.h"
#include "Lookup.h"
#include "PathTables.h"
#include "sectors/Sectors.h"

namespace varnokt {

// Initialised when the program is loaded, as zeros: a constructor run at the start would
// touch its megabytes in every run, however little of it the run uses.
constinit Iso9660State Iso9660Layer;

namespace {

// What the index and the lookups remember of the image follows every write of the
// sector layer and is dropped with the image.
void ForgetIndexedImage() {
    Iso9660Layer.Reset();
}

}  // namespace

void ResetIso9660() {
    ListenToSectors(SectorListener{NoteSectorWrite, ForgetIndexedImage});
    Iso9660Layer.Descriptors = DescriptorSet{};
    ForgetPathTable();
    ForgetIndexedImage();
}

}  // namespace varnokt
