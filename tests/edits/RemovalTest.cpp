#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "iso9660/State.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "support/BootSlots.h"
#include "support/Fixture.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

// Fillers whose records are 40 bytes in both trees ("Fnn.;1", and "Fnn" in UCS-2),
// but for F48 of 60 bytes: 49 of them fill the root's first sector to its last byte,
// so the two trees lay out alike and a 50th stands alone in the second sector.
TestImage WithFillers(TestImage base, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string("F") + (i < 10 ? "0" : "") + std::to_string(i);
        if (i == 48) {
            // Whatever follows the ';' is no part of the name a path is compared with.
            base.File(name, "f" + name,
                      {.IsoName = TextBytes(name + ".;1234567890123456789012"),
                       .JolietName = JolietBytes(name + ";123456789")});
        } else {
            base.File(name, "f" + name, {.JolietName = JolietBytes(name)});
        }
    }
    return base;
}

// A, B and C in the root, D alone in DOCS, each with data of its own.
TestImage Sample(TestImage base, int fillers = 0) {
    return WithFillers(std::move(base), fillers)
        .File("A.TXT", "a")
        .File("B.TXT", "bb")
        .File("C.TXT", "ccc")
        .File("DOCS\\D.TXT", "dddd")
        .File("E.TXT", "only in the primary tree", {.IsoOnly = true})
        .File("F.TXT", "only in the Joliet tree", {.JolietOnly = true});
}

TestImage Plain() {
    return TestImage().Primary().Joliet().Terminator();
}

// The directory sector as a listing expects it: its records but the removed ones, in
// their order from the start of the sector, then zeros.
SectorBuffer Without(const SectorBuffer& sector, const std::set<std::uint32_t>& removed) {
    SectorBuffer out{};
    std::size_t used = 0;
    for (std::size_t i = 0; i < SectorSize && sector[i] != 0; i += sector[i]) {
        if (removed.count(static_cast<std::uint32_t>(i)) != 0) continue;
        std::copy_n(sector.begin() + static_cast<std::ptrdiff_t>(i), sector[i],
                    out.begin() + static_cast<std::ptrdiff_t>(used));
        used += sector[i];
    }
    return out;
}

