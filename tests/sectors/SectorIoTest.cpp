// The sector layer's write path: deferred writes kept until the flush, the sectors that
// tell the image from another in a journaled run's seal, and the listeners: each one is
// told once of every forgotten image (and of every change), however often it registered.
// The program has one, the ISO 9660 layer's, and registers it at every reset; this test
// adds two of the four places.

#include <gtest/gtest.h>

#if defined(__linux__)
#include <link.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "journal/Journal.h"
#include "journal/State.h"
#include "sectors/SectorState.h"
#include "sectors/Sectors.h"
#include "support/SectorFixture.h"

namespace varnokt::test {
namespace {

using SectorIoTest = SectorFixture;

// The test's writes (all of them to the image), by file position.
std::vector<std::int64_t> writes;
void NoteImageWrite(const char*, std::int64_t at, const void* bytes, std::size_t) {
    if (bytes != nullptr) writes.push_back(at);
}

// Between the two calls nothing reaches the file and reads see the kept bytes; the flush
// writes each sector once, in the order they were first changed. A full room goes to the
// file whole before the next sector is kept.
TEST_F(SectorIoTest, DeferredWritesReachTheFileOnceAtTheFlush) {
    const TestImage layout = TestImage().Primary().Terminator().SizedFile("BIG.BIN", 300 * 2048);
    File& image = Load(layout);
    const std::uint32_t first = layout.ExtentOf("BIG.BIN");
    writes.clear();
    ObserveWrites(NoteImageWrite);
    BeginDeferredWrites();
    SectorBuffer a{};
    a.fill(0xA1);
    SectorBuffer b{};
    b.fill(0xB2);
    const std::uint8_t part[2] = {7, 8};
    ASSERT_TRUE(IsSet(WriteSector(image, a, first + 5)));
    ASSERT_TRUE(IsSet(WriteImageBytes(image, layout.PositionOf(first + 2, 100), part, 2)));
    ASSERT_TRUE(IsSet(WriteSector(image, b, first + 5)));
    EXPECT_TRUE(writes.empty());
    SectorBuffer seen{};
    ASSERT_TRUE(IsSet(ReadSector(image, seen, first + 5)));
    EXPECT_EQ(seen, b);
    ASSERT_TRUE(IsSet(FlushDeferredWrites(image)));
    const std::vector<std::int64_t> flushed = {layout.PositionOf(first + 5, 0),
                                               layout.PositionOf(first + 2, 0)};
    EXPECT_EQ(writes, flushed);
    Bytes expected = layout.FileBytes();
    std::copy(b.begin(), b.end(), expected.begin() + layout.PositionOf(first + 5, 0));
    std::copy_n(part, 2, expected.begin() + layout.PositionOf(first + 2, 100));
    EXPECT_EQ(FirstDifference(ImageBytes(), expected), "");

    writes.clear();
    BeginDeferredWrites();
    // The room holds 256 sectors.
    for (std::uint32_t k = 0; k <= 256; ++k)
        ASSERT_TRUE(IsSet(WriteSector(image, a, first + 10 + k)));
    EXPECT_EQ(writes.size(), 256u);
    ASSERT_TRUE(IsSet(FlushDeferredWrites(image)));
    ASSERT_EQ(writes.size(), DeferredSectors + 1);
    EXPECT_EQ(writes.front(), layout.PositionOf(first + 10, 0));
    EXPECT_EQ(writes.back(), layout.PositionOf(first + 10 + DeferredSectors, 0));

    // A write that fails when the full room goes to the file fails the section's flush too.
    BeginDeferredWrites();
    for (std::uint32_t k = 0; k < DeferredSectors; ++k)
        ASSERT_TRUE(IsSet(WriteSector(image, b, first + 10 + k)));
    FailNextCall(PlatformCall::Write);
    EXPECT_FALSE(IsSet(WriteSector(image, b, first + 10 + DeferredSectors)));
    EXPECT_FALSE(IsSet(FlushDeferredWrites(image)));

    // A part of a sector that cannot be read is no copy to keep: it goes to the file at
    // once. (Without the cache, whose read-ahead would still read the sector whole.)
    UseSectorCache(false);
    writes.clear();
    BeginDeferredWrites();
    FailNextCall(PlatformCall::Read);
    EXPECT_TRUE(IsSet(WriteImageBytes(image, layout.PositionOf(first + 290, 9), part, 2)));
    const std::vector<std::int64_t> atOnce = {layout.PositionOf(first + 290, 9)};
    EXPECT_EQ(writes, atOnce);
    ASSERT_TRUE(IsSet(FlushDeferredWrites(image)));
    ObserveWrites(nullptr);
    FailNextCall(PlatformCall::None);
    UseSectorCache(true);
    EXPECT_EQ(writes, atOnce);
}

// A section's flush leaves nothing kept behind: a sector written at once after it, and a
// later section's flush of another sector, leave the first sector as it was last written.
TEST_F(SectorIoTest, AFlushedSectorIsNotWrittenAgainByALaterFlush) {
    const TestImage layout = TestImage().Primary().Terminator().SizedFile("DATA.BIN", 4 * 2048);
    File& image = Load(layout);
    const std::int64_t x = layout.ExtentOf("DATA.BIN");
    SectorBuffer first{};
    SectorBuffer second{};
    SectorBuffer other{};
    first.fill(1);
    second.fill(2);
    other.fill(3);
    BeginDeferredWrites();
    ASSERT_TRUE(IsSet(WriteSector(image, first, x)));
    ASSERT_EQ(EndDeferredWrites(image, ResultCode::Ok), ResultCode::Ok);
    ASSERT_TRUE(IsSet(WriteSector(image, second, x)));  // no section: at once
    BeginDeferredWrites();
    ASSERT_TRUE(IsSet(WriteSector(image, other, x + 1)));
    ASSERT_EQ(EndDeferredWrites(image, ResultCode::Ok), ResultCode::Ok);
    const Bytes file = ImageBytes();
    const auto at = [&](std::int64_t sector) {
        return file.begin() + static_cast<std::ptrdiff_t>(
                                  layout.PositionOf(static_cast<std::uint32_t>(sector), 0));
    };
    EXPECT_TRUE(std::equal(second.begin(), second.end(), at(x)));
    EXPECT_TRUE(std::equal(other.begin(), other.end(), at(x + 1)));
}

// The listeners hear of every sector a write changes, the last one too, for writes under a
// rule of their own that run on over sectors, and of none for bytes outside them (a
// header before the sectors) or for a write of no bytes; with the table of listeners full, each is
// told once. In a child process: listeners stay registered for the process's life.
TEST_F(SectorIoTest, TheListenersHearOfEverySectorAWriteChanges) {
    const TestImage layout =
        TestImage().Primary().Terminator().SizedFile("DATA.BIN", 8 * 2048).Header(300);
    File& image = Load(layout);
    const std::int64_t first = layout.ExtentOf("DATA.BIN");
    struct Case {
        std::int64_t Position;
        std::size_t Count;
        std::vector<std::int64_t> Told;  // from the file's first sector on
    };
    const auto tellsEachSectorOnce = [&] {
        static std::vector<std::int64_t> told;
        static int others = 0;
        // A table of one listener first (the child's own), then four.
        SectorLayer.Io.ListenerCount = 0;
        ListenToSectors(
            SectorListener{[](std::int64_t sector) { told.push_back(sector); }, nullptr});
        {
            const OwnRuleWrites writeBack;
            const std::uint8_t byte = 9;
            told.clear();
            if (!IsSet(WriteImageBytes(image, layout.PositionOf(first, 5), &byte, 1)) ||
                told != std::vector<std::int64_t>{first}) {
                std::fprintf(stderr, "one listener told %zu sectors\n", told.size());
                return false;
            }
        }
        ListenToSectors(SectorListener{[](std::int64_t) { ++others; }, nullptr});
        ListenToSectors(SectorListener{[](std::int64_t) {}, [] {}});
        ListenToSectors(SectorListener{nullptr, [] {}});
        // A fifth finds no room: it is never told.
        static int dropped = 0;
        ListenToSectors(SectorListener{[](std::int64_t) { ++dropped; }, nullptr});
        const auto at = [&](std::uint32_t index) { return layout.PositionOf(first, index); };
        const Case cases[] = {
            {at(0), 2048, {0}},    {at(2047), 1, {0}},
            {at(2047), 2, {0, 1}}, {at(100), 2 * 2048, {0, 1, 2}},
            {10, 5, {}},           {at(100), 0, {}},
        };
        const Bytes bytes(2 * 2048, 5);
        for (const Case& c : cases) {
            told.clear();
            others = 0;
            const OwnRuleWrites writeBack;
            if (!IsSet(WriteImageBytes(image, c.Position, bytes.data(), c.Count))) return false;
            for (std::int64_t& sector : told) sector -= first;
            if (told != c.Told || others != static_cast<int>(c.Told.size())) {
                std::fprintf(stderr, "a write of %zu bytes at %lld told %zu sectors\n", c.Count,
                             static_cast<long long>(c.Position), told.size());
                return false;
            }
        }
        return dropped == 0;
    };
    EXPECT_EXIT(std::_Exit(tellsEachSectorOnce() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A journaled run's seal keeps the sectors named as telling the image from another, each
// once, unless the run rewrites them: a journal left beside an image that differs in one of
// them is not replayed there. The image's sectors lie behind a header of 40 KiB, past the
// first 32 KiB that the seal keeps anyway.
TEST_F(SectorIoTest, TheSectorsThatTellTheImageGoIntoTheSeal) {
    const std::int64_t offset = 40960;
    Bytes original(offset + 40 * 2048);
    for (std::size_t i = 0; i < original.size(); ++i)
        original[i] = static_cast<std::uint8_t>(i * 7 / 5);
    // The descriptors a replay finds the image's sectors by: a primary and a terminator.
    for (const std::uint8_t type : {1, 255}) {
        const std::uint8_t head[] = {type, 'C', 'D', '0', '0', '1', 1};
        std::copy(std::begin(head), std::end(head),
                  original.begin() + offset + (type == 1 ? 16 : 17) * 2048);
    }
    const std::string journal = ImagePath() + ".varnokt-journal";
    const std::vector<std::int64_t> named = {0, 30, 20, 30};
    // Sixteen sectors, and a seventeenth: none before sector 0, none named twice.
    const std::vector<std::int64_t> sixteen = {-1, 0, 0,  1,  2,  3,  4,  5,  6, 7,
                                               8,  9, 10, 11, 12, 13, 14, 15, 39};
    struct Case {
        const char* Name;
        std::vector<std::int64_t> Named;
        std::int64_t Changed;  // the sector one byte of which differs at the replay
        Recovery Outcome;
    } const cases[] = {
        {"sector 0, named", named, 0, Recovery::Foreign},
        {"another named", named, 30, Recovery::Foreign},
        {"named but rewritten", named, 20, Recovery::Replayed},
        {"not named", named, 31, Recovery::Replayed},
        {"named for the image before", {}, 0, Recovery::Replayed},
        {"the sixteenth named", sixteen, 15, Recovery::Foreign},
        {"a seventeenth named", sixteen, 39, Recovery::Replayed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), original);
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        Geometry = {offset, 2048};
        ASSERT_TRUE(SetJournalPath(ImagePath().c_str()));
        ASSERT_TRUE(CreateJournal(2048, JournalGeometry{offset + 16 * 2048, 2048}) ==
                    Created::Made);
        PlanRunWrites();
        for (const std::int64_t sector : c.Named) IdentifyImageBy(sector);
        EXPECT_LE(SectorLayer.Io.IdentityCount, MaxIdentityRanges) << "nothing past the table";
        SectorBuffer ones{};
        ones.fill(1);
        ASSERT_TRUE(IsSet(WriteSector(image_, ones, 20)));
        {
            // A journaled run takes no write that runs over two sectors, whatever its rule.
            const OwnRuleWrites writeBack;
            const Bytes two(2 * 2048, 2);
            EXPECT_FALSE(
                IsSet(WriteImageBytes(image_, offset + 25 * 2048 + 100, two.data(), 2048)));
        }
        StopAfterWrites(2);  // the records, then the seal: the image is never written
        EXPECT_EQ(CommitRunWrites(image_, ResultCode::Ok), ResultCode::Ok);
        StopAfterWrites(NoStop);
        CloseFile(image_);
        ASSERT_TRUE(FileExists(journal));
        Bytes found = original;
        found[static_cast<std::size_t>(offset + c.Changed * 2048 + 5)] ^= 1;
        WriteFileBytes(ImagePath(), found);
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        JournalFindings findings;
        EXPECT_EQ(RecoverJournal(image_, findings), c.Outcome);
        std::remove(journal.c_str());
    }
    ResetSectors();
}

// The state of the sector and journal layers is all zeros when the program is loaded, so
// that its megabytes lie in the part of a writable segment that the program file does not
// hold (a single field of another value would put all of it into the file).
#if defined(__linux__)
struct Where {
    std::uintptr_t Address = 0;
    bool Found = false;
    bool InFile = false;
};
int FindSegment(dl_phdr_info* info, std::size_t, void* data) {
    auto& where = *static_cast<Where*>(data);
    for (std::size_t k = 0; k < info->dlpi_phnum; ++k) {
        const auto& segment = info->dlpi_phdr[k];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || where.Address < start ||
            where.Address - start >= segment.p_memsz)
            continue;
        where.Found = true;
        where.InFile = where.Address - start < segment.p_filesz;
    }
    return 0;
}
#endif

TEST(SectorStateTest, TheLayersStateTakesNoRoomInTheProgramFile) {
#if defined(__linux__)
    const std::pair<const char*, const void*> states[] = {{"SectorLayer", &SectorLayer},
                                                          {"Jstate", &Jstate}};
    for (const auto& [name, state] : states) {
        SCOPED_TRACE(name);
        Where where{reinterpret_cast<std::uintptr_t>(state)};
        dl_iterate_phdr(FindSegment, &where);
        EXPECT_TRUE(where.Found);
        EXPECT_FALSE(where.InFile);
    }
#else
    GTEST_SKIP() << "reads the program's segments";
#endif
}

// Faults of the mutation check that no input tells apart: the positions of ViewSector,
// WriteSector, PutInJournal, EmptyRoomIntoSink and CommitRunWrites, WriteImageBytes' and
// NoteWrite's sector and index, and PutInJournal's record number starting at 1.
// SectorPosition, SplitPosition and AppendRecord set them before anything reads them. Nor
// ListenToSectors comparing the new listener with the empty place behind the last: only a
// listener of two null calls is the same, and one registered is never called either. And
// TellImageForgotten calling the place behind the last listener: it is empty, unless the
// table is full, when it is whatever lies behind the table, which no test can set.

int forgotten = 0;
int otherForgotten = 0;

void IgnoreChange(std::int64_t) {}
void CountForgotten() {
    ++forgotten;
}
void CountOtherForgotten() {
    ++otherForgotten;
}

TEST(ListenToSectors, TellsEachListenerOnceHoweverOftenItRegistered) {
    ListenToSectors(SectorListener{IgnoreChange, CountForgotten});
    ListenToSectors(SectorListener{IgnoreChange, CountForgotten});
    // A listener that shares one of the two calls with another is one of its own.
    ListenToSectors(SectorListener{IgnoreChange, CountOtherForgotten});
    forgotten = 0;
    otherForgotten = 0;
    ResetSectors();
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(otherForgotten, 1);
}

}  // namespace
}  // namespace varnokt::test
