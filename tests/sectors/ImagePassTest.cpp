// The pass over the whole image for its checksums: every sector in order, as the file
// holds it and as the run's planned sectors leave it, across the chunks it is read in,
// and the sectors the visitor changed planned or written.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "journal/Journal.h"
#include "sectors/Sectors.h"
#include "support/SectorFixture.h"

namespace varnokt::test {
namespace {

// Each sector's bytes tell its number and the layout apart.
SectorBuffer Pattern(std::int64_t sector, std::uint8_t salt) {
    SectorBuffer b{};
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(sector * 31 + static_cast<std::int64_t>(i) * 7 + salt);
    return b;
}

TestImage Numbered(std::uint32_t sectors) {
    TestImage image;
    image.Primary().Terminator().SizedFile("FILL.BIN", (sectors - 19) * 2048);
    for (std::uint32_t s = 20; s < sectors; ++s) {
        const SectorBuffer b = Pattern(s, 0);
        image.Poke(s, 0, Bytes(b.begin(), b.end()));
    }
    return image;
}

struct Seen {
    std::int64_t Next = 0;  // the sector expected next
    bool InOrder = true;
    std::vector<std::int64_t> Different;  // sectors whose before and after differ
    std::int64_t Change = -1;             // the sector whose after the visitor changes
    bool BeforeAsFiled = true;
};

void Visit(void* context, std::int64_t sector, const std::uint8_t* before, std::uint8_t* after) {
    auto& seen = *static_cast<Seen*>(context);
    seen.InOrder = seen.InOrder && sector == seen.Next;
    seen.Next = sector + 1;
    if (sector >= 20) {
        const SectorBuffer filed = Pattern(sector, 0);
        seen.BeforeAsFiled = seen.BeforeAsFiled && std::equal(filed.begin(), filed.end(), before);
    }
    if (!std::equal(before, before + SectorSize, after)) seen.Different.push_back(sector);
    if (sector == seen.Change) after[100] ^= 0xFF;
}

struct Layout {
    const char* Name;
    std::uint32_t BytesPerSector;
    std::uint32_t DataAt;
    std::size_t Header;
};
const Layout Layouts[] = {
    {"plain", 2048, 0, 0},
    {"header of 600 bytes", 2048, 0, 600},
    {"raw 2352, data at 16", 2352, 16, 0},
    {"raw 2336, data at 8", 2336, 8, 0},
};

TestImage Laid(const Layout& layout, std::uint32_t sectors) {
    TestImage image = Numbered(sectors);
    if (layout.BytesPerSector != 2048) image.Raw(layout.BytesPerSector, layout.DataAt);
    if (layout.Header != 0) image.Header(layout.Header);
    return image;
}

SectorBuffer SectorOf(const Bytes& file, const TestImage& image, std::uint32_t n) {
    return TestImage::SectorIn(file, image.Offset(), image.BytesPerSector(), n);
}

class ImagePassTest : public SectorFixture {};

// A journaled run: sector 30 in the room, sectors 600 to 899 planned whole (past the
// room, into the journal's records). The pass crosses chunks of every layout, sees the
// file's bytes before and the planned after, and the sector it changes (beyond the first
// chunk) is planned: the file holds it only once the run commits.
TEST_F(ImagePassTest, JournaledRunSeesThePlannedSectorsAndPlansTheChangedOne) {
    constexpr std::uint32_t Sectors = 1200;
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.Name);
        const TestImage image = Laid(layout, Sectors);
        File& file = Load(image);
        ASSERT_TRUE(SetJournalPath(ImagePath().c_str()));
        std::int64_t sector16 = 0;
        ASSERT_TRUE(SectorPosition(16, 0, sector16));
        ASSERT_TRUE(CreateJournal(layout.BytesPerSector == 2048 ? SectorSize : MaxJournalBytes,
                                  JournalGeometry{sector16, layout.BytesPerSector},
                                  &file) == Created::Made);
        PlanRunWrites();
        const std::uint8_t byte = 0xAB;
        std::int64_t at30 = 0;
        ASSERT_TRUE(SectorPosition(30, 5, at30));
        ASSERT_TRUE(IsSet(WriteImageBytes(file, at30, &byte, 1)));
        for (std::int64_t s = 600; s < 900; ++s)
            ASSERT_TRUE(IsSet(WriteSector(file, Pattern(s, 1), s)));
        Seen seen;
        seen.Change = 1100;
        ASSERT_TRUE(IsSet(VisitImageBeforeAndAfter(file, 0, Sectors, Visit, &seen)));
        EXPECT_TRUE(seen.InOrder);
        EXPECT_EQ(seen.Next, Sectors);
        EXPECT_TRUE(seen.BeforeAsFiled);
        ASSERT_EQ(seen.Different.size(), 301u);
        EXPECT_EQ(seen.Different.front(), 30);
        EXPECT_EQ(seen.Different[1], 600);
        EXPECT_EQ(seen.Different.back(), 899);
        SectorBuffer read{};
        ASSERT_TRUE(IsSet(ReadSector(file, read, 1100)));
        EXPECT_EQ(read[100], static_cast<std::uint8_t>(Pattern(1100, 0)[100] ^ 0xFF));
        EXPECT_EQ(SectorOf(ImageBytes(), image, 1100), Pattern(1100, 0)) << "planned, not written";
        ASSERT_EQ(CommitRunWrites(file, ResultCode::Ok), ResultCode::Ok);
        AbandonJournal();
        const Bytes after = ImageBytes();
        EXPECT_EQ(SectorOf(after, image, 1100)[100], read[100]);
        EXPECT_EQ(SectorOf(after, image, 700), Pattern(700, 1));
        ResetSectors();
    }
}

// Without a journal the file holds the run's sectors already: before and after are the
// same, and the changed sector is written at once. A pass past the file's end fails.
TEST_F(ImagePassTest, RunWithoutJournalWritesTheChangedSector) {
    constexpr std::uint32_t Sectors = 700;
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.Name);
        const TestImage image = Laid(layout, Sectors);
        File& file = Load(image);
        Seen seen;
        seen.Change = 650;
        ASSERT_TRUE(IsSet(VisitImageBeforeAndAfter(file, 0, Sectors, Visit, &seen)));
        EXPECT_TRUE(seen.InOrder && seen.BeforeAsFiled);
        EXPECT_TRUE(seen.Different.empty());
        const Bytes after = ImageBytes();
        SectorBuffer expected = Pattern(650, 0);
        expected[100] ^= 0xFF;
        EXPECT_EQ(SectorOf(after, image, 650), expected);
        Bytes unchanged = image.FileBytes();
        EXPECT_EQ(after.size(), unchanged.size());
        Seen past;
        EXPECT_FALSE(IsSet(VisitImageBeforeAndAfter(file, 690, Sectors, Visit, &past)));
        EXPECT_FALSE(IsSet(VisitImageBeforeAndAfter(file, -1, 2, Visit, &past)));
    }
}

}  // namespace
}  // namespace varnokt::test
