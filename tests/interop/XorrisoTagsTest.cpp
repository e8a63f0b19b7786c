// xorriso's MD5 tags and per-file MD5s over an edit: images that xorriso mastered with
// "-md5 on" (natively, which puts the session at block 32 behind a relocated superblock,
// and as mkisofs, one session at block 0; with and without Joliet; with two sessions)
// pass xorriso's own checks before the edit and after each kind of edit, journaled and
// with Journal = No; a sum that was wrong before stays wrong, with its warning;
// Checksums = No leaves every tag alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/Peers.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

struct TaggedImage {
    const char* Name;
    const char* Commands;  // shell commands in the test's folder, making image.iso from tree
};
const TaggedImage Images[] = {
    {"Native", "xorriso -md5 on -outdev image.iso -map tree /"},
    {"NativeJoliet", "xorriso -md5 on -joliet on -outdev image.iso -map tree /"},
    {"AsMkisofs", "xorriso -as mkisofs --md5 -R -o image.iso tree"},
    {"AsMkisofsJoliet", "xorriso -as mkisofs --md5 -R -J -o image.iso tree"},
    {"TwoSessions",
     "xorriso -md5 on -outdev image.iso -map tree / && "
     "xorriso -md5 on -dev image.iso -map more /more"},
};

struct Edit {
    const char* Name;
    const char* Def;
    bool ChangesFile;  // a file's data or record: its MD5 in the array is rewritten
};
const char* const NoJournal = "[Options]\nJournal = No\n";
const char* const JournalOptions[] = {"", NoJournal};

const Edit Edits[] = {
    {"label", "[Identification]\nVolumeLabel = EDITED\n", false},
    {"replace", "[Replace]\nA.BIN = new.bin\n", true},
    // Same length, in place: only the data's sum shows the change.
    {"replace in place", "[Replace]\nC.TXT = same.txt\n", true},
    {"remove", "[Remove]\nC.TXT\n", false},
    {"links", "[Links]\nC.TXT = A.BIN\n", true},
    // A renamed record keeps its attributes, the index of its MD5 among them.
    {"rename", "[Rename]\nC.TXT = renamed.txt\nSUB = moved\n", false},
    {"remove a directory", "[Remove]\nSUB\\\n", false},
    // A new file has no MD5 in the array: xorriso checks none for it.
    {"add", "[Add]\nE.TXT = new.bin\nSUB\\F.TXT = same.txt\n", false},
};

// xorriso's check of the session and its tags, and of every file's MD5 in the tree.
std::string Check(const std::string& image) {
    return RunCommand("xorriso -md5 on -indev " + Quote(image) +
                      " -check_md5 FAILURE -- -check_md5_r FAILURE / -- 2>&1")
        .Output;
}
Bytes Block(const Bytes& image, std::int64_t block) {
    const auto start = image.begin() + static_cast<std::ptrdiff_t>(block) * 2048;
    return Bytes(start, start + 2048);
}

bool Passes(const std::string& report) {
    return report.find("Ok, session data match recorded md5.") != std::string::npos &&
           report.find("File contents and their MD5 checksums match.") != std::string::npos &&
           report.find("FAILURE") == std::string::npos &&
           report.find("mismatch") == std::string::npos;
}

