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
// Behind the first block's fields, with a check of its own (a journal of an earlier
// build has zeros there): the image file's identity, which counts only where its file
// system keeps one.
namespace Jf {
inline constexpr std::size_t Tag = 64;     // 4 bytes: "FILE"
inline constexpr std::size_t Kept = 68;    // 32: IdentitySystem, 0 when no identity is kept
inline constexpr std::size_t Device = 72;  // 64
inline constexpr std::size_t Index = 80;   // 64
inline constexpr std::size_t Check = 88;   // 64: over bytes 0 to 87
inline constexpr std::size_t Size = 96;
}  // namespace Jf
inline constexpr std::size_t FirstPiece = 512;
static_assert(Jf::Size <= FirstPiece);
inline constexpr std::array<std::uint8_t, 4> FileTag = {'F', 'I', 'L', 'E'};

// A record's head; its bytes lie in the bytes part of its page. The check is XXH64 of the
// record's bytes, seeded with XXH64 of the rest of the head, seeded with the salt.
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
// Behind the header's fields, with a check of its own (zeros in a journal of an earlier
// build): the run that sealed it, so that the same DEF file run again is not applied
// twice.
inline constexpr std::size_t RunTag = Size;         // 4 bytes: "RUN "
inline constexpr std::size_t RunCode = Size + 4;    // 32: the run's result code
inline constexpr std::size_t DefDigest = Size + 8;  // 64: the DEF file's bytes
inline constexpr std::size_t RunCheck = Size + 16;  // 64: over bytes 0 to RunCheck - 1
inline constexpr std::size_t WholeSize = Size + 24;
}  // namespace Jh
inline constexpr std::array<std::uint8_t, 4> RunTag = {'R', 'U', 'N', ' '};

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

// Records go in pages of up to 1 MiB: the heads of a page's records first, on blocks of
// their own, then the records' bytes, one room after the other, so that the bytes of
// records that follow each other in the image follow each other in the journal too, and
// go to the image in one write.
inline constexpr std::size_t PageLimit = std::size_t{1} << 20;
inline constexpr std::size_t RoundToBlocks(std::size_t bytes) {
    return (bytes + BlockSize - 1) / BlockSize * BlockSize;
}
struct PageLayout {
    std::size_t Room = 0;
    std::uint32_t Records = 0;  // a page's
    std::size_t Heads = 0;      // the bytes of the heads' blocks
    std::size_t Span = 0;       // a whole page's bytes in the file

    [[nodiscard]] constexpr std::int64_t PageAt(std::uint32_t number) const {
        return static_cast<std::int64_t>(BlockSize) +
               static_cast<std::int64_t>(number / Records) * static_cast<std::int64_t>(Span);
    }
    [[nodiscard]] constexpr std::int64_t HeadAt(std::uint32_t number) const {
        return PageAt(number) + static_cast<std::int64_t>((number % Records) * Jr::HeadSize);
    }
    [[nodiscard]] constexpr std::int64_t BytesAt(std::uint32_t number) const {
        return PageAt(number) + static_cast<std::int64_t>(Heads + (number % Records) * Room);
    }
    // The header's place behind count records (at least one): the next block boundary.
    [[nodiscard]] constexpr std::int64_t HeaderAt(std::uint32_t count) const {
        const std::int64_t end = BytesAt(count - 1) + static_cast<std::int64_t>(Room);
        const auto block = static_cast<std::int64_t>(BlockSize);
        return (end + block - 1) / block * block;
    }
};
inline constexpr PageLayout PageFor(std::size_t room) {
    auto records = static_cast<std::uint32_t>(PageLimit / (room + Jr::HeadSize));
    while (RoundToBlocks(records * Jr::HeadSize) + records * room > PageLimit) --records;
    const std::size_t heads = RoundToBlocks(records * Jr::HeadSize);
    return PageLayout{room, records, heads, RoundToBlocks(heads + records * room)};
}
static_assert(PageFor(SectorSize).Records == 502 && PageFor(SectorSize).Heads == 20480);
static_assert(PageFor(MaxJournalBytes).Span <= PageLimit);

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
