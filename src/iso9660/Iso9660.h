#pragma once

// The ISO 9660 side of an image: the volume descriptor set (read, UDF detection, write-
// back), the layout of the El Torito boot catalog and its reader, the directory record
// layout, the lookup of image paths in the ISO 9660 (with Rock Ridge) and Joliet trees,
// and the only code that rewrites directory records.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"

namespace varnokt {

// Supplementary and enhanced descriptors other than the Joliet one, at most this many:
// a set with more is refused as unusable, since the write-back would lose them.
inline constexpr std::size_t MaxKeptDescriptors = 8;

// The set begins in this sector.
inline constexpr std::int64_t FirstDescriptorSector = 16;
// Its sectors are counted in one byte.
inline constexpr std::size_t MaxDescriptorSectors = 255;

// What each sector of the set held when it was read, so that the write-back puts every
// descriptor into the sector it had. Repeated: a second primary descriptor, whose bytes
// went into the first one's place.
enum class DescriptorRole : std::uint8_t {
    Primary,
    Joliet,
    BootRecord,
    Kept,
    Terminator,
    Repeated
};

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
    // Written back unchanged, in the order read.
    std::array<SectorBuffer, MaxKeptDescriptors> Kept{};
    std::uint8_t KeptCount = 0;
    // Terminators read: those past the first stay terminators on writing back, as far as
    // the set has room left for them.
    std::uint8_t TerminatorCount = 0;
    // Sectors 16 to 16 + DescriptorCount - 1 as read; Kept descriptors in their order.
    std::array<DescriptorRole, MaxDescriptorSectors> Roles{};
};

// The run's set, in the layer's state: as ReadDescriptorSet read it, and as the sections
// changed it in memory since.
[[nodiscard]] const DescriptorSet& Descriptors();
// The sections' changes to the set in memory, which WriteDescriptorSet puts into the
// image. [Identification]: the primary and the Joliet descriptor, whose fields it
// rewrites.
[[nodiscard]] SectorBuffer& PrimaryToEdit();
[[nodiscard]] SectorBuffer& JolietToEdit();
// [Bootable]: a boot record of its own, or the one read from the image put back when the
// section fails (present No: the set had none).
void SetBootRecord(const SectorBuffer& record, Flag present);
// Data placed behind the volume's end: the volume space size, both-endian, of the
// primary descriptor, the Joliet one and every kept supplementary or enhanced one.
void SetVolumeSpaceSize(std::uint32_t sectors);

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

    // The fixed part of the record at byte `at` of a sector (which holds all 33 bytes),
    // and the root record of a volume descriptor: every copy of one is made here.
    [[nodiscard]] static DirectoryRecord At(SectorView sector, std::size_t at) {
        DirectoryRecord record;
        std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(at), Dr::FixedSize,
                    record.Bytes.begin());
        return record;
    }
    [[nodiscard]] static DirectoryRecord RootOf(const SectorBuffer& descriptor) {
        return At(SectorView{descriptor}, Vd::RootRecord);
    }
};

// Reads the set from sector 16 on into the layer's state. The set ends at the first
// sector that is no descriptor, or that follows a terminator and is none itself. An
// unusable set leaves DescriptorCount at the sectors read before the one that made it so.
[[nodiscard]] ResultCode ReadDescriptorSet(File& image);

// A UDF "BEA01" descriptor in the first sector behind the set: the set's UdfPresent.
Flag DetectUdf(File& image, File* log);

// How the set would go back into its own sectors. Changes nothing.
enum class DescriptorFit : std::uint8_t {
    Fits,                          // every descriptor (kept ones too) and the terminator
    FitsWithoutJoliet,             // a UDF bridge keeps a sector for the terminator: Joliet goes
    FitsWithoutCreatedTerminator,  // only the terminator made up for a set without one is left out
    TooBig,                        // more descriptors than sectors
    NoRoomForTerminator,           // the terminator read from the image would be lost
};
[[nodiscard]] DescriptorFit FitDescriptorSet(Flag hasBootRecord);
[[nodiscard]] constexpr bool FitSucceeds(DescriptorFit fit) noexcept {
    return fit != DescriptorFit::TooBig && fit != DescriptorFit::NoRoomForTerminator;
}
// The console line of a set that does not fit, when it has one.
void PrintFitError(DescriptorFit fit);