class RemovalTest : public ImageFixture {
protected:
    void Load(const TestImage& image) {
        ImageFixture::Load(image);
        original_ = ImageBytes();
    }
    // options: the DEF file's text before the section ([Options] and its keys).
    ResultCode RunRemovals(const std::vector<std::string>& paths, const std::string& options = "") {
        std::string body;
        for (const auto& path : paths) body += path + "\n";
        // The next section ends the entries; its lines are no paths.
        OpenDef(options + "[Remove]\n" + body + "[Links]\nB.TXT = C.TXT\n", "[Remove]");
        testing::internal::CaptureStdout();
        const ResultCode code = ApplyRemovals(image_, def_, &OpenLog());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    std::int64_t Find(Tree tree, const std::string& path, DirectoryRecord& record) {
        return tree == Tree::Iso ? LookupIsoPath(image_, path.c_str(), record)
                                 : LookupJolietPath(image_, path.c_str(), record);
    }
    std::string DataOf(Tree tree, const std::string& path) {
        DirectoryRecord record;
        if (Find(tree, path, record) == 0) return "<not found>";
        SectorBuffer sector{};
        if (!IsSet(ReadSector(image_, sector, record.ExtentLocation()))) return "<unreadable>";
        return {sector.begin(),
                sector.begin() + std::min<std::size_t>(record.DataLength(), SectorSize)};
    }
    // The original image file with these records deleted, as a listing expects them.
    Bytes Expected(const TestImage& image, const std::vector<std::string>& paths,
                   const std::vector<Tree>& trees) {
        std::map<std::uint32_t, std::set<std::uint32_t>> removed;  // by sector
        for (const Tree tree : trees) {
            for (const auto& path : paths) {
                const RecordPlace place = image.RecordOf(tree, path);
                removed[place.Sector].insert(place.Index);
            }
        }
        Bytes file = original_;
        for (const auto& [sector, indices] : removed) {
            const SectorBuffer now = Without(
                TestImage::SectorIn(original_, image.Offset(), image.BytesPerSector(), sector),
                indices);
            std::copy(now.begin(), now.end(), file.begin() + image.PositionOf(sector, 0));
        }
        return file;
    }

    Bytes original_;
    std::string console_;
};

TEST_F(RemovalTest, DeletesTheRecordsAndKeepsTheDirectoriesReadable) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::vector<std::string> Paths;
        std::vector<std::string> Kept;  // still found, with their data
        std::vector<Tree> Trees;
        bool DropJoliet = false;  // as the write-back does when the Joliet descriptor finds no room
    };
    const std::vector<Tree> both = {Tree::Joliet, Tree::Iso};
    // The sectors named in the cases are what they claim to be.
    const TestImage full = WithFillers(Plain(), 50);
    const TestImage raw = Sample(Plain().Raw(2352, 16), 50);
    for (const Tree tree : both) {
        ASSERT_EQ(full.RecordOf(tree, "F00").Index, 68u) << "first after . and ..";
        ASSERT_EQ(full.RecordOf(tree, "F48").Index + 60, 2048u) << "ends the full sector";
        ASSERT_EQ(full.RecordOf(tree, "F49").Index, 0u) << "alone in the last sector";
        ASSERT_EQ(raw.RecordOf(tree, "B.TXT").Sector, raw.RecordOf(tree, "F00").Sector + 1);
    }
    const Case cases[] = {
        {"first record after . and ..", full, {"F00"}, {"F01", "F48", "F49"}, both},
        {"two files sharing a sector",
         Sample(Plain()),
         {"A.TXT", "C.TXT"},
         {"B.TXT", "DOCS\\D.TXT"},
         both},
        {"last record of a full sector", full, {"F48"}, {"F00", "F47", "F49"}, both},
        {"only file of a directory",
         Sample(Plain()),
         {"DOCS\\D.TXT"},
         {"A.TXT", "B.TXT", "C.TXT"},
         both},
        {"only record of the last sector", full, {"F49"}, {"F00", "F48"}, both},
        {"raw 2352, second directory sector",
         raw,
         {"B.TXT"},
         {"F49", "A.TXT", "C.TXT", "DOCS\\D.TXT"},
         both},
        {"a '=' belongs to the path",
         Plain().File("X=Y.TXT", "xy").File("Z.TXT", "z"),
         {"X=Y.TXT"},
         {"Z.TXT"},
         both},
        {"no Joliet descriptor",
         Sample(TestImage().Primary().Terminator()),
         {"B.TXT"},
         {"A.TXT", "C.TXT"},
         {Tree::Iso}},
        // No record of the other tree has the file's extent: it is hidden from that tree.
        {"hidden from the Joliet tree",
         Sample(Plain()),
         {"E.TXT"},
         {"A.TXT", "C.TXT"},
         {Tree::Iso}},
        {"hidden from the primary tree",
         Sample(Plain()),
         {"F.TXT"},
         {"A.TXT", "C.TXT"},
         {Tree::Joliet}},
        {"Joliet dropped, file only in the primary tree",
         Sample(Plain()),
         {"E.TXT"},
         {"A.TXT", "C.TXT"},
         {Tree::Iso},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        if (c.DropJoliet) Iso9660Layer.Descriptors.HasJoliet = Flag::No;
        const Bytes expected = Expected(c.Image, c.Paths, c.Trees);
        std::map<std::string, std::string> keptData;
        for (const auto& path : c.Kept) keptData[path] = DataOf(c.Trees.front(), path);
        std::string logLines;
        for (const auto& path : c.Paths) logLines += "Remove file '" + path + "'\n";

        ASSERT_EQ(RunRemovals(c.Paths), ResultCode::Ok);
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(), "*** Remove files:\n\n" + logLines + "\n");
        const Bytes actual = ImageBytes();
        EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
        for (const Tree tree : c.Trees) {
            for (const auto& path : c.Paths) EXPECT_EQ(DataOf(tree, path), "<not found>") << path;
            for (const auto& [path, data] : keptData) EXPECT_EQ(DataOf(tree, path), data) << path;
        }
    }
}

