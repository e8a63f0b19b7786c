// A new file in the UDF tree of a bridge: planned, written into zero sectors of the
// partition that the test chooses, and read back by 7-Zip, udfinfo, pycdlib and the
// program's own lookup; the space bitmap, the integrity descriptor and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "support/Fixture.h"
#include "support/Tools.h"
#include "udf/Udf.h"
#include "udf/UdfLayout.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
inline constexpr std::int64_t RunTime = 1700000000;

std::uint32_t Le32At(const SectorBuffer& s, std::size_t at) {
    return ReadLe32(std::span<const std::uint8_t, 4>{s.data() + at, 4});
}
std::uint64_t Le64At(const SectorBuffer& s, std::size_t at) {
    return Le32At(s, at) | std::uint64_t{Le32At(s, at + 4)} << 32;
}

// The peers get an environment of their own: no caller's locale, zone or home.
std::string Peer(const std::string& home, const std::string& command) {
    return "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=" + Quote(home) +
           " LC_ALL=C.UTF-8 TZ=UTC " + command;
}

std::string ManyName(int i) {
    return std::string("F") + (i < 10 ? "0" : "") + std::to_string(i) + ".TXT";
}

class UdfAddTest : public ImageFixture {
protected:
    File& LoadPath(const std::string& path) {
        CloseFile(image_);
        ForgetImage();
        image_ = OpenOrFail(path, OpenMode::UpdateBinary);
        EXPECT_EQ(FindImageGeometry(image_, nullptr), ResultCode::Ok);
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        EXPECT_TRUE(IsSet(UdfState.Bridge.Usable));
        return image_;
    }
    // genisoimage's bridge of A.TXT, DOCS\GUIDE.TXT, MANY with 41 files (its one sector
    // of FIDs 40 bytes short of one more) and Z.TXT.
    std::string Master() {
        const std::string tree = dir_.File("tree");
        fs::create_directories(tree + "/DOCS");
        fs::create_directories(tree + "/MANY");
        WriteFileText(tree + "/A.TXT", "first\n");
        WriteFileText(tree + "/DOCS/GUIDE.TXT", "guide\n");
        for (int i = 1; i <= 41; ++i) WriteFileText(tree + "/MANY/" + ManyName(i), ManyName(i));
        WriteFileText(tree + "/Z.TXT", "last\n");
        const std::string path = dir_.File("bridge.iso");
        const CommandRun run = RunCommand(
            Peer(dir_.Path(), "genisoimage -quiet -J -udf -o " + Quote(path) + " " + Quote(tree)));
        EXPECT_EQ(run.Status, 0) << run.Output;
        return path;
    }
    // The image file as it is now, whichever file the test loaded.
    Bytes Now() {
        std::fflush(image_.Stream);
        return ReadFileBytes(ImagePathNow());
    }
    // The sectors of zeros inside the partition, from its start on.
    std::vector<std::uint32_t> ZeroSectors() {
        const Bytes bytes = Now();
        std::vector<std::uint32_t> zeros;
        const std::uint32_t first = UdfState.Bridge.PartitionStart;
        for (std::uint32_t n = first; n < first + UdfState.Bridge.PartitionLength; ++n) {
            const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(n) * 2048;
            if (std::all_of(at, at + 2048, [](std::uint8_t b) { return b == 0; }))
                zeros.push_back(n);
        }
        return zeros;
    }
    SectorBuffer SectorAt(std::int64_t n) {
        return TestImage::SectorIn(Now(), 0, 2048, static_cast<std::uint32_t>(n));
    }
    void PutData(std::uint32_t sector, const std::string& text) {
        SectorBuffer s{};
        std::copy(text.begin(), text.end(), s.begin());
        ASSERT_TRUE(IsSet(WriteSector(image_, s, sector)));
    }
    std::string SevenZip(const std::string& inside) {
        std::fflush(image_.Stream);
        const std::string out = dir_.File("7z");
        fs::remove_all(out);
        const CommandRun run = RunCommand(
            Peer(dir_.Path(), "7z x -tudf -y -o" + Quote(out) + " " + Quote(ImagePathNow())));
        EXPECT_EQ(run.Status, 0) << run.Output;
        EXPECT_EQ(run.Output.find("ERROR"), std::string::npos) << run.Output;
        EXPECT_EQ(run.Output.find("Warning"), std::string::npos) << run.Output;
        return FileExists(out + "/" + inside) ? ReadFileText(out + "/" + inside) : "<missing>";
    }
    std::string Udfinfo(const std::string& field) {
        std::fflush(image_.Stream);
        const CommandRun run = RunCommand(Peer(dir_.Path(), "udfinfo " + Quote(ImagePathNow())));
        EXPECT_EQ(run.Status, 0) << run.Output;
        const std::size_t at = run.Output.find("\n" + field + "=");
        if (at == std::string::npos) return "<none>";
        const std::size_t value = at + field.size() + 2;
        return run.Output.substr(value, run.Output.find('\n', value) - value);
    }
    std::string ImagePathNow() const { return imagePath_.empty() ? ImagePath() : imagePath_; }

