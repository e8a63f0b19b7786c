// Large and extreme inputs through the built program: a sparse image of more than 4 GiB
// whose directories and files lie beyond 2 GiB and 4 GiB, a directory of 65,535 records,
// a definition file of 100,000 lines that removes 10,000 files. Each run's peak
// resident memory is compared with that of a run on a tiny image: the program allocates
// nothing, so memory must not grow with the image or the definition file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "iso9660/DirectoryIndex.h"
#include "journal/Journal.h"
#include "sectors/Sectors.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

constexpr std::uint32_t SectorBytes = 2048;

struct MeasuredRun {
    int Status = -1;
    long PeakKiB = 0;
};

// The program on these arguments, console and keyboard to /dev/null, with its peak
// resident set size as the kernel counts it. GNU time starts the program: a child forked
// straight from this test process would count the test's own memory in its peak.
MeasuredRun RunMeasured(const std::vector<std::string>& args, const TempDir& dir) {
    std::string command =
        "/usr/bin/time -f %M -o " + Quote(dir.File("peak.txt")) + " " + Quote(VARNOKT_BINARY);
    for (const std::string& a : args) command += " " + Quote(a);
    const CommandRun run = RunCommand(command + " </dev/null >/dev/null");
    MeasuredRun measured;
    measured.Status = run.Status;
    const std::string peak = ReadFileText(dir.File("peak.txt"));
    // A status other than 0 comes first in the file: "Command exited with non-zero status".
    measured.PeakKiB = std::atol(peak.substr(peak.find_last_of('\n', peak.size() - 2) + 1).c_str());
    return measured;
}

// Bytes of the file at a position, read without loading the whole file.
Bytes ReadAt(const std::string& path, std::int64_t at, std::size_t count) {
    Bytes bytes(count);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    EXPECT_EQ(fseeko(f, at, SEEK_SET), 0);
    EXPECT_EQ(std::fread(bytes.data(), 1, count, f), count);
    std::fclose(f);
    return bytes;
}

void WriteAt(const std::string& path, std::int64_t at, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, at, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(std::fclose(f), 0);
}

