/*
 * Finds the UDF volume of an image that also holds an ISO 9660 one and edits it in place: it
 * renames the volume, marks a file deleted or points its name at another file's entry. The volume
 * is read once between resets and kept in UdfBridge, and a lookup ends early when it is not
 * usable. A lookup walks the directories from the root ICB and returns where the file's identifier
 * (FID) stands; removing and linking work from that result. Before a write the descriptor is read
 * and checked again, and its tag is computed anew after the change.
 */
#include "Udf.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>

#include "UdfLayout.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

// Read says that an attempt was made, Usable that it succeeded, so a failed attempt is not
// repeated. BlockSector adds PartitionStart to block numbers, so the volume must be read before an
// entry is.
UdfVolume UdfBridge;

namespace {

// Why the volume was found unusable, when it was read without a word: the warning waits
// for the first edit that asks for the volume.
char pendingWarning[96] = {};

}  // namespace

// The label waiting to be written goes with the volume. The warning has to go too, or the next
// PrepareUdfVolume would report it for a different image.
void ResetUdf() {
    UdfBridge = UdfVolume{};
    pendingWarning[0] = '\0';
}

namespace {

// Used twice by FindAnchor: as a place of its own and as the distance back from the last sector.
inline constexpr std::uint32_t AnchorSector = 256;
// A volume descriptor sequence is 16 sectors on every image seen; a longer extent is
// read this far and no further.
inline constexpr std::uint32_t MaxSequenceSectors = 64;
// The highest revision whose structures are known here.
inline constexpr std::uint16_t MaxUdfRevision = 0x0201;
// Extents of one directory: more than a File Entry of any real image holds.
inline constexpr std::size_t MaxExtents = 64;
// A name of at most 255 bytes decodes to fewer characters than that.
inline constexpr std::size_t MaxNameCharacters = 255;
// Counts the terminating zero, so a path component may have up to 255 bytes; LookupUdfFile treats
// a longer one as not found.
inline constexpr std::size_t ComponentSize = 256;

// Fields at a run-time offset of a descriptor, through the byte order of core/Bytes.h.
std::uint16_t Le16(const std::uint8_t* p) {
    return ReadLe16(std::span<const std::uint8_t, 2>{p, 2});
}
std::uint32_t Le32(const std::uint8_t* p) {
    return ReadLe32(std::span<const std::uint8_t, 4>{p, 4});
}
std::uint64_t Le64(const std::uint8_t* p) {
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}
void SetLe16(std::uint8_t* p, std::uint16_t v) {
    WriteLe16(std::span<std::uint8_t, 2>{p, 2}, v);
}

void WarnVolume(File* log, const char* reason) {
    Warn(log, "*** Warning: UDF tree left as it is: %s\n\n", reason);
}

void WarnEntry(File* log, const char* path, const char* reason) {
    Warn(log, "*** Warning: UDF tree left as it is for %s: %s\n\n", path, reason);
}

// A regid's identifier: the text, then zeros or nothing up to its 23 bytes.
bool RegidIs(const std::uint8_t* regid, const char* identifier) {
    // The byte behind the text must be zero, so a longer identifier that merely begins with the
    // same text does not match. A text of 23 characters fills the field and leaves no such byte to
    // look at.
    const std::size_t n = std::strlen(identifier);
    return std::memcmp(regid + Regid::Identifier, identifier, n) == 0 &&
           (n == 23 || regid[Regid::Identifier + n] == 0);
}

// ---------------------------------------------------------------------------------
// The volume.

struct Sequence {
    // Sector numbers, with 0 for a descriptor that was not seen. ReadSequence also relies on the 0
    // to notice a second descriptor of one kind.
    std::uint32_t Primary = 0, Logical = 0, Info = 0, Partition = 0;
};

// Why the volume cannot be edited, in a buffer of the reader: one line of the warning.
struct Reason {
    // An empty text has a meaning: ReadVolume can fail without one when there is no anchor, and
    // then no warning follows. The size must equal that of pendingWarning, which is filled by
    // copying its whole length from here.
    char Text[96] = {};
    bool Set() const { return Text[0] != '\0'; }
};

// The sectors of the ISO 9660 set are never UDF descriptors: writing one would change
// the ISO descriptors behind the edits' backs.
bool InIsoSet(std::int64_t sector) {
    // The range includes the sector at 16 plus the count: with a count of 3 it is sectors 16 to
    // 19.
    return sector >= 16 && sector < 16 + std::int64_t{Descriptors.DescriptorCount} + 1;
}

// A descriptor sector of the sequence; the identifier is whatever its tag says, checked
// with everything else.
bool ReadSequence(File& image, std::uint32_t location, std::uint32_t length, Sequence& sequence,
                  Reason& reason) {
    // Whole sectors count, a remainder is dropped: with 2048-byte sectors a length of 2047 gives 0
    // and is refused, and one of 1 MiB would be 512 sectors but is cut to 64.
    const std::uint32_t count = std::min<std::uint32_t>(length / SectorSize, MaxSequenceSectors);
    if (count == 0) {
        std::snprintf(reason.Text, sizeof reason.Text,
                      "a volume descriptor sequence at sector %" PRIu32, location);
        return false;
    }
    SectorBuffer sector{};
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t n = location + k;
        // Asked for each sector and not just the first, so that an extent that begins outside the
        // ISO 9660 set and runs into it is refused as well.
        if (InIsoSet(n)) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a volume descriptor sequence at sector %" PRIu32, location);
            return false;
        }
        // The sum wraps when the extent runs past 32 bits: location 0xFFFFFFFF with k = 1 gives 0,
        // which is below the location. This is tested before the read, so a wrapped number is not
        // read.
        if (n < location || !IsSet(ReadSector(image, sector, n))) {
            std::snprintf(reason.Text, sizeof reason.Text, "sector %" PRIu32 " cannot be read", n);
            return false;
        }
        const std::uint16_t id = Le16(sector.data() + Tag::Identifier);
        // An unrecorded sector ends the sequence as a terminating descriptor does.
        if (std::all_of(sector.begin(), sector.begin() + Tag::Size,
                        [](std::uint8_t b) { return b == 0; })) {
            break;
        }
        // The identifier comes from the tag itself, so the checksum, the CRC and the location
        // decide here. The location must be this very sector, which refuses a descriptor copied
        // from elsewhere. The test for zeros has to come first: a blank tag has matching sums but
        // the location 0, and would be reported as bad.
        if (!UdfTagIsValid(sector.data(), SectorSize, id, n)) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a bad descriptor tag in sector %" PRIu32, n);
            return false;
        }
        // Stays null for what is accepted but not kept: unallocated space, the terminator and
        // implementation use descriptors with another identifier.
        std::uint32_t* slot = nullptr;
        switch (id) {
            case Tag::PrimaryVolume:
                slot = &sequence.Primary;
                break;
            case Tag::LogicalVolume:
                slot = &sequence.Logical;
                break;
            case Tag::Partition:
                slot = &sequence.Partition;
                break;
            case Tag::ImplementationUse:
                if (RegidIs(sector.data() + Iuvd::ImplementationIdentifier, "*UDF LV Info")) {
                    slot = &sequence.Info;
                }
                break;
            case Tag::UnallocatedSpace:
                break;
            case Tag::Terminating:
                // The break leaves only the switch. With k at count, the continue below raises it
                // once more and the loop condition ends the loop.
                k = count;
                break;
            default:
                // A volume descriptor pointer continues the sequence elsewhere; anything
                // else does not belong here.
                std::snprintf(reason.Text, sizeof reason.Text,
                              "a descriptor of type %u in sector %" PRIu32, unsigned{id}, n);
                return false;
        }
        if (slot == nullptr) continue;
        // Two of a kind would need the sequence numbers' rules to pick the one in force.
        if (*slot != 0) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "two descriptors of type %u in one sequence", unsigned{id});
            return false;
        }
        *slot = n;
    }
    // Success does not mean that all kinds were seen. ReadVolume demands primary, logical volume
    // and partition from the main sequence, while the reserve sequence may leave zeros.
    return true;
}

