// The journal and the lock around a run: a journal of another image is refused, a folder
// that cannot take the journal refuses the run (unless the DEF file turns the journal
// off), and a second run on a locked image refuses at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "support/CompareRuns.h"
#include "support/ForgedJournal.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

class JournalTest : public ::testing::Test {
protected:
    ResultCode Run(std::vector<std::string> args) {
        const InProcessRun run = RunInProcess(std::move(args));
        console_ = run.Console;
        StopAfterWrites(NoStop);
        return run.Code;
    }
    // A complete journal beside the image, none of it written to the image: the run
    // stopped right after the journal's three writes (its first block, the three records
    // in one, the header and the closing record in one).
    void LeaveJournal(const TestImage& image, const std::string& label) {
        image.WriteTo(image_);
        WriteFileText(def_, "[Identification]\nVolumeLabel = " + label + "\n");
        StopAfterWrites(3);
        static_cast<void>(Run({image_, def_}));
        ASSERT_TRUE(FileExists(journal_));
    }

    // The primary tree's root directory.
    [[nodiscard]] std::uint32_t RootSector() const {
        const Bytes bytes = plain_.FileBytes();
        const std::size_t at = 16 * 2048 + 156 + 2;
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
               static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    const std::string def_ = dir_.File("edit.def");
    std::string console_;
    const TestImage plain_ = TestImage().Primary().Joliet().Terminator().File("A.TXT", "a");
};

TEST_F(JournalTest, AJournalOfAnotherImageIsRefusedAndKept) {
    const std::string refused = "Error: Journal file " + UpperCased(journal_) +
                                " does not belong to ISO image file " + UpperCased(image_) +
                                ForeignJournalAdvice;
    struct Case {
        const char* Name;
        TestImage Other;  // the image the journal then stands beside
        std::uint32_t PokeSector = 0;
    };
    const Case cases[] = {
        {"another size", TestImage(plain_).File("B.TXT", Bytes(4096, 'b'))},
        {"another system area", TestImage(plain_).Poke(3, 0, {1, 2, 3})},
        // A sector the run read and does not rewrite: the root directory.
        {"another root directory", TestImage(plain_).Poke(RootSector(), 2000, {'Z', 'Z', 'Z'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LeaveJournal(plain_, "MINE");
        const Bytes journal = ReadFileBytes(journal_);
        c.Other.WriteTo(image_);
        const Bytes other = ReadFileBytes(image_);
        for (const char* def : {"HdrDump", "edit"}) {
            const std::string second = def == std::string("edit") ? def_ : std::string(def);
            EXPECT_EQ(Run({image_, second, dir_.File("dump.log")}), ResultCode::ForeignJournal);
            EXPECT_TRUE(console_.ends_with(refused)) << console_;
            EXPECT_EQ(ReadFileBytes(image_), other);
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        }
        std::remove(journal_.c_str());
    }
}

TEST_F(JournalTest, AnIncompleteJournalIsRemovedWithALine) {
    for (const unsigned writes : {0u, 1u}) {
        SCOPED_TRACE(writes);
        plain_.WriteTo(image_);
        const Bytes original = ReadFileBytes(image_);
        WriteFileText(def_, "[Identification]\nVolumeLabel = HALF\n");
        StopAfterWrites(writes, 512);
        static_cast<void>(Run({image_, def_}));
        ASSERT_TRUE(FileExists(journal_));
        const std::string log = dir_.File("dump.log");
        EXPECT_EQ(Run({image_, "HdrDump", log}), ResultCode::HeaderDumped);
        const std::string line = "*** Journal file " + UpperCased(journal_) +
                                 " found incomplete: removed, ISO image not changed by it\n";
        EXPECT_NE(console_.find(line), std::string::npos) << console_;
        EXPECT_EQ(ReadFileText(log).rfind("*** Journal file " + journal_ +
                                              " found incomplete: removed, ISO image not changed "
                                              "by it\n\n*** ISO volume descriptors found",
                                          0),
                  0u)
            << ReadFileText(log);
        EXPECT_FALSE(FileExists(journal_));
        EXPECT_EQ(ReadFileBytes(image_), original);
    }
}

// An edit after a crash: the journal is replayed first, then the edit runs on the
// finished image.
TEST_F(JournalTest, AnEditReplaysACompleteJournalAndThenRuns) {
    LeaveJournal(plain_, "FIRST");
    WriteFileText(def_, "[Remove]\nA.TXT\n");
    EXPECT_EQ(Run({image_, def_}), ResultCode::Ok) << console_;
    EXPECT_NE(console_.find("*** Journal file " + UpperCased(journal_) +
                            " found complete: replayed, 3 sectors written\n"),
              std::string::npos)
        << console_;
    EXPECT_FALSE(FileExists(journal_));
    const std::string expected = dir_.File("expected.iso");
    plain_.WriteTo(expected);
    WriteFileText(def_, "[Identification]\nVolumeLabel = FIRST\n[Remove]\nA.TXT\n");
    EXPECT_EQ(Run({expected, def_}), ResultCode::Ok);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), ReadFileBytes(expected)), "");
}

// A torn write of the image leaves the sectors it touched with some of their new bytes
// and, behind them, the old ones, zeros or junk, at any place inside a raw sector's
// user data: the journal rewrites them without looking, and the run after the crash
// finishes the edit.
TEST_F(JournalTest, ATornImageWriteIsReplayedWhateverItsRestHolds) {
    const TestImage raw = TestImage(plain_).Raw(2352, 16);
    // Each run on the raw image asks whether to go on: the answers come from a file.
    const std::string answers = dir_.File("answers");
    WriteFileText(answers, std::string(16, 'y'));
    const int saved = dup(STDIN_FILENO);
    const int in = open(answers.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
    // The volume set name, bytes 190 to 317 of the descriptor, spans the end of the first
    // disk sector inside the descriptor's user data.
    const std::string edit = "[Identification]\nVolumeSetName = " + std::string(128, 'T') + "\n";
    const std::string finished = dir_.File("finished.iso");
    raw.WriteTo(finished);
    WriteFileText(def_, edit);
    ASSERT_EQ(Run({finished, def_}), ResultCode::Ok) << console_;
    const Bytes whole = ReadFileBytes(finished);
    const std::size_t data = std::size_t{16} * 2352 + 16;  // the primary's user data
    ASSERT_NE(data % 512, 0u);
    const std::size_t boundary = (data / 512 + 1) * 512;
    struct Case {
        const char* Name;
        std::size_t NewUpTo;  // file position up to which the primary has its new bytes
        int Rest;             // behind it, up to the end of its codes: 0 old, 1 zeros, 2 junk
    };
    const Case cases[] = {
        {"old behind a disk sector's end", boundary, 0},
        {"old behind a place inside a disk sector", data + 200, 0},
        {"zeros behind", boundary, 1},
        {"junk behind", data + 200, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        raw.WriteTo(image_);
        StopAfterWrites(3);  // the first block, the records, the header and closing record
        static_cast<void>(Run({image_, def_}));
        ASSERT_TRUE(FileExists(journal_));
        Bytes torn = ReadFileBytes(image_);
        ASSERT_NE(torn, whole);
        // The run's write reaches the sector's codes only when it keeps them valid.
        const Bytes before = raw.FileBytes();
        const bool codes = !std::equal(before.begin() + static_cast<std::ptrdiff_t>(data + 2048),
                                       before.begin() + static_cast<std::ptrdiff_t>(data + 2336),
                                       whole.begin() + static_cast<std::ptrdiff_t>(data + 2048));
        for (std::size_t i = data; i < data + (codes ? 2336 : 2048); ++i) {
            if (i < c.NewUpTo) {
                torn[i] = whole[i];
            } else if (c.Rest != 0) {
                torn[i] = c.Rest == 1 ? 0 : static_cast<std::uint8_t>(i * 7919 >> 2);
            }
        }
        WriteFileBytes(image_, torn);
        EXPECT_EQ(Run({image_, "HdrDump", dir_.File("dump.log")}), ResultCode::HeaderDumped)
            << console_;
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), whole), "");
        EXPECT_FALSE(FileExists(journal_));
    }
    dup2(saved, STDIN_FILENO);
    close(saved);
}

