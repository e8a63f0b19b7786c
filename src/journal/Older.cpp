// Journals of versions 1 and 2, left by a crash of an earlier build, replayed as those
// versions were: a header at the file's start (written last), records of a 32-byte head,
// the new bytes and what tells the bytes they replace (version 1 those bytes, version 2 a
// hash of each 512-byte piece of them), a closing record; the image fits when every
// piece holds its old bytes or its new ones. What those versions kept of the image is
// not trusted beyond their checks: the pieces of the first 32 KiB left out of the
// identity are the ones the records rewrite, whatever the header says, and the records
// keep the rules of this version's, in the geometry the scan finds in the image (those
// versions kept none).

#include <algorithm>
#include <cstring>

#include "Check.h"
#include "State.h"

namespace varnokt {

namespace {

inline constexpr std::size_t OldHeaderSize = 64;
inline constexpr std::size_t OldHeadSize = 32;
namespace Oh {
inline constexpr std::size_t Version = 16;
inline constexpr std::size_t ImageSize = 20;     // 64
inline constexpr std::size_t Identity = 28;      // CRC-32 of the first 32 KiB
inline constexpr std::size_t IdentityMask = 32;  // written, never trusted
inline constexpr std::size_t Count = 36;
inline constexpr std::size_t Room = 40;
inline constexpr std::size_t Crc = 60;
}  // namespace Oh
static_assert(Oh::IdentityMask + 4 == Oh::Count);
namespace Or {
inline constexpr std::size_t Number = 4;
inline constexpr std::size_t Position = 8;  // 64
inline constexpr std::size_t Length = 16;
inline constexpr std::size_t Check = 24;  // version 2: 64 bits
inline constexpr std::size_t Crc = 28;    // version 1
inline constexpr std::size_t Sum = 20;    // the closing record's
inline constexpr std::size_t HeaderCrc = 24;
inline constexpr std::size_t ClosingCrc = 28;
}  // namespace Or

inline constexpr std::size_t TearBytes = 512;
inline constexpr std::size_t MaxPieces = 2 * ((MaxJournalBytes + TearBytes - 1) / TearBytes) + 1;
inline constexpr std::size_t PieceCheckBytes = 8;

struct OldLayout {
    std::uint32_t Version = 2;
    std::size_t Room = SectorSize;
    [[nodiscard]] std::size_t RecordSize() const {
        return OldHeadSize + Room + (Version == 1 ? Room : MaxPieces * PieceCheckBytes);
    }
    [[nodiscard]] std::int64_t RecordAt(std::uint32_t number) const {
        return static_cast<std::int64_t>(OldHeaderSize) +
               static_cast<std::int64_t>(number) * static_cast<std::int64_t>(RecordSize());
    }
};
static_assert(OldHeadSize + 2 * MaxJournalBytes <= PageLimit);

// The pieces of count bytes at position: visit(piece, from, to) for each, cut at every
// file position that is a multiple of 512 and at every 512th byte of the record.
template <typename Visit>
void ForEachPiece(std::int64_t position, std::size_t count, Visit visit) {
    std::size_t from = 0;
    for (std::size_t piece = 0; from < count && piece < MaxPieces; ++piece) {
        const std::size_t relative = (from / TearBytes + 1) * TearBytes;
        const auto into = static_cast<std::size_t>(
            static_cast<std::uint64_t>(position + static_cast<std::int64_t>(from)) % TearBytes);
        const std::size_t to = std::min({relative, from + TearBytes - into, count});
        visit(piece, from, to);
        from = to;
    }
}

std::int64_t PositionOf(const std::uint8_t* record) {
    return static_cast<std::int64_t>(Get64(record + Or::Position));
}

bool OldRecordHolds(const OldLayout& l, const std::uint8_t* r, std::uint32_t number,
                    std::uint32_t& sum) {
    const std::uint32_t length = Get32(r + Or::Length);
    if (!std::equal(SectorTag.begin(), SectorTag.end(), r) || Get32(r + Or::Number) != number ||
        PositionOf(r) < 0 || length > l.Room ||
        PositionOf(r) > INT64_MAX - static_cast<std::int64_t>(length)) {
        return false;
    }
    const std::uint8_t* bytes = r + OldHeadSize;
    if (l.Version == 1) {
        sum = Get32(r + Or::Crc);
        return sum == Crc32(bytes, 2 * l.Room, Crc32(r, Or::Crc));
    }
    const std::uint64_t pieces = SecondFormatHash(bytes + l.Room, MaxPieces * PieceCheckBytes, 0);
    const std::uint64_t check =
        SecondFormatHash(bytes, l.Room, SecondFormatHash(r, Or::Check, pieces));
    sum = static_cast<std::uint32_t>(check);
    return Get64(r + Or::Check) == check;
}

// Every record in turn to visit, one read each.
template <typename Visit>
bool ForEachOldRecord(File& file, const OldLayout& l, std::uint32_t count, Visit visit) {
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!ReadAt(file, l.RecordAt(k), Jstate.Batch, l.RecordSize()) || !visit(k, Jstate.Batch))
            return false;
    }
    return true;
}

