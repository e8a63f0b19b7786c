// The MD5 implanted in the primary descriptor's application-use field, which installer
// images of the Red Hat family carry and their "check this media" entry verifies. The
// field's text, padded with blanks to its 512 bytes:
//
//   ISO MD5SUM = <32 hex>;SKIPSECTORS = <n>;RHLISOSTATUS=<0|1>;FRAGMENT SUMS = <hex>;
//   FRAGMENT COUNT = <count>;THIS IS NOT THE SAME AS RUNNING MD5SUM ON THIS ISO!!
//
// (one line in the field). The sum is the MD5 of the volume's sectors (its volume space
// size) but the last SKIPSECTORS, with the field itself read as 512 blanks. The checking
// tool reads in pieces of 32 KiB and, once a piece that starts at or past k times the
// fragment size (the summed bytes divided by count + 1) is added, compares fragment k
// (k = 1 to count): the first hex digit of each of the first 60 / count bytes of the MD5
// so far ("%x" of the byte, so 0x0a gives "a"). Older images carry no fragment sums.

#include <algorithm>
#include <cstring>

#include "Checksums.h"
#include "iso9660/Iso9660.h"

namespace varnokt {

namespace {

inline constexpr std::int64_t FieldSector = 16;
inline constexpr std::size_t FieldAt = 883;  // the application-use field, 512 bytes
inline constexpr std::size_t FieldSize = 512;
static_assert(FieldAt + FieldSize + 653 == SectorSize);
inline constexpr std::size_t VolumeSpaceSize = 80;  // both-endian 32, little-endian half read
inline constexpr std::size_t FragmentDigits = 60;
inline constexpr std::size_t PieceBytes = 32768;
inline constexpr std::size_t PieceSectors = PieceBytes / SectorSize;

constexpr char SumKey[] = "ISO MD5SUM = ";
constexpr char SkipKey[] = "SKIPSECTORS = ";
constexpr char FragmentsKey[] = "FRAGMENT SUMS = ";
constexpr char CountKey[] = "FRAGMENT COUNT = ";

// One image's sums, the stored ones and those of the image before and after the run.
struct SumState {
    Md5State Md5;
    char Fragments[FragmentDigits];
    std::uint32_t FragmentsDone;
    bool Held;  // every fragment so far matched the stored one (before only)
};

struct ImplantedMd5 {
    std::int64_t Summed = 0;  // sectors from 0 on
    std::uint32_t Count = 0;  // fragments, 0 without fragment sums
    std::size_t PerFragment = 0;
    std::uint64_t FragmentBytes = 0;
    std::size_t SumAt = 0;  // in the field
    std::size_t FragmentsAt = 0;
    char Stored[32] = {};
    char StoredFragments[FragmentDigits] = {};
    SumState Before = {};
    SumState After = {};
    SectorBuffer Blanked{};
};
ImplantedMd5 md5;

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The field, as text: where key stands in it (npos when nowhere).
std::size_t FindKey(const std::uint8_t* field, const char* key) {
    const std::size_t length = std::strlen(key);
    for (std::size_t at = 0; at + length <= FieldSize; ++at) {
        if (std::memcmp(field + at, key, length) == 0) return at + length;
    }
    return FieldSize + 1;
}

// Hex digits from at up to the ';' behind them: their count, 0 when not so.
std::size_t HexRun(const std::uint8_t* field, std::size_t at) {
    std::size_t n = 0;
    while (at + n < FieldSize && IsHex(static_cast<char>(field[at + n]))) ++n;
    return at + n < FieldSize && field[at + n] == ';' ? n : 0;
}

// A decimal number of up to nine digits, ended by ';'.
bool NumberAt(const std::uint8_t* field, std::size_t at, std::uint32_t& value) {
    value = 0;
    std::size_t n = 0;
    for (; at + n < FieldSize && field[at + n] >= '0' && field[at + n] <= '9'; ++n) {
        if (n == 9) return false;
        value = value * 10 + static_cast<std::uint32_t>(field[at + n] - '0');
    }
    return n != 0 && at + n < FieldSize && field[at + n] == ';';
}

enum class Field : std::uint8_t { None, Malformed, Found };

// The field of a primary descriptor read into md5; None when it carries no sum.
Field ParseField(const SectorBuffer& descriptor) {
    const std::uint8_t* field = descriptor.data() + FieldAt;
    if (std::memcmp(field, SumKey, sizeof SumKey - 1) != 0) return Field::None;
    md5 = ImplantedMd5{};
    md5.SumAt = sizeof SumKey - 1;
    if (HexRun(field, md5.SumAt) != 32) return Field::Malformed;
    std::memcpy(md5.Stored, field + md5.SumAt, 32);
    std::uint32_t skip = 0;
    const std::size_t skipAt = FindKey(field, SkipKey);
    if (skipAt > FieldSize || !NumberAt(field, skipAt, skip)) return Field::Malformed;
    const std::size_t fragmentsAt = FindKey(field, FragmentsKey);
    const std::size_t countAt = FindKey(field, CountKey);
    if ((fragmentsAt > FieldSize) != (countAt > FieldSize)) return Field::Malformed;
    if (fragmentsAt <= FieldSize) {
        std::uint32_t count = 0;
        if (!NumberAt(field, countAt, count) || count == 0 || count > FragmentDigits)
            return Field::Malformed;
        md5.Count = count;
        md5.PerFragment = FragmentDigits / count;
        md5.FragmentsAt = fragmentsAt;
        if (HexRun(field, fragmentsAt) != md5.PerFragment * count) return Field::Malformed;
        std::memcpy(md5.StoredFragments, field + fragmentsAt, md5.PerFragment * count);
    }
    const std::uint32_t volume = ReadLe32(SectorView{descriptor}.subspan<VolumeSpaceSize, 4>());
    // The sum must cover the field's own sector.
    if (skip >= volume || volume - skip <= FieldSector) return Field::Malformed;
    md5.Summed = volume - skip;
    md5.FragmentBytes = static_cast<std::uint64_t>(md5.Summed) * SectorSize / (md5.Count + 1u);
    return Field::Found;
}

void AddSector(SumState& s, std::int64_t sector, const std::uint8_t* bytes) {
    const std::uint8_t* fed = bytes;
    if (sector == FieldSector) {
        std::copy_n(bytes, SectorSize, md5.Blanked.begin());
        std::fill_n(md5.Blanked.begin() + FieldAt, FieldSize, ' ');
        fed = md5.Blanked.data();
    }
    Md5Add(s.Md5, fed, SectorSize);
    // The end of a piece: a fragment is due once the piece began at or past its place.
    const bool pieceEnds = (sector + 1) % PieceSectors == 0 || sector + 1 == md5.Summed;
    if (!pieceEnds || s.FragmentsDone >= md5.Count) return;
    const std::uint64_t pieceStart =
        static_cast<std::uint64_t>(sector / PieceSectors * PieceSectors) * SectorSize;
    if (pieceStart / md5.FragmentBytes <= s.FragmentsDone) return;
    Md5State copy = s.Md5;
    std::uint8_t digest[16];
    Md5End(copy, digest);
    char* into = s.Fragments + std::size_t{s.FragmentsDone} * md5.PerFragment;
    for (std::size_t k = 0; k < md5.PerFragment; ++k) {
        const std::uint8_t b = digest[k];
        const std::uint8_t digit = b >= 16 ? b >> 4 : b;
        into[k] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    }
    s.Held = s.Held &&
             std::memcmp(into, md5.StoredFragments + (into - s.Fragments), md5.PerFragment) == 0;
    ++s.FragmentsDone;
}

void VisitSector(void* /*context*/, std::int64_t sector, const std::uint8_t* before,
                 std::uint8_t* after) {
    if (sector >= md5.Summed) return;
    const PassFeeds feeds = ChecksumPassFeeds();
    if (FeedsBefore(feeds)) AddSector(md5.Before, sector, before);
    if (FeedsAfter(feeds)) AddSector(md5.After, sector, after);
}

void Hex(const std::uint8_t (&digest)[16], char (&text)[32]) {
    constexpr char Digits[] = "0123456789abcdef";
    for (std::size_t k = 0; k < 16; ++k) {
        text[2 * k] = Digits[digest[k] >> 4];
        text[2 * k + 1] = Digits[digest[k] & 15];
    }
}

void FinishImplantedMd5(void* /*context*/, File& image, File* log) {
    std::uint8_t digest[16];
    char before[32];
    Md5End(md5.Before.Md5, digest);
    Hex(digest, before);
    const bool held = md5.Before.Held && md5.Before.FragmentsDone == md5.Count &&
                      std::memcmp(before, md5.Stored, 32) == 0;
    if (!held) {
        Warn(log,
             "*** Warning: Implanted MD5 left as it was: it did not match the image, which was "
             "damaged before the edit\n");
        return;
    }
    char after[32];
    Md5End(md5.After.Md5, digest);
    Hex(digest, after);
    SectorBuffer descriptor{};
    if (!IsSet(ReadSector(image, descriptor, FieldSector))) return;
    std::uint8_t* field = descriptor.data() + FieldAt;
    // A field the run's sections changed is theirs.
    if (std::memcmp(field + md5.SumAt, md5.Stored, 32) != 0 ||
        (md5.Count != 0 && std::memcmp(field + md5.FragmentsAt, md5.StoredFragments,
                                       md5.PerFragment * md5.Count) != 0))
        return;
    std::memcpy(field + md5.SumAt, after, 32);
    if (md5.Count != 0)
        std::memcpy(field + md5.FragmentsAt, md5.After.Fragments, md5.PerFragment * md5.Count);
    const OwnRuleWrites own;  // the descriptor set's sector
    if (!IsSet(WriteSector(image, descriptor, FieldSector))) {
        Warn(log, "*** Warning: Implanted MD5 could not be written\n");
        return;
    }
    const std::int64_t mib = (md5.Summed * std::int64_t{SectorSize} + (1 << 20) - 1) >> 20;
    Warn(log, "*** Implanted MD5 updated (%lld MiB read)\n", static_cast<long long>(mib));
}

}  // namespace

bool PrepareImplantedMd5(File& image, File* log, ChecksumConsumer& consumer) {
    SectorBuffer descriptor{};
    if (!IsSet(ReadSector(image, descriptor, FieldSector)) || descriptor[0] != Vd::TypePrimary)
        return false;
    switch (ParseField(descriptor)) {
        case Field::None:
            return false;
        case Field::Malformed:
            Warn(log,
                 "*** Warning: Implanted MD5 field of the primary descriptor is malformed: left "
                 "alone\n");
            return false;
        case Field::Found:
            break;
    }
    md5.Before.Held = true;
    Md5Begin(md5.Before.Md5);
    Md5Begin(md5.After.Md5);
    consumer = ChecksumConsumer{&md5, VisitSector, FinishImplantedMd5};
    return true;
}

bool CarriesImplantedMd5(File& image, const char*& what) {
    SectorBuffer descriptor{};
    if (!IsSet(ReadSector(image, descriptor, FieldSector))) return false;
    switch (ParseField(descriptor)) {
        case Field::None:
            return false;
        case Field::Malformed:
            what = "implanted MD5 (its field malformed)";
            return true;
        case Field::Found:
            break;
    }
    what = md5.Count != 0 ? "implanted MD5 with fragment sums" : "implanted MD5";
    return true;
}

}  // namespace varnokt
