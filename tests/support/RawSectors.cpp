/*
 * Builds raw CD sectors from plain user data and takes the user data out again. Wrapping lays down
 * sync, address, mode and data for each sector, then seals it. Sealing goes in a fixed order,
 * because each code covers the ones before it: first the EDC, then the P parity, then the Q
 * parity. The lookup tables are built once, at first use.
 */
#include "support/RawSectors.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace varnokt::test {
namespace {

constexpr std::size_t UserBytes = 2048;
constexpr std::size_t HeaderAt = 12;
constexpr std::size_t Mode1EdcAt = 2064;
constexpr std::size_t Form1EdcAt = 2072;
constexpr std::size_t EccPAt = 2076;
constexpr std::size_t EccQAt = 2248;

// The EDC is a CRC-32 with the polynomial (x^16 + x^15 + x^2 + 1)(x^16 + x^2 + x + 1),
// taken least significant bit first.
struct EdcTable {
    std::array<std::uint32_t, 256> Entry{};
    EdcTable() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t edc = i;
            // Entry 1 starts as 1, becomes 0xD8018001 after the first bit and 0x90910101 after the
            // eighth.
            for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1) != 0 ? 0xD8018001u : 0);
            Entry[i] = edc;
        }
    }
};

std::uint32_t Edc(const std::uint8_t* bytes, std::size_t count) {
    static const EdcTable table;
    std::uint32_t edc = 0;
    for (std::size_t i = 0; i < count; ++i) edc = (edc >> 8) ^ table.Entry[(edc ^ bytes[i]) & 0xFF];
    return edc;
}

// Reed-Solomon product code over GF(2^8) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
struct EccTables {
    std::array<std::uint8_t, 256> Forward{};
    std::array<std::uint8_t, 256> Backward{};
    EccTables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            // Forward doubles in the field: 0x80 becomes 0x100, which is reduced by 0x11D to 0x1D.
            const std::uint32_t doubled = (i << 1) ^ ((i & 0x80) != 0 ? 0x11D : 0);
            Forward[i] = static_cast<std::uint8_t>(doubled);
            // The index is i times 3 in the field, so Backward divides by 3. Tripling is
            // one-to-one, so all 256 entries get filled.
            Backward[i ^ doubled] = static_cast<std::uint8_t>(i);
        }
    }
};

// One of the two ECC passes over the 2340 bytes from the header on: P works on 86
// columns of 24 bytes, Q on 52 diagonals of 43 bytes.
void ComputeEcc(std::uint8_t* sector, std::size_t majorCount, std::size_t minorCount,
                std::size_t majorMult, std::size_t minorInc, std::size_t eccAt) {
    static const EccTables tables;
    const std::uint8_t* source = sector + HeaderAt;
    std::uint8_t* ecc = sector + eccAt;
    const std::size_t size = majorCount * minorCount;
    for (std::size_t major = 0; major < majorCount; ++major) {
        // For P this is simply major. For Q each pair of codes starts 86 bytes further on, and the
        // low bit picks the byte within a 16-bit word.
        std::size_t index = (major >> 1) * majorMult + (major & 1);
        std::uint8_t a = 0;
        std::uint8_t b = 0;
        for (std::size_t minor = 0; minor < minorCount; ++minor) {
            const std::uint8_t value = source[index];
            index += minorInc;
            // Only Q wraps: its last diagonal starts at 2151, and the next step, 2239, is past
            // 2236 and becomes 3.
            if (index >= size) index -= size;
            a ^= value;
            b ^= value;
            a = tables.Forward[a];
        }
        // b is the plain sum of the bytes, a the sum weighted by powers of 2. The first parity
        // byte is (2a + b) / 3 and the second is that XOR b, which makes both check sums of the
        // codeword zero.
        a = tables.Backward[tables.Forward[a] ^ b];
        ecc[major] = a;
        ecc[major + majorCount] = static_cast<std::uint8_t>(a ^ b);
    }
}

// Holds for 0 to 99 only; 74 becomes 0x74.
std::uint8_t Bcd(std::uint32_t value) {
    return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
}

void StoreLittleEndian(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void WrapOne(const std::uint8_t* user, std::uint32_t sectorNumber, RawLayout layout,
             std::uint8_t* sector) {
    static constexpr std::uint8_t Sync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Clearing everything first also leaves the eight bytes between the Mode 1 EDC and the P
    // parity at zero. Sealing does not write them, but the parity covers them.
    std::memset(sector, 0, RawSectorBytes);
    std::memcpy(sector, Sync, sizeof Sync);
    // The address is minutes, seconds and frames in BCD, counted from the 2-second pregap.
    const std::uint32_t frames = sectorNumber + 150;
    sector[12] = Bcd(frames / (60 * 75));
    sector[13] = Bcd((frames / 75) % 60);
    sector[14] = Bcd(frames % 75);
    if (layout == RawLayout::Mode1) {
        sector[15] = 1;
        std::memcpy(sector + 16, user, UserBytes);
    } else {
        sector[15] = 2;
        // Subheader, twice: file 0, channel 0, submode "data", coding 0.
        static constexpr std::uint8_t Subheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
        std::memcpy(sector + 16, Subheader, sizeof Subheader);
        std::memcpy(sector + 24, user, UserBytes);
    }
    SealSector(sector, layout);
}

}  // namespace

void SealSector(std::uint8_t* sector, RawLayout layout) {
    std::uint8_t header[4];
    if (layout == RawLayout::Mode1) {
        StoreLittleEndian(sector + Mode1EdcAt, Edc(sector, Mode1EdcAt));
    } else {
        // Sync and header are left out, so the EDC covers the 2056 bytes from the subheader to the
        // end of the user data.
        StoreLittleEndian(sector + Form1EdcAt, Edc(sector + 16, Form1EdcAt - 16));
        // Form 1 computes its ECC as if the header were zero.
        std::memcpy(header, sector + HeaderAt, sizeof header);
        std::memset(sector + HeaderAt, 0, sizeof header);
    }
    ComputeEcc(sector, 86, 24, 2, 86, EccPAt);
    // Q must come after P: its 2236 bytes from the header on end at 2248 and so take in the P
    // parity just written.
    ComputeEcc(sector, 52, 43, 86, 88, EccQAt);
    // The real header returns only after both passes, since either would otherwise count it.
    if (layout == RawLayout::Mode2Form1) std::memcpy(sector + HeaderAt, header, sizeof header);
}

std::size_t UserDataAt(RawLayout layout) {
    return layout == RawLayout::Mode1 ? 16 : 24;
}

Bytes WrapSectors(const Bytes& image, RawLayout layout) {
    EXPECT_EQ(image.size() % UserBytes, 0u);
    // The expectation above does not stop the function; a leftover of less than 2048 bytes is
    // dropped here.
    const std::size_t count = image.size() / UserBytes;
    Bytes raw(count * RawSectorBytes);
    for (std::size_t n = 0; n < count; ++n) {
        WrapOne(image.data() + n * UserBytes, static_cast<std::uint32_t>(n), layout,
                raw.data() + n * RawSectorBytes);
    }
    return raw;
}

Bytes UnwrapSectors(const Bytes& raw, RawLayout layout) {
    Bytes image;
    // An incomplete sector at the end is skipped, and empty input gives an empty image.
    for (std::size_t at = 0; at + RawSectorBytes <= raw.size(); at += RawSectorBytes) {
        const auto user = raw.begin() + static_cast<std::ptrdiff_t>(at + UserDataAt(layout));
        image.insert(image.end(), user, user + UserBytes);
    }
    return image;
}

}  // namespace varnokt::test
