#pragma once

// What the journal layer keeps for a run, in one place; private to the journal.

#include <cstddef>
#include <cstdint>

#include "Format.h"
#include "Journal.h"

namespace varnokt {

struct JournalState {
    // Zeros (AtStart too, which opening sets), so that the state is no part of the
    // program file.
    File Journal{nullptr, nullptr, false};
    bool Failed = false;
    PageLayout Page;  // set when the journal is created
    std::uint64_t Salt = 0;
    std::uint32_t RecordCount = 0;
    // The sum of the records' checks, each mixed with its number: the closing record's
    // check of the sequence, kept up to date as records are made again.
    std::uint64_t Sequence = 0;
    // The pieces of the image's first 32 KiB that the records rewrite.
    std::uint32_t IdentityMask = 0;
    // Where the image's sectors lie, as the first block keeps it (zeros here too).
    JournalGeometry Geometry{0, 0};
    // The newest records, not yet written to the file: the page from PendingFirst on,
    // PendingCount of them, in Batch, laid out as in the file. A journal being read uses
    // Batch for the page it reads.
    std::uint32_t PendingFirst = 0;
    std::uint32_t PendingCount = 0;
    // The DEF file's digest with the salt, when the run knows its DEF file.
    bool DefKnown = false;
    std::uint64_t DefDigest = 0;
    std::uint8_t Batch[PageLimit] = {};
    // A record made again after it left the batch (its head, then its bytes); a block
    // being built or read.
    std::uint8_t Scratch[2 * BlockSize] = {};

    // The run's records forgotten; the file is the caller's.
    void Reset() {
        Failed = false;
        Page = PageLayout{};
        Salt = 0;
        RecordCount = 0;
        Sequence = 0;
        IdentityMask = 0;
        Geometry = JournalGeometry{0, 0};
        PendingFirst = 0;
        PendingCount = 0;
        DefKnown = false;
        DefDigest = 0;
    }
};
static_assert(64 + MaxJournalBytes <= 2 * BlockSize);
extern JournalState Jstate;

// Room for a journal's path: the longest path Windows opens in the arguments' 8-bit
// form, and the suffix.
inline constexpr std::size_t JournalPathSize = 3 * 32768 + sizeof JournalSuffix;
// A place a journal may lie: its path and its folder, held open for the run.
struct JournalPlace {
    char Path[JournalPathSize] = {};
    Folder Where;
    [[nodiscard]] bool Known() const { return Path[0] != '\0'; }
};
// Beside the resolved path: where the run creates its journal. Beside the typed one, when
// that may be another place (its last name a link); empty otherwise.
extern JournalPlace RunPlace;
extern JournalPlace TypedPlace;
// The place the journal at hand was found in (or created in): its path is the one the
// messages name.
extern JournalPlace* FoundPlace;

// The recovery's way to the image for writing (ReplayAccess): true once the image may be
// written.
[[nodiscard]] bool ReadyToReplay(File& image);

// The bytes of the file at path, chained through XXH64 from seed; false when it cannot
// be read.
[[nodiscard]] bool DigestOfFile(const char* path, std::uint64_t seed, std::uint64_t& digest);

// Removes the journal that `file` holds open (found or created in FoundPlace), and closes it.
[[nodiscard]] bool RemoveJournalFile(File& file);

// Reads and writes of count bytes at a position of a file, whole or not at all.
[[nodiscard]] bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count);
[[nodiscard]] bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from,
                           std::size_t count);

// The check of a record of this salt, its head at `head` and its bytes at `bytes`.
[[nodiscard]] std::uint64_t RecordCheck(const std::uint8_t* head, const std::uint8_t* bytes,
                                        std::uint64_t salt);
// A record's part of the sequence check.
[[nodiscard]] std::uint64_t SequencePart(std::uint64_t check, std::uint32_t number,
                                         std::uint64_t salt);
// Whether a record read from a journal of this salt and room holds together as number.
[[nodiscard]] bool RecordHolds(const std::uint8_t* head, const std::uint8_t* bytes,
                               std::size_t room, std::uint64_t salt, std::uint32_t number);
// The image file's first 32 KiB (fewer in a smaller file: count), each 2048-byte piece of
// the mask as zeros; nullptr when they cannot be read. Valid until the next call.
[[nodiscard]] const std::uint8_t* MaskedFirstBytes(File& image, std::int64_t size,
                                                   std::uint32_t mask, std::size_t& count);
// The identity's first part: XXH64 of those bytes.
[[nodiscard]] bool FirstBytesCheck(File& image, std::int64_t size, std::uint32_t mask,
                                   std::uint64_t salt, std::uint64_t& check);