TEST_F(RemovalTest, AMissingPathEndsTheSectionWithNothingOfItsEntryWritten) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::vector<std::string> Paths;
        const char* Missing;
        std::vector<std::string> Applied;  // entries before the failing one
    };
    // Records that break the directory layout; the lookup refuses them, so they are
    // never cut out by a length that cannot be trusted.
    TestImage pastTheSector = WithFillers(Plain(), 49);
    const RecordPlace last = pastTheSector.RecordOf(Tree::Iso, "F48");
    pastTheSector.Poke(last.Sector, last.Index, {255});
    TestImage tooShortForItsName = Sample(Plain());
    const RecordPlace a = tooShortForItsName.RecordOf(Tree::Iso, "A.TXT");
    tooShortForItsName.Poke(a.Sector, a.Index, {33});

    const Case cases[] = {
        {"missing", Sample(Plain()), {"X.TXT"}, "X.TXT", {}},
        {"a directory", Sample(Plain()), {"DOCS"}, "DOCS", {}},
        {"same path twice", Sample(Plain()), {"A.TXT", "A.TXT"}, "A.TXT", {"A.TXT"}},
        {"later entries are not read",
         Sample(Plain()),
         {"A.TXT", "X.TXT", "B.TXT"},
         "X.TXT",
         {"A.TXT"}},
        {"record runs past its sector", pastTheSector, {"F48"}, "F48", {}},
        {"record too short for its name", tooShortForItsName, {"A.TXT"}, "A.TXT", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        const Bytes expected = Expected(c.Image, c.Applied, {Tree::Joliet, Tree::Iso});
        std::string logLines;
        for (std::size_t i = 0; i <= c.Applied.size(); ++i)
            logLines += "Remove file '" + c.Paths[i] + "'\n";

        EXPECT_EQ(RunRemovals(c.Paths), ResultCode::RemoveSection);
        EXPECT_EQ(console_, std::string("Error: Can't find file ") + c.Missing + " in ISO image\n");
        EXPECT_EQ(LogText(), "*** Remove files:\n\n" + logLines) << "no closing empty line";
        const Bytes actual = ImageBytes();
        EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
    }
}

// A Joliet descriptor whose root record is the primary tree's: one directory sector
// serves both lookups, and what one deletion moves the other must not miss.
TEST_F(RemovalTest, BothTreesInOneSectorDeleteWhatTheirLookupsFound) {
    TestImage image =
        Plain()
            // "K.TXT" in UCS-2: the Joliet lookup finds this record first. It is given
            // K.TXT's extent below, so that both records are one file's.
            .File("KJ", "joliet", {.IsoName = JolietBytes("K.TXT")})
            .File("K.TXT", "primary")
            // Found by both lookups: as bytes FE FE ';' ..., and as UCS-2 U+FEFE U+3B31
            // U+003B, which narrow to FE FE ';' (code page 866 has neither of the first
            // two). Either way the name compares as FE FE.
            .File("BOTH", "both", {.IsoName = Bytes{0xFE, 0xFE, 0x3B, 0x31, 0x00, 0x3B}})
            .File("L.TXT", "l")
            .File("M.TXT", "m");
    const SectorBuffer primary = image.Sectors()[16];
    image.Poke(17, Vd::RootRecord,
               Bytes(primary.begin() + Vd::RootRecord, primary.begin() + Vd::RootRecord + 34));
    // Two records of different files for one path: the path is ambiguous.
    Load(image);
    EXPECT_EQ(RunRemovals({"K.TXT"}), ResultCode::RemoveSection);
    EXPECT_EQ(console_,
              "Error: Path K.TXT is ambiguous: it names different files in the ISO 9660 and "
              "the Joliet tree\n");
    EXPECT_TRUE(ImageBytes() == original_);
    const RecordPlace kj = image.RecordOf(Tree::Iso, "KJ");
    const std::uint32_t k = image.ExtentOf("K.TXT");
    image.Poke(kj.Sector, kj.Index + 2,
               {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 0, 0});
    Load(image);
    const std::uint32_t root = image.ExtentOf("");
    const SectorBuffer before = TestImage::SectorIn(original_, 0, 2048, root);
    ASSERT_EQ(RunRemovals({"K.TXT", "\xFE\xFE"}), ResultCode::Ok);
    const std::set<std::uint32_t> removed = {image.RecordOf(Tree::Iso, "KJ").Index,
                                             image.RecordOf(Tree::Iso, "K.TXT").Index,
                                             image.RecordOf(Tree::Iso, "BOTH").Index};
    EXPECT_EQ(TestImage::SectorIn(ImageBytes(), 0, 2048, root), Without(before, removed));
    EXPECT_EQ(DataOf(Tree::Iso, "L.TXT"), "l");
    EXPECT_EQ(DataOf(Tree::Iso, "M.TXT"), "m");
}

