// The UDF file of an entry, found by the path's text or by where its data begins, and
// the index of the UDF directories, which must never change what a run does: a run with
// it leaves the same image, log, console and code as the plain scan of every directory's
// file identifiers for every lookup.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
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
        // None of that data in the path's directory: the walk of the tree.
        {"documents\\X.TXT", "B.TXT", UdfFind::Found, "B.TXT"},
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
// What the index saves: the sectors a lookup reads. The plain scan finds the same files
// (above), so only the reads tell the two apart.

// A directory of many files, so that a walk of its FIDs takes many sectors; some have a
// UDF name of their own (found by their data), one a name of one character.
constexpr int BigFiles = 600;

std::string BigPath(int f) {
    return "BIG\\F" + std::to_string(f) + ".TXT";
}

TestImage BigBridge() {
    TestImage image;
    image.Primary().Joliet().Terminator().File("A.TXT", "a").File("D1\\D2\\D3\\F.TXT", "deep");
    UdfOptions options;
    options.AnchorAt256 = false;  // the ISO 9660 part reaches past sector 256
    for (int f = 0; f < BigFiles; ++f) image.File(BigPath(f), "data " + std::to_string(f));
    options.Names[BigPath(BigFiles - 3)] = "Q";
    options.Names[BigPath(BigFiles - 4)] = "Renamed 4.txt";
    options.Names[BigPath(BigFiles - 5)] = "Renamed 5.txt";
    return image.UdfTree(std::move(options));
}

class UdfIndexReadsTest : public UdfLookupTest {
protected:
    void TearDown() override {
        FailNextCall(PlatformCall::None);
        UseSectorCache(true);
        UdfLookupTest::TearDown();
    }
    // Whether the action reads at most `reads` blocks of the image file, with the sector
    // cache off (one read a sector): a read failure armed to come after that many reads is
    // still armed when it ends, and one of as many reads of another file meets it. setup
    // brings the run to where the action starts; found, the action's lookup.
    bool ReadsAtMost(bool index, int reads, const std::function<void(File&)>& setup,
                     const std::function<UdfFind(File&)>& action, UdfFind& found) {
        ResetRunState();
        UdfState.IndexOn = index;
        File& image = LoadBridge(bridge_);
        UseSectorCache(false);
        setup(image);
        FailNextCall(PlatformCall::Read, static_cast<unsigned>(reads));
        testing::internal::CaptureStdout();  // the warnings of a scan cut short
        found = action(image);
        testing::internal::GetCapturedStdout();
        File probe = OpenOrFail(dir_.File("probe"), OpenMode::ReadBinary);
        bool armed = false;
        for (int k = 0; k <= reads && !armed; ++k) {
            std::uint8_t bytes[2];
            armed = !SeekFile(probe, 0) || ReadBlock(probe, bytes, 2) != 2;
        }
        CloseFile(probe);
        FailNextCall(PlatformCall::None);
        UseSectorCache(true);
        return armed;
    }
    UdfFile Lookup(File& image, const char* path, int file) {
        return LookupUdfFile(image, nullptr, path, bridge_.ExtentOf(BigPath(file)),
                             static_cast<std::uint32_t>(("data " + std::to_string(file)).size()));
    }
    void SetUp() override {
        UdfLookupTest::SetUp();
        WriteFileText(dir_.File("probe"), "pp");
    }

    TestImage bridge_ = BigBridge();
};

