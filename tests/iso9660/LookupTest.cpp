#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

class LookupTest : public ImageFixture {
protected:
    // Drops the filled record and keeps the position, so a test that needs the record's fields
    // calls the lookup function itself.
    std::int64_t Find(Tree tree, const char* path) {
        DirectoryRecord record;
        return tree == Tree::Iso ? LookupIsoPath(image_, path, record)
                                 : LookupJolietPath(image_, path, record);
    }
};

// The order of the files matters: FILE.TXT;2 is added before FILE.TXT;1, and README before both,
// which the check on duplicate names relies on. The two contents differ in length, 14 bytes
// against 13, so the data length alone tells which record was found.
TestImage Sample() {
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("README.TXT", "readme")
        .File("README", "no extension")
        .File("DOCS\\README.TXT", "docs readme")
        .File("FILE.TXT", "second version",
              {.IsoName = TextBytes("FILE.TXT;2"), .JolietName = JolietBytes("FILE.TXT;2")})
        .File("FILE.TXT", "first version");
}

TEST_F(LookupTest, FindsFilesByThePathRules) {
    const TestImage image = Sample();
    Load(image);
    struct Case {
        const char* Path;
        const char* Names;  // the file found, "" for none
    };
    // One separator at the start or end of a path is ignored and either slash will do, but a
    // doubled one leaves an empty component that matches nothing. A version such as ;1 is not part
    // of a path either, though the records carry it.
    const Case cases[] = {
        {"README.TXT", "README.TXT"},
        {"\\README.TXT", "README.TXT"},
        {"readme.txt", "README.TXT"},
        {"README", "README"},
        {"README.", ""},  // the component keeps its dot while the name loses its own
        {"DOCS\\README.TXT", "DOCS\\README.TXT"},
        {"DOCS\\README.TXT\\", "DOCS\\README.TXT"},
        {"\\docs\\readme.TXT", "DOCS\\README.TXT"},
        {"DOCS", ""},  // a directory
        {"", ""},
        {"\\", ""},
        {"DOCS\\\\README.TXT", ""},  // the empty component names no record
        {"\\\\README.TXT", ""},
        {"DOCS/README.TXT", "DOCS\\README.TXT"},
        {"/docs/readme.txt", "DOCS\\README.TXT"},
        {"DOCS\\README.TXT/", "DOCS\\README.TXT"},
        {"DOCS//README.TXT", ""},
        {"DOCS\\.\\README.TXT", ""},
        {"DOCS\\..\\README.TXT", ""},
        {"README.TXT;1", ""},
        {"MISSING.TXT", ""},
    };
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tree == Tree::Iso ? "iso " : "joliet ") + c.Path);
            // An empty name stands for "not found" and must not reach RecordPosition, which is
            // asked only about files that the image holds.
            const std::int64_t expected =
                *c.Names == '\0' ? 0 : image.RecordPosition(tree, c.Names);
            EXPECT_EQ(Find(tree, c.Path), expected);
        }
        // Of FILE.TXT;2 and FILE.TXT;1 the one that stands first is found.
        const RecordPlace first = image.RecordOf(tree, "README");
        DirectoryRecord record;
        const std::int64_t found = tree == Tree::Iso ? LookupIsoPath(image_, "FILE.TXT", record)
                                                     : LookupJolietPath(image_, "FILE.TXT", record);
        // Positions grow with the order of the records, so a result above README's shows that the
        // search went on past it; the length below then tells the two versions apart.
        EXPECT_GT(found, image.PositionOf(first.Sector, first.Index));
        EXPECT_EQ(record.DataLength(), 14u) << "second version";
    }
}

