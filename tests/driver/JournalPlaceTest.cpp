// The journal as the run's own file, whoever shares the image's folder: what stands at
// its path and is not the user's is never followed, written, replayed or deleted; the
// journal is found by the file the image is, whatever name the run was given; a header
// dump that would have to replay one it cannot says so; and the same DEF file run again
// after a crash is not applied twice.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t Nobody = 65534;

bool Exists(const std::string& path) {
    std::error_code ignored;
    return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

class JournalPlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users must reach the folder (they are the ones who share it).
        chmod(dir_.Path().c_str(), 0777);
        plain_.WriteTo(image_);
        finished_ = dir_.File("finished.iso");
        plain_.WriteTo(finished_);
        WriteFileText(def_, "[Identification]\nVolumeLabel = EDITED\n");
        ASSERT_EQ(Run({finished_, def_}), ResultCode::Ok) << console_;
        fs::remove(finished_ + ".varnokt-journal");
    }

    ResultCode Run(std::vector<std::string> args) {
        const InProcessRun run = RunInProcess(std::move(args));
        console_ = run.Console;
        StopAfterWrites(NoStop);
        return run.Code;
    }
    // A sealed journal beside `path` (which may be a link), none of it written to the
    // image: the run stopped right after the journal's three writes.
    void LeaveJournal(const std::string& path) {
        StopAfterWrites(3);
        static_cast<void>(Run({path, def_}));
    }
    [[nodiscard]] static bool Root() { return geteuid() == 0; }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    const std::string def_ = dir_.File("edit.def");
    const std::string log_ = dir_.File("run.log");
    std::string finished_;
    std::string console_;
    const TestImage plain_ = TestImage().Primary().Joliet().Terminator().File("A.TXT", "a");
};

// Whatever another user, or a mistake, put at the journal's path: the run refuses with
// 19 (a header dump with 20, and no log), and nothing there, or behind it, changes.
TEST_F(JournalPlaceTest, WhatIsNotTheUsersOwnJournalIsLeftAlone) {
    const std::string victim = dir_.File("victim");
    struct Case {
        const char* Name;
        const char* What;
        bool NeedsRoot;  // to give a file to another user
        void (*Plant)(const std::string& journal, const std::string& victim,
                      const std::string& image);
    };
    const Case cases[] = {
        {"a link to a file of root's", "a symbolic link", false,
         [](const std::string& j, const std::string& v, const std::string&) {
             fs::create_symlink(v, j);
         }},
        {"a link to the image", "a symbolic link", false,
         [](const std::string& j, const std::string&, const std::string& i) {
             fs::create_symlink(i, j);
         }},
        {"a link to nowhere", "a symbolic link", false,
         [](const std::string& j, const std::string& v, const std::string&) {
             fs::create_symlink(v + ".none", j);
         }},
        {"a FIFO", "no regular file", false,
         [](const std::string& j, const std::string&, const std::string&) {
             ASSERT_EQ(mkfifo(j.c_str(), 0600), 0);
         }},
        {"a folder", "a folder", false,
         [](const std::string& j, const std::string&, const std::string&) {
             fs::create_directory(j);
         }},
        {"a file others may write", "a file that others may write", false,
         [](const std::string& j, const std::string&, const std::string&) {
             WriteFileText(j, "");
             chmod(j.c_str(), 0666);
         }},
        {"a second name of a file", "a file with more than one name", false,
         [](const std::string& j, const std::string& v, const std::string&) {
             fs::create_hard_link(v, j);
         }},
        {"another user's empty file", "a file of another user", true,
         [](const std::string& j, const std::string&, const std::string&) {
             WriteFileText(j, "");
             ASSERT_EQ(chown(j.c_str(), Nobody, Nobody), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.NeedsRoot && !Root()) continue;
        WriteFileText(victim, "root's own\n");
        chmod(victim.c_str(), 0600);
        plain_.WriteTo(image_);
        c.Plant(journal_, victim, image_);
        WriteFileText(log_, "the last run's log\n");
        const std::string refusal = "Error: Journal file " + UpperCased(journal_) +
                                    " is not this user's own journal: " + c.What +
                                    ". It was left alone. If no run of yours is still going "
                                    "on, look at it, move it away, then run again.\n";
        EXPECT_EQ(Run({image_, def_, log_}), ResultCode::JournalNotOurs);
        EXPECT_TRUE(console_.ends_with(refusal)) << console_;
        fs::remove(log_);
        EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::JournalNeedsEdit);
        EXPECT_NE(console_.find(" can be read, and a header dump can't: the journal is not this "
                                "user's own journal: " +
                                std::string(c.What) + ". Run an edit"),
                  std::string::npos)
            << console_;
        EXPECT_FALSE(Exists(log_));
        EXPECT_TRUE(Exists(journal_));
        EXPECT_EQ(ReadFileText(victim), "root's own\n");
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), plain_.FileBytes()), "");
        fs::remove_all(journal_);
    }
}

