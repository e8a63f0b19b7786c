#include <array>
#include <span>

#include "Edits.h"
#include "SectionKeys.h"

namespace varnokt {

std::span<const SectionKeys> KnownSections() {
    // [Links], [Remove] and [Replace] hold paths, not keys.
    static const std::array<SectionKeys, 5> sections = {{
        {Section::Identification, IdentificationKeys},
        {Section::Bootable, BootableKeys},
        {Section::Links, {}},
        {Section::Remove, {}},
        {Section::Replace, {}},
    }};
    return sections;
}

}  // namespace varnokt