// A journal damaged after its seal, over an image that the run had begun to write: the
// next run, a header dump too, keeps the journal, writes nothing and says what to do. The
// damage: a byte of the first record, or its position moved into the system area with
// every check made again over it.
TEST_F(JournalTest, AJournalDamagedAfterItsSealRefusesTheRun) {
    for (const bool stray : {false, true}) {
        plain_.WriteTo(image_);
        WriteFileText(def_, "[Identification]\nVolumeLabel = HALF\n");
        // The first block, the records, the seal, and the first 512 bytes of the image's
        // write.
        StopAfterWrites(3, 512);
        static_cast<void>(Run({image_, def_}));
        ASSERT_TRUE(FileExists(journal_));
        Bytes journal = ReadFileBytes(journal_);
        const Bytes half = ReadFileBytes(image_);
        if (stray) {
            Put64(journal.data() + 4096 + Jr::Position, 3 * 2048);  // the first record's head
            ResealJournal(journal, half);
        } else {
            journal[4096 + 20480 + 1000] ^= 0x01;  // the first record's bytes, behind the heads
        }
        WriteFileBytes(journal_, journal);
        const std::string log = dir_.File("dump.log");
        for (const bool dump : {true, false}) {
            SCOPED_TRACE(std::string(dump ? "header dump" : "edit") + (stray ? ", stray" : ""));
            EXPECT_EQ(Run({image_, dump ? "HdrDump" : def_, log}), ResultCode::DamagedJournal);
            EXPECT_TRUE(console_.ends_with(
                std::string(stray ? "*** Journal damage: records that write where no run writes"
                                  : "*** Journal damage: records that fail their check") +
                ", by number: 0\n"
                "Error: Journal file " +
                UpperCased(journal_) + " is damaged. ISO image file " + UpperCased(image_) +
                " may be half edited: restoring it from a copy is the safe way on; deleting the "
                "journal leaves it as the interrupted run left it.\n"))
                << console_;
            EXPECT_EQ(ReadFileBytes(image_), half);
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        }
        std::remove(journal_.c_str());
    }
}

