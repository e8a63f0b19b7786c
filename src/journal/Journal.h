#pragma once

// The journal that makes every edit all or nothing. A run that writes plans every sector
// first: the sector layer hands the new bytes to a file beside the image (its path with
// JournalSuffix), one record per sector, and only once the journal is sealed on the disk,
// with its folder, is the image written, synced, and the journal deleted. A crash before
// the seal leaves the image as it was; one after it leaves a journal that the next run
// replays before it does anything else. Nothing is ever rolled back.
//
// The file (version 3), in blocks of 4096 bytes: a first block, written when the journal
// is created (magic, version, a random salt, "unsealed", the user of the run, the
// image's geometry); the records from the next block on (each its check, its number, the
// file position and the new bytes, and the salt); then, at the seal, a header (the
// image's size and identity) and a closing record (the count and a check over the
// sequence of the records' checks) on blocks of their own, written in one write after the
// records are on the disk. Every check is XXH64 seeded with the salt, so that a record
// of an earlier journal never passes for one of this.
//
// The journal knows file positions and bytes, not sectors: the sector layer above decides
// what goes into a record and finds its sectors' records itself.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

inline constexpr char JournalSuffix[] = ".varnokt-journal";

// Where the image's journal lies: beside the file the image is (its path with every link
// resolved, and the suffix), so that every name of the file that is a link finds the
// same journal; the run creates it there, in its folder held open. A typed path whose
// last name is a link (or which cannot be resolved) is looked at too: a journal beside it
// is found as well, and both at once are refused. False when no path fits the room for
// paths or the folder cannot be opened (the run then has no journal it could write).
[[nodiscard]] bool PlaceJournal(File& image, const char* typedImagePath);
// The journal beside the path as given (no second place): PlaceJournal's first step.
[[nodiscard]] bool SetJournalPath(const char* imagePath);
// The path the messages name: beside the typed path when that is the same place, else
// beside the resolved one; after a recovery, the one that was found.
[[nodiscard]] const char* JournalPath();
// The other journal found beside the typed path, when two were found (TwoJournals).
[[nodiscard]] const char* SecondJournalPath();
// Whether path names the journal's place (resolved or typed), the journal there or not.
[[nodiscard]] bool NamesJournal(const char* path);

// The most bytes one record holds: a raw sector from its user data to the end of its
// parity, where the run keeps a raw sector's codes valid.
inline constexpr std::size_t MaxJournalBytes = 2336;
// The most records of one journal: 2 TiB of sectors.
inline constexpr std::uint32_t MaxJournalRecords = 1u << 30;

// Where the image's sectors lie, as the first block keeps it.
struct JournalGeometry {
    std::int64_t Sector16At = 0;  // the file position of sector 16's user data
    std::uint32_t BytesPerSector = SectorSize;
};

// A run's journal, created with its first block before the edits, whose records hold
// room bytes each (2048, or MaxJournalBytes for raw sectors), as a new file of the run's
// own: Exists when anything stands at its path, Failed when the folder cannot take it
// (nothing is left behind). defPath (or nullptr) names the DEF file the run reads: the
// journal keeps its digest, so that a run of the same file after a crash is told.
// image (or nullptr) is the image file, whose identity the first block keeps.
[[nodiscard]] Created CreateJournal(std::size_t room, JournalGeometry geometry,
                                    File* image = nullptr, const char* defPath = nullptr);
// Whether a journal is being written in this run.
[[nodiscard]] bool JournalIsOpen();
// Whether writing or reading it has failed in this run.
[[nodiscard]] bool JournalFailed();
[[nodiscard]] std::uint32_t JournalRecordCount();

// The records of the run. A record holds length bytes (from 2048 to the room) that go to
// the image at a file position. The newest are held in memory and written a megabyte at
// a time, at the latest when the journal is sealed. False when the journal cannot be
// written (JournalFailed then tells) or the arguments are no record's.
[[nodiscard]] bool AppendRecord(std::int64_t position, const std::uint8_t* bytes,
                                std::size_t length, std::uint32_t& number);
[[nodiscard]] bool RewriteRecord(std::uint32_t number, std::int64_t position,
                                 const std::uint8_t* bytes, std::size_t length);
// The first 2048 bytes of a record (a sector's user data).
[[nodiscard]] bool ReadRecord(std::uint32_t number, SectorBuffer& into);

