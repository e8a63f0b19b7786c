// The UDF half of [Add]: a File Entry and a FID for a new file, the directory's FIDs moved
// when its sectors have no room for one more, the space bitmap and the integrity
// descriptor. The plan reads and checks; the write reads everything again and checks it
// against the plan before its first sector goes out.

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "UdfIndex.h"
#include "UdfInternal.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

namespace {

// An integrity sequence is a sector or two on every image seen.
inline constexpr std::uint32_t MaxIntegritySectors = 64;
// A directory moves into at most this many blocks: 128 MiB of FIDs.
inline constexpr std::uint32_t MaxMovedBlocks = std::uint32_t{1} << 16;
inline constexpr std::uint16_t AdKindMask = 7;
// ICB flags a new file does not take from its sibling: setuid, setgid, sticky,
// transformed, multi-version, stream.
inline constexpr std::uint16_t NotInherited = 0x0040 | 0x0080 | 0x0100 | 0x0800 | 0x1000 | 0x2000;
// Execute permission of others, group and owner: a file made after its directory.
inline constexpr std::uint32_t ExecuteBits = 0x01 | 0x20 | 0x400;
// Read permission for all, for a file of a directory whose File Entry says nothing usable.
inline constexpr std::uint32_t ReadBits = 0x04 | 0x80 | 0x1000;
// Unique IDs whose low 32 bits are below 16 belong to the root and the system streams.
inline constexpr std::uint32_t FirstUniqueId = 16;
inline constexpr std::uint32_t NotSpecified = 0xFFFFFFFF;

// The parts of a File Entry, checked: its tag, strategy 4, and its areas inside the sector.
struct EntryLayout {
    std::uint16_t Identifier = 0;
    std::size_t Fixed = 0;
    std::uint32_t EaLength = 0;
    std::uint32_t AdLength = 0;
    std::uint16_t Kind = 0;  // of its allocation descriptors
    [[nodiscard]] bool Extended() const { return Identifier == Tag::ExtendedFileEntry; }
    [[nodiscard]] std::size_t AdsAt() const { return Fixed + EaLength; }
};

bool ReadLayout(const SectorBuffer& fe, std::uint32_t block, EntryLayout& layout) {
    const std::uint8_t* d = fe.data();
    layout.Identifier = Le16(d + Tag::Identifier);
    if (layout.Identifier == Tag::FileEntry) {
        layout.Fixed = Fe::Size;
        layout.EaLength = Le32(d + Fe::ExtendedAttributesLength);
        layout.AdLength = Le32(d + Fe::AllocationLength);
    } else if (layout.Identifier == Tag::ExtendedFileEntry) {
        layout.Fixed = Fe::EfeSize;
        layout.EaLength = Le32(d + Fe::EfeExtendedAttributesLength);
        layout.AdLength = Le32(d + Fe::EfeAllocationLength);
    } else {
        return false;
    }
    layout.Kind = Le16(d + Fe::IcbFlags) & AdKindMask;
    return UdfTagIsValid(d, SectorSize, layout.Identifier, block) &&
           Le16(d + Fe::StrategyType) == Fe::Strategy4 && layout.EaLength <= SectorSize &&
           layout.AdLength <= SectorSize &&
           layout.Fixed + layout.EaLength + layout.AdLength <= SectorSize;
}

// The name as CS0 into the plan, as WriteUdfDstring makes it, without its length byte.
bool EncodeName(const char* name, std::size_t length, UdfAddPlan& plan) {
    if (length == 0 || length > plan.Name.size()) return false;
    bool narrow = true;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (c == '\0' || IsPathSeparator(c)) return false;
        if (Cp866ToUnicode[static_cast<std::uint8_t>(c)] > 0xFF) narrow = false;
    }
    const std::size_t bytes = 1 + (narrow ? length : 2 * length);
    if (bytes > plan.Name.size()) return false;
    std::uint8_t field[257];
    if (WriteUdfDstring(field, bytes + 1, name, length) != length) return false;
    std::copy_n(field, bytes, plan.Name.begin());
    plan.NameBytes = static_cast<std::uint8_t>(bytes);
    plan.FidLength = static_cast<std::uint16_t>((Fid::FixedSize + bytes + 3) & ~std::size_t{3});
    return true;
}

enum class Found : std::uint8_t { Yes, No, Damaged };

// The directory of the path, by its components' names; its File Entry read afresh.
Found FindDirectory(File& image, const char* directoryPath, Entry& directory) {
    std::uint8_t icb[Ad::LongSize];
    FidIterator fids;
    bool root = false;
    const UdfFind walk = WalkUdfDirectories(image, directoryPath, directory, fids, icb, root);
    if (walk == UdfFind::Damaged) return Found::Damaged;
    if (walk != UdfFind::Found) return Found::No;
    if (ReadEntry(image, icb, directory) != EntryRead::Ok || !directory.Directory)
        return Found::Damaged;
    return Found::Yes;
}

