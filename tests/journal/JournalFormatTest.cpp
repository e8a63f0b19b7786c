// The journal at its own interface: the checks pinned to their published values (the
// second version's to what its builds wrote); the file laid out field by field; a sealed
// journal replayed over whatever a torn image write left in the sectors it rewrites; the
// four states a recovery tells apart (never sealed, sealed and damaged, sealed for another
// image, sealed and whole), fields that disagree though their checks hold among them; what
// a record may be, and how the records reach the file and the image; the identity's first
// 32 KiB and ranges; journals of the first two versions; and records that belong to
// another journal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "journal/Check.h"
#include "journal/Journal.h"
#include "platform/Platform.h"
#include "support/TempFiles.h"

namespace varnokt::test {
namespace {

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Little-endian fields of a file's bytes, as the journal lays them out.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint64_t Le64(const Bytes& b, std::size_t at) {
    return Le32(b, at) | std::uint64_t{Le32(b, at + 4)} << 32;
}
void SetLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void SetLe64(Bytes& b, std::size_t at, std::uint64_t v) {
    SetLe32(b, at, static_cast<std::uint32_t>(v));
    SetLe32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

TEST(JournalCheckTest, TheChecksHaveTheirPublishedValues) {
    const Bytes abc = Text("abc");
    EXPECT_EQ(Xxh64(abc.data(), 0, 0), 0xEF46DB3751D8E999ULL);
    EXPECT_EQ(Xxh64(abc.data(), 1, 0), 0xD24EC4F1A98C6E5BULL);
    EXPECT_EQ(Xxh64(abc.data(), 3, 0), 0x44BC2CF5AD770999ULL);
    const Bytes longer = Text("Nobody inspects the spammish repetition");
    EXPECT_EQ(Xxh64(longer.data(), longer.size(), 0), 0xFBCEA83C8A378BF1ULL);
    // Each way through the lanes and the tail: the lengths of a sequence part, the closing
    // record and the first block's checked bytes, and 32 bytes and one less.
    const Bytes text = Text("Nobody inspects the spammish repetition, twice over: nobody");
    const std::pair<std::size_t, std::uint64_t> prefixes[] = {
        {12, 0xA45D439F3F93E297ULL}, {31, 0xC1A0E0AE86E1D78CULL}, {32, 0x96F5BFCBFE7F0D1AULL},
        {48, 0xD58865B5CB4474A9ULL}, {56, 0x083D182B44F3F078ULL},
    };
    for (const auto& [length, value] : prefixes)
        EXPECT_EQ(Xxh64(text.data(), length, 0), value) << length;
    Bytes sector(2048);
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(i % 251);
    EXPECT_EQ(Xxh64(sector.data(), sector.size(), 0), 0xA69E05A7EFF57800ULL);
    // The seed changes every value: it is the journal's salt.
    EXPECT_NE(Xxh64(sector.data(), sector.size(), 1), Xxh64(sector.data(), sector.size(), 0));
    const Bytes digits = Text("123456789");
    EXPECT_EQ(Crc32(digits.data(), digits.size()), 0xCBF43926u);
    // The records' check of the second version, as the builds that wrote it computed it:
    // journals of theirs left by a crash are still replayed.
    EXPECT_EQ(SecondFormatHash(abc.data(), 0, 0), 0xB1B6A294DCD2CE89ULL);
    EXPECT_EQ(SecondFormatHash(abc.data(), 3, 0), 0xC8711C15CE9A1F6DULL);
    EXPECT_EQ(SecondFormatHash(longer.data(), longer.size(), 0), 0x67567F3EE3CBC2C3ULL);
    EXPECT_EQ(SecondFormatHash(sector.data(), sector.size(), 0), 0x29D274B92B337397ULL);
    EXPECT_EQ(SecondFormatHash(sector.data(), sector.size(), 7), 0x71050B3779B4026BULL);
    EXPECT_EQ(SecondFormatHash(sector.data(), 100, 5), 0xB01B6688077B734BULL);
}

// Faults of the mutation check that no input tells apart from the checks as they stand:
// - XXH64's h starting at 1: both ways through the lanes set it before it is read.
// - The CRC's tables built from entry 1 on (entry 0 is 0 in each of them, as the zeros they
//   start with), nine of them or of 257 entries (never used), its last eight bytes taken
//   through the byte-wise loop (the same CRC), and a tenth digit, or a fourth letter, of the
//   tables that only compile-time checks read.
// - Get32's or Put32's span built with a count of 5: a span of fixed extent has 4 bytes
//   whatever count says.

// Where a page's records lie: the heads of 40 bytes from 4096 on, on five blocks of their
// own, then the records' bytes, 2048 each; the header on the next block behind them.
constexpr std::size_t HeadAt(std::size_t k) {
    return 4096 + 40 * k;
}
constexpr std::size_t BytesAt(std::size_t k) {
    return 4096 + 20480 + 2048 * k;
}
constexpr std::size_t HeaderAt(std::size_t count) {
    return (BytesAt(count) + 4095) / 4096 * 4096;
}

// The first bytes of a volume descriptor of this type: "CD001", version 1.
void PutDescriptor(Bytes& b, std::size_t at, std::uint8_t type) {
    const std::uint8_t head[] = {type, 'C', 'D', '0', '0', '1', 1};
    std::copy(std::begin(head), std::end(head), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// An image of 40 sectors of a pattern, a primary descriptor in sector 16 and a terminator
// in 17, and a journal that gives three of them (20, 21, and 25) new bytes. The sectors
// here are the file's 2048-byte pieces: Place puts sector 16 of the journal's geometry at
// another one (0: an image without its system area).
class JournalFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        Place(16);
        ASSERT_TRUE(SetJournalPath(image_.c_str()));
    }
    void Place(std::int64_t sector16) {
        sector16_ = sector16;
        original_.assign(40 * 2048, 0);
        for (std::size_t i = 0; i < original_.size(); ++i)
            original_[i] = static_cast<std::uint8_t>(i * 13 / 7 + 1);
        PutDescriptor(original_, static_cast<std::size_t>(sector16) * 2048, 1);
        PutDescriptor(original_, static_cast<std::size_t>(sector16 + 1) * 2048, 255);
        Plan({20, 21, 25});
    }
    [[nodiscard]] JournalGeometry Geometry() const { return {sector16_ * 2048, 2048}; }
    // The sectors the run gives new bytes; the descriptor sectors keep their descriptors.
    void Plan(std::vector<std::int64_t> sectors) {
        planned_ = std::move(sectors);
        finished_ = original_;
        for (const std::int64_t sector : planned_) {
            const auto at = static_cast<std::size_t>(sector) * 2048;
            for (std::size_t i = 0; i < 2048; ++i)
                finished_[at + i] = static_cast<std::uint8_t>(i + static_cast<std::size_t>(sector));
            if (sector == sector16_ || sector == sector16_ + 1)
                PutDescriptor(finished_, at, sector == sector16_ ? 1 : 255);
        }
    }
    void TearDown() override {
        StopAfterWrites(NoStop);
        ResetJournal();
    }

    // A run that plans the three sectors and commits, stopped after `writes` writes once
    // the journal is created (the records, the seal, then the image's), the next one torn
    // after `torn` bytes. Returns what the commit answered.
    ResultCode PlanAndCommit(unsigned writes = NoStop, std::size_t torn = 0) {
        WriteFileBytes(image_, original_);
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        // A journal is made only where nothing is: the last run's is gone first.
        std::remove(journal_.c_str());
        EXPECT_TRUE(CreateJournal(2048, Geometry()) == Created::Made);
        StopAfterWrites(writes, torn);
        for (const std::int64_t sector : planned_) {
            std::uint32_t number = 0;
            EXPECT_TRUE(
                AppendRecord(sector * 2048, finished_.data() + sector * 2048, 2048, number));
        }
        bool written = false;
        const ResultCode code = CommitJournal(image, ResultCode::Ok, identity_, written);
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
    std::int64_t sector16_ = 16;  // the piece of the file that holds sector 16
    Bytes original_;
    Bytes finished_;
    std::vector<std::int64_t> planned_;
    // What tells the image from another besides its size and first 32 KiB: a sector the
    // run reads and does not rewrite.
    std::vector<IdentityRange> identity_ = {{30 * 2048, 2048}};
    JournalFindings findings_;
};

TEST_F(JournalFormatTest, ACommitWritesTheImageAndRemovesTheJournal) {
    for (const std::vector<std::int64_t>& plan : {std::vector<std::int64_t>{20}, {20, 21, 25}}) {
        SCOPED_TRACE(plan.size());
        Plan(plan);
        EXPECT_EQ(PlanAndCommit(), ResultCode::Ok);
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished_), "");
        EXPECT_FALSE(FileExists(journal_));
        EXPECT_EQ(Recover(), Recovery::None);
    }
}

// A commit of a plan that is not whole (5), of a journal that could not be written (16)
// or of no records at all deletes the journal and leaves the image as it was.
TEST_F(JournalFormatTest, ACommitOfNothingWholeLeavesTheImageAlone) {
    struct Case {
        const char* Name;
        ResultCode Given;
        bool Records;
    } const cases[] = {
        {"a plan not whole", ResultCode::UpdateFailed, true},
        {"a journal not written", ResultCode::CantWriteJournal, true},
        {"nothing planned", ResultCode::Ok, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(image_, original_);
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        ASSERT_TRUE(CreateJournal(2048, JournalGeometry{}) == Created::Made);
        std::uint32_t number = 0;
        if (c.Records) {
            ASSERT_TRUE(AppendRecord(20 * 2048, finished_.data() + 20 * 2048, 2048, number));
        }
        bool written = true;
        EXPECT_EQ(CommitJournal(image, c.Given, identity_, written), c.Given);
        EXPECT_FALSE(written);
        CloseFile(image);
        EXPECT_FALSE(FileExists(journal_));
        EXPECT_EQ(ReadFileBytes(image_), original_);
    }
}

// The layout: a first block, a page of records from 4096 on (their heads, then their
// bytes), a header and a closing record on blocks of their own at the end; every field
// where the builds before and after this one look for it, and every check over the bytes
// it covers, seeded with the salt.
TEST_F(JournalFormatTest, TheSealedFileIsBlocksOfItsOwn) {
    const Bytes journal = Sealed();
    const std::size_t h = HeaderAt(3);
    const std::size_t c = journal.size() - 56;
    ASSERT_EQ(journal.size(), h + 2 * 4096);
    const std::uint64_t salt = Le64(journal, 28);
    // The first block: magic, version, state, salt, user, geometry, room, check.
    EXPECT_EQ(std::string(journal.begin(), journal.begin() + 16),
              std::string("VARNOKT JOURNAL", 16));
    EXPECT_EQ(Le32(journal, 16), 3u);
    EXPECT_EQ(std::string(journal.begin() + 20, journal.begin() + 28), "UNSEALED");
    EXPECT_EQ(Le64(journal, 40), 16u * 2048);
    EXPECT_EQ(Le32(journal, 48), 2048u);
    EXPECT_EQ(Le32(journal, 52), 2048u);
    EXPECT_EQ(Le64(journal, 56), Xxh64(journal.data(), 56, salt));
    // The image file's identity, with a check of its own: none kept for a journal that is
    // given no image.
    EXPECT_EQ(std::string(journal.begin() + 64, journal.begin() + 68), "FILE");
    EXPECT_TRUE(std::all_of(journal.begin() + 68, journal.begin() + 88,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(Le64(journal, 88), Xxh64(journal.data(), 88, salt));
    EXPECT_TRUE(std::all_of(journal.begin() + 96, journal.begin() + 4096,
                            [](std::uint8_t b) { return b == 0; }));
    // The records' heads: check, tag, number, position, length, zeros, salt; their bytes
    // behind the heads' blocks, checked seeded with the rest of the head; the sequence
    // check sums each one's check and number.
    std::uint64_t sequence = 0;
    for (std::uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::size_t r = HeadAt(k);
        EXPECT_EQ(Le64(journal, r), Xxh64(journal.data() + BytesAt(k), 2048,
                                          Xxh64(journal.data() + r + 8, 32, salt)));
        EXPECT_EQ(std::string(journal.begin() + r + 8, journal.begin() + r + 12), "SECT");
        EXPECT_EQ(Le32(journal, r + 12), k);
        EXPECT_EQ(Le64(journal, r + 16), static_cast<std::uint64_t>(planned_[k]) * 2048);
        EXPECT_EQ(Le32(journal, r + 24), 2048u);
        EXPECT_EQ(Le32(journal, r + 28), 0u);
        EXPECT_EQ(Le64(journal, r + 32), salt);
        EXPECT_TRUE(std::equal(journal.begin() + static_cast<std::ptrdiff_t>(BytesAt(k)),
                               journal.begin() + static_cast<std::ptrdiff_t>(BytesAt(k + 1)),
                               finished_.begin() + planned_[k] * 2048));
        Bytes part(12);
        SetLe64(part, 0, Le64(journal, r));
        SetLe32(part, 8, k);
        sequence += Xxh64(part.data(), part.size(), salt);
    }
    // The header: magic, version, salt, the image's size, count, room, its first 32 KiB
    // (no record rewrites any of them), the ranges and their check, its own check.
    EXPECT_EQ(std::string(journal.begin() + h, journal.begin() + h + 16),
              std::string("VARNOKT JOURNAL", 16));
    EXPECT_EQ(Le32(journal, h + 16), 3u);
    EXPECT_EQ(Le64(journal, h + 20), salt);
    EXPECT_EQ(Le64(journal, h + 28), original_.size());
    EXPECT_EQ(Le32(journal, h + 36), 3u);
    EXPECT_EQ(Le32(journal, h + 40), 2048u);
    EXPECT_EQ(Le64(journal, h + 44), Xxh64(original_.data(), 32768, salt));
    EXPECT_EQ(Le32(journal, h + 52), 1u);
    EXPECT_EQ(Le64(journal, h + 56), Xxh64(original_.data() + 30 * 2048, 2048, salt));
    EXPECT_EQ(Le64(journal, h + 64), 30u * 2048);
    EXPECT_EQ(Le64(journal, h + 72), 2048u);
    const std::uint64_t headerCheck = Xxh64(journal.data() + h, 64 + 16 * 16, salt);
    EXPECT_EQ(Le64(journal, h + 64 + 16 * 16), headerCheck);
    // The closing record, in the last bytes: tag, version, salt, count, room, where the
    // header is, the sequence, the header's check, its own.
    EXPECT_EQ(std::string(journal.begin() + c, journal.begin() + c + 4), "DONE");
    EXPECT_EQ(Le32(journal, c + 4), 3u);
    EXPECT_EQ(Le64(journal, c + 8), salt);
    EXPECT_EQ(Le32(journal, c + 16), 3u);
    EXPECT_EQ(Le32(journal, c + 20), 2048u);
    EXPECT_EQ(Le64(journal, c + 24), h);
    EXPECT_EQ(Le64(journal, c + 32), sequence);
    EXPECT_EQ(Le64(journal, c + 40), headerCheck);
    EXPECT_EQ(Le64(journal, c + 48), Xxh64(journal.data() + c, 48, salt));
}

// A fault of the mutation check that no input tells apart: JournalGeometry's Sector16At
// starting at 1. The program always gives both of its fields, and this build writes the
// first block's geometry for whoever looks at a journal without ever reading it back.

// The first block names the user of the run that wrote it (the folder may be shared).
// Root runs as nobody here, so that the field cannot be zero.
TEST_F(JournalFormatTest, TheFirstBlockNamesTheUserOfTheRun) {
    WriteFileBytes(image_, original_);
    const bool root = geteuid() == 0;
    chmod(dir_.Path().c_str(), 0777);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        _exit(CreateJournal(2048, JournalGeometry{}) == Created::Made ? 0 : 1);  // left where it is
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const Bytes first = ReadFileBytes(journal_);
    ASSERT_EQ(first.size(), 4096u);
    EXPECT_EQ(Le32(first, 36), root ? 65534u : geteuid());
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
        {"a byte of the first record's bytes", BytesAt(0) + 100, false, false, 1},
        {"the second record's position", HeadAt(1) + 16, false, false, 1},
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
        EXPECT_EQ(findings_.Sectors, 0u) << "none replayed";
        EXPECT_EQ(ReadFileBytes(image_), half);
        EXPECT_EQ(ReadFileBytes(journal_), damaged);
    }
    // Ten records fail: the first eight are named, all are counted.
    Plan({20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30});
    identity_ = {{35 * 2048, 2048}};
    Bytes many = Sealed();
    for (std::size_t k = 1; k < 11; ++k) many[BytesAt(k) + 50] ^= 1;
    WriteFileBytes(journal_, many);
    struct {
        JournalFindings Findings;
        std::uint32_t Behind = 0x5A5A5A5A;  // what a ninth name would overwrite
    } found;
    {
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        EXPECT_EQ(RecoverJournal(image, found.Findings), Recovery::Damaged);
        CloseFile(image);
    }
    EXPECT_EQ(found.Findings.FailingRecords, 10u);
    // Only the first eight are named: nothing lands in the fields behind them.
    EXPECT_EQ(found.Findings.StrayRecords, 0u);
    for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(found.Findings.Failing[k], k + 1);
    EXPECT_EQ(std::size(found.Findings.Failing), 8u) << "the console names eight";
    EXPECT_EQ(found.Behind, 0x5A5A5A5Au);
    Plan({20, 21, 25});
    identity_ = {{30 * 2048, 2048}};
    // The records cannot be read: every one of them fails.
    WriteFileBytes(journal_, journal);
    FailNextCall(PlatformCall::Read, 3);  // the first bytes, the closing record, the header
    EXPECT_EQ(Recover(), Recovery::Damaged);
    FailNextCall(PlatformCall::None);
    EXPECT_EQ(findings_.FailingRecords, 3u);
    // Which record fails, by number.
    Bytes damaged = journal;
    damaged[BytesAt(2) + 300] ^= 1;
    WriteFileBytes(journal_, damaged);
    EXPECT_EQ(Recover(), Recovery::Damaged);
    ASSERT_EQ(findings_.FailingRecords, 1u);
    EXPECT_EQ(findings_.Failing[0], 2u);
}

// A sealed journal whose checks all hold (made again here over the changed bytes) but
// whose blocks disagree with each other, or whose shape no writer gives, is damaged all
// the same: what fails is named, and nothing is written.
TEST_F(JournalFormatTest, ASealedJournalWhoseFieldsDisagreeIsDamaged) {
    const Bytes journal = Sealed();
    const std::size_t h = journal.size() - 2 * 4096;
    const std::size_t c = journal.size() - 56;
    const std::uint64_t salt = Le64(journal, 28);
    // The checks over the first block, the header and the closing record made again.
    const auto reseal = [salt](Bytes& j, std::size_t header) {
        const std::size_t closing = j.size() - 56;
        SetLe64(j, 56, Xxh64(j.data(), 56, salt));
        const std::uint64_t headerCheck = Xxh64(j.data() + header, 320, salt);
        SetLe64(j, header + 320, headerCheck);
        SetLe64(j, closing + 40, headerCheck);
        SetLe64(j, closing + 48, Xxh64(j.data() + closing, 48, salt));
    };
    const auto everyRoom = [h, c](Bytes& j, std::uint32_t room) {
        SetLe32(j, 52, room);
        SetLe32(j, h + 40, room);
        SetLe32(j, c + 20, room);
    };
    struct Case {
        const char* Name;
        std::function<void(Bytes&)> Change;
        bool FirstBlock, Header, Sequence;
        std::uint32_t Records;
    };
    const Case cases[] = {
        {"the header's magic", [h](Bytes& j) { j[h + 3] ^= 1; }, false, true, false, 0},
        {"the header's version", [h](Bytes& j) { SetLe32(j, h + 16, 2); }, false, true, false, 0},
        {"the header's salt", [h](Bytes& j) { j[h + 20] ^= 1; }, false, true, false, 0},
        {"the header's count", [h](Bytes& j) { SetLe32(j, h + 36, 2); }, false, true, false, 0},
        {"the header's room", [h](Bytes& j) { SetLe32(j, h + 40, 2336); }, false, true, false, 0},
        {"seventeen ranges", [h](Bytes& j) { SetLe32(j, h + 52, 17); }, false, true, false, 0},
        {"the first block's room", [](Bytes& j) { SetLe32(j, 52, 2336); }, true, false, false, 0},
        {"the first block's magic", [](Bytes& j) { j[1] ^= 1; }, true, false, false, 0},
        {"the first block's version", [](Bytes& j) { SetLe32(j, 16, 4); }, true, false, false, 0},
        {"the first block's state", [](Bytes& j) { j[20] ^= 1; }, true, false, false, 0},
        {"another sequence", [c](Bytes& j) { j[c + 32] ^= 1; }, false, false, true, 0},
        // A fourth record would end on the same block as the third: the count is no shape
        // of its own, and the fourth record, zeros, fails.
        {"four records",
         [h, c](Bytes& j) {
             SetLe32(j, h + 36, 4);
             SetLe32(j, c + 16, 4);
         },
         false, false, false, 1},
        {"the header one block early", [h, c](Bytes& j) { SetLe64(j, c + 24, h - 4096); }, false,
         true, false, 0},
        {"a room below a sector", [&](Bytes& j) { everyRoom(j, 2047); }, false, true, false, 0},
        {"a room past a raw sector's", [&](Bytes& j) { everyRoom(j, 2337); }, false, true, false,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Bytes forged = journal;
        k.Change(forged);
        reseal(forged, h);
        WriteFileBytes(image_, original_);
        WriteFileBytes(journal_, forged);
        EXPECT_EQ(Recover(), Recovery::Damaged);
        EXPECT_EQ(findings_.FirstBlockFails, k.FirstBlock);
        EXPECT_EQ(findings_.HeaderFails, k.Header);
        EXPECT_EQ(findings_.SequenceFails, k.Sequence);
        EXPECT_EQ(findings_.FailingRecords, k.Records);
        EXPECT_EQ(ReadFileBytes(image_), original_);
        EXPECT_EQ(ReadFileBytes(journal_), forged);
    }
    // Whole and sealed: a record at the last position 64 bits address writes where no run
    // writes, which damages it; a range longer than any a seal keeps is another image's.
    const auto resequence = [&](Bytes& j) {
        std::uint64_t sequence = 0;
        for (std::uint32_t k = 0; k < 3; ++k) {
            const std::size_t r = HeadAt(k);
            SetLe64(j, r, Xxh64(j.data() + BytesAt(k), 2048, Xxh64(j.data() + r + 8, 32, salt)));
            Bytes part(12);
            SetLe64(part, 0, Le64(j, r));
            SetLe32(part, 8, k);
            sequence += Xxh64(part.data(), part.size(), salt);
        }
        SetLe64(j, c + 32, sequence);
    };
    Bytes far = journal;
    SetLe64(far, HeadAt(1) + 16, INT64_MAX - 2048);
    resequence(far);
    reseal(far, h);
    Bytes longRange = journal;  // its check over all of its 5000 bytes
    SetLe32(longRange, h + 64 + 8, 5000);
    SetLe64(longRange, h + 56, Xxh64(original_.data() + 30 * 2048, 5000, salt));
    reseal(longRange, h);
    for (const Bytes* forged : {&far, &longRange}) {
        WriteFileBytes(image_, original_);
        WriteFileBytes(journal_, *forged);
        EXPECT_EQ(Recover(), forged == &far ? Recovery::Damaged : Recovery::Foreign);
        EXPECT_EQ(findings_.StrayRecords, forged == &far ? 1u : 0u);
        EXPECT_EQ(ReadFileBytes(image_), original_);
        EXPECT_EQ(ReadFileBytes(journal_), *forged);
    }
    // No records at all: the first block, then the header and the closing record at once.
    Bytes empty(3 * 4096);
    std::copy_n(journal.begin(), 4096, empty.begin());
    std::copy(journal.begin() + static_cast<std::ptrdiff_t>(h), journal.end(),
              empty.begin() + 4096);
    SetLe32(empty, 4096 + 36, 0);
    SetLe32(empty, empty.size() - 56 + 16, 0);
    SetLe64(empty, empty.size() - 56 + 24, 4096);
    SetLe64(empty, empty.size() - 56 + 32, 0);
    reseal(empty, 4096);
    WriteFileBytes(journal_, empty);
    EXPECT_EQ(Recover(), Recovery::Damaged);
    EXPECT_TRUE(findings_.HeaderFails);
    EXPECT_EQ(ReadFileBytes(image_), original_);
}

// What a record may be: its bytes given, at a position that can be addressed, from 2048
// bytes to the room (which a raw sector's 2336 bytes bound); the arguments of anything
// else are refused, and the journal stays usable.
TEST_F(JournalFormatTest, ARecordIsFromASectorToTheRoomAtAnAddressablePosition) {
    WriteFileBytes(image_, original_);
    ASSERT_TRUE(CreateJournal(9000, JournalGeometry{}) == Created::Made);
    const Bytes bytes(2400, 7);
    struct Case {
        const char* Name;
        std::int64_t Position;
        std::size_t Length;
        bool Taken;
    } const cases[] = {
        {"a sector at the file's start", 0, 2048, true},
        {"before the file's start", -1, 2048, false},
        {"less than a sector", 4096, 2047, false},
        {"a raw sector", 4096, 2336, true},
        {"more than a raw sector", 4096, 2337, false},
        {"ending at the last position", INT64_MAX - 2048, 2048, true},
        {"ending past it", INT64_MAX - 2047, 2048, false},
    };
    std::uint32_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::uint32_t number = 99;
        EXPECT_EQ(AppendRecord(c.Position, bytes.data(), c.Length, number), c.Taken);
        if (c.Taken) {
            EXPECT_EQ(number, count++);
        }
        EXPECT_EQ(RewriteRecord(0, c.Position, bytes.data(), c.Length), c.Taken);
    }
    std::uint32_t number = 0;
    EXPECT_FALSE(AppendRecord(0, nullptr, 2048, number));
    EXPECT_FALSE(RewriteRecord(count, 0, bytes.data(), 2048)) << "no such record";
    SectorBuffer into{};
    EXPECT_FALSE(ReadRecord(count, into)) << "no such record";
    EXPECT_FALSE(JournalFailed());
    EXPECT_EQ(JournalRecordCount(), count);
    AbandonJournal();
    EXPECT_FALSE(FileExists(journal_));
}

// The header lies on the first block boundary behind the records' bytes, whatever their
// room (a page's heads take five blocks for each of these): here also 49 records in rooms
// of 2217 bytes, which end inside a block.
TEST_F(JournalFormatTest, TheHeaderFollowsTheRecordsOnTheNextBlock) {
    struct Case {
        std::size_t Room;
        std::uint32_t Count;
        std::size_t Length;  // of each record; zeros fill the room behind it
    } const cases[] = {{2048, 3, 2048}, {2217, 49, 2048}, {2336, 7, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Room);
        const std::size_t end = 4096 + 20480 + c.Count * c.Room;
        if (c.Room == 2217) {
            ASSERT_NE(end % 4096, 0u);
        }
        WriteFileBytes(image_, original_);
        File image = OpenOrFail(image_, OpenMode::UpdateBinary);
        ASSERT_TRUE(CreateJournal(c.Room, Geometry()) == Created::Made);
        Bytes expected = original_;
        for (std::uint32_t k = 0; k < c.Count; ++k) {
            const std::size_t at = (18 + k % 22) * 2048;
            std::uint32_t number = 0;
            ASSERT_TRUE(AppendRecord(static_cast<std::int64_t>(at), finished_.data() + 2048,
                                     c.Length, number));
            std::copy_n(finished_.begin() + 2048, c.Length,
                        expected.begin() + static_cast<std::ptrdiff_t>(at));
        }
        StopAfterWrites(2);  // the records, then the seal
        bool written = false;
        EXPECT_EQ(CommitJournal(image, ResultCode::Ok, identity_, written), ResultCode::Ok);
        StopAfterWrites(NoStop);
        CloseFile(image);
        const Bytes journal = ReadFileBytes(journal_);
        EXPECT_EQ(journal.size(), (end + 4095) / 4096 * 4096 + 2 * 4096);
        EXPECT_TRUE(std::all_of(journal.begin() + 4096 + 40 + static_cast<std::ptrdiff_t>(c.Length),
                                journal.begin() + 4096 + 40 + static_cast<std::ptrdiff_t>(c.Room),
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(Recover(), Recovery::Replayed);
        EXPECT_EQ(FirstDifference(ReadFileBytes(image_), expected), "");
    }
}

// A journal whose writing failed takes nothing more, and its commit deletes it.
TEST_F(JournalFormatTest, AJournalThatFailedTakesNothingMore) {
    WriteFileBytes(image_, original_);
    File image = OpenOrFail(image_, OpenMode::UpdateBinary);
    ASSERT_TRUE(CreateJournal(2048, JournalGeometry{}) == Created::Made);
    FailNextCall(PlatformCall::Write);
    const std::size_t perBatch = 502;  // the records of a page
    std::uint32_t number = 0;
    for (std::size_t k = 0; k < perBatch; ++k)
        ASSERT_TRUE(AppendRecord(20 * 2048, finished_.data() + 20 * 2048, 2048, number));
    EXPECT_FALSE(AppendRecord(20 * 2048, finished_.data() + 20 * 2048, 2048, number));
    FailNextCall(PlatformCall::None);
    EXPECT_TRUE(JournalFailed());
    EXPECT_FALSE(AppendRecord(21 * 2048, finished_.data() + 21 * 2048, 2048, number));
    EXPECT_FALSE(RewriteRecord(0, 21 * 2048, finished_.data() + 21 * 2048, 2048));
    bool written = true;
    EXPECT_EQ(CommitJournal(image, ResultCode::Ok, identity_, written),
              ResultCode::CantWriteJournal);
    EXPECT_FALSE(written);
    CloseFile(image);
    EXPECT_FALSE(FileExists(journal_));
    EXPECT_EQ(ReadFileBytes(image_), original_);
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - RewriteRecord's copy of the old check in 9 bytes: the ninth is read from the record's
//   tag behind the check and never looked at.
// (These were argued on the format before its records went into pages; the paged code's
// own are at the end of this list.)
// - HeldRecord's test of a record behind the held ones (number - PendingFirst >=
//   PendingCount) turned to > or joined by &&: the held records are always the newest, so
//   no record number lies behind them.
// - writeGathered writing when nothing is gathered, or ApplyRecords calling it for the
//   first record: a write of no bytes changes nothing. Nor the gathered bytes' start at 1:
//   the first record sets it.
// - The state's room set to 1 when a journal is closed: every journal sets its room when it
//   is created, before anything reads it; nor its salt, which every journal draws anew.
// - RecoverJournal and CreateJournal testing the path's second byte for an empty path: an
//   empty path is no file that exists or can be created either, and no path of one byte
//   is a journal's (the suffix alone is longer).
// - A sealed journal's count, room, salt and records' end starting at 1 (the end is at least 2048
//   once a record is read, and nothing reads it before), the seal's image length, and
//   SealedJournalFits' first-bytes check: each is set before it is read.
// - The loops over the records a megabyte at a time (ApplyRecords, SealedJournalHolds) going
//   on while first <= count. The one more pass, when the count is a multiple of the records
//   per read, reads and checks none. Nor do the image's length in SealedJournalFits, the
//   journal's in RecoverJournal, or the seal's first-bytes check starting at 1: each is
//   set before it is read.
// - The paged code: a sealed journal's salt, SealedJournalFits' first-bytes check and
//   ApplyRecords' start of a run starting at 1 (each is set before it is read); the first
//   bytes read when there are no bytes to read (a read of nothing reads nothing); the
//   identity's pieces counted up to and with the seventeenth (no image's first 32 KiB has
//   one, so its bit masks nothing); a page's rounding to blocks one byte short (it rounds
//   the same but for sizes one past a block, and a page's heads are a multiple of 40 and
//   its bytes of an even room); RewriteRecord's room for the old check a byte longer (eight
//   are read into it and used); the header's place rounded to blocks one byte short (the
//   records of a room a writer gives, 2048 or 2336, end on an even byte; a forged journal
//   of an odd room whose records end one byte into a block would tell, and is not tested);
//   the header read a byte longer (nothing reads the byte behind its
//   check); a record that begins at 32 KiB taken into the identity's pieces (it touches
//   none of them either way); the seal's and ApplyRecords' other starting values (set
//   before they are read); a record's room behind its bytes filled with ones, not zeros
//   (its check covers its length alone); the first 32 KiB's pieces counted one past the
//   file's end (the piece past it is empty); the first 32 KiB read as at least one byte
//   (no image of a run is empty); a sealed journal's shape taking either of two of its
//   tests, or a range past the image taking either (the header then fails its check, the
//   range's read fails: the outcome is the same); the seal's zeros written over three
//   blocks, which runs past the room for them and is the sanitizers' build's to report.
// - SealedJournalFits refusing a range longer than a seal keeps only together with one that
//   lies past the image (|| turned to &&): the longer read overruns the room for a range,
//   which the sanitizers' build reports; without them the range's check still fails, so
//   the journal is foreign either way.

// The records are held back and written a page at a time: a page of a megabyte, its heads
// and the bytes of 502 records, goes in one write when the next record would not fit. The
// commit writes the image a page at a time too, where the records' bytes follow each
// other there, straight from the page read.
TEST_F(JournalFormatTest, RecordsAndTheImageAreWrittenAMegabyteAtATime) {
    static std::string imagePath;
    static std::vector<std::pair<std::int64_t, std::size_t>> journalWrites;
    static std::vector<std::pair<std::int64_t, std::size_t>> imageWrites;
    imagePath = image_;
    journalWrites.clear();
    imageWrites.clear();
    // Sector 16 at the file's start; the records from sector 18 on.
    const std::size_t count = 513;  // eleven sectors past a page
    Bytes planned((count + 2) * 2048);
    for (std::size_t i = 2 * 2048; i < planned.size(); ++i)
        planned[i] = static_cast<std::uint8_t>(i / 2048 + i);
    WriteFileBytes(image_, Bytes(planned.size()));
    File image = OpenOrFail(image_, OpenMode::UpdateBinary);
    ASSERT_TRUE(CreateJournal(2048, JournalGeometry{0, 2048}) == Created::Made);
    ObserveWrites([](const char* path, std::int64_t at, const void* bytes, std::size_t n) {
        if (bytes != nullptr) (path == imagePath ? imageWrites : journalWrites).emplace_back(at, n);
    });
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t number = 0;
        ASSERT_TRUE(AppendRecord(static_cast<std::int64_t>((k + 2) * 2048),
                                 planned.data() + (k + 2) * 2048, 2048, number));
    }
    const std::size_t perPage = 502;
    const std::vector<std::pair<std::int64_t, std::size_t>> batch = {{4096, std::size_t{1} << 20}};
    EXPECT_EQ(journalWrites, batch);
    bool written = false;
    EXPECT_EQ(CommitJournal(image, ResultCode::Ok, {}, written), ResultCode::Ok);
    ObserveWrites(nullptr);
    CloseFile(image);
    const std::vector<std::pair<std::int64_t, std::size_t>> megabytes = {
        {2 * 2048, perPage * 2048}, {(perPage + 2) * 2048, (count - perPage) * 2048}};
    EXPECT_EQ(imageWrites, megabytes);
    EXPECT_EQ(ReadFileBytes(image_), planned);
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
    Bytes notBlocks = journal;  // a seal at the end of a file that is not whole blocks
    notBlocks.erase(notBlocks.begin() + static_cast<std::ptrdiff_t>(records),
                    notBlocks.begin() + static_cast<std::ptrdiff_t>(records) + 100);
    Bytes zeroPiece(4096 + 100, 0x33);  // the first 512 bytes never written, junk behind
    std::fill_n(zeroPiece.begin(), 512, 0);
    Bytes noMagic(100, 'x');  // where the version stands, 1
    SetLe32(noMagic, 16, 1);
    Bytes shortHeader(journal.begin(), journal.begin() + 40);
    SetLe32(shortHeader, 16, 1);
    const Case cases[] = {
        {"empty", {}, Recovery::Removed},
        {"the first block alone", Bytes(journal.begin(), journal.begin() + 4096),
         Recovery::Removed},
        {"the first block's fields alone", Bytes(journal.begin(), journal.begin() + 64),
         Recovery::Removed},
        {"half the first block", Bytes(journal.begin(), journal.begin() + 512), Recovery::Removed},
        {"records, no seal",
         Bytes(journal.begin(), journal.begin() + static_cast<std::ptrdiff_t>(records)),
         Recovery::Removed},
        {"records behind a first block never written", zerosFirst, Recovery::Removed},
        {"a seal torn before its closing record", tornSeal, Recovery::Removed},
        {"a closing record that fails its check", badClosing, Recovery::Removed},
        {"a seal in a file not of whole blocks", notBlocks, Recovery::Removed},
        {"a first block whose first 512 bytes are zeros", zeroPiece, Recovery::Removed},
        {"no journal", Text("my notes\n"), Recovery::Foreign},
        {"no journal, one byte", Text("x"), Recovery::Foreign},
        {"no journal, with an earlier version's number", noMagic, Recovery::Foreign},
        {"an earlier version's header cut short", shortHeader, Recovery::Foreign},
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
    const std::size_t pieces[2][2] = {{HeadAt(1), 40}, {BytesAt(1), 2048}};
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

// A journal of the first or second version, as the builds that wrote them laid it out: a
// header of 64 bytes (magic, version, the image's size, a CRC-32 of its first 32 KiB with
// the pieces of the mask as zeros, the mask, the count, the room, its own CRC-32), records
// of a 32-byte head (tag, number, position, length; the second version's check at 24, the
// first's CRC-32 at 28), the new bytes, and what tells the old ones (the first version
// those bytes, the second a check of each piece of them, cut at every 512th byte of the
// file and of the record), then a closing record (tag, count, the XOR of the records'
// sums, the header's CRC-32, its own).
struct OldRecord {
    std::int64_t Position;
    Bytes New, Old;
};
// A record's head may be changed before its check is made (head(journal, record)).
Bytes OlderJournal(std::uint32_t version, std::size_t imageSize, const Bytes& image,
                   std::uint32_t mask, const std::vector<OldRecord>& records,
                   std::size_t room = 2048,
                   const std::function<void(Bytes&, std::size_t)>& head = nullptr) {
    const std::size_t checks = 11 * 8;  // a piece's check for 2 * 5 + 1 pieces of 2336 bytes
    const std::size_t size = 32 + room + (version == 1 ? room : checks);
    Bytes j(64 + records.size() * size + 32, 0);
    std::copy_n("VARNOKT JOURNAL", 16, j.begin());
    Bytes first(image.begin(), image.begin() + 32768);
    for (std::size_t piece = 0; piece < 16; ++piece) {
        if ((mask >> piece & 1) != 0) std::fill_n(first.begin() + piece * 2048, 2048, 0);
    }
    SetLe32(j, 16, version);
    SetLe64(j, 20, imageSize);
    SetLe32(j, 28, Crc32(first.data(), first.size()));
    SetLe32(j, 32, mask);
    SetLe32(j, 36, static_cast<std::uint32_t>(records.size()));
    SetLe32(j, 40, room);
    const std::uint32_t headerCrc = Crc32(j.data(), 60);
    SetLe32(j, 60, headerCrc);
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < records.size(); ++k) {
        const OldRecord& record = records[k];
        const std::size_t r = 64 + k * size;
        const std::size_t length = record.New.size();
        std::copy_n("SECT", 4, j.begin() + r);
        SetLe32(j, r + 4, static_cast<std::uint32_t>(k));
        SetLe64(j, r + 8, static_cast<std::uint64_t>(record.Position));
        SetLe32(j, r + 16, static_cast<std::uint32_t>(length));
        if (head && k == 1) head(j, r);
        std::copy(record.New.begin(), record.New.end(), j.begin() + r + 32);
        if (version == 1) {
            std::copy(record.Old.begin(), record.Old.end(), j.begin() + r + 32 + room);
            const std::uint32_t crc = Crc32(j.data() + r + 32, 2 * room, Crc32(j.data() + r, 28));
            SetLe32(j, r + 28, crc);
            sum ^= crc;
            continue;
        }
        std::size_t from = 0;
        std::size_t piece = 0;
        for (std::size_t i = 1; i <= length; ++i) {
            if (i != length && i % 512 != 0 && (record.Position + i) % 512 != 0) continue;
            SetLe64(j, r + 32 + room + piece * 8,
                    SecondFormatHash(record.Old.data() + from, i - from, piece));
            ++piece;
            from = i;
        }
        const std::uint64_t check = SecondFormatHash(
            j.data() + r + 32, room,
            SecondFormatHash(j.data() + r, 24,
                             SecondFormatHash(j.data() + r + 32 + room, checks, 0)));
        SetLe64(j, r + 24, check);
        sum ^= static_cast<std::uint32_t>(check);
    }
    const std::size_t c = j.size() - 32;
    std::copy_n("DONE", 4, j.begin() + c);
    SetLe32(j, c + 4, static_cast<std::uint32_t>(records.size()));
    SetLe32(j, c + 20, sum);
    SetLe32(j, c + 24, headerCrc);
    SetLe32(j, c + 28, Crc32(j.data() + c, 28));
    return j;
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - An earlier version's header, or a sealed journal's closing record, refused from 2^30
//   records on rather than past them, or the most records of one journal 2^31: only
//   journals of 2^30 records and more that hold together, over 2 TiB, are taken by the one
//   and refused by the other.
// - An earlier version's identity zeroing its pieces while piece * 2048 <= count: the
//   piece at count is zeroed from count to count, which is nothing.
// - OldLayout's version starting at 3, OldJournalFits' identity and length, and a record's
//   part of the sum at 1: each is set before it is read, or the journal is refused
//   whatever it holds.
// - MaxPieces rounding 2336 bytes up to 512 with 510 added rather than 511: 5 either way.
// - ForEachPiece going on while piece <= MaxPieces: a record of at most 2336 bytes has at
//   most 11 pieces, as many as MaxPieces, so the loop ends on its bytes first. Going on
//   while from <= count, or while either holds: the pieces behind the last are empty, and
//   an empty piece holds its new bytes.

// Journals of the first two versions, left by a crash of the builds that wrote them, are
// replayed as they were: the image fits when it has the journal's size and first 32 KiB
// (less the pieces its records rewrite, whatever its header says) and every piece of
// every record's bytes holds its old bytes or its new ones; one that does not hold
// together was never finished. Their records keep the rules of today's, in the geometry
// the scan finds: here sectors that begin 100 bytes into the file's 2048-byte pieces, so
// that a record's pieces are cut at the file's 512-byte boundaries as well.
TEST_F(JournalFormatTest, JournalsOfTheEarlierVersionsAreReplayedAsTheyWere) {
    Bytes image = original_;
    PutDescriptor(image, 16 * 2048, 0);  // no signature where the fixture has one
    PutDescriptor(image, 17 * 2048, 0);
    image[16 * 2048 + 1] = image[17 * 2048 + 1] = 'X';
    PutDescriptor(image, 16 * 2048 + 100, 1);
    PutDescriptor(image, 17 * 2048 + 100, 255);
    // Records of 2048 bytes at sectors 20, 21 and 25, and at the image's last whole one.
    const std::int64_t at[] = {20 * 2048 + 100, 21 * 2048 + 100, 25 * 2048 + 100, 38 * 2048 + 100};
    const std::uint32_t mask = 0;
    Bytes finished = image;
    std::vector<OldRecord> records;
    for (const std::int64_t position : at) {
        const auto from = image.begin() + position;
        OldRecord record{position, Bytes(2048), Bytes(from, from + 2048)};
        for (std::size_t i = 0; i < 2048; ++i)
            record.New[i] = static_cast<std::uint8_t>(i * 3 + static_cast<std::size_t>(position));
        std::copy(record.New.begin(), record.New.end(), finished.begin() + position);
        records.push_back(record);
    }
    // The image as found: its bytes from a record's offset on new up to another offset.
    const auto torn = [&](std::size_t record, std::size_t from, std::size_t to) {
        Bytes found = image;
        const std::size_t position = static_cast<std::size_t>(at[record]);
        std::copy(finished.begin() + static_cast<std::ptrdiff_t>(position + from),
                  finished.begin() + static_cast<std::ptrdiff_t>(position + to),
                  found.begin() + static_cast<std::ptrdiff_t>(position + from));
        return found;
    };
    Bytes junk = image;
    junk[25 * 2048 + 100 + 700] ^= 0x5A;
    Bytes junkFirst = image;  // in a record's first byte
    junkFirst[20 * 2048 + 100] =
        static_cast<std::uint8_t>(~(image[20 * 2048 + 100] | finished[20 * 2048 + 100]));
    Bytes otherSystemArea = image;
    otherSystemArea[4 * 2048] ^= 1;
    struct Case {
        const char* Name;
        std::uint32_t Version;
        Bytes Image;
        Recovery Outcome;
        std::size_t DamagedAt = 0;  // a byte of the journal changed, when not 0
        std::size_t Size = 40 * 2048;
        std::size_t ClosingAt = 0;  // a byte of the closing record changed, its CRC made again
        std::uint32_t Mask = 0;     // the header's
    };
    const Case cases[] = {
        {"first version, untouched", 1, image, Recovery::Replayed},
        {"first version, all written", 1, finished, Recovery::Replayed},
        {"first version, a byte neither old nor new", 1, junk, Recovery::Foreign},
        {"first version, a record's first byte neither", 1, junkFirst, Recovery::Foreign},
        {"second version, untouched", 2, image, Recovery::Replayed},
        {"second version, all written", 2, finished, Recovery::Replayed},
        {"torn at the file's 512-byte boundary", 2, torn(2, 0, 412), Recovery::Replayed},
        {"torn at the record's 512th byte", 2, torn(2, 0, 512), Recovery::Replayed},
        {"new from the file's boundary on", 2, torn(2, 412, 2048), Recovery::Replayed},
        {"a piece half new", 2, torn(2, 0, 200), Recovery::Foreign},
        {"the last piece half new", 2, torn(2, 2000, 2048), Recovery::Foreign},
        {"a byte neither old nor new", 2, junk, Recovery::Foreign},
        {"other first 32 KiB", 2, otherSystemArea, Recovery::Foreign},
        {"another size", 2, image, Recovery::Foreign, 0, 41 * 2048},
        // A mask of all the pieces in the header would leave all of them out of the
        // identity: what counts is the records', none.
        {"first version, a header's mask of all pieces", 1, otherSystemArea, Recovery::Foreign, 0,
         40 * 2048, 0, 0xFFFF},
        {"second version, a header's mask of all pieces", 2, otherSystemArea, Recovery::Foreign, 0,
         40 * 2048, 0, 0xFFFF},
        {"a record that fails its check", 2, image, Recovery::Removed, 64 + 2168 + 500},
        {"a header that fails its check", 1, image, Recovery::Removed, 50},
        {"a closing record that fails its check", 2, image, Recovery::Removed, 64 + 4 * 2168 + 20},
        {"a closing record of another sum", 2, image, Recovery::Removed, 0, 40 * 2048,
         64 + 4 * 2168 + 20},
        {"a closing record of another header", 1, image, Recovery::Removed, 0, 40 * 2048,
         64 + 4 * 4128 + 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The header's identity over the first 32 KiB as its mask leaves them: the one of
        // the image it names when the mask is all ones.
        Bytes journal =
            OlderJournal(c.Version, c.Size, c.Mask != 0 ? c.Image : image, c.Mask, records);
        if (c.DamagedAt != 0) journal[c.DamagedAt] ^= 1;
        if (c.ClosingAt != 0) {
            journal[c.ClosingAt] ^= 1;
            SetLe32(journal, journal.size() - 4, Crc32(journal.data() + journal.size() - 32, 28));
        }
        WriteFileBytes(image_, c.Image);
        WriteFileBytes(journal_, journal);
        EXPECT_EQ(Recover(), c.Outcome);
        EXPECT_EQ(FileExists(journal_), c.Outcome == Recovery::Foreign);
        if (c.Outcome == Recovery::Replayed) {
            EXPECT_EQ(findings_.Sectors, 4u);
            EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished), "");
        } else {
            EXPECT_EQ(ReadFileBytes(image_), c.Image);
        }
        std::remove(journal_.c_str());
    }
    // The header alone: never finished.
    WriteFileBytes(image_, image);
    Bytes header = OlderJournal(2, 40 * 2048, image, mask, records);
    header.resize(64);
    WriteFileBytes(journal_, header);
    EXPECT_EQ(Recover(), Recovery::Removed);
    // Records that hold but write where no run writes: at the last position 64 bits
    // address, in the system area (its pieces left out of the identity, as the records'
    // pieces are), one byte short of a sector. The journal is kept, and the record named.
    const std::pair<std::function<void(Bytes&, std::size_t)>, std::uint32_t> strays[] = {
        {[](Bytes& j, std::size_t r) { SetLe64(j, r + 8, INT64_MAX - 2048); }, 0},
        {[](Bytes& j, std::size_t r) { SetLe64(j, r + 8, 3 * 2048 + 100); }, 3u << 3},
        {[](Bytes& j, std::size_t r) { SetLe32(j, r + 16, 2047); }, 0},
    };
    for (const auto& [head, pieces] : strays) {
        for (const std::uint32_t version : {1u, 2u}) {
            SCOPED_TRACE(version);
            WriteFileBytes(image_, image);
            const Bytes stray =
                OlderJournal(version, 40 * 2048, image, pieces, records, 2048, head);
            WriteFileBytes(journal_, stray);
            EXPECT_EQ(Recover(), Recovery::Damaged);
            EXPECT_EQ(findings_.StrayRecords, 1u);
            EXPECT_EQ(findings_.Stray[0], 1u);
            EXPECT_EQ(ReadFileBytes(journal_), stray);
            EXPECT_EQ(ReadFileBytes(image_), image);
        }
    }
    // Ten of them, each a byte past its sector's user data: the first eight are named, all
    // are counted, and nothing lands in the fields behind the names.
    std::vector<OldRecord> offSector;
    for (std::int64_t sector = 20; sector < 30; ++sector) {
        const std::int64_t position = sector * 2048 + 101;
        const auto from = image.begin() + position;
        offSector.push_back({position, Bytes(2048, 0x33), Bytes(from, from + 2048)});
    }
    for (const std::uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        WriteFileBytes(image_, image);
        const Bytes stray = OlderJournal(version, 40 * 2048, image, 0, offSector);
        WriteFileBytes(journal_, stray);
        struct {
            JournalFindings Findings;
            std::uint32_t Behind = 0x5A5A5A5A;  // what a ninth name would overwrite
        } found;
        File file = OpenOrFail(image_, OpenMode::UpdateBinary);
        EXPECT_EQ(RecoverJournal(file, found.Findings), Recovery::Damaged);
        CloseFile(file);
        EXPECT_EQ(found.Findings.StrayRecords, 10u);
        for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(found.Findings.Stray[k], k);
        EXPECT_EQ(found.Behind, 0x5A5A5A5Au);
        EXPECT_EQ(ReadFileBytes(journal_), stray);
        EXPECT_EQ(ReadFileBytes(image_), image);
    }
    // Beside a file that holds no descriptors where the records would need them, or beside
    // no ISO image at all, the journal is left alone.
    Bytes plain = image;
    plain[16 * 2048 + 101] = 'X';
    WriteFileBytes(image_, plain);
    WriteFileBytes(journal_, OlderJournal(2, 40 * 2048, plain, mask, records));
    EXPECT_EQ(Recover(), Recovery::Foreign);
    EXPECT_EQ(ReadFileBytes(image_), plain);
    std::remove(journal_.c_str());
    const std::function<void(Bytes&, std::size_t)> heads[] = {
        [](Bytes& j, std::size_t r) { j[r + 3] = 'S'; },
        [](Bytes& j, std::size_t r) { SetLe32(j, r + 4, 7); },
        [](Bytes& j, std::size_t r) { SetLe64(j, r + 8, ~std::uint64_t{0}); },
        [](Bytes& j, std::size_t r) { SetLe32(j, r + 16, 2049); },
    };
    for (const auto& head : heads) {
        for (const std::uint32_t version : {1u, 2u}) {
            SCOPED_TRACE(version);
            WriteFileBytes(image_, image);
            WriteFileBytes(journal_,
                           OlderJournal(version, 40 * 2048, image, mask, records, 2048, head));
            EXPECT_EQ(Recover(), Recovery::Removed);
            EXPECT_EQ(ReadFileBytes(image_), image);
        }
    }
    // A first version's records shorter than their room: their bytes alone are compared
    // and written (the old bytes behind them in the room, here zeros, are not).
    WriteFileBytes(image_, image);
    WriteFileBytes(journal_, OlderJournal(1, 40 * 2048, image, mask, records, 2336));
    EXPECT_EQ(Recover(), Recovery::Replayed);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished), "");
    // Records of less than a sector: no build wrote them, the journal was never finished.
    std::vector<OldRecord> short_ = records;
    for (OldRecord& record : short_) {
        record.New.pop_back();
        record.Old.pop_back();
    }
    WriteFileBytes(image_, image);
    WriteFileBytes(journal_, OlderJournal(2, 40 * 2048, image, mask, short_, 2047));
    EXPECT_EQ(Recover(), Recovery::Removed);
    EXPECT_EQ(ReadFileBytes(image_), image);
    // The image cannot be written: the journal stays for the next run.
    WriteFileBytes(image_, image);
    WriteFileBytes(journal_, OlderJournal(2, 40 * 2048, image, mask, records));
    for (const PlatformCall failing : {PlatformCall::Write, PlatformCall::Sync}) {
        FailNextCall(failing);
        EXPECT_EQ(Recover(), Recovery::WriteFailed);
        FailNextCall(PlatformCall::None);
        EXPECT_TRUE(FileExists(journal_));
    }
    // A room of a raw sector's 2336 bytes.
    WriteFileBytes(image_, image);
    WriteFileBytes(journal_, OlderJournal(2, 40 * 2048, image, mask, records, 2336));
    EXPECT_EQ(Recover(), Recovery::Replayed);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image_), finished), "");
    // An image of one byte and a journal of no records for it.
    const Bytes one = {0x77};
    WriteFileBytes(image_, one);
    Bytes none = OlderJournal(2, 1, Bytes(32768), 0, {});
    SetLe32(none, 28, Crc32(one.data(), 1));
    SetLe32(none, 60, Crc32(none.data(), 60));
    SetLe32(none, none.size() - 32 + 24, Le32(none, 60));
    SetLe32(none, none.size() - 32 + 28, Crc32(none.data() + none.size() - 32, 28));
    WriteFileBytes(journal_, none);
    EXPECT_EQ(Recover(), Recovery::Replayed);
    EXPECT_EQ(ReadFileBytes(image_), one);
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - IdentityPiecesOf going on while piece * 2048 <= 32768: a record that reaches past
//   32 KiB sets bit 16 as well, which nothing reads (the check covers pieces 0 to 15).
//   Nor its shortcut taken only past 32768: a record there touches no piece either way.
// - FirstBytesCheck, or an earlier version's identity, reading its bytes when count >= 0:
//   a read of no bytes succeeds. FirstBytesCheck zeroing its pieces while piece * 2048 <=
//   count: the piece at count is zeroed from count to count, which is nothing.
// - FirstBytesCheck reading them only when count > 1: only an image of one byte tells the
//   two apart. A replay never reaches the check for one (its records hold 2048 bytes at
//   least and must lie inside it), and the value a seal writes for one is never compared.

// The first 32 KiB tell the image less the 2048-byte pieces that the records rewrite:
// those, whatever a torn write left there, and no others.
TEST_F(JournalFormatTest, TheFirstBytesLeaveOutJustThePiecesTheRecordsRewrite) {
    // Sector 16 at the file's start, so that records reach the first 32 KiB.
    Place(0);
    Plan({3, 20, 39});  // the last ends where the image does
    const Bytes journal = Sealed();
    Bytes masked = original_;
    std::fill_n(masked.begin() + 3 * 2048, 2048, 0);
    EXPECT_EQ(Le64(journal, journal.size() - 2 * 4096 + 44),
              Xxh64(masked.data(), 32768, Le64(journal, 28)));
    struct Case {
        const char* Name;
        std::size_t At;
        Recovery Outcome;
    } const cases[] = {
        {"the first piece", 0, Recovery::Foreign},
        {"the piece before", 3 * 2048 - 1, Recovery::Foreign},
        {"the rewritten piece's first byte", 3 * 2048, Recovery::Replayed},
        {"its last", 4 * 2048 - 1, Recovery::Replayed},
        {"the piece behind", 4 * 2048, Recovery::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes found = original_;
        found[c.At] ^= 0x10;
        WriteFileBytes(image_, found);
        WriteFileBytes(journal_, journal);
        EXPECT_EQ(Recover(), c.Outcome);
        EXPECT_EQ(ReadFileBytes(image_), c.Outcome == Recovery::Replayed ? finished_ : found);
        std::remove(journal_.c_str());
    }
    // A record of the first piece: it is left out as well.
    Plan({0, 20});
    const Bytes first = Sealed();
    Bytes found = original_;
    found[100] ^= 0x10;
    WriteFileBytes(image_, found);
    WriteFileBytes(journal_, first);
    EXPECT_EQ(Recover(), Recovery::Replayed);
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - IdentityRange's Position or Length starting at 1: every range handed to the seal is
//   set whole.
// - The header read one byte longer (Jh::Size one more): the byte lies in the header's own
//   block, and nothing looks at it.
// - SealedJournalFits refusing a range that runs past the image only when it also starts
//   past it: the read of such a range comes up short and refuses it all the same.
// - The seal dropping a range at file position 0 (Position < 1, or <= 0): the sector
//   layer's ranges are single sectors that the run does not rewrite, so one at 0 lies in
//   the first 32 KiB where no record touches it, and their check covers it already.

// The ranges that identify the image: at most 16, each at most 4096 bytes long and inside
// the image; the seal keeps all of each. Here 16 of them, the 15th the image's last
// sector, the 16th long, and a 17th that is left out.
TEST_F(JournalFormatTest, TheIdentifyingRangesAreKeptUpToTheirMost) {
    identity_.clear();
    for (const std::int64_t sector : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 39})
        identity_.push_back({sector * 2048, 2048});
    identity_.push_back({30 * 2048, 5000});
    identity_.push_back({34 * 2048, 2048});
    {
        // A range past the image's end tells nothing and is left out; an empty one at the
        // end is kept, and holds.
        const std::vector<IdentityRange> many = identity_;
        identity_ = {{45 * 2048, 2048}, {40 * 2048, 0}};
        const Bytes two = Sealed();
        EXPECT_EQ(Le32(two, two.size() - 2 * 4096 + 52), 1u);
        EXPECT_EQ(Le64(two, two.size() - 2 * 4096 + 64), 40u * 2048);
        WriteFileBytes(journal_, two);
        EXPECT_EQ(Recover(), Recovery::Replayed);
        identity_ = many;
    }
    const Bytes journal = Sealed();
    const std::size_t h = journal.size() - 2 * 4096;
    EXPECT_EQ(Le32(journal, h + 52), 16u);
    EXPECT_EQ(Le64(journal, h + 64 + 15 * 16), 30u * 2048);
    EXPECT_EQ(Le32(journal, h + 64 + 15 * 16 + 8), 4096u);
    struct Case {
        const char* Name;
        std::size_t At;
        Recovery Outcome;
    } const cases[] = {
        {"the image it was sealed for", 0, Recovery::Replayed},
        {"the long range's last byte", 30 * 2048 + 4095, Recovery::Foreign},
        {"the byte behind it", 30 * 2048 + 4096, Recovery::Replayed},
        {"the range left out", 34 * 2048, Recovery::Replayed},
        {"the last sector", 39 * 2048 + 2047, Recovery::Foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes found = original_;
        if (c.At != 0) found[c.At] ^= 0x10;
        WriteFileBytes(image_, found);
        WriteFileBytes(journal_, journal);
        EXPECT_EQ(Recover(), c.Outcome);
        std::remove(journal_.c_str());
    }
}

// A path too long for the room leaves the run with no journal path, not a part of the
// one before.
TEST_F(JournalFormatTest, APathTooLongForTheRoomLeavesNoJournalPath) {
    const Bytes journal = Sealed();
    EXPECT_EQ(std::string(JournalPath()), journal_);
    // The longest path that fits, and one byte more.
    ASSERT_TRUE(SetJournalPath(std::string(3 * 32768, 'a').c_str()));
    EXPECT_EQ(std::string(JournalPath()), std::string(3 * 32768, 'a') + ".varnokt-journal");
    EXPECT_FALSE(SetJournalPath(std::string(3 * 32768 + 1, 'a').c_str()));
    EXPECT_EQ(std::string(JournalPath()), "");
    WriteFileBytes(image_, original_);
    WriteFileBytes(journal_, journal);
    EXPECT_EQ(Recover(), Recovery::None);
    EXPECT_NE(CreateJournal(2048, JournalGeometry{}), Created::Made);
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
