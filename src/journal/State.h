#pragma once

// What the journal layer keeps for a run, in one place; private to the journal.

#include <cstddef>
#include <cstdint>

#include "Format.h"
#include "Journal.h"

namespace varnokt {

inline constexpr std::size_t BatchBytes = std::size_t{1} << 20;

struct JournalState {
    // Zeros (AtStart too, which opening sets), so that the state is no part of the
    // program file.
    File Journal{nullptr, nullptr, false};
    bool Failed = false;
    std::size_t Room = 0;  // set when the journal is created
    std::uint64_t Salt = 0;
    std::uint32_t RecordCount = 0;
    // The sum of the records' checks, each mixed with its number: the closing record's
    // check of the sequence, kept up to date as records are made again.
    std::uint64_t Sequence = 0;
    // The pieces of the image's first 32 KiB that the records rewrite.
    std::uint32_t IdentityMask = 0;
    // The newest records, not yet written to the file: from PendingFirst on, PendingCount
    // of them, in Batch. A journal being read uses Batch for the records read at once.
    std::uint32_t PendingFirst = 0;
    std::uint32_t PendingCount = 0;
    std::uint8_t Batch[BatchBytes] = {};
    // A record made again after it left the batch; a block being built or read.
    std::uint8_t Scratch[2 * BlockSize] = {};
    // The image's bytes gathered for one write where records follow each other there.
    std::uint8_t Outgoing[BatchBytes] = {};

    [[nodiscard]] std::size_t RecordSize() const { return RecordSizeFor(Room); }
    // The run's records forgotten; the file is the caller's.
    void Reset() {
        Failed = false;
        Room = 0;
        Salt = 0;
        RecordCount = 0;
        Sequence = 0;
        IdentityMask = 0;
        PendingFirst = 0;
        PendingCount = 0;
    }
};
static_assert(RecordSizeFor(MaxJournalBytes) <= 2 * BlockSize);
extern JournalState Jstate;

// Room for the journal's path: the longest path Windows opens in the arguments' 8-bit
// form, and the suffix.
extern char JournalPathRoom[3 * 32768 + sizeof JournalSuffix];

// Reads and writes of count bytes at a position of a file, whole or not at all.
[[nodiscard]] bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count);
[[nodiscard]] bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from,
                           std::size_t count);

// The check of a record of this salt and room built at `at`, over all but its check.
[[nodiscard]] std::uint64_t RecordCheck(const std::uint8_t* at, std::size_t room,
                                        std::uint64_t salt);
// A record's part of the sequence check.
[[nodiscard]] std::uint64_t SequencePart(std::uint64_t check, std::uint32_t number,
                                         std::uint64_t salt);
// Whether a record read from a journal of this salt and room holds together as number.
[[nodiscard]] bool RecordHolds(const std::uint8_t* at, std::size_t room, std::uint64_t salt,
                               std::uint32_t number);
// The identity's first part: XXH64 of the image file's first bytes, each piece of the
// mask as zeros.
[[nodiscard]] bool FirstBytesCheck(File& image, std::int64_t size, std::uint32_t mask,
                                   std::uint64_t salt, std::uint64_t& check);
// The records of a journal of this salt and room, count of them from the first block on,
// checked again as they are read, into the image, which is then synced; records whose
// bytes follow each other there go in one write. Damaged when a record no longer holds
// (nothing more is written), WriteFailed when the image cannot be written.
enum class Applied : std::uint8_t { Written, Damaged, ReadFailed, WriteFailed };
[[nodiscard]] Applied ApplyRecords(File& file, File& image, std::uint32_t count, std::size_t room,
                                   std::uint64_t salt);

// Versions 1 and 2: a journal whose first bytes are such a header, dealt with as those
// versions did.
[[nodiscard]] bool IsOlderJournal(const std::uint8_t* first, std::size_t count);
[[nodiscard]] Recovery RecoverOlderJournal(File& found, File& image, JournalFindings& findings);

}  // namespace varnokt