// Where the new FID goes in the directory as it stands, or how many blocks the
// directory needs when it moves: the plan's fields of the directory.
bool PlaceFid(const Entry& directory, const SectorBuffer& fe, const EntryLayout& layout,
              UdfAddPlan& plan) {
    const std::uint64_t size = directory.Size;
    const std::uint32_t fid = plan.FidLength;
    plan.DirectoryLength = size;
    plan.Embedded = directory.Embedded ? Flag::Yes : Flag::No;
    plan.MustMove = Flag::No;
    plan.FidPieces = 0;
    plan.OldDirectorySector =
        directory.Embedded || directory.Count == 0 ? -1 : directory.Extents[0].Sector;
    plan.OldDirectoryExtents = directory.Embedded ? 0 : directory.Count;
    plan.OldDirectorySectors = 0;
    if (!directory.Embedded) {
        for (std::uint16_t e = 0; e < directory.Count; ++e)
            plan.OldDirectorySectors +=
                static_cast<std::uint32_t>(SectorsFor(directory.Extents[e].Length));
    }
    bool fits = false;
    if (directory.Embedded) {
        // The FIDs fill the allocation area; the new one goes behind them.
        plan.AdStep = 0;
        plan.AdAt = static_cast<std::uint16_t>(layout.AdsAt());
        if (layout.AdLength != size) return false;
        fits = layout.AdsAt() + size + fid <= SectorSize;
        if (fits) {
            plan.FidSector[0] = directory.Sector;
            plan.FidIndex[0] = static_cast<std::uint16_t>(layout.AdsAt() + size);
            plan.FidCount[0] = static_cast<std::uint16_t>(fid);
            plan.FidPieces = 1;
        }
    } else if (directory.Count != 0) {
        plan.AdStep = layout.Kind == Fe::LongAds ? Ad::LongSize : Ad::ShortSize;
        const std::uint16_t last = directory.Count - 1;
        plan.AdAt = static_cast<std::uint16_t>(layout.AdsAt() + std::size_t{last} * plan.AdStep);
        const Extent& extent = directory.Extents[last];
        std::uint64_t base = 0;
        for (std::uint16_t e = 0; e < last; ++e) base += directory.Extents[e].Length;
        if (size < base || size - base > extent.Length ||
            (Le32(fe.data() + plan.AdAt + Ad::Length) & Ad::LengthMask) != extent.Length)
            return false;
        const std::uint64_t used = size - base;
        fits = used + fid <= SectorsFor(extent.Length) * SectorSize;
        if (fits) {
            std::uint64_t at = used;
            std::uint32_t left = fid;
            while (left > 0) {
                const std::uint64_t index = at % SectorSize;
                const auto count =
                    static_cast<std::uint16_t>(std::min<std::uint64_t>(left, SectorSize - index));
                plan.FidSector[plan.FidPieces] =
                    extent.Sector + static_cast<std::int64_t>(at / SectorSize);
                plan.FidIndex[plan.FidPieces] = static_cast<std::uint16_t>(index);
                plan.FidCount[plan.FidPieces] = count;
                ++plan.FidPieces;
                at += count;
                left -= count;
            }
        }
    }
    if (!fits) {
        const std::uint64_t blocks = SectorsFor(size + fid);
        if (blocks > MaxMovedBlocks || blocks > UdfState.Bridge.PartitionLength) return false;
        plan.MustMove = Flag::Yes;
        plan.DirectoryBlocks = static_cast<std::uint32_t>(blocks);
    }
    return true;
}

// What the new File Entry takes: the first of the directory's files whose File Entry
// reads, else the directory's own entry. The walk goes to the directory's end, so that
// nothing in it is damaged where the new FID goes.
bool TakeTemplate(File& image, const Entry& directory, const SectorBuffer& directoryFe,
                  const EntryLayout& directoryLayout, UdfAddPlan& plan) {
    const SectorBuffer* from = nullptr;
    EntryLayout layout;
    SectorBuffer sibling{};
    FidIterator fids;
    FidStep step = InitFids(image, directory, 0, fids);
    for (; step == FidStep::Ok; step = AdvanceFids(image, fids)) {
        plan.IcbLength = Le32(fids.Icb() + Ad::Length) & Ad::LengthMask;
        if (from != nullptr || !fids.Named() || (fids.Characteristics() & Fid::Directory) != 0)
            continue;
        const std::uint32_t block = Le32(fids.Icb() + Ad::Location);
        if (Le16(fids.Icb() + Ad::Partition) != 0 || block >= UdfState.Bridge.PartitionLength ||
            !IsSet(ReadSector(image, sibling, BlockSector(block))) ||
            !ReadLayout(sibling, block, layout) || sibling[Fe::FileType] != Fe::RegularType) {
            continue;
        }
        from = &sibling;
    }
    if (step != FidStep::End) return false;
    if (plan.IcbLength == 0) plan.IcbLength = SectorSize;
    const bool own = from == nullptr;
    if (own) {
        from = &directoryFe;
        layout = directoryLayout;
    }
    const std::uint8_t* d = from->data();
    plan.EntryIdentifier = layout.Identifier;
    plan.TagVersion = Le16(d + Tag::DescriptorVersion);
    plan.TagSerial = Le16(d + Tag::SerialNumber);
    const std::uint16_t kind = layout.Kind == Fe::LongAds ? Fe::LongAds : Fe::ShortAds;
    plan.IcbFlags =
        static_cast<std::uint16_t>((Le16(d + Fe::IcbFlags) & ~AdKindMask & ~NotInherited) | kind);
    plan.Uid = Le32(d + Fe::Uid);
    plan.Gid = Le32(d + Fe::Gid);
    plan.Permissions = Le32(d + Fe::Permissions);
    if (own) plan.Permissions = (plan.Permissions & ~ExecuteBits) | ReadBits;
    const std::size_t regid =
        layout.Extended() ? Fe::EfeImplementationIdentifier : Fe::ImplementationIdentifier;
    std::copy_n(d + regid, plan.Implementation.size(), plan.Implementation.begin());
    return true;
}