// A lookup in a directory the index has walked reads the FIDs of the path (each where the
// index checks it and again where it is taken), and the file's File Entry: nine sectors,
// against more than a thousand for the plain scan, also after writes that leave the
// index as it was: an edit of a FID that the index is told of, a write to a sector
// that is neither a directory's nor one of the File Entries read for the data index.
TEST_F(UdfIndexReadsTest, ALookupInADirectoryTheIndexHoldsReadsAFewSectors) {
    using Step = std::function<void(File&)>;
    const Step walkName = [&](File& image) {
        EXPECT_EQ(Lookup(image, "BIG\\F599.TXT", 599).Result, UdfFind::Found);
    };
    const Step walkData = [&](File& image) {
        // By the data of a file the UDF tree names otherwise, in the path's directory.
        EXPECT_EQ(Lookup(image, "BIG\\X.TXT", 596).Result, UdfFind::Found);
    };
    // Of a FID in two sectors, both announced.
    const Step removal = [&](File& image) {
        int f = 0;
        while (f < BigFiles && Lookup(image, BigPath(f).c_str(), f).Pieces != 2) ++f;
        ASSERT_LT(f, BigFiles);
        File& def = OpenDef("[Remove]\n" + BigPath(f) + "\n", "[Remove]");
        EXPECT_EQ(ApplyRemovals(image, def, &OpenLog()), ResultCode::Ok);
    };
    const Step link = [&](File& image) {
        File& def = OpenDef("[Links]\nBIG\\F10.TXT = BIG\\F11.TXT\n", "[Links]");
        EXPECT_EQ(ApplyLinks(image, def, &OpenLog()), ResultCode::Ok);
    };
    const Step writeElsewhere = [&](File& image) {
        SectorBuffer sector{};
        EXPECT_TRUE(IsSet(WriteSector(image, sector, bridge_.ExtentOf("A.TXT"))));
    };
    const auto then = [](Step first, Step second) {
        return [first, second](File& image) {
            first(image);
            second(image);
        };
    };
    using Action = std::function<UdfFind(File&)>;
    const Action name = [&](File& image) { return Lookup(image, "BIG\\F598.TXT", 598).Result; };
    const Action oneCharacter = [&](File& image) { return Lookup(image, "BIG\\Q", 597).Result; };
    const Action data = [&](File& image) { return Lookup(image, "BIG\\Y.TXT", 595).Result; };
    // Four directories on the way: their File Entries remembered.
    const Step walkDeep = [&](File& image) {
        EXPECT_EQ(LookupUdfFile(image, nullptr, "D1\\D2\\D3\\F.TXT",
                                bridge_.ExtentOf("D1\\D2\\D3\\F.TXT"), 4)
                      .Result,
                  UdfFind::Found);
    };
    const Action deep = [&](File& image) {
        return LookupUdfFile(image, nullptr, "D1\\D2\\D3\\F.TXT",
                             bridge_.ExtentOf("D1\\D2\\D3\\F.TXT"), 4)
            .Result;
    };
    struct Case {
        const char* Name;
        Step Setup;
        Action Look;
        int Reads = 9;        // at most, with the index
        int ScanReads = 100;  // more than this, without it
    };
    const Case cases[] = {
        {"by name", walkName, name},
        {"a name of one character", walkName, oneCharacter},
        {"by data", walkData, data},
        // Each of the small directories on the way read where its FID is, and remembered:
        // 17 sectors, against the scan's walk of each and reading of each entry again.
        {"four directories deep", walkDeep, deep, 17, 17},
        {"by name after a removal", then(walkName, removal), name},
        {"by name after a link", then(walkData, link), name},
        {"by data after a link", then(walkData, link), data},
        {"by name after a write elsewhere", then(walkName, writeElsewhere), name},
        {"by data after a write elsewhere", then(walkData, writeElsewhere), data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UdfFind found = UdfFind::NotFound;
        EXPECT_TRUE(ReadsAtMost(true, c.Reads, c.Setup, c.Look, found));
        EXPECT_EQ(found, UdfFind::Found);
        EXPECT_FALSE(ReadsAtMost(false, c.ScanReads, c.Setup, c.Look, found));
    }
}

// Writes behind the index's back to a directory of many sectors: to its last sector, and
// to the first and the last of the File Entries read for its data index (the least and
// the greatest sector), each seen by the next lookup.
TEST_F(UdfIndexReadsTest, AWriteToTheEndsOfWhatTheIndexReadIsSeen) {
    const auto uint32At = [](const std::uint8_t* p) {
        return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
    };
    // The last FID's name, in the directory's last sector (the walk went there).
    {
        File& image = LoadBridge(bridge_);
        const UdfFile last = Lookup(image, "BIG\\F599.TXT", 599);
        ASSERT_EQ(last.Result, UdfFind::Found);
        ASSERT_EQ(last.Pieces, 1);
        ASSERT_GT(last.Sector[0], Lookup(image, "BIG\\F0.TXT", 0).Sector[0]);
        SectorBuffer sector{};
        ASSERT_TRUE(IsSet(ReadSector(image, sector, last.Sector[0])));
        std::uint8_t* name = sector.data() + last.Index[0] + Fid::FixedSize + 1;
        ASSERT_EQ(std::string(name, name + 8), "F599.TXT");
        name[0] = 'G';
        RefreshUdfTag(sector.data() + last.Index[0]);
        ASSERT_TRUE(IsSet(WriteSector(image, sector, last.Sector[0])));
        // By its text alone (no data to be found by).
        const UdfFile renamed =
            LookupUdfFile(image, nullptr, "BIG\\G599.TXT", bridge_.ExtentOf(BigPath(599)), 0);
        ASSERT_EQ(renamed.Result, UdfFind::Found);
        EXPECT_EQ(FidName(renamed), "G599.TXT");
    }
    // The File Entry of least sector among the directory's files, and the one of greatest
    // sector, takes A.TXT's data.
    for (const bool least : {true, false}) {
        SCOPED_TRACE(least ? "least" : "greatest");
        ResetRunState();
        File& image = LoadBridge(bridge_);
        ASSERT_EQ(Lookup(image, "BIG\\X.TXT", 596).Result, UdfFind::Found);  // the data index
        std::int64_t chosen = -1;
        for (int f = 0; f < BigFiles; ++f) {
            const UdfFile file = Lookup(image, BigPath(f).c_str(), f);
            if (file.Result != UdfFind::Found) continue;  // the ones named otherwise
            const std::int64_t sector = UdfState.Bridge.PartitionStart +
                                        std::int64_t{uint32At(file.Icb.data() + Ad::Location)};
            if (chosen < 0 || (least ? sector < chosen : sector > chosen)) chosen = sector;
        }
        SectorBuffer fe{};
        ASSERT_TRUE(IsSet(ReadSector(image, fe, chosen)));
        ASSERT_EQ(fe[0] | fe[1] << 8, Tag::FileEntry);
        const std::size_t ads = Fe::Size + uint32At(fe.data() + Fe::ExtendedAttributesLength);
        const auto block =
            static_cast<std::uint32_t>(bridge_.ExtentOf("A.TXT") - UdfState.Bridge.PartitionStart);
        for (int b = 0; b < 4; ++b)
            fe[ads + Ad::Location + b] = static_cast<std::uint8_t>(block >> 8 * b);
        RefreshUdfTag(fe.data());
        ASSERT_TRUE(IsSet(WriteSector(image, fe, chosen)));
        // By A.TXT's data in the path's directory: that file now, and no other there.
        EXPECT_EQ(LookupUdfFile(image, nullptr, "BIG\\Z.TXT", bridge_.ExtentOf("A.TXT"), 1).Result,
                  UdfFind::Found);
    }
}

// Names as the Joliet tree's rules compare them, by the path's text alone (no data to be
// found by): without the version suffix and the one trailing dot, and of one character,
// the first lookup (the walk) and the next (the index) alike, and the plain scan.
TEST_F(UdfIndexReadsTest, NamesByTheirTextAlone) {
    UdfOptions options;
    options.AnchorAt256 = false;
    options.Names = {
        {"A.TXT", "Alpha;1"}, {"B.TXT", "Beta."}, {"C.TXT", "C"}, {"D.TXT", "Delta.;2"}};
    const TestImage bridge = TestImage()
                                 .Primary()
                                 .Joliet()
                                 .Terminator()
                                 .File("A.TXT", "a")
                                 .File("B.TXT", "b")
                                 .File("C.TXT", "c")
                                 .File("D.TXT", "d")
                                 .UdfTree(options);
    const std::pair<const char*, const char*> names[] = {
        {"alpha", "A.TXT"}, {"BETA", "B.TXT"}, {"c", "C.TXT"}, {"Delta", "D.TXT"}};
    for (const bool index : {true, false}) {
        ResetRunState();
        UdfState.IndexOn = index;
        File& image = LoadBridge(bridge);
        for (int round = 0; round < 2; ++round) {
            for (const auto& [name, iso] : names) {
                SCOPED_TRACE(std::string(name) + (index ? ", index" : ", scan") +
                             (round == 0 ? ", first" : ", again"));
                EXPECT_EQ(LookupUdfFile(image, nullptr, name, bridge.ExtentOf(iso), 0).Result,
                          UdfFind::Found);
            }
        }
    }
}

// Faults of the mutation check in the index that no input tells apart from the code as it
// stands, neither by what a lookup finds nor by the sectors it reads:
// - Starting values set before they are read: a directory's sector, size, buckets, mask
//   and sector ranges (each taken in whole when the directory is), the data index's first
//   range, the scan's first position, FindUdfData's count (every way out sets it), the
//   wanted hash of a walk that looks for no name, the ring of remembered entries starting
//   elsewhere, the announced sectors' -2 (no sector either way); the index emptied with its
//   entries from 2 or its buckets from 1 (a slot less of the room); buffers and tables
//   one larger (names, the announced sectors, the directories' key slots).
// - A directory of one byte left to the scan (it holds no FID either way); the index's
//   bound on a component's length, 0 or 256 (the path walk hands over 1 to 255 characters).
// - Name candidates of a chain skipped at the best found only when past it, or dead ones
//   not skipped: a chain runs from the latest FID back, so none lies behind the best, and
//   a dead entry's position is past every directory's end, where nothing is read. The
//   same for the data chains' own tests of the first and the other found, which no
//   position passes twice.
// - A FID that fails to load or is not named taken by its name alone: the index holds
//   named FIDs only, and a directory whose FIDs change otherwise is left to the scan.
// - Counts of 3 for two files found (every caller tests 0 and 1).
// - The data index taking in entries the check refuses anyway (directories' entries,
//   embedded and empty files, entries that do not read, FIDs not named): each candidate
//   is checked against its File Entry, so only the sectors that follow its range differ;
//   nor a relink's entry that does not read.
// - The remembered directory entries kept also when the index is off, also for files or
//   failed reads: what they hold is what a read gives until a write to their sector
//   drops it, and only directories' entries are asked for; five of them rather than four
//   read less, never more.
// - FIDs embedded in their directory's File Entry announced from sector 1 on: no File
//   Entry lies in sector 0.
// - The hashes and the buckets sized otherwise (FNV's basis or prime, the data hash's
//   constant, a tag of 7 bits; 17 heads to begin with, one more doubling, two at a time,
//   one head more, a mask one less, the data buckets filled with 1): every candidate is
//   checked against the bytes it stands for, so only colliding names could cost a read
//   more; the index's room made larger (entries, buckets, directories, bytes a bucket);
//   the storage's own bounds, met exactly or turned: only a directory of more than 16 MiB
//   of FIDs, or the index's whole room of 2^19 buckets, tells them.
// - A directory's last sector counted one short where its extent ends a byte into a sector
//   (the rounding of an odd length): only a write to that one byte behind the index's back
//   tells it, and every write the edits make to a directory's FIDs is announced to the
//   index (NoteUdfFid...), which changes its entries itself.
// - The sectors an embedded FID's write announces, and a deleted FID's entry looked at
//   again: a fault there makes the index forget the directory, or keep a dead entry that
//   the check against the FID's own bytes refuses, so the next lookup reads more, never
//   finds otherwise.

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
