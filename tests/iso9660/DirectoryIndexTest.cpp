// The directory index and the deferred directory writes must never change what a run
// does: a run with them leaves the same image, log, console and code as the plain
// scan that reads every directory from its first sector for every lookup and writes
// every deletion at once. They change only how often the image is read and written.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "edits/Edits.h"
#include "iso9660/DirectoryIndex.h"
#include "iso9660/Lookup.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/CompareRuns.h"
#include "support/Fixture.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

// Which of the two a run uses: the index, the deferred writes, or both.
struct FastPath {
    bool Index = true;
    bool Deferral = true;
};

void UseFastPath(FastPath path) {
    UseDirectoryIndex(path.Index);
    UseDeferredWrites(path.Deferral);
}

void UseFastPath(bool on) {
    UseFastPath(FastPath{on, on});
}

RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def, FastPath fast) {
    UseFastPath(fast);
    const RunResult result = ::varnokt::test::RunOnCopy(dir, name, image, def);
    UseFastPath(true);
    return result;
}

// The runs on copies of one image, each fast path against the plain one; returns the
// plain run's code.
ResultCode ExpectSameRuns(const Bytes& image, const std::string& def,
                          std::initializer_list<FastPath> paths = {FastPath{}}) {
    TempDir dir;
    const RunResult plain = RunOnCopy(dir, "plain", image, def, FastPath{false, false});
    for (const FastPath path : paths) {
        SCOPED_TRACE(std::string("index ") + (path.Index ? "on" : "off") + ", deferral " +
                     (path.Deferral ? "on" : "off"));
        ExpectSameRun(RunOnCopy(dir, "fast", image, def, path), plain);
    }
    return plain.Code;
}

TestImage Plain() {
    return TestImage().Primary().Joliet().Terminator();
}

// Files F<from> to F<to - 1> in dir, each with data of its own.
TestImage& Files(TestImage& image, const std::string& dir, int to, int from = 0) {
    for (int i = from; i < to; ++i) {
        const std::string path = dir + "\\F" + std::to_string(i) + ".TXT";
        image.File(path, "data of " + path);
    }
    return image;
}

// Both-endian 32-bit value, as a directory record holds it.
struct NamedCase {
    std::string Name;
    TestImage Image;
    std::string Def;
    ResultCode Code;  // of the plain run, so that each case shows what it is about
};

