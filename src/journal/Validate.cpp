// What a journal may write, checked before a replay and again as its records are read
// back for the image: the records against the geometry the journal was made for, and that
// geometry against the image as it stands, so that a journal never writes outside the
// sectors a run writes, nor into a file whose descriptors do not lie where it says.

#include <algorithm>
#include <array>
#include <cstring>

#include "State.h"

namespace varnokt {

namespace {

// "CD001" and version 1, bytes 1 to 6 of a volume descriptor; version 2 is the enhanced
// descriptor of ISO 9660:1999. The same as the geometry scan's.
inline constexpr std::array<std::uint8_t, 6> Signature = {'C', 'D', '0', '0', '1', 0x01};
inline constexpr std::uint8_t EnhancedVersion = 0x02;
inline constexpr std::uint8_t PrimaryType = 1;
inline constexpr std::uint8_t TerminatorType = 255;
inline constexpr std::array<std::uint8_t, 12> SyncPattern = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// A raw sector from its sync pattern to the end of its parity; its user data 16 bytes in
// (Mode 1) or 24 (Mode 2 Form 1, behind the subheader).
inline constexpr std::uint32_t RawFrameBytes = 2352;
inline constexpr std::uint32_t Mode1Lead = 16;
inline constexpr std::uint32_t Form1Lead = 24;
static_assert(RawFrameBytes - Mode1Lead == MaxJournalBytes);

bool HasSignature(const std::uint8_t* descriptor) {
    return std::equal(Signature.begin(), Signature.end() - 1, descriptor + 1) &&
           (descriptor[Signature.size()] == Signature.back() ||
            descriptor[Signature.size()] == EnhancedVersion);
}

// The file position of sector's user data, sector 16 on; false past 64 bits.
bool SectorAt(const RecordRules& rules, std::int64_t sector, std::int64_t& position) {
    if (sector < FirstJournalSector || rules.Sector16At < 0) return false;
    const std::int64_t step = rules.BytesPerSector;
    const std::int64_t k = sector - FirstJournalSector;
    if (step == 0 || k > (INT64_MAX - rules.Sector16At) / step) return false;
    position = rules.Sector16At + k * step;
    return true;
}

// The sector whose user data begins at position; false for any other position.
bool SectorOf(const RecordRules& rules, std::int64_t position, std::int64_t& sector) {
    if (rules.BytesPerSector == 0 || rules.Sector16At < 0 || position < rules.Sector16At)
        return false;
    const std::int64_t relative = position - rules.Sector16At;
    if (relative % rules.BytesPerSector != 0) return false;
    sector = FirstJournalSector + relative / rules.BytesPerSector;
    return true;
}

// The geometry scan's reading of the file: the first two signatures from its start, in
// whole 2048-byte chunks, a mismatching byte never retried as the start of a match; here
// no further than end. The file positions of their type bytes, -1 for one not found.
void FindSignatures(File& image, std::int64_t end, std::int64_t& first, std::int64_t& second) {
    static std::uint8_t chunk[SectorSize];
    first = second = -1;
    std::size_t matched = 0;
    for (std::int64_t chunkAt = 0; chunkAt < end;
         chunkAt += static_cast<std::int64_t>(SectorSize)) {
        if (!ReadAt(image, chunkAt, chunk, SectorSize)) return;
        for (std::size_t j = 0; j < SectorSize; ++j) {
            const bool enhanced = matched + 1 == Signature.size() && chunk[j] == EnhancedVersion;
            matched = chunk[j] == Signature[matched] || enhanced ? matched + 1 : 0;
            if (matched < Signature.size()) continue;
            matched = 0;
            const std::int64_t typeAt = chunkAt + static_cast<std::int64_t>(j) - 6;
            if (typeAt + 7 > end) return;
            (first < 0 ? first : second) = typeAt;
            if (second >= 0) return;
        }
    }
}

}  // namespace

void RewrittenSectors::Note(std::int64_t sector) {
    const std::int64_t k = sector - FirstJournalSector;
    if (k >= 0 && k < static_cast<std::int64_t>(MaxWalk))
        Bits[k / 64] |= std::uint64_t{1} << k % 64;
}

bool RewrittenSectors::Has(std::int64_t sector) const {
    const std::int64_t k = sector - FirstJournalSector;
    return k >= 0 && k < static_cast<std::int64_t>(MaxWalk) &&
           (Bits[k / 64] & std::uint64_t{1} << k % 64) != 0;
}

bool GeometryIsSound(JournalGeometry geometry) {
    return geometry.Sector16At >= 0 && geometry.BytesPerSector >= SectorSize;
}

std::uint8_t PossibleRawLengths(std::uint32_t bytesPerSector) {
    if (bytesPerSector == 2352 || bytesPerSector == 2448)
        return RawLength::Mode1 | RawLength::Form1;
    return bytesPerSector == 2336 ? RawLength::Form1 : 0;
}

std::uint8_t RawLengthOf(std::uint32_t length) {
    if (length == RawFrameBytes - Mode1Lead) return RawLength::Mode1;
    return length == RawFrameBytes - Form1Lead ? RawLength::Form1 : 0;
}

std::uint8_t RawLengthsAt(File& image, std::int64_t dataAt, std::uint32_t bytesPerSector) {
    const std::uint8_t possible = PossibleRawLengths(bytesPerSector);
    // A 2336-byte sector is Mode 2 from its subheader on: nothing before it to look at.
    if (possible != (RawLength::Mode1 | RawLength::Form1)) return possible;
    std::uint8_t lead[Form1Lead] = {};
    const auto leadBytes = static_cast<std::int64_t>(Form1Lead);
    const std::size_t skip = dataAt < leadBytes ? static_cast<std::size_t>(leadBytes - dataAt) : 0;
    if (!ReadAt(image, dataAt - leadBytes + static_cast<std::int64_t>(skip), lead + skip,
                Form1Lead - skip)) {
        return 0;
    }
    // The sync pattern and the mode byte in front of the user data (its header's last byte).
    const auto frameAt = [&](std::uint32_t in, std::uint8_t mode) {
        const std::size_t at = Form1Lead - in;
        return at >= skip && std::equal(SyncPattern.begin(), SyncPattern.end(), lead + at) &&
               lead[at + 15] == mode;
    };
    if (frameAt(Mode1Lead, 1)) return RawLength::Mode1;
    return frameAt(Form1Lead, 2) ? RawLength::Form1 : 0;
}

bool RecordFits(const RecordRules& rules, std::uint64_t position, std::uint32_t length,
                const std::uint8_t* bytes, std::int64_t& sector) {
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        !SectorOf(rules, static_cast<std::int64_t>(position), sector)) {
        return false;
    }
    const bool lengthFits = length == SectorSize || (RawLengthOf(length) & rules.RawLengths) != 0;
    if (!lengthFits || rules.ImageSize < static_cast<std::int64_t>(length) ||
        static_cast<std::int64_t>(position) > rules.ImageSize - static_cast<std::int64_t>(length)) {
        return false;
    }
    // What the next run's geometry scan finds must stay: sector 16 the primary descriptor,
    // 17 a descriptor, as the descriptor set's write-back leaves them.
    if (sector == FirstJournalSector) return bytes[0] == PrimaryType && HasSignature(bytes);
    return sector != FirstJournalSector + 1 || HasSignature(bytes);
}

