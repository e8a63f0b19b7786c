// The digest lists of small images, whole runs in process: which lines a run rewrites,
// drops, leaves and warns about, in each way md5sum and sha256sum write a line.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "edits/Checksums.h"
#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

std::string Hex(const std::uint8_t* digest, std::size_t size) {
    static const char* const Digits = "0123456789abcdef";
    std::string hex;
    for (std::size_t k = 0; k < size; ++k) {
        hex += Digits[digest[k] >> 4];
        hex += Digits[digest[k] & 15];
    }
    return hex;
}

std::string Md5Hex(const std::string& bytes) {
    Md5State s;
    Md5Begin(s);
    Md5Add(s, bytes.data(), bytes.size());
    std::uint8_t digest[16];
    Md5End(s, digest);
    return Hex(digest, sizeof digest);
}

std::string Sha256Hex(const std::string& bytes) {
    Sha256State s;
    Sha256Begin(s);
    Sha256Add(s, bytes.data(), bytes.size());
    std::uint8_t digest[32];
    Sha256End(s, digest);
    return Hex(digest, sizeof digest);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

const std::string OldA = "first file\n";
const std::string NewA = "first file, replaced\n";
const std::string B = "second file\n";
const std::string Big(5000, 'g');

// The data of a file of the image after the run, up to the zeros behind it.
std::string DataAfter(const Bytes& image, const TestImage& layout, const std::string& path) {
    const std::size_t at = std::size_t{layout.ExtentOf(path)} * SectorSize;
    std::string text;
    for (std::size_t k = at; k < image.size() && image[k] != 0; ++k)
        text += static_cast<char>(image[k]);
    return text;
}

TestImage Listed(const std::string& listPath, const std::string& list) {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", OldA)
        .File("B.TXT", B)
        .File("DOCS\\BIG.TXT", Big)
        .File(listPath, list);
}

const std::string ReplaceA = "[Replace]\nA.TXT = a.new\n";

struct ListCase {
    const char* Name;
    const char* ListPath;
    std::string Before;
    std::string Def;
    std::string After;    // the list as the run leaves it
    std::string Console;  // a line the console shows
};

TEST(DigestListsTest, RewritesTheLinesOfChangedFilesInEveryForm) {
    const std::string a = Md5Hex(OldA), b = Md5Hex(B), big = Md5Hex(Big);
    const std::string newA = Md5Hex(NewA);
    const std::string wrong(32, '0');
    const ListCase cases[] = {
        {"two spaces and ./", "MD5SUM.TXT", a + "  ./A.TXT\n" + b + "  ./B.TXT\n", ReplaceA,
         newA + "  ./A.TXT\n" + b + "  ./B.TXT\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 1, added: 0, dropped: 0)\n"},
        {"binary mark, no ./, CR LF, no last line feed", "MD5SUM.TXT",
         b + " *B.TXT\r\n" + a + " *a.txt", ReplaceA, b + " *B.TXT\r\n" + newA + " *a.txt", ""},
        {"upper-case digits stay upper-case", "MD5SUMS", Upper(a) + "  ./A.TXT\n", ReplaceA,
         Upper(newA) + "  ./A.TXT\n",
         "*** Digest list MD5SUMS updated (lines rewritten: 1, added: 0, dropped: 0)"},
        {"comments and other lines kept", "MD5SUM.TXT",
         "# made by hand\n" + a + "  ./A.TXT\nnot a line of digests\n", ReplaceA,
         "# made by hand\n" + newA + "  ./A.TXT\nnot a line of digests\n", ""},
        {"a removed file's line goes", "MD5SUM.TXT",
         a + "  ./A.TXT\n" + big + "  ./DOCS/BIG.TXT\n" + b + "  ./B.TXT",
         "[Remove]\nDOCS\\BIG.TXT\n", a + "  ./A.TXT\n" + b + "  ./B.TXT", "dropped: 1)"},
        {"a relinked name takes its new data's digest", "MD5SUM.TXT", a + "  ./A.TXT\n",
         "[Links]\nA.TXT = B.TXT\n", b + "  ./A.TXT\n", ""},
        {"wrong before: left, with its warning", "MD5SUM.TXT",
         wrong + "  ./A.TXT\n" + b + "  ./B.TXT\n", ReplaceA,
         wrong + "  ./A.TXT\n" + b + "  ./B.TXT\n",
         "*** Warning: Digest list md5sum.txt, line 1: A.TXT had a wrong digest before the edit: "
         "left as it is\n"},
        {"a file no path names: warned, left", "MD5SUM.TXT",
         a + "  ./A.TXT\n" + b + "  ./GONE.TXT\n", ReplaceA,
         newA + "  ./A.TXT\n" + b + "  ./GONE.TXT\n",
         "*** Warning: Digest list md5sum.txt, line 2: GONE.TXT names no file: left as it is\n"},
        {"the list rewritten by the run's own [Replace]: as it left it", "MD5SUM.TXT",
         a + "  ./A.TXT\n", "[Replace]\nA.TXT = a.new\nMD5SUM.TXT = list.new\n",
         wrong + "  ./A.TXT\n", ""},
        {"SHA-256", "SHA256SUMS", Sha256Hex(OldA) + "  A.TXT\n" + Sha256Hex(B) + "  B.TXT\n",
         ReplaceA, Sha256Hex(NewA) + "  A.TXT\n" + Sha256Hex(B) + "  B.TXT\n",
         "*** Digest list SHA256SUMS updated (lines rewritten: 1, added: 0, dropped: 0)\n"},
        {"an MD5 line in a SHA-256 list is no line of it", "SHA256SUMS", a + "  A.TXT\n", ReplaceA,
         a + "  A.TXT\n", ""},
    };
    // Journaled, the image before the run is read from the file; with Journal = No, from
    // the digests taken before the sections.
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        for (const ListCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (*options != '\0' ? ", Journal = No" : ""));
            TempDir dir;
            WriteFileText(dir.File("a.new"), NewA);
            WriteFileText(dir.File("list.new"), wrong + "  ./A.TXT\n");
            const TestImage layout = Listed(c.ListPath, c.Before);
            const RunResult run = RunOnCopy(dir, "run", layout.FileBytes(), options + c.Def);
            ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
            EXPECT_EQ(DataAfter(run.Image, layout, c.ListPath), c.After);
            EXPECT_NE(run.Console.find(c.Console), std::string::npos) << run.Console;
        }
    }
}

