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
// A record: its head, then room for its new bytes and for the old ones, of the journal's
// record size each (2048 bytes, or MaxJournalBytes where raw sectors take their codes).
inline constexpr std::size_t HeadSize = 32;
inline constexpr std::size_t MaxRecordSize = HeadSize + 2 * MaxJournalBytes;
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
inline constexpr std::size_t OldCrc = 20;  // 32: of the bytes they replace; the closing
                                           // record's sum over the records' Crc
inline constexpr std::size_t NewCrc = 24;  // 32: of the new bytes; the header's Crc
inline constexpr std::size_t Crc = 28;     // 32: over the rest of the head and the bytes
}  // namespace Jr
static_assert(Jr::Crc + 4 == HeadSize);

inline constexpr std::array<std::uint8_t, 16> Magic = {'V', 'A', 'R', 'N', 'O', 'K', 'T', ' ',
                                                       'J', 'O', 'U', 'R', 'N', 'A', 'L', 0};
inline constexpr std::uint32_t FormatVersion = 1;
inline constexpr std::array<std::uint8_t, 4> SectorTag = {'S', 'E', 'C', 'T'};
inline constexpr std::array<std::uint8_t, 4> ClosingTag = {'D', 'O', 'N', 'E'};
// The identity: the first 32 KiB of the image file (the system area of a plain image),
// less the 2048-byte pieces that the journal itself writes.
inline constexpr std::int64_t IdentityBytes = 32768;
inline constexpr std::int64_t IdentityPiece = 2048;
static_assert(IdentityBytes / IdentityPiece <= 32);

inline constexpr auto CrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();
static_assert(CrcTable[1] == 0x77073096u);

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < count; ++i) crc = CrcTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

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
using Record = std::array<std::uint8_t, MaxRecordSize>;

// The CRC-32 of a record with room for bytes of each kind: its head up to the field,
// and its bytes.
std::uint32_t RecordCrc(const Record& record, std::size_t room) {
    return Crc32(record.data() + HeadSize, 2 * room, Crc32(record.data(), Jr::Crc));
}

std::int64_t RecordAt(std::uint32_t number, std::size_t room) {
    return static_cast<std::int64_t>(HeaderSize) +
           static_cast<std::int64_t>(number) * static_cast<std::int64_t>(HeadSize + 2 * room);
}

// Room for the journal's path: the longest path Windows opens in the arguments' 8-bit
// form, and the suffix.
char journalPath[3 * 32768 + sizeof JournalSuffix];
File journal;
bool journalFailed = false;
std::uint32_t recordCount = 0;
std::uint32_t recordSum = 0;  // XOR of the records' Crc fields
std::uint32_t identityMask = 0;
std::size_t recordRoom = SectorSize;  // of the run's journal
Record record{};
std::array<std::uint8_t, MaxJournalBytes> oldBytes{};

// The planned sectors by file position: open addressing, the position + 1 as the key
// (0 is free).
inline constexpr std::size_t IndexSlots = std::size_t{1} << 17;
static_assert(MaxJournalSectors < IndexSlots);
struct Slot {
    std::uint64_t Key = 0;
    std::uint32_t Number = 0;
    std::uint32_t Crc = 0;
};
Slot slots[IndexSlots];
// The slot of each record, so that forgetting them touches only the slots in use (the
// table's pages stay untouched by a run that plans a few sectors).
std::uint32_t slotOfRecord[MaxJournalSectors];
static_assert(sizeof slots + sizeof slotOfRecord == JournalTableBytes);

Slot& SlotOf(std::int64_t position) {
    const std::uint64_t key = static_cast<std::uint64_t>(position) + 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> (64 - 17));
    while (slots[at].Key != 0 && slots[at].Key != key) at = (at + 1) % IndexSlots;
    return slots[at];
}

void ForgetRecords() {
    for (std::uint32_t k = 0; k < recordCount; ++k) slots[slotOfRecord[k]] = Slot{};
    recordCount = 0;
    recordSum = 0;
    identityMask = 0;
    journalFailed = false;
}

bool ReadAt(File& file, std::int64_t position, std::uint8_t* into, std::size_t count) {
    return SeekFile(file, position) && ReadBlock(file, into, count) == count;
}

