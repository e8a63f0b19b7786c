#include "Journal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace varnokt {

namespace {

// The layout of the file.
inline constexpr std::size_t HeaderSize = 64;
// A record: its head, then room for its new bytes (the journal's record size: 2048 bytes,
// or MaxJournalBytes where raw sectors take their codes), then what tells the bytes they
// replace: a check of each piece of them (the first version kept the bytes themselves).
inline constexpr std::size_t HeadSize = 32;
namespace Jh {                                   // header
inline constexpr std::size_t Magic = 0;          // 16 bytes
inline constexpr std::size_t Version = 16;       // 32
inline constexpr std::size_t ImageSizeLow = 20;  // 32 + 32: the image file's length
inline constexpr std::size_t ImageSizeHigh = 24;
inline constexpr std::size_t Identity = 28;      // CRC-32 of the image's first bytes
inline constexpr std::size_t IdentityMask = 32;  // 32: the 2048-byte pieces left out of it
inline constexpr std::size_t Count = 36;         // 32: records
inline constexpr std::size_t RecordBytes = 40;   // 32: room for the bytes of each
inline constexpr std::size_t Crc = 60;           // 32: over bytes 0 to 59
}  // namespace Jh
static_assert(Jh::Crc + 4 == HeaderSize);
namespace Jr {                                 // record head; the closing record is a head alone
inline constexpr std::size_t Tag = 0;          // 4 bytes
inline constexpr std::size_t Number = 4;       // 32: its place; the count in the closing one
inline constexpr std::size_t PositionLow = 8;  // 32 + 32: file position of the bytes
inline constexpr std::size_t PositionHigh = 12;
inline constexpr std::size_t Length = 16;  // 32: bytes that count, at most the room
// Version 2: the record's check, 64 bits over the rest of the head, the new bytes and
// the old pieces' checks.
inline constexpr std::size_t CheckLow = 24;
inline constexpr std::size_t CheckHigh = 28;
// Version 1: CRC-32s of the bytes replaced and of the new ones at 20 and 24 (never read),
// and one over the rest of the head and the bytes.
inline constexpr std::size_t Crc = 28;
// The closing record: the XOR of the records' sums, the header's Crc, its own CRC-32
// (over the bytes before it).
inline constexpr std::size_t Sum = 20;
inline constexpr std::size_t HeaderCrc = 24;
inline constexpr std::size_t ClosingCrc = 28;
}  // namespace Jr
static_assert(Jr::Crc + 4 == HeadSize && Jr::CheckHigh + 4 == HeadSize);

inline constexpr std::array<std::uint8_t, 16> Magic = {'V', 'A', 'R', 'N', 'O', 'K', 'T', ' ',
                                                       'J', 'O', 'U', 'R', 'N', 'A', 'L', 0};
// Version 1 kept the old bytes whole; version 2 (written now) a check of each piece.
// Both are replayed.
inline constexpr std::uint32_t FormatVersion = 2;
inline constexpr std::array<std::uint8_t, 4> SectorTag = {'S', 'E', 'C', 'T'};
inline constexpr std::array<std::uint8_t, 4> ClosingTag = {'D', 'O', 'N', 'E'};
// The identity: the first 32 KiB of the image file (the system area of a plain image),
// less the 2048-byte pieces that the journal itself writes.
inline constexpr std::int64_t IdentityBytes = 32768;
inline constexpr std::int64_t IdentityPiece = 2048;
static_assert(IdentityBytes / IdentityPiece <= 32);

// A torn write of the image leaves some 512-byte pieces new and the rest old: the disk
// writes whole sectors of 512 bytes (or of a multiple of it) at file positions that are
// multiples of 512, and a write that stops early stops after some multiple of 512 bytes
// from its start. The pieces of a record's bytes are cut at both, so that each holds
// either its old bytes or its new ones after any crash.
inline constexpr std::size_t TearBytes = 512;
inline constexpr std::size_t MaxPieces = 2 * ((MaxJournalBytes + TearBytes - 1) / TearBytes) + 1;
inline constexpr std::size_t PieceCheckBytes = 8;

// The size of a record in a journal of this version and room.
struct Layout {
    std::uint32_t Version = FormatVersion;
    std::size_t Room = SectorSize;
    [[nodiscard]] constexpr std::size_t RecordSize() const {
        return HeadSize + Room + (Version == 1 ? Room : MaxPieces * PieceCheckBytes);
    }
};
inline constexpr std::size_t MaxRecordSize = HeadSize + 2 * MaxJournalBytes;  // version 1's
static_assert(Layout{2, MaxJournalBytes}.RecordSize() <= MaxRecordSize);

// The pieces of count bytes at position: visit(piece, from, to) for each, from and to
// counted from the first byte.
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

inline constexpr auto CrcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Table k: a byte followed by k zero bytes, for eight bytes at a time.
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < tables.size(); ++k)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    }
    return tables;
}();
static_assert(CrcTables[0][1] == 0x77073096u);