// A listed file whose extent lies past the image's end: its line is left, with a warning,
// and the rest of the list is kept true.
TEST(DigestListsTest, AFileThatCannotBeReadKeepsItsLine) {
    const std::string list = Md5Hex(OldA) + "  ./A.TXT\n" + Md5Hex(B) + "  ./B.TXT\n";
    TestImage layout = Listed("MD5SUM.TXT", list);
    const Bytes far = {0x00, 0x00, 0xF0, 0x00, 0x00, 0xF0, 0x00, 0x00};  // both-endian 0xF00000
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        const RecordPlace place = layout.RecordOf(tree, "B.TXT");
        layout.Poke(place.Sector, place.Index + 2, far);
    }
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        WriteFileText(dir.File("a.new"), NewA);
        const RunResult run =
            RunOnCopy(dir, "run", layout.FileBytes(), options + ReplaceA + "[Remove]\nB.TXT\n");
        ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
        EXPECT_NE(run.Console.find("*** Warning: Digest list md5sum.txt, line 2: B.TXT can't be "
                                   "read: left as it is\n"),
                  std::string::npos)
            << run.Console;
        EXPECT_EQ(DataAfter(run.Image, layout, "MD5SUM.TXT"),
                  Md5Hex(NewA) + "  ./A.TXT\n" + Md5Hex(B) + "  ./B.TXT\n");
    }
}

// An edit that changes no listed file rewrites nothing: the image, log and console are
// those of the same edit of an image whose list names no file of it.
TEST(DigestListsTest, AnEditOfOtherFilesLeavesTheListAlone) {
    TempDir dir;
    const std::string list = Md5Hex(OldA) + "  ./A.TXT\n";
    const RunResult run = RunOnCopy(dir, "run", Listed("MD5SUM.TXT", list).FileBytes(),
                                    "[Identification]\nVolumeLabel = EDITED\n[Remove]\nB.TXT\n");
    ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
    EXPECT_EQ(run.Console.find("Digest list"), std::string::npos) << run.Console;
    EXPECT_EQ(run.Log.find("Digest list"), std::string::npos) << run.Log;
}