// Told of each descriptor that the write-back has put into its sector, in their order,
// with the log: the driver hands in the report's (report/Report.h).
using DescriptorWritten = void (*)(File& image, File& log, const SectorBuffer& descriptor);
// Writes the set back into sectors 16 to 16 + DescriptorCount - 1, and nowhere else.
// With a log, each descriptor written goes to `report` (none: no report).
[[nodiscard]] ResultCode WriteDescriptorSet(File& image, File* log, DescriptorWritten report);

// El Torito: the boot record of the set names the sector of the boot catalog.

// Boot record volume descriptor.
namespace Br {
inline constexpr std::size_t SystemId = 7;
inline constexpr char ElTorito[] = "EL TORITO SPECIFICATION";
static_assert(SystemId + sizeof ElTorito - 1 == 30);
}  // namespace Br

// The catalog sector as El Torito lays it out: 64 slots of 32 bytes.
namespace Bc {
inline constexpr std::size_t SlotSize = 32;
inline constexpr std::size_t DefaultEntry = 32;      // slot 1
inline constexpr std::size_t FirstSection = 64;      // slot 2, where section headers begin
inline constexpr std::size_t LastHeaderRoom = 1984;  // slot 62: a header needs a slot behind it
inline constexpr std::size_t LastSlot = 2016;        // slot 63
static_assert(LastSlot + SlotSize == SectorSize);
static_assert(LastHeaderRoom + SlotSize == LastSlot);

// First byte of a slot.
inline constexpr std::uint8_t Empty = 0x00, Validation = 0x01, Bootable = 0x88, Header = 0x90,
                              LastHeader = 0x91;
inline constexpr std::uint8_t PlatformX86 = 0, PlatformEfi = 0xEF;
// Follows a section entry when it needs more selection criteria than its own slot holds.
inline constexpr std::uint8_t Extension = 0x44;

// Validation entry.
inline constexpr std::size_t Platform = 1;
inline constexpr std::size_t IdText = 4, IdSize = 24;
inline constexpr std::size_t Checksum = 28;
inline constexpr std::size_t Key55 = 30, KeyAA = 31;
static_assert(IdText + IdSize == Checksum);

// Section header.
inline constexpr std::size_t EntryCount = 2;
inline constexpr std::size_t HeaderText = 4, HeaderTextSize = 28;
static_assert(HeaderText + HeaderTextSize == SlotSize);

// Default entry and section entry.
inline constexpr std::size_t MediaType = 1;
inline constexpr std::size_t LoadSegment = 2;
inline constexpr std::size_t SystemType = 4;
inline constexpr std::size_t SectorCount = 6;
inline constexpr std::size_t StartSector = 8;
inline constexpr std::size_t CriteriaType = 12;
inline constexpr std::size_t Criteria = 13, CriteriaSize = 19;
static_assert(Criteria + CriteriaSize == SlotSize);
// Bits 6 and 7 of a section entry's media byte: an ATAPI driver and SCSI drivers.
inline constexpr std::uint8_t DriverBits = 0xC0;
inline constexpr std::uint8_t CriteriaLanguage = 1;
inline constexpr std::size_t SlotCount = SectorSize / SlotSize;
}  // namespace Bc

// The sum of the validation entry's sixteen little-endian words: 0 in a valid catalog.
[[nodiscard]] std::uint16_t CatalogValidationSum(const SectorBuffer& catalog);
// Whether the sector begins with a valid validation entry, and so holds a catalog.
[[nodiscard]] bool IsValidCatalog(const SectorBuffer& catalog);
// The catalog that the set's El Torito boot record names, when it has one: its sector.
[[nodiscard]] bool FindCatalogSector(std::uint32_t& sector);
// Whether that catalog (valid) has a no-emulation entry, default or in a section, for the
// image at startSector that loads `count` 512-byte units. Reads only.
[[nodiscard]] bool CatalogLoadsImage(File& image, std::uint32_t startSector, std::uint16_t count);

