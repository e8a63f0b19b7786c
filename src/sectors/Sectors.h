#pragma once

// Where the logical sectors lie in the image file, and every read and write of them:
// the geometry scan, sector I/O through a cache of recent sectors, and deferred writes.
// The layers above keep what they learnt of the image in step with it through the
// change notices below; this layer knows nothing of what they keep.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

struct ImageGeometry {
    std::int64_t Offset = -1;          // file position of byte 0 of logical sector 0
    std::uint32_t BytesPerSector = 0;  // distance between two logical sectors; 0 until found
};
extern ImageGeometry Geometry;  // one per run, set by FindImageGeometry

// "CD001" and version 1, bytes 1 to 6 of every volume descriptor.
inline constexpr std::array<std::uint8_t, 6> DescriptorSignature = {'C', 'D', '0', '0', '1', 0x01};
// The version byte that the scan takes in place of the last one of the signature.
inline constexpr std::uint8_t EnhancedVersion = 0x02;

// Scans the file for the first two descriptor signatures (version 1 or 2) and sets
// Geometry from them. It reads at most the first GeometryScanBytes of the file: room for
// a header of up to 16 MiB and 64 KiB for the sectors up to 17 behind it (raw sectors of
// up to 3,800 bytes), so that an endless or a sparse file is refused at once. The file
// must be a regular file or a block device: a FIFO or another device is never read.
inline constexpr std::int64_t GeometryScanBytes = (std::int64_t{16} << 20) + (64 << 10);
[[nodiscard]] ResultCode FindImageGeometry(File& image, File* log);

// File position of byte `index` of logical sector `sector`; false when it cannot be
// addressed (negative, or beyond 64 bits).
[[nodiscard]] bool SectorPosition(std::int64_t sector, std::uint32_t index, std::int64_t& position);
// The inverse, for the position of a user-data byte; false for a position outside the
// sectors' user data.
[[nodiscard]] bool SplitPosition(std::int64_t position, std::int64_t& sector, std::uint32_t& index);

// Exactly the 2048 user-data bytes of one logical sector.
[[nodiscard]] Flag ReadSector(File& image, SectorBuffer& buffer, std::int64_t sector);
// The same sector without a copy: the cached bytes, or buffer filled from the file;
// nullptr when it cannot be read. A cached view holds until the next call that reads
// or writes the image, so it is for scanning only.
[[nodiscard]] const SectorBuffer* ViewSector(File& image, SectorBuffer& buffer,
                                             std::int64_t sector);
[[nodiscard]] Flag WriteSector(File& image, const SectorBuffer& buffer, std::int64_t sector);
// count bytes at a file position inside one sector's user data (a directory record).
[[nodiscard]] Flag WriteImageBytes(File& image, std::int64_t position, const std::uint8_t* bytes,
                                   std::size_t count);
