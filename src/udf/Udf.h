#pragma once

// The UDF volume of a bridge image: reading it, finding files in its tree, and the few
// in-place writes the edits make there. Nothing is believed before its tag is checked
// (identifier, checksum, CRC, location), and every length, count and offset is bounded
// before a byte behind it is read. What cannot be edited soundly is left as it is, with
// one warning line saying why.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"

namespace varnokt {

// Sectors from First on, Count of them.
struct UdfSectors {
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};

// What the UDF edits need of a bridge's volume, read and verified once, before the
// first section. Sectors are logical sectors; 0 stands for a descriptor that is not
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
    // The volume's own descriptors, which no other edit may write: the anchor, the main
    // and the reserve sequence, the file set descriptor. Count 0 where there is none.
    std::array<UdfSectors, 4> DescriptorSectors{};
    // The VolumeLabel that [Identification] gives the UDF descriptors as well.
    Flag LabelPending = Flag::No;
    std::uint16_t LabelLength = 0;
    std::array<char, 33> Label{};
};

// The layer's state, one per run.
struct UdfLayer {
    UdfVolume Bridge;  // read by ReadUdfVolume
    // The ISO 9660 descriptor set with the "BEA01" descriptor behind it: no sector of it
    // is a UDF descriptor.
    UdfSectors IsoSet;
    // Why the volume was found unusable: the warning waits for the first edit that asks
    // for the volume.
    std::array<char, 96> PendingWarning{};
    // Test seam, which a run never changes and Reset leaves alone: off, every lookup
    // walks its directories' file identifiers from the first, as the plain scan.
    bool IndexOn = true;
    // Back to its start: the volume unread and the directory index empty.
    void Reset();
};
static_assert(sizeof(UdfLayer) <= 256, "the layer's state is small; the index has its own");
extern UdfLayer UdfState;

// UdfState.Reset(), for the driver.
void ResetUdf();

// CRC-ITU-T (polynomial 0x1021, initial value 0, most significant bit first).
[[nodiscard]] std::uint16_t UdfCrc(const std::uint8_t* bytes, std::size_t count);
// The sum of tag bytes 0 to 3 and 5 to 15, modulo 256.
[[nodiscard]] std::uint8_t UdfTagChecksum(const std::uint8_t* tag);
// Whether the descriptor of `size` readable bytes carries a tag that may be believed:
// the identifier, its checksum, a CRC length within the bytes and its CRC, the location.
[[nodiscard]] bool UdfTagIsValid(const std::uint8_t* descriptor, std::size_t size,
                                 std::uint16_t identifier, std::uint32_t location);
// A fresh CRC over the recorded CRC length, then a fresh checksum, after an edit.
void RefreshUdfTag(std::uint8_t* descriptor);

// An OSTA CS0 dstring of `width` bytes: compression ID 8 when every character fits one
// byte, else 16 (UCS-2 big-endian), the characters that fit, the byte count last.
// `text` is code page 866. Returns the number of characters written.
std::size_t WriteUdfDstring(std::uint8_t* field, std::size_t width, const char* text,
                            std::size_t length);
// CS0 characters (compression ID 8 or 16) as UCS-2 big-endian; the count of characters,
// 0 for an empty or undecodable name.
[[nodiscard]] std::size_t DecodeCs0(const std::uint8_t* cs0, std::size_t length, std::uint8_t* ucs2,
                                    std::size_t capacity);

// Reads and checks the bridge's volume, once, without a word: the driver, right after it
// found the bridge behind the ISO 9660 descriptor set in `isoSet`, so that the write
// guard knows the volume's descriptors before any section looks at a sector. Without
// this read there is no volume to edit. Why a volume is unusable waits for
// PrepareUdfVolume.
void ReadUdfVolume(File& image, UdfSectors isoSet);
// Yes when the UDF edits may write. The first edit that asks for a volume found unusable
// prints (and logs) the one warning saying why.
[[nodiscard]] Flag PrepareUdfVolume(File* log);

// [Identification]: VolumeLabel (code page 866, as cut for the ISO 9660 fields) is to go
// into the UDF descriptors too.
void NoteUdfVolumeLabel(File* log, const char* label, std::uint16_t length);
// Writes the noted label into the primary, logical volume and LV Info descriptors of
// both sequences and into the file set descriptor. Nothing to do without a noted label.
[[nodiscard]] ResultCode WriteUdfIdentification(File& image, File* log);

