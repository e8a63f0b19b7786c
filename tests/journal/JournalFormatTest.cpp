// The journal at its own interface: the checks pinned to their published values; a
// sealed journal replayed over whatever a torn image write left in the sectors it
// rewrites; the four states a recovery tells apart (never sealed, sealed and damaged,
// sealed for another image, sealed and whole); and records that belong to another
// journal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "journal/Check.h"
#include "journal/Journal.h"
#include "platform/Platform.h"
#include "support/TempFiles.h"

namespace varnokt::test {
namespace {

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

TEST(JournalCheckTest, TheChecksHaveTheirPublishedValues) {
    const Bytes abc = Text("abc");
    EXPECT_EQ(Xxh64(abc.data(), 0, 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(Xxh64(abc.data(), 1, 0), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(Xxh64(abc.data(), 3, 0), 0x44BC2CF5AD770999ULL);
    const Bytes longer = Text("Nobody inspects the spammish repetition");
    EXPECT_EQ(Xxh64(longer.data(), longer.size(), 0), 0xFBCEA83C8A378BF1ULL);
    Bytes sector(2048);
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(Xxh64(sector.data(), sector.size(), 0), 0xA69E05A7EFF57800ULL);
    // The seed changes every value: it is the journal's salt.
    EXPECT_NE(Xxh64(sector.data(), sector.size(), 1), Xxh64(sector.data(), sector.size(), 0));
    const Bytes digits = Text("123456789");
    EXPECT_EQ(Crc32(digits.data(), digits.size()), 0xCBF43926u);
}

// An image of 40 sectors of a pattern, and a journal that gives three of them (20, 21,
// and 25) new bytes.
class JournalFormatTest : public ::testing::Test {
protected:
    static constexpr std::int64_t Planned[3] = {20, 21, 25};
    // Where the first record's bytes lie: behind the first block and the page's heads.
    static constexpr std::size_t BytesAt = 4096 + 20480;

    void SetUp() override {
        original_.resize(40 * 2048);
        for (std::size_t i = 0; i < original_.size(); ++i)
            original_[i] = static_cast<std::uint8_t>(i * 13 / 7 + 1);
        finished_ = original_;
        for (const std::int64_t sector : Planned) {
            for (std::size_t i = 0; i < 2048; ++i)
                finished_[static_cast<std::size_t>(sector) * 2048 + i] =
                    static_cast<std::uint8_t>(i + static_cast<std::size_t>(sector));
        }
        ASSERT_TRUE(SetJournalPath(image_.c_str()));
    }
    void TearDown() override {
        StopAfterWrites(NoStop);
        ResetJournal();
    }

    // A run that plans the three sectors and commits, stopped after `writes` writes once
    // the journal is created (the records, the seal, then the image's), the next one torn
    // after `torn` bytes. Returns what the commit answered.
    ResultCode PlanAndCommit(unsigned writes = NoStop, std::size_t torn = 0,
                             std::int64_t identitySector = 30) {
        WriteFileBytes(image_, original_);
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        EXPECT_TRUE(CreateJournal(2048, JournalGeometry{16 * 2048, 2048}));
        StopAfterWrites(writes, torn);
        for (const std::int64_t sector : Planned) {
            std::uint32_t number = 0;
            EXPECT_TRUE(
                AppendRecord(sector * 2048, finished_.data() + sector * 2048, 2048, number));
        }
        const IdentityRange identity[] = {{identitySector * 2048, 2048}};
        bool written = false;
        const ResultCode code = CommitJournal(image, ResultCode::Ok, identity, written);
        StopAfterWrites(NoStop);
        CloseFile(image);
        return code;
    }
    // A sealed journal beside an image that none of it has reached.
    Bytes Sealed() {
        EXPECT_EQ(PlanAndCommit(2), ResultCode::Ok);
        EXPECT_EQ(ReadFileBytes(image_), original_);
        return ReadFileBytes(journal_);
    }
    Recovery Recover() {
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        const Recovery recovery = RecoverJournal(image, findings_);
        CloseFile(image);
        return recovery;
    }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    Bytes original_;
    Bytes finished_;
    JournalFindings findings_;
};

TEST_F(JournalFormatTest, ACommitWritesTheImageAndRemovesTheJournal) {
    EXPECT_EQ(PlanAndCommit(), ResultCode::Ok);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished_), "");
    EXPECT_FALSE(FileExists(journal_));
}

// The layout: a first block; from 4096 on a page of records, their heads (40 bytes each) on
// blocks of their own, then their bytes; a header and a closing record on blocks of their
// own at the end.
TEST_F(JournalFormatTest, TheSealedFileIsBlocksOfItsOwn) {
    const Bytes journal = Sealed();
    const std::size_t header = (BytesAt + 3 * 2048 + 4095) / 4096 * 4096;
    ASSERT_EQ(journal.size(), header + 2 * 4096);
    EXPECT_EQ(std::string(journal.begin(), journal.begin() + 15), "VARNOKT JOURNAL");
    EXPECT_EQ(journal[16], 3);
    EXPECT_EQ(std::string(journal.begin() + 20, journal.begin() + 28), "UNSEALED");
    for (std::size_t k = 0; k < 3; ++k) {
        const auto head = journal.begin() + static_cast<std::ptrdiff_t>(4096 + 40 * k);
        EXPECT_EQ(std::string(head + 8, head + 12), "SECT");
        const auto sector = static_cast<std::ptrdiff_t>(Planned[k] * 2048);
        EXPECT_TRUE(std::equal(finished_.begin() + sector, finished_.begin() + sector + 2048,
                               journal.begin() + static_cast<std::ptrdiff_t>(BytesAt + 2048 * k)));
    }
    EXPECT_EQ(std::string(journal.begin() + header, journal.begin() + header + 15),
              "VARNOKT JOURNAL");
    EXPECT_EQ(std::string(journal.end() - 56, journal.end() - 52), "DONE");
    EXPECT_TRUE(std::all_of(journal.begin() + 64, journal.begin() + 4096,
                            [](std::uint8_t b) { return b == 0; }));
}

// A torn write of the image leaves its sectors with some new bytes and, behind them, the
// old ones, zeros or junk: the journal never reads them, it writes them.
TEST_F(JournalFormatTest, ATornImageWriteIsReplayedWhateverItsRestHolds) {
    const Bytes journal = Sealed();
    struct Case {
        const char* Name;
        std::size_t NewUpTo;  // bytes of sector 20 on that hold their new value
        int Rest;             // 0 old, 1 zeros, 2 junk
    };
    const Case cases[] = {
        {"old behind", 512, 0},
        {"zeros behind", 1024, 1},
        {"junk behind", 512, 2},
        {"all zeros", 0, 1},
        {"junk inside a disk sector", 700, 2},
        {"the second run torn", 4096 + 5 * 2048 + 512, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes torn = original_;
        const std::size_t from = 20 * 2048;
        const std::size_t end = c.NewUpTo > 4096 ? 26 * 2048 : 22 * 2048;
        for (std::size_t i = from; i < end; ++i) {
            if (i - from < c.NewUpTo) {
                torn[i] = finished_[i];
            } else if (c.Rest != 0 && (i < 22 * 2048 || i >= 25 * 2048)) {
                torn[i] = c.Rest == 1 ? 0 : static_cast<std::uint8_t>(i * 7919 >> 3);
            }
        }
        WriteFileBytes(image_, torn);
        WriteFileBytes(journal_, journal);
        EXPECT_EQ(Recover(), Recovery::Replayed);
        EXPECT_EQ(findings_.Sectors, 3u);
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished_), "");
        EXPECT_FALSE(FileExists(journal_));
    }
}

// Damage after the seal: a record, the header or the first block fails its check. The
// image may be half edited: the journal is kept and nothing is written.
TEST_F(JournalFormatTest, DamageAfterTheSealKeepsTheJournalAndWritesNothing) {
    const Bytes journal = Sealed();
    const std::size_t header = journal.size() - 2 * 4096;
    struct Case {
        const char* Name;
        std::size_t At;
        bool FirstBlock, Header;
        std::uint32_t Records;  // failing
    };
    const Case cases[] = {
        {"a byte of the first record's bytes", BytesAt + 100, false, false, 1},
        {"the second record's position", 4096 + 40 + 16, false, false, 1},
        {"the header's image size", header + 28, false, true, 0},
        {"the first block's salt", 28, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Half edited: the first sector of the first run new, the rest old.
        Bytes half = original_;
        std::copy_n(finished_.begin() + 20 * 2048, 2048, half.begin() + 20 * 2048);
        WriteFileBytes(image_, half);
        Bytes damaged = journal;
        damaged[c.At] ^= 0x20;
        WriteFileBytes(journal_, damaged);
        EXPECT_EQ(Recover(), Recovery::Damaged);
        EXPECT_EQ(findings_.FirstBlockFails, c.FirstBlock);
        EXPECT_EQ(findings_.HeaderFails, c.Header);
        EXPECT_EQ(findings_.FailingRecords, c.Records);
        EXPECT_EQ(ReadFileBytes(image_), half);
        EXPECT_EQ(ReadFileBytes(journal_), damaged);
    }
    // Which record fails, by number.
    Bytes damaged = journal;
    damaged[BytesAt + 2 * 2048 + 300] ^= 1;
    WriteFileBytes(journal_, damaged);
    EXPECT_EQ(Recover(), Recovery::Damaged);
    ASSERT_EQ(findings_.FailingRecords, 1u);
    EXPECT_EQ(findings_.Failing[0], 2u);
}

// Without a closing record of its own the journal was never sealed, so the image was
// never written: it is removed. A file that is no journal at all is left alone.
TEST_F(JournalFormatTest, AJournalNeverSealedIsRemovedAndAnythingElseIsLeftAlone) {
    const Bytes journal = Sealed();
    const std::size_t records = journal.size() - 2 * 4096;
    struct Case {
        const char* Name;
        Bytes File;
        Recovery Outcome;
    };
    Bytes zerosFirst(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(records));
    std::fill_n(zerosFirst.begin(), 4096, std::uint8_t{0});
    Bytes tornSeal = journal;  // the header written, the closing record's block junk
    for (std::size_t i = journal.size() - 4096; i < journal.size(); ++i)
        tornSeal[i] = static_cast<std::uint8_t>(i * 31);
    Bytes badClosing = journal;
    badClosing[journal.size() - 56 + 16] ^= 1;
    const Case cases[] = {
        {"empty", {}, Recovery::Removed},
        {"the first block alone", Bytes(journal.begin(), journal.begin() + 4096),
         Recovery::Removed},
        {"half the first block", Bytes(journal.begin(), journal.begin() + 512), Recovery::Removed},
        {"records, no seal",
         Bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(records)),
         Recovery::Removed},
        {"records behind a first block never written", zerosFirst, Recovery::Removed},
        {"a seal torn before its closing record", tornSeal, Recovery::Removed},
        {"a closing record that fails its check", badClosing, Recovery::Removed},
        {"no journal", Text("my notes\n"), Recovery::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(image_, original_);
        WriteFileBytes(journal_, c.File);
        EXPECT_EQ(Recover(), c.Outcome);
        EXPECT_EQ(FileExists(journal_), c.Outcome != Recovery::Removed);
        EXPECT_EQ(ReadFileBytes(image_), original_);
    }
}

// Every check is seeded with the journal's own salt: a record or a closing record that an
// earlier journal left at the same place never passes for one of this journal's.
TEST_F(JournalFormatTest, WhatAnEarlierJournalLeftNeverPassesForThisOnesOwn) {
    const Bytes earlier = Sealed();
    finished_[20 * 2048 + 5] ^= 0xFF;  // this journal gives sector 20 other bytes
    const Bytes journal = Sealed();
    ASSERT_EQ(earlier.size(), journal.size());
    // The earlier journal's second record (sector 21, the same in both), its head and its
    // bytes, in place of this one's: a record of another salt, so the sealed journal is
    // damaged.
    Bytes spliced = journal;
    const std::size_t pieces[2][2] = {{4096 + 40, 40}, {BytesAt + 2048, 2048}};
    for (const auto& piece : pieces) {
        std::copy_n(earlier.begin() + static_cast<std::ptrdiff_t>(piece[0]), piece[1],
                    spliced.begin() + static_cast<std::ptrdiff_t>(piece[0]));
    }
    WriteFileBytes(image_, original_);
    WriteFileBytes(journal_, spliced);
    EXPECT_EQ(Recover(), Recovery::Damaged);
    ASSERT_EQ(findings_.FailingRecords, 1u);
    EXPECT_EQ(findings_.Failing[0], 1u);
    // This journal, never sealed, whose file gained the earlier one's seal at its end.
    Bytes unsealed = journal;
    std::copy(earlier.end() - 2 * 4096, earlier.end(), unsealed.end() - 2 * 4096);
    WriteFileBytes(journal_, unsealed);
    EXPECT_EQ(Recover(), Recovery::Removed);
    EXPECT_EQ(ReadFileBytes(image_), original_);
}

// A sealed, whole journal beside another image: another size, other first 32 KiB, or
// another sector that identifies the image (one the run read and does not rewrite). It
// is left alone and nothing is written; a change in the sectors it rewrites is no other
// image.
TEST_F(JournalFormatTest, AJournalBesideAnotherImageIsLeftAlone) {
    const Bytes journal = Sealed();
    struct Case {
        const char* Name;
        std::size_t At;  // the byte changed; the size grows when it lies behind the end
        Recovery Outcome;
    };
    const Case cases[] = {
        {"another size", 40 * 2048, Recovery::Foreign},
        {"another system area", 3 * 2048 + 7, Recovery::Foreign},
        {"another identifying sector", 30 * 2048 + 2000, Recovery::Foreign},
        {"another byte in a sector it rewrites", 25 * 2048 + 9, Recovery::Replayed},
        {"another byte elsewhere", 35 * 2048, Recovery::Replayed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes other = original_;
        if (c.At >= other.size()) other.resize(c.At + 2048);
        other[c.At] ^= 0x55;
        WriteFileBytes(image_, other);
        WriteFileBytes(journal_, journal);
        EXPECT_EQ(Recover(), c.Outcome);
        if (c.Outcome == Recovery::Foreign) {
            EXPECT_EQ(ReadFileBytes(image_), other);
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        } else {
            Bytes expected = finished_;
            if (c.At < 20 * 2048 || c.At >= 26 * 2048 || (c.At >= 22 * 2048 && c.At < 25 * 2048))
                expected[c.At] ^= 0x55;
            EXPECT_EQ(FirstDifference(ReadFileBytes(image_), expected), "");
        }
        std::remove(journal_.c_str());
    }
}

// The seal's two barriers: records synced before the header and the closing record are
// written, those synced with the folder before the image is written.
TEST_F(JournalFormatTest, TheSealHasTwoBarriers) {
    static std::vector<std::string> events;
    events.clear();
    ObserveWrites([](const char* path, std::int64_t at, const void* bytes, std::size_t count) {
        const std::string file = bytes == nullptr && count == 2                    ? "folder"
                                 : std::string(path).ends_with(".varnokt-journal") ? "journal"
                                                                                   : "image";
        events.push_back(bytes != nullptr ? file + " write " + std::to_string(at)
                         : count == 0     ? file + " delete"
                                          : file + " sync");
    });
    const ResultCode code = PlanAndCommit();
    ObserveWrites(nullptr);
    EXPECT_EQ(code, ResultCode::Ok);
    const std::vector<std::string> expected = {
        "journal write 0", "journal write 4096", "journal sync",      "journal write 32768",
        "journal sync",    "folder sync",        "image write 40960", "image write 51200",
        "image sync",      "journal delete",
    };
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace varnokt::test
