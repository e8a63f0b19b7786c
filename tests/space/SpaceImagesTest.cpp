// The space map of images that real mastering tools made: the free sectors found are
// the padding the tool wrote, and none of them lies in an extent that the peers list
// (isoinfo for each tree, xorriso for every file's data) or in a partition of another
// file system that xorriso reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "space/SpaceState.h"
#include "support/Fixture.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// Sectors first to end - 1.
struct Range {
    std::int64_t First = 0;
    std::int64_t End = 0;
};

// The files of every image: names that Joliet and Rock Ridge keep and ISO 9660 does
// not, a deep tree, an empty file, a file of zeros and data of several sectors.
void MakeTree(const std::string& root) {
    const auto put = [&](const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        WriteFileText(root + "/" + path, bytes);
    };
    put("isolinux/isolinux.cfg", "default linux\nlabel linux\n  kernel /vmlinuz\n");
    put("A long name for a file.txt", std::string(5000, 'a'));
    put("empty.txt", "");
    put("zeros.bin", std::string(3 * 2048, '\0'));
    put("one/two/three/four/five/six/seven/eight/nine/deep.txt", "deep\n");
    for (int k = 0; k < 40; ++k)
        put("many/file" + std::to_string(k) + ".txt", std::string(k * 100, 'm'));
}

// Every extent that isoinfo lists in one tree (-l with the tree's option), directories
// and files, by its first sector and data length.
std::vector<Range> IsoinfoExtents(const std::string& image, const std::string& option) {
    const CommandRun run = RunCommand("isoinfo -l " + option + " -i " + Quote(image));
    EXPECT_EQ(run.Status, 0) << run.Output;
    std::vector<Range> extents;
    static const std::regex line(
        R"(^[-dlrwx]{10}\s+\d+\s+\d+\s+\d+\s+(\d+) .*\[\s*(\d+)\s+[0-9A-Fa-f]+\])");
    std::istringstream lines(run.Output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const std::int64_t size = std::stoll(m[1]);
        const std::int64_t first = std::stoll(m[2]);
        extents.push_back({first, first + (size + 2047) / 2048});
    }
    return extents;
}

// Every file's data as xorriso reports it: first sector and blocks.
std::vector<Range> XorrisoExtents(const std::string& image) {
    const CommandRun run =
        RunCommand("xorriso -indev " + Quote(image) + " -find / -exec report_lba -- 2>&1");
    EXPECT_EQ(run.Status, 0) << run.Output;
    std::vector<Range> extents;
    static const std::regex line(R"(File data lba:\s*\d+\s*,\s*(\d+)\s*,\s*(\d+)\s*,)");
    std::istringstream lines(run.Output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const std::int64_t first = std::stoll(m[1]);
        extents.push_back({first, first + std::stoll(m[2])});
    }
    return extents;
}

// The GPT partitions xorriso reports, in sectors, with their names.
struct NamedRange {
    std::string Name;
    Range Sectors;
};
std::vector<NamedRange> XorrisoGpt(const std::string& image) {
    const CommandRun run =
        RunCommand("xorriso -indev " + Quote(image) + " -report_system_area plain 2>&1");
    std::vector<NamedRange> parts;
    static const std::regex name(R"(^GPT partname local :\s+(\d+)\s+(.*)$)");
    static const std::regex place(R"(^GPT start and size :\s+(\d+)\s+(\d+)\s+(\d+))");
    std::istringstream lines(run.Output);
    std::string last;
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_search(text, m, name)) last = m[2];
        if (std::regex_search(text, m, place)) {
            const std::int64_t start = std::stoll(m[2]);
            const std::int64_t blocks = std::stoll(m[3]);
            parts.push_back({last, {start / 4, (start + blocks + 3) / 4}});
        }
    }
    return parts;
}

struct Mastered {
    const char* Name;
    std::string Command;  // %s: the tree, %o: the image
    bool TailFree;        // the padding lies behind the volume's end
    bool Joliet;
};

class SpaceImagesTest : public ImageFixture {
protected:
    void SetUp() override {
        ImageFixture::SetUp();
        ResetSpace();
    }

    std::string Master(const std::string& command) {
        const std::string tree = dir_.File("tree");
        MakeTree(tree);
        const std::string image = dir_.File("mastered" + std::to_string(++mastered_) + ".iso");
        std::string line = command;
        line.replace(line.find("%s"), 2, Quote(tree));
        line.replace(line.find("%o"), 2, Quote(image));
        const CommandRun run = RunCommand(line + " 2>&1");
        EXPECT_EQ(run.Status, 0) << line << "\n" << run.Output;
        return image;
    }

