// Digest lists in the image, as Debian and Ubuntu images carry them: md5sum.txt written by
// md5sum over the tree ("HEX  ./path"), sha256sum.txt by sha256sum -b ("HEX *./path").
// The tree is extracted by xorriso (or 7-Zip from a bridge's UDF tree) and checked there
// by md5sum -c and sha256sum -c, before the edit and after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

struct ListMastering {
    const char* Name;
    // The image from the tree at $T into $I.
    const char* Command;
    bool Udf;  // checked in the UDF tree as well
};

const ListMastering Masterings[] = {
    {"Genisoimage", "genisoimage -quiet -R -J -o \"$I\" \"$T\"", false},
    {"XorrisoAsMkisofs", "xorriso -as mkisofs -quiet -R -J -o \"$I\" \"$T\"", false},
    {"XorrisoNative", "xorriso -outdev \"$I\" -map \"$T\" / -commit", false},
    {"GenisoimageUdf", "genisoimage -quiet -R -J -udf -o \"$I\" \"$T\"", true},
};
void PrintTo(const ListMastering& m, std::ostream* out) {
    *out << m.Name;
}

// Bytes for files that span sectors, one that is shorter after a [Replace].
const std::string Guide = TextPattern("guide", 5000);
const std::string NewGuide = TextPattern("new guide", 2100);
const std::string NewPackage = TextPattern("new package", 300);

// The line of docs/wrong.txt in md5sum.txt is wrong from the start: it stays wrong.
const char* const WrongLine = "0123456789abcdef0123456789abcdef  ./docs/wrong.txt\n";

// The tree, with its lists made over it by md5sum and sha256sum.
void MakeListedTree(const std::string& tree) {
    RunCommand("mkdir -p " + Quote(tree + "/docs") + " " + Quote(tree + "/pool/main") + " " +
               Quote(tree + "/boot"));
    WriteFileText(tree + "/readme.txt", "read me first\n");
    WriteFileText(tree + "/docs/guide.txt", Guide);
    WriteFileText(tree + "/docs/notes.txt", "notes\n");
    WriteFileText(tree + "/docs/wrong.txt", "listed with a wrong digest\n");
    WriteFileText(tree + "/pool/main/a.deb", TextPattern("package a", 9000));
    WriteFileText(tree + "/pool/main/b.deb", TextPattern("package b", 3000));
    WriteFileText(tree + "/boot/noemul.img", TextPattern("boot image", 4096));
    const std::string files =
        "cd " + Quote(tree) +
        " && find . -type f ! -name md5sum.txt ! -name sha256sum.txt ! -name wrong.txt | sort";
    ASSERT_EQ(RunCommand(files + " | xargs md5sum > md5sum.txt").Status, 0);
    ASSERT_EQ(RunCommand(files + " | xargs sha256sum -b > sha256sum.txt").Status, 0);
    ASSERT_EQ(RunCommand("cd " + Quote(tree) + " && sha256sum -b ./docs/wrong.txt >> sha256sum.txt")
                  .Status,
              0);
    WriteFileText(tree + "/md5sum.txt", ReadFileText(tree + "/md5sum.txt") + WrongLine);
}

class ListedImage {
public:
    ListedImage(const char* command, bool udf) : udf_(udf) {
        MakeListedTree(dir_.File("tree"));
        const CommandRun master =
            RunCommand("T=" + Quote(dir_.File("tree")) + " I=" + Quote(Image()) + " && " + command);
        EXPECT_EQ(master.Status, 0) << master.Output;
        WriteFileText(dir_.File("guide.new"), NewGuide);
        WriteFileText(dir_.File("package.new"), NewPackage);
    }
    std::string Image() const { return dir_.File("image.iso"); }

    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    // The tree extracted afresh (the ISO 9660 tree by its Rock Ridge names, or the UDF
    // tree), and what `tool -c list` says inside it.
    CommandRun Check(const std::string& tool, const std::string& list, bool udf = false) {
        const std::string out = dir_.File("out" + std::to_string(++extractions_));
        const std::string extract =
            udf ? "7z x -tudf -y -o" + Quote(out) + " " + Quote(Image()) + " >/dev/null"
                : "xorriso -osirrox on -indev " + Quote(Image()) + " -extract / " + Quote(out) +
                      " 2>/dev/null";
        const CommandRun extracted = RunCommand(extract);
        if (extracted.Status != 0) return extracted;
        return RunCommand("chmod -R u+w " + Quote(out) + " && cd " + Quote(out) + " && " + tool +
                          " --strict -c " + list + " 2>&1");
    }