std::vector<NamedCase> NamedCases() {
    std::vector<NamedCase> cases;
    {
        // Of FILE.TXT;1 and FILE.TXT;2 the first entry finds ;1, the second ;2, and a
        // third finds nothing; records behind them moved up in their sector.
        TestImage image = Plain();
        Files(image, "D", 30);
        image.File("D\\FILE1", "one",
                   {.IsoName = TextBytes("FILE.TXT;1"), .JolietName = JolietBytes("FILE.TXT;1")});
        image.File("D\\FILE2", "two",
                   {.IsoName = TextBytes("FILE.TXT;2"), .JolietName = JolietBytes("FILE.TXT;2")});
        Files(image, "D", 60, 30);
        cases.push_back(
            {"versions", image,
             "[Links]\nD\\F40.TXT = D\\FILE.TXT\n"
             "[Remove]\nD\\FILE.TXT\nD\\F50.TXT\nd\\file.txt\nD\\F51.TXT\nD\\FILE.TXT\n",
             ResultCode::RemoveSection});
    }
    {
        // Records across sectors; neighbours deleted one after the other, links to
        // records that moved, the same path twice.
        TestImage image = Plain();
        Files(image, "D", 150);
        cases.push_back({"moved records", image,
                         "[Links]\nD\\F3.TXT = D\\F149.TXT\nD\\F4.TXT = D\\F3.TXT\n"
                         "[Remove]\nD\\F1.TXT\nD\\F2.TXT\nD\\F0.TXT\nD\\F100.TXT\nD\\F101.TXT\n"
                         "D\\F149.TXT\nD\\F148.TXT\nD\\F3.TXT\nD\\F3.TXT\n",
                         ResultCode::RemoveSection});
    }
    {
        // More changed sectors than are kept back at once, then a path that is gone:
        // the entries before it stay applied.
        TestImage image = Plain();
        Files(image, "D", 6000);
        std::string def = "[Remove]\n";
        for (int i = 0; i < 6000; i += 7) def += "D\\F" + std::to_string(i) + ".TXT\n";
        def += "D\\F0.TXT\nD\\F1.TXT\n";
        cases.push_back({"many sectors", image, def, ResultCode::RemoveSection});
    }
    {
        // A data length that ends inside the directory's last sector: records behind it
        // are no part of the directory until deletions move them in.
        TestImage image = Plain();
        Files(image, "D", 60);
        const TestImage layout = image;
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            const RecordPlace d = layout.RecordOf(tree, "D");
            image.Poke(d.Sector, d.Index + 10, Both32(2048 + 156));
        }
        // The Joliet records are 52 bytes: F38 to F40 fill the 156 bytes, F41, F42 and
        // F44 come in as records before them are deleted, F59 never.
        cases.push_back({"short data length", image,
                         "[Remove]\nD\\F38.TXT\nD\\F41.TXT\nD\\F42.TXT\nD\\F39.TXT\nD\\F44.TXT\n"
                         "D\\F59.TXT\n",
                         ResultCode::RemoveSection});
    }
    for (const bool rockRidge : {false, true}) {
        // A record that breaks the directory: nothing behind it is found, until a
        // deletion before it moves it; the same directory reached by a second record of
        // another length shares its sectors. With Rock Ridge every record of a name is
        // looked at.
        TestImage image = Plain();
        if (rockRidge) image.RockRidge();
        Files(image, "D", 80);
        image.Dir("E");
        const TestImage layout = image;
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            const RecordPlace broken = layout.RecordOf(tree, "D\\F20.TXT");
            image.Poke(broken.Sector, broken.Index, Bytes{20});
            const RecordPlace d = layout.RecordOf(tree, "D");
            const RecordPlace e = layout.RecordOf(tree, "E");
            // E's record: D's extent, a sector less.
            Bytes extent(8);
            const SectorBuffer root = layout.Sectors()[d.Sector];
            std::copy_n(root.begin() + d.Index + 2, 8, extent.begin());
            image.Poke(e.Sector, e.Index + 2, extent);
            image.Poke(e.Sector, e.Index + 10, Both32(2048));
        }
        cases.push_back({rockRidge ? "broken and shared, Rock Ridge" : "broken and shared", image,
                         "[Links]\nE\\F2.TXT = D\\F3.TXT\n"
                         "[Remove]\nD\\F5.TXT\nE\\F6.TXT\nD\\F19.TXT\nE\\F7.TXT\nD\\F30.TXT\n",
                         ResultCode::RemoveSection});
    }
    {
        // [Bootable]'s lookups before the set is written back, then links and removals
        // in the same directories.
        TestImage image = TestImage().Primary().BootRecord("BOOT.CAT").Joliet().Terminator();
        image.File("BOOT.CAT", Bytes(2048, 0xCC)).File("BOOT.IMG", Bytes(4096, 0x90));
        Files(image, "", 80);
        cases.push_back({"all sections", image,
                         "[Identification]\nVolumeLabel = INDEXED\n"
                         "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = BOOT.IMG\n"
                         "[Links]\nF1.TXT = F79.TXT\nF2.TXT = F1.TXT\n"
                         "[Remove]\nF79.TXT\nF1.TXT\nF0.TXT\nBOOT.IMG\nF2.TXT\n",
                         ResultCode::Ok});
    }
    {
        // A catalog file whose first sector is a directory's second: [Bootable] has
        // walked that directory for its default entry when the catalog is written over
        // it, and the lookups after it find what the sector holds now.
        TestImage image = TestImage().Primary().BootRecord("BOOT.CAT").Joliet().Terminator();
        image.File("BOOT.CAT", Bytes(2048, 0xCC));
        Files(image, "D", 150);
        const TestImage layout = image;
        // The catalog is one file in both trees: the ISO 9660 tree's D is written over.
        const RecordPlace d = layout.RecordOf(Tree::Iso, "D");
        const SectorBuffer root = layout.Sectors()[d.Sector];
        const std::uint32_t second =
            (root[d.Index + 2] | root[d.Index + 3] << 8 | root[d.Index + 4] << 16) + 1;
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            const RecordPlace catalog = layout.RecordOf(tree, "BOOT.CAT");
            image.Poke(catalog.Sector, catalog.Index + 2, Both32(second));
        }
        cases.push_back(
            {"catalog over a directory", image,
             "[Bootable]\nBootCatalogFileName = BOOT.CAT\nDefaultBootEntry = D\\F120.TXT\n"
             "[Links]\nD\\F1.TXT = D\\F2.TXT\n"
             "[Remove]\nD\\F3.TXT\nD\\F60.TXT\nD\\F120.TXT\n",
             ResultCode::RemoveSection});
    }
    for (const bool rockRidge : {false, true}) {
        // Many records of one name (versions compare without their suffix) and another
        // behind them: once a lookup has walked the whole directory, each lookup of the
        // name is answered by its first record still there. With Rock Ridge names they
        // are links of one file, or the name would be ambiguous.
        TestImage image = Plain();
        if (rockRidge) image.RockRidge();
        image.Dir("D", 1);
        for (int i = 1; i <= 300; ++i) {
            const std::string version = "A;" + std::to_string(i);
            image.File("D\\A" + std::to_string(i), "a" + std::to_string(i % 3),
                       {.IsoName = TextBytes(version),
                        .JolietName = JolietBytes(version),
                        .SystemUse = rockRidge ? RockRidgeName("A") : Bytes{},
                        .SameDataAs = rockRidge && i > 1 ? std::optional<std::string>("D\\A1")
                                                         : std::nullopt});
        }
        image.File("D\\Z", "z");
        std::string def = "[Links]\nD\\Z = D\\A\n[Remove]\nD\\Z\n";
        for (int i = 0; i < 40; ++i) def += i % 7 == 3 ? "d\\a\n" : "D\\A\n";
        def += "D\\Z\n";
        cases.push_back({rockRidge ? "equal names, Rock Ridge" : "equal names", image, def,
                         ResultCode::RemoveSection});
    }
    return cases;
}

