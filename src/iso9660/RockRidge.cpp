#include "RockRidge.h"

#include <algorithm>

#include "Iso9660.h"
#include "Lookup.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// System Use entries: two signature bytes, the entry's length, its version.
namespace Su {
inline constexpr std::size_t Length = 2;
inline constexpr std::size_t HeaderSize = 4;
// SP: the check bytes BE EF, then the skip count.
inline constexpr std::size_t SpSize = 7;
inline constexpr std::size_t SpCheck = 4;
inline constexpr std::size_t SpSkip = 6;
// CE: the continuation area's sector, offset and length, each both-endian 32.
inline constexpr std::size_t CeSize = 28;
inline constexpr std::size_t CeSector = 4;
inline constexpr std::size_t CeOffset = 12;
inline constexpr std::size_t CeLength = 20;
// NM: flags, then the part of the name.
inline constexpr std::size_t NmFlags = 4;
inline constexpr std::size_t NmName = 5;
inline constexpr std::uint8_t NmContinue = 0x01, NmCurrent = 0x02, NmParent = 0x04;
// CL: the relocated directory's sector, both-endian 32.
inline constexpr std::size_t ClSize = 12;
inline constexpr std::size_t ClSector = 4;
}  // namespace Su
static_assert(Su::CeLength + 8 == Su::CeSize && Su::ClSector + 8 == Su::ClSize);

std::uint32_t Le32(const std::uint8_t* bytes) {
    return ReadLe32(std::span<const std::uint8_t, 4>{bytes, 4});
}

bool Is(const std::uint8_t* entry, char a, char b) {
    return entry[0] == static_cast<std::uint8_t>(a) && entry[1] == static_cast<std::uint8_t>(b);
}

// Where the System Use area of the record at `at` begins: behind the name and its pad
// byte (the fixed part and name together take an even number of bytes).
std::size_t SystemUseStart(SectorView sector, std::size_t at) {
    const std::size_t nameLength = sector[at + Dr::NameLength];
    return at + Dr::FixedSize + nameLength + (nameLength % 2 == 0 ? 1 : 0);
}

// One area being read: its bytes in a sector buffer, from `at` to `end`.
struct Area {
    const std::uint8_t* Bytes = nullptr;
    std::size_t At = 0;
    std::size_t End = 0;
};

}  // namespace

RockRidgeVolume FindRockRidge(File& image, std::uint32_t rootExtent) {
    SectorBuffer buffer{};
    if (!IsSet(ReadSector(image, buffer, rootExtent))) return {};
    const SectorView sector{buffer};
    const std::size_t length = RecordLengthAt(sector, 0);
    if (length == 0) return {};
    const std::size_t su = SystemUseStart(sector, 0);
    if (su + Su::SpSize > length) return {};
    const std::uint8_t* sp = buffer.data() + su;
    if (!Is(sp, 'S', 'P') || sp[Su::Length] < Su::SpSize || sp[Su::SpCheck] != 0xBE ||
        sp[Su::SpCheck + 1] != 0xEF) {
        return {};
    }
    return {true, sp[Su::SpSkip]};
}

