// The sectors that a bridge's UDF volume uses: its descriptors, File Entries and extents.

#include <algorithm>
#include <cstdint>
#include <span>

#include "UdfInternal.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

// Lvd: the extent_ad of the logical volume integrity sequence.
inline constexpr std::size_t LvdIntegritySequence = 432;
// Pd: the partition header descriptor in the partition contents use, five short_ads: the
// unallocated space table and bitmap, the partition integrity table, the freed space
// table and bitmap.
inline constexpr std::size_t PdPartitionHeader = 56;
inline constexpr std::size_t PartitionHeaderTables = 5;
// Fe and Efe: the long_ads of the extended attribute ICB and the stream directory.
inline constexpr std::size_t FeAttributeIcb = 112;
inline constexpr std::size_t EfeAttributeIcb = 136;
inline constexpr std::size_t EfeStreamIcb = 152;
static_assert(FeAttributeIcb + Ad::LongSize + Regid::Size + 8 == Fe::ExtendedAttributesLength);
static_assert(EfeStreamIcb + Ad::LongSize + Regid::Size + 8 == Fe::EfeExtendedAttributesLength);

std::int64_t SectorsOf(std::uint32_t bytes) {
    constexpr auto Size = static_cast<std::int64_t>(SectorSize);
    return (std::int64_t{bytes} + Size - 1) / Size;
}

// An extent_ad: its length in bytes, then its sector.
void UseExtentAd(const std::uint8_t* ad, UdfUseVisitor& visitor) {
    const std::uint32_t length = Le32(ad + Ad::Length);
    if (length != 0) visitor.UsedSectors(Le32(ad + Ad::Location), SectorsOf(length));
}

// The sectors of a long_ad (or a short_ad, which has no partition) in the partition,
// when it records any.
bool UseAllocation(const std::uint8_t* ad, bool isLong, UdfUseVisitor& visitor) {
    const std::uint32_t length = Le32(ad + Ad::Length) & Ad::LengthMask;
    if (length == 0) return true;
    if (isLong && Le16(ad + Ad::Partition) != 0) return false;
    visitor.UsedSectors(BlockSector(Le32(ad + Ad::Location)), SectorsOf(length));
    return true;
}

// The File Entry's own sector, its extents, and the extended attribute and stream ICBs
// it names. A stream directory is walked as a directory.
bool UseEntry(File& image, const std::uint8_t* icb, bool directory, UdfUseVisitor& visitor,
              Entry& entry) {
    if (ReadEntry(image, icb, entry) != EntryRead::Ok || entry.Directory != directory) return false;
    visitor.UsedSectors(entry.Sector, 1);
    if (!entry.Embedded) {
        for (std::uint16_t k = 0; k < entry.Count; ++k)
            visitor.UsedSectors(entry.Extents[k].Sector, SectorsOf(entry.Extents[k].Length));
    }
    SectorBuffer fe{};
    if (!IsSet(ReadSector(image, fe, entry.Sector))) return false;
    const bool extended = Le16(fe.data() + Tag::Identifier) == Tag::ExtendedFileEntry;
    if (!UseAllocation(fe.data() + (extended ? EfeAttributeIcb : FeAttributeIcb), true, visitor))
        return false;
    if (extended) {
        const std::uint8_t* stream = fe.data() + EfeStreamIcb;
        if ((Le32(stream + Ad::Length) & Ad::LengthMask) != 0) {
            if (Le16(stream + Ad::Partition) != 0) return false;
            visitor.Directory(Le32(stream + Ad::Location));
        }
    }
    return true;
}

}  // namespace

UdfUse WalkUdfVolumeUse(File& image, UdfUseVisitor& visitor) {
    const UdfVolume& volume = UdfState.Bridge;
    if (!IsSet(volume.Usable)) return UdfUse::NoVolume;
    for (const UdfSectors& d : volume.DescriptorSectors) {
        if (d.Count != 0) visitor.UsedSectors(d.First, d.Count);
    }
    // Every anchor there is, with the sequences it names; and their descriptors.
    std::uint32_t places[3] = {};
    AnchorPlaces(image, places);
    SectorBuffer sector{};
    for (const std::uint32_t n : places) {
        if (n == 0 || InIsoSet(n) || !IsSet(ReadSector(image, sector, n)) ||
            !UdfTagIsValid(sector.data(), SectorSize, Tag::AnchorPointer, n)) {
            continue;
        }
        visitor.UsedSectors(n, 1);
        UseExtentAd(sector.data() + Avdp::MainSequence, visitor);
        UseExtentAd(sector.data() + Avdp::ReserveSequence, visitor);
    }
    for (std::size_t s = 1; s <= 2; ++s) {
        const UdfSectors& sequence = volume.DescriptorSectors[s];
        for (std::uint32_t k = 0; k < sequence.Count; ++k) {
            const std::uint32_t n = sequence.First + k;
            if (n < sequence.First || !IsSet(ReadSector(image, sector, n))) return UdfUse::Damaged;
            const std::uint16_t id = Le16(sector.data() + Tag::Identifier);
            if (!UdfTagIsValid(sector.data(), SectorSize, id, n)) continue;
            if (id == Tag::LogicalVolume) {
                UseExtentAd(sector.data() + LvdIntegritySequence, visitor);
            } else if (id == Tag::Partition) {
                for (std::size_t t = 0; t < PartitionHeaderTables; ++t) {
                    const std::uint8_t* ad = sector.data() + PdPartitionHeader + t * Ad::ShortSize;
                    UseAllocation(ad, false, visitor);
                }
            } else if (id == Tag::Terminating) {
                break;
            }
        }
    }
    const std::uint8_t* root = volume.RootIcb.data();
    if (Le16(root + Ad::Partition) != 0) return UdfUse::Damaged;
    visitor.Directory(Le32(root + Ad::Location));
    return UdfUse::Walked;
}

UdfUse WalkUdfDirectoryUse(File& image, std::uint32_t block, UdfUseVisitor& visitor) {
    if (!IsSet(UdfState.Bridge.Usable)) return UdfUse::NoVolume;
    std::uint8_t icb[Ad::LongSize] = {};
    WriteLe32(std::span<std::uint8_t, 4>{icb + Ad::Location, 4}, block);
    WriteLe32(std::span<std::uint8_t, 4>{icb + Ad::Length, 4}, SectorSize);
    Entry directory;
    if (!UseEntry(image, icb, true, visitor, directory)) return UdfUse::Damaged;
    FidIterator fids;
    Entry file;
    for (FidStep step = InitFids(image, directory, 0, fids);; step = AdvanceFids(image, fids)) {
        if (step == FidStep::End) return UdfUse::Walked;
        if (step == FidStep::Damaged) return UdfUse::Damaged;
        if (!fids.Named()) continue;
        const std::uint8_t* named = fids.Icb();
        if (Le16(named + Ad::Partition) != 0) return UdfUse::Damaged;
        if ((fids.Characteristics() & Fid::Directory) != 0) {
            visitor.Directory(Le32(named + Ad::Location));
        } else if (!UseEntry(image, named, false, visitor, file)) {
            return UdfUse::Damaged;
        }
    }
}

}  // namespace varnokt
