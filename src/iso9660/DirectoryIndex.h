#pragma once

// An index of the directories that lookups search, so that a section of many entries
// reads each directory once instead of once per entry. A directory is known by its
// tree, extent location and data length, and is walked sector by sector only as far as
// a lookup needs: every record walked so far is held by the hash of each of its
// comparison names and by its extent location and data length. A lookup asks the
// index first and checks every candidate against the record's bytes; records further
// on are walked (and indexed) as the plain scan would walk them.
//
// The index follows every write to a sector it covers: a deleted record or a new
// extent, announced by the edit before its write, is applied in place; any other write
// makes the index walk that sector and those after it again. Storage is fixed (below);
// a directory that does not fit, or that shares a sector with one already indexed, is
// left to the plain scan.

#include <cstddef>
#include <cstdint>

#include "Iso9660.h"
#include "Lookup.h"
#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The storage, all of it fixed; what a run uses of it is what its directories need.
inline constexpr std::size_t IndexEntries = std::size_t{1} << 20;  // 12 bytes each
inline constexpr std::size_t IndexBuckets = std::size_t{1} << 20;  // 4 bytes each
inline constexpr std::size_t IndexSectors = std::size_t{1} << 18;  // 12 bytes each
inline constexpr std::size_t IndexDirectories = 4096;
// Bytes of directory data per hash bucket: at least four records of 48 bytes.
inline constexpr std::uint32_t IndexBytesPerBucket = 192;

// The hash of a comparison name (canonical bytes, as ForEachComparisonName yields them),
// and of an extent location with a data length.
[[nodiscard]] std::uint32_t ComparisonHash(const std::uint8_t* name, std::size_t length);
[[nodiscard]] std::uint32_t ExtentHash(std::uint32_t extent, std::uint32_t length);

// Whether the record at `at` of a sector is the one looked for.
struct RecordMatcher {
    const void* Context = nullptr;
    bool (*Matches)(const void* context, const SectorBuffer& sector, std::size_t at) = nullptr;
};

enum class IndexAnswer : std::uint8_t {
    Unindexed,  // the index cannot answer for this directory: scan it
    Found,
    NotFound,
    Broken,  // not found: the directory could not be read to its end
};

struct IndexHit {
    std::int64_t Sector = 0;
    std::uint32_t Index = 0;
    DirectoryRecord Record;  // the found record's fixed part
};

// The first record, in the order of the directory, that has a comparison name of this
// hash and that matches accepts.
[[nodiscard]] IndexAnswer FindIndexedName(File& image, const DirectoryRecord& directory,
                                          DirectoryTree tree, std::uint32_t nameHash,
                                          RecordMatcher matches, IndexHit& hit);

// Every record of the directory that may have a comparison name of this hash, or this
// extent location and data length, in the order of the directory, each once: the whole
// directory is walked first. The caller checks each against the record's bytes.
// Unindexed also when there are more than MaxIndexCandidates of them.
inline constexpr std::size_t MaxIndexCandidates = 64;
struct IndexCandidates {
    std::int64_t Sector[MaxIndexCandidates] = {};
    std::uint32_t Index[MaxIndexCandidates] = {};
    std::size_t Count = 0;
    bool Broken = false;  // the walk ended at a record or a sector it could not read
};
[[nodiscard]] IndexAnswer FindIndexedNameCandidates(File& image, const DirectoryRecord& directory,
                                                    DirectoryTree tree, std::uint32_t nameHash,
                                                    IndexCandidates& out);
[[nodiscard]] IndexAnswer FindIndexedExtentCandidates(File& image, const DirectoryRecord& directory,
                                                      DirectoryTree tree, std::uint32_t extent,
                                                      std::uint32_t length, IndexCandidates& out);

// Announcements of the edits, just before the write that makes the change.
// The record of `length` bytes at `index` of the sector is cut out; the records behind
// it in the sector move up by its length.
void NoteRecordDeleted(std::int64_t sector, std::uint32_t index, std::uint32_t length);
// The record at `index` of the sector takes a new extent location and data length;
// nothing else of it changes.
void NoteRecordRelinked(std::int64_t sector, std::uint32_t index, const DirectoryRecord& before,
                        const DirectoryRecord& after);
// Any write to a sector, heard from the sector layer before the bytes change.
void NoteSectorWrite(std::int64_t sector);

// Empties the index: another image, or another run.
void ForgetDirectoryIndex();

}  // namespace varnokt