void PutBoth32(std::uint8_t* p, std::uint32_t v) {
    WriteBoth32(std::span<std::uint8_t, 8>(p, 8), v);
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// Directories laid out by hand, for sizes the in-memory builder is not made for: one
// record per entry, none across a sector boundary.
struct Entry {
    std::string Name;  // as the record holds it, "F1.TXT;1"
    std::uint32_t Extent = 0;
    std::uint32_t Length = 0;
    bool IsDir = false;
};

Bytes Record(const std::string& name, std::uint32_t extent, std::uint32_t length, bool isDir) {
    Bytes r(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<std::uint8_t>(r.size());
    PutBoth32(&r[2], extent);
    PutBoth32(&r[10], length);
    r[25] = isDir ? 0x02 : 0x00;
    r[28] = r[31] = 1;
    r[32] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 33);
    return r;
}

std::uint32_t SectorsFor(const std::vector<Entry>& entries) {
    std::uint32_t sectors = 1;
    std::size_t used = 2 * 34;  // "." and ".."
    for (const Entry& e : entries) {
        const std::size_t size = Record(e.Name, 0, 0, false).size();
        if (used + size > SectorBytes) {
            ++sectors;
            used = 0;
        }
        used += size;
    }
    return sectors;
}

// The directory's sectors, starting at `self`.
Bytes Directory(std::uint32_t self, std::uint32_t parent, std::uint32_t parentLength,
                const std::vector<Entry>& entries) {
    const std::uint32_t length = SectorsFor(entries) * SectorBytes;
    Bytes bytes;
    Bytes sector;
    const auto put = [&](const Bytes& r) {
        if (sector.size() + r.size() > SectorBytes) {
            sector.resize(SectorBytes, 0);
            bytes.insert(bytes.end(), sector.begin(), sector.end());
            sector.clear();
        }
        sector.insert(sector.end(), r.begin(), r.end());
    };
    put(Record(std::string(1, '\0'), self, length, true));
    put(Record(std::string(1, '\1'), parent, parentLength, true));
    for (const Entry& e : entries) put(Record(e.Name, e.Extent, e.Length, e.IsDir));
    sector.resize(SectorBytes, 0);
    bytes.insert(bytes.end(), sector.begin(), sector.end());
    return bytes;
}

// A primary descriptor and a terminator (from the builder) whose root is given anew.
void PointRootAt(const std::string& path, std::uint32_t extent, std::uint32_t length) {
    Bytes primary = ReadAt(path, 16 * SectorBytes, SectorBytes);
    PutBoth32(&primary[156 + 2], extent);
    PutBoth32(&primary[156 + 10], length);
    WriteAt(path, 16 * SectorBytes, primary);
}

// Whether any record of the directory's sectors carries this name.
bool Lists(const Bytes& directory, const std::string& name) {
    for (std::size_t s = 0; s < directory.size(); s += SectorBytes) {
        for (std::size_t i = s; i < s + SectorBytes && directory[i] != 0; i += directory[i]) {
            if (std::string(directory.begin() + static_cast<std::ptrdiff_t>(i) + 33,
                            directory.begin() + static_cast<std::ptrdiff_t>(i) + 33 +
                                directory[i + 32]) == name) {
                return true;
            }
        }
    }
    return false;
}

class LargeInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("/usr/bin/time", "time");
        TestImage().Primary().Terminator().File("TINY.TXT", "tiny").WriteTo(tiny_);
        WriteFileText(tinyDef_, "[Identification]\nVolumeLabel = TINY\n[Remove]\nTINY.TXT\n");
        const MeasuredRun run = RunMeasured({tiny_, tinyDef_}, dir_);
        ASSERT_EQ(run.Status, 0);
        tinyPeak_ = run.PeakKiB;
    }
    // Flat: at most 1 MiB more than the tiny run, besides the sector cache and the table
    // of kept sectors (the room of those a section keeps back, the entries that find the
    // journal's records), whose fixed storage fills up as a big run reads and writes
    // more sectors, the journal's megabytes of records on their way, and the
    // directory index, which takes 12 bytes a
    // name, its hash heads and 12 bytes a sector of the directories a run searches.
    void ExpectFlatMemory(const MeasuredRun& run, const char* what, long indexKiB = 0) const {
        std::printf("peak resident memory: tiny run %ld KiB, %s %ld KiB\n", tinyPeak_, what,
                    run.PeakKiB);
        const auto fixedKiB =
            static_cast<long>((SectorCacheBytes + KeptTableBytes + 2 * 1024 * 1024) / 1024);
        EXPECT_LT(run.PeakKiB - tinyPeak_, 1024 + fixedKiB + indexKiB) << what;
    }
    // What the index takes for a directory of this many records and sectors (one tree).
    static long IndexKiB(std::uint32_t records, std::uint32_t sectors) {
        std::uint32_t heads = 16;
        while (heads < sectors * 2048 / IndexBytesPerBucket) heads <<= 1;
        return static_cast<long>((12 * records + 2 * 4 * heads + 12 * sectors) / 1024 + 1);
    }

    TempDir dir_;
    const std::string tiny_ = dir_.File("tiny.iso");
    const std::string tinyDef_ = dir_.File("tiny.def");
    const std::string image_ = dir_.File("image.iso");
    const std::string def_ = dir_.File("edit.def");
    long tinyPeak_ = 0;
};