// The two directory trees that the lookups search.
enum class DirectoryTree : std::uint8_t { Iso, Joliet };

// Image paths in the ISO 9660 and the Joliet directory trees. A path is components from
// the root, separated by '\' or '/' (no name of either tree can hold one), written
// without the version suffix.

// A file over 4 GiB has a record for each of its extents, one behind the other in its
// directory, all but the last with the multi-extent flag.
inline constexpr std::uint8_t MultiExtentFlag = 0x80;
// The records of one file kept, at most: 64 extents of up to 4 GiB each.
inline constexpr std::size_t MaxFileRecords = 64;

// One file's records in one tree.
struct FileRecords {
    DirectoryRecord First;      // the first record's fixed part
    DirectoryRecord Directory;  // the record of the directory that holds them
    std::int64_t Positions[MaxFileRecords] = {};
    std::size_t Count = 0;  // 0: the file is not in this tree
    // Another file of the directory has the path's last component among its names.
    bool Ambiguous = false;
};

enum class PathResolution : std::uint8_t {
    Found,            // in one tree or in both
    NotFound,         // in neither tree
    TreesDiffer,      // the path names different files in the two trees
    SeveralInIso,     // found in the Joliet tree; more than one ISO 9660 record may be it
    SeveralInJoliet,  // the same the other way round
    // Found in one tree; other files of its directory there hold the same data, and the
    // names do not tell which record of the other tree is whose.
    SharedData,
};

// The file that a path names, in every tree the image has. Looked up by its names in
// each tree; found in one tree only, its record in the other tree is the file record
// with the same extent location and data length there: the one in the directory of the
// same path, else the only one in the tree; none means the file is hidden from that
// tree. Reads the image, writes nothing.
struct ResolvedPath {
    FileRecords Iso;
    FileRecords Joliet;
    // The record whose extent and length stand for the file: the Joliet one when the file
    // has one, as the lookups always took it.
    [[nodiscard]] const FileRecords& Either() const { return Joliet.Count != 0 ? Joliet : Iso; }
    [[nodiscard]] bool MultiExtent() const {
        for (const FileRecords* r : {&Iso, &Joliet}) {
            if (r->Count > 1 ||
                (r->Count == 1 && (r->First.Bytes[Dr::FileFlags] & MultiExtentFlag)))
                return true;
        }
        return false;
    }
};
[[nodiscard]] PathResolution ResolvePath(File& image, const char* path, ResolvedPath& resolved);

// Whether the path names a directory in either tree (ResolvePath finds files only).
[[nodiscard]] bool PathNamesDirectory(File& image, const char* path);

// The console line for a path that did not resolve: "Error: Can't find file ..." or the
// reason it is ambiguous.
void PrintUnresolved(const char* path, PathResolution resolution);

// Where rewriting these records would write that no edit may (see the write guard of the
// sector layer): the first such sector of the directory that holds them, by its extent
// and data length, or of a record itself; Use None when there is none. Checked once a
// lookup has found them, before anything of the entry is written.
[[nodiscard]] BarredWrite CheckRecordWrites(File& image, const FileRecords& records);

// The record edits. Every record of the file, the Joliet tree's first, each tree's in
// directory order, is deleted from its directory sector: the records behind it move up
// over it and its length of zeros at the end of the sector becomes the zero fill that
// readers skip. The directories' DataLength still counts the freed bytes.
[[nodiscard]] ResultCode DeleteFileRecords(File& image, const ResolvedPath& file);
// The record at `position` (as a lookup read it: `record`) takes ExtentLocation and
// DataLength, little- and big-endian, from `target`; nothing else of it changes. The 33
// bytes go back in one write, which must lie within one sector's user data.
[[nodiscard]] Flag RelinkRecord(File& image, std::int64_t position, DirectoryRecord& record,
                                const DirectoryRecord& target);