class XorrisoTags : public ::testing::TestWithParam<TaggedImage> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        RunCommand("mkdir -p " + Quote(dir_.File("tree/sub")) + " " + Quote(dir_.File("more")));
        WriteFileText(dir_.File("tree/a.bin"), TextPattern("first file", 300000));
        WriteFileText(dir_.File("tree/c.txt"), "third file\n");
        WriteFileText(dir_.File("tree/sub/b.txt"), "second file\n");
        WriteFileText(dir_.File("more/d.txt"), TextPattern("a later session", 70000));
        WriteFileText(dir_.File("new.bin"), TextPattern("replaced", 5000));
        WriteFileText(dir_.File("same.txt"), "THIRD FILE\n");
        const CommandRun master =
            RunCommand("cd " + Quote(dir_.Path()) + " && (" + GetParam().Commands + ") 2>&1");
        ASSERT_EQ(master.Status, 0) << master.Output;
        original_ = ReadFileBytes(Image());
        const std::string before = Check(Image());
        ASSERT_TRUE(Passes(before)) << before;
    }
    std::string Image() const { return dir_.File("image.iso"); }
    ProgramRun Run(const std::string& def) {
        WriteFileBytes(Image(), original_);
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }
    // The byte at a block of the image changed, as damage before any edit.
    void Damage(std::int64_t block, std::size_t at) {
        original_.at(static_cast<std::size_t>(block) * 2048 + at) ^= 0x20;
    }
    std::int64_t TagBlock(const char* id) const {
        for (std::size_t b = 0; b * 2048 < original_.size(); ++b) {
            const std::string start(original_.begin() + static_cast<std::ptrdiff_t>(b * 2048),
                                    original_.begin() + static_cast<std::ptrdiff_t>(b * 2048 + 64));
            if (start.rfind(id, 0) == 0) return static_cast<std::int64_t>(b);
        }
        return -1;
    }

    // Each kind of edit, with the options given: the tags and the file's sum rewritten,
    // no warning, and xorriso's checks pass.
    void ExpectEveryEditPasses(const char* options) {
        for (const Edit& edit : Edits) {
            SCOPED_TRACE(edit.Name);
            const ProgramRun run = Run(std::string(edit.Def) + options);
            EXPECT_EQ(run.Status, 0) << run.Console;
            EXPECT_NE(run.Console.find("*** xorriso MD5 tags updated ("), std::string::npos)
                << run.Console;
            EXPECT_NE(run.Console.find(edit.ChangesFile ? ", 1 file, " : ", 0 files, "),
                      std::string::npos)
                << run.Console;
            EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
            EXPECT_NE(ReadProgramText(dir_.File("edit.log")).find("*** xorriso MD5 tags updated ("),
                      std::string::npos);
            const std::string after = Check(Image());
            EXPECT_TRUE(Passes(after)) << after;
        }
    }

    TempDir dir_;
    Bytes original_;
};

TEST_P(XorrisoTags, PassTheirChecksAfterEveryEdit) {
    ExpectEveryEditPasses("");
}

// Without the journal the sections write the image itself: the tags are read and the
// files summed before them, and rewritten after them all the same.
TEST_P(XorrisoTags, PassTheirChecksAfterEveryEditWithoutTheJournal) {
    ExpectEveryEditPasses(NoJournal);
}

TEST_P(XorrisoTags, ChecksumsNoLeavesThemToFail) {
    const ProgramRun run =
        Run("[Identification]\nVolumeLabel = EDITED\n[Options]\nChecksums = No\n");
    EXPECT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("xorriso MD5"), std::string::npos) << run.Console;
    const std::string after = Check(Image());
    EXPECT_NE(after.find("Checksum mismatch"), std::string::npos) << after;
}

// A file's data damaged before the edit: the session tag and the session's sum in the
// array did not hold, so they stay wrong and are named; the tags of the blocks before
// the damage are rewritten. Journaled and not.
TEST_P(XorrisoTags, DamageFromBeforeIsNotHidden) {
    const std::int64_t session = TagBlock("libisofs_checksum_tag_v1");
    ASSERT_GT(session, 0);
    Damage(session - 3, 100);  // inside A.BIN's data or the later session's file
    WriteFileText(dir_.File("c.new"), "new text\n");
    for (const char* options : JournalOptions) {
        SCOPED_TRACE(options);
        const ProgramRun run = Run(std::string("[Replace]\nC.TXT = c.new\n") + options);
        EXPECT_EQ(run.Status, 0) << run.Console;
        const std::string warning = "*** Warning: xorriso MD5 session tag at block " +
                                    std::to_string(session) +
                                    " did not match the image before the edit: the image was "
                                    "damaged before it, and the sum is left as it was\n";
        EXPECT_NE(run.Console.find(warning), std::string::npos) << run.Console;
        EXPECT_NE(run.Console.find("*** Warning: xorriso MD5 session sum in the checksum array"),
                  std::string::npos)
            << run.Console;
        EXPECT_NE(run.Console.find("*** xorriso MD5 tags updated ("), std::string::npos)
            << run.Console;
        EXPECT_NE(ReadProgramText(dir_.File("edit.log")).find(warning), std::string::npos);
        EXPECT_EQ(Block(ReadFileBytes(Image()), session), Block(original_, session));
        // xorriso checks the last session: with two, the damage lies in the first one.
        const std::string after = Check(Image());
        if (std::string(GetParam().Name) != "TwoSessions") {
            EXPECT_FALSE(Passes(after)) << after;
        }
    }
}