// Every page of count records of a journal of this layout, read into Batch in turn:
// visit(first, n) for its n records from number first on. False when a page cannot be
// read or visit says no.
template <typename Visit>
bool ForEachPage(File& file, std::uint32_t count, const PageLayout& page, Visit visit) {
    for (std::uint32_t first = 0; first < count; first += page.Records) {
        const std::uint32_t n = count - first < page.Records ? count - first : page.Records;
        if (!ReadAt(file, page.PageAt(first), Jstate.Batch, page.Heads + n * page.Room) ||
            !visit(first, n))
            return false;
    }
    return true;
}
// What a record may write (Validate.cpp): the user data of one sector of the journal's
// geometry from sector 16 on (never the system area, which the geometry scan reads), from
// its first byte: 2048 bytes, or for a raw sector that keeps its codes, from there to the
// end of its parity (2336 bytes for Mode 1, 2328 for Mode 2 Form 1), the lengths the
// sector layer makes; wholly inside the image. Sector 16 only as a primary volume
// descriptor and 17 only as a descriptor, which the next run's geometry scan finds.
inline constexpr std::int64_t FirstJournalSector = 16;
namespace RawLength {
inline constexpr std::uint8_t Mode1 = 1;  // 2336 bytes
inline constexpr std::uint8_t Form1 = 2;  // 2328 bytes
}  // namespace RawLength
struct RecordRules {
    std::int64_t Sector16At = 0;
    std::uint32_t BytesPerSector = SectorSize;
    std::int64_t ImageSize = 0;
    std::uint8_t RawLengths = 0;  // RawLength bits: the raw records taken
};
// The sectors from 16 on that records rewrite, as far as a descriptor set reaches.
struct RewrittenSectors {
    static constexpr std::size_t MaxWalk = 512;
    std::uint64_t Bits[MaxWalk / 64] = {};
    void Note(std::int64_t sector);
    [[nodiscard]] bool Has(std::int64_t sector) const;
};
// A geometry any run could have: sector 16 at a file position, sectors of 2048 bytes or
// more.
[[nodiscard]] bool GeometryIsSound(JournalGeometry geometry);
// The raw records a sector size may take at all, and the length's own bit (0 for none).
[[nodiscard]] std::uint8_t PossibleRawLengths(std::uint32_t bytesPerSector);
[[nodiscard]] std::uint8_t RawLengthOf(std::uint32_t length);
// The raw records the image's sectors take, by the sector whose user data is at dataAt:
// its sync pattern and mode byte tell Mode 1 from Mode 2 Form 1 (a 2336-byte sector is
// Form 1 by its size); 0 for sectors without them.
[[nodiscard]] std::uint8_t RawLengthsAt(File& image, std::int64_t dataAt,
                                        std::uint32_t bytesPerSector);
// Whether a record of length bytes at position (new bytes at bytes) keeps the rules, and
// its sector when it does.
[[nodiscard]] bool RecordFits(const RecordRules& rules, std::uint64_t position,
                              std::uint32_t length, const std::uint8_t* bytes,
                              std::int64_t& sector);
// Whether the image is one whose sectors lie at the rules' geometry, as the geometry scan
// would find them, up to what the records rewrite (a crash may have left anything there):
// its first two descriptor signatures from the file's start lie at descriptor sectors of
// that geometry, sector 16 and the next one behind it, or, where those are rewritten, at
// later ones with only rewritten sectors before them, the set beginning with its primary
// descriptor. A file whose bytes hold no descriptor where the journal says never fits.
// rawLengths: the raw records its sectors take.
[[nodiscard]] bool GeometryFitsImage(File& image, const RecordRules& rules,
                                     const RewrittenSectors& rewritten, std::uint8_t& rawLengths);
// The geometry the scan finds in the image as it stands (for journals that do not keep
// one): sector 16 at the first signature, the sector size the distance to the second.
[[nodiscard]] bool OlderGeometry(File& image, std::int64_t size, JournalGeometry& geometry);

// The records of a journal of this salt and layout, count of them, checked again as they
// are read (their checks and the rules), into the image, which is then synced; records
// whose bytes follow each other there go in one write. Damaged when a record no longer
// holds or breaks a rule (nothing more is written), WriteFailed when the image cannot be
// written.
enum class Applied : std::uint8_t { Written, Damaged, ReadFailed, WriteFailed };
[[nodiscard]] Applied ApplyRecords(File& file, File& image, std::uint32_t count,
                                   const PageLayout& page, std::uint64_t salt,
                                   const RecordRules& rules);

// Versions 1 and 2: a journal whose first bytes are such a header, dealt with as those
// versions did.
[[nodiscard]] bool IsOlderJournal(const std::uint8_t* first, std::size_t count);
[[nodiscard]] Recovery RecoverOlderJournal(File& found, File& image, JournalFindings& findings);

}  // namespace varnokt
