#pragma once

// What the files of the UDF layer share and nothing else sees: the byte order at
// run-time offsets, the warnings, File Entries and the byte stream of a directory, the
// file identifier iterator and the directory index.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Udf.h"
#include "UdfLayout.h"
#include "core/Core.h"
#include "platform/Platform.h"
#include "text/Text.h"

namespace varnokt {

// Extents of one directory: more than a File Entry of any real image holds.
inline constexpr std::size_t MaxExtents = 64;
// A name of at most 255 bytes decodes to fewer characters than that.
inline constexpr std::size_t MaxNameCharacters = 255;

// Fields at a run-time offset of a descriptor, through the byte order of core/Bytes.h.
inline std::uint16_t Le16(const std::uint8_t* p) {
    return ReadLe16(std::span<const std::uint8_t, 2>{p, 2});
}
inline std::uint32_t Le32(const std::uint8_t* p) {
    return ReadLe32(std::span<const std::uint8_t, 4>{p, 4});
}
inline std::uint64_t Le64(const std::uint8_t* p) {
    return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}
inline void SetLe16(std::uint8_t* p, std::uint16_t v) {
    WriteLe16(std::span<std::uint8_t, 2>{p, 2}, v);
}
inline void SetLe32(std::uint8_t* p, std::uint32_t v) {
    WriteLe32(std::span<std::uint8_t, 4>{p, 4}, v);
}
inline void SetLe64(std::uint8_t* p, std::uint64_t v) {
    SetLe32(p, static_cast<std::uint32_t>(v));
    SetLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void WarnVolume(File* log, const char* reason);
void WarnEntry(File* log, const char* path, const char* reason);

// The sectors of the ISO 9660 set are never UDF descriptors: writing one would change
// the ISO descriptors behind the edits' backs.
[[nodiscard]] bool InIsoSet(std::int64_t sector);
// The sector of a logical block of the partition.
[[nodiscard]] std::int64_t BlockSector(std::uint32_t block);

// Whether two dstring fields hold the same text.
[[nodiscard]] bool SameDstringText(const std::uint8_t* a, std::size_t aWidth, const std::uint8_t* b,
                                   std::size_t bWidth);

// ---------------------------------------------------------------------------------
// File Entries. A directory is a stream of bytes over the extents its File Entry
// lists, or the bytes embedded in it.

struct Extent {
    std::int64_t Sector = 0;
    std::uint32_t Start = 0;  // first byte in that sector (embedded data), else 0
    std::uint32_t Length = 0;
};

struct Entry {
    std::int64_t Sector = 0;  // of the File Entry
    bool Directory = false;
    bool Embedded = false;
    std::uint64_t Size = 0;  // information length
    std::uint16_t Count = 0;
    Extent Extents[MaxExtents];
};

enum class EntryRead : std::uint8_t { Ok, Damaged };

// The File Entry (or Extended File Entry) that a long_ad points at, with its extents.
// Only extents that lie in the partition are taken; a type of descriptor that points
// elsewhere for the rest is not followed.
[[nodiscard]] EntryRead ReadEntry(File& image, const std::uint8_t* icb, Entry& entry);

// Whether a file's data begins at the sector: a recorded extent of its own there.
[[nodiscard]] inline bool DataBeginsAt(const Entry& entry, std::int64_t sector) {
    return !entry.Embedded && entry.Count != 0 && entry.Extents[0].Sector == sector;
}

// Where bytes of a directory's stream stand: at most two pieces, each in one sector.
struct Pieces {
    std::array<std::int64_t, 2> Sector{};
    std::array<std::uint16_t, 2> Index{};
    std::array<std::uint16_t, 2> Count{};
    std::uint8_t Used = 0;
};

// count bytes of the directory's stream from `at` on; a run over more than two sectors
// (or extents) is refused, as a FID is edited in at most two pieces.
[[nodiscard]] bool ReadStream(File& image, const Entry& entry, std::uint64_t at, std::uint8_t* out,
                              std::size_t count, Pieces& pieces);

// ---------------------------------------------------------------------------------
// The file identifier descriptors of a directory, one after the other: InitFids puts
// the iterator on the FID at a place of the stream, AdvanceFids on the one behind it.
// The current FID's bytes are whole in Fid, also where it stands in two sectors or two
// extents, and its tag has been checked. A FID whose tag does not check, or that does
// not fit in the directory, ends the walk as Damaged: nothing behind it can be trusted.

enum class FidStep : std::uint8_t { Ok, End, Damaged };

struct FidIterator {
    const Entry* Directory = nullptr;
    std::uint64_t Position = 0;  // of the current FID in the stream
    std::uint16_t Length = 0;    // of the current FID
    Pieces Where;
    FidStep Step = FidStep::End;
    std::uint8_t Fid[SectorSize] = {};

    [[nodiscard]] std::uint8_t Characteristics() const { return Fid[Fid::Characteristics]; }
    // Neither deleted nor the parent's: a name that lookups may find.
    [[nodiscard]] bool Named() const {
        return (Characteristics() & (Fid::Deleted | Fid::Parent)) == 0;
    }
    [[nodiscard]] const std::uint8_t* Icb() const { return Fid + Fid::Icb; }
    // The name's characters as UCS-2 into ucs2 (MaxNameCharacters of room); their count,
    // 0 for an empty or undecodable name.
    [[nodiscard]] std::size_t Name(std::uint8_t* ucs2) const;
};

FidStep InitFids(File& image, const Entry& directory, std::uint64_t at, FidIterator& fids);
FidStep AdvanceFids(File& image, FidIterator& fids);

// The found FID as the edits take it.
UdfFile FoundFile(const FidIterator& fids);
// The found FID's bytes read again from where they stand, its tag checked.
[[nodiscard]] bool LoadFid(File& image, const UdfFile& file, std::uint8_t* fid);
// The FID (file.Length bytes) back where it stands, its tag refreshed; FIDs embedded in
// their directory's File Entry go back with the whole sector, its tag refreshed too.
[[nodiscard]] Flag StoreFid(File& image, const UdfFile& file, std::uint8_t* fid);

inline constexpr std::uint32_t AnchorSector = 256;
// Where anchors may lie: sector 256, the last sector of the file and 256 before it (0
// where the file has no such sector).
void AnchorPlaces(File& image, std::uint32_t (&places)[3]);

// ---------------------------------------------------------------------------------
// The directory index: see UdfIndex.h.

}  // namespace varnokt
