// The directory index and the deferred directory writes must never change what a run
// does: a run with them leaves the same image, log, console and code as the plain
// scan that reads every directory from its first sector for every lookup and writes
// every deletion at once. They change only how often the image is read and written.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "driver/Run.h"
#include "edits/Links.h"
#include "edits/Removal.h"
#include "image/DirectoryIndex.h"
#include "image/Geometry.h"
#include "image/Lookup.h"
#include "platform/Platform.h"
#include "support/Fixture.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {
namespace {

struct RunResult {
    ResultCode Code;
    std::string Console;
    Bytes Image;
    std::string Log;
};

void UseFastPath(bool on) {
    UseDirectoryIndex(on);
    UseDeferredWrites(on);
}

RunResult RunOnCopy(const TempDir& dir, const std::string& name, const Bytes& image,
                    const std::string& def, bool fast) {
    const std::string path = dir.File(name + ".iso");
    const std::string defPath = dir.File(name + ".def");
    const std::string logPath = dir.File(name + ".log");
    WriteFileBytes(path, image);
    WriteFileText(defPath, def);
    std::vector<std::string> args = {"varnokt", path, defPath, logPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    UseFastPath(fast);
    testing::internal::CaptureStdout();
    const ResultCode code = RunVarnokt(static_cast<int>(argv.size()), argv.data());
    std::string console = testing::internal::GetCapturedStdout();
    UseFastPath(true);
    // The console quotes the paths, which differ by name only.
    for (const std::string& quoted : {name, std::string(name == "fast" ? "FAST" : "PLAIN")}) {
        for (std::size_t at; (at = console.find(quoted)) != std::string::npos;) {
            console.replace(at, quoted.size(), "RUN");
        }
    }
    return {code, console, ReadFileBytes(path), ReadFileText(logPath)};
}

// Both runs on copies of one image; returns the plain run's code.
ResultCode ExpectSameRuns(const Bytes& image, const std::string& def) {
    TempDir dir;
    const RunResult fast = RunOnCopy(dir, "fast", image, def, true);
    const RunResult plain = RunOnCopy(dir, "plain", image, def, false);
    EXPECT_EQ(fast.Code, plain.Code);
    EXPECT_EQ(fast.Console, plain.Console);
    EXPECT_EQ(fast.Log, plain.Log);
    EXPECT_TRUE(fast.Image == plain.Image) << FirstDifference(fast.Image, plain.Image);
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
Bytes Both32(std::uint32_t v) {
    Bytes b(8);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        b[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return b;
}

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
    {
        // A record that breaks the directory: nothing behind it is found, until a
        // deletion before it moves it; the same directory reached by a second record of
        // another length shares its sectors.
        TestImage image = Plain();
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
        cases.push_back({"broken and shared", image,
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

// The writes of a run: the set is written back, and then each directory sector that a
// section changes once, however many of its records the section changes. The seam makes
// the write after `allowed` ones fail: the run succeeds only when it makes no more.
TEST(DirectoryIndexWritesTest, EachChangedDirectorySectorIsWrittenOncePerSection) {
    TestImage image = Plain();
    Files(image, "D", 400);
    std::string def = "[Links]\n";
    std::set<std::pair<Tree, std::uint32_t>> linked;
    for (int i = 1; i < 400; i += 5) {
        def += "D\\F" + std::to_string(i) + ".TXT = D\\F0.TXT\n";
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            linked.insert({tree, image.RecordOf(tree, "D\\F" + std::to_string(i) + ".TXT").Sector});
        }
    }
    def += "[Remove]\n";
    std::set<std::pair<Tree, std::uint32_t>> removed;
    for (int i = 0; i < 400; i += 3) {
        def += "D\\F" + std::to_string(i) + ".TXT\n";
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
            removed.insert(
                {tree, image.RecordOf(tree, "D\\F" + std::to_string(i) + ".TXT").Sector});
        }
    }
    ASSERT_GT(removed.size(), 10U);
    const unsigned set = 3;  // primary, Joliet, terminator
    const auto writes = static_cast<unsigned>(set + linked.size() + removed.size());
    TempDir dir;
    const Bytes bytes = image.FileBytes();
    FailNextCall(PlatformCall::Write, writes);
    EXPECT_EQ(RunOnCopy(dir, "fast", bytes, def, true).Code, ResultCode::Ok);
    FailNextCall(PlatformCall::Write, writes - 1);
    EXPECT_EQ(RunOnCopy(dir, "fast", bytes, def, true).Code, ResultCode::UpdateFailed);
    FailNextCall(PlatformCall::None);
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
        std::copy_n(Descriptors.Primary.begin() + Vd::RootRecord, Dr::FixedSize,
                    root.Bytes.begin());
        std::vector<std::uint32_t> found;
        // The root is one sector: a record's first byte tells it from the others.
        const RecordMatcher skipTaken{
            &found, [](const void* context, const SectorBuffer&, std::size_t at) {
                for (std::uint32_t place :
                     *static_cast<const std::vector<std::uint32_t>*>(context)) {
                    if (place % 2048 == at) return false;
                }
                return true;
            }};
        for (;;) {
            IndexHit hit;
            const IndexAnswer answer =
                FindIndexedExtent(image_, root, DirectoryTree::Iso, extent, length, skipTaken, hit);
            EXPECT_NE(answer, IndexAnswer::Unindexed);
            if (answer != IndexAnswer::Found) return found;
            found.push_back(static_cast<std::uint32_t>(hit.Sector * 2048 + hit.Index));
        }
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

}  // namespace
}  // namespace varnokt::test