// Every file record of both trees that names an extent with a data length (directories
// not counted): the records of the file that a path names, and those that other names
// (links) have for the same data. Each position once: a Joliet tree that shares the
// primary tree's records gives them once. Reads the image, writes nothing.
inline constexpr std::size_t MaxDataRecords = 64;
struct DataRecords {
    std::int64_t Positions[MaxDataRecords] = {};
    DirectoryRecord Records[MaxDataRecords];
    std::size_t Count = 0;
};
enum class DataRecordSearch : std::uint8_t {
    Complete,  // every directory of both trees walked
    TooMany,   // more than MaxDataRecords, or the trees past the walk's bounds
    Broken,    // a directory could not be read whole
};
[[nodiscard]] DataRecordSearch FindDataRecords(File& image, std::uint32_t extent,
                                               std::uint32_t length, DataRecords& found);
// The record at `position` (as a lookup read it: `record`) takes `length` as its
// DataLength, little- and big-endian; nothing else of it changes. The 8 bytes go back in
// one write, which must lie within one sector's user data.
[[nodiscard]] Flag SetRecordDataLength(File& image, std::int64_t position, DirectoryRecord& record,
                                       std::uint32_t length);

// The sectors that one directory's records use, for a map of the image's sectors: a
// walk of every record of the directory, "." and ".." included, in its order. The
// directory is given by the extent location and data length of its records' first
// sector; treeRoot is the extent of its tree's root, whose "." record tells whether the
// tree carries Rock Ridge entries. Reads only.
class DirectoryUseVisitor {
public:
    // Sectors that a record takes: its extent, extended attribute record and data
    // (interleaved: the units with their gaps), or a continuation area of its System
    // Use entries. A sector may come more than once.
    virtual void UsedSectors(std::int64_t first, std::int64_t count) = 0;
    // Every directory record, and the "." record of a directory that a Rock Ridge child
    // link names: where its records begin (behind its extended attribute record) and
    // its data length.
    virtual void Subdirectory(std::uint32_t extent, std::uint32_t length) = 0;

protected:
    DirectoryUseVisitor() = default;
    DirectoryUseVisitor(const DirectoryUseVisitor&) = default;
    DirectoryUseVisitor& operator=(const DirectoryUseVisitor&) = default;
    ~DirectoryUseVisitor() = default;
};
enum class DirectoryUse : std::uint8_t {
    Walked,
    // A sector of the directory or of a child link's directory cannot be read, a record
    // runs past its sector or the directory's data, or a chain of continuation areas
    // goes on past the bound: what the directory uses is not known whole.
    Broken,
};
[[nodiscard]] DirectoryUse WalkDirectoryUse(File& image, std::uint32_t treeRoot,
                                            std::uint32_t extent, std::uint32_t length,
                                            DirectoryUseVisitor& visitor);

// Path tables: the one place that edits them, for the edits that move, add, rename and
// remove directories. A table is read whole into the layer's memory, checked, edited
// there and written back: both of its byte orders and their optional copies, each into
// its own sectors while it still fits them, else into sectors the caller hands over.
// The layer never chooses sectors itself.

// A descriptor's path table fields.
namespace Pt {
inline constexpr std::size_t Size = 132;                        // both-endian 32
inline constexpr std::size_t TypeL = 140, OptionalTypeL = 144;  // little-endian 32
inline constexpr std::size_t TypeM = 148, OptionalTypeM = 152;  // big-endian 32
// An entry: name length, extended attribute length, extent (32), parent number (16),
// then the name and a pad byte when its length is odd. Numbers in the table's order.
inline constexpr std::size_t NameLength = 0, AttrLength = 1, Extent = 2, Parent = 6, FixedSize = 8;
}  // namespace Pt
static_assert(Pt::OptionalTypeM + 4 == Vd::RootRecord);

// The tables of the primary descriptor and of the kept descriptors that name the same
// sectors; or those of the Joliet descriptor (UCS-2 big-endian names).
enum class PathTableOf : std::uint8_t { Primary, Joliet };
// A bigger table is refused: 4 MiB, and the numbers' 16 bits.
inline constexpr std::size_t MaxPathTableBytes = std::size_t{4} << 20;
inline constexpr std::size_t MaxPathTableEntries = 65535;