enum class UdfFind : std::uint8_t {
    NoVolume,  // no bridge, or one the edits leave alone (already warned about)
    Found,
    NotFound,
    OtherFile,  // a file of that path whose data is not the ISO 9660 record's
    Damaged,    // a directory on the way cannot be trusted
};

// Where a file's identifier descriptor stands: at most two pieces, each in one sector.
struct UdfFile {
    UdfFind Result = UdfFind::NoVolume;
    std::array<std::int64_t, 2> Sector{};
    std::array<std::uint16_t, 2> Index{};
    std::array<std::uint16_t, 2> Count{};
    std::uint8_t Pieces = 0;
    std::uint16_t Length = 0;      // of the whole descriptor
    std::uint32_t Block = 0;       // its tag location
    std::int64_t EmbeddedIn = -1;  // the directory's File Entry sector, when it holds the FIDs
    std::uint8_t Characteristics = 0;
    std::array<std::uint8_t, 16> Icb{};
    std::int64_t Directory = -1;  // the File Entry sector of the directory that holds it
    std::uint64_t Position = 0;   // its first byte in that directory's stream
};

// The UDF file of an entry: the one whose data begins at `isoExtent`, the extent of the
// file that the path resolved to in the ISO 9660 or Joliet tree, whatever names the path
// used. Found first by the path's text in the UDF tree (by the Joliet tree's rules for
// names); else by that extent among the file identifiers of the UDF directory that the
// path's directories name; else by a bounded walk of the whole UDF tree, where only one
// file may have its data there. A file that is not found is reported in a warning.
// Reads only.
// `isoLength` is that file's data length: an empty file is found by its text alone.
[[nodiscard]] UdfFile LookupUdfFile(File& image, File* log, const char* path,
                                    std::uint32_t isoExtent, std::uint32_t isoLength);
// [Remove]: the deleted bit in the file's identifier descriptor. Nothing unless found.
[[nodiscard]] ResultCode RemoveUdfFile(File& image, File* log, const char* path,
                                       const UdfFile& file);
// [Remove] of a directory: the identifier descriptor of the directory that the path names
// by its text (components matched by the lookup's rules), which RemoveUdfFile then marks
// deleted. One that is not found, or is a file, is reported in a warning. Reads only.
[[nodiscard]] UdfFile LookupUdfDirectory(File& image, File* log, const char* path);
// [Links]: name's identifier descriptor takes target's ICB. Nothing unless both were
// found; a link between a file and a directory is refused with a warning.
[[nodiscard]] ResultCode LinkUdfFile(File& image, File* log, const char* namePath,
                                     const UdfFile& name, const char* targetPath,
                                     const UdfFile& target);

// [Replace]: the File Entry of a file whose data is rewritten in its own sectors. It is
// found and checked before the first byte of the file is written, and written after.
struct UdfLengthEdit {
    Flag Planned = Flag::No;       // the File Entry is to take the new length
    std::int64_t Sector = 0;       // of the File Entry
    std::uint32_t Block = 0;       // its tag location
    std::uint16_t Identifier = 0;  // File Entry or Extended File Entry
    std::uint16_t AdAt = 0;        // the first byte of its one allocation descriptor
};
// Planned when the file (as LookupUdfFile found it) has a File Entry whose data is one
// recorded extent at `isoExtent` of `oldLength` bytes; otherwise, when there is a File
// Entry, one warning says why its side is left as it is. Reads only.
[[nodiscard]] UdfLengthEdit PlanUdfLength(File& image, File* log, const char* path,
                                          const UdfFile& file, std::uint32_t isoExtent,
                                          std::uint32_t oldLength);
// The information length, the allocation descriptor's length and the blocks recorded
// become those of `newLength` bytes, the tag refreshed, the sector written once. A File
// Entry that changed since it was planned is left as it is, with a warning.
[[nodiscard]] ResultCode WriteUdfLength(File& image, File* log, const char* path,
                                        const UdfLengthEdit& edit, std::uint32_t newLength);
// The same for data that moved to other sectors, from `newSector` on (inside the
// partition: the caller checks it), which the allocation descriptor takes as well.
[[nodiscard]] ResultCode WriteUdfExtent(File& image, File* log, const char* path,
                                        const UdfLengthEdit& edit, std::uint32_t newLength,
                                        std::uint32_t newSector);