// The logical volume integrity descriptor in force: the last of the main logical volume
// descriptor's integrity sequence.
const char* FindIntegrity(File& image, UdfAddPlan& plan) {
    const UdfVolume& volume = UdfState.Bridge;
    SectorBuffer sector{};
    if (!IsSet(ReadSector(image, sector, volume.LogicalSector[0])) ||
        !UdfTagIsValid(sector.data(), SectorSize, Tag::LogicalVolume, volume.LogicalSector[0]))
        return "a damaged logical volume descriptor";
    const std::uint32_t length = Le32(sector.data() + Lvd::IntegritySequence + Ad::Length);
    const std::uint32_t first = Le32(sector.data() + Lvd::IntegritySequence + Ad::Location);
    const std::uint32_t count = std::min<std::uint32_t>(length / SectorSize, MaxIntegritySectors);
    std::int64_t found = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::int64_t n = std::int64_t{first} + k;
        if (n > 0xFFFFFFFF || InIsoSet(n) || !IsSet(ReadSector(image, sector, n))) break;
        const std::uint16_t id = Le16(sector.data() + Tag::Identifier);
        if (!UdfTagIsValid(sector.data(), SectorSize, id, static_cast<std::uint32_t>(n)) ||
            (id != Tag::Integrity))
            break;
        if (Le32(sector.data() + Lvid::NextExtent + Ad::Length) != 0)
            return "an integrity sequence that goes on elsewhere";
        const std::uint64_t partitions = Le32(sector.data() + Lvid::PartitionCount);
        const std::uint64_t use = Le32(sector.data() + Lvid::ImplementationUseLength);
        if (partitions == 0 || Lvid::FreeSpaceTable + 8 * partitions + use > SectorSize)
            return "a damaged integrity descriptor";
        found = n;
    }
    if (found == 0) return "no integrity descriptor";
    plan.IntegritySector = found;
    return nullptr;
}

// The partition's space bitmap, when it has one; a partition with an unallocated space
// table is left alone, as nothing here rewrites such a table.
const char* FindBitmap(File& image, UdfAddPlan& plan) {
    const UdfVolume& volume = UdfState.Bridge;
    const UdfSectors& main = volume.DescriptorSectors[1];
    SectorBuffer pd{};
    bool found = false;
    for (std::uint32_t k = 0; k < main.Count && !found; ++k) {
        const std::uint32_t n = main.First + k;
        if (n < main.First || !IsSet(ReadSector(image, pd, n))) break;
        found = UdfTagIsValid(pd.data(), SectorSize, Tag::Partition, n);
    }
    if (!found) return "no partition descriptor";
    if ((Le32(pd.data() + Pd::UnallocatedTable + Ad::Length) & Ad::LengthMask) != 0)
        return "an unallocated space table";
    const std::uint32_t length =
        Le32(pd.data() + Pd::UnallocatedBitmap + Ad::Length) & Ad::LengthMask;
    plan.BitmapSector = -1;
    if (length == 0) return nullptr;
    const std::uint32_t block = Le32(pd.data() + Pd::UnallocatedBitmap + Ad::Location);
    SectorBuffer sbd{};
    if (block >= volume.PartitionLength || SectorsFor(length) > volume.PartitionLength - block ||
        !IsSet(ReadSector(image, sbd, BlockSector(block))) ||
        !UdfTagIsValid(sbd.data(), SectorSize, Tag::SpaceBitmap, block))
        return "a damaged space bitmap";
    const std::uint32_t bits = Le32(sbd.data() + Sbd::NumberOfBits);
    const std::uint32_t bytes = Le32(sbd.data() + Sbd::NumberOfBytes);
    if (bits < volume.PartitionLength || bytes < (std::uint64_t{bits} + 7) / 8 ||
        std::uint64_t{Sbd::Bitmap} + bytes > length)
        return "a damaged space bitmap";
    plan.BitmapSector = BlockSector(block);
    plan.BitmapBlock = block;
    plan.BitmapBits = bits;
    return nullptr;
}

}  // namespace