TEST_F(RemovalTest, AFailedWriteIsReported) {
    Load(Sample(Plain()));
    // Opened for reading only: lookups and sector reads work, the write-back does not.
    CloseFile(image_);
    image_ = OpenOrFail(ImagePath(), OpenMode::ReadBinary);
    EXPECT_EQ(RunRemovals({"A.TXT"}), ResultCode::UpdateFailed);
    EXPECT_EQ(console_, "");
    EXPECT_EQ(LogText(), "*** Remove files:\n\nRemove file 'A.TXT'\n");
    EXPECT_TRUE(ImageBytes() == original_);
}

TEST_F(RemovalTest, RemovingALinkedFileKeepsTheLinkOnItsData) {
    const TestImage image = Sample(Plain());
    Load(image);
    OpenDef("[Links]\nA.TXT = B.TXT\n[Remove]\nB.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
    ASSERT_EQ(ApplyRemovals(image_, def_, nullptr), ResultCode::Ok);
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        DirectoryRecord record;
        ASSERT_NE(Find(tree, "A.TXT", record), 0);
        EXPECT_EQ(record.ExtentLocation(), image.ExtentOf("B.TXT"));
        EXPECT_EQ(DataOf(tree, "A.TXT"), "bb");
        EXPECT_EQ(DataOf(tree, "B.TXT"), "<not found>");
    }
}