// The CRC-32 of the journal's first version, bit by bit.
std::uint32_t Crc32Of(const std::uint8_t* bytes, std::size_t count, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void Put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t k = 0; k < 4; ++k) bytes[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// A journal of the first version, which kept the old bytes of each sector whole, left by
// a crash of the build that wrote it: a later build replays it.
TEST_F(JournalTest, AJournalOfTheFirstVersionIsReplayed) {
    plain_.WriteTo(image_);
    const Bytes original = ReadFileBytes(image_);
    const std::string expected = dir_.File("expected.iso");
    plain_.WriteTo(expected);
    WriteFileText(def_, "[Identification]\nVolumeLabel = VERSION1\n");
    ASSERT_EQ(Run({expected, def_}), ResultCode::Ok);
    const Bytes finished = ReadFileBytes(expected);
    const std::size_t room = 2048;
    const std::size_t recordSize = 32 + 2 * room;
    std::vector<std::size_t> changed;
    for (std::size_t sector = 0; sector * room < original.size(); ++sector) {
        if (!std::equal(original.begin() + static_cast<std::ptrdiff_t>(sector * room),
                        original.begin() + static_cast<std::ptrdiff_t>((sector + 1) * room),
                        finished.begin() + static_cast<std::ptrdiff_t>(sector * room)))
            changed.push_back(sector);
    }
    ASSERT_FALSE(changed.empty());
    Bytes journal(64 + changed.size() * recordSize + 32, 0);
    const char magic[] = "VARNOKT JOURNAL";
    std::copy(magic, magic + 16, journal.begin());
    Put32(journal, 16, 1);
    Put32(journal, 20, static_cast<std::uint32_t>(original.size()));
    Put32(journal, 28, Crc32Of(original.data(), 32768));  // the changed sectors lie behind it
    Put32(journal, 36, static_cast<std::uint32_t>(changed.size()));
    Put32(journal, 40, static_cast<std::uint32_t>(room));
    const std::uint32_t headerCrc = Crc32Of(journal.data(), 60);
    Put32(journal, 60, headerCrc);
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < changed.size(); ++k) {
        std::uint8_t* record = journal.data() + 64 + k * recordSize;
        const std::size_t position = changed[k] * room;
        Bytes head(record, record + 32);
        std::copy(std::begin("SECT"), std::begin("SECT") + 4, head.begin());
        Put32(head, 4, static_cast<std::uint32_t>(k));
        Put32(head, 8, static_cast<std::uint32_t>(position));
        Put32(head, 16, static_cast<std::uint32_t>(room));
        Put32(head, 20, Crc32Of(original.data() + position, room));
        Put32(head, 24, Crc32Of(finished.data() + position, room));
        std::copy(head.begin(), head.end(), record);
        std::copy_n(finished.begin() + static_cast<std::ptrdiff_t>(position), room, record + 32);
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(position), room,
                    record + 32 + room);
        const std::uint32_t crc = Crc32Of(record + 32, 2 * room, Crc32Of(record, 28));
        Bytes whole(record, record + recordSize);
        Put32(whole, 28, crc);
        std::copy(whole.begin(), whole.end(), record);
        sum ^= crc;
    }
    Bytes closing(32, 0);
    std::copy(std::begin("DONE"), std::begin("DONE") + 4, closing.begin());
    Put32(closing, 4, static_cast<std::uint32_t>(changed.size()));
    Put32(closing, 20, sum);
    Put32(closing, 24, headerCrc);
    Put32(closing, 28, Crc32Of(closing.data(), 28));
    std::copy(closing.begin(), closing.end(), journal.end() - 32);
    WriteFileBytes(journal_, journal);
    EXPECT_EQ(Run({image_, "HdrDump", dir_.File("dump.log")}), ResultCode::HeaderDumped);
    EXPECT_NE(console_.find("found complete: replayed, " + std::to_string(changed.size()) +
                            " sectors written"),
              std::string::npos)
        << console_;
    EXPECT_FALSE(FileExists(journal_));
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished), "");
}

