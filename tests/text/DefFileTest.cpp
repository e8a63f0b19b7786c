#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "text/Text.h"

namespace varnokt::test {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// A definition file on disk, opened the way the driver opens it.
class DefFileTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so no temporary file is left behind when a test stops early.
    void TearDown() override { Close(); }

    // Replaces the file of the previous call, so a loop over cases can call it again and again.
    // The reference returned is to def_ itself and shows the new file after the next Open.
    File& Open(const std::string& text) {
        Close();
        // mkstemp writes the real name over the X's, so it needs a writable string, and pattern
        // holds the final path afterwards.
        std::string pattern = ::testing::TempDir() + "varnokt-def-XXXXXX";
        const int fd = mkstemp(pattern.data());
        if (fd < 0) {
            ADD_FAILURE() << "cannot create a temporary file";
            return def_;
        }
        // Stored before anything is written, so that Close removes the file even when a check
        // below fails.
        path_ = pattern;
        // The length comes from the string, not from a terminator, so texts with NUL bytes reach
        // the file whole.
        const auto written = write(fd, text.data(), text.size());
        close(fd);
        EXPECT_EQ(written, static_cast<ssize_t>(text.size()));
        EXPECT_TRUE(OpenFile(def_, path_.c_str(), OpenMode::ReadText));
        return def_;
    }

    // Every line ReadDefLine gives until the end; checks the buffer rules on each.
    Lines ReadAll() {
        Lines lines;
        // A reader that never reports the end fails here instead of hanging. The longest generated
        // file has 1500 bytes and a line needs at least one character and its line end, so at most
        // 750 lines can come, well below the limit.
        for (int guard = 0; guard < 1000; ++guard) {
            // Filled anew before every read, so that a terminator left by an earlier line cannot
            // satisfy the check of the last byte below.
            std::memset(line_, 'Z', sizeof line_);
            const char* got = ReadDefLine(def_, line_);
            if (got == nullptr) return lines;
            EXPECT_EQ(got, line_);
            // The last byte must be NUL after a short line as well, not only after one that fills
            // the buffer.
            EXPECT_EQ(line_[DefLineSize - 1], '\0');
            lines.emplace_back(got);
        }
        ADD_FAILURE() << "no end of file";
        return lines;
    }

    // What the stream yields next, or "(end)".
    std::string NextLine() {
        // Goes on from the current position, which lets a test ask where a section search or an
        // entry walk left the stream.
        const char* got = ReadDefLine(def_, line_);
        return got == nullptr ? "(end)" : got;
    }

    File def_;
    DefLine line_{};

private:
    // Also runs before the first Open and after tests that open nothing, so CloseFile is called on
    // a File that was never opened. Clearing the path keeps a second call from removing anything.
    void Close() {
        CloseFile(def_);
        if (!path_.empty()) std::remove(path_.c_str());
        path_.clear();
    }

    // Empty when there is no file to remove.
    std::string path_;
};

// "0123456789012..." so that a cut in the wrong place shows.
std::string Digits(std::size_t count, std::size_t from = 0) {
    // The character at position i is the last digit of from + i. Digits(254) therefore ends in 3
    // and Digits(254, 1) in 4, so the two over-long lines of one case cannot be mistaken for each
    // other.
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) text += static_cast<char>('0' + i % 10);
    return text;
}

