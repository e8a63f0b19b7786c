#pragma once

// The UDF structures of a bridge image (ECMA-167 with the OSTA UDF additions), at the
// offsets the standards give them. The code that walks them is in Udf.cpp.

#include <cstddef>
#include <cstdint>

namespace varnokt {

// The 16-byte tag in front of every descriptor.
namespace Tag {
inline constexpr std::size_t Identifier = 0;  // 16
inline constexpr std::size_t DescriptorVersion = 2;
inline constexpr std::size_t Checksum = 4;  // of bytes 0 to 3 and 5 to 15
inline constexpr std::size_t SerialNumber = 6;
inline constexpr std::size_t DescriptorCrc = 8;
inline constexpr std::size_t DescriptorCrcLength = 10;  // bytes covered behind the tag
inline constexpr std::size_t Location = 12;             // 32: where the descriptor stands
inline constexpr std::size_t Size = 16;
inline constexpr std::uint16_t PrimaryVolume = 1, AnchorPointer = 2, VolumePointer = 3,
                               ImplementationUse = 4, Partition = 5, LogicalVolume = 6,
                               UnallocatedSpace = 7, Terminating = 8, Integrity = 9, FileSet = 256,
                               FileIdentifier = 257, FileEntry = 261, SpaceBitmap = 264,
                               ExtendedFileEntry = 266;
}  // namespace Tag
static_assert(Tag::Location + 4 == Tag::Size);

// extent_ad, long_ad and short_ad.
namespace Ad {
inline constexpr std::size_t Length = 0;  // 32; the top two bits of an allocation are its type
inline constexpr std::size_t Location = 4;
inline constexpr std::size_t Partition = 8;  // long_ad: partition reference number, 16
inline constexpr std::size_t ShortSize = 8, LongSize = 16;
// A long_ad's implementation use: flags (16), then the low half of the unique ID of the
// File Entry it points at.
inline constexpr std::size_t UniqueId = 12;
inline constexpr std::uint32_t LengthMask = 0x3FFFFFFF;
inline constexpr std::uint32_t Recorded = 0;    // type: allocated and recorded
inline constexpr std::uint32_t NextExtent = 3;  // type: the allocation descriptors go on elsewhere
}  // namespace Ad

// regid: a flags byte, the identifier, and its suffix.
namespace Regid {
inline constexpr std::size_t Identifier = 1;  // 23 bytes
inline constexpr std::size_t Suffix = 24;     // 8; a domain's UDF revision, 16, first
inline constexpr std::size_t Size = 32;
}  // namespace Regid
static_assert(Regid::Suffix + 8 == Regid::Size);

// Anchor volume descriptor pointer.
namespace Avdp {
inline constexpr std::size_t MainSequence = 16;     // extent_ad
inline constexpr std::size_t ReserveSequence = 24;  // extent_ad
}  // namespace Avdp

// The volume descriptors that share the sequence number at byte 16.
namespace UdfPvd {
inline constexpr std::size_t VolumeIdentifier = 24;  // dstring[32]
inline constexpr std::size_t VolumeIdentifierSize = 32;
inline constexpr std::size_t VolumeSequenceNumber = 56;
}  // namespace UdfPvd
static_assert(UdfPvd::VolumeIdentifier + UdfPvd::VolumeIdentifierSize ==
              UdfPvd::VolumeSequenceNumber);

namespace Iuvd {
inline constexpr std::size_t ImplementationIdentifier = 20;  // regid, "*UDF LV Info"
inline constexpr std::size_t ImplementationUse = 52;
// LV Info inside the implementation use: the character set, then the identifier.
inline constexpr std::size_t LogicalVolumeIdentifier = ImplementationUse + 64;  // dstring[128]
inline constexpr std::size_t LogicalVolumeIdentifierSize = 128;
}  // namespace Iuvd
static_assert(Iuvd::ImplementationIdentifier + Regid::Size == Iuvd::ImplementationUse);
static_assert(Iuvd::LogicalVolumeIdentifier == 116);

namespace Pd {
inline constexpr std::size_t PartitionNumber = 22;    // 16
inline constexpr std::size_t PartitionContents = 24;  // regid, "+NSR02" or "+NSR03"
inline constexpr std::size_t AccessType = 184;
inline constexpr std::size_t StartingLocation = 188;  // sector of logical block 0
inline constexpr std::size_t Length = 192;            // in blocks
// The partition header descriptor in the contents use: short_ads of the unallocated
// space table and bitmap first.
inline constexpr std::size_t UnallocatedTable = 56;
inline constexpr std::size_t UnallocatedBitmap = 64;
}  // namespace Pd
static_assert(Pd::PartitionContents + Regid::Size + 128 == Pd::AccessType);

namespace Lvd {
inline constexpr std::size_t LogicalVolumeIdentifier = 84;  // dstring[128]
inline constexpr std::size_t LogicalVolumeIdentifierSize = 128;
inline constexpr std::size_t LogicalBlockSize = 212;
inline constexpr std::size_t DomainIdentifier = 216;  // regid, "*OSTA UDF Compliant"
inline constexpr std::size_t ContentsUse = 248;       // long_ad of the file set descriptor
inline constexpr std::size_t MapTableLength = 264;
inline constexpr std::size_t PartitionMapCount = 268;
inline constexpr std::size_t IntegritySequence = 432;  // extent_ad
inline constexpr std::size_t PartitionMaps = 440;
inline constexpr std::uint8_t MapType1 = 1, MapType1Length = 6;
// A type 1 map: type, length, volume sequence number (16), partition number (16).
inline constexpr std::size_t MapPartitionNumber = 4;
}  // namespace Lvd
static_assert(Lvd::LogicalVolumeIdentifier + Lvd::LogicalVolumeIdentifierSize ==
              Lvd::LogicalBlockSize);
static_assert(Lvd::DomainIdentifier + Regid::Size == Lvd::ContentsUse);
static_assert(Lvd::IntegritySequence + 8 == Lvd::PartitionMaps);

// Logical volume integrity descriptor: behind the tables of N partitions, the
// implementation use with the counts of files and directories.
namespace Lvid {
inline constexpr std::size_t RecordingTime = 16;  // timestamp
inline constexpr std::size_t IntegrityType = 28;
inline constexpr std::size_t NextExtent = 32;    // extent_ad
inline constexpr std::size_t NextUniqueId = 40;  // 64, the logical volume header descriptor's
inline constexpr std::size_t PartitionCount = 72;
inline constexpr std::size_t ImplementationUseLength = 76;
inline constexpr std::size_t FreeSpaceTable = 80;  // N 32-bit values, then the size table
// In the implementation use, behind its regid.
inline constexpr std::size_t NumberOfFiles = 32;
inline constexpr std::size_t NumberOfDirectories = 36;
}  // namespace Lvid
static_assert(Lvid::NextExtent + 8 == Lvid::NextUniqueId);
static_assert(Lvid::NextUniqueId + 32 == Lvid::PartitionCount);

// Space bitmap descriptor: a bit a block, 1 for unallocated.
namespace Sbd {
inline constexpr std::size_t NumberOfBits = 16;
inline constexpr std::size_t NumberOfBytes = 20;
inline constexpr std::size_t Bitmap = 24;
}  // namespace Sbd
static_assert(Sbd::NumberOfBytes + 4 == Sbd::Bitmap);

inline constexpr std::size_t TimestampSize = 12;

namespace Fsd {
inline constexpr std::size_t LogicalVolumeIdentifier = 112;  // dstring[128]
inline constexpr std::size_t LogicalVolumeIdentifierSize = 128;
inline constexpr std::size_t FileSetIdentifier = 304;  // dstring[32]
inline constexpr std::size_t FileSetIdentifierSize = 32;
inline constexpr std::size_t RootDirectory = 400;  // long_ad
inline constexpr std::size_t DomainIdentifier = 416;
}  // namespace Fsd
static_assert(Fsd::LogicalVolumeIdentifier + Fsd::LogicalVolumeIdentifierSize + 64 ==
              Fsd::FileSetIdentifier);
static_assert(Fsd::FileSetIdentifier + 3 * 32 == Fsd::RootDirectory);

// File Entry and Extended File Entry: the ICB tag, then fields that differ in place.
namespace Fe {
inline constexpr std::size_t StrategyType = 20;  // ICB tag, 16
inline constexpr std::size_t FileType = 27;
inline constexpr std::size_t MaxEntries = 24;  // ICB tag, 16
inline constexpr std::size_t IcbFlags = 34;    // bits 0 to 2: the allocation descriptors' kind
inline constexpr std::size_t Uid = 36;
inline constexpr std::size_t Gid = 40;
inline constexpr std::size_t Permissions = 44;
inline constexpr std::size_t FileLinkCount = 48;      // 16
inline constexpr std::size_t InformationLength = 56;  // 64
// File Entry.
inline constexpr std::size_t BlocksRecorded = 64;  // 64
inline constexpr std::size_t AccessTime = 72;
inline constexpr std::size_t ModificationTime = 84;
inline constexpr std::size_t AttributeTime = 96;
inline constexpr std::size_t Checkpoint = 108;
inline constexpr std::size_t ImplementationIdentifier = 128;  // regid
inline constexpr std::size_t UniqueId = 160;                  // 64
inline constexpr std::size_t ExtendedAttributesLength = 168;
inline constexpr std::size_t AllocationLength = 172;
inline constexpr std::size_t Size = 176;
// Extended File Entry.
inline constexpr std::size_t EfeObjectSize = 64;      // 64
inline constexpr std::size_t EfeBlocksRecorded = 72;  // 64
inline constexpr std::size_t EfeAccessTime = 80;
inline constexpr std::size_t EfeModificationTime = 92;
inline constexpr std::size_t EfeCreationTime = 104;
inline constexpr std::size_t EfeAttributeTime = 116;
inline constexpr std::size_t EfeCheckpoint = 128;
inline constexpr std::size_t EfeImplementationIdentifier = 168;  // regid
inline constexpr std::size_t EfeUniqueId = 200;                  // 64
inline constexpr std::size_t EfeExtendedAttributesLength = 208;
inline constexpr std::size_t EfeAllocationLength = 212;
inline constexpr std::size_t EfeSize = 216;
inline constexpr std::uint16_t ShortAds = 0, LongAds = 1, EmbeddedData = 3;
inline constexpr std::uint8_t DirectoryType = 4, RegularType = 5;
inline constexpr std::uint16_t Strategy4 = 4;
}  // namespace Fe
static_assert(Fe::ExtendedAttributesLength + 8 == Fe::Size);
static_assert(Fe::AccessTime + 3 * TimestampSize + 4 + Ad::LongSize ==
              Fe::ImplementationIdentifier);
static_assert(Fe::ImplementationIdentifier + Regid::Size == Fe::UniqueId);
static_assert(Fe::EfeAccessTime + 4 * TimestampSize + 8 + 2 * Ad::LongSize ==
              Fe::EfeImplementationIdentifier);
static_assert(Fe::EfeImplementationIdentifier + Regid::Size == Fe::EfeUniqueId);
static_assert(Fe::EfeExtendedAttributesLength + 8 == Fe::EfeSize);

// File Identifier Descriptor: not sector-aligned, 4-byte multiples.
namespace Fid {
inline constexpr std::size_t FileVersionNumber = 16;
inline constexpr std::size_t Characteristics = 18;
inline constexpr std::size_t IdentifierLength = 19;
inline constexpr std::size_t Icb = 20;  // long_ad, 16
inline constexpr std::size_t ImplementationUseLength = 36;
inline constexpr std::size_t FixedSize = 38;
inline constexpr std::uint8_t Hidden = 0x01, Directory = 0x02, Deleted = 0x04, Parent = 0x08;
}  // namespace Fid
static_assert(Fid::Icb + Ad::LongSize + 2 == Fid::FixedSize);

}  // namespace varnokt