constexpr std::uint32_t Load32(const std::uint8_t* at) {
    return ReadLe32(std::span<const std::uint8_t, 4>(at, 4));
}
constexpr std::uint64_t Load64(const std::uint8_t* at) {
    return Load32(at) | std::uint64_t{Load32(at + 4)} << 32;
}

constexpr std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0) {
    const auto& t = CrcTables;
    crc = ~crc;
    for (; count >= 8; bytes += 8, count -= 8) {
        const std::uint32_t one = crc ^ Load32(bytes);
        const std::uint32_t two = Load32(bytes + 4);
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^
              t[4][one >> 24] ^ t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^
              t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
    }
    for (; count > 0; ++bytes, --count) crc = t[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
constexpr std::array<std::uint8_t, 11> CrcSample = {'1', '2', '3', '4', '5', '6',
                                                    '7', '8', '9', '1', '2'};
static_assert(Crc32(CrcSample.data(), 9) == 0xCBF43926u);  // the check value of CRC-32
static_assert(Crc32(CrcSample.data() + 9, 2, Crc32(CrcSample.data(), 9)) ==
              Crc32(CrcSample.data(), 11));

// The records' check: a 64-bit hash of four lanes of eight bytes, several times as fast
// as a CRC, as every byte of a large [Replace] passes through it twice.
inline constexpr std::uint64_t Prime1 = 0x9E3779B185EBCA87ULL;
inline constexpr std::uint64_t Prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t Rotate(std::uint64_t x, int by) {
    return x << by | x >> (64 - by);
}
constexpr std::uint64_t Hash64(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed) {
    const auto round = [](std::uint64_t lane, const std::uint8_t* word) {
        return Rotate(lane + Load64(word) * Prime2, 31) * Prime1;
    };
    // Four lanes apart, so that their multiplications overlap.
    std::uint64_t one = seed + Prime1 + Prime2;
    std::uint64_t two = seed + Prime2;
    std::uint64_t three = seed;
    std::uint64_t four = seed - Prime1;
    std::size_t at = 0;
    for (; at + 32 <= count; at += 32) {
        one = round(one, bytes + at);
        two = round(two, bytes + at + 8);
        three = round(three, bytes + at + 16);
        four = round(four, bytes + at + 24);
    }
    std::uint64_t h =
        Rotate(one, 1) + Rotate(two, 7) + Rotate(three, 12) + Rotate(four, 18) + count;
    for (; at < count; ++at) h = Rotate(h ^ (bytes[at] * Prime1), 11) * Prime2;
    h ^= h >> 33;
    h *= Prime2;
    h ^= h >> 29;
    return h ^ (h >> 32);
}
static_assert(Hash64(CrcSample.data(), 11, 0) != Hash64(CrcSample.data(), 10, 0));

template <std::size_t At, std::size_t N>
std::uint32_t Get32(const std::array<std::uint8_t, N>& a) {
    return Le32At<At>(a);
}
template <std::size_t At, std::size_t N>
void Put32(std::array<std::uint8_t, N>& a, std::uint32_t v) {
    SetLe32At<At>(a, v);
}
template <std::size_t Low, std::size_t High, std::size_t N>
std::int64_t Get64(const std::array<std::uint8_t, N>& a) {
    return static_cast<std::int64_t>(std::uint64_t{Get32<High>(a)} << 32 | Get32<Low>(a));
}
template <std::size_t Low, std::size_t High, std::size_t N>
void Put64(std::array<std::uint8_t, N>& a, std::int64_t v) {
    Put32<Low>(a, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    Put32<High>(a, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
}

using Header = std::array<std::uint8_t, HeaderSize>;
using Head = std::array<std::uint8_t, HeadSize>;

// A record in a buffer: its head's fields, its bytes and its pieces' checks.
struct RecordView {
    std::uint8_t* At;
    std::size_t Room;
    [[nodiscard]] std::span<std::uint8_t, HeadSize> Fields() const {
        return std::span<std::uint8_t, HeadSize>(At, HeadSize);
    }
    template <std::size_t Field>
    [[nodiscard]] std::uint32_t Get() const {
        return Le32At<Field>(std::span<const std::uint8_t, HeadSize>(Fields()));
    }
    template <std::size_t Field>
    void Set(std::uint32_t v) const {
        WriteLe32(Fields().template subspan<Field, 4>(), v);
    }
    [[nodiscard]] std::uint8_t* Bytes() const { return At + HeadSize; }
    [[nodiscard]] std::uint8_t* Old() const { return At + HeadSize + Room; }
    [[nodiscard]] std::int64_t Position() const {
        return static_cast<std::int64_t>(std::uint64_t{Get<Jr::PositionHigh>()} << 32 |
                                         Get<Jr::PositionLow>());
    }
    [[nodiscard]] std::uint32_t Length() const { return Get<Jr::Length>(); }
    [[nodiscard]] std::uint64_t Check() const {
        return std::uint64_t{Get<Jr::CheckHigh>()} << 32 | Get<Jr::CheckLow>();
    }
};

// A version 2 record's check.
std::uint64_t CheckOf(const RecordView& r) {
    const std::uint64_t pieces = Hash64(r.Old(), MaxPieces * PieceCheckBytes, 0);
    return Hash64(r.Bytes(), r.Room, Hash64(r.At, Jr::CheckLow, pieces));
}

// Whether a record read from a journal holds together; its part of the closing sum.
bool RecordHolds(const Layout& found, const RecordView& r, std::uint32_t& sum) {
    if (found.Version == 1) {
        sum = r.Get<Jr::Crc>();
        return sum == Crc32(r.Bytes(), 2 * found.Room, Crc32(r.At, Jr::Crc));
    }
    const std::uint64_t check = CheckOf(r);
    sum = static_cast<std::uint32_t>(check);
    return r.Check() == check;
}

std::int64_t RecordAt(std::uint32_t number, const Layout& in) {
    return static_cast<std::int64_t>(HeaderSize) +
           static_cast<std::int64_t>(number) * static_cast<std::int64_t>(in.RecordSize());
}

// Room for the journal's path: the longest path Windows opens in the arguments' 8-bit
// form, and the suffix.
char journalPath[3 * 32768 + sizeof JournalSuffix];
File journal;
bool journalFailed = false;
std::uint32_t recordCount = 0;
std::uint32_t recordSum = 0;  // XOR of the records' sums
std::uint32_t identityMask = 0;
Layout runLayout;  // of the run's journal

// Records by the megabyte: while a run plans, the newest ones, not yet written to the
// journal (they are written together when the room is full and before the journal is
// sealed); when a journal is read, the records read in one call.
inline constexpr std::size_t RecordRoomBytes = std::size_t{1} << 20;
std::uint8_t records[RecordRoomBytes];
std::uint32_t pendingFirst = 0;  // the number of the first record held there, unwritten
std::uint32_t pendingCount = 0;
std::uint8_t scratch[MaxRecordSize];  // a record written again after it left the room

// The image's bytes around the last ones asked for, read ahead where the asks follow each
// other (the old bytes of a file's content, sector after sector), twice as far each time
// they do, up to a megabyte. The image is not written while they are used: a run only
// plans, a replay checks before it writes.
inline constexpr std::size_t WindowBytes = std::size_t{1} << 20;
std::uint8_t window[WindowBytes];
std::int64_t windowStart = 0;
std::size_t windowLength = 0;
std::size_t readAhead = 0;  // the bytes the last read asked for
// The image's bytes gathered for one write where records follow each other there.
std::uint8_t outgoing[WindowBytes];

// The planned sectors by file position: open addressing, the position + 1 as the key
// (0 is free).
inline constexpr std::size_t IndexSlots = std::size_t{1} << 17;
static_assert(MaxJournalSectors < IndexSlots);
struct Slot {
    std::uint64_t Key = 0;
    std::uint32_t Number = 0;
    std::uint32_t Sum = 0;
};
Slot slots[IndexSlots];
std::uint32_t tableCount = 0;  // records found through the table
// The slot of each of them, so that forgetting them touches only the slots in use (the
// table's pages stay untouched by a run that plans a few sectors).
std::uint32_t slotOfEntry[MaxJournalSectors];
static_assert(sizeof slots + sizeof slotOfEntry == JournalTableBytes);

// Runs of records: a file's content planned sector after sector gives records whose
// positions follow each other at one step. Once a run is longer than RunAfter records,
// its next records are found by a range instead of the table, so that the table's room
// bounds only the sectors planned here and there.
inline constexpr std::uint32_t RunAfter = 8;
inline constexpr std::size_t MaxRanges = 64;
struct Range {
    std::int64_t Start = 0;  // the position of its first record
    std::int64_t Step = 0;   // between two of its records, more than 0
    std::uint32_t First = 0;
    std::uint32_t Count = 0;
};
Range ranges[MaxRanges];
std::size_t rangeCount = 0;
// The newest record: its position, the step from the one before it, how many records
// in a row (it included) lie that step apart, and whether it is the last range's last.
std::int64_t lastPosition = -1;
std::int64_t lastStep = 0;
std::uint32_t runLength = 0;
bool lastInRange = false;

Slot& SlotOf(std::int64_t position) {
    const std::uint64_t key = static_cast<std::uint64_t>(position) + 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - 17));
    while (slots[at].Key != 0 && slots[at].Key != key) at = (at + 1) % IndexSlots;
    return slots[at];
}

// A planned sector's record: found in the table (slot), in a range (slot nullptr), or
// absent (Present false, and InTable the free slot for it).
struct Planned {
    bool Present = false;
    std::uint32_t Number = 0;
    Slot* InTable = nullptr;
};
Planned FindRecord(std::int64_t position) {
    Slot& slot = SlotOf(position);
    if (slot.Key != 0) return {true, slot.Number, &slot};
    for (std::size_t k = 0; k < rangeCount; ++k) {
        const Range& range = ranges[k];
        if (position < range.Start || (position - range.Start) % range.Step != 0) continue;
        const std::int64_t index = (position - range.Start) / range.Step;
        if (index < range.Count)
            return {true, range.First + static_cast<std::uint32_t>(index), nullptr};
    }
    return {false, 0, &slot};
}

// A new record at position, absent so far: its number, in a range (InTable then nullptr)
// or in the free slot that the lookup gave; false when neither has room.
bool AddRecord(std::int64_t position, Planned& planned) {
    if (recordCount == MaxJournalRecords) return false;
    const std::int64_t step = position - lastPosition;
    const bool follows = recordCount != 0 && step > 0 && step == lastStep;
    runLength = follows ? runLength + 1 : recordCount != 0 ? 2 : 1;
    lastStep = recordCount != 0 ? step : 0;
    Range* range = rangeCount != 0 ? &ranges[rangeCount - 1] : nullptr;
    if (follows && lastInRange && range->Step == step) {
        ++range->Count;
        planned.InTable = nullptr;
    } else if (runLength > RunAfter && step > 0 && rangeCount < MaxRanges) {
        ranges[rangeCount++] = Range{position, step, recordCount, 1};
        lastInRange = true;
        planned.InTable = nullptr;
    } else {
        if (tableCount == MaxJournalSectors) return false;
        Slot& free = *planned.InTable;
        free.Key = static_cast<std::uint64_t>(position) + 1;
        free.Number = recordCount;
        slotOfEntry[tableCount++] = static_cast<std::uint32_t>(&free - slots);
        lastInRange = false;
    }
    lastPosition = position;
    planned.Number = recordCount++;
    planned.Present = true;
    return true;
}

void ForgetRecords() {
    for (std::uint32_t k = 0; k < tableCount; ++k) slots[slotOfEntry[k]] = Slot{};
    tableCount = 0;
    rangeCount = 0;
    lastPosition = -1;
    lastStep = 0;
    runLength = 0;
    lastInRange = false;
    recordCount = 0;
    recordSum = 0;
    identityMask = 0;
    journalFailed = false;
    pendingFirst = 0;
    pendingCount = 0;
    windowLength = 0;
}

bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count) {
    return SeekFile(file, position) && ReadBlock(file, into, count) == count;
}

bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from, std::size_t count) {
    return SeekFile(file, position) && WriteBlock(file, from, count) == count;
}