TEST(DirectoryIndexComparisonTest, NamedCasesMatchThePlainScan) {
    for (const NamedCase& c : NamedCases()) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ExpectSameRuns(c.Image.FileBytes(), c.Def), c.Code);
    }
}

// Random images and definition files: directories of one to several sectors (some of
// them padded), names with versions, paths that repeat, are linked, removed and then
// linked or removed again, written in either case, and some that are missing.
struct GeneratedCase {
    TestImage Image;
    std::vector<std::string> Paths;
};

GeneratedCase Generate(std::mt19937& random) {
    GeneratedCase c{Plain(), {}};
    const int dirs = 1 + static_cast<int>(random() % 4);
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = "D" + std::to_string(d);
        c.Image.Dir(dir, 1 + random() % 3);
        const int files = 1 + static_cast<int>(random() % 300);
        for (int f = 0; f < files; ++f) {
            const std::string path = dir + "\\F" + std::to_string(f) + ".TXT";
            if (random() % 20 == 0) {
                // A second version of the name, under a path of its own in the layout.
                c.Image.File(path + "V", "version 2 of " + path,
                             {.IsoName = TextBytes("F" + std::to_string(f) + ".TXT;2"),
                              .JolietName = JolietBytes("F" + std::to_string(f) + ".TXT;2")});
            }
            c.Image.File(path, "data of " + path);
            c.Paths.push_back(path);
        }
    }
    c.Image.File("ROOT.TXT", "in the root");
    c.Paths.push_back("ROOT.TXT");
    return c;
}