bool GeometryFitsImage(File& image, const RecordRules& rules, const RewrittenSectors& rewritten,
                       std::uint8_t& rawLengths) {
    rawLengths = 0;
    const JournalGeometry geometry{rules.Sector16At, rules.BytesPerSector};
    if (!GeometryIsSound(geometry)) return false;
    // The first descriptor sectors the records do not rewrite: up to the first of them,
    // what a crash left of the set may be anything.
    const std::int64_t walkEnd =
        FirstJournalSector + static_cast<std::int64_t>(RewrittenSectors::MaxWalk);
    std::int64_t firstKept = FirstJournalSector;
    while (firstKept < walkEnd && rewritten.Has(firstKept)) ++firstKept;
    std::int64_t nextKept = firstKept + 1;
    while (nextKept < walkEnd && rewritten.Has(nextKept)) ++nextKept;
    std::int64_t end = rules.ImageSize;
    std::int64_t nextAt = 0;
    if (SectorAt(rules, nextKept, nextAt) && nextAt < rules.ImageSize - 7) end = nextAt + 7;
    // The geometry scan's first signature is a descriptor sector of this geometry, with
    // only sectors the records rewrite before it...
    std::int64_t first = -1;
    std::int64_t second = -1;
    FindSignatures(image, end, first, second);
    std::int64_t a = 0;
    if (first < 0 || !SectorOf(rules, first, a) || a > firstKept) return false;
    // ...and the set begins with its primary descriptor: one found further on means that
    // sector 16 lies elsewhere.
    std::uint8_t type = 0;
    if (!ReadAt(image, first, &type, 1) || (a > FirstJournalSector && type == PrimaryType))
        return false;
    // The second signature, the next descriptor behind it, gives the sector size: with
    // only rewritten sectors between; none found only where the sector behind the first
    // is rewritten, or the first is the set's terminator.
    std::int64_t b = 0;
    const std::int64_t limit = a < firstKept ? firstKept : nextKept;
    if (second >= 0 ? !SectorOf(rules, second, b) || b <= a || b > limit
                    : !rewritten.Has(a + 1) && type != TerminatorType) {
        return false;
    }
    rawLengths = RawLengthsAt(image, first, rules.BytesPerSector);
    return true;
}

bool OlderGeometry(File& image, std::int64_t size, JournalGeometry& geometry) {
    std::int64_t first = -1;
    std::int64_t second = -1;
    FindSignatures(image, size, first, second);
    if (second < 0 || second - first < static_cast<std::int64_t>(SectorSize) ||
        second - first > static_cast<std::int64_t>(UINT32_MAX)) {
        return false;
    }
    geometry = JournalGeometry{first, static_cast<std::uint32_t>(second - first)};
    return true;
}

}  // namespace varnokt
