#include <array>
#include <span>

#include "Edits.h"
#include "SectionKeys.h"

namespace varnokt {

namespace {

// [Links], [Remove], [Replace], [Add] and [Rename] hold paths, not keys. The key lists are
// constant data of their own files, in place before this table is made at start-up.
const std::array<SectionKeys, 8> Sections = {{
    {Section::Identification, IdentificationKeys},
    {Section::Bootable, BootableKeys},
    {Section::Links, {}},
    {Section::Remove, {}},
    {Section::Options, OptionsKeys},
    {Section::Replace, {}},
    {Section::Add, {}},
    {Section::Rename, {}},
}};

}  // namespace

std::span<const SectionKeys> KnownSections() {
    return Sections;
}

}  // namespace varnokt
