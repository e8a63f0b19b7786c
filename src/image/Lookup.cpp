#include "image/Lookup.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "image/DirectoryIndex.h"
#include "image/Geometry.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// A component with its terminator; paths come from lines of at most 254 characters.
inline constexpr std::size_t ComponentSize = 256;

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

// Only the 26 Latin letters fold; Cyrillic letters must match exactly.
constexpr std::uint8_t Fold(std::uint8_t c) {
    return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
}

using Tree = LookupTree;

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

// The component, as a record's name is compared with it: `folded` with its Latin
// letters folded, and for Joliet names `wide`, the folded characters as the UCS-2 pairs
// that narrow to them.
struct Wanted {
    std::size_t Length = 0;
    std::uint8_t Folded[ComponentSize];
    std::uint8_t Wide[2 * ComponentSize];
};

// Whether a record's name is the component. A Joliet name's UCS-2 characters (an odd
// last byte is ignored) are compared as code page 866 narrows them, 254 standing for a
// character it lacks. The compared part is never longer than the name; its characters
// come first and its length after, which changes no result and ends most comparisons
// in a big directory within a few characters. The bytes equal to the component's are
// passed over at once: such a byte folds to the component's character, and such a
// pair narrows to it, as the table's entries are distinct. For the same reason ';'
// and '.' narrow from U+003B and U+002E alone, so the length is found on the pairs.
bool NameMatches(const std::uint8_t* name, std::size_t nameLength, const Wanted& wanted,
                 Tree tree) {
    const std::size_t length = wanted.Length;
    if (tree == Tree::Iso) {
        if (nameLength < length) return false;
        for (std::size_t i = SameBytes(name, wanted.Folded, length); i < length; ++i) {
            if (Fold(name[i]) != wanted.Folded[i]) return false;
        }
        return CompareLength(name, nameLength) == length;
    }
    const std::size_t characters = nameLength / 2;
    if (characters < length) return false;
    const auto unit = [name](std::size_t j) { return name[2 * j] << 8 | name[2 * j + 1]; };
    for (std::size_t j = SameBytes(name, wanted.Wide, 2 * length) / 2; j < length; ++j) {
        std::uint8_t narrow = 0;
        JolietToCp866(&narrow, name + 2 * j, 1);
        if (Fold(narrow) != wanted.Folded[j]) return false;
    }
    std::size_t k = 0;
    while (k < characters && unit(k) != ';') ++k;
    if (k >= 1 && unit(k - 1) == '.') --k;
    return k == length;
}

// The number of zero bytes from i on, up to the sector's end or the directory's; the
// byte at i is one. A big directory has some fill in every sector.
std::size_t ZeroRun(const SectorBuffer& buffer, std::size_t i, std::int64_t remaining) {
    static constexpr std::uint8_t Zeros[SectorSize] = {};
    const std::size_t end = remaining < static_cast<std::int64_t>(SectorSize - i)
                                ? i + static_cast<std::size_t>(remaining)
                                : SectorSize;
    return SameBytes(buffer.data() + i, Zeros, end - i);
}

// The component as the index checks a candidate record against it.
struct NameQuery {
    const Wanted* Component;
    Tree In;
};

bool QueryMatches(const void* context, const SectorBuffer& sector, std::size_t at) {
    const auto& query = *static_cast<const NameQuery*>(context);
    return NameMatches(sector.data() + at + Dr::FixedSize, sector[at + Dr::NameLength],
                       *query.Component, query.In);
}

