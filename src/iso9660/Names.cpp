// The comparison names of a record, in each tree.

#include <algorithm>

#include "Lookup.h"
#include "RockRidge.h"
#include "text/Text.h"

namespace varnokt {

using Tree = DirectoryTree;

// The comparison form of a name, in place: see ComparisonName.
std::size_t Canonical(std::uint8_t* bytes, std::size_t length) {
    const std::size_t k = CompareLength(bytes, length);
    for (std::size_t i = 0; i < k; ++i) bytes[i] = Fold(bytes[i]);
    return k;
}

std::size_t ComparisonNames(File& image, SectorView sector, std::size_t at, DirectoryTree tree,
                            ComparisonName (&names)[MaxComparisonNames]) {
    const std::uint8_t* name = sector.data() + at + Dr::FixedSize;
    const std::size_t nameLength = sector[at + Dr::NameLength];
    ComparisonName& own = names[0];
    if (tree == Tree::Joliet) {
        const std::size_t characters = nameLength / 2;
        JolietToCp866(own.Bytes, name, static_cast<std::uint16_t>(characters));
        own.Length = Canonical(own.Bytes, characters);
    } else {
        std::copy_n(name, nameLength, own.Bytes);
        own.Length = Canonical(own.Bytes, nameLength);
    }
    if (tree == Tree::Joliet) return 1;
    const RockRidgeVolume rockRidge = IsoRockRidge(image);
    if (!rockRidge.Present) return 1;
    RockRidgeEntries entries;
    ReadRockRidgeEntries(image, rockRidge, sector, at, entries);
    if (!entries.HasName) return 1;
    std::copy_n(entries.Name, entries.NameLength, names[1].Bytes);
    names[1].Length = Canonical(names[1].Bytes, entries.NameLength);
    return 2;
}

}  // namespace varnokt
