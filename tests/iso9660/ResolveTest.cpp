// One path, one file: the records of a file in both trees, whatever names each tree
// gives it, and the paths that cannot be settled.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

struct ResolveCase {
    const char* Path;
    PathResolution Result;
    std::optional<std::string> Joliet;  // the node whose record is found, in each tree
    std::optional<std::string> Iso;
};

class ResolveTest : public ImageFixture {
protected:
    // Each path resolves as its case says: to the record of its node in each tree, or to
    // none there.
    void ExpectResolutions(const TestImage& image, std::span<const ResolveCase> cases) {
        Load(image);
        for (const ResolveCase& c : cases) {
            SCOPED_TRACE(c.Path);
            ResolvedPath resolved;
            ASSERT_EQ(ResolvePath(image_, c.Path, resolved), c.Result);
            if (c.Result != PathResolution::Found) continue;
            for (const auto& [tree, node, records] :
                 {std::tuple{Tree::Joliet, c.Joliet, &resolved.Joliet},
                  std::tuple{Tree::Iso, c.Iso, &resolved.Iso}}) {
                if (!node) {
                    EXPECT_EQ(records->Count, 0u);
                    continue;
                }
                ASSERT_EQ(records->Count, 1u);
                EXPECT_EQ(records->Positions[0], image.RecordPosition(tree, *node)) << *node;
            }
        }
    }
};

// In the Joliet tree the node names; in the ISO 9660 tree the short names that a
// mastering tool without Rock Ridge gives them.
TestImage LongNames() {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("Long File Name.txt", "long", {.IsoName = TextBytes("LONG_FIL.TXT;1")})
        .DirWith("Big Directory", {.IsoName = TextBytes("BIG_DIRE")})
        .File("Big Directory\\Inner File.txt", "inner", {.IsoName = TextBytes("INNER_FI.TXT;1")})
        .File("Big Directory\\SAME.TXT", "same")
        .File("DOCS\\Guide Book.txt", "guide", {.IsoName = TextBytes("GUIDE_BO.TXT;1")})
        .File("DOCS\\HIDDEN.TXT", "iso only", {.IsoOnly = true})
        .File("DOCS\\Joliet Only.txt", "joliet only", {.JolietOnly = true})
        // Colliding names: the ISO 9660 name of one is the Joliet name of the other.
        .File("Long file.txt", "first", {.IsoName = TextBytes("LONG_FI0.TXT;1")})
        .File("long_fi0.txt", "second", {.IsoName = TextBytes("LONG_FI1.TXT;1")})
        // Links: one file's data under two names of the ISO 9660 tree.
        .File("Linked.txt", "linked", {.IsoName = TextBytes("LINKED.TXT;1")})
        .File("LINKS\\COPY.TXT", "", {.IsoOnly = true, .SameDataAs = "Linked.txt"})
        .File("DOCS\\Twice.txt", "twice", {.JolietOnly = true})
        .File("A\\ONE.TXT", "", {.IsoOnly = true, .SameDataAs = "DOCS\\Twice.txt"})
        .File("B\\TWO.TXT", "", {.IsoOnly = true, .SameDataAs = "DOCS\\Twice.txt"})
        .File("DOCS\\Pair.txt", "pair", {.IsoName = TextBytes("PAIR_0.TXT;1")})
        .File("DOCS\\PAIR2.TXT", "", {.IsoOnly = true, .SameDataAs = "DOCS\\Pair.txt"});
}

