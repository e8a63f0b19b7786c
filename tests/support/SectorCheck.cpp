#include "support/SectorCheck.h"

#include <algorithm>
#include <array>
#include <vector>

namespace varnokt::test {
namespace {

constexpr std::size_t Frame = 2352;

// The EDC's generator polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1 taken
// least significant bit first: the bits are fed in from bit 0 of every byte.
std::uint32_t ReflectedGenerator() {
    std::uint32_t generator = 0;
    for (const int exponent : {0, 1, 3, 4, 15, 16, 31}) generator |= 1u << (31 - exponent);
    return generator;
}

// The remainder of the bytes and their EDC field: zero when the field is right.
std::uint32_t EdcRemainder(const std::uint8_t* bytes, std::size_t count) {
    const std::uint32_t generator = ReflectedGenerator();
    std::uint32_t remainder = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t in = (bytes[i] >> bit) & 1u;
            const bool out = ((remainder ^ in) & 1u) != 0;
            remainder >>= 1;
            if (out) remainder ^= generator;
        }
    }
    return remainder;
}

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, shift and add.
std::uint8_t Multiply(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned shifted = a;
    for (unsigned rest = b; rest != 0; rest >>= 1) {
        if ((rest & 1u) != 0) product ^= shifted;
        shifted <<= 1;
        if ((shifted & 0x100u) != 0) shifted ^= 0x11Du;
    }
    return static_cast<std::uint8_t>(product);
}

// The syndromes of one codeword v(0) .. v(n-1) of a code with the check matrix
// [1 1 ... 1; a^(n-1) ... a 1]: both zero for a codeword.
bool SyndromesAreZero(const std::vector<std::uint8_t>& v) {
    std::array<std::uint8_t, 64> power{};
    power[0] = 1;
    for (std::size_t k = 1; k < power.size(); ++k) power[k] = Multiply(power[k - 1], 2);
    std::uint8_t s0 = 0;
    std::uint8_t s1 = 0;
    for (std::size_t j = 0; j < v.size(); ++j) {
        s0 ^= v[j];
        s1 ^= Multiply(v[j], power[v.size() - 1 - j]);
    }
    return s0 == 0 && s1 == 0;
}

// The product code of ECMA-130 over the 1170 16-bit words from the header on, word i
// made of bytes 12 + 2i and 13 + 2i; each byte of a word belongs to codes of its own.
// P: 43 columns of 26 words, word Np + 43 Mp. Q: 26 diagonals of 45 words, word
// (44 Mq + 43 Nq) mod 1118 for Mq below 43, then words 1118 + Nq and 1144 + Nq.
std::string ParityFault(const std::uint8_t* frame) {
    const auto byteOf = [&](std::size_t word, std::size_t half) {
        return frame[12 + 2 * word + half];
    };
    for (std::size_t half = 0; half < 2; ++half) {
        for (std::size_t np = 0; np < 43; ++np) {
            std::vector<std::uint8_t> v;
            for (std::size_t mp = 0; mp < 26; ++mp) v.push_back(byteOf(np + 43 * mp, half));
            if (!SyndromesAreZero(v)) return "P column " + std::to_string(2 * np + half);
        }
        for (std::size_t nq = 0; nq < 26; ++nq) {
            std::vector<std::uint8_t> v;
            for (std::size_t mq = 0; mq < 43; ++mq)
                v.push_back(byteOf((44 * mq + 43 * nq) % 1118, half));
            v.push_back(byteOf(1118 + nq, half));
            v.push_back(byteOf(1144 + nq, half));
            if (!SyndromesAreZero(v)) return "Q diagonal " + std::to_string(2 * nq + half);
        }
    }
    return "";
}

std::uint8_t Bcd(std::uint32_t v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
}

}  // namespace

std::string RawSectorFault(const std::uint8_t* sector, RawFormat format, std::uint32_t n) {
    const bool withSync = format.BytesPerSector != 2336;
    const bool mode1 = format.DataAt == 16;
    if (format.DataAt != (withSync ? (mode1 ? 16u : 24u) : 8u)) return "no layout with codes";
    // Sectors without sync and header go where they stand in a whole one.
    std::array<std::uint8_t, Frame> frame{};
    if (withSync) {
        std::copy(sector, sector + Frame, frame.begin());
        const std::uint8_t sync[12] = {0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        if (!std::equal(std::begin(sync), std::end(sync), frame.begin())) return "sync";
        const std::uint32_t address = n + 150;
        if (frame[12] != Bcd(address / 4500) || frame[13] != Bcd(address / 75 % 60) ||
            frame[14] != Bcd(address % 75)) {
            return "address";
        }
        if (frame[15] != (mode1 ? 1 : 2)) return "mode";
    } else {
        std::copy(sector, sector + 2336, frame.begin() + 16);
    }
    if (mode1) {
        for (std::size_t i = 2068; i < 2076; ++i) {
            if (frame[i] != 0) return "reserved bytes";
        }
        if (EdcRemainder(frame.data(), 2068) != 0) return "EDC";
    } else {
        if (!std::equal(frame.begin() + 16, frame.begin() + 20, frame.begin() + 20))
            return "subheader";
        if ((frame[18] & 0x20) != 0) return "form";
        if (EdcRemainder(frame.data() + 16, 2060) != 0) return "EDC";
        std::fill_n(frame.begin() + 12, 4, 0);  // Mode 2 parity is taken over a zero header
    }
    return ParityFault(frame.data());
}

std::string FirstInvalidRawSector(const Bytes& file, std::size_t at, RawFormat format,
                                  std::uint32_t first) {
    std::uint32_t n = first;
    for (; at + format.BytesPerSector <= file.size(); at += format.BytesPerSector, ++n) {
        const std::string fault = RawSectorFault(file.data() + at, format, n);
        if (!fault.empty()) return "raw sector " + std::to_string(n) + ": " + fault;
    }
    return "";
}

std::string FirstChangeOutsideDataAndCodes(const Bytes& after, const Bytes& before,
                                           RawFormat format) {
    if (after.size() != before.size()) return "size";
    const std::uint32_t codesEnd = format.BytesPerSector == 2336 ? 2336 : Frame;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const std::size_t in = i % format.BytesPerSector;
        if (in >= format.DataAt && in < codesEnd) continue;
        if (after[i] != before[i]) {
            return "raw sector " + std::to_string(i / format.BytesPerSector) + ", byte " +
                   std::to_string(in);
        }
    }
    return "";
}

}  // namespace varnokt::test