bool WriteAt(File& file, std::int64_t position, const std::uint8_t* from, std::size_t count) {
    return SeekFile(file, position) && WriteBlock(file, from, count) == count;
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
    Put32<Jh::Version>(header, FormatVersion);
    Put64<Jh::ImageSizeLow, Jh::ImageSizeHigh>(header, size);
    Put32<Jh::Identity>(header, identity);
    Put32<Jh::IdentityMask>(header, identityMask);
    Put32<Jh::Count>(header, recordCount);
    Put32<Jh::RecordBytes>(header, static_cast<std::uint32_t>(recordRoom));
    const std::uint32_t headerCrc = Crc32(header.data(), Jh::Crc);
    Put32<Jh::Crc>(header, headerCrc);
    std::array<std::uint8_t, HeadSize> closing{};
    std::copy(ClosingTag.begin(), ClosingTag.end(), closing.begin() + Jr::Tag);
    Put32<Jr::Number>(closing, recordCount);
    Put32<Jr::OldCrc>(closing, recordSum);
    Put32<Jr::NewCrc>(closing, headerCrc);
    Put32<Jr::Crc>(closing, Crc32(closing.data(), Jr::Crc));
    const bool sealed =
        WriteAt(journal, 0, header.data(), header.size()) &&
        WriteAt(journal, RecordAt(recordCount, recordRoom), closing.data(), closing.size()) &&
        FlushFile(journal) && SyncFile(journal) && SyncFolderOf(journalPath);
    return sealed ? ResultCode::Ok : ResultCode::CantWriteJournal;
}

// Every record of a journal that holds count of them with this room, in turn, to visit.
// False when a record cannot be read or visit says no.
template <typename Visit>
bool ForEachRecord(File& file, std::uint32_t count, std::size_t room, Visit visit) {
    for (std::uint32_t k = 0; k < count; ++k) {
        if (!ReadAt(file, RecordAt(k, room), record.data(), HeadSize + 2 * room) || !visit(k))
            return false;
    }
    return true;
}

std::int64_t RecordPosition() {
    return Get64<Jr::PositionLow, Jr::PositionHigh>(record);
}
std::uint32_t RecordLength() {
    return Get32<Jr::Length>(record);
}

// Every record's bytes into the image, which is then synced.
bool ApplyRecords(File& file, File& image, std::uint32_t count, std::size_t room) {
    const bool written = ForEachRecord(file, count, room, [&](std::uint32_t) {
        return WriteAt(image, RecordPosition(), record.data() + HeadSize, RecordLength());
    });
    return written && FlushFile(image) && SyncFile(image);
}

// A journal found on the disk: whole (every record, the closing record and the header
// hold together), and its header, into header.
bool JournalIsComplete(File& file, Header& header) {
    if (!ReadAt(file, 0, header.data(), header.size())) return false;
    if (!std::equal(Magic.begin(), Magic.end(), header.begin() + Jh::Magic) ||
        Get32<Jh::Version>(header) != FormatVersion ||
        Get32<Jh::Crc>(header) != Crc32(header.data(), Jh::Crc)) {
        return false;
    }
    const std::uint32_t count = Get32<Jh::Count>(header);
    const std::uint32_t room = Get32<Jh::RecordBytes>(header);
    if (count > MaxJournalSectors || room < SectorSize || room > MaxJournalBytes) return false;
    std::uint32_t sum = 0;
    const bool whole = ForEachRecord(file, count, room, [&](std::uint32_t k) {
        const bool valid =
            std::equal(SectorTag.begin(), SectorTag.end(), record.begin() + Jr::Tag) &&
            Get32<Jr::Number>(record) == k && RecordPosition() >= 0 && RecordLength() <= room &&
            Get32<Jr::Crc>(record) == RecordCrc(record, room);
        sum ^= Get32<Jr::Crc>(record);
        return valid;
    });
    std::array<std::uint8_t, HeadSize> closing{};
    return whole && ReadAt(file, RecordAt(count, room), closing.data(), closing.size()) &&
           std::equal(ClosingTag.begin(), ClosingTag.end(), closing.begin() + Jr::Tag) &&
           Get32<Jr::Number>(closing) == count && Get32<Jr::OldCrc>(closing) == sum &&
           Get32<Jr::NewCrc>(closing) == Get32<Jh::Crc>(header) &&
           Get32<Jr::Crc>(closing) == Crc32(closing.data(), Jr::Crc);
}

