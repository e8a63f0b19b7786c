// DEF files in every encoding a user's editor saves, through the built program: host
// paths keep every character of the text (UTF-8 on this system), a UTF-16 file is named
// as such, and a flood of warnings of one kind is cut to a hundred lines and a count.
// The Windows build's host paths are run in Win32PathTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

const std::string Banner = "Varnokt v0.14 (Win32)\n";
const std::string Bom = "\xEF\xBB\xBF";
// данные/новый файл.txt, in UTF-8 and in code page 866.
const std::string CyrillicUtf8 =
    "\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5/\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x8B\xD0\xB9 "
    "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";
const std::string Cyrillic866 =
    "\xA4\xA0\xAD\xAD\xEB\xA5/\xAD\xAE\xA2\xEB\xA9 \xE4\xA0\xA9\xAB.txt";
// café €.txt: two characters that code page 866 lacks.
const std::string LatinUtf8 = "caf\xC3\xA9 \xE2\x82\xAC.txt";
const std::string LooksLikeUtf8 =
    "*** Warning: DEF file looks like UTF-8, but is read as code page 866 (its host paths as "
    "UTF-8): a UTF-8 byte-order mark at its start makes it read as UTF-8\n\n";
const std::string Lacks =
    "*** Warning: DEF file holds characters that code page 866 lacks: read as byte 254\n\n";

class DefEncodingTest : public ::testing::Test {
protected:
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Def() const { return dir_.File("edit.def"); }
    std::string Log() const { return dir_.File("edit.log"); }

    ProgramRun Run(const std::string& defBytes) {
        WriteFileText(Def(), defBytes);
        ProgramRun run = RunProgram({Image(), Def(), Log()});
        EXPECT_EQ(run.Console.rfind(Banner, 0), 0u) << run.Console;
        run.Console = WithoutAuthorship(run.Console);
        return run;
    }

    TempDir dir_;
};

// A host path with letters beyond ASCII opens from every encoding the manual names: the
// DEF text's characters, as the system spells its paths. The image side stays code page
// 866, as the log's line of the entry shows.
TEST_F(DefEncodingTest, HostPathsKeepEveryCharacterOfTheDefText) {
    const TestImage layout = TestImage().Primary().Joliet().Terminator().File("README.TXT", "old");
    std::filesystem::create_directory(
        dir_.File("\xD0\xB4\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5"));
    WriteFileText(dir_.File(CyrillicUtf8), "new content");
    WriteFileText(dir_.File(LatinUtf8), "new content");
    struct Case {
        const char* Name;
        std::string Def;
        std::string Logged;  // the host file as the log quotes the entry
        std::string Warnings;
    };
    const Case cases[] = {
        {"UTF-8 with the mark", Bom + "[Replace]\r\nREADME.TXT = " + CyrillicUtf8 + " ; note\r\n",
         Cyrillic866, ""},
        {"code page 866", "[Replace]\nREADME.TXT = " + Cyrillic866 + "\n", Cyrillic866, ""},
        {"UTF-8 without the mark", "[Replace]\nREADME.TXT = " + CyrillicUtf8 + "\n", CyrillicUtf8,
         LooksLikeUtf8},
        // No warning: the host path has them all.
        {"characters that code page 866 lacks", Bom + "[Replace]\nREADME.TXT = " + LatinUtf8 + "\n",
         "caf\xFE \xFE.txt", ""},
        {"an absolute path", Bom + "[Replace]\nREADME.TXT=" + dir_.File(LatinUtf8) + "\n",
         dir_.File("caf\xFE \xFE.txt"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        layout.WriteTo(Image());
        const ProgramRun run = Run(c.Def);
        EXPECT_EQ(run.Status, 0) << run.Console;
        EXPECT_EQ(run.Console, Banner + "\n" + c.Warnings + "All OK.\n");
        const Bytes after = ReadFileBytes(Image());
        const std::size_t at = std::size_t{layout.ExtentOf("README.TXT")} * 2048;
        EXPECT_EQ(std::string(after.begin() + at, after.begin() + at + 12),
                  std::string("new content") + '\0');
        EXPECT_NE(ReadProgramText(Log()).find("Replace file 'README.TXT' with '" + c.Logged + "'"),
                  std::string::npos)
            << ReadProgramText(Log());
    }
    // A character lost in the image path is still named.
    layout.WriteTo(Image());
    const ProgramRun lost = Run(Bom + "[Replace]\nCAF\xC3\x89.TXT = " + LatinUtf8 + "\n");
    EXPECT_EQ(lost.Status, 17);
    EXPECT_EQ(lost.Console.rfind(Banner + "\n" + Lacks, 0), 0u) << lost.Console;
}

std::string Utf16(const std::string& ascii, bool bigEndian, bool mark) {
    std::string text;
    if (mark) text = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
        text += bigEndian ? std::string(1, '\0') + c : std::string(1, c) + '\0';
    }
    return text;
}

// Notepad's "Unicode": a warning that names the encoding and the ones that are read,
// then the broken DEF file's closing message; nothing is edited.
TEST_F(DefEncodingTest, Utf16DefFilesAreNamed) {
    const std::string text = "[Identification]\r\nVolumeLabel = NEVER\r\n";
    // "; Правка" first, without the mark: its letters have no zero byte.
    const std::string commentLe =
        std::string(";\0 \0\x1F\x04\x40\x04\x30\x04\x32\x04\x3A\x04\x30\x04\r\0\n\0", 20) +
        Utf16(text, false, false);
    struct Case {
        const char* Name;
        std::string Def;
        const char* Order;
    };
    const Case cases[] = {
        {"little-endian with the mark", Utf16(text, false, true), "LE"},
        {"little-endian without it", Utf16(text, false, false), "LE"},
        {"big-endian with the mark", Utf16(text, true, true), "BE"},
        {"big-endian without it", Utf16(text, true, false), "BE"},
        {"a Cyrillic comment first", commentLe, "LE"},
    };
    const TestImage layout = TestImage().Primary().Joliet().Terminator();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        layout.WriteTo(Image());
        const Bytes before = ReadFileBytes(Image());
        const ProgramRun run = Run(c.Def);
        const std::string warning = std::string("*** Warning: DEF file is UTF-16 ") + c.Order +
                                    " text, which is not read: save it as UTF-8 or as code "
                                    "page 866\n\n";
        EXPECT_EQ(run.Status, 11);
        EXPECT_EQ(run.Console,
                  Banner + "\n" + warning + "Error: Broken DEF file " + UpperCased(Def()) + "\n");
        EXPECT_NE(ReadProgramText(Log()).find(warning), std::string::npos);
        EXPECT_EQ(ReadFileBytes(Image()), before);
    }
}

