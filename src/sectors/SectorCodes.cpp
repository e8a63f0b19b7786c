#include "SectorCodes.h"

#include <algorithm>

#include "core/Core.h"

namespace varnokt {

namespace {

// The EDC's generator (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1), bits reversed.
inline constexpr std::uint32_t EdcPolynomial = 0xD8018001u;

inline constexpr auto EdcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t edc = i;
        for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1u) != 0 ? EdcPolynomial : 0);
        table[i] = edc;
    }
    return table;
}();
static_assert(EdcTable[0] == 0 && EdcTable[128] == EdcPolynomial);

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

// One of the two codes over the 2340 bytes from the header on (the parity bytes of P
// are data of Q). Codeword `word` has `length` data bytes, the first at `first(word)`,
// each next one `step` bytes on, modulo the area of `area` bytes; its two parity bytes
// go to parity[word] and parity[word + words]. With the data d(0) .. d(n-1) and the
// parity p, q, a codeword satisfies
//   sum d(i) + p + q = 0  and  sum d(i) alpha^(n+1-i) + p alpha + q = 0,
// so p = (a + b) / (1 + alpha) and q = a + p, with a and b the two sums over the data.
void EncodeCode(RawFrame& frame, std::size_t words, std::size_t length, std::size_t rowStep,
                std::size_t step, std::size_t area, std::size_t parityAt) {
    const std::uint8_t* source = frame.data() + Raw::Header;
    for (std::size_t word = 0; word < words; ++word) {
        std::size_t index = (word / 2) * rowStep + (word % 2);
        std::uint8_t sum = 0;
        std::uint8_t weighted = 0;  // Horner: ends as sum d(i) alpha^(n-i)
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t value = source[index];
            sum ^= value;
            weighted = TimesAlpha[weighted ^ value];
            index += step;
            if (index >= area) index -= area;
        }
        const std::uint8_t p = OverOnePlusAlpha[sum ^ TimesAlpha[weighted]];
        frame[parityAt + word] = p;
        frame[parityAt + word + words] = static_cast<std::uint8_t>(sum ^ p);
    }
}

void EncodeParity(RawFrame& frame) {
    // P: 86 columns of 24 bytes, one column every byte, its bytes 86 apart.
    EncodeCode(frame, 86, 24, 2, 86, 86 * 24, Raw::ParityP);
    // Q: 52 diagonals of 43 bytes over the data and P, each next byte 88 on.
    EncodeCode(frame, 52, 43, 86, 88, 52 * 43, Raw::ParityQ);
}

void StoreEdc(RawFrame& frame, std::size_t from, std::size_t at) {
    WriteLe32(std::span<std::uint8_t, 4>(frame.data() + at, 4), SectorEdc(frame.data() + from, at - from));
}

bool HasSync(const RawFrame& frame) {
    if (frame[0] != 0x00 || frame[11] != 0x00) return false;
    return std::all_of(frame.begin() + 1, frame.begin() + 11, [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

std::uint32_t SectorEdc(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t edc = 0;
    for (std::size_t i = 0; i < count; ++i) edc = (edc >> 8) ^ EdcTable[(edc ^ bytes[i]) & 0xFFu];
    return edc;
}

RawForm RawFormOf(const RawFrame& frame, bool withSync) {
    if (withSync && !HasSync(frame)) return RawForm::Other;
    const std::uint8_t mode = withSync ? frame[Raw::Mode] : 2;
    if (mode == 1) return RawForm::Mode1;
    if (mode != 2) return RawForm::Other;
    // Both copies of the submode byte must say Form 1.
    const bool form2 = ((frame[Raw::Subheader + 2] | frame[Raw::Subheader + 6]) & Raw::Form2Bit) != 0;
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