std::string GenerateDef(std::mt19937& random, const std::vector<std::string>& paths) {
    std::vector<std::string> recent;
    unsigned repeats = 25;
    const auto pick = [&]() -> std::string {
        const unsigned roll = random() % 100;
        if (roll < 2) return "D0\\MISSING.TXT";
        // Paths used a moment ago: gone, moved, or a second version.
        if (roll < repeats && !recent.empty()) return recent[random() % recent.size()];
        std::string path = paths[random() % paths.size()];
        recent.push_back(path);
        if (roll < 35) {
            for (char& ch : path) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        }
        return path;
    };
    std::string def;
    if (random() % 4 == 0) def += "[Identification]\nVolumeLabel = GENERATED\n";
    def += "[Links]\n";
    for (unsigned i = random() % 10; i > 0; --i) def += pick() + " = " + pick() + "\n";
    def += "[Remove]\n";
    repeats = 3;
    for (unsigned i = random() % 120; i > 0; --i) def += pick() + "\n";
    return def;
}

TEST(DirectoryIndexComparisonTest, GeneratedRunsMatchThePlainScan) {
    std::mt19937 random(20261222);
    int failedRuns = 0;
    for (int n = 0; n < 40; ++n) {
        const GeneratedCase c = Generate(random);
        const std::string def = GenerateDef(random, c.Paths);
        SCOPED_TRACE("case " + std::to_string(n) + ":\n" + def);
        if (ExpectSameRuns(c.Image.FileBytes(), def) != ResultCode::Ok) ++failedRuns;
    }
    // Both outcomes are among the cases: some runs end at a path that is gone.
    EXPECT_GT(failedRuns, 0);
    EXPECT_LT(failedRuns, 40);
}

// Names as images have them: long Joliet names over short ISO 9660 ones, Rock Ridge
// names in the record and in a continuation area, files in one tree only, files of
// several extents, links, a relocated directory, a Rock Ridge name that is another
// file's ISO 9660 name, and on some images a UDF tree over it all. The continuation
// area and the relocated directory stand where a first layout of the same case put
// them: nothing of a record's size depends on their sectors.
struct NameSectors {
    std::uint32_t Area = 0;
    std::uint32_t Moved = 0;
};

