// Rock Ridge names in the ISO 9660 tree: NM entries, their continuation areas, the skip
// bytes of the SP entry, and relocated directories.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iso9660/DirectoryIndex.h"
#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "iso9660/RockRidge.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class RockRidgeTest : public ImageFixture {
protected:
    std::int64_t FindIso(const std::string& path) {
        DirectoryRecord record;
        return LookupIsoPath(image_, path.c_str(), record);
    }
};

// One file, LONG_FIL.TXT;1, whose System Use area each case fills; a spare sector (the
// data of AREA.BIN) holds continuation areas.
struct NameCase {
    const char* Name;
    Bytes SystemUse;
    Bytes Area;                       // AREA.BIN's data
    bool RockRidge;                   // the root's SP entry
    std::uint8_t Skip;                // its skip count
    std::vector<std::string> Finds;   // paths that find the file
    std::vector<std::string> Misses;  // paths that do not
};

TEST_F(RockRidgeTest, NamesAreReadFromEveryPlaceTheyMayStand) {
    // AREA.BIN is the first file laid out; its sector does not move with the cases.
    const TestImage probe = TestImage().Primary().Terminator().RockRidge().File("AREA.BIN", "x");
    const std::uint32_t area = probe.ExtentOf("AREA.BIN");
    Bytes areaWithName(2048, 0);
    const Bytes tail = RockRidgeName("file.txt");
    std::copy(tail.begin(), tail.end(), areaWithName.begin() + 100);
    Bytes loop(2048, 0);  // an area that continues into itself
    const Bytes again = Joined({RockRidgeName("x", 0x01), Continuation(area, 0, 40)});
    std::copy(again.begin(), again.end(), loop.begin());

    const std::string privetUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt";
    const std::string privet866 = "\x8F\xE0\xA8\xA2\xA5\xE2.txt";
    const NameCase cases[] = {
        {"one NM entry",
         RockRidgeName("Long file.txt"),
         {},
         true,
         0,
         {"Long file.txt", "LONG FILE.TXT", "long file.txt", "LONG_FIL.TXT"},
         {"Long file"}},
        {"without SP the entries are not read",
         RockRidgeName("Long file.txt"),
         {},
         false,
         0,
         {"LONG_FIL.TXT"},
         {"Long file.txt"}},
        {"skip bytes before the entries",
         Joined({Bytes{0xAA, 0xBB}, RockRidgeName("Long file.txt")}),
         {},
         true,
         2,
         {"Long file.txt"},
         {}},
        {"a name in two parts",
         Joined({RockRidgeName("Long ", 0x01), RockRidgeName("file.txt")}),
         {},
         true,
         0,
         {"Long file.txt"},
         {"Long "}},
        {"a name whose last part is missing",
         RockRidgeName("Long ", 0x01),
         {},
         true,
         0,
         {"LONG_FIL.TXT"},
         {"Long"}},
        {"the rest in a continuation area",
         Joined({RockRidgeName("Long ", 0x01), Continuation(area, 100, tail.size())}),
         areaWithName,
         true,
         0,
         {"Long file.txt"},
         {}},
        {"a continuation area past its sector",
         Joined({RockRidgeName("Long ", 0x01), Continuation(area, 2040, 100)}),
         areaWithName,
         true,
         0,
         {"LONG_FIL.TXT"},
         {"Long file.txt"}},
        {"a continuation area beyond the image",
         Joined({RockRidgeName("Long ", 0x01), Continuation(0xFFFFFF, 0, 40)}),
         {},
         true,
         0,
         {"LONG_FIL.TXT"},
         {"Long file.txt"}},
        {"continuation areas in a loop",
         Continuation(area, 0, 40),
         loop,
         true,
         0,
         {"LONG_FIL.TXT"},
         {"x", "xxxxxxxxx"}},
        {"an entry longer than its area",
         Joined({Bytes{'N', 'M', 200, 1, 0, 'a'}}),
         {},
         true,
         0,
         {"LONG_FIL.TXT"},
         {"a"}},
        {"UTF-8 narrowed to code page 866",
         RockRidgeName(privetUtf8),
         {},
         true,
         0,
         {privet866},
         {privetUtf8}},
        {"bytes that are no UTF-8 compare as they are",
         RockRidgeName("\xFF\xC3(.txt"),
         {},
         true,
         0,
         {"\xFF\xC3(.txt"},
         {}},
        {"the version and trailing dot rules",
         RockRidgeName("notes.;5"),
         {},
         true,
         0,
         {"notes", "NOTES"},
         {"notes.", "notes.;5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TestImage image = TestImage().Primary().Terminator();
        if (c.RockRidge) image.RockRidge(c.Skip);
        image.File("AREA.BIN", c.Area.empty() ? TextBytes("x") : c.Area)
            .File("LONG_FIL.TXT", "data", {.SystemUse = c.SystemUse});
        ASSERT_EQ(image.ExtentOf("AREA.BIN"), area);
        Load(image);
        const std::int64_t at = image.RecordPosition(Tree::Iso, "LONG_FIL.TXT");
        for (const auto& path : c.Finds) EXPECT_EQ(FindIso(path), at) << path;
        for (const auto& path : c.Misses) EXPECT_EQ(FindIso(path), 0) << path;
    }
}

// The comparison names that a directory index is built from are the names the
// lookups match: the record's own and its Rock Ridge name, each in canonical form.
TEST_F(RockRidgeTest, ComparisonNamesAreTheCanonicalForms) {
    const TestImage image =
        TestImage()
            .Primary()
            .Joliet()
            .Terminator()
            .RockRidge()
            .File("Long file.txt", "data",
                  {.IsoName = TextBytes("LONG_FIL.TXT;1"),
                   .SystemUse = RockRidgeName("Long file.txt")})
            .File("README", "x")
            // One NM entry of more than 28 bytes, the size of a CE entry.
            .File("A long Rock Ridge name.txt", "long",
                  {.IsoName = TextBytes("A_LONG_R.TXT;1"),
                   .SystemUse = RockRidgeName("A long Rock Ridge name.txt")})
            // A ';' of the name's own, which no version follows.
            .File("Notes;v2.txt", "notes",
                  {.IsoName = TextBytes("NOTES_V2.TXT;1"),
                   .SystemUse = RockRidgeName("Notes;v2.txt")})
            .File("\xD0\x96;x;3", "zhe",
                  {.IsoName = TextBytes("ZHE_X.;1"), .SystemUse = RockRidgeName("\xD0\x96;x;3")});
    Load(image);
    const auto namesOf = [&](Tree tree, const std::string& path) {
        const RecordPlace place = image.RecordOf(tree, path);
        SectorBuffer sector{};
        EXPECT_TRUE(IsSet(ReadSector(image_, sector, place.Sector)));
        std::vector<std::string> names;
        ForEachComparisonName(image_, SectorView{sector}, place.Index,
                              tree == Tree::Iso ? DirectoryTree::Iso : DirectoryTree::Joliet,
                              [&](const std::uint8_t* bytes, std::size_t length) {
                                  names.emplace_back(bytes, bytes + length);
                              });
        return names;
    };
    EXPECT_EQ(namesOf(Tree::Iso, "Long file.txt"),
              (std::vector<std::string>{"LONG_FIL.TXT", "LONG FILE.TXT"}));
    EXPECT_EQ(namesOf(Tree::Joliet, "Long file.txt"), (std::vector<std::string>{"LONG FILE.TXT"}));
    EXPECT_EQ(namesOf(Tree::Iso, "README"), (std::vector<std::string>{"README"}));
    EXPECT_EQ(namesOf(Tree::Iso, "A long Rock Ridge name.txt"),
              (std::vector<std::string>{"A_LONG_R.TXT", "A LONG ROCK RIDGE NAME.TXT"}));
    EXPECT_EQ(namesOf(Tree::Iso, "Notes;v2.txt"),
              (std::vector<std::string>{"NOTES_V2.TXT", "NOTES;V2.TXT"}));
    EXPECT_EQ(namesOf(Tree::Iso, "\xD0\x96;x;3"), (std::vector<std::string>{"ZHE_X", "\x86;X"}));
    // The lookups match them so, the ASCII name where it stands, the other narrowed.
    DirectoryRecord record;
    EXPECT_EQ(LookupIsoPath(image_, "notes;v2.txt", record),
              image.RecordPosition(Tree::Iso, "Notes;v2.txt"));
    EXPECT_EQ(LookupIsoPath(image_, "NOTES", record), 0);
    EXPECT_EQ(LookupIsoPath(image_, "\x86;X", record),
              image.RecordPosition(Tree::Iso, "\xD0\x96;x;3"));
    EXPECT_EQ(LookupIsoPath(image_, "\x86", record), 0);
}

// Rock Ridge belongs to the ISO 9660 tree: an NM entry behind a Joliet name names nothing.
TEST_F(RockRidgeTest, TheJolietTreeHasNoRockRidgeNames) {
    const TestImage image = TestImage().Primary().Joliet().Terminator().RockRidge().File(
        "Long file.txt", "data",
        {.IsoName = TextBytes("LONG_FIL.TXT;1"),
         .SystemUse = RockRidgeName("Long file.txt"),
         .JolietSystemUse = RockRidgeName("Other name.txt")});
    for (const bool index : {true, false}) {  // the index's names and the plain scan's
        SCOPED_TRACE(index ? "with the index" : "the plain scan");
        ResetRunState();
        UseDirectoryIndex(index);
        Load(image);
        DirectoryRecord record;
        EXPECT_EQ(LookupJolietPath(image_, "Long file.txt", record),
                  image.RecordPosition(Tree::Joliet, "Long file.txt"));
        EXPECT_EQ(LookupJolietPath(image_, "Other name.txt", record), 0);
        EXPECT_EQ(FindIso("Long file.txt"), image.RecordPosition(Tree::Iso, "Long file.txt"));
    }
    UseDirectoryIndex(true);
}

// The SP entry in the root's "." record says that the tree has Rock Ridge entries only
// when it is whole: its 7 bytes and the check bytes BE EF.
TEST_F(RockRidgeTest, OnlyAWholeSpEntryMakesATreeRockRidge) {
    const TestImage image = TestImage().Primary().Terminator().RockRidge().File(
        "Long file.txt", "data",
        {.IsoName = TextBytes("LONG_FIL.TXT;1"), .SystemUse = RockRidgeName("Long file.txt")});
    // The SP entry stands behind the 34 bytes of the "." record's fixed part and name.
    const std::uint32_t root = image.ExtentOf("");
    struct Case {
        const char* Name;
        std::size_t At;
        std::uint8_t Byte;
        bool RockRidge;
    };
    const Case cases[] = {
        {"whole", 36, 7, true},
        {"6 bytes long", 36, 6, false},
        {"first check byte", 38, 0xBF, false},
        {"second check byte", 39, 0xEE, false},
        {"another signature", 35, 'Q', false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        TestImage changed = image;
        Load(changed.Poke(root, c.At, {c.Byte}));
        EXPECT_EQ(FindIso("Long file.txt") != 0, c.RockRidge);
        EXPECT_NE(FindIso("LONG_FIL.TXT"), 0);
    }
}

// A directory deeper than ISO 9660 allows stands in RR_MOVED; its place in its parent
// holds a file record whose CL entry leads to it.
TEST_F(RockRidgeTest, RelocatedDirectoriesAreFollowed) {
    const auto build = [](std::uint32_t moved) {
        return TestImage()
            .Primary()
            .Terminator()
            .RockRidge()
            .File("A\\DEEP", Bytes{},
                  {.SystemUse = Joined({RockRidgeName("deep"), ChildLink(moved)})})
            .File("RR_MOVED\\DEEP\\FILE.TXT", "deep file");
    };
    const TestImage image = build(build(0).ExtentOf("RR_MOVED\\DEEP"));
    Load(image);
    const std::int64_t at = image.RecordPosition(Tree::Iso, "RR_MOVED\\DEEP\\FILE.TXT");
    EXPECT_EQ(FindIso("A\\DEEP\\FILE.TXT"), at);
    EXPECT_EQ(FindIso("a/deep/file.txt"), at);
    EXPECT_EQ(FindIso("RR_MOVED\\DEEP\\FILE.TXT"), at);
    EXPECT_EQ(FindIso("A\\DEEP"), 0) << "a directory, not a file";
}

// The Rock Ridge name of one file may be the ISO 9660 name of another: such a path is
// refused in the ISO 9660 tree, whatever the Joliet tree says; each file's other name
// still names it alone.
TEST_F(RockRidgeTest, ANameOfTwoFilesIsAmbiguous) {
    for (const bool joliet : {false, true}) {
        SCOPED_TRACE(joliet);
        TestImage image = TestImage().Primary();
        if (joliet) image.Joliet();
        image.Terminator()
            .RockRidge()
            .File("long_fil.txt", "second",
                  {.IsoName = TextBytes("LONG_000.TXT;1"),
                   .SystemUse = RockRidgeName("long_fil.txt")})
            .File("Long file.txt", "first",
                  {.IsoName = TextBytes("LONG_FIL.TXT;1"),
                   .SystemUse = RockRidgeName("Long file.txt")});
        Load(image);
        ResolvedPath resolved;
        EXPECT_EQ(ResolvePath(image_, "LONG_FIL.TXT", resolved), PathResolution::SeveralInIso);
        EXPECT_EQ(ResolvePath(image_, "long_fil.txt", resolved), PathResolution::SeveralInIso);
        ASSERT_EQ(ResolvePath(image_, "Long file.txt", resolved), PathResolution::Found);
        EXPECT_EQ(resolved.Iso.Positions[0], image.RecordPosition(Tree::Iso, "Long file.txt"));
        ASSERT_EQ(ResolvePath(image_, "LONG_000.TXT", resolved), PathResolution::Found);
        EXPECT_EQ(resolved.Iso.Positions[0], image.RecordPosition(Tree::Iso, "long_fil.txt"));
        EXPECT_EQ(resolved.Joliet.Count, joliet ? 1u : 0u);
    }
}

TEST(NarrowRockRidgeName, DecodesUtf8OrKeepsTheBytes) {
    struct Case {
        std::string In;
        std::string Out;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"\xD0\x90\xD1\x8F", "\x80\xEF"},  // А я
        {"caf\xC3\xA9", "caf\xFE"},        // é: not in code page 866
        {"\xF0\x9F\x98\x80!", "\xFE!"},    // beyond the Basic Multilingual Plane
        {"\xC0\xAF", "\xC0\xAF"},          // an overlong '/'
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // a surrogate
        {"ab\xD0", "ab\xD0"},              // cut in the middle of a character
        {"\xE2\x82", "\xE2\x82"},
        // The first and last lead bytes of each length.
        {"\xC2\xA0", "\xFF"},                      // U+00A0, no-break space
        {"\xDF\xBF", "\xFE"},                      // U+07FF
        {"\xE0\xA0\x80", "\xFE"},                  // U+0800
        {"\xEF\xBF\xBD", "\xFE"},                  // U+FFFD
        {"\xF0\x90\x80\x80", "\xFE"},              // U+10000
        {"\xF4\x8F\xBF\xBF", "\xFE"},              // U+10FFFF, the last code point
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.In);
        std::uint8_t out[16] = {};
        const std::size_t n = NarrowRockRidgeName(
            out, reinterpret_cast<const std::uint8_t*>(c.In.data()), c.In.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.Out);
    }
}

}  // namespace
}  // namespace varnokt::test