UdfAddPlan PlanUdfAdd(File& image, File* log, const char* path, const char* directoryPath,
                      const char* name, std::size_t nameLength) {
    UdfAddPlan plan;
    if (!IsSet(PrepareUdfVolume(log))) return plan;
    const UdfVolume& volume = UdfState.Bridge;
    plan.PartitionFirstSector = volume.PartitionStart;
    plan.PartitionSectors = volume.PartitionLength;
    if (!EncodeName(name, nameLength, plan)) {
        plan.Check = UdfAddCheck::BadName;
        return plan;
    }
    const auto leave = [&](UdfAddCheck check, const char* reason) {
        WarnEntry(log, path, reason);
        plan.Check = check;
        return plan;
    };
    Entry directory;
    const Found where = FindDirectory(image, directoryPath, directory);
    if (where == Found::Damaged) return leave(UdfAddCheck::LeftAlone, "a damaged directory");
    if (where == Found::No) return leave(UdfAddCheck::NoDirectory, "no such directory there");

    char component[ComponentSize];
    if (nameLength >= ComponentSize) {
        plan.Check = UdfAddCheck::BadName;
        return plan;
    }
    std::memcpy(component, name, nameLength);
    component[nameLength] = '\0';
    FidIterator fids;
    const UdfWalk walk = FindUdfName(image, directory, component, fids);
    if (walk == UdfWalk::Damaged) return leave(UdfAddCheck::LeftAlone, "a damaged directory");
    if (walk == UdfWalk::Found) {
        plan.Check = UdfAddCheck::NameExists;
        return plan;
    }

    SectorBuffer fe{};
    EntryLayout layout;
    plan.DirectorySector = directory.Sector;
    plan.DirectoryBlock = static_cast<std::uint32_t>(directory.Sector - volume.PartitionStart);
    if (!IsSet(ReadSector(image, fe, directory.Sector)) ||
        !ReadLayout(fe, plan.DirectoryBlock, layout) || !PlaceFid(directory, fe, layout, plan) ||
        !TakeTemplate(image, directory, fe, layout, plan)) {
        return leave(UdfAddCheck::LeftAlone, "a damaged directory");
    }
    plan.DirectoryIdentifier = layout.Identifier;
    if (const char* reason = FindIntegrity(image, plan); reason != nullptr)
        return leave(UdfAddCheck::LeftAlone, reason);
    if (const char* reason = FindBitmap(image, plan); reason != nullptr)
        return leave(UdfAddCheck::LeftAlone, reason);
    plan.Check = UdfAddCheck::Planned;
    plan.Planned = Flag::Yes;
    return plan;
}

// ---------------------------------------------------------------------------------
// The write.

void WriteUdfTimestamp(std::uint8_t* field, std::int64_t utcSeconds) {
    constexpr std::int64_t Last = 253402300799;  // 9999-12-31 23:59:59
    const CivilTime time = CivilFromSeconds(std::clamp<std::int64_t>(utcSeconds, 0, Last));
    std::memset(field, 0, TimestampSize);
    SetLe16(field, 0x1000);  // type 1, local time, at offset 0 from UTC
    SetLe16(field + 2, static_cast<std::uint16_t>(time.Year));
    field[4] = static_cast<std::uint8_t>(time.Month);
    field[5] = static_cast<std::uint8_t>(time.Day);
    field[6] = static_cast<std::uint8_t>(time.Hour);
    field[7] = static_cast<std::uint8_t>(time.Minute);
    field[8] = static_cast<std::uint8_t>(time.Second);
}