// Every kind of warning (one message text) stops after 100 lines; one line after them
// counts the rest of each kind that was cut. The edit is that of the file without them.
TEST_F(DefEncodingTest, WarningsOfOneKindStopAfterAHundredLines) {
    const auto repeatedKey = [](unsigned line) {
        return "*** Warning: Key VolumeLabel repeated in line " + std::to_string(line) +
               " of [Identification] section of DEF file, passed over\n\n";
    };
    const auto unknownKey = [](unsigned k) {
        return "*** Warning: Unknown key Key" + std::to_string(k) +
               " in [Identification] section of DEF file, passed over\n\n";
    };
    struct Case {
        const char* Name;
        unsigned Repeated;  // lines that repeat the key
        unsigned Unknown;   // unknown keys, one after each of the first repeated lines
        std::string Counts;
    };
    const Case cases[] = {
        {"100 of each: all shown", 100, 100, ""},
        {"101: the last one counted", 101, 0,
         "*** Warning: Repeated keys in DEF file: 1 more not shown\n\n"},
        {"300,000 repeated keys and 150 unknown ones", 300000, 150,
         "*** Warning: Unknown keys in DEF file: 50 more not shown\n\n"
         "*** Warning: Repeated keys in DEF file: 299900 more not shown\n\n"},
    };
    const TestImage layout = TestImage().Primary().Joliet().Terminator();
    layout.WriteTo(Image());
    const ProgramRun clean = Run("[Identification]\nVolumeLabel = FIRST\n");
    ASSERT_EQ(clean.Status, 0) << clean.Console;
    const Bytes cleanImage = ReadFileBytes(Image());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string def = "[Identification]\nVolumeLabel = FIRST\n";
        std::string shown;
        unsigned line = 2;
        for (unsigned k = 0; k < std::max(c.Repeated, c.Unknown); ++k) {
            if (k < c.Repeated) {
                def += "VolumeLabel = LATER\n";
                ++line;
                if (k < 100) shown += repeatedKey(line);
            }
            if (k < c.Unknown) {
                def += "Key" + std::to_string(k) + " = x\n";
                if (k < 100) shown += unknownKey(k);
                ++line;
            }
        }
        layout.WriteTo(Image());
        const ProgramRun run = Run(def);
        EXPECT_EQ(run.Status, 0);
        EXPECT_EQ(run.Console, Banner + "\n" + shown + c.Counts + "All OK.\n");
        EXPECT_NE(ReadProgramText(Log()).find(shown + c.Counts), std::string::npos);
        EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), cleanImage), "");
    }
}

}  // namespace
}  // namespace varnokt::test
