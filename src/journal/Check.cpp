#include "Check.h"

#include <array>
#include <span>

#include "core/Core.h"

namespace varnokt {

namespace {

constexpr std::uint32_t Load32(const std::uint8_t* at) {
    return ReadLe32(std::span<const std::uint8_t, 4>(at, 4));
}
constexpr std::uint64_t Load64(const std::uint8_t* at) {
    return Load32(at) | std::uint64_t{Load32(at + 4)} << 32;
}
constexpr std::uint64_t Rotate(std::uint64_t x, int by) {
    return x << by | x >> (64 - by);
}

// XXH64's five primes.
inline constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL;
inline constexpr std::uint64_t P2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr std::uint64_t P3 = 0x165667B19E3779F9ULL;
inline constexpr std::uint64_t P4 = 0x85EBCA77C2B2AE63ULL;
inline constexpr std::uint64_t P5 = 0x27D4EB2F165667C5ULL;

constexpr std::uint64_t Round(std::uint64_t lane, std::uint64_t input) {
    return Rotate(lane + input * P2, 31) * P1;
}
constexpr std::uint64_t Merge(std::uint64_t h, std::uint64_t lane) {
    return (h ^ Round(0, lane)) * P1 + P4;
}

constexpr std::uint64_t Xxh64Of(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed) {
    std::size_t at = 0;
    std::uint64_t h = 0;
    if (count >= 32) {
        std::uint64_t one = seed + P1 + P2;
        std::uint64_t two = seed + P2;
        std::uint64_t three = seed;
        std::uint64_t four = seed - P1;
        for (; at + 32 <= count; at += 32) {
            one = Round(one, Load64(bytes + at));
            two = Round(two, Load64(bytes + at + 8));
            three = Round(three, Load64(bytes + at + 16));
            four = Round(four, Load64(bytes + at + 24));
        }
        h = Rotate(one, 1) + Rotate(two, 7) + Rotate(three, 12) + Rotate(four, 18);
        h = Merge(Merge(Merge(Merge(h, one), two), three), four);
    } else {
        h = seed + P5;
    }
    h += count;
    for (; at + 8 <= count; at += 8) h = Rotate(h ^ Round(0, Load64(bytes + at)), 27) * P1 + P4;
    if (at + 4 <= count) {
        h = Rotate(h ^ (std::uint64_t{Load32(bytes + at)} * P1), 23) * P2 + P3;
        at += 4;
    }
    for (; at < count; ++at) h = Rotate(h ^ (bytes[at] * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    return h ^ (h >> 32);
}

// The published check values of XXH64.
constexpr std::array<std::uint8_t, 3> Abc = {'a', 'b', 'c'};
static_assert(Xxh64Of(Abc.data(), 0, 0) == 0xEF46DB3751D8E999ULL);
static_assert(Xxh64Of(Abc.data(), 3, 0) == 0x44BC2CF5AD770999ULL);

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

constexpr std::uint32_t Crc32Of(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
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
constexpr std::array<std::uint8_t, 9> Digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(Crc32Of(Digits.data(), 9, 0) == 0xCBF43926u);  // the check value of CRC-32

}  // namespace

std::uint64_t Xxh64(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed) {
    return Xxh64Of(bytes, count, seed);
}

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc) {
    return Crc32Of(bytes, count, crc);
}

std::uint64_t SecondFormatHash(const std::uint8_t* bytes, std::size_t count, std::uint64_t seed) {
    const auto round = [](std::uint64_t lane, const std::uint8_t* word) {
        return Rotate(lane + Load64(word) * P2, 31) * P1;
    };
    std::uint64_t one = seed + P1 + P2;
    std::uint64_t two = seed + P2;
    std::uint64_t three = seed;
    std::uint64_t four = seed - P1;
    std::size_t at = 0;
    for (; at + 32 <= count; at += 32) {
        one = round(one, bytes + at);
        two = round(two, bytes + at + 8);
        three = round(three, bytes + at + 16);
        four = round(four, bytes + at + 24);
    }
    std::uint64_t h =
        Rotate(one, 1) + Rotate(two, 7) + Rotate(three, 12) + Rotate(four, 18) + count;
    for (; at < count; ++at) h = Rotate(h ^ (bytes[at] * P1), 11) * P2;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    return h ^ (h >> 32);
}

}  // namespace varnokt