// A.BIN's data damaged before it is replaced: its entry in the array did not match, so
// it is named and left, and xorriso still finds the file's sum wrong. Journaled and not.
TEST_P(XorrisoTags, AFileDamagedBeforeKeepsItsWrongSum) {
    const std::int64_t data = TagBlock("first file 0\n");
    ASSERT_GT(data, 0);
    Damage(data + 1, 10);
    for (const char* options : JournalOptions) {
        SCOPED_TRACE(options);
        const ProgramRun run = Run(std::string("[Replace]\nA.BIN = new.bin\n") + options);
        EXPECT_EQ(run.Status, 0) << run.Console;
        EXPECT_NE(run.Console.find("*** Warning: xorriso MD5 of file A.BIN (entry "),
                  std::string::npos)
            << run.Console;
        EXPECT_NE(run.Console.find(" of the checksum array) did not match the image before the "
                                   "edit: the image was damaged before it, and the sum is left "
                                   "as it was\n"),
                  std::string::npos)
            << run.Console;
        EXPECT_NE(run.Console.find(", 0 files, "), std::string::npos) << run.Console;
        const std::string after = Check(Image());
        EXPECT_FALSE(Passes(after)) << after;
    }
}

// A tag whose own MD5 (self) fails, and one whose text is not a tag's: each is named and
// left as it is, and so is the session tag whose range holds it; the tags of the blocks
// before it (the label's) are still rewritten.
TEST_P(XorrisoTags, DamagedAndMalformedTagsAreLeftAlone) {
    const std::int64_t tree = TagBlock("libisofs_tree_checksum_tag_v1");
    ASSERT_GT(tree, 0);
    const std::string line(original_.begin() + tree * 2048, original_.begin() + tree * 2048 + 200);
    const std::size_t sum = line.find(" md5=") + 5;
    struct Case {
        const char* Name;
        std::size_t At;  // a byte of the tag's line, made another
        std::uint8_t Byte;
        const char* Says;
    } const cases[] = {
        {"its own sum", sum, static_cast<std::uint8_t>(line[sum] == '0' ? '1' : '0'),
         " did not match the image before the edit"},
        {"its text", 29, 'X', " is malformed: left as it is\n"},  // the blank before "pos="
    };
    const Bytes undamaged = original_;
    for (const Case& c : cases) {
        for (const char* options : JournalOptions) {
            SCOPED_TRACE(std::string(c.Name) + " " + options);
            original_ = undamaged;
            original_.at(static_cast<std::size_t>(tree) * 2048 + c.At) = c.Byte;
            const ProgramRun run = Run(
                std::string("[Identification]\nVolumeLabel = EDITED\n[Remove]\nC.TXT\n") + options);
            EXPECT_EQ(run.Status, 0) << run.Console;
            EXPECT_NE(run.Console.find("*** Warning: xorriso MD5 tree tag at block " +
                                       std::to_string(tree) + c.Says),
                      std::string::npos)
                << run.Console;
            EXPECT_NE(run.Console.find("*** Warning: xorriso MD5 session tag at block "),
                      std::string::npos)
                << run.Console;
            EXPECT_EQ(Block(ReadFileBytes(Image()), tree), Block(original_, tree));
            EXPECT_NE(run.Console.find("*** xorriso MD5 tags updated ("), std::string::npos)
                << run.Console;
        }
    }
}

std::string ImageName(const ::testing::TestParamInfo<TaggedImage>& image) {
    return image.param.Name;
}
INSTANTIATE_TEST_SUITE_P(Images, XorrisoTags, ::testing::ValuesIn(Images), ImageName);

}  // namespace
}  // namespace varnokt::test
