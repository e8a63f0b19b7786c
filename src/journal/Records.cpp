// What the writer and the recovery share: the state, reads and writes at a position, the
// records' checks, the identity's first part, and the records' way into the image.

#include <algorithm>
#include <cstring>

#include "Check.h"
#include "State.h"

namespace varnokt {

constinit JournalState Jstate;
constinit char JournalPathRoom[3 * 32768 + sizeof JournalSuffix] = {};

bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count) {
    return SeekFile(file, position) && ReadBlock(file, into, count) == count;
}

bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from, std::size_t count) {
    return SeekFile(file, position) && WriteBlock(file, from, count) == count;
}

std::uint64_t RecordCheck(const std::uint8_t* at, std::size_t room, std::uint64_t salt) {
    return Xxh64(at + Jr::Tag, RecordSizeFor(room) - Jr::Tag, salt);
}

std::uint64_t SequencePart(std::uint64_t check, std::uint32_t number, std::uint64_t salt) {
    std::uint8_t both[12];
    Put64(both, check);
    Put32(both + 8, number);
    return Xxh64(both, sizeof both, salt);
}

bool RecordHolds(const std::uint8_t* at, std::size_t room, std::uint64_t salt,
                 std::uint32_t number) {
    const std::uint64_t position = Get64(at + Jr::Position);
    const std::uint32_t length = Get32(at + Jr::Length);
    return std::equal(SectorTag.begin(), SectorTag.end(), at + Jr::Tag) &&
           Get32(at + Jr::Number) == number && Get64(at + Jr::Salt) == salt &&
           length >= SectorSize && length <= room &&
           position <= static_cast<std::uint64_t>(INT64_MAX) - length &&
           Get64(at + Jr::Check) == RecordCheck(at, room, salt);
}

bool FirstBytesCheck(File& image, std::int64_t size, std::uint32_t mask, std::uint64_t salt,
                     std::uint64_t& check) {
    static std::uint8_t first[IdentityBytes];
    const std::int64_t count = std::min(size, IdentityBytes);
    if (count > 0 && !ReadAt(image, 0, first, static_cast<std::size_t>(count))) return false;
    for (std::int64_t piece = 0; piece * IdentityPiece < count; ++piece) {
        if ((mask & (1u << piece)) == 0) continue;
        const std::int64_t end = std::min(count, (piece + 1) * IdentityPiece);
        std::fill(first + piece * IdentityPiece, first + end, std::uint8_t{0});
    }
    check = Xxh64(first, static_cast<std::size_t>(count), salt);
    return true;
}

Applied ApplyRecords(File& file, File& image, std::uint32_t count, std::size_t room,
                     std::uint64_t salt) {
    const std::size_t size = RecordSizeFor(room);
    const auto perRead = static_cast<std::uint32_t>(BatchBytes / size);
    std::int64_t start = 0;
    std::size_t gathered = 0;
    const auto writeGathered = [&] {
        const bool written = gathered == 0 || WriteAt(image, start, Jstate.Outgoing, gathered);
        gathered = 0;
        return written;
    };
    for (std::uint32_t first = 0; first < count; first += perRead) {
        const std::uint32_t n = std::min(perRead, count - first);
        if (!ReadAt(file, RecordAt(first, room), Jstate.Batch, n * size))
            return Applied::ReadFailed;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint8_t* record = Jstate.Batch + k * size;
            if (!RecordHolds(record, room, salt, first + k)) {
                // What came before it is written: the journal still holds it all.
                static_cast<void>(writeGathered());
                return Applied::Damaged;
            }
            const auto position = static_cast<std::int64_t>(Get64(record + Jr::Position));
            const std::uint32_t length = Get32(record + Jr::Length);
            if (gathered != 0 && (position != start + static_cast<std::int64_t>(gathered) ||
                                  gathered + length > BatchBytes)) {
                if (!writeGathered()) return Applied::WriteFailed;
            }
            if (gathered == 0) start = position;
            std::memcpy(Jstate.Outgoing + gathered, record + Jr::HeadSize, length);
            gathered += length;
        }
    }
    if (!writeGathered() || !FlushFile(image) || !SyncFile(image)) return Applied::WriteFailed;
    return Applied::Written;
}

}  // namespace varnokt
