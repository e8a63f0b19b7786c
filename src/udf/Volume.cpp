#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "UdfIndex.h"
#include "UdfInternal.h"
#include "sectors/Sectors.h"
#include "text/Text.h"

namespace varnokt {

// constinit demands initialization at compile time, so the state is valid before any dynamic
// initializer runs.
constinit UdfLayer UdfState;

void UdfLayer::Reset() {
    ListenForUdfIndex();
    Bridge = UdfVolume{};
    IsoSet = UdfSectors{};
    PendingWarning[0] = '\0';
    ForgetUdfIndex();
}

void ResetUdf() {
    UdfState.Reset();
}

void WarnVolume(File* log, const char* reason) {
    Warn(log, "*** Warning: UDF tree left as it is: %s\n\n", reason);
}

void WarnEntry(File* log, const char* path, const char* reason) {
    Warn(log, "*** Warning: UDF tree left as it is for %s: %s\n\n", path, reason);
}

bool InIsoSet(std::int64_t sector) {
    const UdfSectors& set = UdfState.IsoSet;
    return sector >= set.First && sector < std::int64_t{set.First} + set.Count;
}

// Valid only once the volume has been read, since it adds the stored partition start. The sum is
// made in 64 bits: a start of 257 and block 2 give sector 259.
std::int64_t BlockSector(std::uint32_t block) {
    return std::int64_t{UdfState.Bridge.PartitionStart} + block;
}

namespace {

// A volume descriptor sequence is 16 sectors on every image seen; a longer extent is
// read this far and no further.
inline constexpr std::uint32_t MaxSequenceSectors = 64;
// The highest revision whose structures are known here.
inline constexpr std::uint16_t MaxUdfRevision = 0x0201;

// A regid's identifier: the text, then zeros or nothing up to its 23 bytes.
bool RegidIs(const std::uint8_t* regid, const char* identifier) {
    // The identifier must have at most 23 characters. The byte behind a shorter one has to be
    // zero, so "+NSR02" does not match a longer name that begins with it; at 23 there is no such
    // byte, as the suffix follows directly.
    const std::size_t n = std::strlen(identifier);
    return std::memcmp(regid + Regid::Identifier, identifier, n) == 0 &&
           (n == 23 || regid[Regid::Identifier + n] == 0);
}

// ---------------------------------------------------------------------------------
// The volume.

struct Sequence {
    // Sector numbers of the descriptors found, 0 for one that was not. ReadVolume insists on three
    // of them in the main sequence, while Info and the whole reserve sequence may be absent.
    std::uint32_t Primary = 0, Logical = 0, Info = 0, Partition = 0;
};

// Why the volume cannot be edited, in a buffer of the reader: one line of the warning.
struct Reason {
    char Text[96] = {};
};

// A descriptor sector of the sequence; the identifier is whatever its tag says, checked
// with everything else.
bool ReadSequence(File& image, std::uint32_t location, std::uint32_t length, Sequence& sequence,
                  Reason& reason) {
    // The length is in bytes and a partial last sector is dropped. With sectors of 2048 bytes, a
    // length of 32768 gives 16 and one of 2047 gives 0, which is refused.
    const std::uint32_t count = std::min<std::uint32_t>(length / SectorSize, MaxSequenceSectors);
    if (count == 0) {
        std::snprintf(reason.Text, sizeof reason.Text,
                      "a volume descriptor sequence at sector %" PRIu32, location);
        return false;
    }
    SectorBuffer sector{};
    for (std::uint32_t k = 0; k < count; ++k) {
        // Unsigned addition may wrap past 0xFFFFFFFF to a low sector; the comparison n < location
        // below catches that before anything is read.
        const std::uint32_t n = location + k;
        if (InIsoSet(n)) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a volume descriptor sequence at sector %" PRIu32, location);
            return false;
        }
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
        // The tag is checked against n as well, so a descriptor copied from another sector is not
        // taken for one that belongs here.
        if (!UdfTagIsValid(sector.data(), SectorSize, id, n)) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a bad descriptor tag in sector %" PRIu32, n);
            return false;
        }
        // Stays null for descriptors that are accepted but not remembered, such as unallocated
        // space or an implementation use descriptor other than LV Info.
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
                // Ends the loop from inside the switch: slot is null, so the continue below runs
                // and the loop condition then fails.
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
    return true;
}

// The anchor at sector 256, else at the last sector or 256 before it. No sector that
// even claims to be an anchor: there is no UDF volume to edit (an image with only the
// "BEA01" descriptor), which is no reason for a warning.
enum class AnchorFind : std::uint8_t { Found, None, Damaged };

AnchorFind FindAnchor(File& image, SectorBuffer& anchor, Reason& reason) {
    std::uint32_t places[3] = {};
    AnchorPlaces(image, places);
    AnchorFind result = AnchorFind::None;
    for (const std::uint32_t n : places) {
        // 0 where there is no such place; the ISO 9660 set is never one.
        if (n == 0 || InIsoSet(n) || !IsSet(ReadSector(image, anchor, n))) continue;
        if (UdfTagIsValid(anchor.data(), SectorSize, Tag::AnchorPointer, n))
            return AnchorFind::Found;
        if (Le16(anchor.data() + Tag::Identifier) == Tag::AnchorPointer &&
            result == AnchorFind::None) {
            std::snprintf(reason.Text, sizeof reason.Text,
                          "a bad descriptor tag in sector %" PRIu32, n);
            result = AnchorFind::Damaged;
        }
    }
    return result;
}

bool RevisionIsKnown(const std::uint8_t* domain, Reason& reason) {
    if (!RegidIs(domain, "*OSTA UDF Compliant")) {
        std::snprintf(reason.Text, sizeof reason.Text, "not an OSTA UDF domain");
        return false;
    }
    // The revision is binary-coded decimal: 0x0150 is 1.50 and passes, 0x0250 is above 0x0201 and
    // is reported as 2.50.
    const std::uint16_t revision = Le16(domain + Regid::Suffix);
    if (revision > MaxUdfRevision) {
        std::snprintf(reason.Text, sizeof reason.Text, "UDF revision %x.%02x", revision >> 8,
                      revision & 0xFFu);
        return false;
    }
    return true;
}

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
    if (!IsSet(ReadSector(image, lvd, main.Logical)) ||
        !IsSet(ReadSector(image, pd, main.Partition))) {
        std::snprintf(reason.Text, sizeof reason.Text, "a descriptor cannot be read");
        return false;
    }
    const std::uint32_t blockSize = Le32(lvd.data() + Lvd::LogicalBlockSize);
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
    if (maps != 1 || mapBytes != Lvd::MapType1Length) {
        std::snprintf(reason.Text, sizeof reason.Text, "%" PRIu32 " partition maps", maps);
        return false;
    }
    if (Le16(map + Lvd::MapPartitionNumber) != Le16(pd.data() + Pd::PartitionNumber) ||
        !(RegidIs(pd.data() + Pd::PartitionContents, "+NSR02") ||
          RegidIs(pd.data() + Pd::PartitionContents, "+NSR03"))) {
        std::snprintf(reason.Text, sizeof reason.Text, "no partition for the partition map");
        return false;
    }
    volume.PartitionStart = Le32(pd.data() + Pd::StartingLocation);
    volume.PartitionLength = Le32(pd.data() + Pd::Length);
    if (volume.PartitionLength == 0 ||
        std::uint64_t{volume.PartitionStart} + volume.PartitionLength > 0xFFFFFFFFu) {
        std::snprintf(reason.Text, sizeof reason.Text, "a partition at sector %" PRIu32,
                      volume.PartitionStart);
        return false;
    }

