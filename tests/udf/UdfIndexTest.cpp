// The UDF file of an entry, found by the path's text or by where its data begins, and
// the index of the UDF directories, which must never change what a run does: a run with
// it leaves the same image, log, console and code as the plain scan of every directory's
// file identifiers for every lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/CompareRuns.h"
#include "support/Fixture.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "udf/Udf.h"
#include "udf/UdfLayout.h"

namespace varnokt::test {
namespace {

class UdfLookupTest : public ImageFixture {
protected:
    void TearDown() override {
        UdfState.IndexOn = true;
        ImageFixture::TearDown();
    }
    File& LoadBridge(const TestImage& image) {
        File& file = Load(image);
        EXPECT_TRUE(IsSet(Descriptors().UdfPresent));
        return file;
    }
    // The name of the FID as it stands in the image (8-bit CS0 names only).
    std::string FidName(const UdfFile& f) {
        const Bytes bytes = ImageBytes();
        std::vector<std::uint8_t> fid;
        for (std::uint8_t p = 0; p < f.Pieces; ++p) {
            const SectorBuffer s =
                TestImage::SectorIn(bytes, Geometry.Offset, Geometry.BytesPerSector,
                                    static_cast<std::uint32_t>(f.Sector[p]));
            fid.insert(fid.end(), s.begin() + f.Index[p], s.begin() + f.Index[p] + f.Count[p]);
        }
        const std::size_t at = Fid::FixedSize + (fid[Fid::ImplementationUseLength] |
                                                 fid[Fid::ImplementationUseLength + 1] << 8);
        return std::string(
            fid.begin() + static_cast<std::ptrdiff_t>(at) + 1,
            fid.begin() + static_cast<std::ptrdiff_t>(at) + fid[Fid::IdentifierLength]);
    }
};

// A bridge whose UDF tree has long names where the ISO 9660 tree has short ones.
TestImage RenamedBridge(UdfOptions options = {}) {
    options.Names = {{"A.TXT", "A file with a long name.txt"},
                     {"DOCS", "Documents"},
                     {"DOCS\\D.TXT", "Dee.txt"},
                     {"E.TXT", "Empty.txt"}};
    return TestImage()
        .Primary()
        .Joliet()
        .Terminator()
        .File("A.TXT", "a")
        .File("B.TXT", "bb")
        .File("E.TXT", "")
        .File("DOCS\\D.TXT", "dddd")
        .File("DOCS\\F.TXT", "ffff")
        .UdfTree(std::move(options));
}

std::uint32_t SizeOf(const std::string& path) {
    return path == "A.TXT" ? 1 : path == "B.TXT" ? 2 : path == "E.TXT" ? 0 : 4;
}

TEST_F(UdfLookupTest, FindsTheFileByItsDataWhateverItsName) {
    struct Case {
        const char* Path;  // as the entry names it
        const char* Iso;   // the file it resolved to
        UdfFind Result;
        const char* UdfName;  // of the FID found
    };
    const Case cases[] = {
        // The path's text first; a long UDF name by the file's data in the path's directory.
        {"B.TXT", "B.TXT", UdfFind::Found, "B.TXT"},
        {"A.TXT", "A.TXT", UdfFind::Found, "A file with a long name.txt"},
        {"\\a file with a long name.txt", "A.TXT", UdfFind::Found, "A file with a long name.txt"},
        // A directory named otherwise: the walk of the tree.
        {"DOCS\\D.TXT", "DOCS\\D.TXT", UdfFind::Found, "Dee.txt"},
        {"DOCS\\F.TXT", "DOCS\\F.TXT", UdfFind::Found, "F.TXT"},
        {"documents\\DEE.TXT", "DOCS\\D.TXT", UdfFind::Found, "Dee.txt"},
        // A name of another file: the one whose data it is.
        {"B.TXT", "A.TXT", UdfFind::Found, "A file with a long name.txt"},
        // An empty file has no data to be found by.
        {"E.TXT", "E.TXT", UdfFind::NotFound, nullptr},
        {"Empty.txt", "E.TXT", UdfFind::Found, "Empty.txt"},
    };
    for (const bool index : {true, false}) {
        for (const UdfOptions& options : {UdfOptions{}, [] {
                                              UdfOptions o;
                                              o.DirectoryAds = UdfAds::Embedded;
                                              o.Wide = false;
                                              return o;
                                          }()}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.Path) + (index ? ", index" : ", scan") +
                             (options.DirectoryAds == UdfAds::Embedded ? ", embedded" : ""));
                ResetRunState();
                UdfState.IndexOn = index;
                const TestImage bridge = RenamedBridge(options);
                File& image = LoadBridge(bridge);
                const UdfFile f =
                    LookupUdfFile(image, nullptr, c.Path, bridge.ExtentOf(c.Iso), SizeOf(c.Iso));
                EXPECT_EQ(f.Result, c.Result);
                if (c.UdfName != nullptr && f.Result == UdfFind::Found) {
                    EXPECT_EQ(FidName(f), c.UdfName);
                }
            }
        }
    }
}