// The anchor at sector 256, else at the last sector or 256 before it. No sector that
// even claims to be an anchor: there is no UDF volume to edit (an image with only the
// "BEA01" descriptor), which is no reason for a warning.
enum class AnchorFind : std::uint8_t { Found, None, Damaged };

// On Found the buffer holds the valid anchor, which ReadVolume goes on to use. On the other
// results its content has no meaning, as each place is read into the same buffer.
AnchorFind FindAnchor(File& image, SectorBuffer& anchor, Reason& reason) {
    std::uint32_t places[3] = {AnchorSector, 0, 0};
    std::int64_t length = 0;
    if (FileLength(image, length) && length > Geometry.Offset && Geometry.BytesPerSector != 0) {
        // Counts the sectors behind the image's offset; a partial one at the end is dropped. With
        // 1000 sectors the places are 256, 999 and 743; with 200 they are 256 and 199, and the
        // third stays 0.
        const std::int64_t sectors = (length - Geometry.Offset) / Geometry.BytesPerSector;
        if (sectors > 1 && sectors - 1 <= 0xFFFFFFFF) {
            places[1] = static_cast<std::uint32_t>(sectors - 1);
            if (places[1] > AnchorSector) places[2] = places[1] - AnchorSector;
        }
    }
    AnchorFind result = AnchorFind::None;
    for (const std::uint32_t n : places) {
        // 0 where there is no such place; the ISO 9660 set is never one.
        if (n == 0 || InIsoSet(n) || !IsSet(ReadSector(image, anchor, n))) continue;
        if (UdfTagIsValid(anchor.data(), SectorSize, Tag::AnchorPointer, n))
            return AnchorFind::Found;
        // Only the first damaged anchor is noted, and the search goes on: a valid anchor at a
        // later place still wins. The damage matters only when no place holds a valid one.
        if (Le16(anchor.data() + Tag::Identifier) == Tag::AnchorPointer &&
            result == AnchorFind::None) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a bad descriptor tag in sector %" PRIu32, n);
            result = AnchorFind::Damaged;
        }
    }
    return result;
}

// Asked for the logical volume descriptor and again for the file set descriptor, since each names
// its own domain and revision.
bool RevisionIsKnown(const std::uint8_t* domain, Reason& reason) {
    if (!RegidIs(domain, "*OSTA UDF Compliant")) {
        std::snprintf(reason.Text, sizeof reason.Text, "not an OSTA UDF domain");
        return false;
    }
    const std::uint16_t revision = Le16(domain + Regid::Suffix);
    if (revision > MaxUdfRevision) {
        // The revision is stored as hexadecimal digits: 0x0250 is above the limit of 0x0201 and is
        // printed as 2.50.
        std::snprintf(reason.Text, sizeof reason.Text, "UDF revision %x.%02x", revision >> 8,
                      revision & 0xFFu);
        return false;
    }
    return true;
}

