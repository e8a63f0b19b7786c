#pragma once

// The two records that live for the whole run, and the directory record layout that
// the lookups and the edits share.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/Bytes.h"
#include "core/ResultCode.h"

namespace varnokt {

struct ImageGeometry {
    std::int64_t Offset = -1;          // file position of byte 0 of logical sector 0
    std::uint32_t BytesPerSector = 0;  // distance between two logical sectors; 0 until found
};

// What the UDF edits need of a bridge's volume, read and verified once, when the first
// edit asks for it. Sectors are logical sectors; 0 stands for a descriptor that is not
// there.
struct UdfVolume {
    Flag Read = Flag::No;    // the volume has been read (or found unusable)
    Flag Usable = Flag::No;  // every tag checked, every field bounded: the edits may write
    std::uint32_t PartitionStart = 0;   // sector of logical block 0
    std::uint32_t PartitionLength = 0;  // in blocks
    // Index 0 the main, 1 the reserve volume descriptor sequence.
    std::array<std::uint32_t, 2> PrimarySector{};
    std::array<std::uint32_t, 2> LogicalSector{};
    std::array<std::uint32_t, 2> InfoSector{};  // the implementation use descriptor with LV Info
    std::uint32_t FileSetBlock = 0;
    std::array<std::uint8_t, 16> RootIcb{};  // long_ad of the root directory's File Entry
    // The VolumeLabel that [Identification] gives the UDF descriptors as well.
    Flag LabelPending = Flag::No;
    std::uint16_t LabelLength = 0;
    std::array<char, 33> Label{};
};
// Supplementary and enhanced descriptors other than the Joliet one, at most this many:
// a set with more is refused as unusable, since the write-back would lose them.
inline constexpr std::size_t MaxKeptDescriptors = 8;

struct DescriptorSet {
    SectorBuffer Primary{};
    SectorBuffer Joliet{};
    SectorBuffer BootRecord{};
    SectorBuffer Terminator{};
    std::uint8_t DescriptorCount = 0;  // sectors read from 16 on; the write-back rewrites them
    Flag HasPrimary = Flag::No;
    Flag HasJoliet = Flag::No;
    Flag HasBootRecord = Flag::No;
    Flag HasTerminator = Flag::No;
    Flag UdfPresent = Flag::No;
    // The terminator was made up because the image had none (it may then be given up).
    Flag CreatedTerminator = Flag::No;
    UdfVolume Udf;
    // Written back unchanged, in the order read, behind the Joliet descriptor.
    std::array<SectorBuffer, MaxKeptDescriptors> Kept{};
    std::uint8_t KeptCount = 0;
    // Terminators read: those past the first stay terminators on writing back, as far as
    // the set has room left for them.
    std::uint8_t TerminatorCount = 0;
};

extern ImageGeometry Geometry;     // defined in Geometry.cpp
extern DescriptorSet Descriptors;  // defined in Descriptors.cpp

// Both records back to their initial state: the driver at start, fixtures in SetUp.
void ResetRunState();

// Volume descriptor fields, at the offsets ISO 9660 gives them.
namespace Vd {
inline constexpr std::size_t Type = 0;
inline constexpr std::size_t Identifier = 1;  // "CD001"
inline constexpr std::size_t Version = 6;
inline constexpr std::size_t EscapeSequences = 88;    // 32 bytes; Joliet's three come first
inline constexpr std::size_t RootRecord = 156;        // 34 bytes
inline constexpr std::size_t BootCatalogSector = 71;  // boot record only, 32-bit little-endian
inline constexpr std::uint8_t TypeBootRecord = 0, TypePrimary = 1, TypeSupplementary = 2,
                              TypeTerminator = 255;
// A supplementary descriptor of version 2 is the enhanced descriptor of ISO 9660:1999.
inline constexpr std::uint8_t VersionStandard = 1, VersionEnhanced = 2;
}  // namespace Vd

// Directory record, fixed part.
namespace Dr {
inline constexpr std::size_t RecordLength = 0;
inline constexpr std::size_t ExtAttrLength = 1;
inline constexpr std::size_t ExtentLocation = 2;  // both-endian 32
inline constexpr std::size_t DataLength = 10;     // both-endian 32
inline constexpr std::size_t RecordingTime = 18;  // 7 bytes
inline constexpr std::size_t FileFlags = 25;
inline constexpr std::size_t FileUnitSize = 26;
inline constexpr std::size_t InterleaveGap = 27;
inline constexpr std::size_t VolumeSequenceNumber = 28;  // both-endian 16
inline constexpr std::size_t NameLength = 32;
inline constexpr std::size_t FixedSize = 33;
inline constexpr std::uint8_t DirectoryFlag = 0x02;
}  // namespace Dr
static_assert(Dr::VolumeSequenceNumber + 4 == Dr::NameLength);

// The 33-byte fixed part of a directory record, as it stands in the image.
struct DirectoryRecord {
    std::array<std::uint8_t, Dr::FixedSize> Bytes{};

    [[nodiscard]] std::uint32_t ExtentLocation() const { return Le32At<Dr::ExtentLocation>(Bytes); }
    [[nodiscard]] std::uint32_t DataLength() const { return Le32At<Dr::DataLength>(Bytes); }
    [[nodiscard]] std::uint8_t NameLength() const { return Bytes[Dr::NameLength]; }
    [[nodiscard]] bool IsDirectory() const {
        return (Bytes[Dr::FileFlags] & Dr::DirectoryFlag) != 0;
    }
};

}  // namespace varnokt