    std::string imagePath_;
};

// The bridge as genisoimage masters it: two files added, one of them empty, read back by
// every reader; the integrity descriptor counts them and hands out its unique IDs.
TEST_F(UdfAddTest, AGenisoimageBridgeTakesNewFiles) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
    VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
    const bool pycdlib = RunCommand("/usr/bin/python3 -c 'import pycdlib'").Status == 0;
    if (!pycdlib && ToolsRequired()) FAIL() << "pycdlib is missing";
    imagePath_ = Master();
    File& image = LoadPath(imagePath_);
    const std::string files = Udfinfo("numfiles");
    // genisoimage leaves a sector of zeros behind each path table, in the partition.
    const std::vector<std::uint32_t> zeros = ZeroSectors();
    ASSERT_GE(zeros.size(), 3u);

    const std::string name = "New guide.txt";
    const UdfAddPlan plan =
        PlanUdfAdd(image, nullptr, "\\DOCS\\New guide.txt", "\\DOCS\\", name.data(), name.size());
    ASSERT_EQ(plan.Check, UdfAddCheck::Planned);
    EXPECT_EQ(plan.MustMove, Flag::No);
    EXPECT_EQ(plan.PartitionFirstSector, UdfState.Bridge.PartitionStart);
    EXPECT_EQ(plan.EntryIdentifier, Tag::FileEntry);
    const SectorBuffer lvidBefore = SectorAt(plan.IntegritySector);
    const std::uint64_t nextId = Le64At(lvidBefore, Lvid::NextUniqueId);
    const std::string text = "the added guide\n";
    PutData(zeros[1], text);
    File& log = OpenLog();
    ASSERT_EQ(WriteUdfAdd(image, &log, "\\DOCS\\New guide.txt", plan, zeros[0], zeros[1],
                          static_cast<std::uint32_t>(text.size()), 0, RunTime),
              ResultCode::Ok);
    EXPECT_EQ(LogText(), "UDF File Entry in sector " + std::to_string(zeros[0]) +
                             " and File Identifier in sector " + std::to_string(plan.FidSector[0]) +
                             ", unique ID " + std::to_string(nextId) + "\n");

    const UdfAddPlan empty = PlanUdfAdd(image, nullptr, "\\EMPTY", "", "EMPTY", 5);
    ASSERT_EQ(empty.Check, UdfAddCheck::Planned);
    ASSERT_EQ(WriteUdfAdd(image, nullptr, "\\EMPTY", empty, zeros[2], 0, 0, 0, RunTime),
              ResultCode::Ok);

    // The File Entries, their tags and fields.
    const SectorBuffer fe = SectorAt(zeros[0]);
    EXPECT_TRUE(
        UdfTagIsValid(fe.data(), 2048, Tag::FileEntry, zeros[0] - plan.PartitionFirstSector));
    EXPECT_EQ(Le64At(fe, Fe::UniqueId), nextId);
    EXPECT_EQ(Le64At(fe, Fe::InformationLength), text.size());
    EXPECT_EQ(Le32At(fe, Fe::Permissions), 0x1084u) << "as genisoimage's other files";
    const std::vector<std::uint8_t> time(fe.begin() + Fe::ModificationTime,
                                         fe.begin() + Fe::ModificationTime + 9);
    EXPECT_EQ(time, (std::vector<std::uint8_t>{0x00, 0x10, 0xE7, 0x07, 11, 14, 22, 13, 20}));
    const SectorBuffer emptyFe = SectorAt(zeros[2]);
    EXPECT_EQ(Le64At(emptyFe, Fe::UniqueId), nextId + 1);
    EXPECT_EQ(Le32At(emptyFe, Fe::AllocationLength), 0u) << "no extent";
    const SectorBuffer lvid = SectorAt(plan.IntegritySector);
    EXPECT_TRUE(UdfTagIsValid(lvid.data(), 2048, Tag::Integrity,
                              static_cast<std::uint32_t>(plan.IntegritySector)));
    EXPECT_EQ(Le64At(lvid, Lvid::NextUniqueId), nextId + 2);
    EXPECT_EQ(Le32At(lvid, 80 + 8 + Lvid::NumberOfFiles),
              Le32At(lvidBefore, 80 + 8 + Lvid::NumberOfFiles) + 2);

    // The program's own lookup, then the other readers.
    const UdfFile found =
        LookupUdfFile(image, nullptr, "DOCS\\NEW GUIDE.TXT", zeros[1], text.size());
    EXPECT_EQ(found.Result, UdfFind::Found);
    EXPECT_EQ(LookupUdfFile(image, nullptr, "EMPTY", 0, 0).Result, UdfFind::Found);
    EXPECT_EQ(SevenZip("DOCS/New guide.txt"), text);
    EXPECT_EQ(SevenZip("EMPTY"), "");
    EXPECT_EQ(SevenZip("DOCS/GUIDE.TXT"), "guide\n");
    EXPECT_EQ(SevenZip("MANY/F41.TXT"), "F41.TXT");
    EXPECT_EQ(Udfinfo("numfiles"), std::to_string(std::stoi(files) + 2));
    if (!pycdlib) GTEST_SKIP() << "pycdlib is missing: apt-get install python3-pycdlib";
    const std::string script = dir_.File("read.py");
    WriteFileText(script, R"(import io, sys, pycdlib
iso = pycdlib.PyCdlib()
iso.open(sys.argv[1])
for path in ('/DOCS/New guide.txt', '/EMPTY', '/A.TXT'):
    out = io.BytesIO()
    iso.get_file_from_iso_fp(out, udf_path=path)
    print(path, repr(out.getvalue().decode()))
)");
    const CommandRun run = RunCommand(
        Peer(dir_.Path(), "/usr/bin/python3 " + Quote(script) + " " + Quote(imagePath_)));
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_EQ(run.Output,
              "/DOCS/New guide.txt 'the added guide\\n'\n/EMPTY ''\n/A.TXT 'first\\n'\n");
}