enum class PathTableRead : std::uint8_t {
    Read,
    NoDescriptor,  // the set has no Joliet descriptor
    NoTable,       // no type L table (location 0), or a size of 0
    TooBig,        // over MaxPathTableBytes or MaxPathTableEntries
    BadLocation,   // a table before sector 16, past 32 bits, or over another table's sectors
    Unreadable,    // a sector of a table cannot be read
    BadEntry,      // an entry or its name runs past the size, or has a name of no length
                   // (odd in a Joliet table)
    BadRoot,       // the first entry is not the root's: a name of one 0 byte, parent 1
    BadParent,     // a parent number of 0, or not below the entry's own number
    Unsorted,      // not in order of level, then parent number
    TablesDiffer,  // a type M table or a copy does not hold what the type L table holds
};
// Reads and checks the descriptor's tables (as the set in memory names them) into the
// layer's memory, in place of any table read before. Reads only.
[[nodiscard]] PathTableRead ReadPathTable(File& image, PathTableOf which);
// The table read last, or none: dropped when its read fails, and with the layer's state.
[[nodiscard]] bool HasPathTable();

// One entry of the table in memory, numbered from 1 in the table's order.
struct PathTableEntry {
    std::uint32_t Extent = 0;
    std::uint16_t Parent = 0;  // the parent's number: 1 for the root's children and the root
    std::uint16_t Level = 0;   // 1 for the root
    std::uint8_t AttrLength = 0;
    const std::uint8_t* Name = nullptr;  // valid until the next edit or read
    std::uint8_t NameLength = 0;
};
[[nodiscard]] std::size_t PathTableEntryCount();
// Number 1 to PathTableEntryCount().
[[nodiscard]] PathTableEntry PathTableEntryAt(std::size_t number);
// The table's size in bytes, as it is in memory.
[[nodiscard]] std::uint32_t PathTableSize();

// The edits in memory. Each keeps the table in ISO 9660's order (level, parent number,
// name, the shorter name padded with spaces: bytes in the primary's table, 16-bit units
// in the Joliet one's) and renumbers every parent number that its move of entries
// changes. Directories are named by the extent in their entry.
enum class PathTableChange : std::uint8_t {
    Done,
    NoTable,    // no table in memory
    NotFound,   // no entry has the extent
    Ambiguous,  // more than one entry has it
    Exists,     // the name is a sibling's already, or the new extent is another entry's
    BadName,    // no length, over 255 bytes, odd in a Joliet table, or the root's 0 or 1
    IsRoot,     // the root is not removed or renamed
    Full,       // MaxPathTableEntries, or MaxPathTableBytes of table
};
// A directory that moved: its entry takes the new extent.
[[nodiscard]] PathTableChange SetPathTableExtent(std::uint32_t extent, std::uint32_t newExtent);
// A new directory below the one at parentExtent (without attribute record).
[[nodiscard]] PathTableChange InsertPathTableEntry(std::uint32_t parentExtent,
                                                   const std::uint8_t* name, std::size_t nameLength,
                                                   std::uint32_t extent);
// A removed directory: its entry and those of every directory below it.
[[nodiscard]] PathTableChange RemovePathTableSubtree(std::uint32_t extent);
// A renamed directory: it takes its place among its siblings by the new name, and the
// entries below it follow it.
[[nodiscard]] PathTableChange RenamePathTableEntry(std::uint32_t extent, const std::uint8_t* name,
                                                   std::size_t nameLength);