// The run that found nothing at the journal's path creates it as a new file of its own:
// another user's loop that keeps a link there to a file of root's never lets a run of
// root's write through it. Each run ends as an edit or refuses; the file is untouched.
TEST_F(JournalPlaceTest, ALinkPlantedDuringTheRunIsNeverFollowed) {
    if (!Root()) GTEST_SKIP() << "needs root, to run the other user";
    const std::string victim = dir_.File("victim");
    WriteFileText(victim, "root's own\n");
    chmod(victim.c_str(), 0600);
    const pid_t other = fork();
    if (other == 0) {
        if (setgid(Nobody) != 0 || setuid(Nobody) != 0) _exit(126);
        const std::string link = journal_ + ".new";
        for (;;) {
            // ln -sf: a new link moved over the path.
            static_cast<void>(symlink(victim.c_str(), link.c_str()));
            static_cast<void>(rename(link.c_str(), journal_.c_str()));
            static_cast<void>(unlink(journal_.c_str()));
        }
    }
    ASSERT_GT(other, 0);
    int refused = 0;
    for (int k = 0; k < 30; ++k) {
        WriteFileText(def_, "[Identification]\nVolumeLabel = RUN" + std::to_string(k) + "\n");
        const ProgramRun run = RunProgram({image_, def_});
        EXPECT_TRUE(run.Status == 0 || run.Status == 16 || run.Status == 19) << run.Console;
        if (run.Status != 0) ++refused;
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(ReadFileText(victim), "root's own\n");
    EXPECT_EQ(fs::file_size(image_), plain_.FileBytes().size());
    fs::remove(journal_);
    // The image still reads, whichever run was the last to edit it.
    EXPECT_EQ(RunProgram({image_, "HdrDump", log_}).Status, 10);
    RecordProperty("refused", refused);
}

// A journal that another user wrote and keeps open is no journal of this user's: it is
// never replayed into the image, whatever it holds.
TEST_F(JournalPlaceTest, ASealedJournalOfAnotherUserIsNeverReplayed) {
    if (!Root()) GTEST_SKIP() << "needs root, to give the journal to another user";
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    ASSERT_EQ(chown(journal_.c_str(), Nobody, Nobody), 0);
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::JournalNeedsEdit);
    EXPECT_FALSE(Exists(log_));
    EXPECT_EQ(Run({image_, def_}), ResultCode::JournalNotOurs);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), plain_.FileBytes()), "");
    EXPECT_TRUE(Exists(journal_));
}

// The journal follows the file, not the name it was given: a crash of a run through a
// link is finished by a run on the file itself, and a journal beside the typed name (as
// earlier builds left one) is found through the link; both at once are refused.
TEST_F(JournalPlaceTest, TheJournalIsFoundByTheFileNotByItsName) {
    const std::string current = dir_.File("current.iso");
    fs::create_symlink(image_, current);
    LeaveJournal(current);
    EXPECT_TRUE(Exists(journal_));
    EXPECT_FALSE(Exists(current + ".varnokt-journal"));
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::HeaderDumped) << console_;
    EXPECT_NE(
        console_.find("*** Journal file " + UpperCased(journal_) + " found complete: replayed, "),
        std::string::npos)
        << console_;
    EXPECT_EQ(ReadProgramText(log_).rfind("*** Journal file " + journal_ + " found complete", 0),
              0u);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // Beside the typed name.
    plain_.WriteTo(image_);
    LeaveJournal(image_);
    fs::rename(journal_, current + ".varnokt-journal");
    EXPECT_EQ(Run({current, "HdrDump", log_}), ResultCode::HeaderDumped) << console_;
    EXPECT_FALSE(Exists(current + ".varnokt-journal"));
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // Through a folder that is a link: the same place, named as typed.
    const std::string folder = dir_.File("folder");
    fs::create_directory_symlink(dir_.Path(), folder);
    plain_.WriteTo(image_);
    LeaveJournal(folder + "/image.iso");
    EXPECT_TRUE(Exists(journal_));
    EXPECT_EQ(Run({folder + "/image.iso", "HdrDump", log_}), ResultCode::HeaderDumped);
    EXPECT_NE(console_.find("*** Journal file " +
                            UpperCased(folder + "/image.iso.varnokt-journal") + " found complete"),
              std::string::npos)
        << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // Both.
    plain_.WriteTo(image_);
    LeaveJournal(image_);
    fs::copy_file(journal_, current + ".varnokt-journal");
    EXPECT_EQ(Run({current, def_}), ResultCode::JournalNotOurs);
    EXPECT_TRUE(console_.ends_with(" has two journals, " + UpperCased(journal_) + " and " +
                                   UpperCased(current + ".varnokt-journal") +
                                   ". Both were left alone: keep the one of the run that did "
                                   "not end, move the other away, then run again.\n"))
        << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), plain_.FileBytes()), "");
}

