#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "driver/Driver.h"
#include "report/Report.h"
#include "support/Fixture.h"

namespace varnokt {
namespace {

using namespace std::string_view_literals;

// A sector built field by field; the helpers write the bytes the way an image holds them.
struct Sector {
    // Starts as zeros, and the expected reports rely on that: a byte no setter touches appears as
    // 00h, as the end of a text or as part of a counted run of zeros.
    SectorBuffer Bytes{};

    // Writes go through at(), which throws past the last byte, so a wrong offset ends the test
    // instead of overwriting other memory. The setters return the sector itself to allow chaining,
    // and a later call overwrites an earlier one, which the tests use to change single bytes of a
    // finished sector.
    Sector& Put(std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) Bytes.at(at++) = b;
        return *this;
    }
    // Text, then fill up to width bytes.
    Sector& Text(std::size_t at, std::string_view text, std::size_t width = 0, char fill = ' ') {
        // The text is written whole even if it is longer than width, and no zero byte is added.
        // Without a width the rest of the field keeps what it held: "VARNOKT" at 0x28 is followed
        // by the zeros of a fresh sector and is reported as seven characters, while "LINUX" with
        // width 32 is reported with its 27 spaces.
        for (const char c : text) Bytes.at(at++) = static_cast<std::uint8_t>(c);
        // With an empty text this is a plain fill: width 28 and 'Z' write 28 letters.
        for (std::size_t i = text.size(); i < width; ++i) {
            Bytes.at(at++) = static_cast<std::uint8_t>(fill);
        }
        return *this;
    }
    // UCS-2 big-endian, then UCS-2 spaces up to width characters.
    Sector& Joliet(std::size_t at, std::u16string_view text, std::size_t width = 0) {
        // The width counts characters, not bytes: u"LINUX" with width 16 takes 32 bytes. The loop
        // runs to the longer of width and text, so a long text is not cut here either.
        for (std::size_t i = 0; i < width || i < text.size(); ++i) {
            const char16_t c = i < text.size() ? text[i] : u' ';
            Bytes.at(at++) = static_cast<std::uint8_t>(c >> 8);
            Bytes.at(at++) = static_cast<std::uint8_t>(c);
        }
        return *this;
    }
    Sector& Le16(std::size_t at, std::uint16_t v) {
        return Put(at, {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
    }
    Sector& Le32(std::size_t at, std::uint32_t v) {
        // Lowest byte first: 0x12345 is stored as 45 23 01 00.
        for (int i = 0; i < 4; ++i) Bytes.at(at++) = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    Sector& Be16(std::size_t at, std::uint16_t v) {
        return Put(at, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
    Sector& Be32(std::size_t at, std::uint32_t v) {
        // Counts down so that the highest byte comes first: 0x15 is stored as 00 00 00 15. The
        // report reads these four bytes lowest first and therefore shows 15000000h.
        for (int i = 3; i >= 0; --i) Bytes.at(at++) = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    // ISO 9660 stores such a number twice, low byte first and then high byte first. 2048 becomes
    // 00 08 08 00, and since the report reads both halves low byte first, it shows 0800h and then
    // 0008h.
    Sector& Both16(std::size_t at, std::uint16_t v) { return Le16(at, v).Be16(at + 2, v); }
    // The same pair in eight bytes: 0x1A2B becomes 2B 1A 00 00 00 00 1A 2B, reported as 00001a2bh
    // and 2b1a0000h.
    Sector& Both32(std::size_t at, std::uint32_t v) { return Le32(at, v).Be32(at + 4, v); }
};

using DumpFunction = void (*)(File&, const SectorBuffer&);

// The report of one sector, made from a copy on the heap of exactly 2048 bytes, so that
// the address sanitizer stops any read past the end of the sector.
std::string Render(DumpFunction dump, const SectorBuffer& sector) {
    // The copy has to be a heap block of its own. Inside a larger object or between other locals,
    // a read just past the end could land in valid memory and go unnoticed.
    const auto copy = std::make_unique<SectorBuffer>(sector);
    File log{std::tmpfile()};
    // ADD_FAILURE records the failure but does not leave the function, and the fatal ASSERT macros
    // cannot be used in a function that returns a value. Hence the explicit return of an empty
    // text.
    if (log.Stream == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    dump(log, *copy);
    // A stream that was written must be repositioned before it is read. This also takes the
    // reading back to the first character of the report.
    std::rewind(log.Stream);
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, log.Stream)) > 0) text.append(chunk, n);
    // Closing also deletes the file, since it came from tmpfile. The text has to be read out
    // completely before this.
    std::fclose(log.Stream);
    return text;
}

// A primary descriptor much as genisoimage writes one, with a few fields changed to show
// where a text ends: at its zero byte, or at its width when it has none.
Sector PrimarySector() {
    // The offsets are those of an ISO 9660 primary volume descriptor. Number fields stored in both
    // byte orders are set with Both16 and Both32, the path table positions in a single order each.
    Sector s;
    s.Put(0, {0x01}).Text(1, "CD001").Put(6, {0x01, 0x00});
    s.Text(0x08, "LINUX", 32).Text(0x28, "VARNOKT");
    s.Both32(0x50, 0x1A2B);
    s.Both16(0x78, 1).Both16(0x7C, 1).Both16(0x80, 2048).Both32(0x84, 10);
    // The two optional path table positions at 0x90 and 0x98 stay zero here; the Joliet sector
    // gives them values, so both cases are covered.
    s.Le32(0x8C, 0x13).Be32(0x94, 0x15);
    // Root directory record.
    s.Put(0x9C, {0x22, 0x00}).Both32(0x9C + 2, 0x17).Both32(0x9C + 10, 0x800);
    // Seven date bytes, then the flags byte at offset 25, the file unit size and the interleave
    // gap. The year counts from 1900, so 99 is reported as 1999. The 0x02 in the flags byte has no
    // line in the expected report, which goes from offset 12h to 1Ah.
    s.Put(0x9C + 18, {99, 12, 31, 23, 59, 58, 0x00, 0x02, 0x00, 0x00});
    s.Both16(0x9C + 28, 1).Put(0x9C + 32, {0x01, 0x00});
    s.Text(0x13E, "PUBLISHER");
    // Sixteen times eight letters fill all 128 bytes up to 0x23E, where the application name
    // begins with no zero byte between. A dump that looked only for a zero byte would run on into
    // GENISOIMAGE.
    s.Text(0x1BE,
           "PREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARER"
           "PREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARER");
    s.Text(0x23E, "GENISOIMAGE");
    // The three file identifiers are 37 bytes wide and lie end to end: 0x2BE, 0x2E3, 0x308, ending
    // at 0x32D. The first ends at a zero byte, the other two are padded with spaces to their
    // width, and the report keeps those spaces.
    s.Text(0x2BE, "COPYRIGH.TXT;1")
        .Text(0x2E3, "ABSTRACT.TXT;1", 37)
        .Text(0x308, "BIBLIO.TXT;1", 37);
    // A date is sixteen digits and then one byte for the offset from GMT, 0x32D + 16 = 0x33D. The
    // digits have no zero byte after them, so the text must stop by its width. The offset byte is
    // reported as raw hex, 0xFC as fch.
    s.Text(0x32D, "1999123123595800").Put(0x33D, {0x0C});
    s.Text(0x33E, "2024020311223344").Put(0x34E, {0xFC});
    s.Text(0x34F, "2030010100000000").Put(0x35F, {0x08});
    s.Text(0x360, "0000000000000000").Put(0x370, {0xD0});
    // The last byte with a value. From 0x372 to the end of the sector lie 2048 - 882 = 1166 zero
    // bytes, the count in the last line of the report.
    s.Put(0x371, {0x01});
    return s;
}

// Compared as a whole, so label spellings, column positions and the blank at the end of the hex
// row are part of the check. Offsets between the two root entry headings count from 0x9C, not from
// the start of the sector; the Root Name line after them is back to sector offsets, 0x9C + 33 =
// 0xBD.
const char* const PrimaryReport =
    "- Volume Descriptor for Short File Names (Generic ISO9660) -\n"
    "                       Type [+0000h]: 01h\n"
    "                         ID [+0001h]: 'CD001'\n"
    "                    Version [+0006h]: 01h\n"
    "                      Flags [+0007h]: 00h\n"
    "                  System ID [+0008h]: 'LINUX                           '\n"
    "               Volume Label [+0028h]: 'VARNOKT'\n"
    "                ??? (Intel) [+0048h]: 00000000h\n"
    "                  ??? (Dec) [+004ch]: 00000000h\n"
    "            Sectors (Intel) [+0050h]: 00001a2bh\n"
    "              Sectors (Dec) [+0054h]: 2b1a0000h\n"
    "           Escape Sequences [+0058h]: 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
    "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h \n"
    "    Volume Set Size (Intel) [+0078h]: 0001h\n"
    "      Volume Set Size (Dec) [+007ah]: 0100h\n"
    " Volume Sequence No (Intel) [+007ch]: 0001h\n"
    "   Volume Sequence No (Dec) [+007eh]: 0100h\n"
    " Logical Block Size (Intel) [+0080h]: 0800h\n"
    "   Logical Block Size (Dec) [+0082h]: 0008h\n"
    "    Path Table Size (Intel) [+0084h]: 0000000ah\n"
    "      Path Table Size (Dec) [+0088h]: 0a000000h\n"
    "   TypeL Path Table (Intel) [+008ch]: 00000013h\n"
    "OptTypeL Path Table (Intel) [+0090h]: 00000000h\n"
    "     TypeM Path Table (Dec) [+0094h]: 15000000h\n"
    "  OptTypeM Path Table (Dec) [+0098h]: 00000000h\n"
    "         - Start Root Entry [+009ch] -\n"
    "                  Entry Size [+0000h]: 22h\n"
    "      Extended Atribute Size [+0001h]: 00h\n"
    "      Root Start LBN (Intel) [+0002h]: 00000017h\n"
    "        Root Start LBN (Dec) [+0006h]: 17000000h\n"
    "           Root Size (Intel) [+000ah]: 00000800h\n"
    "             Root Size (Dec) [+000eh]: 00080000h\n"
    "              Root Date/Time [+0012h]: 31.12.1999 23:59:58 TZ:00\n"
    "              File Unit Size [+001ah]: 00h\n"
    "         Interleave Gap Size [+001bh]: 00h\n"
    "  Volume Sequence No (Intel) [+001ch]: 0001h\n"
    "    Volume Sequence No (Dec) [+001eh]: 0100h\n"
    "               Root Name Len [+0020h]: 01h\n"
    "                    - End Root Entry -\n"
    "                  Root Name [+00bdh]: 00h\n"
    "            Volume Set Name [+00beh]: ''\n"
    "             Publisher Name [+013eh]: 'PUBLISHER'\n"
    "              Preparer Name [+01beh]: "
    "'PREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARER"
    "PREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARERPREPARER'\n"
    "           Application Name [+023eh]: 'GENISOIMAGE'\n"
    "             Copyright File [+02beh]: 'COPYRIGH.TXT;1'\n"
    "              Abstract File [+02e3h]: 'ABSTRACT.TXT;1                       '\n"
    "         Bibliographic File [+0308h]: 'BIBLIO.TXT;1                         '\n"
    "              Creation Date [+032dh]: '1999123123595800', 0ch\n"
    "          Modification Date [+033eh]: '2024020311223344', fch\n"
    "            Expiration Date [+034fh]: '2030010100000000', 08h\n"
    "             Effective Date [+0360h]: '0000000000000000', d0h\n"
    "        File System Version [+0371h]: 01h\n"
    "                        ??? [+0372h]: 1166 zeros\n"
    "\n";

// A Joliet descriptor with Cyrillic and unmappable characters, a character 0 inside a
// text, odd bytes after the file identifiers and fields that are zero in the primary one.
Sector JolietSector() {
    // Same layout as the primary sector, but the texts are UCS-2, so a field holds half as many
    // characters: 16 in 32 bytes, 64 in 128 bytes, 18 in 37 bytes with one byte left over.
    Sector s;
    s.Put(0, {0x02}).Text(1, "CD001").Put(6, {0x01, 0x00});
    // The label tests the conversion to code page 866: the Cyrillic letters have codes there, 0x84
    // for the first, while é has none and is reported as 0xFE.
    s.Joliet(0x08, u"LINUX", 16).Joliet(0x28, u"Диск А é");
    // The value at 0x48 and the one at 0x4C differ in every byte, so a swapped field or a wrong
    // byte order would show in the report.
    s.Le32(0x48, 0x11223344).Le32(0x4C, 0x55667788).Both32(0x50, 0x1A2B);
    s.Put(0x58, {0x25, 0x2F, 0x45});
    s.Both16(0x78, 1).Both16(0x7C, 1).Both16(0x80, 2048).Both32(0x84, 10);
    s.Le32(0x8C, 0x19).Le32(0x90, 0x1A).Be32(0x94, 0x1B).Be32(0x98, 0x1C);
    s.Put(0x9C, {0x22, 0x00}).Both32(0x9C + 2, 0x1D).Both32(0x9C + 10, 0x1000);
    // File unit size 3 and interleave gap 4 are different and not zero, so the report cannot mix
    // them up unnoticed.
    s.Put(0x9C + 18, {124, 2, 3, 11, 22, 33, 0x04, 0x02, 0x03, 0x04});
    s.Both16(0x9C + 28, 1).Put(0x9C + 32, {0x01, 0x00});
    // The sv suffix keeps the length of the literal. Passed as a plain pointer it would end at the
    // character 0, and SET would never reach the sector. The report shows only VOL. The publisher
    // that follows is 64 characters long, fills its 128 bytes and ends right where the preparer
    // begins.
    s.Joliet(0xBE, u"VOL\0SET"sv)
        .Joliet(0x13E,
                u"PUBLISHER-PUBLISHER-PUBLISHER-PUBLISHER-"
                u"PUBLISHER-PUBLISHER-PUBL");
    s.Joliet(0x1BE, u"PREP").Joliet(0x23E, u"GENISOIMAGE");
    s.Joliet(0x2BE, u"COPYRIGH.TXT;1");
    // Eighteen characters take 36 of the 37 bytes, 0x2E3 to 0x306. The byte at 0x307 is left over,
    // and the report prints it in hex after the text, here 20h.
    s.Joliet(0x2E3, u"ABSTRACTABSTRACT.T").Put(0x307, {0x20});
    s.Joliet(0x308, u"BIBLIO.TXT;1", 18);
    // The dates are single-byte digits in this descriptor too. The expiration and effective dates
    // are left as zeros, which gives an empty text and 00h.
    s.Text(0x32D, "2024020311223300").Put(0x33D, {0x04});
    s.Text(0x33E, "2024020412000000").Put(0x34E, {0x04});
    s.Put(0x371, {0x01});
    return s;
}

const char* const JolietReport =
    "- Volume Descriptor for Long File Names (Joliet) -\n"
    "                       Type [+0000h]: 02h\n"
    "                         ID [+0001h]: 'CD001'\n"
    "                    Version [+0006h]: 01h\n"
    "                      Flags [+0007h]: 00h\n"
    "                  System ID [+0008h]: 'LINUX           '\n"
    "               Volume Label [+0028h]: '\x84\xa8\xe1\xaa \x80 \xfe'\n"
    "                ??? (Intel) [+0048h]: 11223344h\n"
    "                  ??? (Dec) [+004ch]: 55667788h\n"
    "            Sectors (Intel) [+0050h]: 00001a2bh\n"
    "              Sectors (Dec) [+0054h]: 2b1a0000h\n"
    "           Escape Sequences [+0058h]: 25h 2fh 45h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
    "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h \n"
    "    Volume Set Size (Intel) [+0078h]: 0001h\n"
    "      Volume Set Size (Dec) [+007ah]: 0100h\n"
    " Volume Sequence No (Intel) [+007ch]: 0001h\n"
    "   Volume Sequence No (Dec) [+007eh]: 0100h\n"
    " Logical Block Size (Intel) [+0080h]: 0800h\n"
    "   Logical Block Size (Dec) [+0082h]: 0008h\n"
    "    Path Table Size (Intel) [+0084h]: 0000000ah\n"
    "      Path Table Size (Dec) [+0088h]: 0a000000h\n"
    "   TypeL Path Table (Intel) [+008ch]: 00000019h\n"
    "OptTypeL Path Table (Intel) [+0090h]: 0000001ah\n"
    "     TypeM Path Table (Dec) [+0094h]: 1b000000h\n"
    "  OptTypeM Path Table (Dec) [+0098h]: 1c000000h\n"
    "         - Start Root Entry [+009ch] -\n"
    "                  Entry Size [+0000h]: 22h\n"
    "      Extended Atribute Size [+0001h]: 00h\n"
    "      Root Start LBN (Intel) [+0002h]: 0000001dh\n"
    "        Root Start LBN (Dec) [+0006h]: 1d000000h\n"
    "           Root Size (Intel) [+000ah]: 00001000h\n"
    "             Root Size (Dec) [+000eh]: 00100000h\n"
    "              Root Date/Time [+0012h]: 03.02.2024 11:22:33 TZ:04\n"
    "              File Unit Size [+001ah]: 03h\n"
    "         Interleave Gap Size [+001bh]: 04h\n"
    "  Volume Sequence No (Intel) [+001ch]: 0001h\n"
    "    Volume Sequence No (Dec) [+001eh]: 0100h\n"
    "               Root Name Len [+0020h]: 01h\n"
    "                    - End Root Entry -\n"
    "                  Root Name [+00bdh]: 00h\n"
    "            Volume Set Name [+00beh]: 'VOL'\n"
    "             Publisher Name [+013eh]: "
    "'PUBLISHER-PUBLISHER-PUBLISHER-PUBLISHER-PUBLISHER-PUBLISHER-PUBL'\n"
    "              Preparer Name [+01beh]: 'PREP'\n"
    "           Application Name [+023eh]: 'GENISOIMAGE'\n"
    "             Copyright File [+02beh]: 'COPYRIGH.TXT;1', 00h\n"
    "              Abstract File [+02e3h]: 'ABSTRACTABSTRACT.T', 20h\n"
    "         Bibliographic File [+0308h]: 'BIBLIO.TXT;1      ', 00h\n"
    "              Creation Date [+032dh]: '2024020311223300', 04h\n"
    "          Modification Date [+033eh]: '2024020412000000', 04h\n"
    "            Expiration Date [+034fh]: '', 00h\n"
    "             Effective Date [+0360h]: '', 00h\n"
    "        File System Version [+0371h]: 01h\n"
    "                        ??? [+0372h]: 1166 zeros\n"
    "\n";

// An El Torito boot record pointing at the catalog in sector 0x21.
Sector BootRecordSector() {
    // The boot ID takes 23 bytes, 7 to 0x1D. The 41 bytes from 0x1E to the catalog position at
    // 0x47 stay zero, and the expected report still lists them one by one; only the area after
    // 0x4B, 1973 bytes, is shortened to a count.
    Sector s;
    s.Put(0, {0x00}).Text(1, "CD001").Put(6, {0x01}).Text(7, "EL TORITO SPECIFICATION");
    s.Le32(0x47, 0x21);
    return s;
}

// Only the first seven bytes are set, so 2048 - 7 = 2041 zeros remain for the last line of its
// report.
Sector TerminatorSector() {
    Sector s;
    s.Put(0, {0xFF}).Text(1, "CD001").Put(6, {0x01});
    return s;
}

// Validation entry, default entry, two sections and one slot of rubbish after them.
Sector CatalogSector() {
    // The catalog is a row of 32-byte slots, so each offset here is a multiple of 0x20 plus a
    // position inside the slot.
    Sector s;
    // The checksum 0x7A5F makes the sixteen little-endian words of this slot add up to zero in 16
    // bits, as El Torito asks: 0x0001 + 0x4156 + 0x4E52 + 0x4B4F + 0x0054 + 0x7A5F + 0xAA55 =
    // 0x20000. Another ID text needs another checksum to keep that true.
    s.Put(0x00, {0x01, 0x00, 0x00, 0x00}).Text(0x04, "VARNOKT").Put(0x1C, {0x5F, 0x7A, 0x55, 0xAA});
    // Nothing is set from 0x2C on, so the report gives the rest of this slot as 20 zeros. The
    // entries inside the groups show a selection criteria type and text at that place instead.
    s.Put(0x20, {0x88, 0x00}).Le16(0x22, 0).Le16(0x26, 4).Le32(0x28, 0x22);
    s.Put(0x40, {0x90, 0x00}).Le16(0x42, 1).Text(0x44, "GROUP ONE");
    s.Put(0x60, {0x88, 0xC2}).Le16(0x62, 0x7C0).Le16(0x66, 1).Le32(0x68, 0x23);
    s.Put(0x6C, {0x01}).Text(0x6D, "FLOPPY");
    // 0x91 marks the last group where 0x90 marks an earlier one, and the heading in the report
    // differs accordingly. The count of 2 matches the two entries that follow.
    s.Put(0x80, {0x91, 0xEF}).Le16(0x82, 2).Text(0x84, "LAST GROUP");
    s.Put(0xA0, {0x88, 0xC0}).Le16(0xA6, 0x4B2).Le32(0xA8, 0x24);
    // Nineteen letters from 0xAD end exactly at 0xC0, where the next entry starts with 0x88. Only
    // the width can end this text.
    s.Put(0xAC, {0x01}).Text(0xAD, "ABCDEFGHIJKLMNOPQRS");
    s.Put(0xC0, {0x88, 0xC4}).Le16(0xC2, 0x7C0).Put(0xC4, {0x06}).Le16(0xC6, 1);
    s.Le32(0xC8, 0x12345).Put(0xCC, {0x01});
    // The slot at 0xE0 has zero as its first byte and a value only in its last. It must still be
    // reported, so a slot counts as empty only if all 32 bytes are zero. The slots from 0x100 on
    // are empty and get no line.
    s.Put(0xFF, {0x5A});
    return s;
}

// Offsets in the headings count from the start of the sector, those in the lines below a heading
// from the start of its slot. Stored bytes 5F 7A are reported as the number 7a5fh.
const char* const CatalogReport =
    "- Boot Catalog -\n"
    "                   - Header [+0000h] -\n"
    "                   Header ID [+0000h]: 01h\n"
    "                 Platform ID [+0001h]: 00h\n"
    "                         ??? [+0002h]: 0000h\n"
    "                          ID [+0004h]: 'VARNOKT'\n"
    "                    CheckSum [+001ch]: 7a5fh\n"
    "                         Key [+001eh]: aa55h\n"
    "            - Default Entry [+0020h] -\n"
    "                    Entry ID [+0000h]: 88h\n"
    "                  Media Type [+0001h]: 00h\n"
    "              Loader Segment [+0002h]: 0000h\n"
    "                 System Type [+0004h]: 00h\n"
    "                         ??? [+0005h]: 00h\n"
    "                 Loader Size [+0006h]: 0004h\n"
    "     Boot Image Start Sector [+0008h]: 00000022h\n"
    "                         ??? [+000ch]: 20 zeros\n"
    "             - Group Header [+0040h] -\n"
    "                   Header ID [+0000h]: 90h\n"
    "                 Platform ID [+0001h]: 00h\n"
    "                 Entry Count [+0002h]: 0001h\n"
    "                          ID [+0004h]: 'GROUP ONE'\n"
    "                    - Entry [+0060h] -\n"
    "                    Entry ID [+0000h]: 88h\n"
    "                  Media Type [+0001h]: c2h\n"
    "              Loader Segment [+0002h]: 07c0h\n"
    "                 System Type [+0004h]: 00h\n"
    "                         ??? [+0005h]: 00h\n"
    "                 Loader Size [+0006h]: 0001h\n"
    "     Boot Image Start Sector [+0008h]: 00000023h\n"
    "     Selection Criteria Type [+000ch]: 01h\n"
    "          Selection Criteria [+000dh]: 'FLOPPY'\n"
    "        - Last Group Header [+0080h] -\n"
    "                   Header ID [+0000h]: 91h\n"
    "                 Platform ID [+0001h]: efh\n"
    "                 Entry Count [+0002h]: 0002h\n"
    "                          ID [+0004h]: 'LAST GROUP'\n"
    "                    - Entry [+00a0h] -\n"
    "                    Entry ID [+0000h]: 88h\n"
    "                  Media Type [+0001h]: c0h\n"
    "              Loader Segment [+0002h]: 0000h\n"
    "                 System Type [+0004h]: 00h\n"
    "                         ??? [+0005h]: 00h\n"
    "                 Loader Size [+0006h]: 04b2h\n"
    "     Boot Image Start Sector [+0008h]: 00000024h\n"
    "     Selection Criteria Type [+000ch]: 01h\n"
    "          Selection Criteria [+000dh]: 'ABCDEFGHIJKLMNOPQRS'\n"
    "                    - Entry [+00c0h] -\n"
    "                    Entry ID [+0000h]: 88h\n"
    "                  Media Type [+0001h]: c4h\n"
    "              Loader Segment [+0002h]: 07c0h\n"
    "                 System Type [+0004h]: 06h\n"
    "                         ??? [+0005h]: 00h\n"
    "                 Loader Size [+0006h]: 0001h\n"
    "     Boot Image Start Sector [+0008h]: 00012345h\n"
    "     Selection Criteria Type [+000ch]: 01h\n"
    "          Selection Criteria [+000dh]: ''\n"
    "             - Unknown Entry [+00e0h] -\n"
    "                         ??? [+0000h]: 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
    "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 5ah \n"
    "\n";

// One full report for each kind of sector. The comparisons are EXPECT, so a difference in one
// report does not keep the others from being checked.
TEST(Report, WritesEveryKindOfSectorLineByLine) {
    EXPECT_EQ(Render(DumpVolumeDescriptor, PrimarySector().Bytes), PrimaryReport);
    EXPECT_EQ(Render(DumpVolumeDescriptor, JolietSector().Bytes), JolietReport);
    EXPECT_EQ(Render(DumpBootRecord, BootRecordSector().Bytes),
              "- Boot Volume Descriptor -\n"
              "                       Type [+0000h]: 00h\n"
              "                         ID [+0001h]: 'CD001'\n"
              "                    Version [+0006h]: 01h\n"
              "                    Boot ID [+0007h]: 'EL TORITO SPECIFICATION'\n"
              "                        ??? [+001eh]: 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
              "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
              "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h \n"
              "  Boot Catalog Start Sector [+0047h]: 00000021h\n"
              "                        ??? [+004bh]: 1973 zeros\n"
              "\n");
    EXPECT_EQ(Render(DumpTerminator, TerminatorSector().Bytes),
              "- Volume Descriptors Terminator -\n"
              "                       Type [+0000h]: ffh\n"
              "                         ID [+0001h]: 'CD001'\n"
              "                    Version [+0006h]: 01h\n"
              "                        ??? [+0007h]: 2041 zeros\n"
              "\n");
    EXPECT_EQ(Render(DumpBootCatalog, CatalogSector().Bytes), CatalogReport);
}

// The report text without the lines that contain any of the labels.
std::string WithoutLines(std::string_view text, std::initializer_list<std::string_view> labels) {
    // Works line by line with the newline kept on each line, so the kept lines join up unchanged.
    // A label matches anywhere in a line, and a last line without a newline is handled as well.
    std::string kept;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end == text.npos ? text.size() : end + 1);
        bool drop = false;
        for (const auto label : labels) drop = drop || line.find(label) != line.npos;
        if (!drop) kept += line;
        text.remove_prefix(line.size());
    }
    return kept;
}

TEST(DumpVolumeDescriptor, OtherTypesGetNeitherHeadingNorTexts) {
    // The bracket in the last label matters: "Type" alone would also drop the TypeL and TypeM path
    // table lines. The dates are not in the list and stay in the expected text.
    const std::initializer_list<std::string_view> typeLines = {
        "- Volume Descriptor for", "System ID",          "Volume Label",     "Volume Set Name",
        "Publisher Name",          "Preparer Name",      "Application Name", "Copyright File",
        "Abstract File",           "Bibliographic File", "Type [+0000h]"};
    const std::string typeLine = "                       Type [+0000h]: 03h\n";
    // Both sectors are used because the same lines must vanish whether the texts are single-byte
    // or UCS-2. The new type line goes in front, since the heading that stood before it is gone.
    for (const auto& [sector, report] :
         {std::pair{PrimarySector(), PrimaryReport}, std::pair{JolietSector(), JolietReport}}) {
        Sector other = sector;
        other.Put(0, {0x03});
        EXPECT_EQ(Render(DumpVolumeDescriptor, other.Bytes),
                  typeLine + WithoutLines(report, typeLines));
    }
}

// A signed reading would turn the offset 0xFC into -4 and the year 200 into a year before 1900.
// The expected lines are 252 and 1900 + 200 = 2100. The date of all zeros is printed as it stands,
// not replaced or left out.
TEST(DumpVolumeDescriptor, RootDateBytesAreUnsigned) {
    struct DateCase {
        // Years since 1900, month, day, hour, minute, second, offset from GMT.
        std::array<std::uint8_t, 7> Bytes;
        const char* Line;
    };
    const DateCase cases[] = {
        {{99, 12, 31, 23, 59, 58, 0x00}, "31.12.1999 23:59:58 TZ:00"},
        {{99, 12, 31, 23, 59, 58, 0xFC}, "31.12.1999 23:59:58 TZ:252"},  // GMT-1, not -4
        {{200, 1, 2, 3, 4, 5, 0x34}, "02.01.2100 03:04:05 TZ:52"},
        {{0, 0, 0, 0, 0, 0, 0}, "00.00.1900 00:00:00 TZ:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        Sector s = PrimarySector();
        // Overwrites the seven date bytes at 0xAE to 0xB4 and leaves the flags byte and the rest
        // of the root record alone.
        for (std::size_t i = 0; i < c.Bytes.size(); ++i) s.Bytes[0x9C + 18 + i] = c.Bytes[i];
        const std::string expected =
            std::string("              Root Date/Time [+0012h]: ") + c.Line + "\n";
        EXPECT_NE(Render(DumpVolumeDescriptor, s.Bytes).find(expected), std::string::npos);
    }
}

// The hex dump of count bytes from at, as the zero area turns into it.
std::string HexLine(const char* label, const SectorBuffer& s, std::size_t at, std::size_t count) {
    // Each byte gives four characters, such as "7fh ", so the line ends in a blank before its
    // newline, as in the expected reports.
    std::string line = label;
    char hex[8];
    for (std::size_t i = at; i < at + count; ++i) {
        std::snprintf(hex, sizeof hex, "%02xh ", s[i]);
        line += hex;
    }
    return line + "\n";
}

// The validation and the default entry of the catalog above, nothing after them.
Sector DefaultEntryOnly() {
    Sector s = CatalogSector();
    // The groups have to go because the zero area test expects the area to be the last thing in
    // the report before the closing empty line.
    std::fill(s.Bytes.begin() + 0x40, s.Bytes.end(), std::uint8_t{0});
    return s;
}

TEST(Report, ZeroAreaTurnsIntoHexDumpAtOneByte) {
    struct ZeroAreaCase {
        const char* Name;
        DumpFunction Dump;
        Sector Base;
        // Position in the sector and length of the area. The label may show another offset: for
        // the default entry the area is at 0x2C in the sector but at 0Ch in its slot.
        std::size_t At, Count;
        const char* Label;
    };
    const ZeroAreaCase cases[] = {
        {"primary", DumpVolumeDescriptor, PrimarySector(), 0x372, 1166,
         "                        ??? [+0372h]: "},
        {"Joliet", DumpVolumeDescriptor, JolietSector(), 0x372, 1166,
         "                        ??? [+0372h]: "},
        {"boot record", DumpBootRecord, BootRecordSector(), 0x4B, 1973,
         "                        ??? [+004bh]: "},
        {"terminator", DumpTerminator, TerminatorSector(), 0x07, 2041,
         "                        ??? [+0007h]: "},
        {"default entry", DumpBootCatalog, DefaultEntryOnly(), 0x2C, 20,
         "                         ??? [+000ch]: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string zeros = c.Label + std::to_string(c.Count) + " zeros\n";
        // First the unchanged sector, to make sure that the count line is there at all. Without
        // this, its absence after the change would prove nothing.
        EXPECT_NE(Render(c.Dump, c.Base.Bytes).find(zeros), std::string::npos);
        // The first and the last byte of the area: the scan covers all of it.
        for (const std::size_t poke : {c.At, c.At + c.Count - 1}) {
            SCOPED_TRACE(poke);
            Sector s = c.Base;
            s.Put(poke, {0x7F});
            // One byte of 0x7F must replace the count by a dump of the whole area, zeros included:
            // 1166 bytes listed for the descriptors, not just the one that changed.
            const std::string report = Render(c.Dump, s.Bytes);
            EXPECT_EQ(report.find(zeros), std::string::npos);
            const std::string dump = HexLine(c.Label, s.Bytes, c.At, c.Count);
            EXPECT_NE(report.find(dump), std::string::npos);
            EXPECT_EQ(report.size() - report.find(dump), dump.size() + 1)
                << "the dump is the last line before the closing empty line";
        }
    }
}

// Kinds stand in slots where a proper catalog would not have them, to show that the byte decides
// and not the position. The empty slots from 0x60 to 0x7DF give no lines but do not end the scan
// either, as the group header in the last slot is still reported.
TEST(DumpBootCatalog, TakesTheKindFromTheFirstByteWherever) {
    Sector s;
    s.Put(0x00, {0x88, 0x01}).Le32(0x08, 0x30);     // an entry where the header belongs
    s.Put(0x20, {0x01, 0x00}).Le16(0x3C, 0xAA55);   // a header where the default belongs
    s.Put(0x40, {0x44});                            // a kind nobody defined
    s.Put(0x7E0, {0x90}).Text(0x7E4, "", 28, 'Z');  // the last slot, text to the very end
    EXPECT_EQ(Render(DumpBootCatalog, s.Bytes),
              "- Boot Catalog -\n"
              "                    - Entry [+0000h] -\n"
              "                    Entry ID [+0000h]: 88h\n"
              "                  Media Type [+0001h]: 01h\n"
              "              Loader Segment [+0002h]: 0000h\n"
              "                 System Type [+0004h]: 00h\n"
              "                         ??? [+0005h]: 00h\n"
              "                 Loader Size [+0006h]: 0000h\n"
              "     Boot Image Start Sector [+0008h]: 00000030h\n"
              "     Selection Criteria Type [+000ch]: 00h\n"
              "          Selection Criteria [+000dh]: ''\n"
              "                   - Header [+0020h] -\n"
              "                   Header ID [+0000h]: 01h\n"
              "                 Platform ID [+0001h]: 00h\n"
              "                         ??? [+0002h]: 0000h\n"
              "                          ID [+0004h]: ''\n"
              "                    CheckSum [+001ch]: aa55h\n"
              "                         Key [+001eh]: 0000h\n"
              "             - Unknown Entry [+0040h] -\n"
              "                         ??? [+0000h]: 44h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
              "00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h 00h "
              "00h 00h \n"
              "             - Group Header [+07e0h] -\n"
              "                   Header ID [+0000h]: 90h\n"
              "                 Platform ID [+0001h]: 00h\n"
              "                 Entry Count [+0002h]: 0000h\n"
              "                          ID [+0004h]: 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZ'\n"
              "\n");
    // A catalog of zeros gives the heading and the closing empty line, with no slot reported.
    EXPECT_EQ(Render(DumpBootCatalog, Sector{}.Bytes), "- Boot Catalog -\n\n");
}

// Sectors without a single zero byte: every text must stop at its width, and nothing
// may be read past the sector (the copy that Render hands over ends there).
TEST(Report, TextsWithoutZeroByteStopAtTheirWidth) {
    Sector full;
    full.Bytes.fill(0xFF);
    // Copies of the full sector that differ only in the bytes choosing how they are read: type 1,
    // type 2, and the kinds of four catalog slots. The slots left at 0xFF have no known kind.
    Sector primary = full, joliet = full, catalog = full;
    primary.Put(0, {0x01});
    joliet.Put(0, {0x02});
    catalog.Put(0x00, {0x01}).Put(0x20, {0x88}).Put(0x40, {0x88}).Put(0x7E0, {0x91});

    struct WidthCase {
        DumpFunction Dump;
        const Sector* Input;
        const char* Label;
        // The number of characters expected, not bytes: a Joliet field of 128 bytes shows 64, and
        // one of 37 bytes shows 18.
        std::size_t Width;
        char Shown;  // Joliet pairs FF FF have no code page 866 byte: the black square
        // What follows the closing quote. It is ", ffh" where the report adds one more byte in
        // hex: the GMT offset of a date, or the leftover byte of a 37-byte Joliet field.
        const char* After = "\n";
    };
    const WidthCase cases[] = {
        {DumpVolumeDescriptor, &primary, "                         ID [+0001h]: ", 5, '\xff'},
        {DumpVolumeDescriptor, &primary, "                  System ID [+0008h]: ", 32, '\xff'},
        {DumpVolumeDescriptor, &primary, "               Volume Label [+0028h]: ", 32, '\xff'},
        {DumpVolumeDescriptor, &primary, "            Volume Set Name [+00beh]: ", 128, '\xff'},
        {DumpVolumeDescriptor, &primary, "             Publisher Name [+013eh]: ", 128, '\xff'},
        {DumpVolumeDescriptor, &primary, "              Preparer Name [+01beh]: ", 128, '\xff'},
        {DumpVolumeDescriptor, &primary, "           Application Name [+023eh]: ", 128, '\xff'},
        {DumpVolumeDescriptor, &primary, "             Copyright File [+02beh]: ", 37, '\xff'},
        {DumpVolumeDescriptor, &primary, "              Abstract File [+02e3h]: ", 37, '\xff'},
        {DumpVolumeDescriptor, &primary, "         Bibliographic File [+0308h]: ", 37, '\xff'},
        {DumpVolumeDescriptor, &primary, "              Creation Date [+032dh]: ", 16, '\xff',
         ", ffh\n"},
        {DumpVolumeDescriptor, &primary, "          Modification Date [+033eh]: ", 16, '\xff',
         ", ffh\n"},
        {DumpVolumeDescriptor, &primary, "            Expiration Date [+034fh]: ", 16, '\xff',
         ", ffh\n"},
        {DumpVolumeDescriptor, &primary, "             Effective Date [+0360h]: ", 16, '\xff',
         ", ffh\n"},
        {DumpVolumeDescriptor, &joliet, "                  System ID [+0008h]: ", 16, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "               Volume Label [+0028h]: ", 16, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "            Volume Set Name [+00beh]: ", 64, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "             Publisher Name [+013eh]: ", 64, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "              Preparer Name [+01beh]: ", 64, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "           Application Name [+023eh]: ", 64, '\xfe'},
        {DumpVolumeDescriptor, &joliet, "             Copyright File [+02beh]: ", 18, '\xfe',
         ", ffh\n"},
        {DumpVolumeDescriptor, &joliet, "              Abstract File [+02e3h]: ", 18, '\xfe',
         ", ffh\n"},
        {DumpVolumeDescriptor, &joliet, "         Bibliographic File [+0308h]: ", 18, '\xfe',
         ", ffh\n"},
        {DumpBootRecord, &full, "                         ID [+0001h]: ", 5, '\xff'},
        {DumpBootRecord, &full, "                    Boot ID [+0007h]: ", 23, '\xff'},
        {DumpTerminator, &full, "                         ID [+0001h]: ", 5, '\xff'},
        {DumpBootCatalog, &catalog, "                          ID [+0004h]: ", 24, '\xff'},
        {DumpBootCatalog, &catalog, "          Selection Criteria [+000dh]: ", 19, '\xff'},
        {DumpBootCatalog, &catalog, "                          ID [+0004h]: ", 28, '\xff'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // The quotes on both sides fix the exact length. That also separates the two ID lines of
        // the catalog, which share a label but are 24 characters wide in the header and 28 in the
        // group header.
        const std::string line =
            std::string(c.Label) + "'" + std::string(c.Width, c.Shown) + "'" + c.After;
        EXPECT_NE(Render(c.Dump, c.Input->Bytes).find(line), std::string::npos);
    }
    // The whole of every report, for the sanitizers.
    for (const Sector* s : {&full, &primary, &joliet, &catalog}) {
        // Each dump function also gets the sectors meant for the others. The only demand on the
        // text is that it ends in an empty line; the reading itself is what the sanitizers watch.
        for (const DumpFunction dump :
             {DumpVolumeDescriptor, DumpBootRecord, DumpTerminator, DumpBootCatalog}) {
            const std::string report = Render(dump, s->Bytes);
            EXPECT_TRUE(report.ends_with("\n\n"));
        }
    }
}

TEST(DumpHexBytes, WritesEachByteAndNothingElse) {
    const std::uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    File log{std::tmpfile()};
    ASSERT_NE(log.Stream, nullptr);
    // A count of zero must write nothing. Were anything written, it would stand before the 01h of
    // the next call in the same file.
    DumpHexBytes(log, bytes, 0);
    DumpHexBytes(log, bytes, 4);
    std::rewind(log.Stream);
    char text[64] = {};
    // The expected text is 16 characters, so the 63 on offer leave room for surplus output to show
    // up in the comparison. There is no newline after the last blank: ending the line is left to
    // the caller.
    const std::size_t n = std::fread(text, 1, sizeof text - 1, log.Stream);
    std::fclose(log.Stream);
    EXPECT_EQ(std::string(text, n), "01h abh 00h ffh ");
}

// The run's report of the set as read is made from the sectors the read took, as they
// stand in the image: a descriptor of a repeated type each time, in the order read, and
// of a set found unusable the sectors before the one that made it so.
class SetReportTest : public test::ImageFixture {};

TEST_F(SetReportTest, ReportsEverySectorTheReadTookAsItStands) {
    struct Case {
        const char* Name;
        test::TestImage Image;
        ResultCode Code;
        std::string Report;  // the headings and the volume labels, in their order
    };
    const Case cases[] = {
        {"a second primary descriptor",
         test::TestImage().Primary().Primary().Terminator().Poke(17, 40, test::TextBytes("SECOND")),
         ResultCode::Ok,
         "*** Reading Volume Descriptors:\n"
         "- Volume Descriptor for Short File Names (Generic ISO9660) -\n"
         "               Volume Label [+0028h]: 'TESTVOL                         '\n"
         "- Volume Descriptor for Short File Names (Generic ISO9660) -\n"
         "               Volume Label [+0028h]: 'SECONDL                         '\n"
         "- Volume Descriptors Terminator -\n"},
        {"a volume partition descriptor",
         test::TestImage().Primary().Joliet().Descriptor(3).Terminator(),
         ResultCode::UnsupportedImage,
         "*** Reading Volume Descriptors:\n"
         "- Volume Descriptor for Short File Names (Generic ISO9660) -\n"
         "               Volume Label [+0028h]: 'TESTVOL                         '\n"
         "- Volume Descriptor for Long File Names (Joliet) -\n"
         "               Volume Label [+0028h]: 'TESTVOL         '\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        File& image = Open(c.Image);
        Geometry = {c.Image.Offset(), c.Image.BytesPerSector()};
        EXPECT_EQ(ReadVolumes(image, &OpenLog(), RunMode::HeaderDump), c.Code);
        std::string report;
        const std::string log = LogText();
        for (std::size_t at = 0, end = 0; at < log.size(); at = end + 1) {
            end = std::min(log.find('\n', at), log.size());
            const std::string line = log.substr(at, end - at);
            if (line.starts_with("*** ") || line.starts_with("- ") ||
                line.find("Volume Label") != std::string::npos)
                report += line + "\n";
        }
        EXPECT_EQ(report, c.Report);
    }
}

}  // namespace
}  // namespace varnokt
