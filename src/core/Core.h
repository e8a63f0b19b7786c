#pragma once

// What every layer shares: sectors as bytes, the only code that knows byte order (both-
// endian fields of ISO 9660 hold a number little-endian first, then big-endian), and the
// result codes and flags that every step answers with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnokt {

// The result of every step of a run; the driver turns it into the closing message and
// the exit status.
enum class ResultCode : std::uint8_t {
    Ok = 0,
    Usage = 1,
    CantOpenImage = 2,
    CantOpenDef = 3,
    UnsupportedImage = 4,
    UpdateFailed = 5,
    BootableSection = 6,
    LinksSection = 7,
    RemoveSection = 8,
    CantOpenLog = 9,
    HeaderDumped = 10,
    BrokenDef = 11,
    // The log could not be written whole: a header dump is lost, an edit's image
    // changes stand without their record.
    CantWriteLog = 12,
    EditLogFailed = 13,
    ImageInUse = 14,        // another run holds the image's lock
    ForeignJournal = 15,    // the journal beside the image was written for another image
    CantWriteJournal = 16,  // the journal cannot be created, written, synced, read or removed
    ReplaceSection = 17,
    // The journal beside the image was sealed, then damaged: the image may be half edited.
    DamagedJournal = 18,
    // What stands at the journal's path is not the run's to use (a link, another user's
    // file, one that others may write): it is left alone.
    JournalNotOurs = 19,
    // A header dump found a journal to replay and cannot replay it (the image is
    // read-only to the user, or the journal is not the user's).
    JournalNeedsEdit = 20,
    AddSection = 21,
    RenameSection = 22,
};
inline constexpr ResultCode LastResultCode = ResultCode::RenameSection;

// A yes/no answer of the lower levels, one byte as the records hold it.
enum class Flag : std::uint8_t { No = 0x00, Yes = 0xFF };

[[nodiscard]] constexpr Flag ToFlag(bool value) noexcept {
    return value ? Flag::Yes : Flag::No;
}
[[nodiscard]] constexpr bool IsSet(Flag flag) noexcept {
    return flag == Flag::Yes;
}

inline constexpr std::size_t SectorSize = 2048;
// The sectors that `bytes` of data take.
[[nodiscard]] constexpr std::uint64_t SectorsFor(std::uint64_t bytes) noexcept {
    return (bytes + SectorSize - 1) / SectorSize;
}
// The same as a count of sectors to add to a sector number.
[[nodiscard]] constexpr std::int64_t SectorsOf(std::uint64_t bytes) noexcept {
    return static_cast<std::int64_t>(SectorsFor(bytes));
}

// A time in UTC taken apart, in the proleptic Gregorian calendar.
struct CivilTime {
    std::int64_t Year = 1970;
    int Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0;
};
// Seconds since 1970-01-01 00:00:00 UTC (a time before it counts as that one) taken apart:
// days to a date in eras of 400 years from 0000-03-01.
[[nodiscard]] constexpr CivilTime CivilFromSeconds(std::int64_t seconds) noexcept {
    const std::int64_t t = seconds < 0 ? 0 : seconds;
    const std::int64_t days = t / 86400 + 719468;
    const std::int64_t rest = t % 86400;
    const std::int64_t era = days / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return CivilTime{yearOfEra + era * 400 + (month <= 2 ? 1 : 0),
                     month,
                     day,
                     static_cast<int>(rest / 3600),
                     static_cast<int>(rest / 60 % 60),
                     static_cast<int>(rest % 60)};
}
static_assert(CivilFromSeconds(951782400).Month == 2 && CivilFromSeconds(951782400).Day == 29);
using SectorBuffer = std::array<std::uint8_t, SectorSize>;
using SectorView = std::span<const std::uint8_t, SectorSize>;