// The header dump's hook names the lists found, in a few lookups.
TEST(DigestListsTest, TheHeaderDumpIsToldWhichListsTheImageCarries) {
    const struct {
        TestImage Image;
        const char* What;
    } cases[] = {
        {TestImage().Primary().Terminator().File("A.TXT", "a"), nullptr},
        {TestImage().Primary().Terminator().File("MD5SUM.TXT", "x").File("SHA256SU.MS", "x"),
         "md5sum.txt"},
        {TestImage()
             .Primary()
             .Joliet()
             .Terminator()
             .File("md5sum.txt", "x")
             .File("SHA256SUMS", "x"),
         "md5sum.txt, SHA256SUMS"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        c.Image.WriteTo(dir.File("image.iso"));
        File image;
        ASSERT_TRUE(OpenFile(image, dir.File("image.iso").c_str(), OpenMode::ReadBinary));
        ResetRunState();
        ASSERT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
        ASSERT_EQ(ReadVolumes(image, nullptr, RunMode::HeaderDump), ResultCode::Ok);
        const char* what = nullptr;
        const bool carries = CarriesDigestLists(image, what);
        EXPECT_EQ(carries, c.What != nullptr);
        if (c.What != nullptr) {
            EXPECT_STREQ(what, c.What);
        }
        CloseFile(image);
    }
}

// The image with zero sectors inside its volume behind what is laid out: room for [Add].
Bytes Padded(const TestImage& image, std::uint32_t padding) {
    const auto laidOut = static_cast<std::uint32_t>(image.Sectors().size());
    TestImage padded = image;
    padded.Poke(16, 80, Both32(laidOut + padding)).Poke(17, 80, Both32(laidOut + padding));
    Bytes file = padded.FileBytes();
    file.resize(file.size() + std::size_t{padding} * SectorSize, 0);
    return file;
}

// A file of the image after the run, found by the program's own lookup (it may have moved).
std::string FileAfter(const TempDir& dir, const Bytes& bytes, const char* path) {
    WriteFileBytes(dir.File("after.iso"), bytes);
    File image;
    EXPECT_TRUE(OpenFile(image, dir.File("after.iso").c_str(), OpenMode::ReadBinary));
    ResetRunState();
    EXPECT_EQ(FindImageGeometry(image, nullptr), ResultCode::Ok);
    EXPECT_EQ(ReadVolumes(image, nullptr, RunMode::Edit), ResultCode::Ok);
    ResolvedPath resolved;
    std::string text;
    if (ResolvePath(image, path, resolved) == PathResolution::Found) {
        const DirectoryRecord& record = resolved.Either().First;
        const std::size_t at = std::size_t{record.ExtentLocation()} * SectorSize;
        text.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + record.DataLength()));
    }
    CloseFile(image);
    return text;
}

const std::string C = "third file, added\n";
const std::string Extra = "added into a directory\n";

// [Add]: each list that names a file of the new file's directory (or, for a directory
// whose files it does not name, of the nearest one above) gets its line, written as its
// other lines are, in their sorted place or at the end.
TEST(DigestListsTest, AddedFilesGetLinesInTheListsStyle) {
    const std::string a = Md5Hex(OldA), b = Md5Hex(B), big = Md5Hex(Big);
    const std::string c = Md5Hex(C), extra = Md5Hex(Extra);
    // Sorted by path to just under a sector: two more lines take a second one.
    std::string filler;
    for (int k = 0; filler.size() < 1900; ++k) filler += b + "  ./B.TXT\n";
    const struct {
        const char* Name;
        std::string Before;
        std::string Def;
        std::string After;
        const char* Console;
    } cases[] = {
        {"sorted: in their places",
         a + "  ./A.TXT\n" + b + "  ./B.TXT\n" + big + "  ./DOCS/BIG.TXT\n",
         "[Add]\nDOCS\\NEW.TXT = extra.new\nC.TXT = c.new\n",
         a + "  ./A.TXT\n" + b + "  ./B.TXT\n" + c + "  ./C.TXT\n" + big + "  ./DOCS/BIG.TXT\n" +
             extra + "  ./DOCS/NEW.TXT\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 0, added: 2, dropped: 0)\n"},
        {"unsorted: at the end, as the last line writes itself",
         Upper(b) + " *B.TXT\r\n" + Upper(a) + " *A.TXT", "[Add]\nC.TXT = c.new\n",
         Upper(b) + " *B.TXT\r\n" + Upper(a) + " *A.TXT\r\n" + Upper(c) + " *C.TXT\r\n",
         "added: 1,"},
        {"a directory whose files it does not name: the one above", a + "  ./A.TXT\n",
         "[Add]\nEMPTY\\X.TXT = extra.new\n", a + "  ./A.TXT\n" + extra + "  ./EMPTY/X.TXT\n",
         "added: 1,"},
        {"no listed file on the way up: no line", big + "  ./DOCS/BIG.TXT\n",
         "[Add]\nC.TXT = c.new\n", big + "  ./DOCS/BIG.TXT\n", ""},
        {"a removed file's line goes, an added one comes", a + "  ./A.TXT\n" + b + "  ./B.TXT\n",
         "[Remove]\nA.TXT\n[Add]\nC.TXT = c.new\n", b + "  ./B.TXT\n" + c + "  ./C.TXT\n",
         "(lines rewritten: 0, added: 1, dropped: 1)"},
        {"outgrows its sector: moves", a + "  ./A.TXT\n" + filler,
         "[Add]\nC.TXT = c.new\nDOCS\\NEW.TXT = extra.new\n",
         a + "  ./A.TXT\n" + filler + c + "  ./C.TXT\n" + extra + "  ./DOCS/NEW.TXT\n",
         "added: 2,"},
    };
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.Name) + (*options != '\0' ? ", Journal = No" : ""));
            TempDir dir;
            WriteFileText(dir.File("c.new"), C);
            WriteFileText(dir.File("extra.new"), Extra);
            const TestImage layout = Listed("MD5SUM.TXT", k.Before).Dir("EMPTY");
            const RunResult run = RunOnCopy(dir, "run", Padded(layout, 16), options + k.Def);
            ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
            EXPECT_EQ(FileAfter(dir, run.Image, "md5sum.txt"), k.After);
            EXPECT_NE(run.Console.find(k.Console), std::string::npos) << run.Console;
            EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
        }
    }
}