// A name ends at its version separator, the last ';' that only digits follow (or that
// ends the name): relaxed names keep a ';' of their own, so A is not A;X.TXT;1. Every
// tree cuts so, through the index and the plain scan alike.
TEST_F(LookupTest, ANameEndsAtItsVersionSeparator) {
    struct Case {
        const char* Record;  // the name in both trees, and the test image's path
        std::vector<const char*> Finds;
        std::vector<const char*> Misses;
    };
    const Case cases[] = {
        {"A;X.TXT;1", {"A;X.TXT", "a;x.txt"}, {"A", "A;X", "A;X.TXT;1", "A;X.TXT;"}},
        {"A.TXT;1", {"A.TXT"}, {"A", "A.TXT;1"}},
        {"B;X", {"B;X", "b;x"}, {"B"}},
        {"C;", {"C"}, {"C;"}},
        {"D;1;2", {"D;1"}, {"D", "D;1;2"}},
        {"E.;1", {"E"}, {"E.", "E.;1"}},
        {"F;X.;1", {"F;X"}, {"F", "F;X."}},
        {"G;12X", {"G;12X"}, {"G", "G;12"}},
        {"H;X.TXT", {"H;X.TXT"}, {"H"}},
        {"I;32767", {"I"}, {"I;32767"}},
        {"J;90", {"J"}, {"J;90"}},
        {"K;1:", {"K;1:"}, {"K", "K;1"}},
        {"L;/", {}, {"L"}},  // no component holds the '/'; the name is not L
        {";1", {}, {";1", ";"}},
        {".;1", {}, {".", ".;1"}},  // nothing left: "." names no record, even this one
    };
    TestImage image = TestImage().Primary().Joliet().Terminator();
    for (const Case& c : cases) {
        image.File(c.Record, std::string("data of ") + c.Record,
                   {.IsoName = TextBytes(c.Record), .JolietName = JolietBytes(c.Record)});
    }
    for (const bool index : {true, false}) {
        ResetRunState();
        UseDirectoryIndex(index);
        Load(image);
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            SCOPED_TRACE(std::string(tree == Tree::Iso ? "iso" : "joliet") +
                         (index ? ", with the index" : ", the plain scan"));
            for (const Case& c : cases) {
                const std::int64_t at = image.RecordPosition(tree, c.Record);
                for (const char* path : c.Finds) EXPECT_EQ(Find(tree, path), at) << path;
                for (const char* path : c.Misses) EXPECT_EQ(Find(tree, path), 0) << path;
            }
        }
    }
    UseDirectoryIndex(true);
}

TEST_F(LookupTest, FillsTheRecordOfTheFoundFile) {
    const TestImage image = Sample();
    Load(image);
    DirectoryRecord record;
    ASSERT_NE(LookupIsoPath(image_, "DOCS\\README.TXT", record), 0);
    const RecordPlace place = image.RecordOf(Tree::Iso, "DOCS\\README.TXT");
    const SectorBuffer sector = image.Sectors()[place.Sector];
    // The record must hold the raw bytes as they stand in the directory sector, since callers read
    // further fields from it.
    EXPECT_TRUE(std::equal(record.Bytes.begin(), record.Bytes.end(), sector.begin() + place.Index));
    EXPECT_EQ(record.ExtentLocation(), image.ExtentOf("DOCS\\README.TXT"));
    EXPECT_EQ(record.DataLength(), 11u);
}

TEST_F(LookupTest, JolietNamesAreNarrowedToCodePage866) {
    // "ПРИВЕТ.TXT" in capital Cyrillic letters, and a name with e acute, which the
    // code page lacks.
    const std::string privet = "\x8F\x90\x88\x82\x85\x92.TXT";
    const Bytes cafe = {0x00, 'C', 0x00, 'A', 0x00, 'F', 0x00, 0xE9, 0x00, ';', 0x00, '1'};
    // e acute, X, Cyrillic capital A (U+0410, whose low byte is below 0x80), Y: the
    // comparison starts at the e acute, and each character is narrowed by its own pair.
    const Bytes mixed = {0x00, 0xE9, 0x00, 'X', 0x04, 0x10, 0x00, 'Y'};
    // The first argument of File is the key by which RecordPosition finds the file again; IsoName
    // and JolietName replace what the trees record. So "CAFE" and "EXAY" are keys here, not the
    // Joliet names on the disc.
    const TestImage image =
        TestImage()
            .Primary()
            .Joliet()
            .Terminator()
            .File(privet, "hello", {.IsoName = TextBytes("PRIVET.TXT;1")})
            .File("CAFE", "coffee", {.IsoName = TextBytes("CAFE.;1"), .JolietName = cafe})
            .File("EXAY", "mixed", {.IsoName = TextBytes("EXAY.;1"), .JolietName = mixed});
    Load(image);
    EXPECT_EQ(Find(Tree::Joliet, privet.c_str()), image.RecordPosition(Tree::Joliet, privet));
    EXPECT_EQ(Find(Tree::Joliet, "\x8F\x90\x88\x82\x85\x92.txt"),
              image.RecordPosition(Tree::Joliet, privet));
    EXPECT_EQ(Find(Tree::Joliet, "\xAF\xE0\xA8\xA2\xA5\xE2.TXT"), 0)
        << "small Cyrillic letters differ";
    // A character without a place in the code page is narrowed to 0xFE, so the path must carry
    // that byte; a plain E does not match it.
    EXPECT_EQ(Find(Tree::Joliet, "CAF\xFE"), image.RecordPosition(Tree::Joliet, "CAFE"));
    EXPECT_EQ(Find(Tree::Joliet, "CAFE"), 0);
    EXPECT_EQ(Find(Tree::Joliet, "\xFEX\x80Y"), image.RecordPosition(Tree::Joliet, "EXAY"));
    EXPECT_EQ(Find(Tree::Joliet, "\xFEx\x80y"), image.RecordPosition(Tree::Joliet, "EXAY"));
    // 0x10 is the low byte of U+0410. Narrowing that merely cut off the high byte would match
    // here, while the right result is 0x80.
    EXPECT_EQ(Find(Tree::Joliet, "\xFEX\x10Y"), 0);
    EXPECT_EQ(Find(Tree::Iso, "PRIVET.TXT"), image.RecordPosition(Tree::Iso, privet));
}