TEST_F(UdfLookupTest, TwoFilesWithTheSameDataAreNeither) {
    for (const bool index : {true, false}) {
        SCOPED_TRACE(index ? "index" : "scan");
        ResetRunState();
        UdfState.IndexOn = index;
        const TestImage bridge = RenamedBridge();
        File& image = LoadBridge(bridge);
        File& log = OpenLog();
        // A takes B's data: B's data is then that of two files.
        File& def = OpenDef("[Links]\nA.TXT = B.TXT\n", "[Links]");
        ASSERT_EQ(ApplyLinks(image, def, &log), ResultCode::Ok);
        EXPECT_EQ(
            LookupUdfFile(image, &log, "X.TXT", bridge.ExtentOf("B.TXT"), SizeOf("B.TXT")).Result,
            UdfFind::NotFound);
        // A's own data is no file's now.
        EXPECT_EQ(
            LookupUdfFile(image, &log, "A.TXT", bridge.ExtentOf("A.TXT"), SizeOf("A.TXT")).Result,
            UdfFind::NotFound);
        EXPECT_NE(LogText().find("*** Warning: UDF tree left as it is for X.TXT: not found there"),
                  std::string::npos)
            << LogText();
    }
}

// The index follows the edits' own writes and any other write to a directory it holds.
TEST_F(UdfLookupTest, TheIndexFollowsEveryWrite) {
    const TestImage bridge = RenamedBridge();
    File& image = LoadBridge(bridge);
    File& log = OpenLog();
    const UdfFile b = LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 2);
    ASSERT_EQ(b.Result, UdfFind::Found);
    // Found by its data, the data index taken in.
    ASSERT_EQ(LookupUdfFile(image, nullptr, "A.TXT", bridge.ExtentOf("A.TXT"), 1).Result,
              UdfFind::Found);
    File& remove = OpenDef("[Remove]\nB.TXT\n", "[Remove]");
    ASSERT_EQ(ApplyRemovals(image, remove, &log), ResultCode::Ok);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 2).Result,
              UdfFind::NotFound);
    // A re-pointed FID is found by its new data, and no longer by its old.
    File& links = OpenDef("[Links]\nA.TXT = E.TXT\n", "[Links]");
    ASSERT_EQ(ApplyLinks(image, links, &log), ResultCode::Ok);
    const UdfFile a = LookupUdfFile(image, nullptr, "Q.TXT", bridge.ExtentOf("E.TXT"), 0);
    EXPECT_EQ(a.Result, UdfFind::NotFound);  // empty: by its text only

    // Another write to the directory, its one sector (the first and the last): B's FID
    // gets its deleted bit off, and E's another name, which only the FIDs' bytes tell (an
    // empty file is found by its text alone); written whole behind the index's back.
    const UdfFile e = LookupUdfFile(image, nullptr, "Empty.txt", bridge.ExtentOf("E.TXT"), 0);
    ASSERT_EQ(e.Result, UdfFind::Found);
    ASSERT_EQ(e.Pieces, 1);
    ASSERT_EQ(e.Sector[0], b.Sector[0]);
    SectorBuffer sector{};
    ASSERT_TRUE(IsSet(ReadSector(image, sector, b.Sector[0])));
    sector[b.Index[0] + Fid::Characteristics] = 0;
    RefreshUdfTag(sector.data() + b.Index[0]);
    // Behind the fixed fields and the compression ID (no implementation use).
    std::uint8_t* name = sector.data() + e.Index[0] + Fid::FixedSize + 1;
    ASSERT_EQ(std::string(name, name + 9), "Empty.txt");
    std::copy_n("Fresh", 5, name);
    RefreshUdfTag(sector.data() + e.Index[0]);
    ASSERT_TRUE(IsSet(WriteSector(image, sector, b.Sector[0])));
    EXPECT_EQ(LookupUdfFile(image, nullptr, "B.TXT", bridge.ExtentOf("B.TXT"), 2).Result,
              UdfFind::Found);
    const UdfFile fresh = LookupUdfFile(image, nullptr, "Fresh.txt", bridge.ExtentOf("E.TXT"), 0);
    ASSERT_EQ(fresh.Result, UdfFind::Found);
    EXPECT_EQ(FidName(fresh), "Fresh.txt");
}

