// The program end to end: the built binary on small images, comparing console text,
// exit status, log and image bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// Run anchors this text at the very start of the console output, and the expected texts are built
// as Banner plus the rest. A changed version line therefore needs its edit only here.
const std::string Banner = "Varnokt v0.14 (Win32)\n";
const std::string Usage =
    "Usage: Varnokt.Exe <ISO file> <DEF file> [<LOG file>]\n"
    "    or Varnokt.Exe <ISO file> HdrDump <LOG file>\n";

// The size test comes first because a text shorter than the ending would make the unsigned
// subtraction wrap, and compare would then throw out_of_range instead of returning false.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The same cases run the Windows build under wine (label wine).
class RunTest : public ::testing::Test {
protected:
    // Only a run against the Windows program depends on those tools. Where Win32Program() is null,
    // the requirement is not evaluated at all.
    void SetUp() override {
        if (Win32Program() != nullptr) VARNOKT_REQUIRE_WIN32_TOOLS();
    }

    // The path helpers only name places inside the test's own directory. Nothing exists there
    // until a test calls Put or writes the file itself, and several cases rely on that absence.
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Def() const { return dir_.File("edit.def"); }
    // Upper case, as the Windows build once created the log under its upper-cased path.
    std::string LogPath() const { return dir_.File("RUN.LOG"); }

    // Returns the bytes read back from disk, so later comparisons use what the program really
    // found there and not what the builder meant to write. A call replaces the previous image,
    // which the loops use to start a case from an unedited one.
    Bytes Put(const TestImage& image) {
        image.WriteTo(Image());
        return ReadFileBytes(Image());
    }
    // Runs the built program. The banner check uses rfind with position 0, which matches only at
    // the start, and it does not end the test, so the caller's own checks still report. The banner
    // is checked on the raw text, before WithoutAuthorship filters it, and the expected texts are
    // written for the filtered form.
    ProgramRun Run(const std::vector<std::string>& args, const std::string& input = "") {
        ProgramRun run = RunProgram(args, input);
        EXPECT_EQ(run.Console.rfind(Banner, 0), 0u) << run.Console;
        run.Console = WithoutAuthorship(run.Console);
        return run;
    }

    // googletest builds a new fixture object for each test, so tests share no files. Cases looped
    // inside one test do share this directory and have to clear or overwrite what the previous
    // case left.
    TempDir dir_;
};

// The small base image: the primary descriptor in sector 16, Joliet in 17, the terminator in 18,
// and one file of 5 bytes. It is returned by value, so a test can chain more parts onto it without
// touching other tests.
TestImage Pjt() {
    return TestImage().Primary().Joliet().Terminator().File("README.TXT", "hello");
}

TEST_F(RunTest, WrongArgumentCountsPrintTheUsage) {
    // The program takes two or three arguments, so 0, 1 and 4 are the counts just outside that
    // range.
    const std::vector<std::vector<std::string>> counts = {
        {}, {Image()}, {Image(), Def(), LogPath(), "extra"}};
    // With a real image in place, the case of one argument cannot fail over a missing file. The
    // count alone must lead to the usage text.
    Put(Pjt());
    for (const auto& args : counts) {
        SCOPED_TRACE(args.size());
        const ProgramRun run = Run(args);
        EXPECT_EQ(run.Status, 1);
        // No blank line stands between banner and usage here. The program prints that line once it
        // has read the image, so its absence shows that the count was judged first.
        EXPECT_EQ(run.Console, Banner + Usage);
        EXPECT_FALSE(FileExists(LogPath())) << "no file is created";
    }
}

TEST_F(RunTest, HeaderDump) {
    // Kept to prove that a header dump, with or without a log argument, leaves the image as it
    // was.
    const Bytes image = Put(Pjt());
    // The keyword is in lower case here and padded with blanks further down, so the program has to
    // match it without regard to case or surrounding blanks.
    ProgramRun run = Run({Image(), "hdrdump", LogPath()});
    // A successful header dump ends with 10, while a successful edit ends with 0. Both print the
    // same closing line.
    EXPECT_EQ(run.Status, 10);
    EXPECT_EQ(run.Console, Banner + "\nAll OK.\n");
    EXPECT_EQ(ReadFileBytes(Image()), image);
    const std::string log = ReadProgramText(LogPath());
    // The offset in the log is that of sector 16: 16 * 2048 = 32768 = 8000h. Matching at position
    // 0 also shows that nothing is logged before this line.
    EXPECT_EQ(
        log.rfind("\n*** ISO volume descriptors found at offset 00008000h (2048 bytes/sector)\n\n"
                  "*** Reading Volume Descriptors:\n\n"
                  "- Volume Descriptor for Short File Names (Generic ISO9660) -\n",
                  0),
        0u);
    EXPECT_NE(log.find("- Volume Descriptor for Long File Names (Joliet) -\n"), std::string::npos);
    // The terminator is the last descriptor reported. Its first 7 bytes hold type, identifier and
    // version, and 2048 - 7 = 2041 bytes of zeros follow from offset 7.
    EXPECT_TRUE(EndsWith(log, "\n                        ??? [+0007h]: 2041 zeros\n\n")) << log;

    // Without a log file the header dump is a usage error, after the image was read.
    run = Run({Image(), " HdrDump "});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Console, Banner + "\n" + Usage);
    EXPECT_EQ(ReadFileBytes(Image()), image);
}

TEST_F(RunTest, HeaderDumpOpensTheImageReadOnly) {
    const Bytes image = Put(Pjt());
    // The other user needs write permission on the directory to create the log there. The image
    // itself is made readable only.
    chmod(dir_.Path().c_str(), 0777);
    chmod(Image().c_str(), 0444);
    // The run goes through another user because root ignores file modes: started by root, the
    // program could open a read-only image for writing and the test would prove nothing.
    const ProgramRun run = RunProgramAsNobody({Image(), "HdrDump", LogPath()}, dir_);
    EXPECT_EQ(run.Status, 10) << run.Console;
    EXPECT_EQ(ReadFileBytes(Image()), image);
    // Edit mode needs to write.
    WriteFileText(Def(), "[Other]\n");
    // The definition file stays readable to the other user, so status 2, the one for an image that
    // cannot be opened, can only come from the image's missing write permission.
    chmod(Def().c_str(), 0444);
    const ProgramRun edit = RunProgramAsNobody({Image(), Def()}, dir_);
    EXPECT_EQ(edit.Status, 2) << edit.Console;
}