// Where a table goes that has outgrown its own sectors (ceil(size / 2048) of them as the
// descriptor names them): the caller, which knows which sectors are free, implements it.
class PathTableSectors {
public:
    // count sectors in a row that nothing uses: the first of them, or -1 when there are none.
    virtual std::int64_t TakeSectors(std::uint32_t count) = 0;
    // Taken, and not used after all: the write was refused before anything was written.
    virtual void GiveBackSectors(std::int64_t first, std::uint32_t count) = 0;
    // A table's old sectors, which it no longer uses once it moved: they keep its old bytes.
    virtual void LeftSectors(std::int64_t first, std::uint32_t count) = 0;

protected:
    PathTableSectors() = default;
    PathTableSectors(const PathTableSectors&) = default;
    PathTableSectors& operator=(const PathTableSectors&) = default;
    ~PathTableSectors() = default;
};
enum class PathTableWrite : std::uint8_t {
    Written,
    NoTable,      // no table in memory
    NoRoom,       // a table that must move got no sectors (none given: room is nullptr)
    Barred,       // a table's sectors lie where no edit may write, or over another table's
    WriteFailed,  // a write of the sector layer failed: what was written stays
};
// Writes the table in memory as every table of its descriptor (type L, type M and the
// optional copies it has), each through the sector layer's writes: into its own sectors
// when the new size fits them (the sectors behind the table's end there zeroed), else
// into sectors from `room`. Then the size and locations of the descriptor in memory, and
// of each kept descriptor whose fields named the same tables, follow; the descriptor set's
// write-back puts them into the image. Nothing is written when a check fails.
[[nodiscard]] PathTableWrite WritePathTable(File& image, PathTableSectors* room);
// Kept descriptors whose tables are neither the primary's nor the Joliet one's: their
// tables no edit follows.
[[nodiscard]] std::size_t KeptDescriptorsWithOtherPathTables();

// New records in an existing directory ([Add]): the directory found, what its records
// tell of the names and entries a new one should have, the room for a record in the
// order the tree sorts its names, and a directory without room moved to sectors the caller
// chose.

// A directory of one tree: its record as its parent holds it (the root's is the
// descriptor's), and where that record lies.
struct TreeDirectory {
    DirectoryRecord Record;
    std::int64_t Position = 0;  // 0 for the root
};
enum class DirectorySearch : std::uint8_t { Found, NotFound, Broken };
// The directory that `path` names in the tree ("" or a lone separator: the root).
[[nodiscard]] DirectorySearch FindTreeDirectory(File& image, const char* path, DirectoryTree tree,
                                                TreeDirectory& found);

// What the records of a directory, "." and ".." aside, tell of their names and their
// Rock Ridge entries (those in each record's own System Use area).
struct DirectorySurvey {
    bool ShortNames = true;  // every name fits 8.3 of upper-case letters, digits, '_', '~'
    // The file names carry a version (";1"); without files: in ISO 9660 yes, in Joliet no.
    bool Versions = true;
    bool RockRidge = false;  // the tree's root "." record opens with an SP entry
    std::uint8_t Skip = 0;   // the bytes every System Use area skips, as SP says
    bool HasMode = false;    // a regular file's PX entry gave Mode
    std::uint32_t Mode = 0;
    bool Serials = false;  // every PX entry seen holds a serial number (and one was seen)
    std::uint32_t MaxSerial = 0;
    bool RrEntries = false;  // a record carries an "RR" entry
};
[[nodiscard]] bool SurveyDirectory(File& image, const DirectoryRecord& directory,
                                   DirectoryTree tree, DirectorySurvey& survey);

// Whether a record of the directory has this identifier (bytes in the tree's form,
// without a version), compared without the version and with Latin letters folded.
enum class NameInDirectory : std::uint8_t { Free, Taken, Broken };
[[nodiscard]] NameInDirectory FindIdentifier(File& image, const DirectoryRecord& directory,
                                             DirectoryTree tree, const std::uint8_t* name,
                                             std::size_t length);

// The order the trees sort their records in: the name part, then the extension (each
// padded with spaces), then the version, highest first; Joliet identifiers compared as
// UCS-2 characters. Below zero when a comes first.
[[nodiscard]] int CompareIdentifiers(const std::uint8_t* a, std::size_t aLength,
                                     const std::uint8_t* b, std::size_t bLength,
                                     DirectoryTree tree);

// A new record (its length even, at most 255 bytes) goes in front of the first record
// that sorts behind it, else behind the last; the records behind it move on, those that
// no longer fit into their sector to the front of the next one. Room: whether the
// directory's sectors hold them all; Broken when a record cannot be read. Insert writes
// the sectors that change.
enum class RecordRoom : std::uint8_t { Fits, NoRoom, Broken };
[[nodiscard]] RecordRoom FindRecordRoom(File& image, const DirectoryRecord& directory,
                                        DirectoryTree tree, const std::uint8_t* record,
                                        std::size_t length);