// The journal keeps the identity of the image file it was written for, where the file
// system keeps one: beside a copy of that image, byte for byte the same, it is foreign.
TEST_F(JournalPlaceTest, AJournalBesideACopyOfItsImageIsForeign) {
    LeaveJournal(image_);
    const std::string copy = dir_.File("copy.iso");
    fs::copy_file(image_, copy);
    fs::rename(journal_, copy + ".varnokt-journal");
    EXPECT_EQ(Run({copy, "HdrDump", log_}), ResultCode::ForeignJournal) << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(copy), plain_.FileBytes()), "");
    // Moved back beside its own image, it is replayed.
    fs::rename(copy + ".varnokt-journal", journal_);
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::HeaderDumped) << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");
}

// The geometry is found before the journal is looked at, yet a crash that left sector 16
// as zeros (its signature gone, so the scan takes sector 17 for it) is still finished by
// the journal, and the scan made again finds the image as it was meant to be.
TEST_F(JournalPlaceTest, ASectorSixteenLeftAsZerosIsRepairedFirst) {
    LeaveJournal(image_);
    Bytes torn = ReadFileBytes(image_);
    std::fill(torn.begin() + 16 * 2048, torn.begin() + 17 * 2048, 0);
    WriteFileBytes(image_, torn);
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::HeaderDumped) << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");
    const std::string log = ReadProgramText(log_);
    EXPECT_NE(log.find("*** ISO volume descriptors found at offset 00008000h (2048 bytes/sector)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("found at offset 00008800h"), std::string::npos) << log;
}

// A raw image whose first two descriptors a crash left as zeros: no geometry is found
// before the journal, which repairs them; the scan made again finds raw sectors, and the
// Mode 1 question is asked then, once.
TEST_F(JournalPlaceTest, ARawImageWithoutItsFirstDescriptorsAsksOnceTheyAreRepaired) {
    const TestImage raw = TestImage(plain_).Raw(2352, 16);
    const std::string answers = dir_.File("answers");
    WriteFileText(answers, std::string(8, 'y'));
    const int saved = dup(STDIN_FILENO);
    const int in = open(answers.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
    raw.WriteTo(finished_);
    ASSERT_EQ(Run({finished_, def_}), ResultCode::Ok) << console_;
    raw.WriteTo(image_);
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    Bytes torn = ReadFileBytes(image_);
    for (const std::size_t sector : {16u, 17u}) {
        const std::size_t data = sector * 2352 + 16;
        std::fill_n(torn.begin() + static_cast<std::ptrdiff_t>(data), 2048, 0);
    }
    WriteFileBytes(image_, torn);
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::HeaderDumped) << console_;
    std::size_t questions = 0;
    for (auto at = console_.find("[Y/N]:"); at != std::string::npos;
         at = console_.find("[Y/N]:", at + 1))
        ++questions;
    EXPECT_EQ(questions, 1u) << console_;
    EXPECT_LT(console_.find("*** Journal file "), console_.find("[Y/N]:")) << console_;
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // An answer of no leaves the image and its journal alone.
    raw.WriteTo(image_);
    LeaveJournal(image_);
    const Bytes left = ReadFileBytes(journal_);
    const int no = open(answers.c_str(), O_RDONLY);
    WriteFileText(answers, "n");
    dup2(no, STDIN_FILENO);
    close(no);
    EXPECT_EQ(Run({image_, "HdrDump", log_}), ResultCode::UnsupportedImage) << console_;
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(ReadFileBytes(journal_), left);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), raw.FileBytes()), "");
}