TEST_F(RunTest, FailuresBeforeAnyEditLeaveTheImageAlone) {
    struct Case {
        const char* Name;
        // Written to disk only when MissingDef is false, so an empty text together with false
        // gives a file of zero bytes, which is a different failure (11) from no file (3).
        std::string DefText;  // none when empty and MissingDef
        bool MissingDef;
        int Status;
        std::string Message;
    };
    // The statuses separate two failures: 3 when the definition file cannot be opened, 11 when it
    // opens but has no usable start. In the fourth case a valid header does follow, yet the entry
    // in front of it already makes the file broken.
    const Case cases[] = {
        {"definition file missing", "", true, 3,
         "Error: Can't open DEF file " + UpperCased(Def()) + "\n"},
        {"empty definition file", "", false, 11,
         "Error: Broken DEF file " + UpperCased(Def()) + "\n"},
        {"only comments and blanks", "; nothing\n\n   \t\n", false, 11,
         "Error: Broken DEF file " + UpperCased(Def()) + "\n"},
        {"an entry before the first header", "VolumeLabel = X\n[Identification]\n", false, 11,
         "Error: Broken DEF file " + UpperCased(Def()) + "\n"},
        {"a directory", "", true, 3, "Error: Can't open DEF file " + UpperCased(Def()) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes image = Put(Pjt());
        // Removes a file as well as an empty directory and does not fail when nothing is there, so
        // this one call clears whatever the previous case left under the name.
        std::filesystem::remove(Def());
        if (!c.MissingDef) WriteFileText(Def(), c.DefText);
        // The directory case shares its status and MissingDef with the first case, so only the
        // name tells them apart. The conversion to std::string makes this a comparison of text,
        // not of two pointers.
        if (c.Status == 3 && std::string(c.Name) == "a directory") {
            std::filesystem::create_directory(Def());
        }
        const ProgramRun run = Run({Image(), Def(), LogPath()});
        EXPECT_EQ(run.Status, c.Status);
        // The blank line after the banner shows that the image had been read before the definition
        // file was refused.
        EXPECT_EQ(run.Console, Banner + "\n" + c.Message);
        EXPECT_EQ(ReadFileBytes(Image()), image);
        // The log already holds what the reading steps wrote.
        EXPECT_NE(ReadProgramText(LogPath()).find("- Volume Descriptors Terminator -"),
                  std::string::npos);
        std::filesystem::remove(Def());
    }
}

TEST_F(RunTest, ImageAndLogThatCannotBeOpened) {
    // The closing message quotes the path upper-cased and trimmed; no log is created.
    ProgramRun run = Run({"  " + dir_.File("missing.iso") + "\t", Def(), LogPath()});
    EXPECT_EQ(run.Status, 2);
    EXPECT_EQ(run.Console, Banner + "Error: Can't open ISO image file " +
                               UpperCased(dir_.File("missing.iso")) + "\n");
    // The log is created only after the image has opened. A mistyped image path therefore leaves
    // no empty log behind.
    EXPECT_FALSE(FileExists(LogPath()));

    const Bytes image = Put(Pjt());
    WriteFileText(Def(), "[Other]\n");
    struct Case {
        const char* Name;
        std::string Log;
    };
    // Opening a log for writing would empty whatever file it names, so a log that is the image or
    // the definition file must be refused before that happens. The last case spells the image's
    // path with an extra "/./", which a plain comparison of the two texts would miss.
    const Case cases[] = {
        {"log in a missing directory", dir_.File("none/run.log")},
        {"log names the image", Image()},
        {"log names the definition file", Def()},
        {"log names the image by another path", dir_.Path() + "/./image.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        run = Run({Image(), Def(), c.Log});
        EXPECT_EQ(run.Status, 9);
        EXPECT_EQ(run.Console, Banner + "Error: Can't open LOG file " + UpperCased(c.Log) + "\n");
        // Both inputs are compared after each refusal, because the refusal is of use only if it
        // comes before the file is truncated.
        EXPECT_EQ(ReadFileBytes(Image()), image);
        EXPECT_EQ(ReadFileText(Def()), "[Other]\n");
    }
}

TEST_F(RunTest, PathsWithLettersBeyondAsciiOpen) {
    // The files open under the paths as typed: folding with the code page 866 table of
    // the messages would turn the e acute of code page 1252 (0xE9) into 0x99 and so name
    // another file.
    const std::string image = dir_.File("caf\xC3\xA9.iso");  // UTF-8
    TestImage().Primary().Terminator().WriteTo(image);
    const ProgramRun run = RunProgram({image, "HdrDump", LogPath()});
    EXPECT_EQ(run.Status, 10) << run.Console;
    EXPECT_TRUE(FileExists(LogPath()));
}

TEST_F(RunTest, UnsupportedImages) {
    struct Case {
        const char* Name;
        Bytes File;
    };
    // The first file holds no descriptor at all. The other two have a readable primary descriptor
    // and fail later: one on a descriptor of type 3, one because nothing follows the set. Primary
    // and terminator are sectors 16 and 17, so 18 sectors end exactly with the set.
    const Case cases[] = {
        {"not an image", Bytes(100000, 0x41)},
        {"volume partition descriptor",
         TestImage().Primary().Descriptor(3).Terminator().FileBytes()},
        {"image ends behind its set",
         TestImage().Primary().Terminator().TruncateAfter(18).FileBytes()},
    };
    WriteFileText(Def(), "[Identification]\nVolumeLabel = X\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(Image(), c.File);
        const ProgramRun run = Run({Image(), Def()});
        EXPECT_EQ(run.Status, 4);
        // Run has already checked the banner, so it is cut off here. The size of 100000 singles
        // out the file without descriptors, for which no blank line is printed. A new case with
        // that same size would be given the wrong expectation.
        EXPECT_EQ(run.Console.substr(Banner.size()),
                  std::string(c.File.size() == 100000 ? "" : "\n") +
                      "Error: Unsupported ISO image format in " + UpperCased(Image()) + "\n");
        EXPECT_EQ(ReadFileBytes(Image()), c.File);
    }
}

TEST_F(RunTest, ModeOneQuestion) {
    const std::string question =
        "Warning! May be not 'CD-ROM Mode 1' image file. Continue? [Y/N]: ";
    struct Case {
        const char* Name;
        std::string Input;
        int Status;
        // Holds the question once per key read, with what was shown for that key and a line end.
        // For the input "x", line feed, "N", the line feed counts as a key of its own: three
        // questions, the middle one followed by two line ends. At the end of input only the line
        // end follows the question.
        std::string Dialogue;
    };
    const Case cases[] = {
        {"y continues", "y", 10, question + "y\n"},
        {"Y continues", "Y", 10, question + "Y\n"},
        {"n stops", "n", 4, question + "n\n"},
        {"other keys ask again", "x\nN", 4,
         question + "x\n" + question + "\n\n" + question + "N\n"},
        {"end of input counts as no", "", 4, question + "\n"},
        {"end of input after other keys", "q", 4, question + "q\n" + question + "\n"},
    };
    // Sectors of 2352 bytes with the user data from byte 16 make the program ask. One image serves
    // all the cases because a header dump does not write to it, which the comparison after the
    // loop confirms.
    const Bytes image = Put(Pjt().Raw(2352, 16));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ProgramRun run = RunProgram({Image(), "HdrDump", LogPath()}, c.Input);
        // The closing text follows from the status: 10 means the question was answered with yes,
        // otherwise the image is refused as unsupported.
        const std::string end =
            c.Status == 10 ? "All OK.\n"
                           : "Error: Unsupported ISO image format in " + UpperCased(Image()) + "\n";
        // This test calls RunProgram directly and not Run, so it has to filter the console text
        // itself before comparing.
        EXPECT_EQ(WithoutAuthorship(run.Console), Banner + "\n" + c.Dialogue + "\n" + end);
        EXPECT_EQ(run.Status, c.Status);
    }
    EXPECT_EQ(ReadFileBytes(Image()), image);
}

TEST_F(RunTest, ModeOneQuestionOnTheConsole) {
    // Keys count without Enter and show once, without echo; only printable keys are shown.
    // An arrow key sends ESC [ A to a terminal: three keystrokes for the POSIX build, one
    // extended key of two values (0xE0 and the scan code) from the Windows console.
    struct Case {
        const char* Name;
        std::vector<std::string> Keys;
        int Status;
        // Counts the accepted key as well. The arrow key gives three rejected keystrokes and then
        // "y", so 3 + 1 = 4 questions on POSIX and 2 + 1 = 3 on Windows.
        std::size_t Questions;
        std::size_t WindowsQuestions;
        std::string After;   // the end of the text after the last question, spaces taken out
        std::string Echoed;  // what the questions before the last one showed, blanks taken out
    };
    const Case cases[] = {
        {"y at once", {"y"}, 10, 1, 1, "y\n\nAllOK.\n", ""},
        {"x, then n", {"x", "n"}, 4, 2, 2, "n\n\nError:UnsupportedISOimageformatin", "x"},
        {"an arrow key, then y", {"\x1b[A", "y"}, 10, 4, 3, "y\n\nAllOK.\n", ""},
        {"a control key, then Y", {"\x01", "Y"}, 10, 2, 2, "Y\n\nAllOK.\n", ""},
    };
    Put(Pjt().Raw(2352, 16));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ProgramRun run = RunProgramOnTerminal({Image(), "HdrDump", LogPath()}, c.Keys);
        EXPECT_EQ(run.Status, c.Status) << run.Console;
        // Counts the questions and leaves in after the text behind the last one. The tail is cut 6
        // characters on, the length of "[Y/N]:", and is overwritten on each pass, so the last
        // question wins.
        std::size_t questions = 0;
        std::string after;
        for (auto at = run.Console.find("[Y/N]:"); at != std::string::npos;
             at = run.Console.find("[Y/N]:", at + 1)) {
            ++questions;
            after = run.Console.substr(at + 6);
        }
        EXPECT_EQ(questions, Win32Program() != nullptr ? c.WindowsQuestions : c.Questions)
            << run.Console;
        std::erase(after, ' ');
        // Only a prefix is compared, since the refusal message goes on with the image path, which
        // differs from run to run.
        EXPECT_EQ(after.substr(0, c.After.size()), c.After) << run.Console;
        std::string echoed;
        // Walks over neighbouring pairs of questions. With one question, next is npos at once and
        // the body never runs, so echoed stays empty. With none, at + 1 wraps to 0 and the second
        // search finds nothing either.
        for (auto at = run.Console.find("[Y/N]:"), next = run.Console.find("[Y/N]:", at + 1);
             next != std::string::npos; at = next, next = run.Console.find("[Y/N]:", at + 1)) {
            // The next question begins at the "Warning!" in front of its "[Y/N]:". What lies
            // between the previous marker and that word is the echo of the rejected key.
            const auto question = run.Console.rfind("Warning!", next);
            echoed += run.Console.substr(at + 6, question - at - 6);
        }
        // Takes out only blanks and line feeds. An echoed control character would survive here and
        // fail the comparison, which is how the arrow and control key cases prove that such keys
        // stay invisible.
        std::erase_if(echoed, [](char k) { return k == ' ' || k == '\n'; });
        EXPECT_EQ(echoed, c.Echoed) << run.Console;
    }
}