// [Add]: a new file in a directory of the UDF tree, in two steps, every check before the
// first write. The caller chooses the sectors (inside the partition) after the plan.
enum class UdfAddCheck : std::uint8_t {
    Planned,      // WriteUdfAdd may write
    NoVolume,     // no bridge, or one the edits leave alone (already warned about)
    BadName,      // empty, over 255 bytes of CS0, or holding NUL, '/' or '\'
    NameExists,   // a file or directory of the directory has the name (by the lookup's rules)
    NoDirectory,  // the path names no directory of the UDF tree (warned about)
    LeftAlone,    // a directory, File Entry or descriptor the add cannot edit soundly (warned)
};

struct UdfAddPlan {
    UdfAddCheck Check = UdfAddCheck::NoVolume;
    Flag Planned = Flag::No;  // Check is Planned

    // The partition: the File Entry, the data and a moved directory go inside it.
    std::uint32_t PartitionFirstSector = 0;
    std::uint32_t PartitionSectors = 0;
    std::uint32_t EntryBlocks = 1;  // the new File Entry's

    // The directory: its File Entry, and where its stream of FIDs ends, as planned.
    std::int64_t DirectorySector = 0;
    std::uint32_t DirectoryBlock = 0;
    std::uint16_t DirectoryIdentifier = 0;  // File Entry or Extended File Entry
    std::uint64_t DirectoryLength = 0;      // its information length: the new FID's place
    // The directory's FIDs and the new one do not fit into its sectors: they move, whole,
    // into DirectoryBlocks blocks from newDirectorySector on, and its File Entry takes
    // one allocation descriptor of them.
    Flag MustMove = Flag::No;
    std::uint32_t DirectoryBlocks = 0;
    // The directory's extents as they are: the first one's sector (-1 when its FIDs are
    // embedded in its File Entry), how many there are, and their sectors in all. A moved
    // directory leaves them.
    std::int64_t OldDirectorySector = -1;
    std::uint16_t OldDirectoryExtents = 0;
    std::uint32_t OldDirectorySectors = 0;

    // Where the new FID goes when the directory stays: at most two pieces, each in one
    // sector; a directory embedded in its File Entry takes it there.
    Flag Embedded = Flag::No;
    std::array<std::int64_t, 2> FidSector{};
    std::array<std::uint16_t, 2> FidIndex{};
    std::array<std::uint16_t, 2> FidCount{};
    std::uint8_t FidPieces = 0;
    std::uint16_t AdAt = 0;    // the allocation descriptor of the directory's last extent
    std::uint16_t AdStep = 0;  // 8 for short_ads, 16 for long_ads, 0 for embedded

    // The new File Entry: its kind and what it takes from the directory's other files
    // (or from the directory itself, when it has none).
    std::uint16_t EntryIdentifier = 0;
    std::uint16_t TagVersion = 0;
    std::uint16_t TagSerial = 0;
    std::uint16_t IcbFlags = 0;  // the allocation descriptors' kind in bits 0 to 2
    std::uint32_t Uid = 0, Gid = 0, Permissions = 0;
    std::uint32_t IcbLength = SectorSize;  // the FIDs' ICB length
    std::array<std::uint8_t, 32> Implementation{};

    // The logical volume integrity descriptor in force, and the partition's space bitmap
    // (-1: none).
    std::int64_t IntegritySector = 0;
    std::int64_t BitmapSector = -1;
    std::uint32_t BitmapBlock = 0;
    std::uint32_t BitmapBits = 0;

    // The name as CS0, and the FID that carries it.
    std::uint16_t FidLength = 0;
    std::uint8_t NameBytes = 0;
    std::array<std::uint8_t, 255> Name{};
};

// Finds the directory that `directoryPath` names (components matched by the lookup's
// rules; "" or "\" the root), checks `name` (code page 866, nameLength bytes) and that no
// file of the directory has it, whether a FID of it fits into the directory's sectors
// (else how many blocks the directory needs when it moves), the integrity descriptor and
// the space bitmap. `path`, the entry's, names it in warnings. Reads only.
[[nodiscard]] UdfAddPlan PlanUdfAdd(File& image, File* log, const char* path,
                                    const char* directoryPath, const char* name,
                                    std::size_t nameLength);