bool OldJournalIsComplete(File& file, const std::uint8_t* header, OldLayout& l) {
    const std::uint32_t count = Get32(header + Oh::Count);
    const std::uint32_t room = Get32(header + Oh::Room);
    if (Get32(header + Oh::Crc) != Crc32(header, Oh::Crc) || count > MaxJournalRecords ||
        room < SectorSize || room > MaxJournalBytes) {
        return false;
    }
    l = OldLayout{Get32(header + Oh::Version), room};
    std::uint32_t sum = 0;
    const bool whole =
        ForEachOldRecord(file, l, count, [&](std::uint32_t k, const std::uint8_t* r) {
            std::uint32_t part = 0;
            const bool holds = OldRecordHolds(l, r, k, part);
            sum ^= part;
            return holds;
        });
    std::uint8_t closing[OldHeadSize];
    return whole && ReadAt(file, l.RecordAt(count), closing, sizeof closing) &&
           std::equal(ClosingTag.begin(), ClosingTag.end(), closing) &&
           Get32(closing + Or::Number) == count && Get32(closing + Or::Sum) == sum &&
           Get32(closing + Or::HeaderCrc) == Get32(header + Oh::Crc) &&
           Get32(closing + Or::ClosingCrc) == Crc32(closing, Or::ClosingCrc);
}

// The CRC-32 of the image's first bytes, each masked piece as zeros.
bool OldIdentity(File& image, std::int64_t size, std::uint32_t mask, std::uint32_t& identity) {
    std::size_t count = 0;
    const std::uint8_t* first = MaskedFirstBytes(image, size, mask, count);
    if (first == nullptr) return false;
    identity = Crc32(first, count);
    return true;
}

bool OldRecordFits(const OldLayout& l, const std::uint8_t* r, const std::uint8_t* now) {
    const std::uint32_t length = Get32(r + Or::Length);
    const std::uint8_t* bytes = r + OldHeadSize;
    const std::uint8_t* old = bytes + l.Room;
    if (l.Version == 1) {
        for (std::uint32_t i = 0; i < length; ++i) {
            if (now[i] != bytes[i] && now[i] != old[i]) return false;
        }
        return true;
    }
    bool fits = true;
    ForEachPiece(PositionOf(r), length, [&](std::size_t piece, std::size_t from, std::size_t to) {
        if (std::equal(now + from, now + to, bytes + from)) return;
        fits = fits && Get64(old + piece * PieceCheckBytes) ==
                           SecondFormatHash(now + from, to - from, piece);
    });
    return fits;
}

bool OldRecordKeepsRules(const RecordRules& rules, const std::uint8_t* r) {
    std::int64_t sector = 0;
    return RecordFits(rules, Get64(r + Or::Position), Get32(r + Or::Length), r + OldHeadSize,
                      sector);
}