// Long Joliet names in mixed case are compared a word at a time with the component in
// both cases; every position of a difference must still show.
TEST_F(LookupTest, JolietNamesMatchInAnyCaseOfTheirLatinLetters) {
    const std::string name = "Mixed Case Name \x8F\xE0\xA8 Long Enough.txt";  // with "При"
    const TestImage image = TestImage().Primary().Joliet().Terminator().File(
        name, "x", {.IsoName = TextBytes("MIXED.TXT;1")});
    Load(image);
    const std::int64_t at = image.RecordPosition(Tree::Joliet, name);
    for (const std::string& path :
         {name, std::string("MIXED CASE NAME \x8F\xE0\xA8 LONG ENOUGH.TXT"),
          std::string("mixed case name \x8F\xE0\xA8 long enough.TXT"),
          std::string("mIXED cASE nAME \x8F\xE0\xA8 lONG eNOUGH.tXT")}) {
        EXPECT_EQ(Find(Tree::Joliet, path.c_str()), at) << path;
    }
    // Puts one wrong character at each position in turn, so a difference is tried at every offset
    // within a compared word and in the tail after the last whole one.
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::string other = name;
        other[i] = other[i] == '_' ? '-' : '_';
        EXPECT_EQ(Find(Tree::Joliet, other.c_str()), 0) << i;
    }
    EXPECT_EQ(Find(Tree::Joliet, "Mixed Case Name \xAF\xE0\xA8 Long Enough.txt"), 0)
        << "Cyrillic letters keep their case";
}

TEST_F(LookupTest, RecordPositionsInLaterSectorsOfADirectory) {
    // Plain 2048-byte sectors, then raw 2352-byte sectors whose data starts at byte 16 or 24. The
    // record's place must be turned into a file position by the layout in use.
    for (const auto& [bytes, dataAt] :
         {std::pair{2048u, 0u}, std::pair{2352u, 16u}, std::pair{2352u, 24u}}) {
        SCOPED_TRACE(bytes + dataAt);
        TestImage image = TestImage().Primary().Joliet().Terminator().Raw(bytes, dataAt);
        // A record takes at least 33 bytes, so eighty need 2640 or more and cannot fit in one
        // 2048-byte sector.
        for (int i = 0; i < 80; ++i) image.File("DIR\\FILE" + std::to_string(i) + ".TXT", "x");
        Load(image);
        const RecordPlace place = image.RecordOf(Tree::Iso, "DIR\\FILE79.TXT");
        ASSERT_GT(place.Sector, image.RecordOf(Tree::Iso, "DIR\\FILE0.TXT").Sector);
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            EXPECT_EQ(Find(tree, "DIR\\FILE79.TXT"), image.RecordPosition(tree, "DIR\\FILE79.TXT"));
        }
    }
}

TEST_F(LookupTest, WithoutJolietTheJolietTreeIsEmpty) {
    Load(TestImage().Primary().Terminator().File("README.TXT", "x"));
    // Shows that the file is there, so the 0 from the Joliet tree comes from the absent tree and
    // not from a bad image.
    EXPECT_NE(Find(Tree::Iso, "README.TXT"), 0);
    EXPECT_EQ(Find(Tree::Joliet, "README.TXT"), 0);
}