// count bytes of the image at position, as they are now; nullptr when they cannot be read.
const std::uint8_t* ImageBytes(File& image, std::int64_t position, std::size_t count) {
    const std::int64_t end = windowStart + static_cast<std::int64_t>(windowLength);
    if (windowLength != 0 && position >= windowStart &&
        position + static_cast<std::int64_t>(count) <= end) {
        return window + (position - windowStart);
    }
    const bool follows = windowLength != 0 && position >= windowStart &&
                         position <= end + static_cast<std::int64_t>(TearBytes);
    readAhead = follows ? std::min(std::max(2 * readAhead, count), WindowBytes) : count;
    windowLength = 0;
    if (!SeekFile(image, position)) return nullptr;
    const std::size_t got = ReadBlock(image, window, readAhead);
    if (got < count) return nullptr;
    windowStart = position;
    windowLength = got;
    return window;
}

// The records held in the room into the journal, in one write.
bool WritePending() {
    if (pendingCount == 0) return true;
    const bool written = WriteAt(journal, RecordAt(pendingFirst, runLayout), records,
                                 pendingCount * runLayout.RecordSize());
    pendingFirst += pendingCount;
    pendingCount = 0;
    if (!written) journalFailed = true;
    return written;
}

// The pieces of the identity bytes that a write of count bytes at position touches.
std::uint32_t PiecesOf(std::int64_t position, std::size_t count) {
    std::uint32_t mask = 0;
    const std::int64_t end = position + static_cast<std::int64_t>(count);
    for (std::int64_t piece = position / IdentityPiece;
         piece * IdentityPiece < end && piece * IdentityPiece < IdentityBytes; ++piece) {
        mask |= 1u << piece;
    }
    return mask;
}

