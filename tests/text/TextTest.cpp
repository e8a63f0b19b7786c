#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/Text.h"

#if __has_include(<iconv.h>)
#include <iconv.h>
// Set only where the header exists, so that the file builds without iconv and the table comparison
// is skipped.
#define VARNOKT_HAVE_ICONV 1
#endif

namespace varnokt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The system's converter is an independent copy of the published code page: one wrong
// entry in the box-drawing block or the last row shows up here.
TEST(Cp866ToUnicode, MatchesTheSystemConverter) {
#ifndef VARNOKT_HAVE_ICONV
    GTEST_SKIP() << "no iconv on this system";
#else
    // Naming the byte order fixes the layout and keeps a byte-order mark out of the output, so
    // each character gives just its two bytes.
    iconv_t converter = iconv_open("UTF-16BE", "CP866");
    if (converter == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "iconv lacks CP866";
    for (unsigned b = 0; b < 256; ++b) {
        char in[1] = {static_cast<char>(b)};
        // Room for two units, so that exactly 2 bytes left over proves that one 16-bit unit was
        // written.
        char out[4] = {};
        // iconv advances the pointers and lowers the counts it is given, so they are set up again
        // for every byte.
        char* inAt = in;
        char* outAt = out;
        std::size_t inLeft = 1;
        std::size_t outLeft = sizeof out;
        ASSERT_NE(iconv(converter, &inAt, &inLeft, &outAt, &outLeft), static_cast<std::size_t>(-1))
            << "byte " << b;
        ASSERT_EQ(outLeft, 2u) << "byte " << b;
        // The high byte comes first: the output 04 10 for byte 0x80 gives 0x0410.
        const unsigned expected =
            static_cast<unsigned char>(out[0]) << 8 | static_cast<unsigned char>(out[1]);
        EXPECT_EQ(Cp866ToUnicode[b], expected) << "byte 0x" << std::hex << b;
    }
    iconv_close(converter);
#endif
}

// The small Cyrillic letters lie in two runs with different distances to their capitals: 0xA0 to
// 0xAF go down by 0x20, 0xE0 to 0xEF by 0x50. From 0xF0 to 0xF7 capital and small letter
// alternate, so 0xF1 becomes 0xF0. The box drawing between the runs must stay.
TEST(UpperCaseInPlace, MapsLettersOnly) {
    const struct {
        const char* Name;
        std::string In, Out;
    } cases[] = {
        {"path", "c:\\images\\disk.iso", "C:\\IMAGES\\DISK.ISO"},
        {"small a, er, io", "\xA0\xE0\xF1", "\x80\x90\xF0"},
        {"ends of the Cyrillic runs", "\xAF\xEF\xF3\xF5\xF7", "\x8F\x9F\xF2\xF4\xF6"},
        {"capitals stay", "\x80\x9F\xF0\xF2\xF4\xF6QZ", "\x80\x9F\xF0\xF2\xF4\xF6QZ"},
        {"box drawing and symbols", "\xB0\xC5\xDF\xF8\xFE\xFF", "\xB0\xC5\xDF\xF8\xFE\xFF"},
        {"neighbours of a and z", "`{@[09.;", "`{@[09.;"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text = c.In;
        EXPECT_EQ(UpperCaseInPlace(text.data()), text.data());
        EXPECT_EQ(text, c.Out);
    }
}

TEST(UpperCaseInPlace, StopsAtTheNul) {
    char text[] = "ab\0cd";
    UpperCaseInPlace(text);
    // Compares the whole array, so a change to the "cd" behind the NUL would show.
    EXPECT_EQ(std::memcmp(text, "AB\0cd", sizeof text), 0);
}

TEST(CompareNoCase, GivesTheDifferenceOfTheFirstMappedBytes) {
    const struct {
        const char* A;
        const char* B;
        // The exact difference, not just its sign, taken after upper-casing: "ab" against "abc"
        // compares the NUL with 'C' and gives -67.
        int Result;
    } cases[] = {
        {"HDRDUMP", "HdrDump", 0},
        {"[links]", "[Links]", 0},
        {"\xF1", "\xF0", 0},
        {"\xA0\xE0", "\x80\x90", 0},
        {"", "", 0},
        {"abc", "abd", 'C' - 'D'},
        {"ab", "abc", -'C'},
        {"abc", "ab", 'C'},
        // Bytes are read unsigned: 0xFF is above every letter, not below.
        {"\xFF", "", 255},
        {"", "\xFF", -255},
        {"\xA0", "a", 0x80 - 'A'},
        // The box-drawing bytes are not letters: 0xB0 is not 0x90 in disguise.
        {"\xB0", "\x90", 0xB0 - 0x90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.A) + " against " + c.B);
        EXPECT_EQ(CompareNoCase(c.A, c.B), c.Result);
    }
}

TEST(CompareNoCase, IgnoresWhatFollowsTheNul) {
    EXPECT_EQ(CompareNoCase("ab\0x", "AB\0y"), 0);
}

// The input has two bytes per character, high byte first, and the count is in characters. 04 10
// gives 0x80, and a character without a place in the code page gives 254. U+0080 is one of those:
// small values beyond ASCII are not passed through as bytes.
TEST(JolietToCp866, NarrowsByReverseLookup) {
    const struct {
        const char* Name;
        Bytes In, Out;
    } cases[] = {
        {"Latin, Cyrillic, black square",
         {0x00, 0x41, 0x04, 0x10, 0x04, 0x51, 0x25, 0xA0},
         {0x41, 0x80, 0xF1, 0xFE}},
        {"no-break space and box drawing",
         {0x00, 0xA0, 0x25, 0x6C, 0x00, 0x00},
         {0xFF, 0xCE, 0x00}},
        {"not in the code page",
         {0x00, 0xE9, 0x4E, 0x2D, 0xFF, 0xFF, 0x00, 0x80},
         {254, 254, 254, 254}},
        // Byte order matters: 10 04 is U+1004, not А.
        {"swapped pair", {0x10, 0x04}, {254}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Taken from the output, since the input is twice as long.
        const std::uint16_t count = static_cast<std::uint16_t>(c.Out.size());
        Bytes out(count + 1, 0x5A);  // one guard byte
        EXPECT_EQ(JolietToCp866(out.data(), c.In.data(), count), out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.Out);
        EXPECT_EQ(out[count], 0x5A) << "wrote past count";
    }
}

TEST(JolietToCp866, CountOfZeroWritesNothing) {
    // A convertible character, so a loop that ran once before testing the count would overwrite
    // the guard.
    const std::uint8_t in[2] = {0x00, 0x41};
    std::uint8_t out[1] = {0x5A};
    JolietToCp866(out, in, 0);
    EXPECT_EQ(out[0], 0x5A);
}

TEST(Cp866ToJoliet, WidensHighByteFirst) {
    const Bytes in = {0x41, 0x80, 0xFE, 0xFF};
    Bytes out(9, 0x5A);
    EXPECT_EQ(Cp866ToJoliet(out.data(), in.data(), 4), out.data());
    EXPECT_EQ(out, (Bytes{0x00, 0x41, 0x04, 0x10, 0x25, 0xA0, 0x00, 0xA0, 0x5A}));
}

// Every byte survives the way out and back, also when the narrowing reuses the buffer of
// the wide text, as the Joliet path lookup does.
TEST(Cp866ToJoliet, RoundTripsEveryByteInPlace) {
    Bytes all(256);
    for (std::size_t b = 0; b < all.size(); ++b) all[b] = static_cast<std::uint8_t>(b);
    Bytes wide(512);
    Cp866ToJoliet(wide.data(), all.data(), 256);
    // Narrowing in place works because character i is written to byte i but read from bytes 2i and
    // 2i + 1: going from front to back, no write reaches input that is still unread.
    JolietToCp866(wide.data(), wide.data(), 256);
    EXPECT_EQ(Bytes(wide.begin(), wide.begin() + 256), all);
}

// Counts go up to 65535: a 16-bit index or a doubled count in 16 bits would wrap.
TEST(CountedHelpers, HandleTheLargestCount) {
    constexpr std::size_t most = 65535;
    Bytes narrow(most + 1, 0x41);
    narrow[most] = 0x5A;
    // 131071 bytes: the doubled count, which no longer fits in 16 bits, and one guard byte.
    Bytes wide(2 * most + 1, 0x77);
    Cp866ToJoliet(wide.data(), narrow.data(), most);
    EXPECT_EQ(wide[2 * most - 2], 0x00);
    EXPECT_EQ(wide[2 * most - 1], 0x41);
    EXPECT_EQ(wide[2 * most], 0x77);

    // The narrow buffer still holds 0x41 everywhere, so the last character is changed to show that
    // the conversion back really reached it.
    wide[2 * most - 1] = 0x42;
    JolietToCp866(narrow.data(), wide.data(), most);
    EXPECT_EQ(narrow[most - 1], 0x42);
    EXPECT_EQ(narrow[most], 0x5A);

    FillBytes(narrow.data(), most, 0x20);
    EXPECT_EQ(narrow[most - 1], 0x20);
    EXPECT_EQ(narrow[most], 0x5A);
    // The guard itself is the byte searched for. It lies just behind the count and must not be
    // found until a copy stands on the last counted position.
    EXPECT_EQ(FindByte(narrow.data(), 0x5A, most), nullptr);
    narrow[most - 1] = 0x5A;
    EXPECT_EQ(FindByte(narrow.data(), 0x5A, most), narrow.data() + most - 1);

    FillWords(wide.data(), most, 0x2000);
    EXPECT_EQ(wide[2 * most - 2], 0x00);
    EXPECT_EQ(wide[2 * most - 1], 0x20);
    EXPECT_EQ(wide[2 * most], 0x77);
}

TEST(TrimBlanks, RemovesSpaceTabCrLfAtBothEnds) {
    const struct {
        const char* Name;
        std::string In, Out;
    } cases[] = {
        {"both ends", "\t  AB \r\n", "AB"},
        {"blanks only", " \t\r\n ", ""},
        {"empty", "", ""},
        {"inner blank stays", "A B", "A B"},
        {"leading only", "  \tAB", "AB"},
        {"trailing only", "AB\r\n", "AB"},
        {"one character", " x ", "x"},
        {"form feed, vertical tab, no-break space are kept", "\f\vA\xFF", "\f\vA\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string text = c.In;
        TrimBlanks(text.data());
        // Trimming moves the terminator but not the string's own size, so the result is read up to
        // its NUL.
        EXPECT_EQ(std::string(text.c_str()), c.Out);
    }
}

// The trimmed text must start at the start of the buffer: callers keep the buffer's address.
TEST(TrimBlanks, MovesTheTextToTheBufferStart) {
    char text[] = "   key = value  ";
    TrimBlanks(text);
    EXPECT_STREQ(text, "key = value");
}

// The word 0x2000 is stored as 00 20, which read high byte first is U+0020, a Joliet space.
TEST(FillWords, StoresLowByteFirst) {
    Bytes buffer(7, 0x5A);
    FillWords(buffer.data(), 3, 0x2000);
    EXPECT_EQ(buffer, (Bytes{0x00, 0x20, 0x00, 0x20, 0x00, 0x20, 0x5A}));
    // With a count of 0 the first byte keeps its 0x00; one word too many would put 0x34 there.
    FillWords(buffer.data(), 0, 0x1234);
    EXPECT_EQ(buffer[0], 0x00);
}

TEST(FillBytes, FillsExactlyCount) {
    Bytes buffer(5, 0x5A);
    FillBytes(buffer.data(), 4, '0');
    EXPECT_EQ(buffer, (Bytes{'0', '0', '0', '0', 0x5A}));
    FillBytes(buffer.data(), 0, ' ');
    EXPECT_EQ(buffer[0], '0');
}

// The name has a ';' at 5 and another at 7, and the first must win. A count of 5 covers positions
// 0 to 4 only.
TEST(FindByte, FindsTheFirstWithinCount) {
    const Bytes name = {'A', '.', 'T', 'X', 'T', ';', '1', ';'};
    EXPECT_EQ(FindByte(name.data(), ';', 8), name.data() + 5);
    EXPECT_EQ(FindByte(name.data(), 'A', 8), name.data());
    EXPECT_EQ(FindByte(name.data(), ';', 5), nullptr);  // the ';' is just past the count
    EXPECT_EQ(FindByte(name.data(), ';', 0), nullptr);
    EXPECT_EQ(FindByte(name.data(), 'Z', 8), nullptr);
}

// UCS-2 big-endian, as the Joliet and the UDF trees hold names.
Bytes Ucs2(const std::u16string& text) {
    Bytes b;
    for (const char16_t c : text) {
        b.push_back(static_cast<std::uint8_t>(c >> 8));
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
    }
    return b;
}

// The pairs are compared eight bytes at a time first, the rest a character at a time: a
// difference in either part is in the table.
TEST(JolietNameIs, ComparesByTheJolietTreesRules) {
    const std::string longest(255, 'a');
    struct Case {
        const char* Name;
        Bytes Record;
        std::string Component;
        bool Is;
    };
    const Case cases[] = {
        {"version suffix, Latin letters folded", Ucs2(u"Readme.Txt;1"), "README.TXT", true},
        {"long mixed-case name", Ucs2(u"LongFileName.Txt"), "longfilename.txt", true},
        {"the eighth character differs", Ucs2(u"LongFileName.Txt"), "longfilxname.txt", false},
        {"one trailing dot", Ucs2(u"NOEXT.;1"), "noext", true},
        {"the component keeps its dot", Ucs2(u"NOEXT."), "noext.", false},
        {"a prefix of the name", Ucs2(u"README.TXT"), "README", false},
        {"longer than the name", Ucs2(u"README"), "README.TXT", false},
        {"Cyrillic letters match exactly", Ucs2(u"\u041F\u0420\u0418"), "\x8F\x90\x88", true},
        {"Cyrillic letters do not fold", Ucs2(u"\u041F\u0420\u0418"), "\xAF\xE0\xA8", false},
        {"a character code page 866 lacks is 254", Ucs2(u"A\u4E2D"), "A\xFE", true},
        {"an odd last byte is ignored",
         [] {
             Bytes b = Ucs2(u"AB");
             b.push_back('C');
             return b;
         }(),
         "ab", true},
        {"an empty component", Ucs2(u""), "", false},
        {"a component as long as any name", Ucs2(std::u16string(255, u'A')), longest, true},
        {"a component longer than any name", Ucs2(std::u16string(256, u'A')), longest + "a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(JolietNameIs(c.Record.data(), c.Record.size(), c.Component.c_str()), c.Is);
    }
}

}  // namespace
}  // namespace varnokt::test