// Directory data that breaks the layout ends the search: nothing outside the sector
// buffer is read, and nothing behind the broken record is trusted.
TEST_F(LookupTest, BrokenDirectoriesFindNothing) {
    const TestImage base = TestImage().Primary().Terminator().File("A.TXT", "a").File("B.TXT", "b");
    const RecordPlace a = base.RecordOf(Tree::Iso, "A.TXT");
    const RecordPlace b = base.RecordOf(Tree::Iso, "B.TXT");
    // Fifty records of 40 bytes: F149 is the first record of the root's second sector,
    // and the first sector ends with 20 bytes of zero fill.
    TestImage two = TestImage().Primary().Terminator();
    for (int i = 0; i < 50; ++i) two.File("F" + std::to_string(100 + i), "f");
    const std::uint32_t root = two.ExtentOf("");
    // These two checks guard the fixed offsets poked below: the "." and ".." records take 34 bytes
    // each, so F148 starts at 68 + 48 * 40 = 1988.
    ASSERT_EQ(two.RecordOf(Tree::Iso, "F149").Sector, root + 1);
    ASSERT_EQ(two.RecordOf(Tree::Iso, "F148").Index, 1988u);
    struct Case {
        const char* Name;
        TestImage Image;
        const char* Path;
        bool Found;
    };
    // With the 16 taken off again at each use this gives 166: the root record lies at byte 156 of
    // the volume descriptor in sector 16, and its data length 10 bytes further on.
    const std::uint8_t rootLength = 16 + 156 + 10;
    // Each broken case damages something the search meets before the wanted file. A length of 33
    // leaves A.TXT no room for its name, so B.TXT behind it is not reached. The 63 given to F148
    // equals 33 plus the name length 30, so the record agrees with itself and only the sector's
    // end rules it out. With B.TXT at index 108, a data length of 118 stops 10 bytes into its
    // record.
    const Case cases[] = {
        {"intact", base, "B.TXT", true},
        {"intact, second sector", two, "F149", true},
        {"length below its name", TestImage(base).Poke(a.Sector, a.Index, {33}), "B.TXT", false},
        {"fixed part past the sector", TestImage(two).Poke(root, 2030, {40}), "F149", false},
        // F148, the last record of the first sector, made to run 3 bytes past it.
        {"record and name past the sector",
         TestImage(two).Poke(root, 1988, {63}).Poke(root, 1988 + 32, {30}), "F149", false},
        {"data length of zero", TestImage(base).Poke(16, rootLength - 16, {0, 0, 0, 0}), "B.TXT",
         false},
        {"data length ends inside a record",
         TestImage(base).Poke(16, rootLength - 16,
                              {static_cast<std::uint8_t>(b.Index + 10), 0, 0, 0}),
         "B.TXT", false},
        {"extent beyond the file", TestImage(base).Poke(16, 156 + 2, {0xFF, 0xFF, 0xFF, 0x00}),
         "B.TXT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        EXPECT_EQ(Find(Tree::Iso, c.Path) != 0, c.Found);
    }
}

TEST_F(LookupTest, FindsDirectoriesBeyondFourGibibytes) {
    // The directory DOCS moved to sector 0x200010, past 4 GiB of a sparse file.
    const TestImage image = TestImage().Primary().Terminator().File("DOCS\\README.TXT", "far away");
    const std::uint32_t docs = image.ExtentOf("DOCS");
    const RecordPlace inRoot = image.RecordOf(Tree::Iso, "DOCS");
    // Times 2048 this is 4 GiB + 32768. An offset cut to 32 bits would land on 32768, which is
    // sector 16, the volume descriptor.
    const std::uint32_t far = 0x200010;
    // The extent is stored twice, low byte first and then high byte first, so both halves are
    // changed together.
    const TestImage moved = TestImage(image).Poke(inRoot.Sector, inRoot.Index + 2,
                                                  {0x10, 0x00, 0x20, 0x00, 0x00, 0x20, 0x00, 0x10});
    Load(moved);
    const auto sector = image.Sectors()[docs];
    ASSERT_EQ(std::fseek(image_.Stream, 0, SEEK_END), 0);
    ASSERT_TRUE(SeekFile(image_, static_cast<std::int64_t>(far) * 2048));
    // Writing past the end makes the file grow to this sector. The old copy of DOCS stays where it
    // was, so only the expected position shows which one was read.
    ASSERT_EQ(WriteBlock(image_, sector.data(), sector.size()), sector.size());
    // The lookup reads through the same stream, and C requires a flush or a seek between a write
    // and a read.
    ASSERT_EQ(std::fflush(image_.Stream), 0);
    const RecordPlace inDocs = image.RecordOf(Tree::Iso, "DOCS\\README.TXT");
    EXPECT_EQ(Find(Tree::Iso, "DOCS\\README.TXT"),
              static_cast<std::int64_t>(far) * 2048 + inDocs.Index);
}

}  // namespace
}  // namespace varnokt::test
