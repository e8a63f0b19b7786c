#include "SectorCodes.h"

#include <algorithm>

#include "core/Core.h"

namespace varnokt {

namespace {

// The EDC's generator (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), bits reversed.
inline constexpr std::uint32_t EdcPolynomial = 0xD8018001u;

// Eight tables, for eight bytes a step: entry [k][b] is the EDC of byte b followed by k
// zero bytes.
inline constexpr auto EdcTables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t edc = i;
        for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1u) != 0 ? EdcPolynomial : 0);
        tables[0][i] = edc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t before = tables[k - 1][i];
            tables[k][i] = (before >> 8) ^ tables[0][before & 0xFFu];
        }
    }
    return tables;
}();
static_assert(EdcTables[0][0] == 0 && EdcTables[0][128] == EdcPolynomial);

// GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1; alpha is 2.
inline constexpr std::uint32_t FieldPolynomial = 0x11D;

// x times alpha.
inline constexpr auto TimesAlpha = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::uint32_t x = 0; x < 256; ++x) {
        const std::uint32_t doubled = x << 1;
        table[x] = static_cast<std::uint8_t>((doubled & 0x100u) != 0 ? doubled ^ FieldPolynomial
                                                                     : doubled);
    }
    return table;
}();

// x divided by (1 + alpha): the inverse of y -> y + y * alpha.
inline constexpr auto OverOnePlusAlpha = [] {
    std::array<std::uint8_t, 256> table{};
    for (std::uint32_t y = 0; y < 256; ++y) {
        table[y ^ TimesAlpha[y]] = static_cast<std::uint8_t>(y);
    }
    return table;
}();
static_assert(OverOnePlusAlpha[0] == 0 && OverOnePlusAlpha[1 ^ 2] == 1);

// The two codes over the 2340 bytes from the header on (the parity bytes of P are data
// of Q). With the data d(0) .. d(n-1) of a codeword and its parity p, q,
//   sum d(i) + p + q = 0  and  sum d(i) alpha^(n+1-i) + p alpha + q = 0,
// so p = (a + b) / (1 + alpha) and q = a + p, with a and b the two sums over the data;
// b is taken by Horner's rule. All codewords of a code are summed side by side, one row
// of their bytes after the other.
void EncodeParity(RawFrame& frame) {
    const std::uint8_t* source = frame.data() + Raw::Header;
    // P: 86 columns of 24 bytes; row m is the 86 bytes from 86 m on.
    std::array<std::uint8_t, 86> sumP{};
    std::array<std::uint8_t, 86> weightedP{};
    for (std::size_t m = 0; m < 24; ++m) {
        const std::uint8_t* row = source + 86 * m;
        for (std::size_t c = 0; c < 86; ++c) {
            sumP[c] ^= row[c];
            weightedP[c] = TimesAlpha[weightedP[c] ^ row[c]];
        }
    }
    for (std::size_t c = 0; c < 86; ++c) {
        const std::uint8_t p = OverOnePlusAlpha[sumP[c] ^ TimesAlpha[weightedP[c]]];
        frame[Raw::ParityP + c] = p;
        frame[Raw::ParityP + 86 + c] = static_cast<std::uint8_t>(sumP[c] ^ p);
    }
    // Q: 52 diagonals of 43 bytes over the 2236 bytes up to the end of P. Byte j of
    // diagonal 2w + h is at (88 j + 86 w) mod 2236, plus h.
    constexpr std::size_t Area = 52 * 43;
    std::array<std::uint8_t, 52> sumQ{};
    std::array<std::uint8_t, 52> weightedQ{};
    for (std::size_t j = 0; j < 43; ++j) {
        std::size_t index = (88 * j) % Area;
        for (std::size_t d = 0; d < 52; d += 2) {
            for (std::size_t h = 0; h < 2; ++h) {
                const std::uint8_t value = source[index + h];
                sumQ[d + h] ^= value;
                weightedQ[d + h] = TimesAlpha[weightedQ[d + h] ^ value];
            }
            index += 86;
            if (index >= Area) index -= Area;
        }
    }
    for (std::size_t d = 0; d < 52; ++d) {
        const std::uint8_t p = OverOnePlusAlpha[sumQ[d] ^ TimesAlpha[weightedQ[d]]];
        frame[Raw::ParityQ + d] = p;
        frame[Raw::ParityQ + 52 + d] = static_cast<std::uint8_t>(sumQ[d] ^ p);
    }
}

void StoreEdc(RawFrame& frame, std::size_t from, std::size_t at) {
    WriteLe32(std::span<std::uint8_t, 4>(frame.data() + at, 4),
              SectorEdc(frame.data() + from, at - from));
}

bool HasSync(const RawFrame& frame) {
    if (frame[0] != 0x00 || frame[11] != 0x00) return false;
    return std::all_of(frame.begin() + 1, frame.begin() + 11,
                       [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

std::uint32_t SectorEdc(const std::uint8_t* bytes, std::size_t count) {
    const auto& t = EdcTables;
    std::uint32_t edc = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint32_t low = edc ^ (bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                                         std::uint32_t{bytes[i + 3]} << 24);
        edc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
              t[4][low >> 24] ^ t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^
              t[0][bytes[i + 7]];
    }
    for (; i < count; ++i) edc = (edc >> 8) ^ t[0][(edc ^ bytes[i]) & 0xFFu];
    return edc;
}

RawForm RawFormOf(const RawFrame& frame, bool withSync) {
    if (withSync && !HasSync(frame)) return RawForm::Other;
    const std::uint8_t mode = withSync ? frame[Raw::Mode] : 2;
    if (mode == 1) return RawForm::Mode1;
    if (mode != 2) return RawForm::Other;
    // Both copies of the submode byte must say Form 1.
    const bool form2 =
        ((frame[Raw::Subheader + 2] | frame[Raw::Subheader + 6]) & Raw::Form2Bit) != 0;
    return form2 ? RawForm::Other : RawForm::Mode2Form1;
}

bool RawEdcIsValid(const RawFrame& frame, RawForm form) {
    if (form == RawForm::Other) return false;
    const std::size_t from = form == RawForm::Mode1 ? 0 : Raw::Subheader;
    const std::size_t at = form == RawForm::Mode1 ? Raw::Mode1Edc : Raw::Form1Edc;
    return ReadLe32(std::span<const std::uint8_t, 4>(frame.data() + at, 4)) ==
           SectorEdc(frame.data() + from, at - from);
}

void SealRawFrame(RawFrame& frame, RawForm form) {
    if (form == RawForm::Mode1) {
        StoreEdc(frame, 0, Raw::Mode1Edc);
        EncodeParity(frame);
    } else if (form == RawForm::Mode2Form1) {
        StoreEdc(frame, Raw::Subheader, Raw::Form1Edc);
        // Mode 2 takes the header as zero for the parity; the frame keeps its own.
        std::array<std::uint8_t, 4> header{};
        std::copy_n(frame.begin() + Raw::Header, header.size(), header.begin());
        std::fill_n(frame.begin() + Raw::Header, header.size(), std::uint8_t{0});
        EncodeParity(frame);
        std::copy(header.begin(), header.end(), frame.begin() + Raw::Header);
    }
}

}  // namespace varnokt