// The warning for the [Other] section that several tests use as a definition without effect: such
// a file is well formed and passes the reading step, yet asks for no change.
const std::string OtherWarning =
    "*** Warning: Unknown section [Other] in DEF file, passed over\n\n";

TEST_F(RunTest, DefinitionWithoutKnownSectionsWritesTheSetBack) {
    const Bytes image = Put(Pjt());
    WriteFileText(Def(), "; nothing to change\n[Other]\nKey = Value\n");
    const ProgramRun run = Run({Image(), Def(), LogPath()});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner + "\n" + OtherWarning + "All OK.\n");
    // The descriptors are written even though nothing was changed, so equal bytes show that
    // reading and writing the set back loses nothing.
    EXPECT_EQ(ReadFileBytes(Image()), image);
    const std::string log = ReadProgramText(LogPath());
    const std::string reading = "*** Reading Volume Descriptors:\n\n";
    const std::string writing = "*** Writing Volume Descriptors:\n\n";
    const auto read = log.find(reading);
    const auto warned = log.find(OtherWarning);
    const auto written = log.find(writing);
    ASSERT_NE(read, std::string::npos);
    // The end of the warning must be the start of the writing report, with nothing in between.
    // These are ASSERTs because the substr calls below would throw or cut nonsense from a position
    // that was not found.
    ASSERT_EQ(warned + OtherWarning.size(), written) << "the warning stands before the write";
    // Each descriptor is reported twice: as read and as written.
    EXPECT_EQ(log.substr(written + writing.size()),
              log.substr(read + reading.size(), warned - read - reading.size()));
}