    // Every line checks but docs/wrong.txt's in md5sum.txt (at `wrong`), in each tree the
    // image has.
    void ExpectListsHold(const std::string& wrong = "./docs/wrong.txt") {
        for (bool udf : {false, true}) {
            if (udf && !udf_) continue;
            SCOPED_TRACE(udf ? "UDF tree" : "ISO 9660 tree");
            const CommandRun md5 = Check("md5sum", "md5sum.txt", udf);
            EXPECT_NE(md5.Status, 0) << md5.Output;
            EXPECT_NE(md5.Output.find(wrong + ": FAILED\n"), std::string::npos) << md5.Output;
            EXPECT_NE(md5.Output.find("WARNING: 1 computed checksum did NOT match"),
                      std::string::npos)
                << md5.Output;
            EXPECT_EQ(md5.Output.find("No such file"), std::string::npos) << md5.Output;
            const CommandRun sha = Check("sha256sum", "sha256sum.txt", udf);
            EXPECT_EQ(sha.Status, 0) << sha.Output;
        }
    }

private:
    TempDir dir_;
    bool udf_;
    int extractions_ = 0;
};

#define REQUIRE_LIST_TOOLS()                                \
    do {                                                    \
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");         \
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage"); \
        VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");           \
        VARNOKT_REQUIRE_TOOL("md5sum", "coreutils");        \
        VARNOKT_REQUIRE_TOOL("sha256sum", "coreutils");     \
    } while (false)

class DigestLists : public ::testing::TestWithParam<ListMastering> {
protected:
    void SetUp() override { REQUIRE_LIST_TOOLS(); }
    ListedImage Mastered() const { return ListedImage(GetParam().Command, GetParam().Udf); }
};

std::string ParamName(const ::testing::TestParamInfo<ListMastering>& info) {
    return info.param.Name;
}

TEST_P(DigestLists, HoldAfterReplaceRemoveAndLinks) {
    ListedImage image = Mastered();
    {
        SCOPED_TRACE("as mastered");
        image.ExpectListsHold();
    }
    const Bytes mastered = ReadFileBytes(image.Image());
    const struct {
        const char* Name;
        std::string Def;
        const char* Md5Line;  // the console line of md5sum.txt
    } edits[] = {
        {"[Replace]", "[Replace]\ndocs/guide.txt = guide.new\npool\\main\\a.deb = package.new\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 2, added: 0, dropped: 0)\n"},
        {"[Remove]", "[Remove]\npool/main/b.deb\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 0, added: 0, dropped: 1)\n"},
        {"[Links]", "[Links]\nreadme.txt = docs/notes.txt\n",
         "*** Digest list md5sum.txt updated (lines rewritten: 1, added: 0, dropped: 0)\n"},
    };
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(edit.Name) + " " + options);
            WriteFileBytes(image.Image(), mastered);
            const ProgramRun run = image.Edit(options + edit.Def);
            ASSERT_EQ(run.Status, 0) << run.Console;
            EXPECT_NE(run.Console.find(edit.Md5Line), std::string::npos) << run.Console;
            EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
            image.ExpectListsHold();
        }
    }
}