    // The file set descriptor, in the partition.
    const std::uint8_t* fsdAd = lvd.data() + Lvd::ContentsUse;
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
    volume.FileSetBlock = fsdBlock;
    std::copy_n(fsd.begin() + Fsd::RootDirectory, volume.RootIcb.size(), volume.RootIcb.begin());
    volume.PrimarySector = {main.Primary, reserve.Primary};
    volume.LogicalSector = {main.Logical, reserve.Logical};
    volume.InfoSector = {main.Info, reserve.Info};
    // The volume's own descriptors, which no ISO 9660 edit may write.
    const auto sequence = [&anchor](std::size_t extent) {
        return UdfSectors{
            Le32(anchor.data() + extent + Ad::Location),
            std::min<std::uint32_t>(Le32(anchor.data() + extent + Ad::Length) / SectorSize,
                                    MaxSequenceSectors)};
    };
    volume.DescriptorSectors = {UdfSectors{Le32(anchor.data() + Tag::Location), 1},
                                sequence(Avdp::MainSequence), sequence(Avdp::ReserveSequence),
                                UdfSectors{volume.PartitionStart + fsdBlock, 1}};
    return true;
}

}  // namespace

void AnchorPlaces(File& image, std::uint32_t (&places)[3]) {
    places[0] = AnchorSector;
    places[1] = 0;
    places[2] = 0;
    std::int64_t length = 0;
    if (!FileLength(image, length) || length <= Geometry.Offset || Geometry.BytesPerSector == 0)
        return;
    const std::int64_t sectors = (length - Geometry.Offset) / Geometry.BytesPerSector;
    if (sectors > 1 && sectors - 1 <= 0xFFFFFFFF) {
        places[1] = static_cast<std::uint32_t>(sectors - 1);
        if (places[1] > AnchorSector) places[2] = places[1] - AnchorSector;
    }
}

