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
// PX: the mode, then the link count, each both-endian 32.
inline constexpr std::size_t PxLinks = 12;
inline constexpr std::size_t PxLeast = 20;
}  // namespace Su
static_assert(Su::CeLength + 8 == Su::CeSize && Su::ClSector + 8 == Su::ClSize);
static_assert(Su::PxLinks + 8 == Su::PxLeast);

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

// One walk of a record's System Use entries: its own area first, then the continuation
// areas that CE entries name, MaxContinuationAreas of them at most; each lies inside one
// sector of the image, read into the caller's buffer (none: the record's own area
// alone). An entry shorter than its header, one that runs past its area, and ST end an
// area.
struct SystemUseWalk {
    const std::uint8_t* Bytes = nullptr;  // the area being read, from At to End
    std::size_t At = 0;
    std::size_t End = 0;
    // The last CE of the area: where the entries go on.
    bool Continues = false;
    std::uint32_t NextSector = 0, NextOffset = 0, NextLength = 0;
    std::size_t Continuations = 0;
    SectorBuffer* Continuation = nullptr;

    SystemUseWalk(SectorView sector, std::size_t at, std::size_t length, std::uint8_t skip,
                  SectorBuffer* continuation)
        : Bytes(sector.data()),
          At(SystemUseStart(sector, at) + skip),
          End(at + length),
          Continuation(continuation) {}

    // The next entry of the area, nullptr at its end.
    const std::uint8_t* NextEntry() {
        if (At + Su::HeaderSize > End) return nullptr;
        const std::uint8_t* entry = Bytes + At;
        const std::size_t size = entry[Su::Length];
        if (size < Su::HeaderSize || size > End - At || Is(entry, 'S', 'T')) return nullptr;
        At += size;
        if (Is(entry, 'C', 'E') && size >= Su::CeSize) {
            Continues = true;
            NextSector = Le32(entry + Su::CeSector);
            NextOffset = Le32(entry + Su::CeOffset);
            NextLength = Le32(entry + Su::CeLength);
        }
        return entry;
    }

    // Into the continuation area that the last area named; false when there is none,
    // when the bound is reached, or when it cannot be read.
    bool Continue(File& image) {
        if (Continuation == nullptr || !Continues || Continuations == MaxContinuationAreas)
            return false;
        Continues = false;
        ++Continuations;
        if (NextOffset >= SectorSize || NextLength > SectorSize - NextOffset) return false;
        if (!IsSet(ReadSector(image, *Continuation, NextSector))) return false;
        Bytes = Continuation->data();
        At = NextOffset;
        End = std::size_t{NextOffset} + NextLength;
        return true;
    }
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
        std::int32_t code = 0;
        const std::size_t size = DecodeUtf8(in + i, length - i, code);
        if (code < 0) {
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
        i += size;
    }
    return count;
}

RockRidgeNameInPlace FindRockRidgeNameInPlace(const RockRidgeVolume& volume, SectorView sector,
                                              std::size_t at) {
    RockRidgeNameInPlace found;
    if (!volume.Present) return found;
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return found;
    // The record's own area only: what lies in a continuation area is Elsewhere.
    SystemUseWalk walk(sector, at, length, volume.Skip, nullptr);
    while (const std::uint8_t* entry = walk.NextEntry()) {
        const std::size_t size = entry[Su::Length];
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
    SectorBuffer continuation{};
    SystemUseWalk walk(sector, at, length, volume.Skip, &continuation);
    do {
        while (const std::uint8_t* entry = walk.NextEntry()) {
            const std::size_t size = entry[Su::Length];
            if (Is(entry, 'N', 'M') && size > Su::NmFlags && (!named || open)) {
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
        }
    } while (walk.Continue(image));
    if (named && !open && !tooLong && rawLength > 0) {
        entries.NameLength = NarrowRockRidgeName(entries.Name, raw, rawLength);
        entries.HasName = true;
    }
}

void FindRockRidgeAreas(File& image, const RockRidgeVolume& volume, SectorView sector,
                        std::size_t at, RockRidgeAreas& areas) {
    areas = RockRidgeAreas{};
    if (!volume.Present) return;
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return;
    SectorBuffer continuation{};
    SystemUseWalk walk(sector, at, length, volume.Skip, &continuation);
    for (;;) {
        while (const std::uint8_t* entry = walk.NextEntry()) {
            if (Is(entry, 'C', 'L') && entry[Su::Length] >= Su::ClSize) {
                areas.HasChildLink = true;
                areas.ChildLink = Le32(entry + Su::ClSector);
            }
            if (Is(entry, 'R', 'E')) areas.Relocated = true;
        }
        if (!walk.Continues) return;
        // The area counts as named whether or not the walk can go into it.
        areas.Areas[areas.Count++] = {walk.NextSector, walk.NextOffset, walk.NextLength};
        if (walk.Continuations == MaxContinuationAreas) {
            areas.Truncated = true;
            return;
        }
        if (!walk.Continue(image)) return;
    }
}

void FindRockRidgeLinks(File& image, const RockRidgeVolume& volume, SectorView sector,
                        std::size_t at, RockRidgeLinks& links) {
    links = RockRidgeLinks{};
    if (!volume.Present) return;
    const std::size_t length = RecordLengthAt(sector, at);
    if (length == 0) return;
    SectorBuffer continuation{};
    SystemUseWalk walk(sector, at, length, volume.Skip, &continuation);
    std::int64_t area = -1;
    do {
        while (const std::uint8_t* entry = walk.NextEntry()) {
            if (!Is(entry, 'P', 'X') || entry[Su::Length] < Su::PxLeast) continue;
            links.Found = true;
            links.Sector = area;
            links.At = static_cast<std::size_t>(entry - walk.Bytes) + Su::PxLinks;
            links.Links = Le32(entry + Su::PxLinks);
            return;
        }
        area = walk.NextSector;
    } while (walk.Continue(image));
}

}  // namespace varnokt