[[nodiscard]] ResultCode InsertRecord(File& image, const DirectoryRecord& directory,
                                      DirectoryTree tree, const std::uint8_t* record,
                                      std::size_t length);

// Readers that read an image front to back in one pass skip a directory that lies before
// the directory holding it, and a Rock Ridge continuation area before the record that
// names it. The first sector that the directory's records name that way (a subdirectory's
// extent, a continuation area's block); the largest value when they name none, -1 when a
// record cannot be read. A directory that moves goes in front of it when it can.
[[nodiscard]] std::int64_t FirstNamedBehind(File& image, const DirectoryRecord& directory,
                                            DirectoryTree tree);
// The data length of a directory moved by MoveDirectory: one sector more than it has.
[[nodiscard]] bool MovedDirectoryLength(const DirectoryRecord& directory, std::uint32_t& length);
// The directory's sectors copied to newExtent, an empty sector behind them, and every
// record that names the directory takes its new extent and length: its record in its
// parent (for the root, the root record of every descriptor in memory whose root it is:
// the caller writes the set again), its own "." (and the root's ".."), its child
// directories' "..", and every path table entry of it. The old sectors are left as
// they are. `found` follows.
[[nodiscard]] ResultCode MoveDirectory(File& image, TreeDirectory& found, DirectoryTree tree,
                                       std::uint32_t newExtent);

// Renamed records ([Rename]): a record read whole, built again with another identifier,
// and the room of its directory for the new record once the old one is deleted.

// A record whole, as it stands in its directory sector.
struct WholeRecord {
    std::uint8_t Bytes[256] = {};
    std::size_t Length = 0;
};
[[nodiscard]] bool ReadWholeRecord(File& image, std::int64_t position, WholeRecord& record);

enum class RenamedRecord : std::uint8_t {
    Built,
    TooLong,        // the new record would be longer than 255 bytes
    NameElsewhere,  // its Rock Ridge name goes on in a continuation area
    Broken,         // the old record cannot be read whole
};
// The record at `position` with the new identifier (bytes in the tree's form), every
// other byte of its fixed part kept. With rockRidgeName, the NM entries of its System Use
// area give way to one NM of that name (in front of an ST entry, else behind the other
// entries; an RR entry's flags say NM); without, the area goes along as it is.
[[nodiscard]] RenamedRecord BuildRenamedRecord(File& image, std::int64_t position,
                                               const std::uint8_t* identifier,
                                               std::size_t identifierLength,
                                               const std::uint8_t* rockRidgeName,
                                               std::size_t rockRidgeLength, WholeRecord& out);

// Whether the directory's sectors hold `bytes` of new records (one behind the other, as
// InsertRecord inserts them one by one) once the records at the `old` positions are
// deleted as DeleteFileRecords deletes them. Reads only.
[[nodiscard]] RecordRoom FindRenameRoom(File& image, const DirectoryRecord& directory,
                                        DirectoryTree tree, const std::int64_t* old,
                                        std::size_t oldCount, const std::uint8_t* records,
                                        std::size_t bytes);

