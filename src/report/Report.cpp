#include "Report.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <span>

#include "text/Text.h"

namespace varnokt {
namespace {

// Every field is reached through one of these helpers: the offset and the width are
// template arguments, so a field that would reach past its sector or slot does not
// compile, whatever bytes the image holds.

inline constexpr std::size_t SlotSize = 32;
inline constexpr std::size_t SlotCount = SectorSize / SlotSize;
using Slot = std::span<const std::uint8_t, SlotSize>;

// The fixed part of the root directory record of a volume descriptor.
inline constexpr std::size_t RootRecordAt = 0x9C;
inline constexpr std::size_t RootRecordSize = 33;
using RootRecord = std::span<const std::uint8_t, RootRecordSize>;
static_assert(RootRecordAt + RootRecordSize == 0xBD);  // the root's one name byte follows

template <std::size_t At, std::size_t N>
[[nodiscard]] std::uint8_t ByteAt(std::span<const std::uint8_t, N> s) noexcept {
    static_assert(At < N);
    return s[At];
}
template <std::size_t At>
[[nodiscard]] std::uint8_t ByteAt(const SectorBuffer& s) noexcept {
    return ByteAt<At>(SectorView{s});
}

// A text field handed to printf, which reads no more than the precision of its "%.Ns"
// and stops early at a zero byte. Length must be that precision.
template <std::size_t At, std::size_t Length, std::size_t N>
[[nodiscard]] const char* TextAt(std::span<const std::uint8_t, N> s) noexcept {
    static_assert(At + Length <= N);
    return reinterpret_cast<const char*>(s.data() + At);
}
template <std::size_t At, std::size_t Length>
[[nodiscard]] const char* TextAt(const SectorBuffer& s) noexcept {
    return TextAt<At, Length>(SectorView{s});
}

// Joliet text: Characters UCS-2 big-endian pairs narrowed to as many code page 866 bytes,
// with no terminator; the caller prints it with the precision Characters. A character 0
// becomes a zero byte and ends the text there.
template <std::size_t Characters>
using NarrowText = std::array<std::uint8_t, Characters>;

template <std::size_t At, std::size_t Characters>
[[nodiscard]] NarrowText<Characters> NarrowAt(const SectorBuffer& s) noexcept {
    static_assert(At + 2 * Characters <= SectorSize);
    NarrowText<Characters> text{};
    JolietToCp866(text.data(), s.data() + At, static_cast<std::uint16_t>(Characters));
    return text;
}
template <std::size_t Characters>
[[nodiscard]] const char* AsText(const NarrowText<Characters>& text) noexcept {
    return reinterpret_cast<const char*>(text.data());
}

template <std::size_t At, std::size_t Count, std::size_t N>
void DumpHexLine(File& log, const char* label, std::span<const std::uint8_t, N> s) {
    static_assert(At + Count <= N && Count <= UINT16_MAX);
    WriteText(log, "%s", label);
    DumpHexBytes(log, s.data() + At, static_cast<std::uint16_t>(Count));
    WriteText(log, "\n");
}

// Space the standard leaves zero: one short line while it is, every byte once it is not.
template <std::size_t At, std::size_t Count, std::size_t N>
void DumpZeroArea(File& log, const char* label, std::span<const std::uint8_t, N> s) {
    static_assert(At + Count <= N && Count <= UINT16_MAX);
    const auto area = s.template subspan<At, Count>();
    if (std::ranges::all_of(area, [](std::uint8_t b) { return b == 0; })) {
        WriteText(log, "%s%u zeros\n", label, static_cast<unsigned>(Count));
    } else {
        DumpHexLine<At, Count>(log, label, s);
    }
}

// Type, "CD001" and version open every volume descriptor.
void DumpDescriptorHead(File& log, const SectorBuffer& d) {
    WriteText(log, "                       Type [+0000h]: %02xh\n", ByteAt<0x00>(d));
    WriteText(log, "                         ID [+0001h]: '%.5s'\n", TextAt<0x01, 5>(d));
    WriteText(log, "                    Version [+0006h]: %02xh\n", ByteAt<0x06>(d));
}

// The recording date is seven single bytes: years since 1900, month, day, hour, minute,
// second, and the offset from GMT in 15-minute steps, which is signed but printed as the
// byte it is (a zone west of Greenwich shows 128 to 255).
void DumpRootRecord(File& log, RootRecord r) {
    WriteText(log, "         - Start Root Entry [+009ch] -\n");
    WriteText(log, "                  Entry Size [+0000h]: %02xh\n", ByteAt<0x00>(r));
    WriteText(log, "      Extended Atribute Size [+0001h]: %02xh\n", ByteAt<0x01>(r));
    WriteText(log, "      Root Start LBN (Intel) [+0002h]: %08" PRIx32 "h\n", Le32At<0x02>(r));
    WriteText(log, "        Root Start LBN (Dec) [+0006h]: %08" PRIx32 "h\n", Le32At<0x06>(r));
    WriteText(log, "           Root Size (Intel) [+000ah]: %08" PRIx32 "h\n", Le32At<0x0A>(r));
    WriteText(log, "             Root Size (Dec) [+000eh]: %08" PRIx32 "h\n", Le32At<0x0E>(r));
    WriteText(log, "              Root Date/Time [+0012h]: %02d.%02d.%04d %02d:%02d:%02d TZ:%02d\n",
              int{ByteAt<0x14>(r)}, int{ByteAt<0x13>(r)}, int{ByteAt<0x12>(r)} + 1900,
              int{ByteAt<0x15>(r)}, int{ByteAt<0x16>(r)}, int{ByteAt<0x17>(r)},
              int{ByteAt<0x18>(r)});
    WriteText(log, "              File Unit Size [+001ah]: %02xh\n", ByteAt<0x1A>(r));
    WriteText(log, "         Interleave Gap Size [+001bh]: %02xh\n", ByteAt<0x1B>(r));
    WriteText(log, "  Volume Sequence No (Intel) [+001ch]: %04xh\n", Le16At<0x1C>(r));
    WriteText(log, "    Volume Sequence No (Dec) [+001eh]: %04xh\n", Le16At<0x1E>(r));
    WriteText(log, "               Root Name Len [+0020h]: %02xh\n", ByteAt<0x20>(r));
    WriteText(log, "                    - End Root Entry -\n");
}

// Bytes 0 to 11 of a default or section entry.
void DumpEntryCommon(File& log, Slot s) {
    WriteText(log, "                    Entry ID [+0000h]: %02xh\n", ByteAt<0x00>(s));
    WriteText(log, "                  Media Type [+0001h]: %02xh\n", ByteAt<0x01>(s));
    WriteText(log, "              Loader Segment [+0002h]: %04xh\n", Le16At<0x02>(s));
    WriteText(log, "                 System Type [+0004h]: %02xh\n", ByteAt<0x04>(s));
    WriteText(log, "                         ??? [+0005h]: %02xh\n", ByteAt<0x05>(s));
    WriteText(log, "                 Loader Size [+0006h]: %04xh\n", Le16At<0x06>(s));
    WriteText(log, "     Boot Image Start Sector [+0008h]: %08" PRIx32 "h\n", Le32At<0x08>(s));
}

void DumpSectionHeader(File& log, Slot s) {
    WriteText(log, "                   Header ID [+0000h]: %02xh\n", ByteAt<0x00>(s));
    WriteText(log, "                 Platform ID [+0001h]: %02xh\n", ByteAt<0x01>(s));
    WriteText(log, "                 Entry Count [+0002h]: %04xh\n", Le16At<0x02>(s));
    WriteText(log, "                          ID [+0004h]: '%.28s'\n", TextAt<0x04, 28>(s));
}

// A slot is told by its first byte alone, wherever it stands: a catalog from another
// program, or a damaged one, is shown as it is, not as it ought to be.
void DumpCatalogSlot(File& log, Slot s, unsigned at) {
    switch (ByteAt<0x00>(s)) {
        case 0x01:
            WriteText(log, "                   - Header [+%04xh] -\n", at);
            WriteText(log, "                   Header ID [+0000h]: %02xh\n", ByteAt<0x00>(s));
            WriteText(log, "                 Platform ID [+0001h]: %02xh\n", ByteAt<0x01>(s));
            WriteText(log, "                         ??? [+0002h]: %04xh\n", Le16At<0x02>(s));
            WriteText(log, "                          ID [+0004h]: '%.24s'\n", TextAt<0x04, 24>(s));
            WriteText(log, "                    CheckSum [+001ch]: %04xh\n", Le16At<0x1C>(s));
            WriteText(log, "                         Key [+001eh]: %04xh\n", Le16At<0x1E>(s));
            break;
        case 0x88:
            if (at == SlotSize) {
                WriteText(log, "            - Default Entry [+%04xh] -\n", at);
                DumpEntryCommon(log, s);
                DumpZeroArea<0x0C, 20>(log, "                         ??? [+000ch]: ", s);
            } else {
                WriteText(log, "                    - Entry [+%04xh] -\n", at);
                DumpEntryCommon(log, s);
                WriteText(log, "     Selection Criteria Type [+000ch]: %02xh\n", ByteAt<0x0C>(s));
                WriteText(log, "          Selection Criteria [+000dh]: '%.19s'\n",
                          TextAt<0x0D, 19>(s));
            }
            break;
        case 0x90:
            WriteText(log, "             - Group Header [+%04xh] -\n", at);
            DumpSectionHeader(log, s);
            break;
        case 0x91:
            WriteText(log, "        - Last Group Header [+%04xh] -\n", at);
            DumpSectionHeader(log, s);
            break;
        default:
            if (std::ranges::all_of(s, [](std::uint8_t b) { return b == 0; })) break;
            WriteText(log, "             - Unknown Entry [+%04xh] -\n", at);
            DumpHexLine<0x00, SlotSize>(log, "                         ??? [+0000h]: ", s);
            break;
    }
}

}  // namespace

// Primary (type 1) and Joliet (type 2) descriptors share the layout; only the text
// fields differ: bytes as they are in the primary one, UCS-2 pairs in the Joliet one,
// which therefore holds half as many characters in each field. A descriptor of any
// other type gets the common lines only.
void DumpVolumeDescriptor(File& log, const SectorBuffer& descriptor) {
    const SectorBuffer& d = descriptor;
    const SectorView view{d};
    const bool primary = ByteAt<0x00>(d) == 1;
    const bool joliet = ByteAt<0x00>(d) == 2;

    if (primary) WriteText(log, "- Volume Descriptor for Short File Names (Generic ISO9660) -\n");
    if (joliet) WriteText(log, "- Volume Descriptor for Long File Names (Joliet) -\n");
    DumpDescriptorHead(log, d);
    WriteText(log, "                      Flags [+0007h]: %02xh\n", ByteAt<0x07>(d));
    if (primary) {
        WriteText(log, "                  System ID [+0008h]: '%.32s'\n", TextAt<0x08, 32>(d));
        WriteText(log, "               Volume Label [+0028h]: '%.32s'\n", TextAt<0x28, 32>(d));
    }
    if (joliet) {
        const auto systemId = NarrowAt<0x08, 16>(d);
        const auto volumeLabel = NarrowAt<0x28, 16>(d);
        WriteText(log, "                  System ID [+0008h]: '%.16s'\n", AsText(systemId));
        WriteText(log, "               Volume Label [+0028h]: '%.16s'\n", AsText(volumeLabel));
    }
    // Both halves of a both-endian field are read little-endian, so the "(Dec)" line
    // shows the big-endian copy byte-reversed: a block size of 2048 reads 0008h there.
    WriteText(log, "                ??? (Intel) [+0048h]: %08" PRIx32 "h\n", Le32At<0x48>(d));
    WriteText(log, "                  ??? (Dec) [+004ch]: %08" PRIx32 "h\n", Le32At<0x4C>(d));
    WriteText(log, "            Sectors (Intel) [+0050h]: %08" PRIx32 "h\n", Le32At<0x50>(d));
    WriteText(log, "              Sectors (Dec) [+0054h]: %08" PRIx32 "h\n", Le32At<0x54>(d));
    DumpHexLine<0x58, 32>(log, "           Escape Sequences [+0058h]: ", view);
    WriteText(log, "    Volume Set Size (Intel) [+0078h]: %04xh\n", Le16At<0x78>(d));
    WriteText(log, "      Volume Set Size (Dec) [+007ah]: %04xh\n", Le16At<0x7A>(d));
    WriteText(log, " Volume Sequence No (Intel) [+007ch]: %04xh\n", Le16At<0x7C>(d));
    WriteText(log, "   Volume Sequence No (Dec) [+007eh]: %04xh\n", Le16At<0x7E>(d));
    WriteText(log, " Logical Block Size (Intel) [+0080h]: %04xh\n", Le16At<0x80>(d));
    WriteText(log, "   Logical Block Size (Dec) [+0082h]: %04xh\n", Le16At<0x82>(d));
    WriteText(log, "    Path Table Size (Intel) [+0084h]: %08" PRIx32 "h\n", Le32At<0x84>(d));
    WriteText(log, "      Path Table Size (Dec) [+0088h]: %08" PRIx32 "h\n", Le32At<0x88>(d));
    WriteText(log, "   TypeL Path Table (Intel) [+008ch]: %08" PRIx32 "h\n", Le32At<0x8C>(d));
    WriteText(log, "OptTypeL Path Table (Intel) [+0090h]: %08" PRIx32 "h\n", Le32At<0x90>(d));
    WriteText(log, "     TypeM Path Table (Dec) [+0094h]: %08" PRIx32 "h\n", Le32At<0x94>(d));
    WriteText(log, "  OptTypeM Path Table (Dec) [+0098h]: %08" PRIx32 "h\n", Le32At<0x98>(d));
    DumpRootRecord(log, view.subspan<RootRecordAt, RootRecordSize>());
    WriteText(log, "                  Root Name [+00bdh]: %02xh\n", ByteAt<0xBD>(d));
    if (primary) {
        WriteText(log, "            Volume Set Name [+00beh]: '%.128s'\n", TextAt<0xBE, 128>(d));
        WriteText(log, "             Publisher Name [+013eh]: '%.128s'\n", TextAt<0x13E, 128>(d));
        WriteText(log, "              Preparer Name [+01beh]: '%.128s'\n", TextAt<0x1BE, 128>(d));
        WriteText(log, "           Application Name [+023eh]: '%.128s'\n", TextAt<0x23E, 128>(d));
        WriteText(log, "             Copyright File [+02beh]: '%.37s'\n", TextAt<0x2BE, 37>(d));
        WriteText(log, "              Abstract File [+02e3h]: '%.37s'\n", TextAt<0x2E3, 37>(d));
        WriteText(log, "         Bibliographic File [+0308h]: '%.37s'\n", TextAt<0x308, 37>(d));
    }
    if (joliet) {
        const auto volumeSet = NarrowAt<0xBE, 64>(d);
        const auto publisher = NarrowAt<0x13E, 64>(d);
        const auto preparer = NarrowAt<0x1BE, 64>(d);
        const auto application = NarrowAt<0x23E, 64>(d);
        WriteText(log, "            Volume Set Name [+00beh]: '%.64s'\n", AsText(volumeSet));
        WriteText(log, "             Publisher Name [+013eh]: '%.64s'\n", AsText(publisher));
        WriteText(log, "              Preparer Name [+01beh]: '%.64s'\n", AsText(preparer));
        WriteText(log, "           Application Name [+023eh]: '%.64s'\n", AsText(application));
        // The file identifiers are 37 bytes: 18 characters and one odd byte left over.
        const auto copyright = NarrowAt<0x2BE, 18>(d);
        const auto abstract = NarrowAt<0x2E3, 18>(d);
        const auto bibliographic = NarrowAt<0x308, 18>(d);
        WriteText(log, "             Copyright File [+02beh]: '%.18s', %02xh\n", AsText(copyright),
                  ByteAt<0x2E2>(d));
        WriteText(log, "              Abstract File [+02e3h]: '%.18s', %02xh\n", AsText(abstract),
                  ByteAt<0x307>(d));
        WriteText(log, "         Bibliographic File [+0308h]: '%.18s', %02xh\n",
                  AsText(bibliographic), ByteAt<0x32C>(d));
    }
    // Dates are 16 digits and the offset from GMT.
    WriteText(log, "              Creation Date [+032dh]: '%.16s', %02xh\n", TextAt<0x32D, 16>(d),
              ByteAt<0x33D>(d));
    WriteText(log, "          Modification Date [+033eh]: '%.16s', %02xh\n", TextAt<0x33E, 16>(d),
              ByteAt<0x34E>(d));
    WriteText(log, "            Expiration Date [+034fh]: '%.16s', %02xh\n", TextAt<0x34F, 16>(d),
              ByteAt<0x35F>(d));
    WriteText(log, "             Effective Date [+0360h]: '%.16s', %02xh\n", TextAt<0x360, 16>(d),
              ByteAt<0x370>(d));
    WriteText(log, "        File System Version [+0371h]: %02xh\n", ByteAt<0x371>(d));
    DumpZeroArea<0x372, SectorSize - 0x372>(log, "                        ??? [+0372h]: ", view);
    WriteText(log, "\n");
}

void DumpBootRecord(File& log, const SectorBuffer& descriptor) {
    const SectorBuffer& d = descriptor;
    const SectorView view{d};
    WriteText(log, "- Boot Volume Descriptor -\n");
    DumpDescriptorHead(log, d);
    WriteText(log, "                    Boot ID [+0007h]: '%.23s'\n", TextAt<0x07, 23>(d));
    // The rest of the boot system identifier and the boot identifier: zero in an El
    // Torito record, and always shown byte by byte.
    DumpHexLine<0x1E, 41>(log, "                        ??? [+001eh]: ", view);
    WriteText(log, "  Boot Catalog Start Sector [+0047h]: %08" PRIx32 "h\n", Le32At<0x47>(d));
    DumpZeroArea<0x4B, SectorSize - 0x4B>(log, "                        ??? [+004bh]: ", view);
    WriteText(log, "\n");
}

void DumpBootCatalog(File& log, const SectorBuffer& sector) {
    WriteText(log, "- Boot Catalog -\n");
    for (std::size_t k = 0; k < SlotCount; ++k) {
        const std::size_t at = k * SlotSize;
        DumpCatalogSlot(log, Slot{sector.data() + at, SlotSize}, static_cast<unsigned>(at));
    }
    WriteText(log, "\n");
}

void DumpTerminator(File& log, const SectorBuffer& descriptor) {
    WriteText(log, "- Volume Descriptors Terminator -\n");
    DumpDescriptorHead(log, descriptor);
    DumpZeroArea<0x07, SectorSize - 0x07>(
        log, "                        ??? [+0007h]: ", SectorView{descriptor});
    WriteText(log, "\n");
}

void DumpHexBytes(File& log, const std::uint8_t* bytes, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) WriteText(log, "%02xh ", bytes[i]);
}

}  // namespace varnokt