std::int64_t FindComponent(File& image, const char* component, DirectoryRecord& record, Tree tree) {
    const std::size_t wanted = std::strlen(component);
    // An empty component names no record, not even the directory's own; nor does one
    // longer than any name (255 bytes).
    if (wanted == 0 || wanted >= ComponentSize) return 0;
    Wanted match;
    match.Length = wanted;
    for (std::size_t i = 0; i < wanted; ++i) {
        match.Folded[i] = Fold(static_cast<std::uint8_t>(component[i]));
    }
    if (tree == Tree::Joliet)
        Cp866ToJoliet(match.Wide, match.Folded, static_cast<std::uint16_t>(wanted));
    // The index answers for the directories it holds; the others are scanned.
    const NameQuery query{&match, tree};
    IndexHit hit;
    switch (FindIndexedName(image, record, tree, ComparisonHash(match.Folded, wanted),
                            RecordMatcher{&query, &QueryMatches}, hit)) {
        case IndexAnswer::Found: {
            std::int64_t position = 0;
            if (!SectorPosition(hit.Sector, hit.Index, position)) return 0;
            record = hit.Record;
            return position;
        }
        case IndexAnswer::NotFound:
            return 0;
        case IndexAnswer::Unindexed:
            break;
    }
    std::int64_t sector = record.ExtentLocation();
    std::int64_t remaining = record.DataLength();
    SectorBuffer spare{};  // for a sector that is not cached
    while (remaining > 0) {
        const SectorBuffer* view = ViewSector(image, spare, sector);
        if (view == nullptr) return 0;
        const SectorBuffer& buffer = *view;
        std::size_t i = 0;
        while (i < SectorSize && remaining > 0) {
            if (buffer[i] == 0) {  // the zero fill behind the last record of a sector
                const std::size_t skipped = ZeroRun(buffer, i, remaining);
                i += skipped;
                remaining -= static_cast<std::int64_t>(skipped);
                continue;
            }
            const std::size_t length = RecordLengthAt(SectorView{buffer}, i);
            // A record that runs past its sector or past the directory's data: the rest
            // of the directory cannot be trusted.
            if (length == 0 || static_cast<std::int64_t>(length) > remaining) return 0;
            // Only the record found is taken: callers read `record` after a success alone.
            if (NameMatches(buffer.data() + i + Dr::FixedSize, buffer[i + Dr::NameLength], match,
                            tree)) {
                std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(i), Dr::FixedSize,
                            record.Bytes.begin());
                std::int64_t position = 0;
                return SectorPosition(sector, static_cast<std::uint32_t>(i), position) ? position
                                                                                       : 0;
            }
            i += length;
            remaining -= static_cast<std::int64_t>(length);
        }
        ++sector;
    }
    return 0;
}

std::int64_t LookupPath(File& image, const char* path, DirectoryRecord& record, Tree tree) {
    const bool joliet = tree == Tree::Joliet;
    if (!IsSet(joliet ? Descriptors.HasJoliet : Descriptors.HasPrimary)) return 0;
    if (*path == '\\') ++path;
    // A path without components names the root, which is no file whatever its record
    // says; deleting "it" would cut bytes out of a volume descriptor.
    if (*path == '\0') return 0;
    const SectorBuffer& descriptor = joliet ? Descriptors.Joliet : Descriptors.Primary;
    std::copy_n(descriptor.begin() + Vd::RootRecord, Dr::FixedSize, record.Bytes.begin());

    char component[ComponentSize];
    std::int64_t result = 0;
    while (*path != '\0') {
        std::size_t length = 0;
        while (path[length] != '\0' && path[length] != '\\') ++length;
        if (length >= ComponentSize) return 0;
        std::memcpy(component, path, length);
        component[length] = '\0';
        result = FindComponent(image, component, record, tree);
        if (result == 0) return 0;
        path += length;
        if (*path == '\\') ++path;
    }
    return record.IsDirectory() ? 0 : result;
}

}  // namespace

void ForEachComparisonName([[maybe_unused]] File& image, const SectorBuffer& sector,
                           std::size_t at, LookupTree tree, ComparisonNameSink sink,
                           void* context) {
    const std::uint8_t* name = sector.data() + at + Dr::FixedSize;
    const std::size_t nameLength = sector[at + Dr::NameLength];
    std::uint8_t canonical[ComponentSize];
    std::size_t k = 0;
    if (tree == Tree::Iso) {
        k = CompareLength(name, nameLength);
        for (std::size_t i = 0; i < k; ++i) canonical[i] = Fold(name[i]);
    } else {
        // ';' and '.' narrow from U+003B and U+002E alone, so the pairs show where the
        // name ends; an odd last byte is no character.
        const std::size_t characters = nameLength / 2;
        const auto unit = [name](std::size_t j) { return name[2 * j] << 8 | name[2 * j + 1]; };
        while (k < characters && unit(k) != ';') ++k;
        if (k >= 1 && unit(k - 1) == '.') --k;
        JolietToCp866(canonical, name, static_cast<std::uint16_t>(k));
        for (std::size_t i = 0; i < k; ++i) canonical[i] = Fold(canonical[i]);
    }
    sink(context, canonical, k);
}

std::int64_t LookupIsoPath(File& image, const char* path, DirectoryRecord& record) {
    return LookupPath(image, path, record, Tree::Iso);
}

std::int64_t LookupJolietPath(File& image, const char* path, DirectoryRecord& record) {
    return LookupPath(image, path, record, Tree::Joliet);
}

std::int64_t FindIsoComponent(File& image, const char* component, DirectoryRecord& record) {
    return FindComponent(image, component, record, Tree::Iso);
}

std::int64_t FindJolietComponent(File& image, const char* component, DirectoryRecord& record) {
    return FindComponent(image, component, record, Tree::Joliet);
}

}  // namespace varnokt