// Root passes over permissions: the folder is made one that the user nobody cannot write.
TEST_F(JournalTest, AFolderThatCannotTakeTheJournalRefusesTheRunUnlessItIsOff) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    plain_.WriteTo(image_);
    const Bytes original = ReadFileBytes(image_);
    WriteFileText(def_, "[Identification]\nVolumeLabel = NOROOM\n");
    chmod(dir_.Path().c_str(), 0755);
    chmod(image_.c_str(), 0666);
    chmod(def_.c_str(), 0644);
    ProgramRun run = RunProgramAsNobody({image_, def_}, dir_);
    EXPECT_EQ(run.Status, 16);
    EXPECT_TRUE(run.Console.ends_with("Error: Can't write journal file " + UpperCased(journal_) +
                                      ". ISO image file not changed.\n"))
        << run.Console;
    EXPECT_EQ(ReadFileBytes(image_), original);
    WriteFileText(def_, "[Identification]\nVolumeLabel = NOROOM\n[Options]\nJournal = No\n");
    run = RunProgramAsNobody({image_, def_}, dir_);
    EXPECT_EQ(run.Status, 0) << run.Console;
    EXPECT_NE(ReadFileBytes(image_), original);
    EXPECT_FALSE(FileExists(journal_));
}

TEST_F(JournalTest, TheJournalKeyTakesYesOrNo) {
    plain_.WriteTo(image_);
    const Bytes original = ReadFileBytes(image_);
    WriteFileText(def_, "[Options]\nJournal = Maybe\n[Identification]\nVolumeLabel = X\n");
    EXPECT_EQ(Run({image_, def_}), ResultCode::BrokenDef);
    EXPECT_TRUE(
        console_.ends_with("Error: Keyword 'Journal' must be Yes or No, not 'Maybe'\n"
                           "Error: Broken DEF file " +
                           UpperCased(def_) + "\n"))
        << console_;
    EXPECT_EQ(ReadFileBytes(image_), original);
    // Both values give the same image; neither is warned about.
    WriteFileText(def_, "[Options]\nJournal = yes\n[Identification]\nVolumeLabel = X\n");
    EXPECT_EQ(Run({image_, def_}), ResultCode::Ok);
    EXPECT_EQ(console_.find("Warning"), std::string::npos) << console_;
    const Bytes journaled = ReadFileBytes(image_);
    plain_.WriteTo(image_);
    WriteFileText(def_, "[Options]\nJournal = NO\n[Identification]\nVolumeLabel = X\n");
    EXPECT_EQ(Run({image_, def_}), ResultCode::Ok);
    EXPECT_EQ(ReadFileBytes(image_), journaled);
}

