// The space map over small images: what uses a sector, what is free, the figures and
// the log line, the maps that cannot be built whole, and what the edits ask of a map.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "space/SpaceState.h"
#include "support/BootSlots.h"
#include "support/Fixture.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

// Zero sectors that end the volume (as genisoimage pads it) and zero sectors behind it
// (as native xorriso does).
inline constexpr std::uint32_t Padding = 8;
inline constexpr std::uint32_t Behind = 4;

Bytes Le32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Be32Bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes Le64Bytes(std::uint64_t v) {
    Bytes b = Le32Bytes(static_cast<std::uint32_t>(v));
    const Bytes high = Le32Bytes(static_cast<std::uint32_t>(v >> 32));
    b.insert(b.end(), high.begin(), high.end());
    return b;
}
void Put(Bytes& file, std::uint64_t at, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}
void PutText(Bytes& file, std::uint64_t at, const std::string& text) {
    Put(file, at, Bytes(text.begin(), text.end()));
}
// A GPT entry at byte `at`: a type, blocks first to last (512 bytes), a UTF-16 name.
void PutGptEntry(Bytes& file, std::uint64_t at, std::uint64_t first, std::uint64_t last,
                 const std::string& name) {
    Put(file, at, Bytes(16, 0x5A));
    Put(file, at + 32, Le64Bytes(first));
    Put(file, at + 40, Le64Bytes(last));
    for (std::size_t k = 0; k < name.size(); ++k) file[at + 56 + 2 * k] = name[k];
}
// A GPT header at byte 512 with `count` entries of 128 bytes from byte 1024 on.
void PutGptHeader(Bytes& file, std::uint32_t count, std::uint64_t alternate,
                  std::uint32_t size = 128) {
    PutText(file, 512, "EFI PART");
    Put(file, 512 + 32, Le64Bytes(alternate));
    Put(file, 512 + 72, Le64Bytes(2));
    Put(file, 512 + 80, Le32Bytes(count));
    Put(file, 512 + 84, Le32Bytes(size));
}
void PutMbrEntry(Bytes& file, std::size_t k, std::uint8_t type, std::uint32_t start,
                 std::uint32_t count) {
    file[446 + 16 * k + 4] = type;
    Put(file, 446 + 16 * k + 8, Le32Bytes(start));
    Put(file, 446 + 16 * k + 12, Le32Bytes(count));
    file[510] = 0x55;
    file[511] = 0xAA;
}
// An APM entry in block k (2048 bytes) of a map of `count` entries.
void PutApmEntry(Bytes& file, std::uint32_t k, std::uint32_t count, std::uint32_t start,
                 std::uint32_t blocks, const std::string& name, const std::string& type) {
    PutText(file, 0, "ER");
    file[2] = 0x08;  // 2048-byte blocks
    file[3] = 0x00;
    const std::uint64_t at = std::uint64_t{k} * 2048;
    PutText(file, at, "PM");
    Put(file, at + 4, Be32Bytes(count));
    Put(file, at + 8, Be32Bytes(start));
    Put(file, at + 12, Be32Bytes(blocks));
    PutText(file, at + 16, name);
    PutText(file, at + 48, type);
}

// A case: what it adds to the image (pad: the first padding sector, the same in both
// layouts), what it changes in the file's bytes, what it does once the image is read;
// and which padding sectors are then used.
struct UseCase {
    const char* Name;
    std::function<void(TestImage&, std::uint32_t pad)> Add = nullptr;
    std::function<void(Bytes&, std::uint32_t pad)> Change = nullptr;
    std::function<void(File&, std::uint32_t pad)> Then = nullptr;
    std::set<std::uint32_t> Used;  // offsets from the first padding sector
    bool Boot = false;             // a boot record names the catalog BOOT.CAT
};

class SpaceMapTest : public ImageFixture {
protected:
    void SetUp() override {
        ImageFixture::SetUp();
        ResetSpace();
    }