namespace {

struct Run {
    std::int64_t First = 0;
    std::uint64_t Count = 0;
};

bool InPartition(const Run& run) {
    const std::int64_t start = UdfState.Bridge.PartitionStart;
    return run.Count == 0 ||
           (run.First >= start && static_cast<std::uint64_t>(run.First - start) + run.Count <=
                                      UdfState.Bridge.PartitionLength);
}

bool Overlap(const Run& a, const Run& b) {
    return a.Count != 0 && b.Count != 0 && a.First < b.First + static_cast<std::int64_t>(b.Count) &&
           b.First < a.First + static_cast<std::int64_t>(a.Count);
}

enum class BitOp : std::uint8_t { AllFree, Take, Give };

// The bits of `count` blocks from `first` on: whether they are all free, or taken, or given
// back. A sector of the bitmap is read and written once a call.
bool ForBits(File& image, const UdfAddPlan& plan, std::uint32_t first, std::uint64_t count,
             BitOp op) {
    std::uint64_t bit = first;
    const std::uint64_t end = first + count;
    SectorBuffer sector{};
    while (bit < end) {
        const std::uint64_t byte = Sbd::Bitmap + bit / 8;
        const std::uint64_t k = byte / SectorSize;
        const std::int64_t n = plan.BitmapSector + static_cast<std::int64_t>(k);
        const std::uint64_t stop = std::min(end, ((k + 1) * SectorSize - Sbd::Bitmap) * 8);
        if (!IsSet(ReadSector(image, sector, n))) return false;
        for (std::uint64_t b = bit; b < stop; ++b) {
            std::uint8_t& at = sector[(Sbd::Bitmap + b / 8) % SectorSize];
            const auto mask = static_cast<std::uint8_t>(1u << (b % 8));
            if (op == BitOp::AllFree && (at & mask) == 0) return false;
            if (op == BitOp::Take) at = static_cast<std::uint8_t>(at & ~mask);
            if (op == BitOp::Give) at = static_cast<std::uint8_t>(at | mask);
        }
        if (op != BitOp::AllFree) {
            if (k == 0) RefreshUdfTag(sector.data());
            if (!IsSet(WriteSector(image, sector, n))) return false;
        }
        bit = stop;
    }
    return true;
}

// The new File Entry: one extent of the data, or none.
void BuildEntry(SectorBuffer& fe, const UdfAddPlan& plan, std::uint32_t block,
                std::uint32_t dataBlock, std::uint32_t length, std::uint64_t uniqueId,
                const std::uint8_t* time) {
    fe.fill(0);
    std::uint8_t* d = fe.data();
    const bool extended = plan.EntryIdentifier == Tag::ExtendedFileEntry;
    const std::size_t fixed = extended ? Fe::EfeSize : Fe::Size;
    const bool isLong = (plan.IcbFlags & AdKindMask) == Fe::LongAds;
    const std::uint32_t adLength = length == 0 ? 0 : (isLong ? Ad::LongSize : Ad::ShortSize);
    SetLe16(d + Tag::Identifier, plan.EntryIdentifier);
    SetLe16(d + Tag::DescriptorVersion, plan.TagVersion);
    SetLe16(d + Tag::SerialNumber, plan.TagSerial);
    SetLe16(d + Tag::DescriptorCrcLength, static_cast<std::uint16_t>(fixed + adLength - Tag::Size));
    SetLe32(d + Tag::Location, block);
    SetLe16(d + Fe::StrategyType, Fe::Strategy4);
    SetLe16(d + Fe::MaxEntries, 1);
    d[Fe::FileType] = Fe::RegularType;
    SetLe16(d + Fe::IcbFlags, plan.IcbFlags);
    SetLe32(d + Fe::Uid, plan.Uid);
    SetLe32(d + Fe::Gid, plan.Gid);
    SetLe32(d + Fe::Permissions, plan.Permissions);
    SetLe16(d + Fe::FileLinkCount, 1);
    SetLe64(d + Fe::InformationLength, length);
    const std::uint64_t blocks = SectorsFor(length);
    if (extended) {
        SetLe64(d + Fe::EfeObjectSize, length);
        SetLe64(d + Fe::EfeBlocksRecorded, blocks);
        for (const std::size_t at : {Fe::EfeAccessTime, Fe::EfeModificationTime,
                                     Fe::EfeCreationTime, Fe::EfeAttributeTime})
            std::memcpy(d + at, time, TimestampSize);
        SetLe32(d + Fe::EfeCheckpoint, 1);
        std::copy(plan.Implementation.begin(), plan.Implementation.end(),
                  d + Fe::EfeImplementationIdentifier);
        SetLe64(d + Fe::EfeUniqueId, uniqueId);
        SetLe32(d + Fe::EfeAllocationLength, adLength);
    } else {
        SetLe64(d + Fe::BlocksRecorded, blocks);
        for (const std::size_t at : {Fe::AccessTime, Fe::ModificationTime, Fe::AttributeTime})
            std::memcpy(d + at, time, TimestampSize);
        SetLe32(d + Fe::Checkpoint, 1);
        std::copy(plan.Implementation.begin(), plan.Implementation.end(),
                  d + Fe::ImplementationIdentifier);
        SetLe64(d + Fe::UniqueId, uniqueId);
        SetLe32(d + Fe::AllocationLength, adLength);
    }
    if (adLength != 0) {
        SetLe32(d + fixed + Ad::Length, length);  // recorded and allocated: type 0
        SetLe32(d + fixed + Ad::Location, dataBlock);
    }
    RefreshUdfTag(d);
}

// The new FID at `block` (the block of its first byte), naming the File Entry at
// `entryBlock`.
void BuildFid(std::uint8_t* fid, const UdfAddPlan& plan, std::uint32_t block,
              std::uint32_t entryBlock, std::uint64_t uniqueId, std::uint16_t version,
              std::uint16_t serial) {
    std::memset(fid, 0, plan.FidLength);
    SetLe16(fid + Tag::Identifier, Tag::FileIdentifier);
    SetLe16(fid + Tag::DescriptorVersion, version);
    SetLe16(fid + Tag::SerialNumber, serial);
    SetLe16(fid + Tag::DescriptorCrcLength, static_cast<std::uint16_t>(plan.FidLength - Tag::Size));
    SetLe32(fid + Tag::Location, block);
    SetLe16(fid + Fid::FileVersionNumber, 1);
    fid[Fid::IdentifierLength] = plan.NameBytes;
    SetLe32(fid + Fid::Icb + Ad::Length, plan.IcbLength);
    SetLe32(fid + Fid::Icb + Ad::Location, entryBlock);
    // The long_ad's implementation use: flags, then the low half of the file's unique ID,
    // as readers of UDF 2.00 find a file's ID without its File Entry.
    SetLe32(fid + Fid::Icb + Ad::UniqueId, static_cast<std::uint32_t>(uniqueId));
    std::copy_n(plan.Name.begin(), plan.NameBytes, fid + Fid::FixedSize);
    RefreshUdfTag(fid);
}

// Sectors of a moved directory, filled one after the other.
struct MovedSectors {
    std::int64_t First = 0;
    std::uint32_t Written = 0;
    SectorBuffer Sector{};
    bool Ok = true;
};

void Flush(File& image, MovedSectors& out) {
    if (out.Ok && !IsSet(WriteSector(image, out.Sector, out.First + out.Written))) out.Ok = false;
    out.Sector.fill(0);
    ++out.Written;
}

void Put(File& image, MovedSectors& out, std::uint64_t at, const std::uint8_t* bytes,
         std::size_t count) {
    while (count > 0) {
        while (out.Written < at / SectorSize) Flush(image, out);
        const auto index = static_cast<std::size_t>(at % SectorSize);
        const std::size_t chunk = std::min(count, SectorSize - index);
        std::memcpy(out.Sector.data() + index, bytes, chunk);
        at += chunk;
        bytes += chunk;
        count -= chunk;
    }
}

// The directory's FE after its stream grew by the new FID: the information length, the
// last allocation descriptor (or, moved, one descriptor of the new blocks), the blocks
// recorded, the times.
void UpdateDirectoryEntry(SectorBuffer& fe, const EntryLayout& layout, const UdfAddPlan& plan,
                          std::uint32_t newBlock, const std::uint8_t* time) {
    std::uint8_t* d = fe.data();
    const bool extended = layout.Extended();
    const std::uint64_t before = Le64(d + Fe::InformationLength);
    const std::uint64_t after = before + plan.FidLength;
    SetLe64(d + Fe::InformationLength, after);
    if (extended && Le64(d + Fe::EfeObjectSize) == before) SetLe64(d + Fe::EfeObjectSize, after);
    const std::size_t adLengthAt = extended ? Fe::EfeAllocationLength : Fe::AllocationLength;
    const std::size_t blocksAt = extended ? Fe::EfeBlocksRecorded : Fe::BlocksRecorded;
    std::uint32_t adLength = layout.AdLength;
    if (IsSet(plan.MustMove)) {
        const bool isLong = layout.Kind == Fe::LongAds;
        const std::uint16_t kind = isLong ? Fe::LongAds : Fe::ShortAds;
        SetLe16(d + Fe::IcbFlags,
                static_cast<std::uint16_t>((Le16(d + Fe::IcbFlags) & ~AdKindMask) | kind));
        std::memset(d + layout.AdsAt(), 0, layout.AdLength);
        adLength = isLong ? Ad::LongSize : Ad::ShortSize;
        SetLe32(d + layout.AdsAt() + Ad::Length, static_cast<std::uint32_t>(after));
        SetLe32(d + layout.AdsAt() + Ad::Location, newBlock);
        SetLe64(d + blocksAt, plan.DirectoryBlocks);
    } else if (IsSet(plan.Embedded)) {
        adLength += plan.FidLength;
    } else {
        std::uint8_t* ad = d + plan.AdAt;
        const std::uint32_t raw = Le32(ad + Ad::Length);
        const std::uint64_t end = (raw & Ad::LengthMask) + (after - before);
        const std::uint64_t grown = std::max<std::uint64_t>(raw & Ad::LengthMask, end);
        SetLe32(ad + Ad::Length, (raw & ~Ad::LengthMask) | static_cast<std::uint32_t>(grown));
    }
    SetLe32(d + adLengthAt, adLength);
    SetLe16(d + Tag::DescriptorCrcLength,
            static_cast<std::uint16_t>(layout.AdsAt() + adLength - Tag::Size));
    std::memcpy(d + (extended ? Fe::EfeModificationTime : Fe::ModificationTime), time,
                TimestampSize);
    std::memcpy(d + (extended ? Fe::EfeAttributeTime : Fe::AttributeTime), time, TimestampSize);
    RefreshUdfTag(d);
}

// Everything the plan was made of, read again: the directory with its stream walked to
// its end, and the integrity descriptor.
bool StillAsPlanned(File& image, const UdfAddPlan& plan, Entry& directory, SectorBuffer& fe,
                    EntryLayout& layout, SectorBuffer& lvid) {
    std::uint8_t icb[Ad::LongSize] = {};
    SetLe32(icb + Ad::Length, SectorSize);
    SetLe32(icb + Ad::Location, plan.DirectoryBlock);
    if (ReadEntry(image, icb, directory) != EntryRead::Ok || !directory.Directory ||
        !IsSet(ReadSector(image, fe, plan.DirectorySector)) ||
        !ReadLayout(fe, plan.DirectoryBlock, layout) ||
        layout.Identifier != plan.DirectoryIdentifier)
        return false;
    UdfAddPlan again = plan;
    if (!PlaceFid(directory, fe, layout, again) || again.DirectoryLength != plan.DirectoryLength ||
        again.MustMove != plan.MustMove || again.DirectoryBlocks != plan.DirectoryBlocks ||
        again.FidPieces != plan.FidPieces || again.FidSector != plan.FidSector ||
        again.FidIndex != plan.FidIndex || again.AdAt != plan.AdAt)
        return false;
    FidIterator fids;
    FidStep step = InitFids(image, directory, 0, fids);
    while (step == FidStep::Ok) step = AdvanceFids(image, fids);
    if (step != FidStep::End) return false;
    return IsSet(ReadSector(image, lvid, plan.IntegritySector)) &&
           UdfTagIsValid(lvid.data(), SectorSize, Tag::Integrity,
                         static_cast<std::uint32_t>(plan.IntegritySector));
}

// The integrity descriptor after the add: the next unique ID, one file more, the free
// blocks, the time.
void UpdateIntegrity(SectorBuffer& lvid, std::uint64_t nextId, std::int64_t taken,
                     std::int64_t given, const std::uint8_t* time) {
    std::uint8_t* d = lvid.data();
    SetLe64(d + Lvid::NextUniqueId, nextId);
    const std::uint32_t partitions = Le32(d + Lvid::PartitionCount);
    const std::uint32_t use = Le32(d + Lvid::ImplementationUseLength);
    std::uint8_t* free = d + Lvid::FreeSpaceTable;
    const std::uint32_t was = Le32(free);
    if (was != NotSpecified) {
        const std::int64_t now = std::clamp<std::int64_t>(std::int64_t{was} - taken + given, 0,
                                                          UdfState.Bridge.PartitionLength);
        SetLe32(free, static_cast<std::uint32_t>(now));
    }
    if (use >= Lvid::NumberOfDirectories + 4) {
        std::uint8_t* files =
            d + Lvid::FreeSpaceTable + std::size_t{8} * partitions + Lvid::NumberOfFiles;
        const std::uint32_t count = Le32(files);
        if (count != NotSpecified) SetLe32(files, count + 1);
    }
    std::memcpy(d + Lvid::RecordingTime, time, TimestampSize);
    RefreshUdfTag(d);
}

// A unique ID whose low half is not one of the reserved 0 to 15.
std::uint64_t UsableId(std::uint64_t id) {
    return (id & 0xFFFFFFFFu) < FirstUniqueId ? (id & ~std::uint64_t{0xFFFFFFFF}) | FirstUniqueId
                                              : id;
}

}  // namespace