// A line is cut at its comment, trimmed, limited to 254 characters, and skipped if nothing is
// left: "  [A] ; x" gives "[A]". A NUL ends the text of a line but not the line itself, so the
// bytes up to the line end are passed over: "ab", NUL, "cd", LF, "next" gives "ab" and "next".
TEST_F(DefFileTest, ReadDefLineCutsTrimsAndSkips) {
    const struct {
        const char* Name;
        // A std::string rather than a char pointer, because some cases contain NUL bytes.
        std::string Text;
        Lines Expected;
    } cases[] = {
        {"comments, blanks, empty lines",
         "; head\n\n \t \n  [A] ; x\r\n\tKey = V \n;\n",
         {"[A]", "Key = V"}},
        {"CR LF", "[A]\r\nK=V\r\n", {"[A]", "K=V"}},
        {"no final line end", "[A]\nlast", {"[A]", "last"}},
        // A CR alone ends its line as LF and CR LF do: files from old editors.
        {"CR alone", "[A]\rK=V\r\rlast", {"[A]", "K=V", "last"}},
        {"CR before CR LF", "a\r\r\nb\r", {"a", "b"}},
        {"every line end mixed", "a\nb\r\nc\rd", {"a", "b", "c", "d"}},
        {"254 and CR", Digits(254) + "\rnext", {Digits(254), "next"}},
        {"300 and CR", Digits(300) + "\rnext\r", {Digits(254), "next"}},
        // The rest of an over-long line is passed over, never read as a line.
        {"300 characters", Digits(300) + "\nnext\n", {Digits(254), "next"}},
        {"255 characters", Digits(255) + "\nnext\n", {Digits(254), "next"}},
        {"exactly 254", Digits(254) + "\nnext\n", {Digits(254), "next"}},
        {"254 and CR LF", Digits(254) + "\r\nnext", {Digits(254), "next"}},
        {"600 without line end", Digits(600), {Digits(254)}},
        {"two over-long lines",
         Digits(600) + "\n" + Digits(300, 1) + "\nnext",
         {Digits(254), Digits(254, 1), "next"}},
        {"over-long comment", ";" + Digits(300) + "\n[A]\n", {"[A]"}},
        {"NUL in an over-long line", "ab\0"s + Digits(300) + "\nnext", {"ab", "next"}},
        {"NUL ends the line", "ab\0cd\nnext\n"s, {"ab", "next"}},
        {"NUL first", "\0cd\nnext"s, {"next"}},
        {"empty file", "", {}},
        {"blanks and comments only", "\n  ; one\r\n\t\n;two", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        EXPECT_EQ(ReadAll(), c.Expected);
        EXPECT_EQ(ReadDefLine(def_, line_), nullptr);  // and stays at the end
    }
}

// With the UTF-8 byte-order mark the file is UTF-8, narrowed to code page 866; without
// it every byte is a code page 866 character.
TEST_F(DefFileTest, ReadsUtf8AfterTheByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    // The same six letters in code page 866, one byte each instead of two.
    const std::string privet866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
    std::string cyrillic254;                                  // 254 two-byte letters, then one more
    // The limit counts characters after narrowing, not bytes in the file: these 510 bytes are 255
    // letters, of which 254 remain. A limit on the raw bytes would leave only 127.
    for (int i = 0; i < 255; ++i) cyrillic254 += "\xD0\x96";  // Ж, 0x86
    const struct {
        const char* Name;
        std::string Text;
        Lines Expected;
        // Whether something had to be replaced by 0xFE. The byte alone does not tell, since a real
        // black square narrows to 0xFE without loss. In broken UTF-8 each bad byte gives its own
        // 0xFE, so E0 80 80 becomes three of them.
        bool Lost;
    } cases[] = {
        {"Cyrillic", bom + "[A]\r\nK = " + privet + "\n", {"[A]", "K = " + privet866}, false},
        {"a character the code page lacks",
         bom + "K = caf\xC3\xA9 \xE2\x82\xAC\n",
         {"K = caf\xFE \xFE"},
         true},
        {"outside the 16-bit range", bom + "\xF0\x9F\x98\x80", {"\xFE"}, true},
        {"the black square is the code page's own", bom + "\xE2\x96\xA0", {"\xFE"}, false},
        {"no UTF-8", bom + "a\xFF\xC3(\xE0\x80\x80z", {"a\xFE\xFE(\xFE\xFE\xFEz"}, true},
        {"a lost character in a comment is not read", bom + "[A] ; caf\xC3\xA9\n", {"[A]"}, false},
        {"254 characters, the rest passed over",
         bom + cyrillic254 + "\nnext",
         {std::string(254, '\x86'), "next"},
         false},
        {"without the mark, bytes as they are", "K = " + privet + "\n", {"K = " + privet}, false},
        {"the mark inside a file is no mark", "[A]\n" + bom + "K\n", {"[A]", bom + "K"}, false},
        {"the mark alone", bom, {}, false},
        {"CR alone after the mark",
         bom + "[A]\rK = " + privet + "\r",
         {"[A]", "K = " + privet866},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        Lines lines;
        // One flag serves all reads of the file and is checked after the last, so a loss must
        // survive the later calls, including the one that returns nullptr.
        Flag lost = Flag::No;
        while (const char* got = ReadDefLine(def_, line_, &lost)) lines.emplace_back(got);
        EXPECT_EQ(lines, c.Expected);
        EXPECT_EQ(IsSet(lost), c.Lost);
    }
    // Every section lookup starts from the top again, past the mark.
    Open(bom + "[Identification]\nVolumeLabel = " + privet + "\n[Remove]\n\\" + privet + "\n");
    const char* got = GetDefValue(def_, "[Identification]", "VolumeLabel", line_);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), privet866);
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[Remove]")));
    EXPECT_EQ(NextLine(), "\\" + privet866);
    // This section lies before the current position, so the search has to go back to the start and
    // still narrow from UTF-8 afterwards.
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[Identification]")));
    EXPECT_EQ(NextLine(), "VolumeLabel = " + privet866);
}