// Fills the volume step by step, so after a failure it may be half filled; the caller passes a
// temporary and keeps it only on success. Sectors are protected at the very end, when no check can
// fail any more.
bool ReadVolume(File& image, UdfVolume& volume, Reason& reason) {
    SectorBuffer anchor{};
    if (FindAnchor(image, anchor, reason) != AnchorFind::Found) return false;
    Sequence main;
    Sequence reserve;
    if (!ReadSequence(image, Le32(anchor.data() + Avdp::MainSequence + Ad::Location),
                      Le32(anchor.data() + Avdp::MainSequence + Ad::Length), main, reason)) {
        return false;
    }
    const std::uint32_t reserveLength = Le32(anchor.data() + Avdp::ReserveSequence + Ad::Length);
    // A reserve sequence may be absent, with the length 0. One that is there has to be as sound as
    // the main one, because its descriptors get the new label too.
    if (reserveLength != 0 &&
        !ReadSequence(image, Le32(anchor.data() + Avdp::ReserveSequence + Ad::Location),
                      reserveLength, reserve, reason)) {
        return false;
    }
    if (main.Primary == 0 || main.Logical == 0 || main.Partition == 0) {
        std::snprintf(reason.Text, sizeof reason.Text,
                      "no primary, logical volume or partition descriptor");
        return false;
    }

    SectorBuffer lvd{};
    SectorBuffer pd{};
    // The sequences keep sector numbers and not contents, so both descriptors are read a second
    // time here.
    if (!IsSet(ReadSector(image, lvd, main.Logical)) ||
        !IsSet(ReadSector(image, pd, main.Partition))) {
        std::snprintf(reason.Text, sizeof reason.Text, "a descriptor cannot be read");
        return false;
    }
    const std::uint32_t blockSize = Le32(lvd.data() + Lvd::LogicalBlockSize);
    // Blocks must be as large as sectors: a block number becomes a sector number by adding the
    // partition's start, with no scaling.
    if (blockSize != SectorSize) {
        std::snprintf(reason.Text, sizeof reason.Text, "logical blocks of %" PRIu32 " bytes",
                      blockSize);
        return false;
    }
    if (!RevisionIsKnown(lvd.data() + Lvd::DomainIdentifier, reason)) return false;
    const std::uint32_t maps = Le32(lvd.data() + Lvd::PartitionMapCount);
    const std::uint32_t mapBytes = Le32(lvd.data() + Lvd::MapTableLength);
    const std::uint8_t* map = lvd.data() + Lvd::PartitionMaps;
    if (maps == 0 || mapBytes < 2) {
        std::snprintf(reason.Text, sizeof reason.Text, "no partition map");
        return false;
    }
    // Only a physical partition maps blocks onto sectors by one addition; virtual,
    // sparable and metadata partitions have tables of their own.
    if (map[0] != Lvd::MapType1 || map[1] != Lvd::MapType1Length) {
        std::snprintf(reason.Text, sizeof reason.Text, "a partition map of type %u",
                      unsigned{map[0]});
        return false;
    }
    // With a single map, 0 is the one valid partition reference. That is why allocation
    // descriptors and ICBs with another reference are refused further on.
    if (maps != 1 || mapBytes != Lvd::MapType1Length) {
        std::snprintf(reason.Text, sizeof reason.Text, "%" PRIu32 " partition maps", maps);
        return false;
    }
    // The map names its partition by number, and the descriptor found in the sequence must carry
    // the same one.
    if (Le16(map + Lvd::MapPartitionNumber) != Le16(pd.data() + Pd::PartitionNumber) ||
        !(RegidIs(pd.data() + Pd::PartitionContents, "+NSR02") ||
          RegidIs(pd.data() + Pd::PartitionContents, "+NSR03"))) {
        std::snprintf(reason.Text, sizeof reason.Text, "no partition for the partition map");
        return false;
    }
    volume.PartitionStart = Le32(pd.data() + Pd::StartingLocation);
    volume.PartitionLength = Le32(pd.data() + Pd::Length);
    // The sum is formed in 64 bits, as it could wrap in 32: 0xFFFFFFF0 + 0x20 would look like
    // 0x10. Past this check, the sector of every block in the partition fits 32 bits.
    if (volume.PartitionLength == 0 ||
        std::uint64_t{volume.PartitionStart} + volume.PartitionLength > 0xFFFFFFFFu) {
        std::snprintf(reason.Text, sizeof reason.Text, "a partition at sector %" PRIu32,
                      volume.PartitionStart);
        return false;
    }

    // The file set descriptor, in the partition.
    const std::uint8_t* fsdAd = lvd.data() + Lvd::ContentsUse;
    // Inside the partition a tag's location is the block and not the sector. With a partition at
    // sector 257, block 0 is read from sector 257, but its tag must say 0.
    const std::uint32_t fsdBlock = Le32(fsdAd + Ad::Location);
    SectorBuffer fsd{};
    if (Le16(fsdAd + Ad::Partition) != 0 || fsdBlock >= volume.PartitionLength ||
        InIsoSet(std::int64_t{volume.PartitionStart} + fsdBlock) ||
        !IsSet(ReadSector(image, fsd, std::int64_t{volume.PartitionStart} + fsdBlock)) ||
        !UdfTagIsValid(fsd.data(), SectorSize, Tag::FileSet, fsdBlock)) {
        std::snprintf(reason.Text, sizeof reason.Text, "no file set descriptor");
        return false;
    }
    if (!RevisionIsKnown(fsd.data() + Fsd::DomainIdentifier, reason)) return false;
    // Kept as a block, because WriteUdfIdentification needs it in that form to check the tag and
    // derives the sector from it.
    volume.FileSetBlock = fsdBlock;
    std::copy_n(fsd.begin() + Fsd::RootDirectory, volume.RootIcb.size(), volume.RootIcb.begin());
    // Index 0 is the main sequence and 1 the reserve. A 0 stands for a descriptor that is absent,
    // and WriteUdfIdentification skips it.
    volume.PrimarySector = {main.Primary, reserve.Primary};
    volume.LogicalSector = {main.Logical, reserve.Logical};
    volume.InfoSector = {main.Info, reserve.Info};
    // The volume's own descriptors are no place for an ISO 9660 edit to write.
    ProtectSectors(SectorUse::UdfDescriptor, Le32(anchor.data() + Tag::Location), 1);
    for (const std::size_t sequence : {Avdp::MainSequence, Avdp::ReserveSequence}) {
        // The same rounding and limit as in ReadSequence. The sectors behind a terminating
        // descriptor are protected along with those in front of it.
        const std::uint32_t sectors = std::min<std::uint32_t>(
            Le32(anchor.data() + sequence + Ad::Length) / SectorSize, MaxSequenceSectors);
        ProtectSectors(SectorUse::UdfDescriptor, Le32(anchor.data() + sequence + Ad::Location),
                       sectors);
    }
    ProtectSectors(SectorUse::UdfDescriptor, std::int64_t{volume.PartitionStart} + fsdBlock, 1);
    return true;
}

// ---------------------------------------------------------------------------------
// Directories: a stream of bytes over the extents a File Entry lists, or the bytes
// embedded in it.

struct Extent {
    // A sector of the image, with the partition's start already added.
    std::int64_t Sector = 0;
    std::uint32_t Start = 0;  // first byte in that sector (embedded data), else 0
    std::uint32_t Length = 0;
};

// The first Count extents are valid. For a file they may cover less than Size, as ReadEntry
// insists on full cover for directories alone.
struct Entry {
    std::int64_t Sector = 0;  // of the File Entry
    bool Directory = false;
    bool Embedded = false;
    std::uint64_t Size = 0;  // information length
    std::uint16_t Count = 0;
    Extent Extents[MaxExtents];
};

enum class EntryRead : std::uint8_t { Ok, Damaged };