// [Add]: each list gets a line for the new files, at its end (both lists end in a line out
// of order), and every line of it checks in each tree the image has.
TEST_P(DigestLists, FollowAddedFiles) {
    // genisoimage's UDF partition ends before its padding: no free run for the files.
    if (GetParam().Udf) GTEST_SKIP() << "no free run inside the UDF partition";
    ListedImage image = Mastered();
    const Bytes mastered = ReadFileBytes(image.Image());
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        WriteFileBytes(image.Image(), mastered);
        const ProgramRun run = image.Edit(std::string(options) +
                                          "[Add]\nks.cfg = package.new\ndocs\\extra.txt = "
                                          "guide.new\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_NE(
            run.Console.find(
                "*** Digest list md5sum.txt updated (lines rewritten: 0, added: 2, dropped: 0)"),
            std::string::npos)
            << run.Console;
        EXPECT_NE(run.Console.find("*** Digest list sha256sum.txt updated (lines rewritten: 0, "
                                   "added: 2, dropped: 0)"),
                  std::string::npos)
            << run.Console;
        image.ExpectListsHold();
        const CommandRun md5 = image.Check("md5sum", "md5sum.txt");
        EXPECT_NE(md5.Output.find("./ks.cfg: OK\n./docs/extra.txt: OK\n"), std::string::npos)
            << md5.Output;
        const CommandRun sha = image.Check("sha256sum", "sha256sum.txt");
        EXPECT_NE(sha.Output.find("./ks.cfg: OK\n./docs/extra.txt: OK\n"), std::string::npos)
            << sha.Output;
    }
}

// The line that was wrong before the edit is left so, with a warning that says so; the
// other list's line of the same file is made true.
TEST_P(DigestLists, ALineWrongBeforeStaysWrongWithItsWarning) {
    ListedImage image = Mastered();
    const ProgramRun run = image.Edit("[Replace]\ndocs/wrong.txt = package.new\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(run.Console.find("*** Warning: Digest list md5sum.txt, line 7: docs/wrong.txt had a "
                               "wrong digest before the edit: left as it is\n"),
              std::string::npos)
        << run.Console;
    EXPECT_NE(
        run.Console.find(
            "*** Digest list sha256sum.txt updated (lines rewritten: 1, added: 0, dropped: 0)"),
        std::string::npos)
        << run.Console;
    EXPECT_EQ(run.Console.find("*** Digest list md5sum.txt updated"), std::string::npos)
        << run.Console;
    image.ExpectListsHold();
}

// [Rename] of a file and a directory (names of the same length, as a UDF tree needs them)
// and [Remove] of a directory: the renamed lines name the files by their new paths, the
// wrong one stays wrong under its new path, the removed directory's lines go.
TEST_P(DigestLists, FollowRenamesAndARemovedDirectory) {
    ListedImage image = Mastered();
    const Bytes mastered = ReadFileBytes(image.Image());
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        WriteFileBytes(image.Image(), mastered);
        const ProgramRun run = image.Edit(std::string(options) +
                                          "[Rename]\nreadme.txt = readme.1st\ndocs\\ = help\n"
                                          "[Remove]\npool\\\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        for (const char* list : {"md5sum.txt", "sha256sum.txt"}) {
            EXPECT_NE(run.Console.find(std::string("*** Digest list ") + list +
                                       " updated (lines rewritten: 4, added: 0, dropped: 2)\n"),
                      std::string::npos)
                << run.Console;
        }
        EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
        image.ExpectListsHold("./help/wrong.txt");
        const CommandRun sha = image.Check("sha256sum", "sha256sum.txt");
        for (const char* line : {"./help/guide.txt: OK\n", "./help/wrong.txt: OK\n",
                                 "./readme.1st: OK\n", "./boot/noemul.img: OK\n"})
            EXPECT_NE(sha.Output.find(line), std::string::npos) << sha.Output;
        EXPECT_EQ(sha.Output.find("pool"), std::string::npos) << sha.Output;
    }
}