// Sections and keys that no section reads are passed over as before, each with one
// warning in file order; the run ends as it would without them.
TEST_F(RunTest, WarnsAboutSectionsAndKeysItDoesNotKnow) {
    // Lists the section's known keys, one of them in lower case, so that a key the program stopped
    // recognizing would add a warning and fail the comparison.
    const std::string identification =
        "SystemID = S\nvolumelabel = V\nVolumeSetName = A\nPublisherName = B\n"
        "PreparerName = C\nApplicationName = D\nCopyrightFile = E\nAbstractFile = F\n"
        "BibliographicFile = G\nCreationDate = 2001\nModificationDate = 2002\n"
        "EffectiveDate = 2003\nExpirationDate = 2004\n";
    const std::string bootable =
        "BootCatalogID = X\nBootCatalogFileName = \\BOOT.CAT\nDefaultBootEntry = \\NONE.IMG\n"
        "BootGroup = G\nBootEntry = \\NONE.IMG, 0\nEfiBootEntry = E\nEfiBootGroup = F\n"
        "KeepEfiBoot = Yes\nBootInfoTable = Yes\nGrub2BootInfo = Yes\n";
    // Adds the fixed text around the part that varies, including the blank line that closes a
    // warning.
    const auto warning = [](const std::string& what) {
        return "*** Warning: Unknown " + what + ", passed over\n\n";
    };
    struct Case {
        const char* Name;
        std::string Typos;     // the definition with its mistakes
        std::string Clean;     // the same without them
        std::string Warnings;  // in file order
    };
    // In the first case the misspelled header brings one warning and its VolumeLabel line none,
    // since a whole unknown section is passed over at once. A comment behind "[Links]" is
    // accepted, but other text there makes the header unknown. Lines under [Links] are paths and
    // are not checked as keys.
    const Case cases[] = {
        {"every key of [Identification] is known",
         "[Identifcation]\nVolumeLabel = X\n[Identification]\n" + identification +
             "VolumLabel = Y\nNoValue\n[Links] ; paths, not keys\nREADME.TXT = README.TXT\n"
             "[Remove]\n[Links] extra\nGone = Too\n",
         "[Identification]\n" + identification + "[Links]\nREADME.TXT = README.TXT\n",
         warning("section [Identifcation] in DEF file") +
             warning("key VolumLabel in [Identification] section of DEF file") +
             warning("key NoValue in [Identification] section of DEF file") +
             warning("section [Links] extra in DEF file")},
        {"every key of [Bootable] is known", "[Bootable]\n" + bootable + "BootEntri = x\n",
         "[Bootable]\n" + bootable, warning("key BootEntri in [Bootable] section of DEF file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes image = Put(Pjt());
        WriteFileText(Def(), c.Clean);
        // This run sets the standard and need not succeed: the [Bootable] case names \NONE.IMG,
        // which the image does not hold. The faulty definition only has to end the same way.
        const ProgramRun clean = Run({Image(), Def()});
        const Bytes cleanImage = ReadFileBytes(Image());
        // The clean run may have edited the image, so the second run needs a fresh one. Otherwise
        // the two results would come from different starting points.
        Put(Pjt());
        WriteFileText(Def(), c.Typos);
        const ProgramRun typos = Run({Image(), Def(), LogPath()});
        EXPECT_EQ(typos.Status, clean.Status);
        EXPECT_EQ(ReadFileBytes(Image()), cleanImage);
        ASSERT_EQ(typos.Console.rfind(Banner + "\n" + c.Warnings, 0), 0u) << typos.Console;
        // Banner.size() + 1 skips the banner and the blank line behind it. What follows the
        // warnings must then be the clean run's text, character for character.
        EXPECT_EQ(typos.Console.substr(Banner.size() + 1 + c.Warnings.size()),
                  clean.Console.substr(Banner.size() + 1));
        EXPECT_NE(ReadProgramText(LogPath()).find(c.Warnings), std::string::npos);
    }
}

// A definition file with the UTF-8 byte-order mark is UTF-8; what code page 866 lacks
// becomes byte 254, with one warning on the console.
TEST_F(RunTest, ReadsAUtf8DefinitionFile) {
    Put(Pjt());
    WriteFileText(Def(),
                  "\xEF\xBB\xBF[Identification]\r\nVolumeLabel = \xD0\x94\xD0\xB8\xD1\x81\xD0\xBA "
                  "caf\xC3\xA9\r\nPublisherName = \xE2\x82\xAC\r\n");
    const ProgramRun run = Run({Image(), Def(), LogPath()});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner +
                               "\n*** Warning: DEF file holds characters that code page 866 lacks: "
                               "read as byte 254\n\nAll OK.\n");
    // The conversion warning reaches only the console. The definition also holds two characters
    // that the code page lacks, the e acute and the euro sign, and still brings a single warning.
    EXPECT_EQ(ReadProgramText(LogPath()).find("Warning"), std::string::npos);
    const Bytes after = ReadFileBytes(Image());
    // Диск in code page 866, the e with acute as byte 254; 16 characters with Joliet.
    EXPECT_EQ(std::string(after.begin() + 16 * 2048 + 40, after.begin() + 16 * 2048 + 72),
              "\x84\xA8\xE1\xAA caf\xFE" + std::string(23, ' '));
    // Offset 318 is the start of the publisher field. Its whole text was a euro sign, so its first
    // byte is the substitute.
    EXPECT_EQ(after[16 * 2048 + 318], 0xFE);
}

// DEF files as editors leave them. Lines that end in a CR alone are lines; a second
// header of a section and a second line of a key are passed over as before, now with a
// warning that names the line; a date that is no date is written as before, with a
// warning; a UTF-8 file without the mark is still code page 866, with a warning. Each
// case edits the image as its clean form does.
TEST_F(RunTest, TakesDefFilesAsEditorsLeaveThem) {
    const auto warning = [](const std::string& what) { return "*** Warning: " + what + "\n\n"; };
    const std::string disk = "\xD0\x94\xD0\xB8\xD1\x81\xD0\xBA";  // Диск in UTF-8
    struct Case {
        const char* Name;
        std::string Given;
        std::string Clean;     // what the run does, without a warning
        std::string Warnings;  // in their order
    };
    const Case cases[] = {
        {"lines that end in a CR alone",
         "[Identification]\rVolumeLabel = CR\r\r[Links]\rREADME.TXT = DOCS\\GUIDE.TXT\r",
         "[Identification]\nVolumeLabel = CR\n[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n", ""},
        {"a section twice, a key twice",
         "[Identification]\nVolumeLabel = FIRST\n; note\nvolumelabel = SECOND\n[Remove]\n"
         "[Identification]\nSystemID = NEVER\n[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n"
         "README.TXT = DOCS\\GUIDE.TXT\n[links]\nNONE.TXT = NEVER.TXT\n",
         "[Identification]\nVolumeLabel = FIRST\n[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n",
         warning("Key volumelabel repeated in line 4 of [Identification] section of DEF file, "
                 "passed over") +
             warning("Section [Identification] repeated in line 6 of DEF file, passed over") +
             warning("Section [Links] repeated in line 11 of DEF file, passed over")},
        {"dates that are none",
         "[Identification]\nCreationDate = 2031\nModificationDate = 2026123124\n"
         "ExpirationDate = 20250229\nEffectiveDate = 2024022923595999\n",
         "[Identification]\nCreationDate = 2031000000000000\nModificationDate = "
         "2026123124000000\nExpirationDate = 2025022900000000\nEffectiveDate = "
         "2024022923595999\n",
         warning("Keyword 'CreationDate' holds no valid date: '2031', written as "
                 "2031000000000000") +
             warning("Keyword 'ModificationDate' holds no valid date: '2026123124', written as "
                     "2026123124000000") +
             warning("Keyword 'ExpirationDate' holds no valid date: '20250229', written as "
                     "2025022900000000")},
        {"UTF-8 without the mark", "[Identification]\nVolumeLabel = " + disk + "\n",
         "[Identification]\nVolumeLabel = " + disk + "\n",
         warning("DEF file looks like UTF-8, but is read as code page 866 (its host paths as "
                 "UTF-8): a UTF-8 byte-order mark at its start makes it read as UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Put(Pjt().File("DOCS\\GUIDE.TXT", "guide"));
        // The clean form of a warned case draws no warning of its own but the same one.
        WriteFileText(Def(), c.Clean);
        const ProgramRun clean = Run({Image(), Def()});
        const Bytes cleanImage = ReadFileBytes(Image());
        Put(Pjt().File("DOCS\\GUIDE.TXT", "guide"));
        WriteFileText(Def(), c.Given);
        const ProgramRun given = Run({Image(), Def(), LogPath()});
        EXPECT_EQ(given.Status, 0) << given.Console;
        EXPECT_EQ(clean.Status, 0) << clean.Console;
        EXPECT_EQ(FirstDifference(ReadFileBytes(Image()), cleanImage), "");
        EXPECT_EQ(given.Console, Banner + "\n" + c.Warnings + "All OK.\n");
        EXPECT_NE(ReadProgramText(LogPath()).find(c.Warnings), std::string::npos);
        EXPECT_EQ(clean.Console.find("repeated"), std::string::npos);
    }
}

// A second supplementary descriptor (no Joliet escape) and the enhanced descriptor
// of ISO 9660:1999 are written back as read, each into its own sector; a failing
// [Links] run, which writes the set back first, leaves all of them as they were.
TEST_F(RunTest, OtherSupplementaryDescriptorsAreKeptAsRead) {
    const Bytes latin = TextBytes("LATIN SET");
    const TestImage layout = TestImage()
                                 .Primary()
                                 .Descriptor(2, 2)
                                 .Joliet()
                                 .Descriptor(2)
                                 .Terminator()
                                 .File("README.TXT", "hello")
                                 .Poke(17, 40, latin)
                                 .Poke(19, 40, latin);
    const Bytes image = Put(layout);
    WriteFileText(Def(), "[Links]\nREADME.TXT = NOWHERE.TXT\n");
    ProgramRun run = Run({Image(), Def()});
    EXPECT_EQ(run.Status, 7) << run.Console;
    EXPECT_EQ(run.Console.find("[Y/N]"), std::string::npos)
        << "the enhanced descriptor is a signature";
    const auto sector = [](const Bytes& file, std::size_t n) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(n * 2048),
                     file.begin() + static_cast<std::ptrdiff_t>((n + 1) * 2048));
    };
    Bytes now = ReadFileBytes(Image());
    for (std::size_t n = 16; n <= 20; ++n) EXPECT_EQ(sector(now, n), sector(image, n)) << n;

    WriteFileText(Def(), "[Identification]\nVolumeLabel = NEW\n");
    run = Run({Image(), Def()});
    EXPECT_EQ(run.Status, 0) << run.Console;
    now = ReadFileBytes(Image());
    EXPECT_EQ(Bytes(now.begin() + 16 * 2048 + 40, now.begin() + 16 * 2048 + 43), TextBytes("NEW"));
    EXPECT_EQ(Bytes(now.begin() + 18 * 2048 + 40, now.begin() + 18 * 2048 + 46),
              JolietBytes("NEW"));
    EXPECT_EQ(sector(now, 17), sector(image, 17));
    EXPECT_EQ(sector(now, 19), sector(image, 19));
}

TEST_F(RunTest, SetsThatLoseTheirMadeUpTerminator) {
    // Primary and Joliet, then no terminator: one is made up, but there is no sector for it.
    const Bytes image = Put(TestImage().Primary().Joliet());
    WriteFileText(Def(), "[Other]\n");
    ProgramRun run = Run({Image(), Def()});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console,
              Banner + "\n" + OtherWarning +
                  "*** Warning: No room for Volume Descriptors Terminator\n\nAll OK.\n");
    EXPECT_EQ(ReadFileBytes(Image()), image);
    // The image came through the first run unchanged, so it is used again as it stands, now with a
    // log to see both the creation of the terminator and its loss.
    run = Run({Image(), Def(), LogPath()});
    EXPECT_EQ(run.Status, 0);
    const std::string log = ReadProgramText(LogPath());
    EXPECT_NE(log.find("*** Created missing Volume Descriptors Terminator:\n\n"),
              std::string::npos);
    EXPECT_TRUE(
        EndsWith(log, "1166 zeros\n\n*** Warning: No room for Volume Descriptors Terminator\n\n"))
        << log;
}