// The CRC-32 of the image's first bytes, each masked piece as zeros.
bool IdentityOf(File& image, std::int64_t size, std::uint32_t mask, std::uint32_t& identity) {
    static std::uint8_t first[IdentityBytes];
    const std::int64_t count = std::min(size, IdentityBytes);
    if (!ReadAt(image, 0, first, static_cast<std::size_t>(count))) return false;
    for (std::int64_t piece = 0; piece * IdentityPiece < count; ++piece) {
        if ((mask & (1u << piece)) == 0) continue;
        const std::int64_t end = std::min(count, (piece + 1) * IdentityPiece);
        std::fill(first + piece * IdentityPiece, first + end, std::uint8_t{0});
    }
    identity = Crc32(first, static_cast<std::size_t>(count));
    return true;
}

// Header and closing record, then the journal and its folder onto the disk.
ResultCode SealJournal(File& image) {
    std::int64_t size = 0;
    std::uint32_t identity = 0;
    if (!FileLength(image, size) || !IdentityOf(image, size, identityMask, identity))
        return ResultCode::UpdateFailed;
    Header header{};
    std::copy(Magic.begin(), Magic.end(), header.begin() + Jh::Magic);
    Put32<Jh::Version>(header, runLayout.Version);
    Put64<Jh::ImageSizeLow, Jh::ImageSizeHigh>(header, size);
    Put32<Jh::Identity>(header, identity);
    Put32<Jh::IdentityMask>(header, identityMask);
    Put32<Jh::Count>(header, recordCount);
    Put32<Jh::RecordBytes>(header, static_cast<std::uint32_t>(runLayout.Room));
    const std::uint32_t headerCrc = Crc32(header.data(), Jh::Crc);
    Put32<Jh::Crc>(header, headerCrc);
    Head closing{};
    std::copy(ClosingTag.begin(), ClosingTag.end(), closing.begin() + Jr::Tag);
    Put32<Jr::Number>(closing, recordCount);
    Put32<Jr::Sum>(closing, recordSum);
    Put32<Jr::HeaderCrc>(closing, headerCrc);
    Put32<Jr::ClosingCrc>(closing, Crc32(closing.data(), Jr::ClosingCrc));
    const bool sealed =
        WriteAt(journal, 0, header.data(), header.size()) &&
        WriteAt(journal, RecordAt(recordCount, runLayout), closing.data(), closing.size()) &&
        FlushFile(journal) && SyncFile(journal) && SyncFolderOf(journalPath);
    return sealed ? ResultCode::Ok : ResultCode::CantWriteJournal;
}