    File& LoadImage(const std::string& path) {
        CloseFile(image_);
        ForgetImage();
        image_ = OpenOrFail(path, OpenMode::UpdateBinary);
        EXPECT_EQ(FindImageGeometry(image_, nullptr), ResultCode::Ok);
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        return image_;
    }

    static std::vector<Range> Runs() {
        std::vector<Range> runs;
        const SpaceState& s = SpaceLayer;
        for (std::int64_t first = NextSet(s.Map, 0, s.End); first < s.End;) {
            const std::int64_t end = NextClear(s.Map, first, s.End);
            runs.push_back({first, end});
            first = NextSet(s.Map, end, s.End);
        }
        return runs;
    }

    // No free sector in an extent the peers list, and every free one zeros in the file.
    static void ExpectNoPeerExtentFree(const std::string& image, bool joliet) {
        std::vector<Range> used = IsoinfoExtents(image, "");
        for (const Range& r : XorrisoExtents(image)) used.push_back(r);
        if (joliet) {
            for (const Range& r : IsoinfoExtents(image, "-J")) used.push_back(r);
        }
        EXPECT_GT(used.size(), 50u) << "the peers list the files";
        for (const Range& r : used) {
            for (std::int64_t n = r.First; n < r.End; ++n)
                ASSERT_FALSE(TestBit(SpaceLayer.Map, n)) << "sector " << n << " is used";
        }
        const Bytes bytes = ReadFileBytes(image);
        for (const Range& run : Runs()) {
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(run.First * 2048);
            const auto to = bytes.begin() + static_cast<std::ptrdiff_t>(run.End * 2048);
            EXPECT_TRUE(std::all_of(from, to, [](std::uint8_t b) { return b == 0; }));
        }
    }

    static std::int64_t VolumeSize() { return Le32At<80>(Descriptors().Primary); }

    int mastered_ = 0;
};

TEST_F(SpaceImagesTest, ThePaddingOfEveryMasteringToolIsFree) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    const Mastered tools[] = {
        {"genisoimage", "genisoimage -quiet -o %o %s", false, false},
        {"genisoimage -J -R", "genisoimage -quiet -J -R -o %o %s", false, true},
        {"xorriso -as mkisofs", "xorriso -as mkisofs -o %o %s", false, false},
        {"xorriso -as mkisofs -J -R", "xorriso -as mkisofs -J -R -o %o %s", false, true},
        {"native xorriso", "xorriso -outdev %o -map %s /", true, false},
        {"native xorriso with Joliet", "xorriso -outdev %o -joliet on -map %s /", true, true},
    };
    for (const Mastered& tool : tools) {
        SCOPED_TRACE(tool.Name);
        ResetRunState();
        ResetSpace();
        fs::remove_all(dir_.File("tree"));
        const std::string path = Master(tool.Command);
        File& image = LoadImage(path);
        File& log = OpenLog();
        ASSERT_EQ(BuildSpaceMap(image, &log), ResultCode::Ok);
        const std::int64_t volume = VolumeSize();
        const std::int64_t inFile = static_cast<std::int64_t>(fs::file_size(path) / 2048);
        const std::vector<Range> runs = Runs();
        ASSERT_FALSE(runs.empty()) << LogText();
        // The padding is the last run: 150 sectors, inside the volume or behind it.
        const Range last = runs.back();
        EXPECT_EQ(last.End, inFile);
        EXPECT_GE(last.End - last.First, 150);
        if (tool.TailFree) {
            EXPECT_LE(last.First, volume);
            EXPECT_LT(volume, inFile);
        } else {
            EXPECT_EQ(volume, inFile);
        }
        const SpaceFigures figures = SpaceMapFigures();
        EXPECT_EQ(LogText(), "*** Space map: " + std::to_string(figures.FreeSectors) +
                                 " free sectors in " + std::to_string(figures.Runs) +
                                 (figures.Runs == 1 ? " run" : " runs") + ", the largest " +
                                 std::to_string(figures.Largest) + "\n\n");
        ExpectNoPeerExtentFree(path, tool.Joliet);
        // The sector behind the descriptor set, zeros on every one of these, is where a
        // reader looks for a UDF recognition sequence: never free.
        EXPECT_FALSE(SectorIsFree(16 + std::int64_t{Descriptors().DescriptorCount}));
        // Natively, the first 32 sectors are a copy of the session's, which xorriso's next
        // session rewrites: none of them is free, zeros or not.
        if (tool.TailFree) {
            for (const Range& run : runs) EXPECT_GE(run.First, 32) << run.First;
        }

        // Taking the padding behind the volume needs a bigger volume.
        TakeSectors(last.First, last.End - last.First);
        EXPECT_EQ(VolumeSpaceNeeded(), tool.TailFree ? inFile : volume);
    }
}