GeneratedCase GenerateNames(std::uint32_t seed, bool rockRidge, bool udf, NameSectors at) {
    std::mt19937 random(seed);
    GeneratedCase c{TestImage().Primary().Joliet().Terminator(), {}};
    if (rockRidge) c.Image.RockRidge();
    constexpr int Slots = 8;  // Rock Ridge names in the continuation area, 64 bytes apart
    Bytes area(2048, 0);
    for (int k = 0; k < Slots; ++k) {
        const Bytes name = RockRidgeName("Continued name " + std::to_string(k) + ".txt");
        std::copy(name.begin(), name.end(), area.begin() + 64 * k);
    }
    c.Image.File("AREA.BIN", area);
    const auto rr = [&](const std::string& name) {
        return rockRidge ? RockRidgeName(name) : Bytes{};
    };
    const auto add = [&](const std::vector<std::string>& paths) {
        for (const std::string& p : paths) c.Paths.push_back(p);
    };
    int continued = 0;
    // A bridge's ISO 9660 part ends before sector 256, where its anchor stands.
    const int dirs = udf ? 1 : 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < dirs; ++d) {
        const std::string n = std::to_string(d);
        const std::string dir = "Directory " + n;
        c.Image.DirWith(dir, {.IsoName = TextBytes("DIR_" + n), .SystemUse = rr(dir)});
        const auto both = [&](const std::string& name) {
            return std::vector<std::string>{dir + "\\" + name, "DIR_" + n + "/" + name};
        };
        const int files = 1 + static_cast<int>(random() % (udf ? 40 : 120));
        std::string lastPlain;
        for (int f = 0; f < files; ++f) {
            const std::string m = std::to_string(f);
            switch (random() % 16) {
                case 6:
                case 7:
                case 8: {
                    const std::string name = "Long name " + n + "-" + m + ".txt";
                    c.Image.File(
                        dir + "\\" + name, "long " + name,
                        {.IsoName = TextBytes("LONG" + m + ".TXT;1"), .SystemUse = rr(name)});
                    add({dir + "\\" + name, "DIR_" + n + "\\LONG" + m + ".TXT"});
                    break;
                }
                case 9:
                    c.Image.File(dir + "\\ISO" + m + ".TXT", "iso only " + m,
                                 {.IsoOnly = true, .SystemUse = rr("iso" + m + ".txt")});
                    add(both("ISO" + m + ".TXT"));
                    break;
                case 10: {
                    const std::string name = "Joliet only " + m + ".txt";
                    c.Image.File(dir + "\\" + name, "joliet only " + m, {.JolietOnly = true});
                    add({dir + "\\" + name});
                    break;
                }
                case 11: {
                    // Half of them with a long Joliet name: the ISO 9660 records are then
                    // found by the first one's extent.
                    const std::string name = "BIG" + m + ".BIN";
                    const bool named = random() % 2 == 0;
                    const std::string path = dir + "\\" + (named ? "Big file " + m + ".bin" : name);
                    for (int e = 0; e < 3; ++e) {
                        c.Image.File(path, "extent " + std::to_string(e),
                                     {.IsoName = TextBytes(name + ";1"),
                                      .SystemUse = named ? Bytes{} : rr("big" + m + ".bin"),
                                      .ExtraFlags = e < 2 ? MultiExtentFlag : std::uint8_t{0}});
                    }
                    add(both(name));
                    if (named) add({path});
                    break;
                }
                case 12:
                    if (rockRidge && continued < Slots) {
                        const std::string k = std::to_string(continued);
                        const std::string name = "Continued name " + k + ".txt";
                        const Bytes cont = RockRidgeName("Cont", 0x01);
                        Bytes su = cont;
                        const Bytes ce =
                            Continuation(at.Area, 64 * continued,
                                         static_cast<std::uint32_t>(RockRidgeName(name).size()));
                        su.insert(su.end(), ce.begin(), ce.end());
                        c.Image.File(
                            dir + "\\" + name, "continued " + k,
                            {.IsoName = TextBytes("CONT" + k + ".TXT;1"), .SystemUse = su});
                        add({dir + "\\" + name, "DIR_" + n + "\\CONT" + k + ".TXT"});
                        ++continued;
                        break;
                    }
                    [[fallthrough]];
                case 13: {
                    // The Rock Ridge name of the first is the ISO 9660 name of the second.
                    const std::string name = "COLL" + m + ".TXT";
                    c.Image.File(
                        dir + "\\Collision " + m + ".txt", "first " + m,
                        {.IsoName = TextBytes("XCOL" + m + ".TXT;1"), .SystemUse = rr(name)});
                    c.Image.File(dir + "\\" + name, "second " + m);
                    add({dir + "\\Collision " + m + ".txt"});
                    add(both(name));
                    break;
                }
                case 14:
                    if (!lastPlain.empty()) {
                        // A second ISO 9660 record of an earlier file.
                        c.Image.File(dir + "\\LNK" + m + ".TXT", "",
                                     {.IsoOnly = true, .SameDataAs = lastPlain});
                        add(both("LNK" + m + ".TXT"));
                    }
                    [[fallthrough]];
                default:
                    lastPlain = dir + "\\F" + m + ".TXT";
                    c.Image.File(lastPlain, "data " + n + m, {.SystemUse = rr("f" + m + ".txt")});
                    add(both("F" + m + ".TXT"));
                    break;
            }
        }
    }
    if (rockRidge) {
        // Directory 0\deep stands in RR_MOVED.
        c.Image.File("Directory 0\\DEEP", Bytes{}, {.IsoOnly = true, .SystemUse = [&] {
                                                        Bytes su = RockRidgeName("deep");
                                                        const Bytes cl = ChildLink(at.Moved);
                                                        su.insert(su.end(), cl.begin(), cl.end());
                                                        return su;
                                                    }()});
        for (int f = 0; f < 5; ++f) {
            const std::string m = std::to_string(f);
            c.Image.File("RR_MOVED\\DEEP\\FILE" + m + ".TXT", "deep " + m);
            add({"Directory 0\\deep\\FILE" + m + ".TXT", "RR_MOVED\\DEEP\\FILE" + m + ".TXT"});
        }
    }
    if (udf) c.Image.UdfTree();
    return c;
}