void ReadUdfVolume(File& image, UdfSectors isoSet) {
    UdfVolume& volume = UdfState.Bridge;
    if (IsSet(volume.Read)) return;
    UdfState.IsoSet = isoSet;
    Reason reason;
    UdfVolume read;
    if (ReadVolume(image, read, reason)) {
        read.Usable = Flag::Yes;
    } else {
        read = UdfVolume{};
        std::memcpy(UdfState.PendingWarning.data(), reason.Text, UdfState.PendingWarning.size());
    }
    read.Read = Flag::Yes;
    volume = read;
}

Flag PrepareUdfVolume(File* log) {
    if (UdfState.PendingWarning[0] != '\0') {
        WarnVolume(log, UdfState.PendingWarning.data());
        UdfState.PendingWarning[0] = '\0';
    }
    return UdfState.Bridge.Usable;
}

void NoteUdfVolumeLabel(File* log, const char* label, std::uint16_t length) {
    UdfVolume& volume = UdfState.Bridge;
    if (!IsSet(PrepareUdfVolume(log))) return;
    const std::uint16_t kept = std::min<std::uint16_t>(length, volume.Label.size() - 1);
    std::memcpy(volume.Label.data(), label, kept);
    volume.Label[kept] = '\0';
    volume.LabelLength = kept;
    volume.LabelPending = Flag::Yes;
}

namespace {

// Sector is where the descriptor is read and written, Location what its tag must say. They differ
// for the file set descriptor: at block 0 of a partition that starts at sector 257 they are 257
// and 0.
struct Rewrite {
    const char* Descriptor;
    std::int64_t Sector;
    std::uint16_t Identifier;
    std::uint32_t Location;
};

}  // namespace

// Works in two passes over one table: read and check everything, then change and write. Having
// nothing pending counts as success, and so does a failed check, which only warns and leaves the
// UDF side untouched.
ResultCode WriteUdfIdentification(File& image, File* log) {
    UdfVolume& volume = UdfState.Bridge;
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
        // A location of 0 marks a descriptor the volume does not have, such as a reserve copy. The
        // file set is exempt because block 0 is a real place for it. The second loop must skip by
        // the same test, or it would write a buffer that was never read.
        if (r.Location == 0 && r.Identifier != Tag::FileSet) continue;
        if (!IsSet(ReadSector(image, sectors[k], r.Sector)) ||
            !UdfTagIsValid(sectors[k].data(), SectorSize, r.Identifier, r.Location)) {
            WarnVolume(log, "a descriptor changed before it was written");
            return ResultCode::Ok;
        }
    }
    Log(log, "*** Writing UDF Descriptors:\n\n");
    // ReadVolume protected these very sectors, so this object has to stay in scope for as long as
    // the loop below writes.
    const OwnRuleWrites udfRule;  // the descriptors' own sectors, checked above
    const char* label = volume.Label.data();
    const std::size_t length = volume.LabelLength;
    for (std::size_t k = 0; k < std::size(rewrites); ++k) {
        const Rewrite& r = rewrites[k];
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
                    // The comparison has to come before the writing loop, which overwrites the old
                    // label it is compared with.
                    fields[1] = {"File Set Identifier", Fsd::FileSetIdentifier,
                                 Fsd::FileSetIdentifierSize};
                    count = 2;
                }
                break;
        }
        for (std::size_t f = 0; f < count; ++f) {
            // The fields differ in width, 32 bytes in the primary descriptor and 128 in the
            // logical one, so a long label may be cut in one and not in the other. The log shows
            // as many characters as were written.
            const std::size_t written =
                WriteUdfDstring(d + fields[f].Offset, fields[f].Width, label, length);
            Log(log, "%s in sector %" PRId64 ": %s '%.*s'\n", r.Descriptor, r.Sector,
                fields[f].Name, static_cast<int>(written), label);
        }
        // Must follow the last field change and precede the write: the tag covers the descriptor's
        // bytes with a CRC, and a stale one would fail the check at the next read.
        RefreshUdfTag(d);
        // A failure here leaves the descriptors before this one with the new label and
        // LabelPending still set.
        if (!IsSet(WriteSector(image, sectors[k], r.Sector))) return ResultCode::UpdateFailed;
    }
    Log(log, "\n");
    // Cleared only after the last write succeeded; a further call then does nothing until another
    // label is noted.
    volume.LabelPending = Flag::No;
    return ResultCode::Ok;
}

}  // namespace varnokt