// Beside what is no image file at all nothing is looked for, and the messages name the
// journal beside the path as typed where that is the same place as the resolved one.
TEST_F(JournalPlaceTest, TheJournalIsLookedForBesideImageFilesUnderTheTypedName) {
    const std::string fifo = dir_.File("pipe.iso");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(fifo + ".varnokt-journal");
    EXPECT_EQ(Run({fifo, "HdrDump", log_}), ResultCode::UnsupportedImage) << console_;
    EXPECT_TRUE(Exists(fifo + ".varnokt-journal"));

    fs::create_directory(dir_.File("sub"));
    const std::string typed = dir_.File("sub/../image.iso");
    WriteFileText(journal_, "notes\n");
    EXPECT_EQ(Run({typed, def_}), ResultCode::ForeignJournal);
    EXPECT_NE(console_.find("Error: Journal file " + UpperCased(typed) + ".VARNOKT-JOURNAL"),
              std::string::npos)
        << console_;
}

// A journal is deleted only while its name still names the file the run had open: one
// that another program moved over it meanwhile stays.
TEST_F(JournalPlaceTest, AFileMovedOverTheJournalDuringItsReplayIsNotDeleted) {
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    static std::string moved;
    static std::string journal;
    static std::string image;
    moved = dir_.File("other");
    journal = journal_;
    image = image_;
    WriteFileText(moved, "another program's\n");
    ObserveWrites([](const char* path, std::int64_t, const void* bytes, std::size_t) {
        if (bytes != nullptr && path == image && Exists(moved)) fs::rename(moved, journal);
    });
    const ResultCode code = Run({image_, "HdrDump", log_});
    ObserveWrites(nullptr);
    EXPECT_EQ(code, ResultCode::HeaderDumped) << console_;
    EXPECT_EQ(ReadFileText(journal_), "another program's\n");
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");
}

// A folder the user may enter but not list leaves the journal no place: a run with the
// journal off still edits, a journaled one cannot start.
TEST_F(JournalPlaceTest, AFolderThatCannotBeOpenedTakesNoJournal) {
    if (!Root()) GTEST_SKIP() << "needs root, to run as another user";
    const std::string closed = dir_.File("closed");
    fs::create_directory(closed);
    const std::string inside = closed + "/image.iso";
    plain_.WriteTo(inside);
    chmod(inside.c_str(), 0666);
    chmod(closed.c_str(), 0711);
    ProgramRun run = RunProgramAsNobody({inside, def_}, dir_);
    EXPECT_EQ(run.Status, 16) << run.Console;
    WriteFileText(def_, "[Options]\nJournal = No\n[Identification]\nVolumeLabel = EDITED\n");
    run = RunProgramAsNobody({inside, def_}, dir_);
    EXPECT_EQ(run.Status, 0) << run.Console;
    chmod(closed.c_str(), 0755);
}

// A block device's journal would lie in /dev, which a power loss empties: such an image
// is edited only with the journal off.
TEST_F(JournalPlaceTest, ABlockDeviceIsEditedOnlyWithoutAJournal) {
    if (!Root()) GTEST_SKIP() << "needs root, for a loop device";
    const CommandRun attach = RunCommand("losetup --find --show " + Quote(image_));
    if (attach.Status != 0) GTEST_SKIP() << "no loop device here: " << attach.Output;
    const std::string device = attach.Output.substr(0, attach.Output.find('\n'));
    const ProgramRun refused = RunProgram({device, def_});
    EXPECT_EQ(refused.Status, 16) << refused.Console;
    EXPECT_NE(refused.Console.find(
                  " is a device: its journal would lie in a folder that a power loss empties. "
                  "Edit it with Journal = No. ISO image file not changed.\n"),
              std::string::npos)
        << refused.Console;
    WriteFileText(def_, "[Options]\nJournal = No\n[Identification]\nVolumeLabel = EDITED\n");
    const ProgramRun edited = RunProgram({device, def_});
    RunCommand("losetup -d " + Quote(device));
    EXPECT_EQ(edited.Status, 0) << edited.Console;
    EXPECT_FALSE(Exists(device + ".varnokt-journal"));
}

// A header dump that must replay a journal on an image the user may only read: it says
// so, with 20, and makes no log; the journal and the image stay as they are.
TEST_F(JournalPlaceTest, AHeaderDumpThatCannotReplaySaysSo) {
    if (!Root()) GTEST_SKIP() << "needs root, to run as another user";
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    // The journal is the other user's own; the image stays root's, readable by all.
    ASSERT_EQ(chown(journal_.c_str(), Nobody, Nobody), 0);
    chmod(image_.c_str(), 0644);
    const ProgramRun run = RunProgramAsNobody({image_, "HdrDump", log_}, dir_);
    EXPECT_EQ(run.Status, 20) << run.Console;
    EXPECT_NE(run.Console.find(" can be read, and a header dump can't: the image is read-only to "
                               "this user. Run an edit of the image as the journal's owner with "
                               "write access to the image.\n"),
              std::string::npos)
        << run.Console;
    EXPECT_FALSE(Exists(log_));
    EXPECT_TRUE(Exists(journal_));
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), plain_.FileBytes()), "");
}