// Takes the start from UdfBridge. ReadVolume works on a volume that is not stored there yet, so it
// has to add the start itself.
std::int64_t BlockSector(std::uint32_t block) {
    return std::int64_t{UdfBridge.PartitionStart} + block;
}

// The File Entry (or Extended File Entry) that a long_ad points at, with its extents.
// Only extents that lie in the partition are taken; a type of descriptor that points
// elsewhere for the rest is not followed.
EntryRead ReadEntry(File& image, const std::uint8_t* icb, Entry& entry) {
    const UdfVolume& volume = UdfBridge;
    const std::uint32_t block = Le32(icb + Ad::Location);
    // Refuses a block outside the partition before anything is read, and leaves the caller's entry
    // untouched in that case.
    if (Le16(icb + Ad::Partition) != 0 || block >= volume.PartitionLength)
        return EntryRead::Damaged;
    SectorBuffer fe{};
    entry = Entry{};
    entry.Sector = BlockSector(block);
    if (!IsSet(ReadSector(image, fe, entry.Sector))) return EntryRead::Damaged;
    const std::uint16_t id = Le16(fe.data() + Tag::Identifier);
    std::size_t fixed = 0;
    std::uint32_t eaLength = 0, adLength = 0;
    // The two kinds of entry differ in their fixed size and in where the two lengths stand, so the
    // identifier is looked at before the lengths are fetched.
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
    // The location checked is the block within the partition, as for the file set descriptor.
    if (!UdfTagIsValid(fe.data(), SectorSize, id, block)) return EntryRead::Damaged;
    // Strategy 4: the entry is the whole ICB.
    if (Le16(fe.data() + Fe::StrategyType) != 4) return EntryRead::Damaged;
    // Each length is bounded by itself first, so that the sum cannot wrap where size_t has 32
    // bits. After this, the attributes and the descriptors lie inside the sector buffer.
    if (eaLength > SectorSize || adLength > SectorSize ||
        fixed + eaLength + adLength > SectorSize) {
        return EntryRead::Damaged;
    }
    entry.Directory = fe[Fe::FileType] == Fe::DirectoryType;
    entry.Size = Le64(fe.data() + Fe::InformationLength);
    const std::size_t ads = fixed + eaLength;
    const std::uint16_t kind = Le16(fe.data() + Fe::IcbFlags) & 7u;
    entry.Count = 0;
    if (kind == Fe::EmbeddedData) {
        // The area that otherwise holds allocation descriptors is the data itself here, so the
        // information length cannot exceed it. The single extent lies in the File Entry's own
        // sector and starts behind the extended attributes.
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
    // Ends when the next descriptor would not fit whole, when the size is covered, or at a length
    // of 0. For a size of 5000 and extents of 4096 and 904 bytes, covered reaches 5000 after the
    // second and later descriptors are not looked at.
    for (std::size_t at = ads; at + step <= ads + adLength && covered < entry.Size; at += step) {
        const std::uint32_t raw = Le32(fe.data() + at + Ad::Length);
        const std::uint32_t length = raw & Ad::LengthMask;
        if (length == 0) break;
        // The top two bits hold the extent's type. Anything but a recorded extent is refused, and
        // so is one more than the array can take, before it is stored.
        if (raw >> 30 != Ad::Recorded || entry.Count == MaxExtents) return EntryRead::Damaged;
        if (kind == Fe::LongAds && Le16(fe.data() + at + Ad::Partition) != 0)
            return EntryRead::Damaged;
        const std::uint32_t start = Le32(fe.data() + at + Ad::Location);
        const std::uint64_t blocks = (std::uint64_t{length} + SectorSize - 1) / SectorSize;
        // Comparing with what is left behind start avoids a sum that could overflow; the first
        // test keeps the subtraction from going below zero. With 100 blocks and start 98, a length
        // of 2 blocks passes and 3 do not. Blocks are rounded up, so 2049 bytes need two.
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

// Where a run of bytes stands in the image: piece p is Count[p] bytes from Index[p] on in
// Sector[p], in the order of the stream. The first Used elements are valid.
struct Pieces {
    std::array<std::int64_t, 2> Sector{};
    std::array<std::uint16_t, 2> Index{};
    std::array<std::uint16_t, 2> Count{};
    std::uint8_t Used = 0;
};

// count bytes of the directory's stream from `at` on; a run over more than two sectors
// (or extents) is refused, as a FID is edited in at most two pieces.
bool ReadStream(File& image, const Entry& entry, std::uint64_t at, std::uint8_t* out,
                std::size_t count, Pieces& pieces) {
    pieces = Pieces{};
    std::uint64_t base = 0;
    std::uint16_t e = 0;
    // Passes the extents that end at or before the wanted position; base is the stream position
    // where extent e starts. With extents of 2048 and 4096 bytes and at = 3000, e becomes 1 and
    // base 2048, which leaves 952 bytes into that extent.
    while (e < entry.Count && at >= base + entry.Extents[e].Length)
        base += entry.Extents[e++].Length;
    SectorBuffer spare{};
    while (count > 0) {
        // Reached only while bytes are still wanted, so a run that ends exactly with its second
        // piece is accepted.
        if (e >= entry.Count || pieces.Used == 2) return false;
        const Extent& extent = entry.Extents[e];
        const std::uint64_t inExtent = at - base;
        const std::uint64_t position = extent.Start + inExtent;
        const std::int64_t sector =
            extent.Sector + static_cast<std::int64_t>(position / SectorSize);
        const auto index = static_cast<std::size_t>(position % SectorSize);
        const std::uint64_t leftInExtent = extent.Length - inExtent;
        // A chunk ends at whichever comes first: the request, the sector or the extent. Forty
        // bytes from position 2030 of an extent at sector 300 become 18 bytes at index 2030 of
        // sector 300 and 22 at index 0 of sector 301.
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
        // The base moves on together with e, or the next distance into the extent would be counted
        // from the wrong start.
        if (at >= base + extent.Length) {
            base += extent.Length;
            ++e;
        }
    }
    return true;
}

// The bytes of a FID that the walk found, read again from where they stand.
bool ReadPieces(File& image, const UdfFile& file, std::uint8_t* out) {
    // Puts the pieces together in stream order. The caller's buffer must hold all of them;
    // LoadFid's callers pass one of a whole sector, the longest FID that FindInDirectory accepts.
    SectorBuffer sector{};
    std::size_t done = 0;
    for (std::uint8_t p = 0; p < file.Pieces; ++p) {
        if (!IsSet(ReadSector(image, sector, file.Sector[p]))) return false;
        std::memcpy(out + done, sector.data() + file.Index[p], file.Count[p]);
        done += file.Count[p];
    }
    return done == file.Length;
}

enum class Walk : std::uint8_t { Found, NotFound, Damaged };

// The FID in the directory whose name is the component; deleted FIDs and the parent's
// are passed over. A FID whose tag does not check ends the walk: nothing behind it can
// be trusted.
Walk FindInDirectory(File& image, const Entry& directory, const char* component, UdfFile& found) {
    // Room for the longest FID accepted below, which may lie across two sectors.
    std::uint8_t fid[SectorSize];
    std::uint8_t name[2 * MaxNameCharacters];
    std::uint64_t at = 0;
    while (at < directory.Size) {
        Pieces pieces;
        // A rest too short for the fixed part counts as damage and not as the end. Each pass moves
        // on by at least the fixed part, so the loop ends.
        if (directory.Size - at < Fid::FixedSize) return Walk::Damaged;
        if (!ReadStream(image, directory, at, fid, Fid::FixedSize, pieces)) return Walk::Damaged;
        // The fixed part is read first because it holds the two lengths that give the whole size.
        // The sum is rounded up to a multiple of 4: 47 becomes 48, and 48 stays 48.
        const std::size_t length = (Fid::FixedSize + Le16(fid + Fid::ImplementationUseLength) +
                                    fid[Fid::IdentifierLength] + 3) &
                                   ~std::size_t{3};
        // Has to come before the second read, which writes this many bytes into fid. It also keeps
        // a FID from reaching past the end of the directory.
        if (length > SectorSize || length > directory.Size - at) return Walk::Damaged;
        // Starts again at the same position, so the pieces now describe the whole FID and not just
        // its fixed part.
        if (!ReadStream(image, directory, at, fid, length, pieces)) return Walk::Damaged;
        for (std::uint8_t p = 0; p < pieces.Used; ++p) {
            // The pieces are where an edit would write later, so a FID that touches the ISO 9660
            // set is refused already here.
            if (InIsoSet(pieces.Sector[p])) return Walk::Damaged;
        }
        // The tag names the block that holds the descriptor's first byte.
        const std::int64_t block = pieces.Sector[0] - UdfBridge.PartitionStart;
        if (!UdfTagIsValid(fid, length, Tag::FileIdentifier, static_cast<std::uint32_t>(block))) {
            return Walk::Damaged;
        }
        const std::uint8_t characteristics = fid[Fid::Characteristics];
        // Looked at after the tag check, so a damaged FID ends the walk even when it is marked
        // deleted.
        if ((characteristics & (Fid::Deleted | Fid::Parent)) == 0) {
            const std::size_t nameAt = Fid::FixedSize + Le16(fid + Fid::ImplementationUseLength);
            const std::size_t characters =
                DecodeCs0(fid + nameAt, fid[Fid::IdentifierLength], name, MaxNameCharacters);
            // The comparison takes the name's size in bytes, two for each character. A name that
            // decodes to nothing is no match, and the first match ends the search.
            if (characters != 0 && JolietNameIs(name, 2 * characters, component)) {
                found.Result = UdfFind::Found;
                found.Sector = pieces.Sector;
                found.Index = pieces.Index;
                found.Count = pieces.Count;
                found.Pieces = pieces.Used;
                found.Length = static_cast<std::uint16_t>(length);
                found.Block = static_cast<std::uint32_t>(block);
                // Tells StoreFid which way to write: -1 for a directory with sectors of its own,
                // else the sector of the File Entry whose tag covers the FID.
                found.EmbeddedIn = directory.Embedded ? directory.Sector : -1;
                found.Characteristics = characteristics;
                // The next step of the path walk reads its entry through this ICB, and LinkUdfFile
                // copies it into another FID.
                std::copy_n(fid + Fid::Icb, found.Icb.size(), found.Icb.begin());
                return Walk::Found;
            }
        }
        at += length;
    }
    return Walk::NotFound;
}

// The FID read again and checked again just before it is written: the bytes the walk
// found must still be a FID.
bool LoadFid(File& image, const UdfFile& file, std::uint8_t* fid) {
    // The result is tested first, because the piece fields are filled only for a file that was
    // found. The buffer must hold file.Length bytes, which is at most one sector.
    return file.Result == UdfFind::Found && ReadPieces(image, file, fid) &&
           UdfTagIsValid(fid, file.Length, Tag::FileIdentifier, file.Block);
}

// The FID goes back in its pieces; FIDs embedded in their directory's File Entry go back
// with the whole sector, whose File Entry tag covers them.
Flag StoreFid(File& image, const UdfFile& file, std::uint8_t* fid) {
    const OwnRuleWrites udfRule;  // the checks above are the UDF edits' own
    // The caller has changed the FID by now, so its own tag is made right before any byte is
    // copied out.
    RefreshUdfTag(fid);
    if (file.EmbeddedIn >= 0) {
        SectorBuffer sector{};
        if (!IsSet(ReadSector(image, sector, file.EmbeddedIn))) return Flag::No;
        // Embedded data lies in one sector, so the first piece is the whole FID. The order
        // matters: the File Entry's CRC can cover the FID's bytes, so its tag is refreshed after
        // they are in place.
        std::memcpy(sector.data() + file.Index[0], fid, file.Length);
        RefreshUdfTag(sector.data());
        return WriteSector(image, sector, file.EmbeddedIn);
    }
    std::size_t done = 0;
    for (std::uint8_t p = 0; p < file.Pieces; ++p) {
        std::int64_t position = 0;
        // Only the FID's bytes are written here and not whole sectors, so its neighbours in the
        // directory stay as they are.
        if (!SectorPosition(file.Sector[p], file.Index[p], position) ||
            !IsSet(WriteImageBytes(image, position, fid + done, file.Count[p]))) {
            return Flag::No;
        }
        done += file.Count[p];
    }
    return Flag::Yes;
}

}  // namespace

// ---------------------------------------------------------------------------------

std::uint16_t UdfCrc(const std::uint8_t* bytes, std::size_t count) {
    // Starts at 0 and takes each byte into the upper half, top bit first, with the polynomial
    // 0x1021. The single byte 1 becomes 0x0100, reaches 0x8000 after seven shifts and gives 0x1021
    // with the eighth. No bytes give 0.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::uint8_t UdfTagChecksum(const std::uint8_t* tag) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < Tag::Size; ++i) {
        // The checksum's own byte is left out, so the result does not depend on what is stored
        // there.
        if (i != Tag::Checksum) sum += tag[i];
    }
    // The sum is kept modulo 256: 0x1F3 is stored as 0xF3.
    return static_cast<std::uint8_t>(sum);
}

bool UdfTagIsValid(const std::uint8_t* descriptor, std::size_t size, std::uint16_t identifier,
                   std::uint32_t location) {
    // Without this the subtraction below could wrap for a short buffer and let the CRC run far
    // past its end.
    if (size < Tag::Size) return false;
    const std::size_t crcLength = Le16(descriptor + Tag::DescriptorCrcLength);
    // The order of the terms matters: the CRC length is compared with the room behind the tag
    // before UdfCrc reads that many bytes. Since the location is checked too, a descriptor that is
    // intact but stands in the wrong place fails.
    return Le16(descriptor + Tag::Identifier) == identifier &&
           descriptor[Tag::Checksum] == UdfTagChecksum(descriptor) &&
           crcLength <= size - Tag::Size &&
           Le16(descriptor + Tag::DescriptorCrc) == UdfCrc(descriptor + Tag::Size, crcLength) &&
           Le32(descriptor + Tag::Location) == location;
}

void RefreshUdfTag(std::uint8_t* descriptor) {
    // The length comes from the descriptor and is not bounded here, so the tag must have passed
    // UdfTagIsValid before the edit. An edit may change the content but not this length.
    const std::size_t crcLength = Le16(descriptor + Tag::DescriptorCrcLength);
    SetLe16(descriptor + Tag::DescriptorCrc, UdfCrc(descriptor + Tag::Size, crcLength));
    // Comes last because the checksum covers the CRC's bytes, which have just changed.
    descriptor[Tag::Checksum] = UdfTagChecksum(descriptor);
}

std::size_t WriteUdfDstring(std::uint8_t* field, std::size_t width, const char* text,
                            std::size_t length) {
    // Clears the old text, so no rest of a longer name stays behind. An empty text leaves the
    // field all zeros, its length byte included.
    std::memset(field, 0, width);
    if (length == 0 || width < 2) return 0;
    bool narrow = true;
    for (std::size_t i = 0; i < length; ++i) {
        // One character above 0xFF makes the whole field 16 bits wide, even if it stands in the
        // part that is cut off below.
        if (Cp866ToUnicode[static_cast<std::uint8_t>(text[i])] > 0xFF) narrow = false;
    }
    // Two bytes are taken by the width code in front and the length at the end. A field of 32
    // bytes thus holds 30 narrow characters or 15 wide ones; longer text is cut, and the count
    // returned tells the caller how much went in.
    const std::size_t room = narrow ? width - 2 : (width - 2) / 2;
    const std::size_t count = std::min(length, room);
    field[0] = narrow ? 8 : 16;
    std::size_t at = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t c = Cp866ToUnicode[static_cast<std::uint8_t>(text[i])];
        if (!narrow) field[at++] = static_cast<std::uint8_t>(c >> 8);
        field[at++] = static_cast<std::uint8_t>(c);
    }
    // The length counts the width code: three narrow characters give 4, three wide ones 7. It
    // stands in the last byte of the field, whatever the text's length.
    field[width - 1] = static_cast<std::uint8_t>(at);
    return count;
}