ResultCode WriteUdfAdd(File& image, File* log, const char* path, const UdfAddPlan& plan,
                       std::uint32_t entrySector, std::uint32_t dataSector, std::uint32_t length,
                       std::uint32_t newDirectorySector, std::int64_t utcSeconds) {
    if (!IsSet(plan.Planned) || !IsSet(UdfState.Bridge.Usable)) return ResultCode::Ok;
    const bool move = IsSet(plan.MustMove);
    const Run entry{entrySector, 1};
    const Run data{dataSector, SectorsFor(length)};
    const Run moved{newDirectorySector, move ? plan.DirectoryBlocks : 0u};
    const std::int64_t start = UdfState.Bridge.PartitionStart;
    if (!InPartition(entry) || !InPartition(data) || !InPartition(moved) || Overlap(entry, data) ||
        Overlap(entry, moved) || Overlap(data, moved)) {
        WarnEntry(log, path, "sectors outside the partition");
        return ResultCode::UpdateFailed;
    }
    Entry directory;
    SectorBuffer fe{};
    EntryLayout layout;
    SectorBuffer lvid{};
    if (!StillAsPlanned(image, plan, directory, fe, layout, lvid)) {
        WarnEntry(log, path, "its directory changed before it was written");
        return ResultCode::UpdateFailed;
    }
    const bool bitmap = plan.BitmapSector >= 0;
    const auto block = [start](const Run& run) {
        return static_cast<std::uint32_t>(run.First - start);
    };
    if (bitmap && (!ForBits(image, plan, block(entry), 1, BitOp::AllFree) ||
                   !ForBits(image, plan, block(data), data.Count, BitOp::AllFree) ||
                   !ForBits(image, plan, block(moved), moved.Count, BitOp::AllFree))) {
        WarnEntry(log, path, "sectors the space bitmap has allocated");
        return ResultCode::UpdateFailed;
    }
    for (const Run& run : {entry, moved, Run{plan.DirectorySector, 1}, Run{plan.IntegritySector, 1},
                           Run{plan.FidSector[0], plan.FidPieces > 0 ? 1u : 0u},
                           Run{plan.FidSector[1], plan.FidPieces > 1 ? 1u : 0u}}) {
        if (CheckSectorWrite(image, run.First, static_cast<std::int64_t>(run.Count)).Barred())
            return ResultCode::UpdateFailed;
    }

    std::uint8_t time[TimestampSize];
    WriteUdfTimestamp(time, utcSeconds);
    const std::uint64_t uniqueId = UsableId(Le64(lvid.data() + Lvid::NextUniqueId));
    const std::uint16_t version = Le16(fe.data() + Tag::DescriptorVersion);
    const std::uint16_t serial = Le16(fe.data() + Tag::SerialNumber);
    const std::uint32_t entryBlock = block(entry);

    SectorBuffer sector{};
    BuildEntry(sector, plan, entryBlock, block(data), length, uniqueId, time);
    if (!IsSet(WriteSector(image, sector, entry.First))) return ResultCode::UpdateFailed;

    std::uint8_t fid[SectorSize];
    if (move) {
        MovedSectors out;
        out.First = moved.First;
        FidIterator fids;
        FidStep step = InitFids(image, directory, 0, fids);
        for (; step == FidStep::Ok && out.Ok; step = AdvanceFids(image, fids)) {
            SetLe32(fids.Fid + Tag::Location,
                    block(moved) + static_cast<std::uint32_t>(fids.Position / SectorSize));
            RefreshUdfTag(fids.Fid);
            Put(image, out, fids.Position, fids.Fid, fids.Length);
        }
        if (step != FidStep::End) return ResultCode::UpdateFailed;
        const std::uint64_t at = plan.DirectoryLength;
        BuildFid(fid, plan, block(moved) + static_cast<std::uint32_t>(at / SectorSize), entryBlock,
                 uniqueId, version, serial);
        Put(image, out, at, fid, plan.FidLength);
        while (out.Written < plan.DirectoryBlocks) Flush(image, out);
        if (!out.Ok) return ResultCode::UpdateFailed;
    } else {
        BuildFid(fid, plan, static_cast<std::uint32_t>(plan.FidSector[0] - start), entryBlock,
                 uniqueId, version, serial);
        if (IsSet(plan.Embedded)) {
            std::memcpy(fe.data() + plan.FidIndex[0], fid, plan.FidLength);
        } else {
            std::size_t done = 0;
            for (std::uint8_t p = 0; p < plan.FidPieces; ++p) {
                if (!IsSet(ReadSector(image, sector, plan.FidSector[p])))
                    return ResultCode::UpdateFailed;
                std::memcpy(sector.data() + plan.FidIndex[p], fid + done, plan.FidCount[p]);
                done += plan.FidCount[p];
                if (!IsSet(WriteSector(image, sector, plan.FidSector[p])))
                    return ResultCode::UpdateFailed;
            }
        }
    }
    UpdateDirectoryEntry(fe, layout, plan, block(moved), time);
    if (!IsSet(WriteSector(image, fe, plan.DirectorySector))) return ResultCode::UpdateFailed;

    std::int64_t given = 0;
    if (bitmap) {
        if (!ForBits(image, plan, entryBlock, 1, BitOp::Take) ||
            !ForBits(image, plan, block(data), data.Count, BitOp::Take) ||
            !ForBits(image, plan, block(moved), moved.Count, BitOp::Take))
            return ResultCode::UpdateFailed;
    }
    if (move && !directory.Embedded) {
        for (std::uint16_t e = 0; e < directory.Count; ++e) {
            const Run old{directory.Extents[e].Sector, SectorsFor(directory.Extents[e].Length)};
            given += static_cast<std::int64_t>(old.Count);
            if (bitmap && !ForBits(image, plan, block(old), old.Count, BitOp::Give))
                return ResultCode::UpdateFailed;
        }
    }
    const auto taken = static_cast<std::int64_t>(1 + data.Count + moved.Count);
    std::uint64_t next = uniqueId + 1;
    next = UsableId(next);
    UpdateIntegrity(lvid, next, taken, given, time);
    if (!IsSet(WriteSector(image, lvid, plan.IntegritySector))) return ResultCode::UpdateFailed;

    if (move) {
        Log(log,
            "UDF File Entry in sector %" PRIu32
            " and File Identifier in the directory moved to "
            "sector %" PRIu32 " (%" PRIu32 " sectors), unique ID %" PRIu64 "\n",
            entrySector, newDirectorySector, plan.DirectoryBlocks, uniqueId);
    } else {
        Log(log,
            "UDF File Entry in sector %" PRIu32 " and File Identifier in sector %" PRId64
            ", unique ID %" PRIu64 "\n",
            entrySector, plan.FidSector[0], uniqueId);
    }
    return ResultCode::Ok;
}

}  // namespace varnokt