// What tells the image the journal belongs to besides its size and its first 32 KiB:
// bytes the run read and does not rewrite (a path table's first sector, a root
// directory), each at most 4096 bytes.
struct IdentityRange {
    std::int64_t Position = 0;
    std::uint32_t Length = 0;
};
inline constexpr std::size_t MaxIdentityRanges = 16;

// The run's end. With code 5 (the plan is not whole) or nothing planned, the journal is
// deleted and the image stays as it was. Otherwise the journal is sealed in two barriers
// (the records synced, then the header and the closing record synced with the folder;
// 16 when that fails: the journal is deleted, the image untouched), then the image is
// written from it and synced (5 when that fails, 18 when a record read back no longer
// passes its check: the journal stays for the next run), and the journal is deleted.
// code otherwise. written tells whether the image was written to (and so synced, unless
// the code is 5 or 18).
// The code is kept in the header, so that a replay by the same DEF file ends as this run.
[[nodiscard]] ResultCode CommitJournal(File& image, ResultCode code,
                                       std::span<const IdentityRange> identity, bool& written);
// Closes and deletes the run's journal, if any: the run ends without its edits.
void AbandonJournal();

// A journal found beside the image at the start of a run, in one of four states, once it
// is known to be the run's to use: a regular file of the user who runs the program,
// writable by no one else, with one name (on file systems that give every file the
// mount's owner, the user its first block names stands in for the owner); NotOurs
// otherwise (left alone), TwoJournals when one lies beside the resolved path and another
// beside the typed one.
// Replayed: sealed and whole, it fits the image, and its records were written and synced
// (and the journal deleted). Removed: never sealed (empty, or a first block and no
// closing record of its own), so the image was never touched; it was deleted. Damaged:
// sealed (its closing record holds), but its first block, its header or some record
// fails its check, or a record writes where no run writes (outside the user data of the
// sectors from 16 on of its geometry, past the image, a length no run gives); it is kept.
// Foreign: sealed and whole, but written for another image (size or identity), for a file
// whose descriptors do not lie where its geometry says (no ISO image at all), or no
// journal at all; it is left alone. Unusable: it cannot be read or deleted. WriteFailed:
// writing or syncing the image failed during the replay.
// CantReplay: a replay is due, but the image cannot be made writable (ReplayAccess).
enum class Recovery : std::uint8_t {
    None,
    Replayed,
    Removed,
    Damaged,
    Foreign,
    Unusable,
    WriteFailed,
    NotOurs,
    TwoJournals,
    CantReplay
};
// What stands at the journal's path that is not the run's to use.
enum class NotOurs : std::uint8_t {
    None,
    Link,
    Directory,
    NotRegular,
    OtherUser,
    OthersMayWrite,
    MoreNames
};
inline constexpr std::size_t MaxNamedRecords = 8;
struct JournalFindings {
    std::uint32_t Sectors = 0;  // records replayed
    NotOurs Why = NotOurs::None;
    // The replayed journal was sealed by a run of the same DEF file, which ended with
    // RunCode.
    bool SameDef = false;
    ResultCode RunCode = ResultCode::Ok;
    // What fails in a damaged journal: its first block, its header, and its records (the
    // first MaxNamedRecords by number, and how many in all).
    bool FirstBlockFails = false;
    bool HeaderFails = false;
    bool SequenceFails = false;  // every record holds, but not the ones that were sealed
    std::uint32_t FailingRecords = 0;
    std::uint32_t Failing[MaxNamedRecords] = {};
    // Records that hold but write where no run writes, named the same way.
    std::uint32_t StrayRecords = 0;
    std::uint32_t Stray[MaxNamedRecords] = {};
};
// What a replay may do to the image: MakeWritable (or nullptr when it is open for
// writing already) reopens it for writing, once a replay is due; DefPath names this
// run's DEF file (nullptr for a header dump).
struct ReplayAccess {
    bool (*MakeWritable)(File& image) = nullptr;
    const char* DefPath = nullptr;
};
[[nodiscard]] Recovery RecoverJournal(File& image, JournalFindings& findings,
                                      ReplayAccess replay = {});

// The journal layer's state back to its start (the path stays); a journal that is open
// is closed and left where it is.
void ResetJournal();

}  // namespace varnokt