// Every record of a journal that holds count of them in this layout, in turn, to visit,
// read a megabyte at a time. False when a record cannot be read or visit says no.
template <typename Visit>
bool ForEachRecord(File& file, std::uint32_t count, const Layout& found, Visit visit) {
    const std::size_t size = found.RecordSize();
    const auto perRead = static_cast<std::uint32_t>(RecordRoomBytes / size);
    for (std::uint32_t first = 0; first < count; first += perRead) {
        const std::uint32_t n = std::min(perRead, count - first);
        if (!ReadAt(file, RecordAt(first, found), records, n * size)) return false;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (!visit(first + k, RecordView{records + k * size, found.Room})) return false;
        }
    }
    return true;
}

// Every record's bytes into the image, which is then synced; records whose bytes follow
// each other in the image go in one write.
bool ApplyRecords(File& file, File& image, std::uint32_t count, const Layout& found) {
    std::int64_t start = 0;
    std::size_t gathered = 0;
    const auto writeGathered = [&] {
        const bool written = gathered == 0 || WriteAt(image, start, outgoing, gathered);
        gathered = 0;
        return written;
    };
    const bool written = ForEachRecord(file, count, found, [&](std::uint32_t, RecordView r) {
        const std::size_t length = r.Length();
        if (gathered != 0 && (r.Position() != start + static_cast<std::int64_t>(gathered) ||
                              gathered + length > sizeof outgoing)) {
            if (!writeGathered()) return false;
        }
        if (gathered == 0) start = r.Position();
        std::copy_n(r.Bytes(), length, outgoing + gathered);
        gathered += length;
        return true;
    });
    return written && writeGathered() && FlushFile(image) && SyncFile(image);
}

