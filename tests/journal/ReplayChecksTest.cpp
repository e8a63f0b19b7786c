// A replay trusts nothing in the journal but its rules: sealed, whole journals, their
// checks all made, that write where no run writes (past 64 bits, in the system area, off
// a sector's user data, in a length the sector layer never makes, past the image, sector
// 16 without its primary descriptor) are damaged and kept; journals whose geometry is not
// where the image's descriptors lie (beside a file that is no ISO image, sector 16 a
// sector early or late, another sector size, a set that goes on in a kept sector without
// a descriptor) are left alone; and what a crash left of the descriptor set (a torn
// sector 16, every sector of the walk but its last) is still replayed. The records are
// checked again as they are read back, at the seal as at a replay.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "platform/Platform.h"
#include "support/ForgedJournal.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

TestImage Disc() {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("B.DAT", Bytes(3 * 2048, 0x42));
}

class ReplayChecksTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SetJournalPath(image_.c_str())); }
    void TearDown() override { ResetJournal(); }

    // A journal of an edit of this image as a run makes it: the descriptor set rewritten
    // (the label changed in the primary descriptor) and the image's last sector, each
    // record from a sector's user data, length bytes long (for raw sectors, to the end of
    // their parity).
    static ForgedJournal Edit(const TestImage& layout, const Bytes& image,
                              std::uint32_t bytesPerSector, std::uint32_t length = 2048) {
        ForgedJournal f;
        f.Sector16At = static_cast<std::uint64_t>(layout.PositionOf(16, 0));
        f.BytesPerSector = bytesPerSector;
        f.Room = length > 2048 ? 2336 : 2048;
        const auto last = static_cast<std::uint32_t>(
            (static_cast<std::int64_t>(image.size()) - layout.PositionOf(0, 0) - 2048) /
            bytesPerSector);
        for (const std::uint32_t sector : {16u, 17u, 18u, last}) {
            const auto at = static_cast<std::size_t>(layout.PositionOf(sector, 0));
            ForgedRecord r{at, Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                     image.begin() + static_cast<std::ptrdiff_t>(at + length))};
            if (sector == 16) r.New[40] = 'Z';
            if (sector == last) std::fill_n(r.New.begin(), 2048, 0x77);
            f.Records.push_back(r);
        }
        return f;
    }
    // The image with the journal's records written.
    static Bytes Replayed(Bytes image, const ForgedJournal& f) {
        for (const ForgedRecord& r : f.Records)
            std::copy(r.New.begin(), r.New.end(),
                      image.begin() + static_cast<std::ptrdiff_t>(r.Position));
        return image;
    }
    Recovery Recover(const Bytes& image, const Bytes& journal) {
        WriteFileBytes(image_, image);
        WriteFileBytes(journal_, journal);
        File file = OpenOrFail(image_, OpenMode::UpdateBinary);
        const Recovery recovery = RecoverJournal(file, findings_);
        CloseFile(file);
        return recovery;
    }

    TempDir dir_;
    const std::string image_ = dir_.File("image.iso");
    const std::string journal_ = image_ + ".varnokt-journal";
    JournalFindings findings_;
};