// Directories beyond 4 GiB of file positions: the root directories of both trees are
// moved there in a sparse copy of the image, so that a position or a sector number
// kept in 32 bits finds, links or deletes in the wrong place.
TEST_F(RemovalTest, WorksOnDirectoriesBeyondFourGiB) {
    constexpr std::uint32_t FarSector = (std::uint32_t{1} << 21) + 100;  // 4 GiB / 2048 + 100
    const TestImage image = Sample(Plain());
    std::vector<SectorBuffer> sectors = image.Sectors();
    std::vector<std::pair<std::uint32_t, SectorBuffer>> far;
    for (const std::uint32_t descriptor : {16u, 17u}) {
        SectorBuffer& vd = sectors[descriptor];
        const std::uint32_t extent = Le32At<Vd::RootRecord + Dr::ExtentLocation>(vd);
        const std::uint32_t moved = FarSector + 10 * (descriptor - 16);
        SetBoth32At<Vd::RootRecord + Dr::ExtentLocation>(vd, moved);
        SectorBuffer root = sectors[extent];
        SetBoth32At<Dr::ExtentLocation>(root, moved);  // the directory's own record
        far.emplace_back(moved, root);
    }
    {
        Bytes low;
        for (const auto& s : sectors) low.insert(low.end(), s.begin(), s.end());
        WriteFileBytes(ImagePath(), low);
        std::fstream file(ImagePath(), std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& [n, s] : far) {
            file.seekp(static_cast<std::streamoff>(n) * 2048);
            file.write(reinterpret_cast<const char*>(s.data()),
                       static_cast<std::streamsize>(s.size()));
        }
        ASSERT_TRUE(file.good());
    }
    image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
    Geometry = {0, 2048};
    ASSERT_EQ(ReadDescriptorSet(image_), ResultCode::Ok);

    OpenDef("[Links]\nA.TXT = B.TXT\n[Remove]\nC.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
    ASSERT_EQ(ApplyRemovals(image_, def_, nullptr), ResultCode::Ok);
    for (std::size_t t = 0; t < 2; ++t) {
        const Tree tree = t == 0 ? Tree::Iso : Tree::Joliet;
        SCOPED_TRACE(t == 0 ? "iso" : "joliet");
        const auto& [farSector, farRoot] = far[t];
        DirectoryRecord record;
        EXPECT_EQ(Find(tree, "A.TXT", record),
                  std::int64_t{farSector} * 2048 + image.RecordOf(tree, "A.TXT").Index);
        EXPECT_EQ(DataOf(tree, "A.TXT"), "bb");
        EXPECT_EQ(DataOf(tree, "C.TXT"), "<not found>");
        // The far root with A.TXT linked and C.TXT cut out, every other byte as it was.
        SectorBuffer expected = farRoot;
        const std::uint32_t a = image.RecordOf(tree, "A.TXT").Index;
        const std::uint32_t b = image.RecordOf(tree, "B.TXT").Index;
        std::copy_n(farRoot.begin() + b + 2, 16, expected.begin() + a + 2);
        expected = Without(expected, {image.RecordOf(tree, "C.TXT").Index});
        SectorBuffer now{};
        ASSERT_TRUE(IsSet(ReadSector(image_, now, farSector)));
        EXPECT_EQ(now, expected);
        // Where a position cut to 32 bits would have landed, nothing was written.
        ASSERT_TRUE(IsSet(ReadSector(image_, now, farSector % (std::uint32_t{1} << 21))));
        EXPECT_EQ(now, SectorBuffer{});
    }
}

// A file over 4 GiB has a record per extent. All of them go, in both trees, also when
// they run on into the next sector of the directory; the records around them stay.
TEST_F(RemovalTest, EveryRecordOfAFileOfSeveralExtentsIsDeleted) {
    // With 47 fillers the third record stands in the root's second sector.
    for (const int fillers : {0, 47}) {
        SCOPED_TRACE(fillers);
        TestImage image = Plain();
        for (int i = 0; i < fillers; ++i) image.File("G" + std::to_string(100 + i), "g");
        image.File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
            .File("BIG.BIN", "two", {.ExtraFlags = MultiExtentFlag})
            .File("BIG.BIN", "three")
            .File("AFTER.TXT", "after");
        Load(image);
        // The names the root lists, sector after sector.
        const auto listing = [&](Tree tree) {
            const SectorBuffer& descriptor =
                tree == Tree::Iso ? Descriptors().Primary : Descriptors().Joliet;
            const std::uint32_t root = Le32At<Vd::RootRecord + Dr::ExtentLocation>(descriptor);
            const std::uint32_t length = Le32At<Vd::RootRecord + Dr::DataLength>(descriptor);
            std::vector<std::string> names;
            const Bytes file = ImageBytes();
            for (std::uint32_t n = root; n < root + length / 2048; ++n) {
                const SectorBuffer sector = TestImage::SectorIn(file, 0, 2048, n);
                for (std::size_t i = 0; i < SectorSize && sector[i] != 0; i += sector[i]) {
                    const auto name = sector.begin() + static_cast<std::ptrdiff_t>(i) + 33;
                    names.emplace_back(name, name + sector[i + 32]);
                }
            }
            return names;
        };
        ResolvedPath file;
        ASSERT_EQ(ResolvePath(image_, "BIG.BIN", file), PathResolution::Found);
        ASSERT_EQ(file.Iso.Count, 3u);
        EXPECT_EQ(file.Iso.Positions[2] / 2048 != file.Iso.Positions[0] / 2048, fillers != 0);
        std::vector<std::string> before[2] = {listing(Tree::Iso), listing(Tree::Joliet)};
        ASSERT_EQ(RunRemovals({"BIG.BIN"}), ResultCode::Ok) << console_;
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            std::vector<std::string> expected;
            for (const std::string& name : before[tree == Tree::Iso ? 0 : 1]) {
                const Bytes bytes =
                    tree == Tree::Iso ? TextBytes("BIG.BIN;1") : JolietBytes("BIG.BIN;1");
                const std::string big(bytes.begin(), bytes.end());
                if (name != big) expected.push_back(name);
            }
            EXPECT_EQ(expected.size() + 3, before[tree == Tree::Iso ? 0 : 1].size());
            EXPECT_EQ(listing(tree), expected);
            EXPECT_EQ(DataOf(tree, "AFTER.TXT"), "after");
            EXPECT_EQ(DataOf(tree, "BIG.BIN"), "<not found>");
        }
    }
}