// The write guard. What the layers above read to know the image must stay as they
// read it: the sectors that the geometry scan reads, the volume descriptor set, the
// descriptors of a UDF volume. Those layers tell this one where these sectors are; every
// write is checked against them and against the image's end (a write there would grow
// the file) before anything of it is written, and one that would land there is refused:
// Flag::No, the refusal kept for LastBarredWrite, and the listeners told that the image
// is forgotten, since the write they were told of did not happen. Writes under a rule of
// their own (the descriptor set's write-back, the UDF edits) are not checked.
enum class SectorUse : std::uint8_t {
    None,
    GeometryScan,    // read by the scan that finds the sector layout
    DescriptorSet,   // the ISO 9660 volume descriptor set, and the UDF "BEA01" behind it
    UdfDescriptor,   // an anchor, a volume descriptor sequence, the file set descriptor
    PastImage,       // not wholly inside the file
    OutsideSectors,  // not a sector's user data (a header, a raw sector's error codes)
};
struct BarredWrite {
    SectorUse Use = SectorUse::None;
    std::int64_t Sector = -1;  // the first sector of the write that is barred
    [[nodiscard]] bool Barred() const { return Use != SectorUse::None; }
};
inline constexpr std::size_t MaxProtectedRanges = 16;
// count sectors from first on, for this use; a table that is full widens a range of the
// same use, so that nothing is left out.
void ProtectSectors(SectorUse use, std::int64_t first, std::int64_t count);
// Every range of this use dropped (the set is read again).
void UnprotectSectors(SectorUse use);
// The first sector from first on (count of them) in a protected range: Use None when none.
[[nodiscard]] BarredWrite ProtectedSectorIn(std::int64_t first, std::int64_t count);
// The same, and the first that lies past the image's end.
[[nodiscard]] BarredWrite CheckSectorWrite(File& image, std::int64_t first, std::int64_t count);
// The write that the guard refused last (Use None when none since the image was opened).
[[nodiscard]] BarredWrite LastBarredWrite();
// The console line of a refused write of `path`: "Error: Nothing written for ...".
void PrintBarredWrite(const char* path, BarredWrite bar);
// Writes under a rule of their own while an object of this lives.
class OwnRuleWrites {
public:
    OwnRuleWrites();
    ~OwnRuleWrites();
    OwnRuleWrites(const OwnRuleWrites&) = delete;
    OwnRuleWrites& operator=(const OwnRuleWrites&) = delete;

private:
    bool outer_;
};

// Whether anything has been written to the image in this run, and whether it still needs
// a sync (a journaled run's commit syncs it itself).
[[nodiscard]] bool ImageWasWritten();
[[nodiscard]] bool ImageNeedsSync();

// Raw sectors: a write of user data into a Mode 1 or Mode 2 Form 1 sector whose EDC is
// valid (2352- and 2448-byte sectors with sync and header, 2336-byte sectors from the
// subheader on) writes the sector's EDC and P and Q parity as well; sync, header,
// subheader and subchannel bytes stay as they are. Any other raw sector takes the user
// data alone. The sectors written in this run, each counted once:
struct RawSectorCounts {
    std::uint64_t Sealed = 0;  // EDC and parity written with the data
    std::uint64_t Left = 0;    // their bytes left (the EDC was not valid before)
};
[[nodiscard]] RawSectorCounts RawSectorsWritten();
// The run's one log line of those counts, for a raw image that was written.
void LogRawSectorCodes(File* log);

// Sectors read and written are kept in a small cache of recent ones and served from it
// while the run lasts; every write goes to the file first and then to the cache, so a
// sector is always served as the file holds it. The build chooses the cache or none
// (VARNOKT_SECTOR_CACHE in CMake). The memory the cache takes once full, 0 without it.
extern const std::size_t SectorCacheBytes;
// Drops every cached and kept sector, what the write guard and the journal's identity
// know of the image, and tells the listeners: another image is opened, or the image was
// changed other than through this layer.
void ForgetImage();

// The kept-sector table: every sector changed and not yet handed to the image file, its
// bytes in a room of DeferredSectors sectors or, in a journaled run, the journal record
// that holds them. The run's sink is chosen once: the image, or the journal.
//
// Deferred writes (the image's sink): between the two calls, a sector written whole or in
// part is kept in the room and written to the file once, when FlushDeferredWrites ends
// the section (or when the room is full, which writes all of them first). Reads see the
// kept bytes. The sectors go to the file in the order in which they were first changed;
// a write that fails ends the flush, and the sectors behind it are not written. Flag::No
// then, or when a write failed before; the deferral has ended either way.
void BeginDeferredWrites();
[[nodiscard]] Flag FlushDeferredWrites(File& image);
// A section's end: its deferred writes flushed, and code, or 5 when a write failed.
[[nodiscard]] ResultCode EndDeferredWrites(File& image, ResultCode code);
inline constexpr std::size_t DeferredSectors = 256;
// The sectors the table finds one by one beyond those that go to the journal in runs.
inline constexpr std::uint32_t MaxKeptSectors = 3 * (1u << 17) / 4;
// The memory the table takes once a run has kept that many sectors: the index (its slots,
// the slots in use, their count), the entries, the room and the entries of its sectors.
inline constexpr std::size_t KeptTableBytes =
    (std::size_t{1} << 17) * 4 + std::size_t{MaxKeptSectors} * 4 + sizeof(std::size_t) +
    std::size_t{MaxKeptSectors} * 16 + DeferredSectors * (SectorSize + 4);