// Whether the journal fits the image: its size, the geometry the scan finds there, the
// first 32 KiB less the pieces the records rewrite, every record's pieces old or new.
// Records that break the rules are named in findings (the journal is damaged then).
Recovery OldJournalFits(File& file, File& image, const std::uint8_t* header, const OldLayout& l,
                        RecordRules& rules, JournalFindings& findings) {
    std::int64_t size = 0;
    JournalGeometry geometry;
    const std::uint32_t count = Get32(header + Oh::Count);
    // A journal of no records writes nothing, whatever the file holds.
    if (!FileLength(image, size) ||
        static_cast<std::uint64_t>(size) != Get64(header + Oh::ImageSize) ||
        (count != 0 && !OlderGeometry(image, size, geometry))) {
        return Recovery::Foreign;
    }
    rules = RecordRules{geometry.Sector16At, geometry.BytesPerSector, size,
                        RawLengthsAt(image, geometry.Sector16At, geometry.BytesPerSector)};
    std::uint32_t mask = 0;
    if (!ForEachOldRecord(file, l, count, [&](std::uint32_t k, const std::uint8_t* r) {
            mask |= IdentityPiecesOf(PositionOf(r), Get32(r + Or::Length));
            if (!OldRecordKeepsRules(rules, r)) {
                if (findings.StrayRecords < MaxNamedRecords)
                    findings.Stray[findings.StrayRecords] = k;
                ++findings.StrayRecords;
            }
            return true;
        })) {
        return Recovery::Unusable;
    }
    std::uint32_t identity = 0;
    if (!OldIdentity(image, size, mask, identity) || identity != Get32(header + Oh::Identity))
        return Recovery::Foreign;
    if (findings.StrayRecords != 0) return Recovery::Damaged;
    static std::uint8_t now[MaxJournalBytes];
    const bool fits = ForEachOldRecord(file, l, count, [&](std::uint32_t, const std::uint8_t* r) {
        const std::uint32_t length = Get32(r + Or::Length);
        return ReadAt(image, PositionOf(r), now, length) && OldRecordFits(l, r, now);
    });
    return fits ? Recovery::Replayed : Recovery::Foreign;
}

// The records into the image, each checked again as it is read.
Applied ApplyOldRecords(File& file, File& image, const OldLayout& l, std::uint32_t count,
                        const RecordRules& rules) {
    bool holds = true;
    const bool written =
        ForEachOldRecord(file, l, count, [&](std::uint32_t k, const std::uint8_t* r) {
            std::uint32_t sum = 0;
            holds = OldRecordHolds(l, r, k, sum) && OldRecordKeepsRules(rules, r);
            return holds && WriteAt(image, PositionOf(r), r + OldHeadSize, Get32(r + Or::Length));
        });
    if (!holds) return Applied::Damaged;
    return written && FlushFile(image) && SyncFile(image) ? Applied::Written : Applied::WriteFailed;
}

}  // namespace

bool IsOlderJournal(const std::uint8_t* first, std::size_t count) {
    if (count < OldHeaderSize || !std::equal(JournalMagic.begin(), JournalMagic.end(), first))
        return false;
    const std::uint32_t version = Get32(first + Oh::Version);
    return version == 1 || version == 2;
}

Recovery RecoverOlderJournal(File& found, File& image, JournalFindings& findings) {
    std::uint8_t header[OldHeaderSize];
    OldLayout l;
    if (!ReadAt(found, 0, header, sizeof header) || !OldJournalIsComplete(found, header, l)) {
        return RemoveJournalFile(found) ? Recovery::Removed : Recovery::Unusable;
    }
    RecordRules rules;
    const Recovery fits = OldJournalFits(found, image, header, l, rules, findings);
    if (fits != Recovery::Replayed) {
        CloseFile(found);
        return fits;
    }
    if (!ReadyToReplay(image)) {
        CloseFile(found);
        return Recovery::CantReplay;
    }
    const std::uint32_t count = Get32(header + Oh::Count);
    const Applied applied = ApplyOldRecords(found, image, l, count, rules);
    if (applied != Applied::Written) {
        CloseFile(found);
        return applied == Applied::Damaged ? Recovery::Damaged : Recovery::WriteFailed;
    }
    static_cast<void>(RemoveJournalFile(found));
    findings.Sectors = count;
    return Recovery::Replayed;
}

}  // namespace varnokt