TEST(DirectoryIndexComparisonTest, GeneratedNamesMatchThePlainScan) {
    std::mt19937 seeds(20261223);
    std::set<ResultCode> codes;
    for (int n = 0; n < 36; ++n) {
        const std::uint32_t seed = seeds();
        const bool rockRidge = n % 3 != 2;
        const bool udf = n % 4 == 3;
        const GeneratedCase probe = GenerateNames(seed, rockRidge, udf, {});
        const NameSectors at{probe.Image.ExtentOf("AREA.BIN"),
                             rockRidge ? probe.Image.ExtentOf("RR_MOVED\\DEEP") : 0};
        const GeneratedCase c = GenerateNames(seed, rockRidge, udf, at);
        ASSERT_EQ(c.Image.ExtentOf("AREA.BIN"), at.Area);
        std::mt19937 random(seed);
        std::string def = GenerateDef(random, c.Paths);
        if (n % 2 == 0) {
            // Short sections, which more often run to their end.
            std::string shorter;
            int entries = 0;
            for (std::size_t from = 0, end; from < def.size(); from = end + 1) {
                end = def.find('\n', from);
                const std::string line = def.substr(from, end - from);
                if (line.starts_with('[')) entries = 0;
                if (line.starts_with('[') || ++entries <= 3) shorter += line + "\n";
            }
            def = shorter;
        }
        SCOPED_TRACE("case " + std::to_string(n) + (rockRidge ? ", Rock Ridge" : "") +
                     (udf ? ", UDF" : "") + ":\n" + def);
        codes.insert(
            ExpectSameRuns(c.Image.FileBytes(), def,
                           {FastPath{true, true}, FastPath{true, false}, FastPath{false, true}}));
    }
    // Runs that end well, at a path that is gone, and at an ambiguous one are all there.
    EXPECT_TRUE(codes.count(ResultCode::Ok));
    EXPECT_TRUE(codes.count(ResultCode::RemoveSection));
}

// The writes of a run: the set is written back, and then each directory sector that a
// section changes, once, however many of its records the sections change.
std::string writesWatched;                 // the image file whose writes are counted
std::map<std::int64_t, int> sectorWrites;  // by sector, the times it was written

TEST(DirectoryIndexWritesTest, EachChangedDirectorySectorIsWrittenOncePerRun) {
    TestImage image = Plain();
    Files(image, "D", 400);
    std::string def = "[Links]\n";
    std::set<std::int64_t> changed = {16, 17, 18};  // primary, Joliet, terminator
    for (int i = 1; i < 400; i += 5) {
        def += "D\\F" + std::to_string(i) + ".TXT = D\\F0.TXT\n";
        for (const Tree tree : {Tree::Iso, Tree::Joliet})
            changed.insert(image.RecordOf(tree, "D\\F" + std::to_string(i) + ".TXT").Sector);
    }
    def += "[Remove]\n";
    std::size_t removed = 0;
    for (int i = 0; i < 400; i += 3) {
        def += "D\\F" + std::to_string(i) + ".TXT\n";
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            changed.insert(image.RecordOf(tree, "D\\F" + std::to_string(i) + ".TXT").Sector);
            ++removed;
        }
    }
    ASSERT_GT(removed, 10U);
    TempDir dir;
    writesWatched = dir.File("fast.iso");
    sectorWrites.clear();
    ObserveWrites(
        [](const char* path, std::int64_t position, const void* bytes, std::size_t count) {
            if (bytes == nullptr || path != writesWatched) return;
            for (std::size_t k = 0; k < count; k += SectorSize)
                ++sectorWrites[(position + static_cast<std::int64_t>(k)) /
                               static_cast<std::int64_t>(SectorSize)];
        });
    const ResultCode code = RunOnCopy(dir, "fast", image.FileBytes(), def, FastPath{}).Code;
    ObserveWrites(nullptr);
    EXPECT_EQ(code, ResultCode::Ok);
    std::set<std::int64_t> written;
    for (const auto& [sector, times] : sectorWrites) {
        EXPECT_EQ(times, 1) << "sector " << sector;
        written.insert(sector);
    }
    EXPECT_EQ(written, changed);
}