TEST_F(LargeInputTest, ASparseImageBeyondFourGiB) {
    // Root beyond 2 GiB, its subdirectory and the files in it beyond 4 GiB.
    constexpr std::uint32_t Root = 1'100'000;  // 2.1 GiB
    constexpr std::uint32_t Dir = 2'200'000;   // 4.2 GiB
    constexpr std::uint32_t Data = Dir + 1;    // BOOT.CAT, then BOOT.IMG, A.TXT, B.TXT, C.TXT
    // A spare descriptor sector for the boot record.
    TestImage().Primary().Terminator().Terminator().WriteTo(image_);
    const std::vector<Entry> files = {{"BOOT.CAT;1", Data, SectorBytes},
                                      {"BOOT.IMG;1", Data + 1, SectorBytes},
                                      {"A.TXT;1", Data + 2, 1},
                                      {"B.TXT;1", Data + 3, 1},
                                      {"C.TXT;1", Data + 4, 1}};
    const std::vector<Entry> root = {{"DIR", Dir, SectorsFor(files) * SectorBytes, true}};
    WriteAt(image_, std::int64_t{Root} * SectorBytes, Directory(Root, Root, SectorBytes, root));
    WriteAt(image_, std::int64_t{Dir} * SectorBytes, Directory(Dir, Root, SectorBytes, files));
    WriteAt(image_, std::int64_t{Data} * SectorBytes, Bytes(5 * SectorBytes, 'x'));
    PointRootAt(image_, Root, SectorBytes);

    WriteFileText(
        def_,
        "[Identification]\nVolumeLabel = BEYOND\n"
        "[Bootable]\nBootCatalogFileName = DIR\\BOOT.CAT\nDefaultBootEntry = DIR\\BOOT.IMG\n"
        "[Links]\nDIR\\A.TXT = DIR\\B.TXT\n[Remove]\nDIR\\C.TXT\n");
    const MeasuredRun run = RunMeasured({image_, def_}, dir_);
    ASSERT_EQ(run.Status, 0);
    ExpectFlatMemory(run, "edit of a 4.2 GiB sparse image");

    const Bytes catalog = ReadAt(image_, std::int64_t{Data} * SectorBytes, SectorBytes);
    EXPECT_EQ(catalog[0], 0x01);  // validation entry
    EXPECT_EQ(Le32(&catalog[32 + 8]), Data + 1) << "the default entry starts at BOOT.IMG";
    const Bytes bootRecord = ReadAt(image_, 17 * SectorBytes, SectorBytes);
    EXPECT_EQ(Le32(&bootRecord[71]), Data);
    const Bytes dir = ReadAt(image_, std::int64_t{Dir} * SectorBytes, SectorBytes);
    EXPECT_FALSE(Lists(dir, "C.TXT;1"));
    ASSERT_TRUE(Lists(dir, "A.TXT;1"));
    for (std::size_t i = 0; dir[i] != 0; i += dir[i]) {
        if (dir[i + 32] == 7 && dir[i + 33] == 'A') {
            EXPECT_EQ(Le32(&dir[i + 2]), Data + 3) << "A.TXT shows B.TXT's data";
        }
    }

    const MeasuredRun dump = RunMeasured({image_, "HdrDump", dir_.File("dump.log")}, dir_);
    EXPECT_EQ(dump.Status, 10);
    EXPECT_NE(ReadFileText(dir_.File("dump.log")).find("Boot Catalog"), std::string::npos);
    ExpectFlatMemory(dump, "header dump of a 4.2 GiB sparse image");
}

