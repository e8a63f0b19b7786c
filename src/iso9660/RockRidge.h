#pragma once

// Rock Ridge entries in the System Use area of ISO 9660 directory records: the names
// that Linux wrote (NM, also in continuation areas) and the child links (CL) of
// directories relocated to RR_MOVED.

#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// Whether the ISO 9660 tree carries System Use entries: the SP entry that opens the
// System Use area of the root's "." record, and the bytes it says every other area
// skips before its first entry.
struct RockRidgeVolume {
    bool Present = false;
    std::uint8_t Skip = 0;
};

// The primary tree's root "." record, read from the image; absent when it cannot be
// read or has no SP entry.
[[nodiscard]] RockRidgeVolume FindRockRidge(File& image, std::uint32_t rootExtent);

// Continuation areas followed for one record, at most.
inline constexpr std::size_t MaxContinuationAreas = 8;

// What the entries of one record say. A name longer than 255 bytes, or one whose NM
// entries end in the middle (CONTINUE without a next part), counts as none.
struct RockRidgeEntries {
    std::uint8_t Name[255] = {};  // as narrowed to code page 866
    std::size_t NameLength = 0;
    bool HasName = false;
    bool HasChildLink = false;
    std::uint32_t ChildLink = 0;  // the relocated directory's first sector
};

// Reads the entries of the record that begins at byte `at` of `sector` (a whole record,
// as RecordLengthAt found it). Continuation areas are read from the image with
// ReadSector, each within its sector: a caller that views a cached sector must hold a
// copy of it.
void ReadRockRidgeEntries(File& image, const RockRidgeVolume& volume, SectorView sector,
                          std::size_t at, RockRidgeEntries& entries);

// The name of the record when its own System Use area holds it whole, in one NM entry
// that does not continue: the bytes as recorded (not narrowed), found without a copy.
// A lookup scans every record of a big directory through this.
struct RockRidgeNameInPlace {
    enum Kind : std::uint8_t {
        Whole,     // Bytes and Length are the name
        None,      // the record has no name that a path can use
        Elsewhere  // in parts or in a continuation area: ReadRockRidgeEntries tells
    } Kind = None;
    const std::uint8_t* Bytes = nullptr;
    std::size_t Length = 0;
};
[[nodiscard]] RockRidgeNameInPlace FindRockRidgeNameInPlace(const RockRidgeVolume& volume,
                                                            SectorView sector, std::size_t at);

// The sectors that the record's System Use entries name: each continuation area that a
// CE entry names (its sector, and the bytes from its offset on), whether or not it can be
// read, and the relocated directory that a CL entry names. Truncated: a CE entry names
// an area behind the last that is followed (MaxContinuationAreas), so that what the chain
// names from there on is not known.
struct RockRidgeAreas {
    struct Area {
        std::uint32_t Sector = 0;
        std::uint32_t Offset = 0;
        std::uint32_t Length = 0;
    };
    Area Areas[MaxContinuationAreas + 1] = {};
    std::size_t Count = 0;
    bool Truncated = false;
    bool HasChildLink = false;
    std::uint32_t ChildLink = 0;
    bool Relocated = false;  // an RE entry: a directory that a child link elsewhere names
};
// A record as ReadRockRidgeEntries takes it (the same copy rule for the caller).
void FindRockRidgeAreas(File& image, const RockRidgeVolume& volume, SectorView sector,
                        std::size_t at, RockRidgeAreas& areas);

// Where the record's PX entry keeps its link count (both-endian 32), in the record's own
// area or in a continuation area (the same copy rule for the caller): the sector
// (-1 for the record's own), the field's first byte there, and the count.
struct RockRidgeLinks {
    bool Found = false;
    std::int64_t Sector = -1;
    std::size_t At = 0;
    std::uint32_t Links = 0;
};
void FindRockRidgeLinks(File& image, const RockRidgeVolume& volume, SectorView sector,
                        std::size_t at, RockRidgeLinks& links);

// UTF-8 decoded and narrowed to code page 866 with the table of the Joliet names
// (ReplacementByte for a character it lacks); text that is no valid UTF-8 is copied
// as it is. out holds at least length bytes; returns the bytes written.
std::size_t NarrowRockRidgeName(std::uint8_t* out, const std::uint8_t* in, std::size_t length);

}  // namespace varnokt
