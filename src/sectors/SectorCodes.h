#pragma once

// The error detection and correction codes of a raw CD-ROM data sector (ECMA-130): the
// 32-bit EDC and the P and Q parity of the Reed-Solomon product code. Tables only, no
// state; the sector is laid out as on the disc, 2352 bytes from the sync pattern on.

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnokt {

inline constexpr std::size_t RawFrameSize = 2352;
using RawFrame = std::array<std::uint8_t, RawFrameSize>;

namespace Raw {
inline constexpr std::size_t Header = 12;  // minute, second, frame (BCD) and mode
inline constexpr std::size_t Mode = 15;
inline constexpr std::size_t Subheader = 16;  // Mode 2: file, channel, submode, coding, twice
inline constexpr std::size_t Mode1Data = 16;
inline constexpr std::size_t Mode1Edc = Mode1Data + 2048;
inline constexpr std::size_t Form1Data = 24;
inline constexpr std::size_t Form1Edc = Form1Data + 2048;
inline constexpr std::size_t ParityP = 2076;    // 2 x 86 bytes
inline constexpr std::size_t ParityQ = 2248;    // 2 x 52 bytes
inline constexpr std::uint8_t Form2Bit = 0x20;  // in the submode byte
}  // namespace Raw
static_assert(Raw::Form1Edc + 4 == Raw::ParityP && Raw::ParityP + 2 * 86 == Raw::ParityQ &&
              Raw::ParityQ + 2 * 52 == RawFrameSize);

enum class RawForm : std::uint8_t {
    Other,       // no data sector with codes to keep: its bytes are left alone
    Mode1,       // EDC over sync, header and data
    Mode2Form1,  // EDC over subheader and data; the parity taken with the header zero
};

// The EDC (CRC-32 of ECMA-130, least significant bit first, no inversion) of count bytes.
[[nodiscard]] std::uint32_t SectorEdc(const std::uint8_t* bytes, std::size_t count);

// The kind of sector from its sync pattern, mode byte and subheader. withSync false: a
// sector without sync and header (2336-byte sectors), taken as Mode 2, whose sync and
// header bytes in frame are not looked at.
[[nodiscard]] RawForm RawFormOf(const RawFrame& frame, bool withSync);

// Whether the EDC field holds the EDC of the sector's bytes.
[[nodiscard]] bool RawEdcIsValid(const RawFrame& frame, RawForm form);

// The EDC and the P and Q parity of frame computed from its other bytes and written into
// it; sync, header, subheader and data are left as they are. Nothing for RawForm::Other.
void SealRawFrame(RawFrame& frame, RawForm form);

}  // namespace varnokt