// What the plan refuses or leaves, and what the write refuses after it, on the same
// bridge; nothing of it writes a byte.
TEST_F(UdfAddTest, RefusalsWriteNothing) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    imagePath_ = Master();
    File& image = LoadPath(imagePath_);
    const std::string wide(128, '\x80');  // 257 bytes of 16-bit CS0
    struct Case {
        const char* Name;
        const char* Directory;
        std::string File;
        UdfAddCheck Check;
        Flag MustMove = Flag::No;
    };
    const Case cases[] = {
        {"a name there", "", "A.TXT", UdfAddCheck::NameExists},
        {"a name there by the lookup's rules", "\\", "a.txt", UdfAddCheck::NameExists},
        {"a directory's name", "", "docs", UdfAddCheck::NameExists},
        {"no such directory", "\\NOPE", "X.TXT", UdfAddCheck::NoDirectory},
        {"a file for a directory", "\\A.TXT", "X.TXT", UdfAddCheck::NoDirectory},
        {"an empty name", "", "", UdfAddCheck::BadName},
        {"a slash", "", "A/B", UdfAddCheck::BadName},
        {"127 wide characters fit", "", wide.substr(0, 127), UdfAddCheck::Planned},
        {"128 do not", "", wide, UdfAddCheck::BadName},
        {"a full directory moves", "\\MANY", "NEW.TXT", UdfAddCheck::Planned, Flag::Yes},
        // 38 bytes and a name of 1 byte: the 40 bytes left in MANY's sector.
        {"a FID that just fits", "MANY", "N", UdfAddCheck::Planned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const UdfAddPlan plan =
            PlanUdfAdd(image, nullptr, "P", c.Directory, c.File.data(), c.File.size());
        EXPECT_EQ(plan.Check, c.Check);
        EXPECT_EQ(plan.Planned, c.Check == UdfAddCheck::Planned ? Flag::Yes : Flag::No);
        EXPECT_EQ(plan.MustMove, c.MustMove);
        if (IsSet(plan.MustMove)) {
            EXPECT_EQ(plan.DirectoryBlocks, 2u) << "2008 bytes of FIDs and 48 more";
            EXPECT_EQ(plan.OldDirectorySectors, 1u);
        }
    }
    File& log = OpenLog();
    EXPECT_EQ(PlanUdfAdd(image, &log, "\\NOPE\\X.TXT", "\\NOPE", "X.TXT", 5).Check,
              UdfAddCheck::NoDirectory);
    EXPECT_EQ(LogText(),
              "*** Warning: UDF tree left as it is for \\NOPE\\X.TXT: no such directory there\n\n");

    const Bytes before = Now();
    const std::vector<std::uint32_t> zeros = ZeroSectors();
    ASSERT_GE(zeros.size(), 2u);
    const UdfAddPlan plan = PlanUdfAdd(image, nullptr, "P", "DOCS", "X.TXT", 5);
    ASSERT_EQ(plan.Check, UdfAddCheck::Planned);
    const std::uint32_t end = plan.PartitionFirstSector + plan.PartitionSectors;
    struct Sectors {
        const char* Name;
        std::uint32_t Entry, Data, Length;
    };
    const Sectors outside[] = {
        {"the entry behind the partition", end, zeros[1], 5},
        {"the entry before it", plan.PartitionFirstSector - 1, zeros[1], 5},
        {"data running out of it", zeros[0], end - 1, 2049},
        {"the entry on the data", zeros[0], zeros[0], 5},
    };
    for (const Sectors& s : outside) {
        SCOPED_TRACE(s.Name);
        EXPECT_EQ(WriteUdfAdd(image, nullptr, "P", plan, s.Entry, s.Data, s.Length, 0, RunTime),
                  ResultCode::UpdateFailed);
    }
    // A plan of a directory that changed since: another file went in first.
    const UdfAddPlan other = PlanUdfAdd(image, nullptr, "P", "DOCS", "Y.TXT", 5);
    EXPECT_EQ(Now(), before);
    ASSERT_EQ(WriteUdfAdd(image, nullptr, "P", other, zeros[0], zeros[1], 0, 0, RunTime),
              ResultCode::Ok);
    const Bytes added = Now();
    File& again = OpenLog();
    EXPECT_EQ(WriteUdfAdd(image, &again, "P", plan, zeros[1], 0, 0, 0, RunTime),
              ResultCode::UpdateFailed);
    EXPECT_EQ(LogText(),
              "*** Warning: UDF tree left as it is for P: its directory changed "
              "before it was written\n\n");
    EXPECT_EQ(Now(), added);
}