// A complete journal fits the image: the same size and identity, and every byte it would
// write holds its old value or its new one (a sector whose write was torn, anywhere,
// holds some of each).
bool JournalFitsImage(File& file, File& image, const Header& header) {
    std::int64_t size = 0;
    std::uint32_t identity = 0;
    if (!FileLength(image, size) || size != Get64<Jh::ImageSizeLow, Jh::ImageSizeHigh>(header) ||
        !IdentityOf(image, size, Get32<Jh::IdentityMask>(header), identity) ||
        identity != Get32<Jh::Identity>(header)) {
        return false;
    }
    const std::size_t room = Get32<Jh::RecordBytes>(header);
    return ForEachRecord(file, Get32<Jh::Count>(header), room, [&](std::uint32_t) {
        const std::uint32_t length = RecordLength();
        if (!ReadAt(image, RecordPosition(), oldBytes.data(), length)) return false;
        for (std::uint32_t i = 0; i < length; ++i) {
            const std::uint8_t now = oldBytes[i];
            if (now != record[HeadSize + i] && now != record[HeadSize + room + i]) return false;
        }
        return true;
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
    recordRoom = room < SectorSize ? SectorSize : room > MaxJournalBytes ? MaxJournalBytes : room;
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
    const Slot& slot = SlotOf(position);
    if (slot.Key == 0) return JournalLookup::Absent;
    return ReadAt(journal, RecordAt(slot.Number, recordRoom) + static_cast<std::int64_t>(HeadSize),
                  into.data(), SectorSize)
               ? JournalLookup::Found
               : JournalLookup::Failed;
}

Flag PutInJournal(File& image, std::int64_t position, const std::uint8_t* bytes,
                  std::size_t length) {
    if (!IsOpen(journal) || journalFailed || position < 0 || length < SectorSize ||
        length > recordRoom) {
        return Flag::No;
    }
    Slot& slot = SlotOf(position);
    if (slot.Key == 0 && recordCount == MaxJournalSectors) return Flag::No;
    // The bytes the image holds there now, which the run never changes: a replay checks
    // that each byte holds its old value or its new one.
    if (!ReadAt(image, position, oldBytes.data(), length)) return Flag::No;
    if (slot.Key == 0) {
        slot.Key = static_cast<std::uint64_t>(position) + 1;
        slotOfRecord[recordCount] = static_cast<std::uint32_t>(&slot - slots);
        slot.Number = recordCount++;
        identityMask |= PiecesOf(position, MaxJournalBytes);
    }
    record.fill(0);
    std::copy(SectorTag.begin(), SectorTag.end(), record.begin() + Jr::Tag);
    Put32<Jr::Number>(record, slot.Number);
    Put64<Jr::PositionLow, Jr::PositionHigh>(record, position);
    Put32<Jr::Length>(record, static_cast<std::uint32_t>(length));
    Put32<Jr::OldCrc>(record, Crc32(oldBytes.data(), length));
    Put32<Jr::NewCrc>(record, Crc32(bytes, length));
    std::copy_n(bytes, length, record.begin() + HeadSize);
    std::copy_n(oldBytes.begin(), length,
                record.begin() + static_cast<std::ptrdiff_t>(HeadSize + recordRoom));
    const std::uint32_t crc = RecordCrc(record, recordRoom);
    Put32<Jr::Crc>(record, crc);
    recordSum ^= slot.Crc ^ crc;  // a record written again takes the place of its first form
    slot.Crc = crc;
    if (!WriteAt(journal, RecordAt(slot.Number, recordRoom), record.data(),
                 HeadSize + 2 * recordRoom)) {
        journalFailed = true;
        return Flag::No;
    }
    return Flag::Yes;
}

ResultCode CommitJournal(File& image, ResultCode code, bool& written) {
    written = false;
    if (!IsOpen(journal)) return code;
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
    const bool applied = ApplyRecords(journal, image, recordCount, recordRoom);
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
    if (journalPath[0] == '\0' || !FileExists(journalPath)) return Recovery::None;
    File found;
    if (!OpenFile(found, journalPath, OpenMode::ReadBinary)) return Recovery::Unusable;
    Header header{};
    if (!JournalIsComplete(found, header)) {
        CloseFile(found);
        return RemoveFile(journalPath) ? Recovery::Removed : Recovery::Unusable;
    }
    if (!JournalFitsImage(found, image, header)) {
        CloseFile(found);
        return Recovery::Foreign;
    }
    const std::uint32_t count = Get32<Jh::Count>(header);
    const bool applied = ApplyRecords(found, image, count, Get32<Jh::RecordBytes>(header));
    CloseFile(found);
    if (!applied) return Recovery::WriteFailed;
    static_cast<void>(RemoveFile(journalPath));
    sectors = count;
    return Recovery::Replayed;
}

}  // namespace varnokt