// A file found by its data in the path's directory is the one, though another directory
// has a file of the same data: the whole tree is searched only when that directory has
// none.
TEST_F(UdfLookupTest, ThePathsDirectoryIsSearchedByDataFirst) {
    UdfOptions options;
    options.Names = {{"A.TXT", "A file with a long name.txt"}};
    const TestImage bridge = TestImage()
                                 .Primary()
                                 .Joliet()
                                 .Terminator()
                                 .File("A.TXT", "a")
                                 .File("DOCS\\COPY.TXT", "a", {.SameDataAs = "A.TXT"})
                                 .UdfTree(options);
    const std::uint32_t extent = bridge.ExtentOf("A.TXT");
    ASSERT_EQ(bridge.ExtentOf("DOCS\\COPY.TXT"), extent);
    struct Case {
        const char* Path;
        UdfFind Result;
        const char* UdfName;
    };
    const Case cases[] = {
        {"A.TXT", UdfFind::Found, "A file with a long name.txt"},
        {"DOCS\\X.TXT", UdfFind::Found, "COPY.TXT"},
        // A directory of neither: the walk of the tree finds two.
        {"NONE\\A.TXT", UdfFind::NotFound, nullptr},
    };
    for (const bool index : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.Path) + (index ? ", index" : ", scan"));
            ResetRunState();
            UdfState.IndexOn = index;
            File& image = LoadBridge(bridge);
            const UdfFile f = LookupUdfFile(image, nullptr, c.Path, extent, 1);
            EXPECT_EQ(f.Result, c.Result);
            if (c.UdfName != nullptr && f.Result == UdfFind::Found) {
                EXPECT_EQ(FidName(f), c.UdfName);
            }
        }
    }
}

// A path of the UDF tree only names no file of the image.
TEST(UdfOnlyPathTest, CannotBeFound) {
    TempDir dir;
    const RunResult run =
        RunOnCopy(dir, "only", RenamedBridge().FileBytes(), "[Remove]\nDocuments\\Dee.txt\n");
    EXPECT_EQ(run.Code, ResultCode::RemoveSection);
    EXPECT_NE(run.Console.find("Error: Can't find file Documents\\Dee.txt in ISO image\n"),
              std::string::npos)
        << run.Console;
}

// ---------------------------------------------------------------------------------
// Generated bridges, index on and off.

struct GeneratedBridge {
    TestImage Image;
    std::vector<std::string> IsoPaths;  // as the ISO 9660 tree names them
    std::vector<std::string> UdfPaths;  // as the UDF tree names them
};

