// Stand-ins for the kinds built elsewhere, so that the checksum step builds on its own.

#include "Checksums.h"

namespace varnokt {

bool PrepareXorrisoTags(File&, File*, ChecksumConsumer&) {
    return false;
}

bool CarriesXorrisoTags(File&, const char*&) {
    return false;
}

}  // namespace varnokt