// The host line is the same line with every character of the text, in UTF-8: the text as
// it stands after the mark and in a file that is UTF-8 without it, code page 866
// converted otherwise; cut after the same 254 characters, the comment cut and the
// blanks trimmed as in the line.
TEST_F(DefFileTest, HostLinesKeepEveryCharacterOfTheText) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    const std::string privet866 = "\x8F\xE0\xA8\xA2\xA5\xE2";
    const std::string lacking = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 a\xFF\xC3(";
    std::string emoji255;  // 255 characters of four bytes
    for (int i = 0; i < 255; ++i) emoji255 += "\xF0\x9F\x98\x80";
    const struct {
        const char* Name;
        std::string Text;
        DefEncoding Encoding;
        Lines Expected;
        Lines Hosts;
    } cases[] = {
        {"UTF-8 with the mark",
         bom + "[A]\r\n K = " + privet + " ; " + privet + "\n",
         DefEncoding::Utf8,
         {"[A]", "K = " + privet866},
         {"[A]", "K = " + privet}},
        {"what code page 866 lacks, and bytes that are no UTF-8, as they stand",
         bom + "K = " + lacking + "\n",
         DefEncoding::Utf8,
         {"K = caf\xFE \xFE \xFE a\xFE\xFE("},
         {"K = " + lacking}},
        {"254 characters of four bytes",
         bom + emoji255 + "\nnext",
         DefEncoding::Utf8,
         {std::string(254, '\xFE'), "next"},
         {emoji255.substr(0, 4 * 254), "next"}},
        {"code page 866 converted",
         "[A]\nK = " + privet866 + " \xB0\xF0\xFF\xFC\t\n",
         DefEncoding::Cp866,
         {"[A]", "K = " + privet866 + " \xB0\xF0\xFF\xFC"},
         {"[A]", "K = " + privet + " \xE2\x96\x91\xD0\x81\xC2\xA0\xE2\x84\x96"}},
        {"254 characters of code page 866",
         std::string(255, '\xB0'),
         DefEncoding::Cp866,
         {std::string(254, '\xB0')},
         {[] {
             std::string shade;
             for (int i = 0; i < 254; ++i) shade += "\xE2\x96\x91";
             return shade;
         }()}},
        {"UTF-8 without the mark, as it stands",
         "[A]\nK = " + privet + "\n",
         DefEncoding::Utf8WithoutMark,
         {"[A]", "K = " + privet},
         {"[A]", "K = " + privet}},
        {"one line that is no UTF-8 makes the whole file code page 866",
         "[A]\nK = \xD0\x9F\nL = \x8F\n",
         DefEncoding::Cp866,
         {"[A]", "K = \xD0\x9F", "L = \x8F"},
         {"[A]", "K = \xE2\x95\xA8\xD0\xAF", "L = \xD0\x9F"}},
        {"UTF-8 in a comment only",
         "[A] ; \xD0\x9F\nK = 1\n",
         DefEncoding::Cp866,
         {"[A]", "K = 1"},
         {"[A]", "K = 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        EXPECT_EQ(FindDefEncoding(def_), c.Encoding);
        ASSERT_TRUE(SeekFile(def_, 0));
        Lines lines;
        Lines hosts;
        HostLine host{};
        while (const char* got = ReadDefLine(def_, line_, host, c.Encoding)) {
            lines.emplace_back(got);
            hosts.emplace_back(host);
        }
        EXPECT_EQ(lines, c.Expected);
        EXPECT_EQ(hosts, c.Hosts);
    }
    // An entry's host line walks the body as its line does.
    Open(bom + "[Replace]\n\\" + privet + " = " + privet + "\n[Next]\n");
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[Replace]")));
    HostLine host{};
    ASSERT_NE(NextDefEntry(def_, line_, host, DefEncoding::Utf8), nullptr);
    EXPECT_EQ(std::string(SplitDefEntry(line_, '=').Second), privet866);
    EXPECT_EQ(std::string(SplitDefEntry(host, '=').Second), privet);
    EXPECT_EQ(NextDefEntry(def_, line_, host, DefEncoding::Utf8), nullptr);
}

// UTF-16 is found by its mark or, without one, by the zero bytes of its ASCII
// characters; a NUL in code page 866 text does not make it UTF-16.
TEST_F(DefFileTest, FindsUtf16ByItsMarkOrItsZeroBytes) {
    const auto utf16 = [](const std::string& ascii, bool bigEndian) {
        std::string text;
        for (const char c : ascii) text += bigEndian ? "\0"s + c : c + "\0"s;
        return text;
    };
    const std::string text = "[Identification]\r\nVolumeLabel = X\r\n";
    const struct {
        const char* Name;
        std::string Text;
        DefEncoding Expected;
    } cases[] = {
        {"little-endian with the mark", "\xFF\xFE" + utf16(text, false), DefEncoding::Utf16Le},
        {"little-endian without it", utf16(text, false), DefEncoding::Utf16Le},
        {"big-endian with the mark", "\xFE\xFF" + utf16(text, true), DefEncoding::Utf16Be},
        {"big-endian without it", utf16(text, true), DefEncoding::Utf16Be},
        {"the mark alone", "\xFE\xFF", DefEncoding::Utf16Be},
        {"a NUL in a code page 866 line", "[Identification]\0 x\nVolumeLabel = \0\n",
         DefEncoding::Cp866},
        {"UTF-8 with the mark", "\xEF\xBB\xBF[A]\nK = \x8F\n", DefEncoding::Utf8},
        {"ASCII", "[A]\nK = 1\n", DefEncoding::Cp866},
        {"empty", "", DefEncoding::Cp866},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        EXPECT_EQ(FindDefEncoding(def_), c.Expected);
    }
}

// Lines are counted as an editor counts them: blank lines, comments, over-long lines
// and every kind of line end, from 1 again whenever the file is read from its start.
TEST_F(DefFileTest, CountsTheLinesOfTheFile) {
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& mark : {std::string(), bom}) {
        SCOPED_TRACE(mark.empty() ? "code page 866" : "UTF-8");
        // The lines are 1 "[A]", 2 empty, 3 the comment, 4 "K=1" ended by a lone CR, 5 the 600
        // digits, 6 blanks and 7 "last". Only 1, 4, 5 and 7 are returned, but the skipped ones
        // still count.
        Open(mark + "[A]\n\n; note\r\nK=1\r" + Digits(600) + "\r\n  \nlast");
        std::vector<unsigned> numbers;
        while (ReadDefLine(def_, line_) != nullptr) numbers.push_back(DefLineNumber());
        EXPECT_EQ(numbers, (std::vector<unsigned>{1, 4, 5, 7}));
        ASSERT_TRUE(IsSet(FindDefSection(def_, "[A]")));
        EXPECT_EQ(DefLineNumber(), 1u);
        EXPECT_EQ(NextLine(), "K=1");
        EXPECT_EQ(DefLineNumber(), 4u);
    }
}

// UTF-8 is told from code page 866 by its bytes: a Cyrillic text in code page 866 is no
// UTF-8, so only valid sequences with a character beyond ASCII look like it.
TEST_F(DefFileTest, TellsTextThatLooksLikeUtf8) {
    // Plain ASCII has a result of its own, because it reads the same in both encodings and decides
    // nothing. An empty text counts as ASCII.
    EXPECT_EQ(LookAsUtf8("VolumeLabel = X"), Utf8Look::Ascii);
    EXPECT_EQ(LookAsUtf8(""), Utf8Look::Ascii);
    EXPECT_EQ(LookAsUtf8("K = \xD0\x9F\xD1\x80\xD0\xB8"), Utf8Look::Utf8);
    EXPECT_EQ(LookAsUtf8("\xE2\x82\xAC \xF0\x9F\x98\x80"), Utf8Look::Utf8);
    // 0x8F can only continue a UTF-8 sequence, never begin one, so the first Cyrillic letter
    // already settles it.
    EXPECT_EQ(LookAsUtf8("K = \x8F\xE0\xA8\xA2\xA5\xE2"), Utf8Look::Other);  // cp866
    // One valid sequence at the front does not save the text: a single broken one makes all of it
    // Other.
    EXPECT_EQ(LookAsUtf8("\xD0\x9F \xD0"), Utf8Look::Other);                 // cut short
    EXPECT_EQ(LookAsUtf8("\xC0\xAF"), Utf8Look::Other);                      // overlong
}

// The header is compared with the line after its comment and outer blanks are gone, without regard
// to case. Blanks inside the brackets belong to the name, so "[ Identification ]" is a different
// header.
TEST_F(DefFileTest, FindDefSectionMatchesTheWholeLine) {
    const struct {
        const char* Name;
        std::string Text;
        bool Found;
    } cases[] = {
        {"lower case", "[identification]\nK=1\n", true},
        {"blanks around", "   [Identification] \t\nK=1", true},
        {"comment after", "[Identification] ; main\nK=1", true},
        {"upper case and CR LF", "\t[IDENTIFICATION]\r\nK=1\r\n", true},
        {"after other sections", "[Other]\nK=0\n[Identification]\nK=1", true},
        {"blanks inside the brackets", "[ Identification ]\nK=1", false},
        {"text after the bracket", "[Identification] x\nK=1", false},
        {"no closing bracket", "[Identification\nK=1", false},
        {"no brackets", "Identification\nK=1", false},
        {"as a value", "[Other]\nKey = [Identification]\nK=1", false},
        {"commented out", "; [Identification]\nK=1", false},
        {"empty file", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        // Fatal on a mismatch, since the line read next means nothing if the search went wrong.
        ASSERT_EQ(IsSet(FindDefSection(def_, "[Identification]")), c.Found);
        if (c.Found) {
            EXPECT_EQ(NextLine(), "K=1");  // the stream stands just after the header
        }
    }
}

TEST_F(DefFileTest, FindDefSectionRewinds) {
    Open("[A]\nfirst\n[B]\nsecond\n[A]\nthird\n");
    // Takes the stream to its end, so the search that follows can succeed only by starting from
    // the top.
    EXPECT_EQ(ReadAll().size(), 6u);
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[B]")));
    EXPECT_EQ(NextLine(), "second");
    // From the end of the body of [B], the first [A] is found again, not the second.
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[A]")));
    EXPECT_EQ(NextLine(), "first");
    // A failed search reads through the whole file. The next one must still find the first [A],
    // here with the name in the other case.
    EXPECT_FALSE(IsSet(FindDefSection(def_, "[C]")));
    ASSERT_TRUE(IsSet(FindDefSection(def_, "[a]")));
    EXPECT_EQ(NextLine(), "first");
}

// A body ends at the first line that starts with "[", whether or not it is a known or even
// complete header, and that line is consumed. "[Remove]", "A", "[Remov]", "B" gives the entry "A",
// and the next plain read gives "B". A later body under the same header is not joined to the
// first.
TEST_F(DefFileTest, NextDefEntryWalksOneBody) {
    const struct {
        const char* Name;
        std::string Text;
        Lines Entries;
        const char* AfterBody;  // the line after the one that ended the body
    } cases[] = {
        {"every entry in order",
         "[Remove]\n\\A.TXT\n\n; c\n  \\B.TXT ; x\n\\A.TXT\n",
         {"\\A.TXT", "\\B.TXT", "\\A.TXT"},
         "(end)"},
        {"mistyped header", "[Remove]\nA\n[Remov]\nB\n", {"A"}, "B"},
        {"unknown section", "[Remove]\nA\n  [Other] ; x\nB", {"A"}, "B"},
        {"lone bracket", "[Remove]\nA\n[\nB\n", {"A"}, "B"},
        {"bracket later in a line", "[Remove]\nA[1]\nB = [C]\n", {"A[1]", "B = [C]"}, "(end)"},
        {"header twice", "[Remove]\nA\n[Links]\nX=Y\n[Remove]\nB\n", {"A"}, "X=Y"},
        {"empty body", "[Remove]\n; nothing\n[Links]\nX=Y", {}, "X=Y"},
        {"header last", "A\n[Remove]", {}, "(end)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Open(c.Text);
        ASSERT_TRUE(IsSet(FindDefSection(def_, "[Remove]")));
        Lines entries;
        while (const char* entry = NextDefEntry(def_, line_)) entries.emplace_back(entry);
        EXPECT_EQ(entries, c.Entries);
        EXPECT_EQ(NextLine(), c.AfterBody);
    }
}

TEST_F(DefFileTest, GetDefValueFindsTheFirstEntryOfTheFirstBody) {
    // The text holds near misses on purpose: an entry before any header, a second volumelabel in
    // other case, a second [Identification] body, and keys without a value.
    Open(
        "Outside = before any header\n"
        "[Identification]\n"
        "VolumeLabel = MY_DISC      ; the comment is removed\r\n"
        "PublisherName = Example  Publisher\n"
        "volumelabel = SECOND\n"
        "SystemID =\n"
        "ApplicationID\n"
        "Title = A = B\n"
        "Copyright=MixedCase Value\n"
        "\n"
        "Abstract = ; only a comment\n"
        "[Bootable]\n"
        "BootCatalogID = cat\n"
        "[Identification]\n"
        "Later = not seen\n"
        "[Links]\n"
        "\\A = \\B");
    const struct {
        const char* Header;
        const char* Key;
        // A key that stands there without a value gives an empty string, with or without its "=".
        // Only a key missing from the first body of that header gives nullptr.
        const char* Value;  // nullptr: none
    } cases[] = {
        {"[Identification]", "VolumeLabel", "MY_DISC"},
        {"[Identification]", "VOLUMELABEL", "MY_DISC"},
        {"[identification]", "volumeLabel", "MY_DISC"},
        {"[Identification]", "PublisherName", "Example  Publisher"},
        {"[Identification]", "SystemID", ""},
        {"[Identification]", "ApplicationID", ""},
        {"[Identification]", "Title", "A = B"},
        {"[Identification]", "Copyright", "MixedCase Value"},
        {"[Identification]", "Abstract", ""},
        {"[Identification]", "Volume", nullptr},
        {"[Identification]", "Later", nullptr},
        {"[Identification]", "BootCatalogID", nullptr},
        {"[Identification]", "Outside", nullptr},
        {"[Bootable]", "BootCatalogID", "cat"},
        {"[Bootable]", "VolumeLabel", nullptr},
        {"[Links]", "\\a", "\\B"},
        {"[Remove]", "VolumeLabel", nullptr},
    };
    // One open file for all: each lookup must not depend on where the last one stopped.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Header) + " " + c.Key);
        // Wipes the value of the previous lookup, so that a stale result cannot pass for a new
        // one.
        std::memset(line_, 'Z', sizeof line_);
        const char* value = GetDefValue(def_, c.Header, c.Key, line_);
        if (c.Value == nullptr) {
            // The message is evaluated only when the check fails, and then value is not null.
            EXPECT_EQ(value, nullptr) << value;
        } else {
            // The value has to start at the buffer's first byte, although in the line it stood
            // behind the key.
            ASSERT_EQ(value, line_);
            EXPECT_STREQ(value, c.Value);
        }
    }
}

TEST_F(DefFileTest, GetDefValueOfLongLines) {
    const std::string value = Digits(300);
    // "Short = " has 8 characters, so with 246 digits the line is exactly 254 long and must stay
    // whole.
    Open("[A]\nShort = " + Digits(246) + "\nLong = " + value + "\nNext = 1\n");
    const char* got = GetDefValue(def_, "[A]", "Short", line_);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), Digits(246));
    // The value is cut with the line at 254 characters; the tail is no key of its own.
    got = GetDefValue(def_, "[A]", "Long", line_);
    ASSERT_NE(got, nullptr);
    // "Long = " takes 7 of the 254 characters, which leaves 247 digits of the value.
    EXPECT_EQ(std::string(got), value.substr(0, 254 - 7));
    // Looks for the 53 digits that were cut off, as they would appear if the rest of the line were
    // read as a line.
    EXPECT_EQ(GetDefValue(def_, "[A]", value.substr(254 - 7).c_str(), line_), nullptr);
    got = GetDefValue(def_, "[A]", "Next", line_);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "1");
}

