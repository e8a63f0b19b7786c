#pragma once

// The space map: which sectors of the image something uses, and which hold nothing that
// anything reads, so that new data may go there without growing the image file. Built
// only when an edit asks for it, from what the ISO 9660 and UDF layers read of the
// image: the trees' directories and the records in them, never every sector.
//
// A sector is used by: the system area (0 to 15) and what the partition entries of its
// MBR, GPT or APM cover when they hold another file system (not an entry that covers
// the volume descriptors, a protective MBR entry, xorriso's gap fillers), the backup GPT
// header and entry array; the volume descriptor set with the UDF descriptors behind it
// and every sector the write guard protects; both path tables of every descriptor and
// their copies; every directory and file extent of every tree, with Rock Ridge
// continuation areas and relocated directories; the boot catalog and every boot image
// its entries name; on a UDF bridge every UDF descriptor, File Entry, extent and space
// table. A sector is free when it lies inside the volume space, nothing uses it and it
// holds only zeros (read through the sector layer, so that planned writes count); without
// a UDF bridge the zero sectors behind the volume's end up to the file's end are free
// too, and taking them makes the volume space grow (VolumeSpaceNeeded).

#include <cstdint>
#include <span>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The map covers the first sectors of the image up to this many (128 GiB): a sector
// past them is never free.
inline constexpr std::int64_t MaxMappedSectors = std::int64_t{1} << 26;
// Directories waiting for their walk while the map is built, at most; the same bound for
// the UDF directories. More gives a map without free sectors.
inline constexpr std::size_t MaxPendingDirectories = std::size_t{1} << 17;
// Directory sectors walked in all, at most (8 GiB of directory data).
inline constexpr std::int64_t MaxWalkedDirectorySectors = std::int64_t{1} << 22;

struct FreeRun {
    std::int64_t First = 0;
    std::int64_t Count = 0;  // the whole run of free sectors from First on
};

struct SpaceFigures {
    std::int64_t FreeSectors = 0;
    std::int64_t Runs = 0;
    std::int64_t Largest = 0;
};

// Builds the map of the image whose volumes the run has read (the descriptor set, a UDF
// bridge's volume), and logs its figures in one line. When what something uses cannot
// be known whole (a directory that cannot be read whole, a partition table past the
// bounds, a UDF volume that cannot be read), the map has no free sectors and the line
// says why. UnsupportedImage without a primary descriptor; Ok otherwise.
[[nodiscard]] ResultCode BuildSpaceMap(File& image, File* log);
// The map made again, without a log line, from the image as it stands now (the volume
// space size of the primary descriptor in memory), first to first + count - 1 taken for
// zeros whatever they hold: afterwards each of them is free exactly when nothing uses it.
// For data that has just moved away, before its old sectors are cleared.
[[nodiscard]] ResultCode RebuildSpaceMapOver(File& image, std::int64_t first, std::int64_t count);
// Sectors that the run has stopped naming (data that moved away, a removed file's), from
// First on, Count of them; Cleared: how many of them ClearUnusedSectors wrote with zeros.
struct LeftSectors {
    std::int64_t First = 0;
    std::int64_t Count = 0;
    std::int64_t Cleared = 0;
};
// The map made again as RebuildSpaceMapOver makes it, over every range at once; then each
// sector of them that nothing uses now (nor protects: the system area, the descriptor
// set, the UDF descriptors, the boot catalog and the images it names are used) is written
// with zeros through the sector layer, and is free. UpdateFailed when a write fails.
[[nodiscard]] ResultCode ClearUnusedSectors(File& image, std::span<LeftSectors> ranges);
// Whether the sector is free in the map.
[[nodiscard]] bool SectorIsFree(std::int64_t sector);
// The first run of free sectors that holds count of them; false when none does (or the
// map is not built).
[[nodiscard]] bool FindFreeRun(std::int64_t count, FreeRun& run);
// The same within the sectors from first on, limit of them (a UDF partition): the run's
// Count is what of it lies there.
[[nodiscard]] bool FindFreeRunIn(std::int64_t first, std::int64_t limit, std::int64_t count,
                                 FreeRun& run);
// The sectors are used from now on.
void TakeSectors(std::int64_t first, std::int64_t count);
// Sectors that the run stops using (their data no longer named, or zero-filled) are
// free again; the system area, the descriptor set and what the write guard protects
// never are, nor sectors past the map.
void FreeSectors(std::int64_t first, std::int64_t count);
[[nodiscard]] SpaceFigures SpaceMapFigures();
// The volume space size that the sectors taken need: the primary descriptor's, or the
// end of the last sector taken behind the volume's end.
[[nodiscard]] std::int64_t VolumeSpaceNeeded();
// Whether BuildSpaceMap has run since the last ResetSpace.
[[nodiscard]] bool SpaceMapBuilt();
// What in the system area names a sector of first to first + count - 1 as the place
// of its data, so that the data may not move: a partition entry that begins there, or
// the boot code of a hybrid MBR whose block address (bytes 432 to 439, in 512-byte
// blocks, as isohybrid and xorriso write it, or four blocks more for GRUB's) points
// there. Reads sector 0 and the partition tables.
enum class SystemAreaName : std::uint8_t { None, PartitionEntry, HybridMbr };
[[nodiscard]] SystemAreaName FindSystemAreaName(File& image, std::int64_t first,
                                                std::int64_t count);
// Whether a GPT or APM entry of the system area holds an HFS+ volume: the hybrid for Macs
// that grub-mkrescue and xorriso make, whose tree shares the file data but is not edited.
[[nodiscard]] bool CarriesHfsPlus(File& image);
// No map: another image, or another run.
void ResetSpace();

}  // namespace varnokt
