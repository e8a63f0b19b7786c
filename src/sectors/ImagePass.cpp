#include "Sectors.h"

namespace varnokt {

Flag VisitImageBeforeAndAfter(File&, std::int64_t, std::int64_t, SectorPairVisit, void*) {
    return Flag::No;
}

}  // namespace varnokt