std::size_t DecodeCs0(const std::uint8_t* cs0, std::size_t length, std::uint8_t* ucs2,
                      std::size_t capacity) {
    // The length includes the width code, so fewer than two bytes hold no character.
    if (length < 2) return 0;
    std::size_t count = 0;
    if (cs0[0] == 8) {
        for (std::size_t i = 1; i < length && count < capacity; ++i, ++count) {
            // The output has the high byte first, so the narrow character 0x41 becomes 00 41.
            // Capacity counts characters, and the buffer needs two bytes for each.
            ucs2[2 * count] = 0;
            ucs2[2 * count + 1] = cs0[i];
        }
    } else if (cs0[0] == 16) {
        // A single byte left over at the end is not taken as a character.
        for (std::size_t i = 1; i + 1 < length && count < capacity; i += 2, ++count) {
            ucs2[2 * count] = cs0[i];
            ucs2[2 * count + 1] = cs0[i + 1];
        }
    }
    // Stays 0 for any width code but 8 and 16, which callers treat as having no text.
    return count;
}

void ReadUdfVolumeQuietly(File& image) {
    UdfVolume& volume = UdfBridge;
    if (!IsSet(Descriptors.UdfPresent) || IsSet(volume.Read)) return;
    // Set before the attempt, so a volume that fails is not read again on the next call.
    volume.Read = Flag::Yes;
    Reason reason;
    // Read into a temporary, so a failure halfway leaves the shared volume without partial values.
    UdfVolume read;
    if (!ReadVolume(image, read, reason)) {
        // May copy an empty text: with no anchor the volume stays unusable, but there is nothing
        // to warn about.
        std::memcpy(pendingWarning, reason.Text, sizeof pendingWarning);
        return;
    }
    // The temporary replaces the whole shared volume, so the flags are set in it and the label's
    // fields are carried over; the assignment would reset them otherwise.
    read.Read = Flag::Yes;
    read.Usable = Flag::Yes;
    read.LabelPending = volume.LabelPending;
    read.LabelLength = volume.LabelLength;
    read.Label = volume.Label;
    volume = read;
}