TEST_F(ResolveTest, APathNamesOneFileInBothTrees) {
    const TestImage image = LongNames();
    const std::string longName = "Long File Name.txt";
    const std::string inner = "Big Directory\\Inner File.txt";
    const ResolveCase cases[] = {
        {"Big Directory\\SAME.TXT", PathResolution::Found, "Big Directory\\SAME.TXT",
         "Big Directory\\SAME.TXT"},
        {"Long File Name.txt", PathResolution::Found, longName, longName},
        {"long file name.TXT", PathResolution::Found, longName, longName},
        {"LONG_FIL.TXT", PathResolution::Found, longName, longName},
        {"Big Directory\\Inner File.txt", PathResolution::Found, inner, inner},
        {"/Big Directory/Inner File.txt", PathResolution::Found, inner, inner},
        {"BIG_DIRE\\INNER_FI.TXT", PathResolution::Found, inner, inner},
        // Each tree takes the path whole: names of both trees in one path find nothing.
        {"BIG_DIRE\\Inner File.txt", PathResolution::NotFound, {}, {}},
        {"DOCS\\HIDDEN.TXT", PathResolution::Found, std::nullopt, "DOCS\\HIDDEN.TXT"},
        {"DOCS\\Joliet Only.txt", PathResolution::Found, "DOCS\\Joliet Only.txt", std::nullopt},
        {"LONG_FI0.TXT", PathResolution::TreesDiffer, {}, {}},
        {"Long file.txt", PathResolution::Found, "Long file.txt", "Long file.txt"},
        // The record in the directory of the same path, not the link elsewhere.
        {"Linked.txt", PathResolution::Found, "Linked.txt", "Linked.txt"},
        // Two records elsewhere, none in DOCS; two in DOCS.
        {"DOCS\\Twice.txt", PathResolution::SeveralInIso, {}, {}},
        {"DOCS\\Pair.txt", PathResolution::SeveralInIso, {}, {}},
        {"LINKS\\COPY.TXT", PathResolution::Found, "Linked.txt", "LINKS\\COPY.TXT"},
        {"MISSING.TXT", PathResolution::NotFound, {}, {}},
        {"Big Directory", PathResolution::NotFound, {}, {}},
    };
    ExpectResolutions(image, cases);
}

// Other files of the directory hold the same data (hard links, empty files): a record
// of the other tree is the file's only when nothing else claims it, or the names say
// so. One whose name is another file's belongs to that file, and the file is hidden
// from that tree; records that nothing tells apart are refused.
TEST_F(ResolveTest, ARecordThatAnotherFileClaimsIsNotTheFilesOwn) {
    const TestImage image =
        TestImage()
            .Primary()
            .Joliet()
            .Terminator()
            .File("D\\A.TXT", "shared")
            .File("D\\B.TXT", "", {.IsoOnly = true, .SameDataAs = "D\\A.TXT"})
            .File("F\\A.TXT", "shared too")
            .File("F\\c.txt", "", {.JolietOnly = true, .SameDataAs = "F\\A.TXT"})
            // Either Joliet record may be B2.TXT's: c2.txt is no ISO 9660 file's.
            .File("G\\A.TXT", "shared as well")
            .File("G\\B2.TXT", "", {.IsoOnly = true, .SameDataAs = "G\\A.TXT"})
            .File("G\\c2.txt", "", {.JolietOnly = true, .SameDataAs = "G\\A.TXT"})
            .File("D\\ALONE.TXT", "alone", {.IsoOnly = true})
            .File("E\\Long a.txt", "", {.IsoName = TextBytes("LONG_A.TXT;1")})
            .File("E\\Long b.txt", "", {.JolietOnly = true, .SameDataAs = "E\\Long a.txt"});
    const ResolveCase cases[] = {
        {"D\\B.TXT", PathResolution::Found, std::nullopt, "D\\B.TXT"},
        {"F\\c.txt", PathResolution::Found, "F\\c.txt", std::nullopt},
        {"G\\B2.TXT", PathResolution::SharedData, {}, {}},
        {"D\\A.TXT", PathResolution::Found, "D\\A.TXT", "D\\A.TXT"},
        {"D\\ALONE.TXT", PathResolution::Found, std::nullopt, "D\\ALONE.TXT"},
        {"E\\Long b.txt", PathResolution::SharedData, {}, {}},
        // Nothing tells whose the one ISO 9660 record is, for either of them.
        {"E\\Long a.txt", PathResolution::SharedData, {}, {}},
        {"E\\LONG_A.TXT", PathResolution::SeveralInJoliet, {}, {}},
    };
    ExpectResolutions(image, cases);
    // The message names the records of both trees (this fixture's Joliet names carry
    // versions).
    ResolvedPath resolved;
    ASSERT_EQ(ResolvePath(image_, "E\\Long b.txt", resolved), PathResolution::SharedData);
    testing::internal::CaptureStdout();
    PrintUnresolved("E\\Long b.txt", PathResolution::SharedData);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Error: Path E\\Long b.txt is ambiguous: in the ISO 9660 tree LONG_A.TXT;1 may be its "
        "record; in the Joliet tree Long a.txt;1, Long b.txt;1 hold the same data\n");
}