std::size_t NarrowRockRidgeName(std::uint8_t* out, const std::uint8_t* in, std::size_t length) {
    // The whole name is checked first: a name that is no UTF-8 is compared byte for byte.
    std::size_t count = 0;
    for (std::size_t i = 0; i < length;) {
        const std::uint8_t lead = in[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            code = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07u;
        } else {
            std::copy_n(in, length, out);
            return length;
        }
        if (i + extra >= length) {
            std::copy_n(in, length, out);
            return length;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((in[i + k] & 0xC0) != 0x80) {
                std::copy_n(in, length, out);
                return length;
            }
            code = code << 6 | (in[i + k] & 0x3Fu);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
        constexpr std::uint32_t Least[] = {0, 0x80, 0x800, 0x10000};
        if (code < Least[extra] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            std::copy_n(in, length, out);
            return length;
        }
        if (code > 0xFFFF) {
            out[count] = ReplacementByte;
        } else {
            const std::uint8_t unit[2] = {static_cast<std::uint8_t>(code >> 8),
                                          static_cast<std::uint8_t>(code)};
            JolietToCp866(out + count, unit, 1);
        }
        ++count;
        i += extra + 1;
    }
    return count;
}

RockRidgeNameInPlace FindRockRidgeNameInPlace(const RockRidgeVolume& volume, SectorView sector,
                                              std::size_t at) {
    RockRidgeNameInPlace found;
    if (!volume.Present) return found;
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return found;
    const std::size_t end = at + length;
    for (std::size_t i = SystemUseStart(sector, at) + volume.Skip; i + Su::HeaderSize <= end;) {
        const std::uint8_t* entry = sector.data() + i;
        const std::size_t size = entry[Su::Length];
        if (size < Su::HeaderSize || size > end - i || Is(entry, 'S', 'T')) break;
        if (Is(entry, 'N', 'M') && size > Su::NmFlags) {
            const std::uint8_t flags = entry[Su::NmFlags];
            if ((flags & Su::NmContinue) != 0) {
                found.Kind = RockRidgeNameInPlace::Elsewhere;
            } else if ((flags & (Su::NmCurrent | Su::NmParent)) == 0 && size > Su::NmName) {
                found = {RockRidgeNameInPlace::Whole, entry + Su::NmName, size - Su::NmName};
            }
            return found;
        }
        // The name may follow in the continuation area.
        if (Is(entry, 'C', 'E')) found.Kind = RockRidgeNameInPlace::Elsewhere;
        i += size;
    }
    return found;
}

void ReadRockRidgeEntries(File& image, const RockRidgeVolume& volume, SectorView sector,
                          std::size_t at, RockRidgeEntries& entries) {
    entries = RockRidgeEntries{};
    if (!volume.Present) return;
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return;
    std::uint8_t raw[255];
    std::size_t rawLength = 0;
    bool named = false;  // an NM entry was seen
    bool open = false;   // the last NM entry said the name goes on
    bool tooLong = false;
    Area area{sector.data(), SystemUseStart(sector, at) + volume.Skip, at + length};
    SectorBuffer continuation{};
    std::size_t continuations = 0;
    for (;;) {
        // The next continuation, when this area names one.
        bool next = false;
        std::uint32_t nextSector = 0, nextOffset = 0, nextLength = 0;
        while (area.At + Su::HeaderSize <= area.End) {
            const std::uint8_t* entry = area.Bytes + area.At;
            const std::size_t size = entry[Su::Length];
            if (size < Su::HeaderSize || size > area.End - area.At) break;
            if (Is(entry, 'S', 'T')) break;
            if (Is(entry, 'C', 'E') && size >= Su::CeSize) {
                next = true;
                nextSector = Le32(entry + Su::CeSector);
                nextOffset = Le32(entry + Su::CeOffset);
                nextLength = Le32(entry + Su::CeLength);
            } else if (Is(entry, 'N', 'M') && size > Su::NmFlags && (!named || open)) {
                // A name whose last part has come is complete: later NM entries add nothing.
                const std::uint8_t flags = entry[Su::NmFlags];
                named = true;
                open = (flags & Su::NmContinue) != 0;
                // "." and ".." are no names a path can use.
                if ((flags & (Su::NmCurrent | Su::NmParent)) != 0) tooLong = true;
                const std::size_t part = size - std::min(size, Su::NmName);
                if (rawLength + part > sizeof raw) {
                    tooLong = true;
                } else {
                    std::copy_n(entry + Su::NmName, part, raw + rawLength);
                    rawLength += part;
                }
            } else if (Is(entry, 'C', 'L') && size >= Su::ClSize) {
                entries.HasChildLink = true;
                entries.ChildLink = Le32(entry + Su::ClSector);
            }
            area.At += size;
        }
        if (!next || continuations == MaxContinuationAreas) break;
        ++continuations;
        // A continuation area lies inside one sector of the image.
        if (nextOffset >= SectorSize || nextLength > SectorSize - nextOffset) break;
        if (!IsSet(ReadSector(image, continuation, nextSector))) break;
        area = {continuation.data(), nextOffset, std::size_t{nextOffset} + nextLength};
    }
    if (named && !open && !tooLong && rawLength > 0) {
        entries.NameLength = NarrowRockRidgeName(entries.Name, raw, rawLength);
        entries.HasName = true;
    }
}

}  // namespace varnokt
