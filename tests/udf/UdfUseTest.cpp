// The sectors that a bridge's UDF volume uses: its descriptors, the root, each File
// Entry with its extents; and volumes whose use cannot be known.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "support/Fixture.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

class Recorder final : public UdfUseVisitor {
public:
    void UsedSectors(std::int64_t first, std::int64_t count) override {
        for (std::int64_t n = first; n < first + count; ++n) Used.insert(n);
    }
    void Directory(std::uint32_t block) override { Directories.insert(block); }
    std::set<std::int64_t> Used;
    std::set<std::uint32_t> Directories;
};

class UdfUseTest : public ImageFixture {};

TEST_F(UdfUseTest, TheVolumeAndEachDirectoryTellTheirSectors) {
    const TestImage image = TestImage()
                                .Primary()
                                .Terminator()
                                .File("A.TXT", std::string(3000, 'a'))
                                .File("E.TXT", "")
                                .Dir("SUB")
                                .File("SUB\\B.TXT", "b")
                                .UdfTree();
    File& file = Load(image);
    ASSERT_TRUE(IsSet(UdfState.Bridge.Usable));
    Recorder volume;
    ASSERT_EQ(WalkUdfVolumeUse(file, volume), UdfUse::Walked);
    EXPECT_EQ(volume.Used.count(256), 1u) << "the anchor";
    for (const UdfSectors& d : UdfState.Bridge.DescriptorSectors) {
        for (std::uint32_t k = 0; k < d.Count; ++k) EXPECT_EQ(volume.Used.count(d.First + k), 1u);
    }
    ASSERT_EQ(volume.Directories.size(), 1u);
    const std::uint32_t rootBlock = *volume.Directories.begin();

    Recorder root;
    ASSERT_EQ(WalkUdfDirectoryUse(file, rootBlock, root), UdfUse::Walked);
    EXPECT_EQ(root.Used.count(UdfState.Bridge.PartitionStart + rootBlock), 1u)
        << "the root's File Entry";
    // A.TXT's data, both sectors of it, is the ISO 9660 extent; an empty file has none.
    const std::uint32_t a = image.ExtentOf("A.TXT");
    EXPECT_EQ(root.Used.count(a), 1u);
    EXPECT_EQ(root.Used.count(a + 1), 1u);
    EXPECT_EQ(root.Used.count(image.ExtentOf("SUB\\B.TXT")), 0u) << "not walked here";
    ASSERT_EQ(root.Directories.size(), 1u) << "SUB, and not the parent";

    Recorder sub;
    ASSERT_EQ(WalkUdfDirectoryUse(file, *root.Directories.begin(), sub), UdfUse::Walked);
    EXPECT_EQ(sub.Used.count(image.ExtentOf("SUB\\B.TXT")), 1u);
    EXPECT_TRUE(sub.Directories.empty());

    Recorder none;
    EXPECT_EQ(WalkUdfDirectoryUse(file, UdfState.Bridge.PartitionLength, none), UdfUse::Damaged)
        << "a block past the partition";
    EXPECT_EQ(WalkUdfDirectoryUse(file, a - UdfState.Bridge.PartitionStart, none), UdfUse::Damaged)
        << "file data, no File Entry";
}

TEST_F(UdfUseTest, NoUsableVolumeTellsNothing) {
    File& file = Load(TestImage().Primary().Terminator().File("A.TXT", "a").Udf());
    Recorder recorder;
    EXPECT_EQ(WalkUdfVolumeUse(file, recorder), UdfUse::NoVolume);
    EXPECT_EQ(WalkUdfDirectoryUse(file, 0, recorder), UdfUse::NoVolume);
    EXPECT_TRUE(recorder.Used.empty());
}

}  // namespace
}  // namespace varnokt::test