TEST_F(RunTest, RawImagesKeepEverythingButTheirUserData) {
    // With user data from byte 24 of each 2352-byte sector, the descriptors are written back in
    // pieces of 2048 bytes. Comparing the whole file also covers the bytes around those pieces.
    const Bytes image = Put(Pjt().Raw(2352, 24).Header(300));
    WriteFileText(Def(), "[Other]\n");
    const ProgramRun run = Run({Image(), Def()}, "y");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(ReadFileBytes(Image()), image);
}

}  // namespace
}  // namespace varnokt::test

namespace varnokt::test {
namespace {

// Adds to the fixture what tests of single sections need: one call that writes a definition and
// runs it with a log, and a look at one sector of the image as it is afterwards.
class SectionRunTest : public RunTest {
protected:
    ProgramRun Edit(const std::string& def, const std::string& input = "") {
        WriteFileText(Def(), def);
        return Run({Image(), Def(), LogPath()}, input);
    }
    // Reads the file anew on each call, so the result is current after a run. The layout supplies
    // only the offset and the sector size and must be the one the file was built with, or the
    // wrong bytes are cut out.
    SectorBuffer SectorNow(const TestImage& layout, std::uint32_t n) {
        return TestImage::SectorIn(ReadFileBytes(Image()), layout.Offset(), layout.BytesPerSector(),
                                   n);
    }
};

// Two Joliet descriptors put the terminator into sector 19. A.TXT has 4 bytes and B.TXT 8, so a
// record that was linked from one to the other can be told by its length.
TestImage TwoFiles() {
    return TestImage()
        .Primary()
        .Joliet()
        .Joliet()
        .Terminator()
        .File("A.TXT", "aaaa")
        .File("B.TXT", "bbbbbbbb")
        .File("BOOT.CAT", Bytes(2048, 0xCA));
}

TEST_F(SectionRunTest, SectionsRunInTheirFixedOrder) {
    const TestImage image = TwoFiles();
    Put(image);
    // [Remove] first in the file, and a [Links] entry that only works before the removal.
    const ProgramRun run =
        Edit("[Remove]\nB.TXT\n[Links]\nA.TXT = B.TXT\n[Identification]\nVolumeLabel = ORDERED\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner + "\nAll OK.\n");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(SectorNow(image, 16).data()) + 40, 8),
              "ORDERED ");
    const std::string log = ReadProgramText(LogPath());
    const auto at = [&](const char* text) { return log.find(text); };
    // Compares positions in the log to get the order of the steps: identification strings, the
    // descriptor write, links, then removals.
    EXPECT_LT(at("*** Changing identification strings\n"), at("*** Writing Volume Descriptors:"));
    EXPECT_LT(at("*** Writing Volume Descriptors:"),
              at("*** Make Links:\n\nLink catalog name 'A.TXT' to file 'B.TXT'\n\n"));
    EXPECT_LT(at("*** Make Links:"), at("*** Remove files:\n\nRemove file 'B.TXT'\n\n"));
    // A.TXT now shows B.TXT's data, and B.TXT is gone from the root.
    const RecordPlace a = image.RecordOf(Tree::Iso, "A.TXT");
    const SectorBuffer root = SectorNow(image, a.Sector);
    // Within a directory record, byte 2 is the lowest byte of the extent and byte 10 the lowest
    // byte of the data length. A.TXT must now carry B.TXT's extent and its length of 8 in place of
    // its own 4.
    EXPECT_EQ(root[a.Index + 2], image.ExtentOf("B.TXT") & 0xFF);
    EXPECT_EQ(root[a.Index + 10], 8);
    EXPECT_EQ(root[a.Index + root[a.Index] + 33], 'B') << "BOOT.CAT moved up into B.TXT's place";
}

TEST_F(SectionRunTest, AFailingSectionStopsTheRun) {
    struct Case {
        const char* Name;
        std::string Def;
        int Status;
        std::string Console;
    };
    const std::string def = UpperCased(Def());
    // Each section has its own status: 6, 7 and 8. Two messages come out, first the cause and then
    // the section it arose in. In the first case [Identification] had already been processed, yet
    // its label is lost because the set is written only after [Bootable].
    const Case cases[] = {
        {"[Bootable] without its catalog keeps [Identification] from being written",
         "[Identification]\nVolumeLabel = LOST\n[Bootable]\nDefaultBootEntry = A.TXT\n", 6,
         "Error: Keyword 'BootCatalogFileName' requred.\nError: Error in [Bootable] section of DEF "
         "file " +
             def + "\n"},
        {"[Links] with a missing file", "[Links]\nA.TXT = MISSING.TXT\n", 7,
         "Error: Can't find file MISSING.TXT in ISO image\nError: Error in [Links] section of DEF "
         "file " +
             def + "\n"},
        {"[Remove] of a directory-less path", "[Remove]\nNONE\\A.TXT\n", 8,
         "Error: Can't find file NONE\\A.TXT in ISO image\nError: Error in [Remove] section of DEF "
         "file " +
             def + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes before = Put(Pjt().File("A.TXT", "aaaa"));
        const ProgramRun run = Edit(c.Def);
        EXPECT_EQ(run.Status, c.Status);
        EXPECT_EQ(run.Console, Banner + "\n" + c.Console);
        // A failing [Bootable] writes nothing, and failed lookups change nothing: the set
        // itself was written back as it was.
        EXPECT_EQ(ReadFileBytes(Image()), before);
    }
}

TEST_F(SectionRunTest, ADroppedJolietDescriptorKeepsTheEditsOutOfTheJolietTree) {
    // The boot record needs a sector of its own, so the new set runs primary in 16, boot record in
    // 17, terminator in 18. Joliet would need a fourth sector, but 19 holds the start of the UDF
    // descriptors, so Joliet is dropped with a warning.
    const TestImage image = TestImage()
                                .Primary()
                                .Joliet()
                                .Terminator()
                                .Udf()
                                .File("BOOT.CAT", Bytes(2048, 0))
                                .File("BOOT.IMG", Bytes(2048, 0x90))
                                .File("A.TXT", "a");
    Put(image);
    const ProgramRun run = Edit(
        "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = "
        "BOOT.IMG\n[Remove]\nA.TXT\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console,
              Banner + "\n*** Warning: No room for Joliet Volume Descriptor\n\nAll OK.\n");
    const RecordPlace joliet = image.RecordOf(Tree::Joliet, "A.TXT");
    const RecordPlace iso = image.RecordOf(Tree::Iso, "A.TXT");
    // A.TXT is removed from the ISO directory alone. The Joliet directory must equal the sector as
    // built, since no descriptor leads to it any more.
    EXPECT_EQ(SectorNow(image, joliet.Sector), image.Sectors()[joliet.Sector]);
    EXPECT_NE(SectorNow(image, iso.Sector), image.Sectors()[iso.Sector]);
    EXPECT_EQ(SectorNow(image, 17)[0], 0) << "the boot record in sector 17";
    EXPECT_EQ(SectorNow(image, 18)[0], 255) << "the terminator in sector 18";
    EXPECT_EQ(SectorNow(image, 19), image.Sectors()[19]) << "BEA01 untouched";
}

// Stores the value as ISO 9660 does for such fields, in both byte orders, 4 bytes each. The caller
// must leave 8 bytes from the given position inside the sector, as nothing checks it here.
void PutBoth32(SectorBuffer& sector, std::size_t at, std::uint32_t value) {
    WriteBoth32(std::span<std::uint8_t, 8>(sector.data() + at, 8), value);
}

// File positions are 64-bit in both builds: the root directory moved past 4 GiB of a
// sparse image must be edited as it is where it was.
TEST_F(SectionRunTest, EditsADirectoryBeyondFourGiB) {
    // In bytes this is 4 GiB + 204800. An offset cut to 32 bits would land on 204800, which is
    // sector 100, so the edit would miss the directory.
    constexpr std::uint32_t Far = (std::uint32_t{1} << 21) + 100;  // 4 GiB / 2048 + 100
    // Without Joliet there is a single directory tree, so moving one root sector moves everything
    // the removal has to edit.
    const TestImage layout =
        TestImage().Primary().Terminator().File("A.TXT", "a").File("B.TXT", "b");
    const std::uint32_t root = layout.RecordOf(Tree::Iso, "A.TXT").Sector;
    Put(layout);
    // A first run on the ordinary image produces the edited directory that the far one is compared
    // with. It has to succeed, or the expectation would be worthless.
    ASSERT_EQ(Edit("[Remove]\nA.TXT\n").Status, 0);
    SectorBuffer expected = SectorNow(layout, root);

    // A copy of the sectors as built, still with A.TXT in the root, since the run above changed
    // only the file on disk.
    std::vector<SectorBuffer> sectors = layout.Sectors();
    PutBoth32(sectors[16], 156 + 2, Far);  // the root record of the primary descriptor
    // The expected directory gets the same new location as the input. The ".." record starts right
    // behind ".", whose length is its first byte, and in the root both point to the root itself.
    for (SectorBuffer* s : {&sectors[root], &expected}) {
        PutBoth32(*s, 2, Far);             // "."
        PutBoth32(*s, (*s)[0] + 2u, Far);  // ".."
    }
    Bytes low;
    for (const auto& s : sectors) low.insert(low.end(), s.begin(), s.end());
    WriteFileBytes(Image(), low);
    {
        // Opening for reading and writing keeps the existing content, while output alone would
        // truncate it. The block closes the stream, so the data has reached the file before the
        // program opens it.
        std::ofstream file(Image(), std::ios::in | std::ios::out | std::ios::binary);
        // The multiplication is done in the stream's offset type, because in 32 bits it would
        // wrap. Writing far behind the end leaves a gap, which the file system can keep without
        // using space for it.
        file.seekp(std::streamoff{Far} * 2048);
        file.write(reinterpret_cast<const char*>(sectors[root].data()), 2048);
        ASSERT_TRUE(file.good());
    }
    const ProgramRun run = Edit("[Remove]\nA.TXT\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner + "\nAll OK.\n");
    std::ifstream file(Image(), std::ios::binary);
    SectorBuffer farRoot{};
    file.seekg(std::streamoff{Far} * 2048);
    file.read(reinterpret_cast<char*>(farRoot.data()), 2048);
    ASSERT_TRUE(file.good());
    EXPECT_EQ(farRoot, expected);
    SectorBuffer oldRoot{};
    file.seekg(std::streamoff{root} * 2048);
    file.read(reinterpret_cast<char*>(oldRoot.data()), 2048);
    // The old sector still lists A.TXT, so a program that edited the directory at its former place
    // would be caught here.
    EXPECT_EQ(oldRoot, sectors[root]) << "the root's old sector is left alone";
}

TEST_F(SectionRunTest, RawImagesAreEditedInTheirUserData) {
    const TestImage image = TwoFiles().Raw(2352, 16);
    const Bytes before = Put(image);
    // The "y" answers the question that such raw images raise. Without it the end of input would
    // count as no and the run would stop with status 4.
    const ProgramRun run = Edit("[Identification]\nVolumeLabel = RAW\n[Remove]\nA.TXT\n", "y");
    EXPECT_EQ(run.Status, 0) << run.Console;
    const Bytes after = ReadFileBytes(Image());
    ASSERT_EQ(after.size(), before.size());
    // Every byte outside the user data of the descriptors and of the root directories is
    // as it was.
    const std::uint32_t roots[] = {16,
                                   17,
                                   18,
                                   19,
                                   image.RecordOf(Tree::Iso, "A.TXT").Sector,
                                   image.RecordOf(Tree::Joliet, "A.TXT").Sector};
    for (std::size_t i = 0; i < after.size(); ++i) {
        // Counts from the first byte of user data in the file, so it is negative in front of it.
        // Then p / 2352 is the sector and p % 2352 the place in it: byte 40 of sector 16 gives p =
        // 37672, sector 16, rest 40. A rest of 2048 or more lies outside the user data.
        const std::int64_t p = static_cast<std::int64_t>(i) - image.Offset();
        const bool inEdited =
            p >= 0 && p % 2352 < 2048 &&
            std::find(std::begin(roots), std::end(roots), p / 2352) != std::end(roots);
        if (!inEdited && after[i] != before[i]) {
            ADD_FAILURE() << "byte " << i << " changed";
            // One failure is enough; a shifted file would otherwise report almost all of its
            // bytes.
            break;
        }
    }
    // Proves that the edit took place, since the loop above would also accept an image that was
    // not changed at all.
    EXPECT_EQ(SectorNow(image, 16)[40], 'R');
}

// A journal left beside the image by a run that stopped after writing it (here this
// process, through the crash seam) is replayed by the program first, with a line on the
// console and in the log; one of another image is refused and kept.
TEST_F(RunTest, AJournalLeftBesideTheImageIsReplayedFirst) {
    const std::string journal = Image() + ".varnokt-journal";
    const auto leaveJournal = [&](const TestImage& image) {
        image.WriteTo(Image());
        WriteFileText(Def(), "[Identification]\nVolumeLabel = REPLAYED\n");
        StopAfterWrites(3);  // the three records in one write, the header, the closing record
        static_cast<void>(RunInProcess({Image(), Def()}));
        StopAfterWrites(NoStop);
        ASSERT_TRUE(FileExists(journal));
    };
    leaveJournal(Pjt());
    const std::string expected = dir_.File("expected.iso");
    Pjt().WriteTo(expected);
    ASSERT_EQ(Run({expected, Def()}).Status, 0);

    ProgramRun run = Run({Image(), "HdrDump", LogPath()});
    EXPECT_EQ(run.Status, 10);
    const std::string line = "*** Journal file " + UpperCased(journal) +
                             " found complete: replayed, 3 sectors written\n";
    EXPECT_EQ(run.Console, Banner + line + "\nAll OK.\n");
    EXPECT_EQ(ReadProgramText(LogPath()).rfind("*** Journal file ", 0), 0u);
    EXPECT_FALSE(FileExists(journal));
    EXPECT_EQ(ReadFileBytes(Image()), ReadFileBytes(expected));

    // The same journal beside another image.
    leaveJournal(Pjt());
    const Bytes kept = ReadFileBytes(journal);
    const Bytes other = Put(Pjt().File("MORE.TXT", "more"));
    run = Run({Image(), "HdrDump", LogPath()});
    EXPECT_EQ(run.Status, 15);
    EXPECT_EQ(run.Console, Banner + "Error: Journal file " + UpperCased(journal) +
                               " does not belong to ISO image file " + UpperCased(Image()) +
                               ForeignJournalAdvice);
    EXPECT_EQ(ReadFileBytes(Image()), other);
    EXPECT_EQ(ReadFileBytes(journal), kept);
}

// What stands at the journal's path and is no journal of the user's is left alone by
// both builds, and the same DEF file run after a crash is not applied twice.
TEST_F(RunTest, TheJournalsPathIsTheRunsOwn) {
    const std::string journal = Image() + ".varnokt-journal";
    const Bytes image = Put(Pjt());
    WriteFileText(Def(), "[Identification]\nVolumeLabel = REPLAYED\n");
    std::filesystem::create_directory(journal);
    ProgramRun run = Run({Image(), Def(), LogPath()});
    EXPECT_EQ(run.Status, 19) << run.Console;
    EXPECT_EQ(run.Console, Banner + "Error: Journal file " + UpperCased(journal) +
                               " is not this user's own journal: a folder. It was left alone. If "
                               "no run of yours is still going on, look at it, move it away, "
                               "then run again.\n");
    EXPECT_FALSE(FileExists(LogPath()));
    std::filesystem::remove(journal);
    WriteFileText(journal, "notes\n");
    run = Run({Image(), "HdrDump", LogPath()});
    EXPECT_EQ(run.Status, 15) << run.Console;
    EXPECT_EQ(ReadFileText(journal), "notes\n");
    EXPECT_EQ(ReadFileBytes(Image()), image);
    std::filesystem::remove(journal);

    StopAfterWrites(3);
    static_cast<void>(RunInProcess({Image(), Def()}));
    StopAfterWrites(NoStop);
    ASSERT_TRUE(FileExists(journal));
    run = Run({Image(), Def()});
    EXPECT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console, Banner + "*** Journal file " + UpperCased(journal) +
                               " found complete: replayed, 3 sectors written\n"
                               "*** The journal was made by a run of this DEF file: its edits "
                               "are in the image, not applied again\n\nAll OK.\n");
    EXPECT_FALSE(FileExists(journal));
}

// [Replace] runs before [Bootable]: a catalog built in the same run counts the new
// content; without [Bootable], a catalog that loaded the whole former image is left as it
// was, with a warning.
TEST_F(SectionRunTest, ReplaceRunsBeforeBootable) {
    const TestImage image = TestImage()
                                .Primary()
                                .BootRecord()
                                .Terminator()
                                .File("BOOT.CAT", Bytes(2048, 0))
                                .File("BOOT.IMG", Bytes(3000, 0x90));
    // The place of the catalog is taken from the layout once. The catalog file itself is neither
    // replaced nor moved by the definitions below.
    const std::uint32_t catalog = image.ExtentOf("BOOT.CAT");
    // The default entry follows the first 32 bytes of the catalog and holds its count in bytes 6
    // and 7, low byte first. The unit is 512 bytes, so 3000 bytes need 6 and 1000 bytes need 2.
    const auto count = [&] {
        const SectorBuffer sector = SectorNow(image, catalog);
        return sector[32 + 6] | sector[32 + 7] << 8;  // the default entry's sector count
    };
    const std::string bootable =
        "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n";
    WriteFileBytes(dir_.File("short.img"), Bytes(1000, 0x91));
    Put(image);
    // Builds a catalog that loads the whole of BOOT.IMG, which the replacement without [Bootable]
    // then no longer matches.
    ASSERT_EQ(Edit(bootable).Status, 0);
    ASSERT_EQ(count(), 6);

    ProgramRun run = Edit("[Replace]\nBOOT.IMG = short.img\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner +
                               "\n*** Warning: Boot catalog's sector count for BOOT.IMG left as it "
                               "was: 6, the new content has 2\n\nAll OK.\n");
    EXPECT_EQ(count(), 6);

    // Restores the image and its catalog with the count of 6, so that the 2 found later can only
    // come from the run that replaces and rebuilds together.
    Put(image);
    ASSERT_EQ(Edit(bootable).Status, 0);
    // [Replace] stands last in the definition and still has to run first. In the other order the
    // catalog would count the old 3000 bytes.
    run = Edit(bootable + "[Replace]\nBOOT.IMG = short.img\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Console, Banner + "\nAll OK.\n");
    EXPECT_EQ(count(), 2);
    const std::string log = ReadProgramText(LogPath());
    EXPECT_LT(log.find("*** Replace files:"), log.find("*** Writing Volume Descriptors:"));
}

TEST_F(SectionRunTest, ARefusedReplacementEndsTheRunWithItsStatus) {
    const Bytes before = Put(Pjt());
    WriteFileBytes(dir_.File("big.txt"), Bytes(2049, 'b'));
    const ProgramRun run =
        Edit("[Identification]\nVolumeLabel = LOST\n[Replace]\nREADME.TXT = big.txt\n");
    EXPECT_EQ(run.Status, 17);
    EXPECT_EQ(run.Console,
              Banner +
                  "\nError: Can't replace file README.TXT: the new content of 2049 bytes does not "
                  "fit into the room of 2048 bytes (the file has 5 bytes), and no run of free "
                  "sectors holds it (sectors needed: 2, free: 0, the largest run: 0)\nError: "
                  "Error in "
                  "[Replace] section of DEF file " +
                  UpperCased(Def()) + "\n");
    EXPECT_EQ(ReadFileBytes(Image()), before);
}

}  // namespace
}  // namespace varnokt::test