const std::string Inner = "a file of DOCS named as one at the root\n";

// [Rename] and [Remove] of a directory: a line whose file, or a directory above it, was
// renamed takes the new name in that component (in the line's own form), and moves to
// its sorted place in a sorted list; its digest stays as it was unless the data changed
// too; the lines of a removed directory's files go.
TEST(DigestListsTest, LinesFollowRenamesAndRemovedDirectories) {
    const std::string a = Md5Hex(OldA), b = Md5Hex(B), big = Md5Hex(Big);
    const std::string inner = Md5Hex(Inner), extra = Md5Hex(Extra), newA = Md5Hex(NewA);
    const std::string wrong(32, '0');
    const std::string sorted = a + "  ./A.TXT\n" + b + "  ./B.TXT\n" + inner + "  ./DOCS/A.TXT\n" +
                               big + "  ./DOCS/BIG.TXT\n";
    const struct {
        const char* Name;
        std::string Before;
        std::string Def;
        std::string After;
        const char* Console;
    } cases[] = {
        {"a file: to its sorted place; DOCS/A.TXT is another file", sorted,
         "[Rename]\nA.TXT = Z.TXT\n",
         b + "  ./B.TXT\n" + inner + "  ./DOCS/A.TXT\n" + big + "  ./DOCS/BIG.TXT\n" + a +
             "  ./Z.TXT\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 1, added: 0, dropped: 0)\n"},
        {"a directory: every line below it, sorted again", sorted, "[Rename]\nDOCS\\ = A_DOCS\n",
         a + "  ./A.TXT\n" + inner + "  ./A_DOCS/A.TXT\n" + big + "  ./A_DOCS/BIG.TXT\n" + b +
             "  ./B.TXT\n",
         "(lines rewritten: 2, added: 0, dropped: 0)"},
        {"unsorted: in place, as the line writes itself",
         Upper(b) + " *B.TXT\r\n" + Upper(a) + " *a.txt\r\n" + big + " *DOCS/BIG.TXT",
         "[Rename]\nA.TXT = c.txt\ndocs/big.txt = huge.txt\n",
         Upper(b) + " *B.TXT\r\n" + Upper(a) + " *c.txt\r\n" + big + " *DOCS/huge.txt",
         "(lines rewritten: 2, added: 0, dropped: 0)"},
        {"a name beyond ASCII, and the moved last line gets its end",
         a + "  ./A.TXT\n" + b + "  ./B.TXT",
         "[Rename]\nB.TXT = \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt\n",
         a + "  ./A.TXT\n" + b + "  ./\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.txt\n",
         "(lines rewritten: 1,"},
        {"renames in their order: the second by the first one's new name", sorted,
         "[Rename]\nDOCS = MANUAL\nMANUAL\\BIG.TXT = HUGE.TXT\n",
         a + "  ./A.TXT\n" + b + "  ./B.TXT\n" + inner + "  ./MANUAL/A.TXT\n" + big +
             "  ./MANUAL/HUGE.TXT\n",
         "(lines rewritten: 2, added: 0, dropped: 0)"},
        {"a wrong digest follows the name and stays wrong", wrong + "  ./A.TXT\n",
         "[Rename]\nA.TXT = Z.TXT\n", wrong + "  ./Z.TXT\n", "(lines rewritten: 1,"},
        {"replaced, then renamed: the new digest and the new name", a + "  ./A.TXT\n",
         "[Replace]\nA.TXT = a.new\n[Rename]\nA.TXT = Z.TXT\n", newA + "  ./Z.TXT\n",
         "(lines rewritten: 1, added: 0, dropped: 0)"},
        {"a file added into a renamed directory: written as its new lines", sorted,
         "[Rename]\nDOCS = MANUAL\n[Add]\nMANUAL\\NEW.TXT = extra.new\n",
         a + "  ./A.TXT\n" + b + "  ./B.TXT\n" + inner + "  ./MANUAL/A.TXT\n" + big +
             "  ./MANUAL/BIG.TXT\n" + extra + "  ./MANUAL/NEW.TXT\n",
         "(lines rewritten: 2, added: 1, dropped: 0)"},
        {"a removed directory: its lines go", sorted, "[Remove]\nDOCS\\\n",
         a + "  ./A.TXT\n" + b + "  ./B.TXT\n", "(lines rewritten: 0, added: 0, dropped: 2)"},
    };
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(std::string(k.Name) + (*options != '\0' ? ", Journal = No" : ""));
            TempDir dir;
            WriteFileText(dir.File("a.new"), NewA);
            WriteFileText(dir.File("extra.new"), Extra);
            const TestImage layout = Listed("MD5SUM.TXT", k.Before).File("DOCS\\A.TXT", Inner);
            // UTF-8, with its mark: the new names as they stand.
            const RunResult run = RunOnCopy(dir, "run", Padded(layout, 16),
                                            std::string("\xef\xbb\xbf") + options + k.Def);
            ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
            EXPECT_EQ(FileAfter(dir, run.Image, "md5sum.txt"), k.After);
            EXPECT_NE(run.Console.find(k.Console), std::string::npos) << run.Console;
            EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
        }
    }
}

