#pragma once

// What the journal fuzz target and its seeds share: the small files a journal is replayed
// on, where their sectors' user data lies, and the checks of a journal of the earlier
// versions made again over its fields (those of the current version: ResealJournal).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "journal/Check.h"
#include "journal/Format.h"

namespace varnokt::fuzz {

using Bytes = std::vector<std::uint8_t>;

enum class JournalImage : std::uint8_t {
    Plain,          // 24 sectors of 2048 bytes: a system area, a primary, a Joliet and a
                    // terminator descriptor in 16 to 18, data behind them
    Raw,            // the same in raw Mode 1 sectors of 2352 bytes (sync, header, data)
    NoSystemArea,   // the plain one without its first 16 sectors: sector 16 at 0
    NoDescriptors,  // the plain one with no "CD001" anywhere: no ISO image
};
inline constexpr std::uint8_t JournalImages = 4;
inline constexpr std::uint32_t JournalImageSectors = 24;

inline Bytes JournalFuzzImage(JournalImage kind) {
    Bytes sectors(JournalImageSectors * 2048);
    for (std::size_t i = 0; i < sectors.size(); ++i)
        sectors[i] = static_cast<std::uint8_t>(i * 29 / 11 + i / 2048);
    const std::uint8_t types[] = {1, 2, 255};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::uint8_t head[] = {types[k], 'C', 'D', '0', '0', '1', 1};
        if (kind != JournalImage::NoDescriptors)
            std::copy(std::begin(head), std::end(head), sectors.begin() + (16 + k) * 2048);
    }
    if (kind == JournalImage::NoSystemArea)
        return Bytes(sectors.begin() + 16 * 2048, sectors.end());
    if (kind != JournalImage::Raw) return sectors;
    Bytes raw;
    for (std::uint32_t n = 0; n < JournalImageSectors; ++n) {
        Bytes frame(2352, 0xEC);
        frame[0] = frame[11] = 0;
        std::fill_n(frame.begin() + 1, 10, 0xFF);
        frame[12] = 0;
        frame[13] = static_cast<std::uint8_t>(2 + n / 75);
        frame[14] = static_cast<std::uint8_t>(n % 75);
        frame[15] = 1;
        std::copy_n(sectors.begin() + n * 2048, 2048, frame.begin() + 16);
        raw.insert(raw.end(), frame.begin(), frame.end());
    }
    return raw;
}

// Whether a replay may have changed the byte at this file position of such a file: the
// user data of a sector from 16 on and, in a raw sector, its EDC and parity behind it.
inline bool JournalMayWrite(JournalImage kind, std::size_t at) {
    switch (kind) {
        case JournalImage::Plain:
            return at >= 16 * 2048;
        case JournalImage::Raw:
            return at >= 16 * 2352 && at % 2352 >= 16;
        case JournalImage::NoSystemArea:
            return true;
        case JournalImage::NoDescriptors:
            break;
    }
    return false;
}

// The checks of a journal of version 1 or 2 made again over what its header and records
// hold, for this image: the records' and the closing record's, the identity of the first
// 32 KiB less the pieces the records rewrite, and what tells the bytes each record
// replaces (those bytes, or a check of each of their pieces) from the image as it stands.
inline void ResealOlderJournal(Bytes& j, const Bytes& image) {
    if (j.size() < 64) return;
    const std::uint32_t version = Get32(j.data() + 16);
    const std::uint32_t count = Get32(j.data() + 36);
    const std::uint32_t room = Get32(j.data() + 40);
    if ((version != 1 && version != 2) || room < SectorSize || room > MaxJournalBytes) return;
    const std::size_t checks = 11 * 8;
    const std::size_t size = 32 + room + (version == 1 ? room : checks);
    std::uint32_t mask = 0;
    std::uint32_t sum = 0;
    std::uint32_t k = 0;
    for (; k < count && 64 + (k + 1) * size <= j.size(); ++k) {
        std::uint8_t* r = j.data() + 64 + k * size;
        const std::uint64_t position = Get64(r + 8);
        const std::uint32_t length = std::min(Get32(r + 16), room);
        const bool inside = position <= image.size() && length <= image.size() - position;
        if (position <= static_cast<std::uint64_t>(INT64_MAX) - length)
            mask |= IdentityPiecesOf(static_cast<std::int64_t>(position), length);
        std::uint8_t* old = r + 32 + room;
        if (version == 1) {
            if (inside)
                std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(position), length, old);
            const std::uint32_t crc = Crc32(r + 32, 2 * room, Crc32(r, 28));
            Put32(r + 28, crc);
            sum ^= crc;
            continue;
        }
        // A piece ends at every 512th byte of the record and of the file.
        std::size_t from = 0;
        for (std::size_t piece = 0; inside && from < length && piece < 11; ++piece) {
            const std::size_t into = (position + from) % 512;
            const std::size_t to = std::min(
                {(from / 512 + 1) * 512, from + 512 - into, static_cast<std::size_t>(length)});
            Put64(old + piece * 8,
                  SecondFormatHash(image.data() + position + from, to - from, piece));
            from = to;
        }
        const std::uint64_t check = SecondFormatHash(
            r + 32, room, SecondFormatHash(r, 24, SecondFormatHash(old, checks, 0)));
        Put64(r + 24, check);
        sum ^= static_cast<std::uint32_t>(check);
    }
    Bytes first(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min<std::size_t>(image.size(), 32768)));
    for (std::size_t piece = 0; piece * 2048 < first.size(); ++piece) {
        if ((mask >> piece & 1) == 0) continue;
        std::fill(
            first.begin() + static_cast<std::ptrdiff_t>(piece * 2048),
            first.begin() + static_cast<std::ptrdiff_t>(std::min(first.size(), (piece + 1) * 2048)),
            std::uint8_t{0});
    }
    Put32(j.data() + 28, Crc32(first.data(), first.size()));
    Put32(j.data() + 60, Crc32(j.data(), 60));
    if (k == count && 64 + count * size + 32 <= j.size()) {
        std::uint8_t* closing = j.data() + 64 + count * size;
        Put32(closing + 20, sum);
        Put32(closing + 24, Get32(j.data() + 60));
        Put32(closing + 28, Crc32(closing, 28));
    }
}

}  // namespace varnokt::fuzz