// Writes the planned add: a File Entry in `entrySector` of one extent of `length` bytes
// at `dataSector` (no extent for an empty file), the times those of `utcSeconds`
// (seconds since 1970, UTC), the logical volume's next unique ID; its FID at the end of
// the directory, or the directory moved to `newDirectorySector` when the plan says so;
// the blocks taken (and a moved directory's old ones given back) in the space bitmap;
// the integrity descriptor's unique ID, number of files and free space. Every sector is
// read and checked again before the first is written: a change since the plan, a sector
// outside the partition or one the bitmap has allocated writes nothing and, like a
// failed write, gives UpdateFailed. Nothing to do unless planned.
[[nodiscard]] ResultCode WriteUdfAdd(File& image, File* log, const char* path,
                                     const UdfAddPlan& plan, std::uint32_t entrySector,
                                     std::uint32_t dataSector, std::uint32_t length,
                                     std::uint32_t newDirectorySector, std::int64_t utcSeconds);
// A UDF timestamp (12 bytes) of `utcSeconds`: UTC, offset 0, years kept to 1970..9999.
void WriteUdfTimestamp(std::uint8_t* field, std::int64_t utcSeconds);

// [Rename]: the identifier of a file's or a directory's FID, rewritten in place.
enum class UdfRenameCheck : std::uint8_t {
    Planned,      // WriteUdfRename may write
    NoVolume,     // no bridge, or one the edits leave alone (already warned about)
    BadName,      // empty, over 255 bytes of CS0, or holding NUL, '/' or '\'
    NameExists,   // another file or directory of its directory has the name
    OtherLength,  // the FID of the new name would be longer or shorter than the old one
    LeftAlone,    // not found in the UDF tree, or in a damaged directory (warned)
};
struct UdfRenamePlan {
    UdfRenameCheck Check = UdfRenameCheck::NoVolume;
    Flag Planned = Flag::No;  // Check is Planned
    UdfFile File;             // the FID
    std::uint8_t NameBytes = 0;
    std::array<std::uint8_t, 255> Name{};  // the new name as CS0
};
// Finds the FID: a file as LookupUdfFile finds it (isoExtent and isoLength its ISO 9660
// record's), a directory by the path's text; checks `name` (code page 866, nameLength
// bytes, at most 255), that no other file of its directory has it, and that the FID keeps
// its length with it. Reads only.
[[nodiscard]] UdfRenamePlan PlanUdfRename(File& image, File* log, const char* path, bool directory,
                                          std::uint32_t isoExtent, std::uint32_t isoLength,
                                          const char* name, std::size_t nameLength);
// The planned FID read and checked again, and written with the new name. Nothing to do
// unless planned.
[[nodiscard]] ResultCode WriteUdfRename(File& image, File* log, const char* path,
                                        const UdfRenamePlan& plan);

// The sectors that the bridge's volume uses, for a map of the image's sectors. Reads
// only, and only a volume found usable.
class UdfUseVisitor {
public:
    // Sectors of a descriptor, a File Entry, an extent of a file or a directory, or the
    // partition's space bitmap or table. A sector may come more than once.
    virtual void UsedSectors(std::int64_t first, std::int64_t count) = 0;
    // A directory's File Entry, by its logical block: the root, and each directory that
    // a walked directory names (its parent's identifier not counted).
    virtual void Directory(std::uint32_t block) = 0;

protected:
    UdfUseVisitor() = default;
    UdfUseVisitor(const UdfUseVisitor&) = default;
    UdfUseVisitor& operator=(const UdfUseVisitor&) = default;
    ~UdfUseVisitor() = default;
};
enum class UdfUse : std::uint8_t {
    Walked,
    NoVolume,  // no usable volume: its use is not known
    Damaged,   // a descriptor or File Entry on the way cannot be trusted: not known whole
};
// The volume's own sectors: every anchor, both volume descriptor sequences, the
// integrity sequence, the file set descriptor, the partition's space bitmaps and tables;
// then the root directory.
[[nodiscard]] UdfUse WalkUdfVolumeUse(File& image, UdfUseVisitor& visitor);
// One directory: its File Entry and extents, and for each identifier that is not deleted
// the File Entry it names, a file's extents and extended attributes, or the directory.
[[nodiscard]] UdfUse WalkUdfDirectoryUse(File& image, std::uint32_t block, UdfUseVisitor& visitor);

// Everything below a directory that LookupUdfDirectory found, and the directory itself:
// its File Entry and extents, and those of every file and directory under it (walked as
// WalkUdfDirectoryUse walks one directory, within a bound of directories; past it, or on
// a damaged one, Damaged). Reads only.
[[nodiscard]] UdfUse WalkUdfSubtreeUse(File& image, const UdfFile& directory,
                                       UdfUseVisitor& visitor);

}  // namespace varnokt
