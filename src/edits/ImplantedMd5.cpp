#include "Checksums.h"

namespace varnokt {

bool PrepareImplantedMd5(File&, File*, ChecksumConsumer&) {
    return false;
}

bool CarriesImplantedMd5(File&, const char*&) {
    return false;
}

}  // namespace varnokt
