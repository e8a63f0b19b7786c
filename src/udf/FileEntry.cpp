/*
 * Turns a UDF ICB into a checked list of extents and copies stretches of the data they describe.
 * ReadEntry validates the entry's sector and fills Entry; ReadStream then maps a byte offset
 * through those extents to image sectors. Both deal in absolute sectors, while the descriptors on
 * disc count blocks from the partition's start, so UdfState.Bridge must be set up before an entry
 * is read.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UdfInternal.h"
#include "sectors/Sectors.h"

namespace varnokt {

// The entry is filled while the checks are still running, so its contents count only when Ok is
// returned.
EntryRead ReadEntry(File& image, const std::uint8_t* icb, Entry& entry) {
    const UdfVolume& volume = UdfState.Bridge;
    const std::uint32_t block = Le32(icb + Ad::Location);
    if (Le16(icb + Ad::Partition) != 0 || block >= volume.PartitionLength)
        return EntryRead::Damaged;
    SectorBuffer fe{};
    entry = Entry{};
    entry.Sector = BlockSector(block);
    if (!IsSet(ReadSector(image, fe, entry.Sector))) return EntryRead::Damaged;
    const std::uint16_t id = Le16(fe.data() + Tag::Identifier);
    std::size_t fixed = 0;
    std::uint32_t eaLength = 0, adLength = 0;
    // The two layouts differ in their fixed size and in where the two lengths stand; the fields
    // read further down use the same offsets for both.
    if (id == Tag::FileEntry) {
        fixed = Fe::Size;
        eaLength = Le32(fe.data() + Fe::ExtendedAttributesLength);
        adLength = Le32(fe.data() + Fe::AllocationLength);
    } else if (id == Tag::ExtendedFileEntry) {
        fixed = Fe::EfeSize;
        eaLength = Le32(fe.data() + Fe::EfeExtendedAttributesLength);
        adLength = Le32(fe.data() + Fe::EfeAllocationLength);
    } else {
        return EntryRead::Damaged;
    }
    if (!UdfTagIsValid(fe.data(), SectorSize, id, block)) return EntryRead::Damaged;
    // Strategy 4: the entry is the whole ICB.
    if (Le16(fe.data() + Fe::StrategyType) != 4) return EntryRead::Damaged;
    // Each length is bounded by itself first, so that the sum cannot wrap even with a 32-bit
    // size_t.
    if (eaLength > SectorSize || adLength > SectorSize ||
        fixed + eaLength + adLength > SectorSize) {
        return EntryRead::Damaged;
    }
    entry.Directory = fe[Fe::FileType] == Fe::DirectoryType;
    entry.Size = Le64(fe.data() + Fe::InformationLength);
    const std::size_t ads = fixed + eaLength;
    const std::uint16_t kind = Le16(fe.data() + Fe::IcbFlags) & 7u;
    entry.Count = 0;
    // The data lies in the entry's own sector, behind the extended attributes. It becomes a single
    // extent with a nonzero Start, so ReadStream needs no special case.
    if (kind == Fe::EmbeddedData) {
        if (entry.Size > adLength) return EntryRead::Damaged;
        entry.Embedded = true;
        entry.Extents[0] = {entry.Sector, static_cast<std::uint32_t>(ads),
                            static_cast<std::uint32_t>(entry.Size)};
        entry.Count = 1;
        return EntryRead::Ok;
    }
    if (kind != Fe::ShortAds && kind != Fe::LongAds) return EntryRead::Damaged;
    const std::size_t step = kind == Fe::ShortAds ? Ad::ShortSize : Ad::LongSize;
    std::uint64_t covered = 0;
    // Stops once the extents cover the size; descriptors behind that point are not examined.
    for (std::size_t at = ads; at + step <= ads + adLength && covered < entry.Size; at += step) {
        const std::uint32_t raw = Le32(fe.data() + at + Ad::Length);
        // The top two bits of the length hold the extent's type, the rest its byte count.
        const std::uint32_t length = raw & Ad::LengthMask;
        if (length == 0) break;
        if (raw >> 30 != Ad::Recorded || entry.Count == MaxExtents) return EntryRead::Damaged;
        if (kind == Fe::LongAds && Le16(fe.data() + at + Ad::Partition) != 0)
            return EntryRead::Damaged;
        const std::uint32_t start = Le32(fe.data() + at + Ad::Location);
        // Rounds up: SectorSize + 1 bytes take 2 blocks.
        const std::uint64_t blocks = (std::uint64_t{length} + SectorSize - 1) / SectorSize;
        // The start is tested first, so the subtraction cannot wrap.
        if (start >= volume.PartitionLength || blocks > volume.PartitionLength - start) {
            return EntryRead::Damaged;
        }
        entry.Extents[entry.Count++] = {BlockSector(start), 0, length};
        covered += length;
    }
    // A directory must have all of its bytes in the extents listed here.
    if (entry.Directory && covered < entry.Size) return EntryRead::Damaged;
    return EntryRead::Ok;
}

// Copies count bytes from offset at and notes in pieces where each chunk came from, so that
// StoreFid can later write to the same places. The entry's Size is not consulted: the caller must
// keep the range within it. After false, out and pieces may be partly filled.
bool ReadStream(File& image, const Entry& entry, std::uint64_t at, std::uint8_t* out,
                std::size_t count, Pieces& pieces) {
    pieces = Pieces{};
    std::uint64_t base = 0;
    std::uint16_t e = 0;
    // base is the stream offset at which extent e begins. With extents of 2048 and 4096 bytes,
    // offset 3000 leaves e at 1, base at 2048 and 952 bytes into that extent.
    while (e < entry.Count && at >= base + entry.Extents[e].Length)
        base += entry.Extents[e++].Length;
    SectorBuffer spare;  // filled only when the sector is not cached
    while (count > 0) {
        // Pieces has room for two chunks; a range that needs a third fails.
        if (e >= entry.Count || pieces.Used == 2) return false;
        const Extent& extent = entry.Extents[e];
        const std::uint64_t inExtent = at - base;
        const std::uint64_t position = extent.Start + inExtent;
        const std::int64_t sector =
            extent.Sector + static_cast<std::int64_t>(position / SectorSize);
        const auto index = static_cast<std::size_t>(position % SectorSize);
        const std::uint64_t leftInExtent = extent.Length - inExtent;
        // A chunk ends at the sector's end, the extent's end or the end of the request, whichever
        // comes first.
        std::size_t chunk = std::min<std::size_t>(count, SectorSize - index);
        if (chunk > leftInExtent) chunk = static_cast<std::size_t>(leftInExtent);
        const SectorBuffer* view = ViewSector(image, spare, sector);
        if (view == nullptr) return false;
        std::memcpy(out, view->data() + index, chunk);
        pieces.Sector[pieces.Used] = sector;
        pieces.Index[pieces.Used] = static_cast<std::uint16_t>(index);
        pieces.Count[pieces.Used] = static_cast<std::uint16_t>(chunk);
        ++pieces.Used;
        out += chunk;
        count -= chunk;
        at += chunk;
        if (at >= base + extent.Length) {
            base += extent.Length;
            ++e;
        }
    }
    return true;
}

}  // namespace varnokt