// The directory found for a long-named one is remembered; what it answers is what a
// walk of the tree answers.
TEST_F(ResolveTest, LaterFilesOfADirectoryGetTheSameAnswer) {
    TestImage image = TestImage().Primary().Joliet().Terminator();
    image.DirWith("Long Directory Name", {.IsoName = TextBytes("LONG_DIR")});
    for (int i = 0; i < 30; ++i) {
        const std::string n = std::to_string(100 + i);
        image.File("Long Directory Name\\File number " + n + ".txt", "data " + n,
                   {.IsoName = TextBytes("FILE_" + n + ".TXT;1")});
    }
    Load(image);
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 30; ++i) {
            const std::string path =
                "Long Directory Name\\File number " + std::to_string(100 + i) + ".txt";
            SCOPED_TRACE(path);
            ResolvedPath resolved;
            ASSERT_EQ(ResolvePath(image_, path.c_str(), resolved), PathResolution::Found);
            ASSERT_EQ(resolved.Iso.Count, 1u);
            EXPECT_EQ(resolved.Iso.Positions[0], image.RecordPosition(Tree::Iso, path));
        }
        ForgetLookupState();
    }
}

// A file over 4 GiB: a record per extent, all but the last flagged, possibly running
// on into the next sector of the directory.
TEST_F(ResolveTest, EveryRecordOfAFileOfSeveralExtents) {
    for (const int fillers : {0, 45}) {
        SCOPED_TRACE(fillers);
        TestImage image = TestImage().Primary().Joliet().Terminator();
        for (int i = 0; i < fillers; ++i) image.File("F" + std::to_string(100 + i), "f");
        image.File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
            .File("BIG.BIN", "two", {.ExtraFlags = MultiExtentFlag})
            .File("BIG.BIN", "three")
            .File("AFTER.TXT", "after");
        Load(image);
        ResolvedPath resolved;
        ASSERT_EQ(ResolvePath(image_, "BIG.BIN", resolved), PathResolution::Found);
        EXPECT_TRUE(resolved.MultiExtent());
        for (const FileRecords* records : {&resolved.Iso, &resolved.Joliet}) {
            ASSERT_EQ(records->Count, 3u);
            EXPECT_LT(records->Positions[0], records->Positions[1]);
            EXPECT_LT(records->Positions[1], records->Positions[2]);
        }
        ASSERT_EQ(ResolvePath(image_, "AFTER.TXT", resolved), PathResolution::Found);
        EXPECT_FALSE(resolved.MultiExtent());
    }
    // The flag on the last record too: the file's end is not known.
    Load(TestImage()
             .Primary()
             .Joliet()
             .Terminator()
             .File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
             .File("BIG.BIN", "two", {.ExtraFlags = MultiExtentFlag})
             .File("OTHER.TXT", "other"));
    ResolvedPath resolved;
    EXPECT_EQ(ResolvePath(image_, "BIG.BIN", resolved), PathResolution::NotFound);
}

TEST_F(ResolveTest, ADirectoryThatCannotBeReadSettlesNothing) {
    // The Joliet copy of DOCS points past the end of the file: HIDDEN.TXT's absence from
    // the Joliet tree is not known, so it is not taken as hidden.
    TestImage image = LongNames();
    const RecordPlace docs = image.RecordOf(Tree::Joliet, "DOCS");
    image.Poke(docs.Sector, docs.Index + 2, {0xFF, 0xFF, 0xFF, 0x00});
    Load(image);
    ResolvedPath resolved;
    EXPECT_EQ(ResolvePath(image_, "DOCS\\HIDDEN.TXT", resolved), PathResolution::NotFound);
    EXPECT_EQ(ResolvePath(image_, "LONG_FIL.TXT", resolved), PathResolution::Found);
}

}  // namespace
}  // namespace varnokt::test
