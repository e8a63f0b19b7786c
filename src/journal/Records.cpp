// What the writer and the recovery share: the state, reads and writes at a position, the
// records' checks, the identity's first part, and the records' way into the image.

#include <algorithm>
#include <cstring>

#include "Check.h"
#include "State.h"

namespace varnokt {

constinit JournalState Jstate;
constinit JournalPlace RunPlace;
constinit JournalPlace TypedPlace;
constinit JournalPlace* FoundPlace = &RunPlace;

bool DigestOfFile(const char* path, std::uint64_t seed, std::uint64_t& digest) {
    File file;
    if (!OpenFile(file, path, OpenMode::ReadBinary)) return false;
    digest = seed;
    for (;;) {
        const std::size_t got = ReadBlock(file, Jstate.Scratch, sizeof Jstate.Scratch);
        if (got == 0) break;
        digest = Xxh64(Jstate.Scratch, got, digest);
    }
    CloseFile(file);
    return true;
}

bool RemoveJournalFile(File& file) {
    return RemoveOwnFile(FoundPlace->Where, FoundPlace->Path, file);
}

bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count) {
    return SeekFile(file, position) && ReadBlock(file, into, count) == count;
}

bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from, std::size_t count) {
    return SeekFile(file, position) && WriteBlock(file, from, count) == count;
}

std::uint64_t RecordCheck(const std::uint8_t* head, const std::uint8_t* bytes, std::uint64_t salt) {
    return Xxh64(bytes, Get32(head + Jr::Length),
                 Xxh64(head + Jr::Tag, Jr::HeadSize - Jr::Tag, salt));
}

std::uint64_t SequencePart(std::uint64_t check, std::uint32_t number, std::uint64_t salt) {
    std::uint8_t both[12];
    Put64(both, check);
    Put32(both + 8, number);
    return Xxh64(both, sizeof both, salt);
}

bool RecordHolds(const std::uint8_t* head, const std::uint8_t* bytes, std::size_t room,
                 std::uint64_t salt, std::uint32_t number) {
    const std::uint64_t position = Get64(head + Jr::Position);
    const std::uint32_t length = Get32(head + Jr::Length);
    return std::equal(SectorTag.begin(), SectorTag.end(), head + Jr::Tag) &&
           Get32(head + Jr::Number) == number && Get64(head + Jr::Salt) == salt &&
           length >= SectorSize && length <= room &&
           position <= static_cast<std::uint64_t>(INT64_MAX) - length &&
           Get64(head + Jr::Check) == RecordCheck(head, bytes, salt);
}

const std::uint8_t* MaskedFirstBytes(File& image, std::int64_t size, std::uint32_t mask,
                                     std::size_t& count) {
    static std::uint8_t first[IdentityBytes];
    count = static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, IdentityBytes));
    if (count > 0 && !ReadAt(image, 0, first, count)) return nullptr;
    for (std::size_t piece = 0; piece * IdentityPiece < count; ++piece) {
        if ((mask & (1u << piece)) == 0) continue;
        const std::size_t end = std::min(count, (piece + 1) * std::size_t{IdentityPiece});
        std::fill(first + piece * IdentityPiece, first + end, std::uint8_t{0});
    }
    return first;
}

bool FirstBytesCheck(File& image, std::int64_t size, std::uint32_t mask, std::uint64_t salt,
                     std::uint64_t& check) {
    std::size_t count = 0;
    const std::uint8_t* first = MaskedFirstBytes(image, size, mask, count);
    if (first == nullptr) return false;
    check = Xxh64(first, count, salt);
    return true;
}

Applied ApplyRecords(File& file, File& image, std::uint32_t count, const PageLayout& page,
                     std::uint64_t salt, const RecordRules& rules) {
    // A run of records whose bytes follow each other in the image and in the page.
    const std::uint8_t* from = nullptr;
    std::int64_t start = 0;
    std::size_t gathered = 0;
    bool whole = true;  // every record of the run so far fills its room
    const auto writeGathered = [&] {
        const bool written = gathered == 0 || WriteAt(image, start, from, gathered);
        gathered = 0;
        return written;
    };
    Applied applied = Applied::Written;
    const bool read = ForEachPage(file, count, page, [&](std::uint32_t first, std::uint32_t n) {
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* head = Jstate.Batch + k * Jr::HeadSize;
            const std::uint8_t* bytes = Jstate.Batch + page.Heads + k * page.Room;
            std::int64_t sector = 0;
            if (!RecordHolds(head, bytes, page.Room, salt, first + k) ||
                !RecordFits(rules, Get64(head + Jr::Position), Get32(head + Jr::Length), bytes,
                            sector)) {
                // What came before it is written: the journal still holds it all.
                static_cast<void>(writeGathered());
                applied = Applied::Damaged;
                return false;
            }
            const auto position = static_cast<std::int64_t>(Get64(head + Jr::Position));
            const std::uint32_t length = Get32(head + Jr::Length);
            const bool follows = gathered != 0 && whole && k != 0 &&
                                 position == start + static_cast<std::int64_t>(gathered);
            if (!follows) {
                if (!writeGathered()) {
                    applied = Applied::WriteFailed;
                    return false;
                }
                from = bytes;
                start = position;
            }
            gathered += length;
            whole = length == page.Room;
        }
        // The page's bytes are read over by the next one.
        if (writeGathered()) return true;
        applied = Applied::WriteFailed;
        return false;
    });
    if (!read) return applied == Applied::Written ? Applied::ReadFailed : applied;
    if (!FlushFile(image) || !SyncFile(image)) return Applied::WriteFailed;
    return Applied::Written;
}

}  // namespace varnokt
