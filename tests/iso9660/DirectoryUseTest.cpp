// The walk of one directory for the sectors its records use: extents with their
// extended attribute records, interleaved data, Rock Ridge continuation areas and the
// directories that child links name; and the walks that cannot be trusted whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>

#include "iso9660/Iso9660.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class Recorder final : public DirectoryUseVisitor {
public:
    void UsedSectors(std::int64_t first, std::int64_t count) override {
        for (std::int64_t n = first; n < first + count; ++n) Used.insert(n);
    }
    void Subdirectory(std::uint32_t extent, std::uint32_t length) override {
        Directories.insert({extent, length});
    }
    std::set<std::int64_t> Used;
    std::set<std::pair<std::uint32_t, std::uint32_t>> Directories;
};

class DirectoryUseTest : public ImageFixture {
protected:
    DirectoryUse WalkRoot(Recorder& recorder) {
        const DirectoryRecord root = DirectoryRecord::RootOf(Descriptors().Primary);
        return WalkDirectoryUse(image_, root.ExtentLocation(), root.ExtentLocation(),
                                root.DataLength(), recorder);
    }
};

TEST_F(DirectoryUseTest, EveryRecordTellsTheSectorsItTakes) {
    // AREA.BIN's sector holds the continuation area; RR_MOVED\DEEP is the relocated
    // directory that DEEP's child link names.
    const auto build = [](std::uint32_t area, std::uint32_t moved) {
        TestImage image;
        image.Primary()
            .Terminator()
            .RockRidge()
            .File("AREA.BIN", std::string(2048, 'a'))
            .File("CE.TXT", "c", {.SystemUse = Continuation(area, 100, 40)})
            .File("DEEP", Bytes{}, {.SystemUse = Joined({RockRidgeName("deep"), ChildLink(moved)})})
            .Dir("RR_MOVED")
            .Dir("RR_MOVED\\DEEP", 2)
            .File("RR_MOVED\\DEEP\\IN.TXT", "in")
            .File("TWO.BIN", std::string(4096, 't'));  // last: its gaps hold no other file
        const RecordPlace two = image.RecordOf(Tree::Iso, "TWO.BIN");
        image.Poke(two.Sector, two.Index + Dr::ExtAttrLength, {1});
        image.Poke(two.Sector, two.Index + Dr::FileUnitSize, {1});
        image.Poke(two.Sector, two.Index + Dr::InterleaveGap, {3});
        return image;
    };
    const TestImage probe = build(0, 0);
    const TestImage image = build(probe.ExtentOf("AREA.BIN"), probe.ExtentOf("RR_MOVED\\DEEP"));
    Load(image);
    Recorder recorder;
    ASSERT_EQ(WalkRoot(recorder), DirectoryUse::Walked);

    const std::uint32_t two = image.ExtentOf("TWO.BIN");
    // One sector of extended attributes, then two data units with three sectors between.
    for (std::int64_t n = two; n < two + 1 + 2 + 3; ++n) EXPECT_EQ(recorder.Used.count(n), 1u) << n;
    EXPECT_EQ(recorder.Used.count(two + 6), 0u);
    EXPECT_EQ(recorder.Used.count(image.ExtentOf("AREA.BIN")), 1u);
    EXPECT_EQ(recorder.Used.count(image.ExtentOf("RR_MOVED\\DEEP\\IN.TXT")), 0u)
        << "not walked here";

    const std::uint32_t root = image.ExtentOf("");
    // ".", "..", RR_MOVED, and the directory relocated there through the child link's
    // "." record.
    EXPECT_EQ(recorder.Directories, (std::set<std::pair<std::uint32_t, std::uint32_t>>{
                                        {root, 2048},
                                        {image.ExtentOf("RR_MOVED"), 2048},
                                        {image.ExtentOf("RR_MOVED\\DEEP"), 2 * 2048}}));
}

TEST_F(DirectoryUseTest, AWalkThatCannotBeTrustedWholeIsBroken) {
    // The continuation area of AREA.BIN continues into itself: the chain never ends.
    const auto loop = [](std::uint32_t area) {
        Bytes sector(2048, 0);
        const Bytes again = Joined({RockRidgeName("x", 0x01), Continuation(area, 0, 40)});
        std::copy(again.begin(), again.end(), sector.begin());
        return TestImage()
            .Primary()
            .Terminator()
            .RockRidge()
            .File("AREA.BIN", sector)
            .File("LOOP.TXT", "l", {.SystemUse = Continuation(area, 0, 40)});
    };
    const TestImage probe = loop(0);
    const struct {
        const char* Name;
        TestImage Image;
    } cases[] = {
        {"a continuation area without end", loop(probe.ExtentOf("AREA.BIN"))},
        {"a child link to a sector past the image",
         TestImage().Primary().Terminator().RockRidge().File("DEEP", Bytes{},
                                                             {.SystemUse = ChildLink(0x00FFFFFF)})},
        {"a child link to a sector without a directory",
         TestImage().Primary().Terminator().RockRidge().File("DEEP", Bytes{},
                                                             {.SystemUse = ChildLink(0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        Recorder recorder;
        EXPECT_EQ(WalkRoot(recorder), DirectoryUse::Broken);
    }
    // A directory past the image's end.
    Recorder recorder;
    EXPECT_EQ(WalkDirectoryUse(image_, 0x00FFFFFF, 0x00FFFFFF, 2048, recorder),
              DirectoryUse::Broken);
}

}  // namespace
}  // namespace varnokt::test