// Only the given character separates, and only where it first occurs: "A = B = C" splits into "A"
// and "B = C", and "a=b" split at a comma stays whole. Both halves are trimmed.
TEST(SplitDefEntry, SplitsAtTheFirstSeparator) {
    const struct {
        const char* Line;
        char Separator;
        const char* First;
        const char* Second;
    } cases[] = {
        {"a=b", '=', "a", "b"},
        {" Key \t= Value ", '=', "Key", "Value"},
        {"A = B = C", '=', "A", "B = C"},
        {"key only", '=', "key only", ""},
        {"  key  ", '=', "key", ""},
        {"=", '=', "", ""},
        {" = v", '=', "", "v"},
        {"k =  ", '=', "k", ""},
        {"", '=', "", ""},
        {"0x80, \\BOOT\\DISK.IMG", ',', "0x80", "\\BOOT\\DISK.IMG"},
        {"a=b", ',', "a=b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        DefLine line{};
        // The split works inside the line it is given, so each case is copied out of its literal
        // into a writable buffer.
        std::strcpy(line, c.Line);
        const DefEntry entry = SplitDefEntry(line, c.Separator);
        // The first half starts at the buffer's start even when the line began with blanks.
        EXPECT_EQ(entry.First, line);
        EXPECT_STREQ(entry.First, c.First);
        EXPECT_STREQ(entry.Second, c.Second);
        // The second half points into the same buffer even without a separator. It is then an
        // empty string, so callers can read it without a null check.
        EXPECT_GE(entry.Second, line + 0);
        EXPECT_LT(entry.Second, line + DefLineSize);
    }
}

// Files of any bytes: every line stays within its buffer and obeys the line rules.
TEST_F(DefFileTest, SurvivesArbitraryFiles) {
    // A fixed seed makes a failure repeatable with the same standard library; the distributions
    // may give other values in another one.
    constexpr unsigned seed = 866;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Characters are drawn one at a time, with brackets, separators, blanks and line ends frequent
    // enough to meet in odd orders. The size is taken with sizeof because the array contains a NUL
    // of its own, and the closing NUL is drawn as well.
    const char alphabet[] =
        "[]=;, \t\r\n\0aZ\xFF\xF1"
        "[Identification]";
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<std::size_t> length(0, 1500);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const std::size_t size = length(random);
        for (std::size_t i = 0; i < size; ++i) text += alphabet[pick(random)];
        Open(text);
        for (const std::string& line : ReadAll()) {
            // Has to come first, as front() and back() below need a line that is not empty.
            ASSERT_FALSE(line.empty());
            ASSERT_LE(line.size(), 254u);
            ASSERT_EQ(line.find(';'), std::string::npos);
            ASSERT_EQ(std::strchr(" \t\r\n", line.front()), nullptr);
            ASSERT_EQ(std::strchr(" \t\r\n", line.back()), nullptr);
        }
        // A missing value is a valid outcome for such files. Only the length of one that is found
        // is checked.
        if (const char* value = GetDefValue(def_, "[Identification]", "a", line_)) {
            ASSERT_LE(std::strlen(value), 254u);
        }
        // This header is short enough to turn up by chance, so the entry walk gets arbitrary
        // bodies too.
        if (IsSet(FindDefSection(def_, "[]"))) {
            while (const char* entry = NextDefEntry(def_, line_)) ASSERT_NE(entry[0], '[');
        }
    }
}