// One read of the image for its own checksums: every sector from first on (count of
// them), in order, its user data as the file holds it (before) and as the run's planned
// sectors leave it (after), to visit. The visitor may change `after` (a checksum's own
// block); the pass then plans the sector with those bytes (a journaled run) or writes it
// (Journal = No), and later sectors are visited after it. Flag::No when a read or a write
// fails.
using SectorPairVisit = void (*)(void* context, std::int64_t sector, const std::uint8_t* before,
                                 std::uint8_t* after);
[[nodiscard]] Flag VisitImageBeforeAndAfter(File& image, std::int64_t first, std::int64_t count,
                                            SectorPairVisit visit, void* context);

// While an object of this lives, reads serve the image as its file holds it, past the
// run's planned sectors: in a journaled run, the image as it was before the run, whose
// paths the digest lists' lines are resolved in. Nothing is written meanwhile. The
// listeners are told that the image is forgotten as it begins and as it ends, since what
// they keep of one view does not hold in the other.
class FileBytesView {
public:
    FileBytesView();
    ~FileBytesView();
    FileBytesView(const FileBytesView&) = delete;
    FileBytesView& operator=(const FileBytesView&) = delete;
};

// The change notices: what a layer above keeps of the image's sectors (an index of
// directories, what lookups remember) registers here once and is told, before the
// bytes of a sector change, which sector it is, whatever writes it; and when the image
// is forgotten. A listener registered twice is told once.
struct SectorListener {
    void (*SectorChanging)(std::int64_t sector) = nullptr;
    void (*ImageForgotten)() = nullptr;
};
inline constexpr std::size_t MaxSectorListeners = 4;
void ListenToSectors(SectorListener listener);

// The layer's own state back to its start (the geometry, the written mark, the cache
// and the deferred writes); the listeners stay and are told the image is forgotten.
void ResetSectors();

// Test seams, which a run never calls: the cache turned off (and emptied), so that
// tests can compare runs with and without it (without a cache in the build it does
// nothing); and deferral off, so that writes go to the file at once (in a journaled run,
// each to its sector's record in the journal at once).
void UseSectorCache(bool on);
void UseDeferredWrites(bool on);

// A journaled run (the journal's sink): from here on nothing is written to the image.
// Every write is kept in the room, and when that is full, in the journal (which must be
// open, see journal/Journal.h); reads see the planned bytes. The sections' deferred
// writes then end without writing.
void PlanRunWrites();
// A journaled run that finds out halfway through an edit that it must not make it: the
// sectors from first on (count of them) that the run has planned are planned again with
// the bytes the image file holds, so that the commit leaves them as they are. A sector
// that an earlier edit of the run planned goes back to the file's bytes too. Flag::No
// outside a journaled run (what was written stays), or when a sector cannot be read or
// planned.
[[nodiscard]] Flag UnplanSectors(File& image, std::int64_t first, std::int64_t count);
// A sector that the run read and that tells this image from another (a path table's
// first sector, a root directory): unless the run rewrites it, the journal's seal keeps a
// check of it, so that the journal never fits another image. Up to 16 of them.
void IdentifyImageBy(std::int64_t sector);
// The run's end: the kept sectors into the journal, and the journal committed
// (CommitJournal), which writes the image. A failure to write the journal gives 16, one
// to read or plan a sector 5; code otherwise. Does nothing outside a journaled run.
[[nodiscard]] ResultCode CommitRunWrites(File& image, ResultCode code);

}  // namespace varnokt
