// MD5 (RFC 1321) and SHA-256 (FIPS 180-4), streamed: bytes go in a block of 64 at a time,
// the last partial block waits in the state. Both lengths are counted modulo 2^64 bits, as
// the padding takes them; an image is far from that.

#include <array>
#include <cstring>
#include <utility>

#include "Platform.h"

namespace varnokt {

namespace {

constexpr std::uint32_t RotateLeft(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32u - n));
}

constexpr std::uint32_t RotateRight(std::uint32_t x, unsigned n) {
    return (x >> n) | (x << (32u - n));
}

// The per-step constants: the integer part of 2^32 * |sin(i + 1)|, and the shifts.
constexpr std::array<std::uint32_t, 64> Md5Sines = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr std::array<std::uint8_t, 16> Md5Shifts = {7, 12, 17, 22, 5, 9,  14, 20,
                                                    4, 11, 16, 23, 6, 10, 15, 21};

// Step i of the 64, unrolled at compile time: the round's function, message word and
// shift are constants of the step, which keeps the block's work in registers.
template <std::size_t I>
void Md5Step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
             const std::uint32_t (&m)[16]) {
    constexpr std::size_t Round = I / 16;
    std::uint32_t f = 0;
    std::size_t g = 0;
    if constexpr (Round == 0) {
        f = d ^ (b & (c ^ d));
        g = I;
    } else if constexpr (Round == 1) {
        f = c ^ (d & (b ^ c));
        g = (5 * I + 1) % 16;
    } else if constexpr (Round == 2) {
        f = b ^ c ^ d;
        g = (3 * I + 5) % 16;
    } else {
        f = c ^ (b | ~d);
        g = (7 * I) % 16;
    }
    a = b + RotateLeft(a + f + Md5Sines[I] + m[g], Md5Shifts[Round * 4 + I % 4]);
}

// The four registers turn by one each step: step i updates register (64 - i) % 4.
template <std::size_t... I>
void Md5Steps(std::uint32_t (&v)[4], const std::uint32_t (&m)[16], std::index_sequence<I...>) {
    (Md5Step<I>(v[(64 - I) % 4], v[(65 - I) % 4], v[(66 - I) % 4], v[(67 - I) % 4], m), ...);
}

void Md5Block(std::uint32_t (&h)[4], const std::uint8_t* block) {
    std::uint32_t m[16];
    for (std::size_t i = 0; i < 16; ++i) {
        m[i] = block[4 * i] | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
    }
    std::uint32_t v[4] = {h[0], h[1], h[2], h[3]};
    Md5Steps(v, m, std::make_index_sequence<64>{});
    for (std::size_t i = 0; i < 4; ++i) h[i] += v[i];
}

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::array<std::uint32_t, 64> Sha256Roots = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void Sha256Block(std::uint32_t (&h)[8], const std::uint8_t* block) {
    std::uint32_t w[64];
    for (std::size_t i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
    }
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    for (std::size_t i = 0; i < 8; ++i) v[i] = h[i];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 =
            RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
        const std::uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + choose + Sha256Roots[i] + w[i];
        const std::uint32_t s0 =
            RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
        const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + majority;
        v[7] = v[6];
        v[6] = v[5];
        v[5] = v[4];
        v[4] = v[3] + t1;
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        v[0] = t1 + t2;
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
}

// The bytes into the state's blocks: the partial block filled first, whole blocks from
// the caller's bytes without a copy, the rest kept.
template <typename State, typename Compress>
void AddBytes(State& s, const void* bytes, std::size_t count, Compress compress) {
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    std::size_t held = static_cast<std::size_t>(s.Length % 64);
    s.Length += count;
    if (held != 0) {
        const std::size_t take = count < 64 - held ? count : 64 - held;
        std::memcpy(s.Block + held, in, take);
        in += take;
        count -= take;
        held += take;
        if (held < 64) return;
        compress(s.H, s.Block);
    }
    for (; count >= 64; count -= 64, in += 64) compress(s.H, in);
    if (count != 0) std::memcpy(s.Block, in, count);
}

// 0x80, zeros up to 56 bytes into a block, then the length in bits (little-endian for
// MD5, big-endian for SHA-256).
template <typename State, typename Compress>
void Pad(State& s, bool bigEndian, Compress compress) {
    const std::uint64_t bits = s.Length * 8;
    std::size_t held = static_cast<std::size_t>(s.Length % 64);
    s.Block[held++] = 0x80;
    if (held > 56) {
        std::memset(s.Block + held, 0, 64 - held);
        compress(s.H, s.Block);
        held = 0;
    }
    std::memset(s.Block + held, 0, 56 - held);
    for (std::size_t i = 0; i < 8; ++i) {
        const unsigned shift =
            bigEndian ? static_cast<unsigned>(56 - 8 * i) : static_cast<unsigned>(8 * i);
        s.Block[56 + i] = static_cast<std::uint8_t>(bits >> shift);
    }
    compress(s.H, s.Block);
}

}  // namespace

void Md5Begin(Md5State& s) {
    s = Md5State{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {}};
}

void Md5Add(Md5State& s, const void* bytes, std::size_t count) {
    AddBytes(s, bytes, count, Md5Block);
}

void Md5End(Md5State& s, std::uint8_t (&digest)[16]) {
    Pad(s, false, Md5Block);
    for (std::size_t i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(s.H[i / 4] >> (8 * (i % 4)));
}

void Sha256Begin(Sha256State& s) {
    s = Sha256State{{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
                     0x1f83d9ab, 0x5be0cd19},
                    0,
                    {}};
}

void Sha256Add(Sha256State& s, const void* bytes, std::size_t count) {
    AddBytes(s, bytes, count, Sha256Block);
}

void Sha256End(Sha256State& s, std::uint8_t (&digest)[32]) {
    Pad(s, true, Sha256Block);
    for (std::size_t i = 0; i < 32; ++i)
        digest[i] = static_cast<std::uint8_t>(s.H[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace varnokt
