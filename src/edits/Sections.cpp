#include <array>
#include <span>

#include "Edits.h"
#include "SectionKeys.h"

namespace varnokt {

std::span<const SectionKeys> KnownSections() {
    // [Links] and [Remove] hold paths, not keys.
    static const std::array<SectionKeys, 4> sections = {{
        {Section::Identification, IdentificationKeys},
        {Section::Bootable, BootableKeys},
        {Section::Links, {}},
        {Section::Remove, {}},
    }};
    return sections;
}

}  // namespace varnokt
