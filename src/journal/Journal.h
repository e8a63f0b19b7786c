#pragma once

// The journal that makes every edit all or nothing. A run that writes plans every sector
// first: the new bytes go to a file beside the image (its path with JournalSuffix), one
// record per sector, and only once the journal is closed and on the disk, with its
// folder, is the image written, synced, and the journal deleted. A crash before the
// journal is complete leaves the image as it was; one after it leaves a journal that
// the next run replays before it does anything else.
//
// The file: a header (the image's size and identity), the records in the order the run
// first changed their sectors (each the file position of the bytes, their new bytes, a
// hash of each piece of the bytes they replace, and a check over the record), and a
// closing record (the count, a sum over the records and the header's CRC-32). The
// header and the closing record are written last, so a journal without them is
// incomplete. The records go to the file a megabyte at a time.

#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

inline constexpr char JournalSuffix[] = ".varnokt-journal";

// The journal's path for the image's: its path with the suffix. False when that does not
// fit the room for paths (the run then has no journal it could write).
[[nodiscard]] bool SetJournalPath(const char* imagePath);
[[nodiscard]] const char* JournalPath();

// The most bytes one record holds: a raw sector from its user data to the end of its
// parity, where the run keeps a raw sector's codes valid.
inline constexpr std::size_t MaxJournalBytes = 2336;
// A run's journal, created before the edits, whose records hold room bytes each (2048,
// or MaxJournalBytes for raw sectors); false when the folder cannot take it.
[[nodiscard]] bool CreateJournal(std::size_t room);
// Whether a journal is being written in this run.
[[nodiscard]] bool JournalIsOpen();

// The user data of a sector (whose file position is given) as the run has planned it.
enum class JournalLookup : std::uint8_t { Absent, Found, Failed };
[[nodiscard]] JournalLookup FindInJournal(std::int64_t position, SectorBuffer& into);
// Plans the sector's new bytes, from its user data on (at least 2048, at most the
// journal's room): its record is made, or made again (the newest records are held back
// and written together, at the latest when the journal is committed). Flag::No when the
// image cannot be read there (its old bytes are checked on replay), when a run plans more
// sectors than the table finds (MaxJournalSectors, less those in runs) or than
// MaxJournalRecords, or when the journal cannot be written (JournalFailed then tells).
[[nodiscard]] Flag PutInJournal(File& image, std::int64_t position, const std::uint8_t* bytes,
                                std::size_t length);
[[nodiscard]] bool JournalFailed();
// 98,304 sectors: the room of the table that finds planned sectors one by one. Sectors
// planned one after the other (a file's content) are found by ranges instead, beyond the
// first few of each run, so that they do not count against it.
inline constexpr std::uint32_t MaxJournalSectors = 3 * (1u << 17) / 4;
// The most records of one journal: 2 TiB of sectors.
inline constexpr std::uint32_t MaxJournalRecords = 1u << 30;
// The memory that table takes once a run has planned enough sectors to touch all of it.
inline constexpr std::size_t JournalTableBytes =
    (std::size_t{1} << 17) * 16 + std::size_t{MaxJournalSectors} * 4;

// The run's end. With code 5 (the plan is not whole) or nothing planned, the journal is
// deleted and the image stays as it was. Otherwise the journal is closed and synced with
// its folder (14 when that fails: the journal is deleted, the image untouched), then the
// image is written from it and synced (5 when that fails: the journal stays for the next
// run), and the journal is deleted. code otherwise. written tells whether the image was
// written to (and so synced, unless the code is 5).
[[nodiscard]] ResultCode CommitJournal(File& image, ResultCode code, bool& written);
// Closes and deletes the run's journal, if any: the run ends without its edits.
void AbandonJournal();

// A journal found beside the image at the start of a run. Replayed: it was complete, it
// fits the image, and its sectors were written and synced (and the journal deleted).
// Removed: it was incomplete, so the image was never touched; it was deleted. Foreign:
// complete, but written for another image (size, identity, or a sector that holds
// neither its old nor its new bytes in some piece); it is left alone. Unusable: it cannot be read
// or deleted. WriteFailed: writing or syncing the image failed during the replay.
enum class Recovery : std::uint8_t { None, Replayed, Removed, Foreign, Unusable, WriteFailed };
[[nodiscard]] Recovery RecoverJournal(File& image, std::uint32_t& sectors);

}  // namespace varnokt