    static TestImage Base(bool udf = false, bool boot = false) {
        TestImage image;
        image.Primary().Joliet();
        if (boot) image.BootRecord("BOOT.CAT");
        if (udf) image.UdfTree();
        image.Terminator()
            .File("A.TXT", "a")
            .File("EMPTY.TXT", "")
            .SizedFile("ZERO.BIN", 2 * 2048);  // data of zeros: used all the same
        return image;
    }

    // The image of `add`, padded; pad becomes its first padding sector.
    File& LoadPadded(const UseCase& c, std::uint32_t& pad, bool udf = false) {
        TestImage probe = Base(udf, c.Boot);
        if (c.Add) c.Add(probe, 0);
        pad = static_cast<std::uint32_t>(probe.Sectors().size());
        image_t_ = Base(udf, c.Boot);
        if (c.Add) c.Add(image_t_, pad);
        image_t_.Poke(16, 80, Both32(pad + Padding));
        EXPECT_EQ(image_t_.Sectors().size(), pad) << "the layout depends on the case's values";
        Bytes file = image_t_.FileBytes();
        file.resize(file.size() + std::size_t{Padding + Behind} * 2048, 0);
        if (c.Change) c.Change(file, pad);
        File& image = LoadBytes(file);
        if (c.Then) c.Then(image, pad);
        return image;
    }
    File& LoadBytes(const Bytes& file) {
        CloseFile(image_);
        ForgetImage();
        WriteFileBytes(ImagePath(), file);
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        Geometry = {0, 2048};
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        return image_;
    }

    static std::vector<FreeRun> Runs() {
        std::vector<FreeRun> runs;
        const SpaceState& s = SpaceLayer;
        for (std::int64_t first = NextSet(s.Map, 0, s.End); first < s.End;) {
            const std::int64_t end = NextClear(s.Map, first, s.End);
            runs.push_back({first, end - first});
            first = NextSet(s.Map, end, s.End);
        }
        return runs;
    }
    static bool IsFree(std::int64_t sector) { return TestBit(SpaceLayer.Map, sector); }

    TestImage image_t_;
};