// Bridges of the test image builder, whose partition holds free sectors of zeros: a
// directory that moves (from extents or from its File Entry), one that takes the FID in
// place inside its entry, and the space bitmap that follows every block.
struct MoveCase {
    const char* Name;
    bool Extended;
    UdfAds Ads;
    int Files;            // in DOCS
    std::uint32_t Moves;  // blocks of the moved directory, 0 when it stays
};

TEST_F(UdfAddTest, ADirectoryMovesAndTheBitmapFollows) {
    VARNOKT_REQUIRE_TOOL("7z", "p7zip-full");
    VARNOKT_REQUIRE_TOOL("udfinfo", "udftools");
    const MoveCase cases[] = {
        // 40 + 41 FIDs of 48 bytes: 2008 bytes in one sector.
        {"short_ads, moved", false, UdfAds::Short, 41, 2},
        {"long_ads, in place", false, UdfAds::Long, 3, 0},
        {"embedded, in place", true, UdfAds::Embedded, 3, 0},
        // 216 bytes of Extended File Entry, 40 + 37 * 48 = 1816 of FIDs: 16 bytes left,
        // and one block of FIDs when they move.
        {"embedded, moved out", true, UdfAds::Embedded, 37, 1},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        UdfOptions options;
        options.Extended = c.Extended;
        options.DirectoryAds = c.Ads;
        options.SpaceBitmap = true;
        TestImage built = TestImage().Primary().Joliet().Terminator().File("A.TXT", "a");
        for (int i = 1; i <= c.Files; ++i) built.File("DOCS\\" + ManyName(i), ManyName(i));
        // 7-Zip takes the end of the last extent it knows for the volume's end: the moved
        // directory must not leave the last sector before the closing anchor.
        built.File("ZZ\\Z.TXT", "z").UdfTree(options);
        File& image = Load(built);
        ASSERT_TRUE(IsSet(UdfState.Bridge.Usable));
        const std::string freeBefore = Udfinfo("freeblocks");

        const UdfAddPlan plan = PlanUdfAdd(image, nullptr, "DOCS\\NEW.TXT", "DOCS", "NEW.TXT", 7);
        ASSERT_EQ(plan.Check, UdfAddCheck::Planned);
        ASSERT_EQ(IsSet(plan.MustMove), c.Moves != 0);
        EXPECT_EQ(plan.DirectoryBlocks, c.Moves);
        ASSERT_GE(plan.BitmapSector, 0);
        const std::vector<std::uint32_t> zeros = ZeroSectors();
        ASSERT_GE(zeros.size(), 4u);
        // Four free sectors in a row, from the first on.
        const std::uint32_t at = zeros[0];
        ASSERT_EQ(zeros[3], at + 3);
        const std::uint32_t base = plan.PartitionFirstSector;
        const auto bit = [&](std::uint32_t sector) {
            const SectorBuffer s = SectorAt(plan.BitmapSector);
            const std::uint32_t b = sector - base;
            return (s[Sbd::Bitmap + b / 8] >> (b % 8) & 1) != 0;
        };
        ASSERT_TRUE(bit(at) && bit(at + 1) && bit(at + 2) && bit(at + 3));
        const std::int64_t oldDirectory = plan.OldDirectorySector;
        if (oldDirectory >= 0) {
            EXPECT_FALSE(bit(static_cast<std::uint32_t>(oldDirectory)));
        }

        const std::string text = "new text\n";
        PutData(at + 1, text);
        ASSERT_EQ(WriteUdfAdd(image, nullptr, "DOCS\\NEW.TXT", plan, at, at + 1,
                              static_cast<std::uint32_t>(text.size()), at + 2, RunTime),
                  ResultCode::Ok);
        EXPECT_FALSE(bit(at)) << "the File Entry";
        EXPECT_FALSE(bit(at + 1)) << "the data";
        EXPECT_EQ(bit(at + 2), c.Moves < 1) << "the moved directory";
        EXPECT_EQ(bit(at + 3), c.Moves < 2) << "its second block";
        if (c.Moves != 0 && oldDirectory >= 0) {
            EXPECT_TRUE(bit(static_cast<std::uint32_t>(oldDirectory))) << "given back";
        }
        const SectorBuffer bitmap = SectorAt(plan.BitmapSector);
        EXPECT_TRUE(UdfTagIsValid(bitmap.data(), 2048, Tag::SpaceBitmap, plan.BitmapBlock));
        const int taken =
            2 + static_cast<int>(c.Moves) - (c.Moves != 0 && oldDirectory >= 0 ? 1 : 0);
        EXPECT_EQ(Udfinfo("freeblocks"), std::to_string(std::stoi(freeBefore) - taken));
        EXPECT_EQ(Le32At(SectorAt(plan.IntegritySector), Lvid::FreeSpaceTable),
                  static_cast<std::uint32_t>(std::stoi(freeBefore) - taken));

        EXPECT_EQ(LookupUdfFile(image, nullptr, "DOCS\\NEW.TXT", at + 1, 9).Result, UdfFind::Found);
        const std::string last = "DOCS\\" + ManyName(c.Files);
        EXPECT_EQ(LookupUdfFile(image, nullptr, last.c_str(), built.ExtentOf(last), 7).Result,
                  UdfFind::Found);
        EXPECT_EQ(SevenZip("DOCS/NEW.TXT"), text);
        EXPECT_EQ(SevenZip("DOCS/" + ManyName(c.Files)), ManyName(c.Files));
        EXPECT_EQ(SevenZip("DOCS/" + ManyName(1)), ManyName(1));
    }
}