// Every rule a record must keep, broken by one record of a whole, sealed journal whose
// checks all hold: the journal is damaged, the record named (by number, or among those
// that fail their check when its position is past what a record may address), and
// nothing is written.
TEST_F(ReplayChecksTest, RecordsThatWriteWhereNoRunWritesDamageTheJournal) {
    const TestImage layout = Disc();
    const Bytes image = layout.FileBytes();
    const std::uint64_t size = image.size();
    struct Case {
        const char* Name;
        std::function<void(ForgedJournal&)> Change;
        Recovery Outcome;
        std::uint32_t Stray = 0;  // the number of the record named, when one is
        bool Failing = false;     // it fails its check instead
        bool FirstBlock = false;  // the first block's geometry is no run's
    };
    constexpr std::uint32_t None = ~0u;
    const Case cases[] = {
        {"the edit as a run makes it", [](ForgedJournal&) {}, Recovery::Replayed, None},
        {"a record on the last sector below 2^63",
         [](ForgedJournal& f) { f.Records[3].Position = (1ULL << 63) - 4096; }, Recovery::Damaged,
         3},
        {"a record at 2^63", [](ForgedJournal& f) { f.Records[3].Position = 1ULL << 63; },
         Recovery::Damaged, None, true},
        {"a record near 2^64", [](ForgedJournal& f) { f.Records[3].Position = ~0ULL - 4096; },
         Recovery::Damaged, None, true},
        {"a record in the system area (sector 3)",
         [](ForgedJournal& f) { f.Records[3].Position = 3 * 2048; }, Recovery::Damaged, 3},
        {"a record at the file's start", [](ForgedJournal& f) { f.Records[3].Position = 0; },
         Recovery::Damaged, 3},
        {"a record 100 bytes into a sector",
         [](ForgedJournal& f) { f.Records[3].Position = 20 * 2048 + 100; }, Recovery::Damaged, 3},
        {"a record of 2047 bytes", [](ForgedJournal& f) { f.Records[3].New.resize(2047); },
         Recovery::Damaged, None, true},
        {"a record of 2217 bytes",
         [](ForgedJournal& f) {
             f.Room = 2336;
             f.Records[3].New.resize(2217);
         },
         Recovery::Damaged, 3},
        {"a raw sector's record in sectors of 2048 bytes",
         [](ForgedJournal& f) {
             f.Room = 2336;
             f.Records[3].New.resize(2336);
         },
         Recovery::Damaged, 3},
        {"a record behind the image's last sector",
         [size](ForgedJournal& f) { f.Records[3].Position = size; }, Recovery::Damaged, 3},
        {"sector 16 without its primary descriptor",
         [](ForgedJournal& f) { f.Records[0].New[0] = 2; }, Recovery::Damaged, 0},
        {"sector 17 without a descriptor", [](ForgedJournal& f) { f.Records[1].New[3] = 'X'; },
         Recovery::Damaged, 1},
        {"sectors of 100 bytes", [](ForgedJournal& f) { f.BytesPerSector = 100; },
         Recovery::Damaged, None, false, true},
        {"sector 16 past 2^63", [](ForgedJournal& f) { f.Sector16At = 1ULL << 63; },
         Recovery::Damaged, None, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ForgedJournal f = Edit(layout, image, 2048);
        c.Change(f);
        const Bytes journal = ForgeJournal(f, image);
        EXPECT_EQ(Recover(image, journal), c.Outcome);
        EXPECT_EQ(findings_.StrayRecords, c.Stray == None ? 0u : 1u);
        if (c.Stray != None) {
            EXPECT_EQ(findings_.Stray[0], c.Stray);
        }
        EXPECT_EQ(findings_.FailingRecords, c.Failing ? 1u : 0u);
        EXPECT_EQ(findings_.FirstBlockFails, c.FirstBlock);
        const Bytes after = ReadFileBytes(image_);
        if (c.Outcome == Recovery::Replayed) {
            EXPECT_EQ(FirstDifference(after, Replayed(image, f)), "");
            EXPECT_EQ(findings_.Sectors, 4u);
            EXPECT_FALSE(FileExists(journal_));
        } else {
            EXPECT_EQ(FirstDifference(after, image), "");
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        }
        std::remove(journal_.c_str());
    }
}

// The geometry of the first block must be where the image's own descriptors lie, as the
// geometry scan finds them, up to the sectors the records rewrite (which a crash may have
// left torn): a journal whose geometry is elsewhere, or whose file holds no volume
// descriptors at all, is left alone, though it fits the file's size and identity (sealed
// for the file as it is); one whose sector 16, or 16 and 17, were torn is replayed.
TEST_F(ReplayChecksTest, TheGeometryMustBeWhereTheImagesDescriptorsLie) {
    struct Case {
        const char* Name;
        TestImage Layout;
        std::uint32_t BytesPerSector;
        std::uint32_t Length;  // of the records
        std::function<void(ForgedJournal&, const Bytes&)> Change;
        std::function<void(Bytes&)> SealedFor;  // the file the journal was sealed for
        std::function<void(Bytes&)> Crash;      // what a crash left of it
        Recovery Outcome;
    };
    const auto none = [](ForgedJournal&, const Bytes&) {};
    const auto asIs = [](Bytes&) {};
    // The first bytes of sector n's user data as zeros, or as junk.
    const auto zeros = [](std::int64_t at, std::size_t count) {
        return [at, count](Bytes& b) { std::fill_n(b.begin() + at, count, std::uint8_t{0}); };
    };
    // The 'C' of the signature of the descriptor at this position changed.
    const auto noDescriptor = [](std::int64_t at) {
        return [at](Bytes& b) { b[static_cast<std::size_t>(at + 1)] = 'X'; };
    };
    const TestImage plain = Disc();
    const std::int64_t s16 = plain.PositionOf(16, 0);
    // Sectors 8 bytes short of the file's 2048-byte pieces.
    const TestImage headed = Disc().Header(2040);
    const std::int64_t h18 = headed.PositionOf(18, 0);
    // A record at the geometry's sector 16 that holds a primary descriptor, wherever that
    // lies in the file.
    const auto primaryAt = [](ForgedJournal& f, const Bytes& image) {
        ForgedRecord r{f.Sector16At, Bytes(2048, 0)};
        std::copy_n(image.begin() + 16 * 2048, 7, r.New.begin());
        f.Records = {r, f.Records[3]};
    };
    const Case cases[] = {
        {"the image's own geometry", plain, 2048, 2048, none, asIs, asIs, Recovery::Replayed},
        {"beside a file that holds no descriptors", plain, 2048, 2048, none,
         [s16](Bytes& b) {
             for (std::int64_t n = 0; n < 3; ++n)
                 b[static_cast<std::size_t>(s16 + n * 2048 + 1)] = 'X';
         },
         asIs, Recovery::Foreign},
        {"beside a file of zeros", plain, 2048, 2048, none,
         [](Bytes& b) { std::fill(b.begin(), b.end(), std::uint8_t{0}); }, asIs, Recovery::Foreign},
        {"sector 16 one sector early, on the system area's last", plain, 2048, 2048,
         [primaryAt](ForgedJournal& f, const Bytes& image) {
             f.Sector16At -= 2048;
             primaryAt(f, image);
         },
         asIs, asIs, Recovery::Foreign},
        {"sector 16 one sector late", plain, 2048, 2048,
         [primaryAt](ForgedJournal& f, const Bytes& image) {
             f.Sector16At += 2048;
             primaryAt(f, image);
         },
         asIs, asIs, Recovery::Foreign},
        {"sectors of 2148 bytes, sector 17 on the image's", plain, 2148, 2048,
         [primaryAt](ForgedJournal& f, const Bytes& image) {
             f.Sector16At -= 100;
             primaryAt(f, image);
             f.Records.pop_back();
         },
         asIs, asIs, Recovery::Foreign},
        {"sectors of 4096 bytes", plain, 4096, 2048,
         [](ForgedJournal& f, const Bytes&) {
             f.Records = {f.Records[0], f.Records[2]};
         },
         asIs, asIs, Recovery::Foreign},
        {"sector 16 torn to zeros", plain, 2048, 2048, none, asIs, zeros(s16, 2048),
         Recovery::Replayed},
        {"sectors 16 and 17 torn, the terminator whole", plain, 2048, 2048, none, asIs,
         zeros(s16, 2 * 2048), Recovery::Replayed},
        // Nothing in the file says where its sectors lie then.
        {"the whole set torn", plain, 2048, 2048, none, asIs, zeros(s16, 3 * 2048),
         Recovery::Foreign},
        {"raw Mode 1 sectors, records to the end of the parity", Disc().Raw(2352, 16), 2352, 2336,
         none, asIs, asIs, Recovery::Replayed},
        {"raw Mode 1 sectors, the records of Mode 2 sectors", Disc().Raw(2352, 16), 2352, 2328,
         none, asIs, asIs, Recovery::Foreign},
        {"raw Mode 2 sectors, records of Mode 1 ones (into the next sector)", Disc().Raw(2352, 24),
         2352, 2336, [](ForgedJournal& f, const Bytes&) { f.Records.resize(3); }, asIs, asIs,
         Recovery::Foreign},
        {"raw Mode 2 sectors, records to the end of the parity", Disc().Raw(2352, 24), 2352, 2328,
         none, asIs, asIs, Recovery::Replayed},
        {"raw sectors taken for 2048-byte ones", Disc().Raw(2352, 16), 2048, 2048,
         [](ForgedJournal& f, const Bytes&) { f.Records.resize(1); }, asIs, asIs,
         Recovery::Foreign},
        {"2336-byte sectors, records to the end of the parity", Disc().Raw(2336, 8), 2336, 2328,
         none, asIs, asIs, Recovery::Replayed},
        // Without its sync pattern a raw sector is none of the raw kinds, whatever its mode
        // byte says.
        {"raw Mode 1 sectors without their sync pattern, records to the end of the parity",
         Disc().Raw(2352, 16), 2352, 2336, none,
         [](Bytes& b) { std::fill_n(b.begin() + 16 * 2352, 12, std::uint8_t{0}); }, asIs,
         Recovery::Foreign},
        // The scan reads the file in 2048-byte chunks: here every signature lies across two.
        {"a header of 2045 bytes", Disc().Header(2045), 2048, 2048, none, asIs, asIs,
         Recovery::Replayed},
        // To the scan, sectors of 4096 bytes: the descriptor behind sector 16 is in 18.
        {"sector 17 without a descriptor, 18 with one", plain, 2048, 2048,
         [](ForgedJournal& f, const Bytes&) { f.Records = {f.Records[3]}; },
         noDescriptor(plain.PositionOf(17, 0)), asIs, Recovery::Foreign},
        {"sector 17 without a descriptor, 18 with one, sector 16 rewritten", plain, 2048, 2048,
         [](ForgedJournal& f, const Bytes&) {
             f.Records = {f.Records[0], f.Records[3]};
         },
         noDescriptor(plain.PositionOf(17, 0)), asIs, Recovery::Foreign},
        // Where sector 17 is rewritten, the scan goes no further than the next kept sector's
        // own signature: here that sector is the file's last 8 bytes, a signature one byte
        // into them, which the scan of the image after the replay never reaches.
        {"sector 17 torn, the file's last 8 bytes a signature one byte into sector 18", headed,
         2048, 2048, [](ForgedJournal& f, const Bytes&) { f.Records = {f.Records[1]}; },
         [h18](Bytes& b) {
             const std::uint8_t shifted[] = {0, 255, 'C', 'D', '0', '0', '1', 1};
             b.resize(static_cast<std::size_t>(h18));
             b.insert(b.end(), std::begin(shifted), std::end(shifted));
         },
         zeros(h18 - 2048, 2048), Recovery::Replayed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes image = c.Layout.FileBytes();
        const auto step =
            static_cast<std::uint32_t>(c.Layout.PositionOf(17, 0) - c.Layout.PositionOf(16, 0));
        ForgedJournal f = Edit(c.Layout, image, step, c.Length);
        f.BytesPerSector = c.BytesPerSector;
        c.Change(f, image);
        c.SealedFor(image);
        const Bytes journal = ForgeJournal(f, image);
        Bytes found = image;
        c.Crash(found);
        EXPECT_EQ(Recover(found, journal), c.Outcome);
        EXPECT_EQ(findings_.StrayRecords, 0u);
        const Bytes after = ReadFileBytes(image_);
        if (c.Outcome == Recovery::Replayed) {
            EXPECT_EQ(FirstDifference(after, Replayed(image, f)), "");
        } else {
            EXPECT_EQ(FirstDifference(after, found), "");
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        }
        std::remove(journal_.c_str());
    }
}

// The walk over the sectors the records rewrite reaches 512 of them, 16 to 527. A journal
// that rewrites them all, in raw Mode 1 sectors, over an image that a crash left with a
// descriptor only in the last of them (the others torn to zeros): the set goes on in
// sector 528, which no record writes. It fits when that last descriptor is the set's
// terminator, and not when it is another one, with no descriptor behind it.
TEST_F(ReplayChecksTest, TheSectorBehindTheWalkIsKept) {
    const TestImage layout = Disc().File("C.DAT", Bytes(520 * 2048, 0x42)).Raw(2352, 16);
    const Bytes image = layout.FileBytes();
    const auto dataAt = [&layout](std::uint32_t sector) {
        return static_cast<std::ptrdiff_t>(layout.PositionOf(sector, 0));
    };
    ForgedJournal f;
    f.Sector16At = static_cast<std::uint64_t>(dataAt(16));
    f.BytesPerSector = 2352;
    f.Room = 2336;
    for (std::uint32_t sector = 16; sector < 16 + 512; ++sector) {
        f.Records.push_back(
            {static_cast<std::uint64_t>(dataAt(sector)),
             Bytes(image.begin() + dataAt(sector), image.begin() + dataAt(sector) + 2336)});
    }
    f.Records[0].New[40] = 'Z';
    const Bytes journal = ForgeJournal(f, image);
    // Sector 18 the terminator, 17 the Joliet descriptor.
    for (const std::uint32_t kept : {18u, 17u}) {
        SCOPED_TRACE(kept);
        Bytes found = image;
        for (std::uint32_t sector = 16; sector < 527; ++sector)
            std::fill_n(found.begin() + dataAt(sector), 2048, std::uint8_t{0});
        std::copy_n(image.begin() + dataAt(kept), 2048, found.begin() + dataAt(527));
        const Recovery outcome = kept == 18 ? Recovery::Replayed : Recovery::Foreign;
        EXPECT_EQ(Recover(found, journal), outcome);
        const Bytes after = ReadFileBytes(image_);
        if (outcome == Recovery::Replayed) {
            EXPECT_EQ(FirstDifference(after, Replayed(image, f)), "");
            EXPECT_EQ(findings_.Sectors, 512u);
        } else {
            EXPECT_EQ(FirstDifference(after, found), "");
            EXPECT_EQ(ReadFileBytes(journal_), journal);
        }
        std::remove(journal_.c_str());
    }
}

// The records are read back from the file for the image at the seal, and checked there as
// at a replay: a record made to write into the system area after it reached the disk (its
// check made again; the file is on a disk others may reach) damages the commit (18), the
// journal is kept, and the record is not written.
TEST_F(ReplayChecksTest, TheRecordsReadBackAtTheSealKeepTheRules) {
    const TestImage layout = Disc();
    const Bytes image = layout.FileBytes();
    WriteFileBytes(image_, image);
    File file = OpenOrFail(image_, OpenMode::UpdateBinary);
    ASSERT_TRUE(CreateJournal(2048, JournalGeometry{16 * 2048, 2048}) == Created::Made);
    static ForgedJournal f;
    f = Edit(layout, image, 2048);
    for (const ForgedRecord& r : f.Records) {
        std::uint32_t number = 0;
        ASSERT_TRUE(AppendRecord(static_cast<std::int64_t>(r.Position), r.New.data(), r.New.size(),
                                 number));
    }
    static std::string path;
    path = journal_;
    ObserveWrites([](const char* at, std::int64_t, const void* bytes, std::size_t count) {
        if (bytes == nullptr || count != 2 * 4096 || path != at) return;
        const Bytes journal = ReadFileBytes(path);
        std::uint8_t head[Jr::HeadSize];
        const auto headAt = static_cast<std::size_t>(PageFor(2048).HeadAt(3));
        std::copy_n(journal.begin() + static_cast<std::ptrdiff_t>(headAt), Jr::HeadSize, head);
        const std::uint64_t salt = Get64(journal.data() + Jb::Salt);
        Put64(head + Jr::Position, 3 * 2048);
        Put64(head + Jr::Check, Xxh64(f.Records[3].New.data(), 2048,
                                      Xxh64(head + Jr::Tag, Jr::HeadSize - Jr::Tag, salt)));
        std::FILE* stream = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(stream, nullptr);
        std::fseek(stream, static_cast<long>(headAt), SEEK_SET);
        std::fwrite(head, 1, sizeof head, stream);
        std::fclose(stream);
    });
    bool written = false;
    EXPECT_EQ(CommitJournal(file, ResultCode::Ok, {}, written), ResultCode::DamagedJournal);
    ObserveWrites(nullptr);
    CloseFile(file);
    const Bytes after = ReadFileBytes(image_);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 16 * 2048, image.begin()))
        << "the system area is as it was";
    EXPECT_TRUE(FileExists(journal_));
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - FirstJournalSector 17: it is only the number the sector at the geometry's sector 16
//   goes by, and every use of it is relative (the sector of a position and the position
//   of a sector, the walk's bits and its end, the tests for 16 and 17 in a record and for
//   a primary found later). Where a record may write is told by file positions from
//   sector 16's on, and no sector number leaves the layer (findings name records).
// - RawLengthsAt skipping the lead's bytes before the file's start also where the user
//   data begins 24 bytes in (`<=`): it skips 24 - 24 of them, none, as it would anyway.
// - The walk of the next kept sector going on while nextKept <= the walk's end: the
//   sector there lies outside the walk, never rewritten, and the loop stops on it.
// - The scan's end set at the next kept sector's signature also where that sector lies
//   7 bytes before the file's end (`<=`: that end is the file's), or closer or past it
//   (`&&` made `||`): no signature lies past the file's end, and a chunk the file does not
//   hold whole ends the scan where the file's end would. The `||` also sets the end at 7
//   where the next kept sector's position passes 2^63: a signature at sector 16 then lies
//   behind more than 2^63 - 2^41 bytes, which the scan reads from the file's start.
// - The second signature taken while second > 0 (or >= 1): the scan sets it only behind
//   the first, at 1 or later. Its sector refused only before the first's (`<=` made `<`),
//   or at or before it only when it is no sector at all (`||` made `&&`): the second lies
//   behind the first, both at the start of a sector's user data, so its sector is the
//   later one; one that is no sector leaves b at 0, before any first (16 on), and is
//   refused either way.

}  // namespace
}  // namespace varnokt::test