// Checksums = No: the lists are left as they are, and the replaced file's lines fail.
TEST_P(DigestLists, AreLeftAloneWithChecksumsNo) {
    ListedImage image = Mastered();
    const ProgramRun run =
        image.Edit("[Options]\nChecksums = No\n[Replace]\ndocs/guide.txt = guide.new\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Digest list"), std::string::npos) << run.Console;
    const CommandRun sha = image.Check("sha256sum", "sha256sum.txt");
    EXPECT_NE(sha.Output.find("./docs/guide.txt: FAILED\n"), std::string::npos) << sha.Output;
    EXPECT_NE(sha.Output.find("WARNING: 1 computed checksum did NOT match"), std::string::npos)
        << sha.Output;
}

INSTANTIATE_TEST_SUITE_P(Mastered, DigestLists, ::testing::ValuesIn(Masterings), ParamName);

// A catalog built in the run with a boot info table in its default boot image: the boot
// image's data changes, and so do its lines.
TEST(DigestListsOfBootImages, HoldAfterABootInfoTableIsWritten) {
    REQUIRE_LIST_TOOLS();
    ListedImage image(
        "genisoimage -quiet -R -J -b boot/noemul.img -no-emul-boot -c boot/boot.cat "
        "-o \"$I\" \"$T\"",
        false);
    const ProgramRun run = image.Edit(
        "[Bootable]\nBootCatalogFileName = boot/boot.cat\nDefaultBootEntry = boot/noemul.img\n"
        "BootInfoTable = Yes\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(run.Console.find(
                  "*** Digest list md5sum.txt updated (lines rewritten: 1, added: 0, dropped: 0)"),
              std::string::npos)
        << run.Console;
    image.ExpectListsHold();
}

// A Debian-like image: md5sum.txt lists every file but itself as "HEX  ./path", sorted in
// the C locale, and fills its one sector nearly to the end; mastered by genisoimage -J -R.
class DebianImage {
public:
    void Master() {
        const std::string tree = dir_.File("tree");
        RunCommand("mkdir -p " + Quote(tree + "/.disk") + " " + Quote(tree + "/isolinux") + " " +
                   Quote(tree + "/pool/main/b/base-files") + " " + Quote(tree + "/install.amd"));
        WriteFileText(tree + "/.disk/info", "Debian GNU/Linux 12 \"Bookworm\" - Official amd64\n");
        WriteFileText(tree + "/README.txt", TextPattern("readme", 3000));
        WriteFileText(tree + "/isolinux/isolinux.cfg", "include menu.cfg\ndefault vesamenu.c32\n");
        WriteFileText(tree + "/isolinux/menu.cfg", TextPattern("menu", 900));
        WriteFileText(tree + "/install.amd/vmlinuz", TextPattern("kernel", 20000));
        WriteFileText(tree + "/pool/main/b/base-files/base-files_12.4_amd64.deb",
                      TextPattern("deb", 7000));
        const std::string list =
            "cd " + Quote(tree) +
            " && find . -type f ! -name md5sum.txt | LC_ALL=C sort | xargs md5sum";
        // Files of names long enough to bring the list to 2040 bytes.
        for (int k = 0;; ++k) {
            const std::size_t size = RunCommand(list).Output.size();
            if (size == 2040) break;
            ASSERT_LE(size, 2040U - 37 - 5);
            // A line is 37 bytes and the name ("padNN" and x's); the last name makes it exact.
            const std::size_t left = 2040 - size - 37;
            const std::size_t name = left <= 60 ? left : std::min<std::size_t>(60, left - 42);
            const std::string number = std::to_string(10 + k);
            WriteFileText(tree + "/pad" + number + std::string(name - 5, 'x'), "pad\n");
        }
        ASSERT_EQ(RunCommand(list + " > md5sum.txt").Status, 0);
        ASSERT_EQ(ReadFileText(tree + "/md5sum.txt").size(), 2040U);
        const CommandRun master =
            RunCommand("genisoimage -quiet -J -R -o " + Quote(Image()) + " " + Quote(tree));
        ASSERT_EQ(master.Status, 0) << master.Output;
        mastered_ = ReadFileBytes(Image());
    }
    std::string Image() const { return dir_.File("debian.iso"); }
    std::string File(const std::string& name) const { return dir_.File(name); }
    const Bytes& Mastered() const { return mastered_; }