// A journal found on the disk: whole (every record, the closing record and the header
// hold together), and its header, into header, and its layout.
bool JournalIsComplete(File& file, Header& header, Layout& found) {
    if (!ReadAt(file, 0, header.data(), header.size())) return false;
    const std::uint32_t version = Get32<Jh::Version>(header);
    if (!std::equal(Magic.begin(), Magic.end(), header.begin() + Jh::Magic) ||
        (version != 1 && version != 2) || Get32<Jh::Crc>(header) != Crc32(header.data(), Jh::Crc)) {
        return false;
    }
    const std::uint32_t count = Get32<Jh::Count>(header);
    const std::uint32_t room = Get32<Jh::RecordBytes>(header);
    if (count > MaxJournalRecords || room < SectorSize || room > MaxJournalBytes) return false;
    found = Layout{version, room};
    std::uint32_t sum = 0;
    const bool whole = ForEachRecord(file, count, found, [&](std::uint32_t k, RecordView r) {
        std::uint32_t part = 0;
        const bool valid = std::equal(SectorTag.begin(), SectorTag.end(), r.At + Jr::Tag) &&
                           r.Get<Jr::Number>() == k && r.Position() >= 0 && r.Length() <= room &&
                           RecordHolds(found, r, part);
        sum ^= part;
        return valid;
    });
    Head closing{};
    return whole && ReadAt(file, RecordAt(count, found), closing.data(), closing.size()) &&
           std::equal(ClosingTag.begin(), ClosingTag.end(), closing.begin() + Jr::Tag) &&
           Get32<Jr::Number>(closing) == count && Get32<Jr::Sum>(closing) == sum &&
           Get32<Jr::HeaderCrc>(closing) == Get32<Jh::Crc>(header) &&
           Get32<Jr::ClosingCrc>(closing) == Crc32(closing.data(), Jr::ClosingCrc);
}

// The image's bytes of a record hold its old value or its new one: byte by byte where
// the journal kept the old bytes, piece by piece where it kept their checks.
bool RecordFits(const Layout& found, const RecordView& r, const std::uint8_t* now) {
    const std::uint32_t length = r.Length();
    if (found.Version == 1) {
        for (std::uint32_t i = 0; i < length; ++i) {
            if (now[i] != r.Bytes()[i] && now[i] != r.Old()[i]) return false;
        }
        return true;
    }
    bool fits = true;
    ForEachPiece(r.Position(), length, [&](std::size_t piece, std::size_t from, std::size_t to) {
        if (std::equal(now + from, now + to, r.Bytes() + from)) return;
        fits = fits &&
               Load64(r.Old() + piece * PieceCheckBytes) == Hash64(now + from, to - from, piece);
    });
    return fits;
}