TEST_F(SpaceImagesTest, AUdfBridgeOfGenisoimage) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
    const std::string path = Master("genisoimage -quiet -J -R -udf -o %o %s");
    File& image = LoadImage(path);
    ASSERT_TRUE(IsSet(Descriptors().UdfPresent));
    ASSERT_EQ(BuildSpaceMap(image, nullptr), ResultCode::Ok);
    ExpectNoPeerExtentFree(path, true);
    // genisoimage fills its padding with copies of the anchor: the free sectors lie
    // between the UDF descriptors, outside what udfinfo lists, and inside the partition
    // only where genisoimage leaves a sector behind each path table (which it gives two).
    const Bytes bytes = ReadFileBytes(path);
    std::set<std::int64_t> tableSpares;
    for (const std::size_t descriptor : {16u, 17u}) {
        const std::uint8_t* d = bytes.data() + descriptor * 2048;
        const auto le = [d](std::size_t at) {
            return std::int64_t{d[at]} | d[at + 1] << 8 | d[at + 2] << 16 | d[at + 3] << 24;
        };
        const auto be = [d](std::size_t at) {
            return std::int64_t{d[at + 3]} | d[at + 2] << 8 | d[at + 1] << 16 | d[at] << 24;
        };
        for (const std::int64_t table : {le(140), le(144), be(148), be(152)}) {
            if (table != 0) tableSpares.insert(table + 1);
        }
    }
    const CommandRun run = RunCommand("udfinfo " + Quote(path));
    ASSERT_EQ(run.Status, 0) << run.Output;
    static const std::regex line(R"(^start=(\d+), blocks=(\d+), type=(\w+))");
    std::istringstream lines(run.Output);
    std::set<std::string> types;
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        types.insert(m[3]);
        const std::int64_t first = std::stoll(m[1]);
        for (std::int64_t n = first; n < first + std::stoll(m[2]); ++n) {
            const bool spare = m[3] == "PSPACE" && tableSpares.count(n) != 0;
            EXPECT_EQ(TestBit(SpaceLayer.Map, n), spare) << m[3] << " sector " << n;
        }
    }
    EXPECT_EQ(types, (std::set<std::string>{"ANCHOR", "LVID", "MVDS", "PSPACE", "RVDS", "VRS"}));
    EXPECT_FALSE(Runs().empty());
    EXPECT_FALSE(TestBit(SpaceLayer.Map, VolumeSize() - 1)) << "the last anchor";
}

TEST_F(SpaceImagesTest, AGrubRescueHybridKeepsItsPartitions) {
    VARNOKT_REQUIRE_TOOL("grub-mkrescue", "grub-common grub-pc-bin grub-efi-amd64-bin");
    VARNOKT_REQUIRE_TOOL("mformat", "mtools");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    const std::string path = Master("grub-mkrescue -o %o %s");
    File& image = LoadImage(path);
    ASSERT_EQ(BuildSpaceMap(image, nullptr), ResultCode::Ok);
    ExpectNoPeerExtentFree(path, false);
    // The only zeros lie under the gap fillers: Gap1 covers the padding, whole; the EFI
    // image and the HFS+ volume keep every sector.
    const std::vector<NamedRange> gpt = XorrisoGpt(path);
    ASSERT_EQ(gpt.size(), 4u);
    for (const Range& run : Runs()) {
        EXPECT_TRUE(std::any_of(gpt.begin(), gpt.end(),
                                [&](const NamedRange& p) {
                                    return p.Name.rfind("Gap", 0) == 0 &&
                                           p.Sectors.First <= run.First && run.End <= p.Sectors.End;
                                }))
            << "free sectors " << run.First << " to " << run.End - 1;
    }
    for (const NamedRange& p : gpt) {
        SCOPED_TRACE(p.Name);
        if (p.Name == "Gap1") {
            EXPECT_EQ(p.Sectors.End - p.Sectors.First, 150);
            EXPECT_TRUE(AllSet(SpaceLayer.Map, p.Sectors.First, p.Sectors.End));
        } else if (p.Name.rfind("Gap", 0) != 0) {
            EXPECT_EQ(NextSet(SpaceLayer.Map, p.Sectors.First, p.Sectors.End), p.Sectors.End);
        }
    }
    // The backup GPT behind the padding, inside the file.
    const std::int64_t inFile = static_cast<std::int64_t>(fs::file_size(path) / 2048);
    EXPECT_FALSE(TestBit(SpaceLayer.Map, inFile - 1));
    // Its GPT names the HFS+ volume; xorriso's own images without one do not.
    EXPECT_TRUE(CarriesHfsPlus(image));
    File& plain = LoadImage(Master("xorriso -as mkisofs -o %o %s"));
    EXPECT_FALSE(CarriesHfsPlus(plain));
}

}  // namespace
}  // namespace varnokt::test