// Another run holds the image: an edit refuses at once, and so does a header dump while
// an edit runs; header dumps share the image.
TEST_F(JournalTest, ALockedImageIsRefusedAtOnce) {
    plain_.WriteTo(image_);
    const Bytes original = ReadFileBytes(image_);
    WriteFileText(def_, "[Identification]\nVolumeLabel = LOCKED\n");
    const std::string inUse =
        "Error: ISO image file " + UpperCased(image_) + " is in use by another run\n";
    const std::string log = dir_.File("run.log");
    WriteFileText(log, "kept");
    struct Case {
        int Lock;
        bool HeaderDump;
        ResultCode Code;
    };
    const Case cases[] = {
        {LOCK_EX, false, ResultCode::ImageInUse},
        {LOCK_SH, false, ResultCode::ImageInUse},
        {LOCK_EX, true, ResultCode::ImageInUse},
        {LOCK_SH, true, ResultCode::HeaderDumped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Lock) + (c.HeaderDump ? " dump" : " edit"));
        const int other = open(image_.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        ASSERT_EQ(flock(other, c.Lock), 0);
        const ResultCode code = Run({image_, c.HeaderDump ? "HdrDump" : def_, log});
        close(other);
        EXPECT_EQ(code, c.Code);
        if (c.Code == ResultCode::ImageInUse) {
            EXPECT_EQ(console_,
                      "Varnokt v0.14 (Win32)\nIn-place ISO 9660 image editor, by the "
                      "Varnokt developers\n" +
                          inUse);
            EXPECT_EQ(ReadFileText(log), "kept");  // not even the log is touched
        }
        EXPECT_EQ(ReadFileBytes(image_), original);
        EXPECT_FALSE(FileExists(journal_));
    }
    // The lock ends with the run.
    EXPECT_EQ(Run({image_, def_}), ResultCode::Ok);
}

// Two runs started at once on one image, one removing the odd-numbered of 1,500 files, the
// other the even-numbered: one of them refuses (or, should they not overlap, both run
// one after the other); the image is always what the runs that ran give in turn.
TEST_F(JournalTest, TwoRunsAtOnceDoNotMix) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (int i = 0; i < 1500; ++i) image.File("D\\F" + std::to_string(i) + ".TXT", "x");
    image.WriteTo(image_);
    const Bytes original = ReadFileBytes(image_);
    const std::string defs[2] = {dir_.File("odd.def"), dir_.File("even.def")};
    for (int parity = 0; parity < 2; ++parity) {
        std::string def = "[Remove]\n";
        for (int i = 1 - parity; i < 1500; i += 2) def += "D\\F" + std::to_string(i) + ".TXT\n";
        WriteFileText(defs[parity], def);
    }
    // What either alone gives, and both in either order.
    const auto result = [&](std::vector<int> order) {
        WriteFileBytes(image_, original);
        for (const int k : order) EXPECT_EQ(Run({image_, defs[k]}), ResultCode::Ok);
        return ReadFileBytes(image_);
    };
    const Bytes odd = result({0});
    const Bytes even = result({1});
    const Bytes both = result({0, 1});
    const Bytes bothTurned = result({1, 0});
    WriteFileBytes(image_, original);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "r", stdin)) _exit(99);
            execl(VARNOKT_BINARY, VARNOKT_BINARY, image_.c_str(), defs[k].c_str(),
                  static_cast<char*>(nullptr));
            _exit(98);
        }
    }
    int status[2] = {};
    for (int k = 0; k < 2; ++k) {
        int raw = 0;
        ASSERT_EQ(waitpid(children[k], &raw, 0), children[k]);
        ASSERT_TRUE(WIFEXITED(raw));
        status[k] = WEXITSTATUS(raw);
        EXPECT_TRUE(status[k] == 0 || status[k] == 14) << status[k];
    }
    std::printf("statuses of the two runs: %d %d\n", status[0], status[1]);
    const Bytes after = ReadFileBytes(image_);
    if (status[0] == 0 && status[1] == 0) {
        EXPECT_TRUE(after == both || after == bothTurned);
    } else if (status[0] == 0) {
        EXPECT_EQ(after, odd);
    } else {
        EXPECT_EQ(status[1], 0);
        EXPECT_EQ(after, even);
    }
    EXPECT_FALSE(FileExists(journal_));
}

}  // namespace
}  // namespace varnokt::test