    ProgramRun Edit(const std::string& def) {
        WriteFileBytes(Image(), mastered_);
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    // The tree extracted by xorriso: md5sum --strict -c passes for every line, and the
    // list is sorted, as find and sort would make it now. What md5sum said.
    std::string ExpectSortedListHolds() {
        const std::string out = dir_.File("out" + std::to_string(++extractions_));
        EXPECT_EQ(RunCommand("xorriso -osirrox on -indev " + Quote(Image()) + " -extract / " +
                             Quote(out) + " 2>/dev/null && chmod -R u+w " + Quote(out))
                      .Status,
                  0);
        const CommandRun md5 = RunCommand("cd " + Quote(out) + " && md5sum --strict -c md5sum.txt");
        EXPECT_EQ(md5.Status, 0) << md5.Output;
        const std::string listed = Quote(out + ".paths");
        const CommandRun sorted = RunCommand(
            "cd " + Quote(out) + " && cut -c35- md5sum.txt > " + listed + " && LC_ALL=C sort -c " +
            listed + " && find . -type f ! -name md5sum.txt | LC_ALL=C sort | diff - " + listed +
            " 2>&1");
        EXPECT_EQ(sorted.Status, 0) << sorted.Output;
        return md5.Output;
    }

private:
    TempDir dir_;
    Bytes mastered_;
    int extractions_ = 0;
};

// [Add] of a kickstart at the root and a menu beside isolinux.cfg: both lines go into
// their sorted places, the list outgrows its sector and moves.
TEST(DigestListsOfDebianImages, FollowAddedFilesInSortedPlaces) {
    REQUIRE_LIST_TOOLS();
    DebianImage image;
    ASSERT_NO_FATAL_FAILURE(image.Master());
    WriteFileText(image.File("ks.cfg"), "lang en_US.UTF-8\nkeyboard us\n");
    WriteFileText(image.File("extra.cfg"), TextPattern("extra menu", 2500));
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        const ProgramRun run = image.Edit(std::string(options) +
                                          "[Add]\n\\ks.cfg = ks.cfg\n"
                                          "\\isolinux\\extra.cfg = extra.cfg\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_NE(
            run.Console.find(
                "*** Digest list md5sum.txt updated (lines rewritten: 0, added: 2, dropped: 0)"),
            std::string::npos)
            << run.Console;
        EXPECT_EQ(ReadFileBytes(image.Image()).size(), image.Mastered().size());
        const std::string md5 = image.ExpectSortedListHolds();
        EXPECT_NE(md5.find("./isolinux/extra.cfg: OK\n"), std::string::npos) << md5;
        EXPECT_NE(md5.find("./ks.cfg: OK\n"), std::string::npos) << md5;
        const std::string log = ReadFileText(image.File("edit.log"));
        EXPECT_NE(log.find("(moved from sector"), std::string::npos) << log;
    }
}

// [Rename] of a file (a change of letter case only) and of a directory: their lines take
// the new paths and move to the places those sort to.
TEST(DigestListsOfDebianImages, FollowRenamesInSortedPlaces) {
    REQUIRE_LIST_TOOLS();
    DebianImage image;
    ASSERT_NO_FATAL_FAILURE(image.Master());
    for (const char* options : {"", "[Options]\nJournal = No\n"}) {
        SCOPED_TRACE(options);
        const ProgramRun run = image.Edit(std::string(options) +
                                          "[Rename]\n\\README.txt = readme.txt\n"
                                          "isolinux = boot\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_NE(
            run.Console.find(
                "*** Digest list md5sum.txt updated (lines rewritten: 3, added: 0, dropped: 0)"),
            std::string::npos)
            << run.Console;
        EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
        const std::string md5 = image.ExpectSortedListHolds();
        for (const char* line :
             {"./boot/isolinux.cfg: OK\n", "./boot/menu.cfg: OK\n", "./readme.txt: OK\n"})
            EXPECT_NE(md5.find(line), std::string::npos) << md5;
    }
}

}  // namespace
}  // namespace varnokt::test