TEST_F(LargeInputTest, ADirectoryOf65535Records) {
    TestImage().Primary().Terminator().WriteTo(image_);
    constexpr std::uint32_t Root = 40;
    constexpr std::uint32_t Data = 41;
    constexpr std::uint32_t Big = 42;
    std::vector<Entry> files;
    for (int i = 0; i < 65'533; ++i) {  // with "." and "..": 65,535 records
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.TXT;1", i);
        files.push_back({name, Data, 1});
    }
    const std::uint32_t bigSectors = SectorsFor(files);
    ASSERT_GT(bigSectors, 1000u);
    const std::vector<Entry> root = {{"BIG", Big, bigSectors * SectorBytes, true}};
    WriteAt(image_, std::int64_t{Root} * SectorBytes, Directory(Root, Root, SectorBytes, root));
    WriteAt(image_, std::int64_t{Data} * SectorBytes, Bytes(SectorBytes, 'd'));
    WriteAt(image_, std::int64_t{Big} * SectorBytes, Directory(Big, Root, SectorBytes, files));
    PointRootAt(image_, Root, SectorBytes);

    // The first and the last record, and one in the middle, of the 1,491 sectors.
    WriteFileText(def_,
                  "[Links]\nBIG\\F65532.TXT = BIG\\F00000.TXT\n"
                  "[Remove]\nBIG\\F65532.TXT\nBIG\\F32767.TXT\nBIG\\F00000.TXT\n");
    const MeasuredRun run = RunMeasured({image_, def_}, dir_);
    ASSERT_EQ(run.Status, 0);
    ExpectFlatMemory(run, "a directory of 65,535 records", IndexKiB(65'535, bigSectors));
    const Bytes big = ReadAt(image_, std::int64_t{Big} * SectorBytes, bigSectors * SectorBytes);
    EXPECT_FALSE(Lists(big, "F65532.TXT;1"));
    EXPECT_FALSE(Lists(big, "F32767.TXT;1"));
    EXPECT_FALSE(Lists(big, "F00000.TXT;1"));
    EXPECT_TRUE(Lists(big, "F65531.TXT;1"));
    EXPECT_TRUE(Lists(big, "F32768.TXT;1"));
}

TEST_F(LargeInputTest, ADefinitionFileOf100000LinesRemoving10000Files) {
    TestImage().Primary().Terminator().WriteTo(image_);
    // 100 directories of 100 files each, all files sharing one data sector.
    constexpr std::uint32_t Data = 40;
    constexpr std::uint32_t Root = 41;
    std::vector<std::vector<Entry>> dirs(100);
    for (int d = 0; d < 100; ++d) {
        for (int f = 0; f < 100; ++f) {
            char name[16];
            std::snprintf(name, sizeof name, "F%03d.TXT;1", f);
            dirs[d].push_back({name, Data, 1});
        }
    }
    std::vector<Entry> root;
    std::uint32_t next = Root + 10;
    for (int d = 0; d < 100; ++d) {
        char name[8];
        std::snprintf(name, sizeof name, "D%02d", d);
        root.push_back({name, next, SectorsFor(dirs[d]) * SectorBytes, true});
        next += SectorsFor(dirs[d]);
    }
    const std::uint32_t rootLength = SectorsFor(root) * SectorBytes;
    ASSERT_LE(SectorsFor(root), 10u);
    WriteAt(image_, std::int64_t{Data} * SectorBytes, Bytes(SectorBytes, 'd'));
    WriteAt(image_, std::int64_t{Root} * SectorBytes, Directory(Root, Root, rootLength, root));
    for (int d = 0; d < 100; ++d) {
        WriteAt(image_, std::int64_t{root[d].Extent} * SectorBytes,
                Directory(root[d].Extent, Root, rootLength, dirs[d]));
    }
    PointRootAt(image_, Root, rootLength);

    // 100,000 lines: identification, 89,985 lines of another section, the removals.
    std::string def =
        "[Identification]\n; labels\nVolumeLabel = LONGDEF\nSystemID = SYS\n[Other]\n";
    int lines = 5;
    for (; lines < 100'000 - 10'001; ++lines) def += "Key" + std::to_string(lines) + " = value\n";
    def += "[Remove]\n";
    for (int d = 0; d < 100; ++d) {
        for (int f = 0; f < 100; ++f) {
            char path[16];
            std::snprintf(path, sizeof path, "D%02d\\F%03d.TXT\n", d, f);
            def += path;
        }
    }
    ASSERT_EQ(std::count(def.begin(), def.end(), '\n'), 100'000);
    WriteFileText(def_, def);
    const MeasuredRun run = RunMeasured({image_, def_}, dir_);
    ASSERT_EQ(run.Status, 0);
    ExpectFlatMemory(run, "a DEF file of 100,000 lines");
    // Every directory holds only its "." and ".." records now.
    for (int d = 0; d < 100; ++d) {
        const Bytes sector =
            ReadAt(image_, std::int64_t{root[d].Extent} * SectorBytes, SectorBytes);
        EXPECT_EQ(sector[0] + sector[sector[0]], 68) << d;
        EXPECT_EQ(sector[68], 0) << d;
    }
}

}  // namespace
}  // namespace varnokt::test
