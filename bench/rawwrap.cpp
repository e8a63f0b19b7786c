// Wraps a plain image of 2048-byte sectors into raw 2352-byte Mode 1 sectors for the
// benchmark: sync, header (the address from 00:02:00 on), user data, then EDC and P/Q
// parity as ECMA-130 computes them ("sealed"), or zeros there ("zero").
//   rawwrap sealed|zero PLAIN RAW

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

std::array<std::uint32_t, 256> edcTable;
// Arithmetic on bytes as GF(256) elements, reduced by 0x11D: the first table doubles a value, the
// second undoes y ^ timesAlpha[y]. For y = 1 that is 1 ^ 2 = 3, so overOnePlusAlpha[3] is 1.
std::array<std::uint8_t, 256> timesAlpha, overOnePlusAlpha;

void MakeTables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t edc = i;
        for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1) != 0 ? 0xD8018001u : 0);
        edcTable[i] = edc;
        const std::uint32_t doubled = (i << 1) ^ ((i & 0x80) != 0 ? 0x11D : 0);
        timesAlpha[i] = static_cast<std::uint8_t>(doubled);
    }
    for (std::uint32_t y = 0; y < 256; ++y)
        overOnePlusAlpha[y ^ timesAlpha[y]] = static_cast<std::uint8_t>(y);
}

void Parity(std::uint8_t* frame, int words, int length, int rowStep, int step, int area, int at) {
    const std::uint8_t* source = frame + 12;
    for (int word = 0; word < words; ++word) {
        // Even and odd words start on neighbouring bytes, so each codeword stays within one byte
        // lane.
        int index = (word / 2) * rowStep + word % 2;
        std::uint8_t sum = 0, weighted = 0;
        for (int i = 0; i < length; ++i) {
            sum ^= source[index];
            weighted = timesAlpha[weighted ^ source[index]];
            index += step;
            // The diagonals of the second call wrap here: word 51 starts at 2151, and 2151 + 88 =
            // 2239 becomes 3. One subtraction is enough since step is below area.
            if (index >= area) index -= area;
        }
        // Solves for both parity bytes at once: they must XOR to sum and also cancel the weighted
        // sum, which leaves p times (1 + alpha) on one side.
        const std::uint8_t p = overOnePlusAlpha[sum ^ timesAlpha[weighted]];
        frame[at + word] = p;
        frame[at + word + words] = static_cast<std::uint8_t>(sum ^ p);
    }
}

// Two decimal digits, so v must stay below 100: 59 gives 0x59.
std::uint8_t Bcd(unsigned v) {
    return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "sealed") != 0 && std::strcmp(argv[1], "zero") != 0)) {
        std::fprintf(stderr, "usage: rawwrap sealed|zero PLAIN RAW\n");
        return 2;
    }
    const bool sealed = std::strcmp(argv[1], "sealed") == 0;
    MakeTables();
    std::FILE* in = std::fopen(argv[2], "rb");
    std::FILE* out = std::fopen(argv[3], "wb");
    if (in == nullptr || out == nullptr) return 1;
    static std::uint8_t frame[2352];
    for (unsigned n = 0;; ++n) {
        std::memset(frame, 0, sizeof frame);
        if (std::fread(frame + 16, 1, 2048, in) != 2048) break;
        // Bytes 0 and 11 of the sync keep the zero from the memset.
        std::memset(frame + 1, 0xFF, 10);
        // 75 frames a second: sector 0 is frame 150, which is 00:02:00.
        const unsigned address = n + 150;
        frame[12] = Bcd(address / 4500);
        frame[13] = Bcd(address / 75 % 60);
        frame[14] = Bcd(address % 75);
        frame[15] = 1;
        if (sealed) {
            std::uint32_t edc = 0;
            for (int i = 0; i < 2064; ++i) edc = (edc >> 8) ^ edcTable[(edc ^ frame[i]) & 0xFF];
            for (int i = 0; i < 4; ++i) frame[2064 + i] = static_cast<std::uint8_t>(edc >> (8 * i));
            // The order matters: P covers the EDC just stored, and Q's area of 2236 bytes includes
            // the 172 P bytes.
            Parity(frame, 86, 24, 2, 86, 86 * 24, 2076);
            Parity(frame, 52, 43, 86, 88, 52 * 43, 2248);
        }
        if (std::fwrite(frame, 1, sizeof frame, out) != sizeof frame) return 1;
    }
    return std::fclose(out) == 0 && std::fclose(in) == 0 ? 0 : 1;
}