// The log never takes the journal's place: a log path that names it is refused as one
// that names the image is, after a journal found there was replayed; and a run that
// refuses over the journal leaves an existing log as it was.
TEST_F(JournalPlaceTest, TheLogNeverTakesTheJournalsPlace) {
    EXPECT_EQ(Run({image_, def_, journal_}), ResultCode::CantOpenLog);
    EXPECT_FALSE(Exists(journal_));
    fs::create_directory(dir_.File("sub"));
    EXPECT_EQ(Run({image_, def_, dir_.File("sub/../image.iso.varnokt-journal")}),
              ResultCode::CantOpenLog);
    LeaveJournal(image_);
    EXPECT_EQ(Run({image_, "HdrDump", journal_}), ResultCode::CantOpenLog);
    EXPECT_FALSE(Exists(journal_));
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // Damaged (18), foreign (15), not the user's (19): the last log stays.
    plain_.WriteTo(image_);
    LeaveJournal(image_);
    Bytes journal = ReadFileBytes(journal_);
    journal.at(4096 + 20480 + 10) ^= 1;
    WriteFileBytes(journal_, journal);
    WriteFileText(log_, "the last run's log\n");
    EXPECT_EQ(Run({image_, def_, log_}), ResultCode::DamagedJournal);
    EXPECT_EQ(ReadFileText(log_), "the last run's log\n");
    WriteFileText(journal_, "no journal\n");
    EXPECT_EQ(Run({image_, def_, log_}), ResultCode::ForeignJournal);
    EXPECT_EQ(ReadFileText(log_), "the last run's log\n");
    chmod(journal_.c_str(), 0660);
    EXPECT_EQ(Run({image_, def_, log_}), ResultCode::JournalNotOurs);
    EXPECT_EQ(ReadFileText(log_), "the last run's log\n");
}

// The same DEF file run again after a crash finds its own run in the journal: the replay
// finishes it, and the run ends as that run would have, without applying the file twice
// (its [Remove] would fail on the records it removed). Another DEF file is applied.
TEST_F(JournalPlaceTest, TheSameDefFileAfterACrashIsNotAppliedTwice) {
    const std::string line =
        "*** The journal was made by a run of this DEF file: its edits are in the image, not "
        "applied again\n";
    WriteFileText(def_, "[Identification]\nVolumeLabel = EDITED\n[Remove]\nA.TXT\n");
    plain_.WriteTo(finished_);
    ASSERT_EQ(Run({finished_, def_}), ResultCode::Ok);
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    EXPECT_EQ(Run({image_, def_, log_}), ResultCode::Ok) << console_;
    EXPECT_NE(console_.find(line), std::string::npos) << console_;
    EXPECT_TRUE(console_.ends_with("All OK.\n")) << console_;
    EXPECT_NE(ReadProgramText(log_).find(line), std::string::npos);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");

    // A run that ended with an error after its first edits: the same error again.
    WriteFileText(def_, "[Identification]\nVolumeLabel = EDITED\n[Remove]\nNOWHERE.TXT\n");
    plain_.WriteTo(image_);
    LeaveJournal(image_);
    ASSERT_TRUE(Exists(journal_));
    EXPECT_EQ(Run({image_, def_}), ResultCode::RemoveSection) << console_;
    EXPECT_NE(console_.find(line), std::string::npos) << console_;

    // Another DEF file: the replay, then its own edit.
    plain_.WriteTo(image_);
    WriteFileText(def_, "[Identification]\nVolumeLabel = EDITED\n");
    LeaveJournal(image_);
    WriteFileText(def_, "[Remove]\nA.TXT\n");
    EXPECT_EQ(Run({image_, def_}), ResultCode::Ok) << console_;
    EXPECT_EQ(console_.find(line), std::string::npos) << console_;
    WriteFileText(def_, "[Identification]\nVolumeLabel = EDITED\n[Remove]\nA.TXT\n");
    plain_.WriteTo(finished_);
    ASSERT_EQ(Run({finished_, def_}), ResultCode::Ok);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(finished_)), "");
}

}  // namespace
}  // namespace varnokt::test