// ClearRemoved: what a removed file leaves is zero-filled and free, unless something else
// still uses it; by default the data stays as it always has.
class ClearRemovedTest : public RemovalTest {
protected:
    // The free sectors of the image as it stands, as a later run's map finds them.
    std::int64_t FreeSectorsNow() {
        ResetSpace();
        EXPECT_EQ(BuildSpaceMap(image_, nullptr), ResultCode::Ok);
        const std::int64_t free = SpaceMapFigures().FreeSectors;
        ResetSpace();
        return free;
    }
    static std::string Line(std::uint32_t count, std::uint32_t sector, const char* what) {
        return std::to_string(count) + " sectors from sector " + std::to_string(sector) + " " +
               what + "\n";
    }
    void ZeroSector(Bytes& file, std::uint32_t sector) {
        std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(sector) * 2048, 2048, 0);
    }
};

TEST_F(ClearRemovedTest, ByDefaultTheDataStaysAndWithYesItIsGoneAndFree) {
    // C.TXT has one sector, BIG.TXT three, and DOCS\D.TXT lies in a directory of its own.
    const TestImage image = Sample(Plain()).File("BIG.TXT", std::string(5000, 'x'));
    const std::vector<std::string> paths = {"C.TXT", "BIG.TXT", "DOCS\\D.TXT"};
    const std::string removed =
        "Remove file 'C.TXT'\nRemove file 'BIG.TXT'\nRemove file 'DOCS\\D.TXT'\n";
    struct Case {
        const char* Options;
        bool Clear;
    };
    const Case cases[] = {
        {"", false},
        {"[Options]\nClearRemoved = No\n", false},
        {"[Options]\nClearRemoved = nO\n", false},
        {"[Options]\nClearRemoved = Yes\n", true},
        {"[Options]\nJournal = Yes\nclearremoved = yEs\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Options);
        Load(image);
        const std::int64_t freeBefore = FreeSectorsNow();
        Bytes expected = Expected(image, paths, {Tree::Joliet, Tree::Iso});
        ASSERT_EQ(RunRemovals(paths, c.Options), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "");
        const std::uint32_t c1 = image.ExtentOf("C.TXT");
        const std::uint32_t big = image.ExtentOf("BIG.TXT");
        const std::uint32_t d = image.ExtentOf("DOCS\\D.TXT");
        if (!c.Clear) {
            EXPECT_EQ(LogText(), "*** Remove files:\n\n" + removed + "\n");
            EXPECT_FALSE(SpaceMapBuilt());
            EXPECT_TRUE(ImageBytes() == expected) << FirstDifference(ImageBytes(), expected);
            EXPECT_EQ(FreeSectorsNow(), freeBefore) << "the data is not free for later runs";
            continue;
        }
        for (const std::uint32_t sector : {c1, big, big + 1, big + 2, d})
            ZeroSector(expected, sector);
        EXPECT_TRUE(ImageBytes() == expected) << FirstDifference(ImageBytes(), expected);
        const std::string log = LogText();
        EXPECT_EQ(log.substr(0, log.find("*** Remove files:")).rfind("*** Space map: ", 0), 0u)
            << log;
        EXPECT_EQ(log.substr(log.find("*** Remove files:")),
                  "*** Remove files:\n\nRemove file 'C.TXT'\n" + Line(1, c1, "cleared and free") +
                      "Remove file 'BIG.TXT'\n" + Line(3, big, "cleared and free") +
                      "Remove file 'DOCS\\D.TXT'\n" + Line(1, d, "cleared and free") + "\n");
        // Free for the rest of the run, and for the next one.
        for (const std::uint32_t sector : {c1, big, big + 2, d}) EXPECT_TRUE(SectorIsFree(sector));
        EXPECT_EQ(FreeSectorsNow(), freeBefore + 5);
    }
}

TEST_F(ClearRemovedTest, WhatSomethingElseUsesKeepsItsBytes) {
    // BOOT.CAT is the catalog the boot record names; it loads BOOT.IMG. The layout is
    // the same whatever the catalog holds.
    const auto bootImage = [](std::uint32_t start) {
        return TestImage()
            .Primary()
            .Joliet()
            .BootRecord("BOOT.CAT")
            .Terminator()
            .File("A.TXT", "a")
            .File("B.TXT", "bb")
            .File("BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, start)})))
            .File("BOOT.IMG", std::string(3000, 'b'));
    };
    const TestImage boot = bootImage(bootImage(0).ExtentOf("BOOT.IMG"));
    const TestImage several = Plain()
                                  .File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
                                  .File("BIG.BIN", "two")
                                  .File("EMPTY.TXT", "");
    const TestImage sample = Sample(Plain());
    struct Case {
        const char* Name;
        const TestImage& Image;
        std::string Links;  // applied first
        std::string Path;
        std::string Kept;  // the log line, "" when none
    };
    const Case cases[] = {
        {"a link names the data", sample, "A.TXT = B.TXT", "B.TXT",
         Line(1, sample.ExtentOf("B.TXT"), "kept: something else uses them")},
        {"the boot catalog", boot, "", "BOOT.CAT",
         Line(1, boot.ExtentOf("BOOT.CAT"), "kept: something else uses them")},
        {"a boot image the catalog names", boot, "", "BOOT.IMG",
         Line(2, boot.ExtentOf("BOOT.IMG"), "kept: something else uses them")},
        {"several extents", several, "", "BIG.BIN",
         "Data of BIG.BIN kept in its sectors: it is stored in several extents\n"},
        {"no sector", several, "", "EMPTY.TXT", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        if (!c.Links.empty()) {
            OpenDef("[Links]\n" + c.Links + "\n", "[Links]");
            ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
        }
        const Bytes before = ImageBytes();
        ASSERT_EQ(RunRemovals({c.Path}, "[Options]\nClearRemoved = Yes\n"), ResultCode::Ok)
            << console_;
        const std::string log = LogText();
        EXPECT_EQ(log.substr(log.find("*** Remove files:")),
                  "*** Remove files:\n\nRemove file '" + c.Path + "'\n" + c.Kept + "\n");
        // Only the directory sectors changed.
        const Bytes after = ImageBytes();
        const std::uint32_t extent = c.Image.ExtentOf(c.Path);
        for (std::uint32_t n = extent; n < extent + 2; ++n) {
            EXPECT_TRUE(TestImage::SectorIn(after, 0, 2048, n) ==
                        TestImage::SectorIn(before, 0, 2048, n))
                << n;
        }
    }
    // The link still reads its data.
    Load(sample);
    OpenDef("[Links]\nA.TXT = B.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
    ASSERT_EQ(RunRemovals({"B.TXT"}, "[Options]\nClearRemoved = Yes\n"), ResultCode::Ok);
    EXPECT_EQ(DataOf(Tree::Joliet, "A.TXT"), "bb");
    EXPECT_EQ(DataOf(Tree::Iso, "A.TXT"), "bb");
}

// On a bridge the UDF File Entry that only the removed file's identifier named goes too;
// one that another identifier names (a link in the UDF tree) stays.
TEST_F(ClearRemovedTest, OnABridgeTheFileEntryGoesWithTheData) {
    const TestImage image = Sample(Plain().UdfTree());
    Load(image);
    ASSERT_TRUE(IsSet(UdfState.Bridge.Usable));
    const std::uint32_t c = image.ExtentOf("C.TXT");
    const UdfFile file = LookupUdfFile(image_, nullptr, "C.TXT", c, 3);
    ASSERT_EQ(file.Result, UdfFind::Found);
    const std::int64_t entry = std::int64_t{UdfState.Bridge.PartitionStart} +
                               ReadLe32(std::span<const std::uint8_t, 4>{file.Icb.data() + 4, 4});
    ASSERT_NE(TestImage::SectorIn(ImageBytes(), 0, 2048, static_cast<std::uint32_t>(entry)),
              SectorBuffer{});
    ASSERT_EQ(RunRemovals({"C.TXT"}, "[Options]\nClearRemoved = Yes\n"), ResultCode::Ok)
        << console_;
    const std::string log = LogText();
    EXPECT_EQ(log.substr(log.find("*** Remove files:")),
              "*** Remove files:\n\nRemove file 'C.TXT'\nUDF File Identifier in sector " +
                  std::to_string(file.Sector[0]) + " marked deleted\n" +
                  Line(1, c, "cleared and free") + "UDF File Entry in sector " +
                  std::to_string(entry) + " cleared and free\n\n");
    const Bytes after = ImageBytes();
    EXPECT_EQ(TestImage::SectorIn(after, 0, 2048, c), SectorBuffer{});
    EXPECT_EQ(TestImage::SectorIn(after, 0, 2048, static_cast<std::uint32_t>(entry)),
              SectorBuffer{});
    EXPECT_TRUE(SectorIsFree(entry));
    EXPECT_EQ(LookupUdfFile(image_, nullptr, "B.TXT", image.ExtentOf("B.TXT"), 2).Result,
              UdfFind::Found);

    // B.TXT's identifier takes A.TXT's File Entry: removing A.TXT leaves it to B.TXT.
    Load(image);
    OpenDef("[Links]\nB.TXT = A.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
    const UdfFile a = LookupUdfFile(image_, nullptr, "A.TXT", image.ExtentOf("A.TXT"), 1);
    ASSERT_EQ(a.Result, UdfFind::Found);
    const std::int64_t aEntry = std::int64_t{UdfState.Bridge.PartitionStart} +
                                ReadLe32(std::span<const std::uint8_t, 4>{a.Icb.data() + 4, 4});
    ASSERT_EQ(RunRemovals({"A.TXT"}, "[Options]\nClearRemoved = Yes\n"), ResultCode::Ok)
        << console_;
    EXPECT_NE(LogText().find(Line(1, image.ExtentOf("A.TXT"), "kept: something else uses them") +
                             "UDF File Entry in sector " + std::to_string(aEntry) +
                             " kept: something else uses it\n"),
              std::string::npos)
        << LogText();
    EXPECT_EQ(DataOf(Tree::Iso, "B.TXT"), "a");
}

TEST_F(ClearRemovedTest, AValueOtherThanYesOrNoIsRefusedBeforeAnythingIsWritten) {
    for (const char* value : {"Maybe", "", "Yes No"}) {
        SCOPED_TRACE(value);
        Load(Sample(Plain()));
        const std::string def = std::string("[Options]\nClearRemoved = ") + value + "\n";
        const std::string message =
            std::string("Error: Keyword 'ClearRemoved' must be Yes or No, not '") + value + "'\n";
        OpenDef(def, "[Options]");
        Flag journaled = Flag::No;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ReadRunOptions(def_, journaled), ResultCode::BrokenDef);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), message);
        EXPECT_EQ(RunRemovals({"A.TXT"}, def), ResultCode::BrokenDef);
        EXPECT_EQ(console_, message);
        EXPECT_TRUE(ImageBytes() == original_);
    }
}

}  // namespace
}  // namespace varnokt::test