// Every line about the lists stands in the manual, its list, line, path and counts as
// the manual names them.
TEST(DigestListsTest, TheManualQuotesEveryLine) {
    TempDir dir;
    WriteFileText(dir.File("a.new"), NewA);
    const std::string list = std::string(32, '0') + "  ./A.TXT\n" + Md5Hex(B) + "  ./B.TXT\n" +
                             Md5Hex(Big) + "  ./DOCS/BIG.TXT\n" + Md5Hex(B) + "  ./GONE.TXT\n";
    const RunResult run = RunOnCopy(dir, "run", Listed("MD5SUM.TXT", list).FileBytes(),
                                    "[Replace]\nA.TXT = a.new\n[Links]\nB.TXT = A.TXT\n"
                                    "[Remove]\nDOCS\\BIG.TXT\n");
    ASSERT_EQ(run.Code, ResultCode::Ok) << run.Console;
    std::string manual = ReadFileText(std::string(VARNOKT_SOURCE_DIR) + "/man/varnokt.1");
    for (const std::string escape : {"\\fI", "\\fP"}) {
        for (auto at = manual.find(escape); at != std::string::npos; at = manual.find(escape, at))
            manual.erase(at, escape.size());
    }
    const std::pair<const char*, const char*> variables[] = {
        {"list md5sum\\.txt", "list list"},
        {"line [0-9]+: [A-Z./]+", "line n: path"},
        {"rewritten: [0-9]+, added: [0-9]+, dropped: [0-9]+", "rewritten: n, added: k, dropped: m"},
    };
    int lines = 0;
    for (const std::string& text : {run.Console, run.Log}) {
        std::size_t from = 0;
        for (auto end = text.find('\n'); end != std::string::npos;
             from = end + 1, end = text.find('\n', from)) {
            std::string line = text.substr(from, end - from);
            if (line.find("Digest list") == std::string::npos) continue;
            ++lines;
            for (const auto& [pattern, name] : variables)
                line = std::regex_replace(line, std::regex(pattern), name);
            EXPECT_NE(manual.find(line + "\n"), std::string::npos) << line;
        }
    }
    // The warnings of A.TXT and GONE.TXT and the list's line, on the console and in the log.
    EXPECT_EQ(lines, 6) << run.Console << run.Log;
}

}  // namespace
}  // namespace varnokt::test