// [Remove] of a directory: the subtree below it in one tree, walked before anything of it
// is written (and again for the sectors it leaves), within fixed bounds. Every record but
// "." and ".." is offered in the order of its directory, the records of a directory
// before the directory is done; the removed directory itself is done last.
inline constexpr std::size_t MaxSubtreeDepth = 32;                      // levels below it
inline constexpr std::size_t MaxSubtreeRecords = std::size_t{1} << 16;  // records below it
// A path below the removed directory longer than this is cut short where a message shows it.
inline constexpr std::size_t MaxSubtreePath = 256;
class SubtreeVisitor {
public:
    // A file or directory of the subtree: its record's fixed part, and its path below the
    // removed directory ('\'-separated, the tree's names in code page 866; the Rock Ridge
    // name where the record has one).
    virtual void Record(const DirectoryRecord& record, const char* path) = 0;
    // The sectors of a continuation area that a record's System Use entries name.
    virtual void UsedSectors(std::int64_t first, std::int64_t count) = 0;
    // A directory of the subtree whose records have all been offered.
    virtual void DirectoryDone(const DirectoryRecord& directory) = 0;

protected:
    SubtreeVisitor() = default;
    SubtreeVisitor(const SubtreeVisitor&) = default;
    SubtreeVisitor& operator=(const SubtreeVisitor&) = default;
    ~SubtreeVisitor() = default;
};
enum class SubtreeWalk : std::uint8_t {
    Walked,
    TooDeep,    // a directory more than MaxSubtreeDepth levels below
    TooMany,    // more than MaxSubtreeRecords records below
    Relocated,  // a Rock Ridge child link or relocated directory (RE) below: its other half
                // lies outside the subtree
    Broken,     // a directory cannot be read whole
};
[[nodiscard]] SubtreeWalk WalkSubtree(File& image, DirectoryTree tree,
                                      const DirectoryRecord& directory, SubtreeVisitor& visitor);

// The sectors that the boot catalog's entries load from (default and section entries,
// bootable or not), each once: how many, into starts. Nothing without a valid catalog.
[[nodiscard]] std::size_t CatalogImageStarts(File& image,
                                             std::array<std::uint32_t, Bc::SlotCount>& starts);

// Where the Rock Ridge PX entry of the ISO 9660 directory record at `position` keeps its
// link count: the sector and the first byte of the both-endian field there (in the
// record's own sector or in a continuation area), and the count. Found is false on a
// volume without Rock Ridge and for a record without a PX entry. Reads only.
struct LinkCountField {
    bool Found = false;
    std::int64_t Sector = 0;
    std::uint32_t At = 0;
    std::uint32_t Links = 0;
};
[[nodiscard]] LinkCountField FindLinkCount(File& image, std::int64_t position);
// The field takes `links`, both halves; nothing is written when it no longer holds the
// count it was found with. No when that is so or the write fails.
[[nodiscard]] Flag WriteLinkCount(File& image, const LinkCountField& field, std::uint32_t links);

// New directories ([Add]): the one sector of a directory made in this run, its "." and
// ".." records, and the Rock Ridge link count of the directory that holds it.

// The PX entry in the own System Use area of a directory's "." record (behind `skip`
// bytes): its mode, links and serial number.
struct DirectoryPx {
    bool Found = false;
    std::uint32_t Mode = 0;
    std::uint32_t Links = 0;
    bool HasSerial = false;
    std::uint32_t Serial = 0;
};
[[nodiscard]] bool ReadDirectoryPx(File& image, const DirectoryRecord& directory, std::uint8_t skip,
                                   DirectoryPx& px);
// The System Use bytes of a new "." or ".." record: at most this many.
inline constexpr std::size_t MaxDotSystemUse = 128;
// Writes the sector `extent` of a new directory of 2048 bytes: its "." record, then ".."
// naming `parent` (its extent and length), each with its System Use bytes (the skip
// bytes of the tree's SP entry among them) and the recording time. The caller took the
// sector.
[[nodiscard]] ResultCode WriteNewDirectory(File& image, std::uint32_t extent,
                                           const DirectoryRecord& parent,
                                           const std::uint8_t (&time)[7],
                                           const std::uint8_t* dotUse, std::size_t dotUseLength,
                                           const std::uint8_t* parentUse,
                                           std::size_t parentUseLength);
// A directory of a Rock Ridge tree got a subdirectory: the link count of its PX entries
// one higher, in its "." record (the root's ".." too) and in its record in its parent.
// Entries in continuation areas are left as they are.
[[nodiscard]] ResultCode CountSubdirectoryLink(File& image, const TreeDirectory& directory,
                                               std::uint8_t skip);

// The layer's own state back to its start: the descriptor set, what the lookups remember
// and the directory index.
void ResetIso9660();
// Test seam: turns the directory index off (and empties it), so that every lookup scans
// its directories from the first sector. A run never calls it.
void UseDirectoryIndex(bool on);

}  // namespace varnokt