[[nodiscard]] constexpr std::uint16_t ReadLe16(std::span<const std::uint8_t, 2> b) noexcept {
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}
[[nodiscard]] constexpr std::uint32_t ReadLe32(std::span<const std::uint8_t, 4> b) noexcept {
    return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
}
constexpr void WriteLe16(std::span<std::uint8_t, 2> b, std::uint16_t v) noexcept {
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void WriteLe32(std::span<std::uint8_t, 4> b, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Both halves, always: readers differ in which copy they trust.
constexpr void WriteBoth32(std::span<std::uint8_t, 8> b, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Field access at a compile-time offset of a fixed-size block: the bound is checked
// when it compiles.
template <std::size_t At, std::size_t N>
[[nodiscard]] constexpr std::uint16_t Le16At(std::span<const std::uint8_t, N> s) noexcept {
    static_assert(At + 2 <= N);
    return ReadLe16(s.template subspan<At, 2>());
}
template <std::size_t At, std::size_t N>
[[nodiscard]] constexpr std::uint32_t Le32At(std::span<const std::uint8_t, N> s) noexcept {
    static_assert(At + 4 <= N);
    return ReadLe32(s.template subspan<At, 4>());
}
template <std::size_t At, std::size_t N>
[[nodiscard]] constexpr std::uint16_t Le16At(const std::array<std::uint8_t, N>& a) noexcept {
    return Le16At<At>(std::span<const std::uint8_t, N>{a});
}
template <std::size_t At, std::size_t N>
[[nodiscard]] constexpr std::uint32_t Le32At(const std::array<std::uint8_t, N>& a) noexcept {
    return Le32At<At>(std::span<const std::uint8_t, N>{a});
}
template <std::size_t At, std::size_t N>
constexpr void SetLe16At(std::array<std::uint8_t, N>& a, std::uint16_t v) noexcept {
    static_assert(At + 2 <= N);
    WriteLe16(std::span<std::uint8_t, N>{a}.template subspan<At, 2>(), v);
}
template <std::size_t At, std::size_t N>
constexpr void SetLe32At(std::array<std::uint8_t, N>& a, std::uint32_t v) noexcept {
    static_assert(At + 4 <= N);
    WriteLe32(std::span<std::uint8_t, N>{a}.template subspan<At, 4>(), v);
}
template <std::size_t At, std::size_t N>
constexpr void SetBoth32At(std::array<std::uint8_t, N>& a, std::uint32_t v) noexcept {
    static_assert(At + 8 <= N);
    WriteBoth32(std::span<std::uint8_t, N>{a}.template subspan<At, 8>(), v);
}

// The 64 bits of a key mixed into 32 that spread over every bucket of a hash table (the
// finaliser of MurmurHash3): the directory indexes hash names and extents through it.
[[nodiscard]] constexpr std::uint32_t MixBits(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return static_cast<std::uint32_t>(x);
}

// A fixed table that finds what is kept elsewhere by its sector number: open addressing
// over 2^Bits slots, each 0 (free) or the index + 1 of the thing kept for a sector, filled
// to three quarters at most (Room). The slots in use are remembered, so that emptying the
// table touches only them. The caller keeps the things and tells which is the sector's.
template <std::size_t Bits, typename Index = std::uint32_t>
class SectorSlots {
public:
    static constexpr std::size_t Slots = std::size_t{1} << Bits;
    static constexpr std::size_t Room = Slots / 4 * 3;
    static_assert(Room <= std::size_t{Index(~Index{0})});

    // The index kept for the sector (isSector(index) says whether it is the one), or -1.
    template <typename IsSector>
    [[nodiscard]] std::int64_t Find(std::int64_t sector, IsSector isSector) const {
        if (count_ == 0) return -1;
        for (std::size_t at = HomeOf(sector);; at = (at + 1) % Slots) {
            if (slots_[at] == 0) return -1;
            if (isSector(static_cast<std::size_t>(slots_[at] - 1))) return slots_[at] - 1;
        }
    }
    // Takes in the index for a sector that is not there yet; false when the table is full.
    [[nodiscard]] bool Insert(std::int64_t sector, std::size_t index) {
        if (count_ == Room) return false;
        std::size_t at = HomeOf(sector);
        while (slots_[at] != 0) at = (at + 1) % Slots;
        slots_[at] = static_cast<Index>(index + 1);
        used_[count_++] = static_cast<std::uint32_t>(at);
        return true;
    }
    void Clear() {
        for (std::size_t k = 0; k < count_; ++k) slots_[used_[k]] = 0;
        count_ = 0;
    }
    [[nodiscard]] std::size_t Count() const { return count_; }

private:
    static std::size_t HomeOf(std::int64_t sector) {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(sector) * 0x9E3779B97F4A7C15ULL) >> (64 - Bits));
    }
    Index slots_[Slots] = {};
    std::uint32_t used_[Room] = {};
    std::size_t count_ = 0;
};

}  // namespace varnokt