TEST(WriteUdfTimestamp, IsTheCivilTimeInUtc) {
    struct Case {
        std::int64_t Seconds;
        std::vector<std::uint8_t> Fields;  // year (two bytes), month, day, hour, minute, second
    };
    const Case cases[] = {
        {0, {0xB2, 0x07, 1, 1, 0, 0, 0}},
        {951782400 + 3661, {0xD0, 0x07, 2, 29, 1, 1, 1}},           // 2000, a leap year of 400
        {4107542399, {0x34, 0x08, 2, 28, 23, 59, 59}},              // 2100-02-28, no leap day
        {-5, {0xB2, 0x07, 1, 1, 0, 0, 0}},                          // kept to 1970
        {std::int64_t{1} << 50, {0x0F, 0x27, 12, 31, 23, 59, 59}},  // and to 9999
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Seconds);
        std::uint8_t field[13];
        std::fill_n(field, 13, std::uint8_t{0xEE});
        WriteUdfTimestamp(field, c.Seconds);
        EXPECT_EQ(field[0], 0x00);
        EXPECT_EQ(field[1], 0x10) << "UTC, offset 0";
        EXPECT_EQ(std::vector<std::uint8_t>(field + 2, field + 9), c.Fields);
        EXPECT_EQ(std::vector<std::uint8_t>(field + 9, field + 12),
                  (std::vector<std::uint8_t>{0, 0, 0}));
        EXPECT_EQ(field[12], 0xEE);
    }
}

}  // namespace
}  // namespace varnokt::test
