#pragma once

// Sealed journals of the current format made from their parts, with every check over them
// made, as a writer who knows the format would make them: the hostile journals of the
// tests and of the journal fuzz target. Header-only: it needs the journal layer's layout
// (journal/Format.h), which only the binaries that link the journal's internals see.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "journal/Check.h"
#include "journal/Format.h"

namespace varnokt::test {

struct ForgedRecord {
    std::uint64_t Position = 0;
    std::vector<std::uint8_t> New;  // its length is the record's
};
struct ForgedJournal {
    std::uint64_t Sector16At = 16 * 2048;
    std::uint32_t BytesPerSector = 2048;
    std::uint32_t Room = 2048;
    std::vector<ForgedRecord> Records;
    std::uint64_t Salt = 0x5A17ED5A17ED5A17ULL;
};

// Every check of a sealed journal made again over the fields it holds, for the image it
// would be replayed on: the records' (as far as the file holds them), the sequence, the
// header's first 32 KiB less the pieces the records rewrite and its ranges, the first
// block's, the header's and the closing record's. The closing record's count, room and
// header position say where everything is; a journal too short for them keeps what it has.
inline void ResealJournal(std::vector<std::uint8_t>& j, const std::vector<std::uint8_t>& image) {
    if (j.size() < 3 * BlockSize || j.size() % BlockSize != 0) return;
    std::uint8_t* closing = j.data() + j.size() - Jc::Size;
    const std::uint64_t salt = Get64(closing + Jc::Salt);
    const std::uint32_t count = Get32(closing + Jc::Count);
    const std::uint32_t room = Get32(closing + Jc::Room);
    const std::uint64_t headerAt = Get64(closing + Jc::HeaderAt);
    std::uint64_t sequence = 0;
    std::uint32_t mask = 0;
    if (room >= SectorSize && room <= MaxJournalBytes && count <= MaxJournalRecords) {
        const PageLayout page = PageFor(room);
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto head = static_cast<std::uint64_t>(page.HeadAt(k));
            const auto bytes = static_cast<std::uint64_t>(page.BytesAt(k));
            if (head + Jr::HeadSize > j.size() || bytes + room > j.size()) break;
            std::uint8_t* h = j.data() + head;
            const std::uint32_t length = std::min(Get32(h + Jr::Length), room);
            Put64(h + Jr::Check, Xxh64(j.data() + bytes, length,
                                       Xxh64(h + Jr::Tag, Jr::HeadSize - Jr::Tag, salt)));
            std::uint8_t part[12];
            Put64(part, Get64(h + Jr::Check));
            Put32(part + 8, k);
            sequence += Xxh64(part, sizeof part, salt);
            const std::uint64_t position = Get64(h + Jr::Position);
            if (position <= static_cast<std::uint64_t>(INT64_MAX) - length)
                mask |= IdentityPiecesOf(static_cast<std::int64_t>(position), length);
        }
    }
    Put64(closing + Jc::Sequence, sequence);
    Put64(j.data() + Jb::Check, Xxh64(j.data(), Jb::Check, Get64(j.data() + Jb::Salt)));
    if (headerAt <= j.size() - Jh::Size) {
        std::uint8_t* h = j.data() + headerAt;
        std::vector<std::uint8_t> first(
            image.begin(), image.begin() + static_cast<std::ptrdiff_t>(
                                               std::min<std::size_t>(image.size(), 32768)));
        for (std::size_t piece = 0; piece * 2048 < first.size(); ++piece) {
            if ((mask >> piece & 1) == 0) continue;
            std::fill(first.begin() + static_cast<std::ptrdiff_t>(piece * 2048),
                      first.begin() +
                          static_cast<std::ptrdiff_t>(std::min(first.size(), (piece + 1) * 2048)),
                      std::uint8_t{0});
        }
        Put64(h + Jh::FirstBytes, Xxh64(first.data(), first.size(), Get64(h + Jh::Salt)));
        std::uint64_t ranges = Get64(h + Jh::Salt);
        for (std::uint32_t k = 0; k < std::min<std::uint32_t>(Get32(h + Jh::RangeCount), 16); ++k) {
            const std::uint8_t* entry = h + Jh::Ranges + k * Jh::RangeSize;
            const std::uint64_t at = Get64(entry);
            const std::uint32_t length = std::min<std::uint32_t>(Get32(entry + 8), MaxRangeLength);
            if (at > image.size() || length > image.size() - at) break;
            ranges = Xxh64(image.data() + at, length, ranges);
        }
        Put64(h + Jh::RangesCheck, ranges);
        Put64(h + Jh::Check, Xxh64(h, Jh::Check, salt));
        Put64(closing + Jc::HeaderCheck, Get64(h + Jh::Check));
    }
    Put64(closing + Jc::Check, Xxh64(closing, Jc::Check, salt));
}

// A sealed, whole journal of these records for this image.
inline std::vector<std::uint8_t> ForgeJournal(const ForgedJournal& f,
                                              const std::vector<std::uint8_t>& image) {
    const PageLayout page = PageFor(f.Room);
    const auto count = static_cast<std::uint32_t>(f.Records.size());
    const auto headerAt = static_cast<std::size_t>(page.HeaderAt(count == 0 ? 1 : count));
    std::vector<std::uint8_t> j(headerAt + 2 * BlockSize, 0);
    std::uint8_t* first = j.data();
    std::copy(JournalMagic.begin(), JournalMagic.end(), first + Jb::Magic);
    Put32(first + Jb::Version, FormatVersion);
    std::copy(Unsealed.begin(), Unsealed.end(), first + Jb::State);
    Put64(first + Jb::Salt, f.Salt);
    Put64(first + Jb::Sector16At, f.Sector16At);
    Put32(first + Jb::BytesPerSector, f.BytesPerSector);
    Put32(first + Jb::Room, f.Room);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint8_t* head = j.data() + page.HeadAt(k);
        std::copy(SectorTag.begin(), SectorTag.end(), head + Jr::Tag);
        Put32(head + Jr::Number, k);
        Put64(head + Jr::Position, f.Records[k].Position);
        Put32(head + Jr::Length, static_cast<std::uint32_t>(f.Records[k].New.size()));
        Put64(head + Jr::Salt, f.Salt);
        std::copy(f.Records[k].New.begin(), f.Records[k].New.end(), j.data() + page.BytesAt(k));
    }
    std::uint8_t* header = j.data() + headerAt;
    std::copy(JournalMagic.begin(), JournalMagic.end(), header + Jh::Magic);
    Put32(header + Jh::Version, FormatVersion);
    Put64(header + Jh::Salt, f.Salt);
    Put64(header + Jh::ImageSize, image.size());
    Put32(header + Jh::Count, count);
    Put32(header + Jh::Room, f.Room);
    std::uint8_t* closing = j.data() + j.size() - Jc::Size;
    std::copy(ClosingTag.begin(), ClosingTag.end(), closing + Jc::Tag);
    Put32(closing + Jc::Version, FormatVersion);
    Put64(closing + Jc::Salt, f.Salt);
    Put32(closing + Jc::Count, count);
    Put32(closing + Jc::Room, f.Room);
    Put64(closing + Jc::HeaderAt, headerAt);
    ResealJournal(j, image);
    return j;
}

}  // namespace varnokt::test