TEST_F(SpaceMapTest, EverythingThatUsesASectorKeepsItFromTheFreeOnes) {
    const UseCase cases[] = {
        {"nothing but the padding"},
        {"a Rock Ridge continuation area",
         [](TestImage& t, std::uint32_t pad) {
             t.RockRidge().File("CE.TXT", "c", {.SystemUse = Continuation(pad + 2, 0, 40)});
         },
         nullptr,
         nullptr,
         {2}},
        {"a continuation area over two sectors",
         [](TestImage& t, std::uint32_t pad) {
             t.RockRidge().File("CE.TXT", "c", {.SystemUse = Continuation(pad + 2, 2000, 100)});
         },
         nullptr,
         nullptr,
         {2, 3}},
        {"a continuation area named in the Joliet tree is no Rock Ridge",
         [](TestImage& t, std::uint32_t pad) {
             t.File("CE.TXT", "c", {.SystemUse = Continuation(pad + 2, 0, 40)});
         }},
        {"the optional path tables of the primary and the Joliet descriptor",
         [](TestImage& t, std::uint32_t pad) {
             t.Poke(16, 144, Le32Bytes(pad + 1));
             t.Poke(16, 152, Be32Bytes(pad + 3));
             t.Poke(17, 152, Be32Bytes(pad + 4));
         },
         nullptr,
         nullptr,
         {1, 3, 4}},
        {"the gaps of an interleaved file",
         [](TestImage& t, std::uint32_t) {
             t.File("ILV.BIN", std::string(4096, 'i'));
             const RecordPlace r = t.RecordOf(Tree::Iso, "ILV.BIN");
             t.Poke(r.Sector, r.Index + 26, {1});  // units of one sector
             t.Poke(r.Sector, r.Index + 27, {2});  // two sectors between them
         },
         nullptr,
         nullptr,
         {0, 1}},
        {"an MBR partition of another file system",
         nullptr,
         [](Bytes& f, std::uint32_t pad) { PutMbrEntry(f, 1, 0x0C, (pad + 1) * 4, 5); },
         nullptr,
         {1, 2}},
        {"a protective MBR entry, and one over the descriptors", nullptr,
         [](Bytes& f, std::uint32_t pad) {
             PutMbrEntry(f, 0, 0xEE, 1, (pad + Padding) * 4);
             PutMbrEntry(f, 1, 0x17, 0, (pad + Padding) * 4);
         }},
        {"GPT: a partition, a gap filler, the backup header and array",
         nullptr,
         [](Bytes& f, std::uint32_t pad) {
             PutGptHeader(f, 4, (pad + 7) * 4);
             PutGptEntry(f, 1024, (pad + 5) * 4, (pad + 5) * 4 + 3, "EFI boot partition");
             PutGptEntry(f, 1024 + 128, pad * 4, (pad + Padding) * 4 - 1, "Gap0");
             PutGptEntry(f, 1024 + 256, 64, pad * 4 - 1, "ISO9660");
         },
         nullptr,
         {5, 6, 7}},
        {"APM: an HFS partition, the map, a gap filler",
         nullptr,
         [](Bytes& f, std::uint32_t pad) {
             PutApmEntry(f, 1, 3, 1, 3, "Apple", "Apple_partition_map");
             PutApmEntry(f, 2, 3, pad + 3, 1, "HFSPLUS_Hybrid", "Apple_HFS");
             PutApmEntry(f, 3, 3, pad, Padding, "Gap1", "ISO9660_data");
         },
         nullptr,
         {3}},
        {"a boot image no tree names: up to the next sector used",
         [](TestImage& t, std::uint32_t pad) {
             t.File("BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, pad + 2)})));
         },
         nullptr,
         nullptr,
         {2, 3, 4, 5, 6, 7},
         true},
        {"a boot image no tree names, with a FAT boot sector",
         [](TestImage& t, std::uint32_t pad) {
             t.File("BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, pad + 2)})));
         },
         [](Bytes& f, std::uint32_t pad) {
             const std::uint64_t at = std::uint64_t{pad + 2} * 2048;
             f[at] = 0xEB;
             Put(f, at + 11, {0x00, 0x02});  // 512-byte sectors
             Put(f, at + 19, {12, 0});       // 12 of them
             Put(f, at + 510, {0x55, 0xAA});
         },
         nullptr,
         {2, 3, 4},
         true},
        {"a boot image no tree names, where a gap filler begins",
         [](TestImage& t, std::uint32_t pad) {
             t.File("BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, pad + 2)})));
         },
         [](Bytes& f, std::uint32_t pad) {
             PutGptHeader(f, 1, 0);
             PutGptEntry(f, 1024, (pad + 2) * 4, (pad + 4) * 4 - 1, "Gap1");
         },
         nullptr,
         {2, 3},
         true},
        {"a boot image that a file holds",
         [](TestImage& t, std::uint32_t) {
             const std::uint32_t zero = Base(false, true).ExtentOf("ZERO.BIN");
             t.File("BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, zero)})));
         },
         nullptr,
         nullptr,
         {},
         true},
        {"a sector of a planned write",
         nullptr,
         nullptr,
         [](File& image, std::uint32_t pad) {
             BeginDeferredWrites();
             SectorBuffer data{};
             data[7] = 1;
             ASSERT_TRUE(IsSet(WriteSector(image, data, pad + 1)));
         },
         {1}},
        {"a sector the write guard protects",
         nullptr,
         nullptr,
         [](File&, std::uint32_t pad) { ProtectSectors(SectorUse::UdfDescriptor, pad + 4, 1); },
         {4}},
        {"a sector that nothing names but holds data",
         nullptr,
         [](Bytes& f, std::uint32_t pad) { f[std::size_t{pad + 3} * 2048 + 100] = 1; },
         nullptr,
         {3}},
        {"a directory that names the root again",
         [](TestImage& t, std::uint32_t) {
             t.Dir("SUB");
             const std::uint32_t root = Le32At<158>(t.Sectors().at(16));
             const RecordPlace r = t.RecordOf(Tree::Iso, "SUB");
             t.Poke(r.Sector, r.Index + 2, Both32(root));
         }},
    };
    for (const UseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        std::uint32_t pad = 0;
        File& image = LoadPadded(c, pad);
        ASSERT_EQ(BuildSpaceMap(image, nullptr), ResultCode::Ok);
        for (std::uint32_t k = 0; k < Padding + Behind; ++k) {
            EXPECT_EQ(IsFree(pad + k), c.Used.count(k) == 0) << "padding sector " << k;
        }
        // Nothing before the padding is free but the sector of the empty file, which
        // names none.
        const std::uint32_t empty = image_t_.ExtentOf("EMPTY.TXT");
        for (std::uint32_t n = 0; n < pad; ++n) {
            EXPECT_EQ(IsFree(n), n == empty) << "sector " << n;
        }
    }
}

TEST_F(SpaceMapTest, FilesOfOneTreeOnlyAreUsed) {
    TestImage t;
    t.Primary()
        .Joliet()
        .Terminator()
        .File("ISO.BIN", std::string(4096, '\0'), {.IsoOnly = true})
        .File("JOLIET.BIN", std::string(4096, '\0'), {.JolietOnly = true})
        .DirWith("JDIR", {.JolietOnly = true})
        .File("JDIR\\INNER.BIN", std::string(2048, '\0'), {.JolietOnly = true});
    File& image = LoadBytes(t.FileBytes());
    ASSERT_EQ(BuildSpaceMap(image, nullptr), ResultCode::Ok);
    for (const char* path : {"ISO.BIN", "JOLIET.BIN", "JDIR\\INNER.BIN"}) {
        EXPECT_FALSE(IsFree(t.ExtentOf(path))) << path;
    }
    EXPECT_TRUE(Runs().empty());
}

TEST_F(SpaceMapTest, ABridgeKeepsWhatLiesBehindItsVolume) {
    std::uint32_t pad = 0;
    File& image = LoadPadded({"a UDF bridge"}, pad, true);
    ASSERT_EQ(BuildSpaceMap(image, nullptr), ResultCode::Ok);
    ASSERT_TRUE(IsSet(UdfState.Bridge.Usable));
    for (std::uint32_t k = 0; k < Padding + Behind; ++k)
        EXPECT_EQ(IsFree(pad + k), k < Padding) << "padding sector " << k;
    EXPECT_FALSE(IsFree(image_t_.ExtentOf("ZERO.BIN")));
}

TEST_F(SpaceMapTest, AMapThatCannotBeKnownWholeHasNoFreeSectors) {
    const struct {
        UseCase Case;
        bool Udf;
        std::string Line;
    } cases[] = {
        {{"a directory past the image's end",
          [](TestImage& t, std::uint32_t) {
              t.Dir("SUB");
              const RecordPlace r = t.RecordOf(Tree::Iso, "SUB");
              t.Poke(r.Sector, r.Index + 2, Both32(0x00FFFFFF));
          }},
         false,
         "a directory cannot be read whole"},
        {{"a GPT of entries of 100 bytes", nullptr,
          [](Bytes& f, std::uint32_t) { PutGptHeader(f, 4, 0, 100); }},
         false,
         "a partition table cannot be read"},
        {{"an APM of blocks of 100 bytes", nullptr,
          [](Bytes& f, std::uint32_t) {
              PutText(f, 0, "ER");
              f[3] = 100;
          }},
         false,
         "a partition table cannot be read"},
        {{"a UDF File Entry whose tag does not check", nullptr,
          [](Bytes& f, std::uint32_t) {
              // The root directory's File Entry: the first File Entry tag (261) there is.
              for (std::size_t at = 0; at + 2048 <= f.size(); at += 2048) {
                  if (f[at] == 261 % 256 && f[at + 1] == 1) {
                      f[at + 4] ^= 1;
                      return;
                  }
              }
          }},
         true,
         "the UDF volume cannot be read whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case.Name);
        ResetRunState();
        std::uint32_t pad = 0;
        File& image = LoadPadded(c.Case, pad, c.Udf);
        File& log = OpenLog();
        ASSERT_EQ(BuildSpaceMap(image, &log), ResultCode::Ok);
        EXPECT_TRUE(Runs().empty());
        FreeRun run;
        EXPECT_FALSE(FindFreeRun(1, run));
        EXPECT_EQ(LogText(), "*** Space map: no free sectors: " + c.Line + "\n\n");
    }
}

TEST_F(SpaceMapTest, FreeRunsAreTakenAndGivenBack) {
    std::uint32_t pad = 0;
    File& image = LoadPadded({"padding"}, pad);
    const std::int64_t empty = image_t_.ExtentOf("EMPTY.TXT");
    File& log = OpenLog();
    FreeRun run;
    EXPECT_FALSE(FindFreeRun(1, run)) << "no map yet";
    ASSERT_EQ(BuildSpaceMap(image, &log), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Space map: 13 free sectors in 2 runs, the largest 12\n\n");
    const SpaceFigures figures = SpaceMapFigures();
    EXPECT_EQ(figures.FreeSectors, 13);
    EXPECT_EQ(figures.Runs, 2);
    EXPECT_EQ(figures.Largest, 12);

    // First fit.
    ASSERT_TRUE(FindFreeRun(1, run));
    EXPECT_EQ(run.First, empty);
    EXPECT_EQ(run.Count, 1);
    ASSERT_TRUE(FindFreeRun(2, run));
    EXPECT_EQ(run.First, pad);
    EXPECT_EQ(run.Count, 12);
    EXPECT_FALSE(FindFreeRun(13, run));
    EXPECT_FALSE(FindFreeRun(0, run));

    // Within the volume, taking changes nothing of its size; behind it, it grows.
    EXPECT_EQ(VolumeSpaceNeeded(), pad + Padding);
    TakeSectors(pad, 3);
    EXPECT_EQ(VolumeSpaceNeeded(), pad + Padding);
    ASSERT_TRUE(FindFreeRun(2, run));
    EXPECT_EQ(run.First, pad + 3);
    EXPECT_EQ(run.Count, 9);
    TakeSectors(pad + Padding + 1, 2);
    EXPECT_EQ(VolumeSpaceNeeded(), pad + Padding + 3);
    FreeSectors(pad + Padding + 2, 1);
    EXPECT_EQ(VolumeSpaceNeeded(), pad + Padding + 2);
    FreeSectors(pad + Padding + 1, 1);
    EXPECT_EQ(VolumeSpaceNeeded(), pad + Padding);
    EXPECT_EQ(SpaceMapFigures().FreeSectors, 10);

    // Given back: a removed file's sectors; never the system area or the descriptor set.
    FreeSectors(0, image_t_.ExtentOf("A.TXT") + 1);
    for (std::int64_t n = 0; n < 16 + Descriptors().DescriptorCount; ++n)
        EXPECT_FALSE(IsFree(n)) << n;
    EXPECT_TRUE(IsFree(image_t_.ExtentOf("A.TXT")));
    FreeSectors(pad + Padding + Behind, 100);  // past the image: nothing
    EXPECT_EQ(SpaceLayer.End, pad + Padding + Behind);

    ResetSpace();
    EXPECT_FALSE(FindFreeRun(1, run));
    EXPECT_EQ(SpaceMapFigures().FreeSectors, 0);
}

TEST_F(SpaceMapTest, TheLogLineCountsInTheSingular) {
    TestImage t = Base();
    File& image = LoadBytes(t.FileBytes());
    File& log = OpenLog();
    ASSERT_EQ(BuildSpaceMap(image, &log), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Space map: 1 free sector in 1 run, the largest 1\n\n");
    TakeSectors(t.ExtentOf("EMPTY.TXT"), 1);
    File& again = OpenLog();
    ASSERT_EQ(BuildSpaceMap(image, &again), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Space map: 1 free sector in 1 run, the largest 1\n\n")
        << "a map built again starts from the image";
    File& none = OpenLog();
    image_t_ = TestImage().Primary().Terminator().File("A.TXT", "a");
    ASSERT_EQ(BuildSpaceMap(LoadBytes(image_t_.FileBytes()), &none), ResultCode::Ok);
    EXPECT_EQ(LogText(), "*** Space map: no free sectors\n\n");
}

}  // namespace
}  // namespace varnokt::test