Flag PrepareUdfVolume(File& image, File* log) {
    UdfVolume& volume = UdfBridge;
    if (!IsSet(Descriptors.UdfPresent)) return Flag::No;
    // Does nothing when an earlier call has already read the volume, but a warning left by that
    // quiet read is still due below.
    ReadUdfVolumeQuietly(image);
    if (pendingWarning[0] != '\0') {
        WarnVolume(log, pendingWarning);
        // Cleared once reported, so later edits of the same image do not repeat it.
        pendingWarning[0] = '\0';
    }
    return volume.Usable;
}

void NoteUdfVolumeLabel(File& image, File* log, const char* label, std::uint16_t length) {
    UdfVolume& volume = UdfBridge;
    // On an unusable volume the label is dropped and nothing is left pending.
    if (!IsSet(PrepareUdfVolume(image, log))) return;
    // One byte is kept back for the terminating zero, and a longer label is cut. The text is
    // copied, so the caller's buffer may go; a later call replaces the earlier label. Nothing is
    // written before WriteUdfIdentification.
    const std::uint16_t kept = std::min<std::uint16_t>(length, volume.Label.size() - 1);
    std::memcpy(volume.Label.data(), label, kept);
    volume.Label[kept] = '\0';
    volume.LabelLength = kept;
    volume.LabelPending = Flag::Yes;
}