// A complete journal fits the image: the same size and identity, and every piece it
// would write holds its old value or its new one (a sector whose write was torn holds
// some of each).
bool JournalFitsImage(File& file, File& image, const Header& header, const Layout& found) {
    std::int64_t size = 0;
    std::uint32_t identity = 0;
    if (!FileLength(image, size) || size != Get64<Jh::ImageSizeLow, Jh::ImageSizeHigh>(header) ||
        !IdentityOf(image, size, Get32<Jh::IdentityMask>(header), identity) ||
        identity != Get32<Jh::Identity>(header)) {
        return false;
    }
    return ForEachRecord(file, Get32<Jh::Count>(header), found, [&](std::uint32_t, RecordView r) {
        const std::uint8_t* now = ImageBytes(image, r.Position(), r.Length());
        return now != nullptr && RecordFits(found, r, now);
    });
}

}  // namespace

bool SetJournalPath(const char* imagePath) {
    const std::size_t length = std::strlen(imagePath);
    journalPath[0] = '\0';
    if (length + sizeof JournalSuffix > sizeof journalPath) return false;
    std::memcpy(journalPath, imagePath, length);
    std::memcpy(journalPath + length, JournalSuffix, sizeof JournalSuffix);
    return true;
}

const char* JournalPath() {
    return journalPath;
}

bool CreateJournal(std::size_t room) {
    CloseFile(journal);
    ForgetRecords();
    runLayout = Layout{FormatVersion, std::clamp(room, SectorSize, MaxJournalBytes)};
    return journalPath[0] != '\0' && OpenFile(journal, journalPath, OpenMode::CreateBinary);
}

bool JournalIsOpen() {
    return IsOpen(journal);
}

bool JournalFailed() {
    return journalFailed;
}

JournalLookup FindInJournal(std::int64_t position, SectorBuffer& into) {
    if (recordCount == 0 || !IsOpen(journal) || position < 0) return JournalLookup::Absent;
    const Planned planned = FindRecord(position);
    if (!planned.Present) return JournalLookup::Absent;
    if (planned.Number >= pendingFirst) {
        const std::uint8_t* held =
            records + (planned.Number - pendingFirst) * runLayout.RecordSize();
        std::copy_n(held + HeadSize, SectorSize, into.begin());
        return JournalLookup::Found;
    }
    return ReadAt(journal,
                  RecordAt(planned.Number, runLayout) + static_cast<std::int64_t>(HeadSize),
                  into.data(), SectorSize)
               ? JournalLookup::Found
               : JournalLookup::Failed;
}