GeneratedBridge Generate(std::mt19937& random) {
    GeneratedBridge g;
    g.Image.Primary().Joliet().Terminator();
    UdfOptions options;
    const int kind = static_cast<int>(random() % 4);
    options.DirectoryAds = kind == 1 ? UdfAds::Long : UdfAds::Short;
    options.ExtentBytes = kind == 2 ? 2048 + 4 * (random() % 64) : 0;
    options.Extended = kind == 3;
    options.Wide = random() % 5 == 0;
    options.AnchorAt256 = false;  // the ISO 9660 part may reach sector 256
    const int dirs = 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < dirs; ++d) {
        const std::string dir = "DIR" + std::to_string(d);
        const bool renamedDir = random() % 3 == 0;
        const std::string udfDir = renamedDir ? "Directory number " + std::to_string(d) : dir;
        if (renamedDir) options.Names[dir] = udfDir;
        const int files = 1 + static_cast<int>(random() % 90);
        for (int f = 0; f < files; ++f) {
            const std::string name = "F" + std::to_string(f) + ".TXT";
            const std::string path = dir + "\\" + name;
            std::string udfName = name;
            switch (random() % 8) {
                case 0:
                    udfName = "File " + std::to_string(f) + " with a long name.txt";
                    options.Names[path] = udfName;
                    break;
                case 1:
                    options.Missing.insert(path);
                    break;
                case 2:
                    options.Elsewhere.insert(path);
                    break;
                default:
                    break;
            }
            g.Image.File(path, random() % 10 == 0 ? std::string() : "data " + path);
            g.IsoPaths.push_back(path);
            g.UdfPaths.push_back(udfDir + "\\" + udfName);
        }
    }
    g.Image.UdfTree(std::move(options));
    return g;
}

std::string GenerateDef(std::mt19937& random, const GeneratedBridge& g) {
    const auto pick = [&]() -> const std::string& {
        const std::size_t k = random() % g.IsoPaths.size();
        return random() % 4 == 0 ? g.UdfPaths[k] : g.IsoPaths[k];
    };
    std::string def;
    if (random() % 2 == 0) {
        def += "[Links]\n";
        for (int k = static_cast<int>(random() % 12); k > 0; --k)
            def += pick() + " = " + pick() + "\n";
    }
    def += "[Remove]\n";
    for (int k = 1 + static_cast<int>(random() % 40); k > 0; --k) def += pick() + "\n";
    return def;
}

RunResult RunWithIndex(const TempDir& dir, const std::string& name, const Bytes& image,
                       const std::string& def, bool index) {
    UdfState.IndexOn = index;
    RunResult result = RunOnCopy(dir, name, image, def);
    UdfState.IndexOn = true;
    return result;
}

TEST(UdfIndexComparisonTest, GeneratedBridgesMatchThePlainScan) {
    std::mt19937 random(20261225);
    std::set<ResultCode> codes;
    int warned = 0, removed = 0;
    for (int n = 0; n < 40; ++n) {
        const GeneratedBridge g = Generate(random);
        const std::string def = GenerateDef(random, g);
        SCOPED_TRACE("case " + std::to_string(n) + ":\n" + def);
        TempDir dir;
        const Bytes image = g.Image.FileBytes();
        const RunResult plain = RunWithIndex(dir, "plain", image, def, false);
        ExpectSameRun(RunWithIndex(dir, "indexed", image, def, true), plain);
        codes.insert(plain.Code);
        if (plain.Log.find("UDF tree left as it is for") != std::string::npos) ++warned;
        if (plain.Log.find("marked deleted") != std::string::npos) ++removed;
    }
    // Runs that end well and at a path that is gone, files found and files left alone.
    EXPECT_TRUE(codes.count(ResultCode::Ok));
    EXPECT_TRUE(codes.count(ResultCode::RemoveSection));
    EXPECT_GT(warned, 0);
    EXPECT_GT(removed, 0);
}

}  // namespace
}  // namespace varnokt::test