namespace {

// The characters of a dstring field as UCS-2, for comparing two fields' texts.
std::size_t DstringText(const std::uint8_t* field, std::size_t width, std::uint8_t* ucs2) {
    const std::size_t used = field[width - 1];
    // A length that would take in its own byte cannot be right, and the field then counts as
    // empty, as one with length 0 does.
    if (used == 0 || used > width - 1) return 0;
    return DecodeCs0(field, used, ucs2, 128);
}

bool SameDstringText(const std::uint8_t* a, std::size_t aWidth, const std::uint8_t* b,
                     std::size_t bWidth) {
    // Room for the 128 characters DstringText may decode, at two bytes each.
    std::uint8_t x[256];
    std::uint8_t y[256];
    const std::size_t m = DstringText(a, aWidth, x);
    const std::size_t n = DstringText(b, bWidth, y);
    // Decoded texts are compared and not raw fields, so fields of different widths, or one narrow
    // and one wide, can still be the same. Two empty fields are equal too.
    return m == n && std::memcmp(x, y, 2 * m) == 0;
}

// Sector is where the descriptor stands and Location what its tag must say. They agree for the
// volume descriptors but differ for the file set, whose tag counts from the partition's start.
struct Rewrite {
    const char* Descriptor;
    std::int64_t Sector;
    std::uint16_t Identifier;
    std::uint32_t Location;
};

}  // namespace

ResultCode WriteUdfIdentification(File& image, File* log) {
    UdfVolume& volume = UdfBridge;
    // Without a noted label, or when it has been written already, the call changes nothing and
    // succeeds.
    if (!IsSet(volume.LabelPending) || !IsSet(volume.Usable)) return ResultCode::Ok;
    const Rewrite rewrites[] = {
        {"Primary Volume Descriptor", volume.PrimarySector[0], Tag::PrimaryVolume,
         volume.PrimarySector[0]},
        {"Primary Volume Descriptor", volume.PrimarySector[1], Tag::PrimaryVolume,
         volume.PrimarySector[1]},
        {"Logical Volume Descriptor", volume.LogicalSector[0], Tag::LogicalVolume,
         volume.LogicalSector[0]},
        {"Logical Volume Descriptor", volume.LogicalSector[1], Tag::LogicalVolume,
         volume.LogicalSector[1]},
        {"LV Info Descriptor", volume.InfoSector[0], Tag::ImplementationUse, volume.InfoSector[0]},
        {"LV Info Descriptor", volume.InfoSector[1], Tag::ImplementationUse, volume.InfoSector[1]},
        {"File Set Descriptor", BlockSector(volume.FileSetBlock), Tag::FileSet,
         volume.FileSetBlock},
    };
    // Every descriptor is read and checked again before the first is written.
    SectorBuffer sectors[std::size(rewrites)];
    for (std::size_t k = 0; k < std::size(rewrites); ++k) {
        const Rewrite& r = rewrites[k];
        // Location 0 marks a descriptor missing from its sequence. For the file set it is an
        // ordinary block, the first of the partition, so that one is not skipped.
        if (r.Location == 0 && r.Identifier != Tag::FileSet) continue;
        if (!IsSet(ReadSector(image, sectors[k], r.Sector)) ||
            !UdfTagIsValid(sectors[k].data(), SectorSize, r.Identifier, r.Location)) {
            // Reached before the first write, so the descriptors all keep the old label together.
            // The edit is given up with a warning and not treated as an error.
            WarnVolume(log, "a descriptor changed before it was written");
            return ResultCode::Ok;
        }
    }
    Log(log, "*** Writing UDF Descriptors:\n\n");
    const OwnRuleWrites udfRule;  // the descriptors' own sectors, checked above
    const char* label = volume.Label.data();
    const std::size_t length = volume.LabelLength;
    for (std::size_t k = 0; k < std::size(rewrites); ++k) {
        const Rewrite& r = rewrites[k];
        // Must match the condition in the first loop: a buffer skipped there was never filled.
        if (r.Location == 0 && r.Identifier != Tag::FileSet) continue;
        std::uint8_t* d = sectors[k].data();
        struct Field {
            const char* Name;
            std::size_t Offset, Width;
        };
        Field fields[2] = {};
        std::size_t count = 1;
        switch (r.Identifier) {
            case Tag::PrimaryVolume:
                fields[0] = {"Volume Identifier", UdfPvd::VolumeIdentifier,
                             UdfPvd::VolumeIdentifierSize};
                break;
            case Tag::LogicalVolume:
                fields[0] = {"Logical Volume Identifier", Lvd::LogicalVolumeIdentifier,
                             Lvd::LogicalVolumeIdentifierSize};
                break;
            case Tag::ImplementationUse:
                fields[0] = {"Logical Volume Identifier", Iuvd::LogicalVolumeIdentifier,
                             Iuvd::LogicalVolumeIdentifierSize};
                break;
            default:
                fields[0] = {"Logical Volume Identifier", Fsd::LogicalVolumeIdentifier,
                             Fsd::LogicalVolumeIdentifierSize};
                // The file set's own name follows the label only where it was the label.
                if (SameDstringText(d + Fsd::FileSetIdentifier, Fsd::FileSetIdentifierSize,
                                    d + Fsd::LogicalVolumeIdentifier,
                                    Fsd::LogicalVolumeIdentifierSize)) {
                    // Decided before either field is written; with the new label already in place
                    // the comparison would no longer tell what the old names were.
                    fields[1] = {"File Set Identifier", Fsd::FileSetIdentifier,
                                 Fsd::FileSetIdentifierSize};
                    count = 2;
                }
                break;
        }
        for (std::size_t f = 0; f < count; ++f) {
            // Each field has its own width and may cut the label at a different place, so the log
            // shows as many characters as went in.
            const std::size_t written =
                WriteUdfDstring(d + fields[f].Offset, fields[f].Width, label, length);
            Log(log, "%s in sector %" PRId64 ": %s '%.*s'\n", r.Descriptor, r.Sector,
                fields[f].Name, static_cast<int>(written), label);
        }
        // After both fields, as the CRC has to take in each change.
        RefreshUdfTag(d);
        if (!IsSet(WriteSector(image, sectors[k], r.Sector))) return ResultCode::UpdateFailed;
    }
    Log(log, "\n");
    // Cleared after the last write; a failed write returns earlier and leaves the label pending.
    volume.LabelPending = Flag::No;
    return ResultCode::Ok;
}