// The index also finds a directory's records by extent location and data length, and
// follows links and deletions: a relinked record is found under its new extent, not its
// old one, and a record that moved up is found where it now is.
class DirectoryIndexTest : public ImageFixture {
protected:
    void TearDown() override {
        UseFastPath(true);
        ImageFixture::TearDown();
    }
    // The records with this extent and length in the primary root, in their order.
    std::vector<std::uint32_t> ByExtent(std::uint32_t extent, std::uint32_t length) {
        DirectoryRecord root;
        std::copy_n(Descriptors().Primary.begin() + Vd::RootRecord, Dr::FixedSize,
                    root.Bytes.begin());
        IndexCandidates candidates;
        EXPECT_NE(FindIndexedExtentCandidates(image_, root, DirectoryTree::Iso, extent, length,
                                              candidates),
                  IndexAnswer::Unindexed);
        // Candidates share the hash only: each is checked against its record's bytes.
        std::vector<std::uint32_t> found;
        for (std::size_t k = 0; k < candidates.Count; ++k) {
            SectorBuffer sector{};
            EXPECT_TRUE(IsSet(ReadSector(image_, sector, candidates.Sector[k])));
            DirectoryRecord record;
            std::copy_n(sector.begin() + candidates.Index[k], Dr::FixedSize, record.Bytes.begin());
            if (record.ExtentLocation() == extent && record.DataLength() == length) {
                found.push_back(
                    static_cast<std::uint32_t>(candidates.Sector[k] * 2048 + candidates.Index[k]));
            }
        }
        return found;
    }
};

TEST_F(DirectoryIndexTest, FindsRecordsByExtentThroughLinksAndDeletions) {
    TestImage image = Plain();
    image.File("A.TXT", "a").File("B.TXT", "bb").File("C.TXT", "ccc");
    Load(image);
    const std::uint32_t a = image.ExtentOf("A.TXT");
    const std::uint32_t b = image.ExtentOf("B.TXT");
    const auto at = [&](const char* path) {
        const RecordPlace p = image.RecordOf(Tree::Iso, path);
        return p.Sector * 2048 + p.Index;
    };
    EXPECT_EQ(ByExtent(b, 2), std::vector<std::uint32_t>{at("B.TXT")});
    EXPECT_TRUE(ByExtent(b, 1).empty());  // the length counts as well

    OpenDef("[Links]\nA.TXT = B.TXT\n[Remove]\nA.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image_, def_, nullptr), ResultCode::Ok);
    EXPECT_TRUE(ByExtent(a, 1).empty());
    EXPECT_EQ(ByExtent(b, 2), (std::vector<std::uint32_t>{at("A.TXT"), at("B.TXT")}));

    // A.TXT's record is cut out: B.TXT's moves up to where A.TXT's stood.
    ASSERT_EQ(ApplyRemovals(image_, def_, nullptr), ResultCode::Ok);
    EXPECT_EQ(ByExtent(b, 2), std::vector<std::uint32_t>{at("A.TXT")});
    EXPECT_EQ(ByExtent(image.ExtentOf("C.TXT"), 3),
              std::vector<std::uint32_t>{at("C.TXT") - (at("B.TXT") - at("A.TXT"))});
}

// Many directories share the index's table of directories: each lookup must reach the
// index of its own directory, never another one's that its key probes past.
TEST_F(DirectoryIndexTest, EveryDirectoryIsFoundUnderItsOwnKey) {
    TestImage image = Plain();
    std::vector<std::string> paths;
    for (int d = 0; d < 400; ++d) {
        char dir[8];
        std::snprintf(dir, sizeof dir, "D%03d", d);
        paths.push_back(std::string(dir) + "\\F.TXT");
        image.File(paths.back(), std::string(dir));
    }
    Load(image);
    for (int round = 0; round < 2; ++round) {  // the second round finds every index built
        for (const std::string& path : paths) {
            DirectoryRecord record;
            ASSERT_EQ(LookupIsoPath(image_, path.c_str(), record),
                      image.RecordPosition(Tree::Iso, path))
                << path << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace varnokt::test
