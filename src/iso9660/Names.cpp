// The names a path component is compared with, in each tree.

#include <algorithm>
#include <bit>
#include <cstring>

#include "Lookup.h"
#include "RockRidge.h"
#include "text/Text.h"

namespace varnokt {

using Tree = DirectoryTree;

// The part of a name that a path component is compared with: without the version
// suffix and without the one trailing dot of a name that has no extension.
std::size_t CompareLength(const std::uint8_t* name, std::size_t length) {
    std::size_t k = length;
    if (const std::uint8_t* semicolon = FindByte(name, ';', static_cast<std::uint16_t>(k))) {
        k = static_cast<std::size_t>(semicolon - name);
    }
    if (k >= 1 && name[k - 1] == '.') --k;
    return k;
}

// The index of the first byte where a and b differ, count when none does; eight bytes
// at a time.
std::size_t SameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    std::size_t i = 0;
    for (std::uint64_t x = 0, y = 0; i + sizeof x <= count; i += sizeof x) {
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x == y) continue;
        // The first byte in memory is the lowest of a little-endian word.
        if constexpr (std::endian::native == std::endian::little) {
            return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
        } else {
            return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
        }
    }
    while (i < count && a[i] == b[i]) ++i;
    return i;
}

// Whether a record's name is the component. The compared part of an ISO 9660 name is
// never longer than the name; its bytes come first and its length after, which changes
// no result and ends most comparisons in a big directory within a few characters. The
// bytes equal to the component's are passed over at once: such a byte folds to the
// component's character.
bool NameMatches(const std::uint8_t* name, std::size_t nameLength, const PreparedComponent& wanted,
                 Tree tree) {
    if (tree == Tree::Joliet) return JolietNameMatches(name, nameLength, wanted);
    const std::size_t length = wanted.Length;
    if (nameLength < length) return false;
    for (std::size_t i = SameBytes(name, wanted.Folded, length); i < length; ++i) {
        if (FoldLatin(name[i]) != wanted.Folded[i]) return false;
    }
    return CompareLength(name, nameLength) == length;
}

// The comparison form of a name, in place: see ComparisonName.
std::size_t Canonical(std::uint8_t* bytes, std::size_t length) {
    const std::size_t k = CompareLength(bytes, length);
    for (std::size_t i = 0; i < k; ++i) bytes[i] = FoldLatin(bytes[i]);
    return k;
}

bool PrepareComponent(const char* component, Tree tree, PreparedComponent& match) {
    if (!FoldComponent(component, match)) return false;
    if (tree == Tree::Joliet) WidenComponent(match);
    return true;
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