Flag PutInJournal(File& image, std::int64_t position, const std::uint8_t* bytes,
                  std::size_t length) {
    if (!IsOpen(journal) || journalFailed || position < 0 || length < SectorSize ||
        length > runLayout.Room) {
        return Flag::No;
    }
    // The bytes the image holds there now, which the run never changes: a replay checks
    // that each piece holds its old value or its new one.
    const std::uint8_t* old = ImageBytes(image, position, length);
    if (old == nullptr) return Flag::No;
    const std::size_t size = runLayout.RecordSize();
    Planned planned = FindRecord(position);
    // The closing sum's part of the record's first form, which this one replaces.
    std::uint32_t replaced = 0;
    if (!planned.Present) {
        // A new record joins the ones held back, which go to the journal when the room
        // is full.
        if (pendingCount == RecordRoomBytes / size && !WritePending()) return Flag::No;
        if (!AddRecord(position, planned)) return Flag::No;
        ++pendingCount;
        identityMask |= PiecesOf(position, MaxJournalBytes);
    } else if (planned.InTable != nullptr) {
        replaced = planned.InTable->Sum;
    } else {
        Head head{};
        if (planned.Number >= pendingFirst) {
            std::copy_n(records + (planned.Number - pendingFirst) * size, HeadSize, head.begin());
        } else if (!ReadAt(journal, RecordAt(planned.Number, runLayout), head.data(), HeadSize)) {
            journalFailed = true;
            return Flag::No;
        }
        replaced = Get32<Jr::CheckLow>(head);
    }
    const bool held = planned.Number >= pendingFirst;
    const RecordView r{held ? records + (planned.Number - pendingFirst) * size : scratch,
                       runLayout.Room};
    // Zeros where no byte is given: the head, the room behind the bytes, the pieces' checks.
    std::fill_n(r.At, HeadSize, std::uint8_t{0});
    std::fill(r.Bytes() + length, r.At + size, std::uint8_t{0});
    std::copy(SectorTag.begin(), SectorTag.end(), r.At + Jr::Tag);
    r.Set<Jr::Number>(planned.Number);
    r.Set<Jr::PositionLow>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(position)));
    r.Set<Jr::PositionHigh>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(position) >> 32));
    r.Set<Jr::Length>(static_cast<std::uint32_t>(length));
    std::copy_n(bytes, length, r.Bytes());
    ForEachPiece(position, length, [&](std::size_t piece, std::size_t from, std::size_t to) {
        const std::uint64_t check = Hash64(old + from, to - from, piece);
        WriteLe32(std::span<std::uint8_t, 4>(r.Old() + piece * PieceCheckBytes, 4),
                  static_cast<std::uint32_t>(check));
        WriteLe32(std::span<std::uint8_t, 4>(r.Old() + piece * PieceCheckBytes + 4, 4),
                  static_cast<std::uint32_t>(check >> 32));
    });
    const std::uint64_t check = CheckOf(r);
    r.Set<Jr::CheckLow>(static_cast<std::uint32_t>(check));
    r.Set<Jr::CheckHigh>(static_cast<std::uint32_t>(check >> 32));
    recordSum ^= replaced ^ static_cast<std::uint32_t>(check);
    if (planned.InTable != nullptr) planned.InTable->Sum = static_cast<std::uint32_t>(check);
    if (!held && !WriteAt(journal, RecordAt(planned.Number, runLayout), r.At, size)) {
        journalFailed = true;
        return Flag::No;
    }
    return Flag::Yes;
}

ResultCode CommitJournal(File& image, ResultCode code, bool& written) {
    written = false;
    if (!IsOpen(journal)) return code;
    const bool proceeds = code != ResultCode::UpdateFailed && recordCount != 0;
    if (proceeds && !journalFailed) static_cast<void>(WritePending());
    if (journalFailed) code = ResultCode::CantWriteJournal;
    if (code == ResultCode::UpdateFailed || code == ResultCode::CantWriteJournal ||
        recordCount == 0) {
        AbandonJournal();
        return code;
    }
    const ResultCode sealed = SealJournal(image);
    if (sealed != ResultCode::Ok) {
        AbandonJournal();
        return sealed;
    }
    // From here on the journal holds the edit: whatever happens to the image, the next
    // run finishes it.
    written = true;
    const bool applied = ApplyRecords(journal, image, recordCount, runLayout);
    CloseFile(journal);
    ForgetRecords();
    if (!applied) return ResultCode::UpdateFailed;
    static_cast<void>(RemoveFile(journalPath));  // one left behind is replayed to no change
    return code;
}

void AbandonJournal() {
    if (!IsOpen(journal)) return;
    CloseFile(journal);
    ForgetRecords();
    static_cast<void>(RemoveFile(journalPath));
}

Recovery RecoverJournal(File& image, std::uint32_t& sectors) {
    sectors = 0;
    windowLength = 0;  // the image may have changed since it was last read
    if (journalPath[0] == '\0' || !FileExists(journalPath)) return Recovery::None;
    File found;
    if (!OpenFile(found, journalPath, OpenMode::ReadBinary)) return Recovery::Unusable;
    Header header{};
    Layout foundLayout;
    if (!JournalIsComplete(found, header, foundLayout)) {
        CloseFile(found);
        return RemoveFile(journalPath) ? Recovery::Removed : Recovery::Unusable;
    }
    if (!JournalFitsImage(found, image, header, foundLayout)) {
        CloseFile(found);
        windowLength = 0;
        return Recovery::Foreign;
    }
    windowLength = 0;
    const std::uint32_t count = Get32<Jh::Count>(header);
    const bool applied = ApplyRecords(found, image, count, foundLayout);
    CloseFile(found);
    if (!applied) return Recovery::WriteFailed;
    static_cast<void>(RemoveFile(journalPath));
    sectors = count;
    return Recovery::Replayed;
}

}  // namespace varnokt
