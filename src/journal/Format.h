#pragma once

// The journal file's layout, private to the journal: version 3, written now, and what
// the recovery of versions 1 and 2 reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Journal.h"
#include "core/Core.h"

namespace varnokt {

inline constexpr std::array<std::uint8_t, 16> JournalMagic = {
    'V', 'A', 'R', 'N', 'O', 'K', 'T', ' ', 'J', 'O', 'U', 'R', 'N', 'A', 'L', 0};
inline constexpr std::uint32_t FormatVersion = 3;
inline constexpr std::size_t BlockSize = 4096;
inline constexpr std::array<std::uint8_t, 8> Unsealed = {'U', 'N', 'S', 'E', 'A', 'L', 'E', 'D'};
inline constexpr std::array<std::uint8_t, 4> SectorTag = {'S', 'E', 'C', 'T'};
inline constexpr std::array<std::uint8_t, 4> ClosingTag = {'D', 'O', 'N', 'E'};

// The first block: its fields lie in its first 512 bytes, which a torn write of the block
// keeps whole; the rest of the block is zeros.
namespace Jb {
inline constexpr std::size_t Magic = 0;            // 16 bytes
inline constexpr std::size_t Version = 16;         // 32
inline constexpr std::size_t State = 20;           // 8: "UNSEALED"
inline constexpr std::size_t Salt = 28;            // 64
inline constexpr std::size_t UserId = 36;          // 32
inline constexpr std::size_t Sector16At = 40;      // 64
inline constexpr std::size_t BytesPerSector = 48;  // 32
inline constexpr std::size_t Room = 52;            // 32: bytes of each record
inline constexpr std::size_t Check = 56;           // 64: over bytes 0 to 55
inline constexpr std::size_t Size = 64;
}  // namespace Jb
static_assert(Jb::Check + 8 == Jb::Size);
inline constexpr std::size_t FirstPiece = 512;

// A record: its check first, over the rest of it (head and room), so that it is one span.
namespace Jr {
inline constexpr std::size_t Check = 0;      // 64
inline constexpr std::size_t Tag = 8;        // 4 bytes
inline constexpr std::size_t Number = 12;    // 32: its place
inline constexpr std::size_t Position = 16;  // 64: file position of the bytes
inline constexpr std::size_t Length = 24;    // 32: bytes that count, at most the room
inline constexpr std::size_t Salt = 32;      // 64 (28 to 31 are zeros)
inline constexpr std::size_t HeadSize = 40;
}  // namespace Jr

// The header, on the block before the closing record's.
namespace Jh {
inline constexpr std::size_t Magic = 0;         // 16 bytes
inline constexpr std::size_t Version = 16;      // 32
inline constexpr std::size_t Salt = 20;         // 64
inline constexpr std::size_t ImageSize = 28;    // 64: the image file's length
inline constexpr std::size_t Count = 36;        // 32: records
inline constexpr std::size_t Room = 40;         // 32
inline constexpr std::size_t FirstBytes = 44;   // 64: the image's first 32 KiB
inline constexpr std::size_t RangeCount = 52;   // 32
inline constexpr std::size_t RangesCheck = 56;  // 64: the bytes of the ranges
inline constexpr std::size_t Ranges = 64;       // 16 each: position 64, length 32, zeros
inline constexpr std::size_t RangeSize = 16;
inline constexpr std::size_t Check = Ranges + MaxIdentityRanges * RangeSize;  // 64
inline constexpr std::size_t Size = Check + 8;
}  // namespace Jh

// The closing record, in the last bytes of the file's last block.
namespace Jc {
inline constexpr std::size_t Tag = 0;           // 4 bytes
inline constexpr std::size_t Version = 4;       // 32
inline constexpr std::size_t Salt = 8;          // 64
inline constexpr std::size_t Count = 16;        // 32
inline constexpr std::size_t Room = 20;         // 32
inline constexpr std::size_t HeaderAt = 24;     // 64: the header's file position
inline constexpr std::size_t Sequence = 32;     // 64: over the records' checks in turn
inline constexpr std::size_t HeaderCheck = 40;  // 64
inline constexpr std::size_t Check = 48;        // 64: over bytes 0 to 47
inline constexpr std::size_t Size = 56;
}  // namespace Jc

// The identity's first part: the image file's first 32 KiB, less the 2048-byte pieces
// that the records rewrite.
inline constexpr std::int64_t IdentityBytes = 32768;
inline constexpr std::int64_t IdentityPiece = 2048;
static_assert(IdentityBytes / IdentityPiece <= 32);
inline constexpr std::size_t MaxRangeLength = 4096;

inline constexpr std::size_t RecordSizeFor(std::size_t room) {
    return Jr::HeadSize + room;
}
inline constexpr std::int64_t RecordAt(std::uint32_t number, std::size_t room) {
    return static_cast<std::int64_t>(BlockSize) +
           static_cast<std::int64_t>(number) * static_cast<std::int64_t>(RecordSizeFor(room));
}
// The header's place behind count records: the next block boundary.
inline constexpr std::int64_t HeaderAtFor(std::uint32_t count, std::size_t room) {
    const std::int64_t end = RecordAt(count, room);
    const auto block = static_cast<std::int64_t>(BlockSize);
    return (end + block - 1) / block * block;
}

[[nodiscard]] inline std::uint32_t Get32(const std::uint8_t* at) {
    return ReadLe32(std::span<const std::uint8_t, 4>(at, 4));
}
[[nodiscard]] inline std::uint64_t Get64(const std::uint8_t* at) {
    return Get32(at) | std::uint64_t{Get32(at + 4)} << 32;
}
inline void Put32(std::uint8_t* at, std::uint32_t v) {
    WriteLe32(std::span<std::uint8_t, 4>(at, 4), v);
}
inline void Put64(std::uint8_t* at, std::uint64_t v) {
    Put32(at, static_cast<std::uint32_t>(v));
    Put32(at + 4, static_cast<std::uint32_t>(v >> 32));
}

// The pieces of the identity's first bytes that count bytes at position touch.
[[nodiscard]] inline std::uint32_t IdentityPiecesOf(std::int64_t position, std::size_t count) {
    std::uint32_t mask = 0;
    if (position >= IdentityBytes) return 0;
    const std::int64_t end = position + static_cast<std::int64_t>(count);
    for (std::int64_t piece = position / IdentityPiece;
         piece * IdentityPiece < end && piece * IdentityPiece < IdentityBytes; ++piece) {
        mask |= 1u << piece;
    }
    return mask;
}

}  // namespace varnokt