UdfFile LookupUdfFile(File& image, File* log, const char* path, std::uint32_t isoExtent) {
    UdfFile file;
    if (!IsSet(PrepareUdfVolume(image, log))) return file;
    const char* reason = nullptr;
    Entry entry;
    // Separators as in the other trees.
    const char* p = PathWithoutLeadingSeparator(path);
    std::uint8_t icb[16];
    std::copy(UdfBridge.RootIcb.begin(), UdfBridge.RootIcb.end(), icb);
    char component[ComponentSize];
    // Preset for the loop, where a plain break means not found: an empty or too long component, or
    // a file in the middle of the path. An empty path ends the same way.
    file.Result = UdfFind::NotFound;
    while (*p != '\0') {
        const char* rest = nullptr;
        const std::size_t length = PathComponentAt(p, rest);
        if (length == 0 || length >= ComponentSize) break;
        std::memcpy(component, p, length);
        component[length] = '\0';
        // The entry is the directory to search, at first the root and then what the previous
        // component led to.
        if (ReadEntry(image, icb, entry) != EntryRead::Ok) {
            file.Result = UdfFind::Damaged;
            break;
        }
        if (!entry.Directory) break;  // a file where the path goes on
        UdfFile found;
        const Walk walk = FindInDirectory(image, entry, component, found);
        if (walk != Walk::Found) {
            file.Result = walk == Walk::Damaged ? UdfFind::Damaged : UdfFind::NotFound;
            break;
        }
        // Copied before the end of the path is tested, since either the next pass or the target
        // check below reads the entry through it.
        std::copy(found.Icb.begin(), found.Icb.end(), icb);
        p = rest;
        if (*p == '\0') {
            // The same file as the ISO 9660 record's: its data begins where that extent does.
            Entry target;
            // The directory bit in the FID and the type in the File Entry must tell the same; a
            // mismatch counts as damage.
            if (ReadEntry(image, icb, target) != EntryRead::Ok ||
                target.Directory != ((found.Characteristics & Fid::Directory) != 0)) {
                file.Result = UdfFind::Damaged;
            } else if (!target.Directory && !target.Embedded && target.Count == 0 &&
                       target.Size == 0) {
                // An empty file has no data to compare; mastering tools give its ISO 9660
                // record an extent of its own choosing.
                file = found;
            } else if (target.Embedded || target.Count == 0 ||
                       target.Extents[0].Sector != std::int64_t{isoExtent}) {
                // Embedded data has no extent of its own to compare, so it cannot be shown to be
                // the same file and is refused like a different start sector.
                file.Result = UdfFind::OtherFile;
            } else {
                // Takes over the position, the ICB and the result Found in one step. Until here
                // file held the result alone, so a failed lookup hands out no position.
                file = found;
            }
        }
    }
    switch (file.Result) {
        case UdfFind::NotFound:
            reason = "not found there";
            break;
        case UdfFind::OtherFile:
            reason = "another file there";
            break;
        case UdfFind::Damaged:
            reason = "a damaged directory";
            break;
        default:
            break;
    }
    // Reported once here; the edits stay silent for a file that was not found.
    if (reason != nullptr) WarnEntry(log, path, reason);
    return file;
}

ResultCode RemoveUdfFile(File& image, File* log, const char* path, const UdfFile& file) {
    if (file.Result != UdfFind::Found) return ResultCode::Ok;
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, file, fid)) {
        WarnEntry(log, path, "its identifier changed before it was written");
        return ResultCode::Ok;
    }
    // Sets one flag and leaves the name, the ICB and the data as they are. FindInDirectory passes
    // the name over from then on.
    fid[Fid::Characteristics] |= Fid::Deleted;
    // The file was found and its FID checked, so a failure here is a real write error and is
    // returned, unlike the cases above that end with a warning.
    if (!IsSet(StoreFid(image, file, fid))) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " marked deleted\n", file.Sector[0]);
    return ResultCode::Ok;
}

ResultCode LinkUdfFile(File& image, File* log, const char* namePath, const UdfFile& name,
                       const char* targetPath, const UdfFile& target) {
    if (name.Result != UdfFind::Found || target.Result != UdfFind::Found) return ResultCode::Ok;
    // The exclusive or leaves the directory bit set only when the two differ. This must be
    // refused, since the name keeps its own characteristics and would contradict the entry it
    // points at.
    if (((name.Characteristics ^ target.Characteristics) & Fid::Directory) != 0) {
        WarnEntry(log, namePath, "a link between a file and a directory");
        return ResultCode::Ok;
    }
    std::uint8_t fid[SectorSize];
    if (!LoadFid(image, name, fid)) {
        WarnEntry(log, namePath, "its identifier changed before it was written");
        return ResultCode::Ok;
    }
    // Afterwards both names lead to the same File Entry. The target's FID is not touched, and in
    // this one nothing but the ICB and the tag's sums changes.
    std::copy(target.Icb.begin(), target.Icb.end(), fid + Fid::Icb);
    if (!IsSet(StoreFid(image, name, fid))) return ResultCode::UpdateFailed;
    Log(log, "UDF File Identifier in sector %" PRId64 " takes the ICB of '%s'\n", name.Sector[0],
        targetPath);
    return ResultCode::Ok;
}

}  // namespace varnokt