// The host line of any text is its line character for character: narrowed to code page
// 866 as the reader narrows UTF-8, it gives the line back (the very bytes in a file that
// is UTF-8 without the mark), so a split at the first '=' cuts both at one character.
TEST_F(DefFileTest, HostLinesAreTheirLinesCharacterForCharacter) {
    const auto narrow = [](const std::string& utf8) {
        std::string out;
        const auto* at = reinterpret_cast<const std::uint8_t*>(utf8.data());
        std::size_t left = utf8.size();
        while (left != 0) {
            std::int32_t codePoint = 0;
            const std::size_t length = DecodeUtf8(at, left, codePoint);
            char byte = '\xFE';
            for (std::size_t b = 0; b < 256; ++b) {
                if (codePoint == Cp866ToUnicode[b]) byte = static_cast<char>(b);
            }
            out += byte;
            at += length;
            left -= length;
        }
        return out;
    };
    constexpr unsigned seed = 1251;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::vector<std::string> pieces = {"[A]",
                                             "=",
                                             ";",
                                             " ",
                                             "\t",
                                             "\r",
                                             "\n",
                                             "\0",
                                             "K",
                                             "\xFF",
                                             "\x8F",
                                             "\xB0",
                                             "\xD0\x9F",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xC3",
                                             "\xE2\x96\xA0"};
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 700);
    for (int round = 0; round < 300; ++round) {
        std::string text = round % 2 == 0 ? "\xEF\xBB\xBF" : "";
        const std::size_t size = length(random);
        for (std::size_t i = 0; i < size; ++i) text += pieces[pick(random)];
        Open(text);
        const DefEncoding encoding = FindDefEncoding(def_);
        ASSERT_TRUE(SeekFile(def_, 0));
        HostLine host{};
        while (const char* got = ReadDefLine(def_, line_, host, encoding)) {
            ASSERT_LT(std::strlen(host), HostLineSize);
            const std::string expected =
                encoding == DefEncoding::Utf8WithoutMark ? std::string(host) : narrow(host);
            ASSERT_EQ(expected, std::string(got));
        }
    }
}

}  // namespace
}  // namespace varnokt::test
