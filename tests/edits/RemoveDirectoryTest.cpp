#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "sectors/Sectors.h"
#include "space/Space.h"
#include "support/BootSlots.h"
#include "support/Fixture.h"
#include "udf/Udf.h"

namespace varnokt::test {
namespace {

TestImage Plain() {
    return TestImage().Primary().Joliet().Terminator();
}

// DOCS holds a file and SUB with another; KEEP and ZED (with a level below it) stay, so
// that the path table entries behind the removed ones are renumbered.
TestImage Sample(TestImage base) {
    return base.File("DOCS\\A.TXT", "a")
        .File("DOCS\\SUB\\B.TXT", std::string(3000, 'b'))
        .File("KEEP\\C.TXT", "c")
        .File("R.TXT", "r")
        .File("ZED\\DEEP\\D.TXT", "d");
}

struct TableEntry {
    std::string Name;
    std::uint16_t Parent;
    bool operator==(const TableEntry&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TableEntry& e) {
    return out << e.Name << "@" << e.Parent;
}

class RemoveDirectoryTest : public ImageFixture {
protected:
    // Each case as a run of its own meets it: nothing of the case before.
    void Load(const TestImage& image) {
        ResetRunState();
        ImageFixture::Load(image);
    }
    ResultCode Run(const std::vector<std::string>& paths, const std::string& options = "") {
        std::string body;
        for (const auto& path : paths) body += path + "\n";
        OpenDef(options + "[Remove]\n" + body, "[Remove]");
        testing::internal::CaptureStdout();
        const ResultCode code = ApplyRemovals(image_, def_, &OpenLog());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    // The table as the image holds it now: the descriptor read again from its sector.
    std::vector<TableEntry> TableNow(PathTableOf which) {
        std::vector<TableEntry> entries;
        const ImageGeometry geometry = Geometry;
        ResetRunState();
        Geometry = geometry;
        if (ReadVolumes(image_, nullptr, RunMode::Edit) != ResultCode::Ok) {
            ADD_FAILURE() << "volumes not read";
            return entries;
        }
        if (const PathTableRead read = ReadPathTable(image_, which); read != PathTableRead::Read) {
            ADD_FAILURE() << "table read: " << static_cast<int>(read);
            return entries;
        }
        for (std::size_t n = 2; n <= PathTableEntryCount(); ++n) {
            const PathTableEntry e = PathTableEntryAt(n);
            std::string name;
            for (std::size_t k = which == PathTableOf::Joliet ? 1 : 0; k < e.NameLength;
                 k += which == PathTableOf::Joliet ? 2 : 1)
                name += static_cast<char>(e.Name[k]);
            entries.push_back({name, e.Parent});
        }
        return entries;
    }
    bool Found(const std::string& path, DirectoryTree tree) {
        TreeDirectory found;
        DirectoryRecord record;
        const bool file = tree == DirectoryTree::Iso
                              ? LookupIsoPath(image_, path.c_str(), record)
                              : LookupJolietPath(image_, path.c_str(), record);
        return file ||
               FindTreeDirectory(image_, path.c_str(), tree, found) == DirectorySearch::Found;
    }

    std::string console_;
};

TEST_F(RemoveDirectoryTest, TakesTheSubtreeOutOfEveryTreeAndThePathTables) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::string Path;
        bool Joliet;
        bool Tables;  // the builder writes path tables for its bridges
    };
    const Case cases[] = {
        {"backslashes", Sample(Plain()).UdfTree(), "\\DOCS\\", true, true},
        {"slash, no leading separator", Sample(Plain()).UdfTree(), "DOCS/", true, true},
        {"lower case", Sample(Plain()).UdfTree(), "docs\\", true, true},
        {"no Joliet descriptor", Sample(TestImage().Primary().Terminator()), "\\DOCS\\", false,
         false},
        {"no path tables, raw 2352", Sample(Plain().Raw(2352, 16)), "\\DOCS\\", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        ASSERT_EQ(Run({c.Path}), ResultCode::Ok) << console_;
        EXPECT_EQ(console_, "Removed directory " + c.Path + " with 2 files\n");
        const std::string log = LogText();
        EXPECT_EQ(log.rfind("*** Remove files:\n\nRemove directory '" + c.Path + "'\n", 0), 0u)
            << log;
        EXPECT_EQ(log.substr(log.size() - c.Path.size() - 33),
                  "Removed directory " + c.Path + " with 2 files\n\n")
            << log;
        for (const DirectoryTree tree : {DirectoryTree::Iso, DirectoryTree::Joliet}) {
            if (tree == DirectoryTree::Joliet && !c.Joliet) continue;
            for (const char* gone : {"DOCS", "DOCS\\A.TXT", "DOCS\\SUB", "DOCS\\SUB\\B.TXT"})
                EXPECT_FALSE(Found(gone, tree)) << gone;
            for (const char* kept : {"KEEP\\C.TXT", "R.TXT", "ZED\\DEEP\\D.TXT"})
                EXPECT_TRUE(Found(kept, tree)) << kept;
        }
        // ZED's number went from 4 to 3; DEEP follows it.
        const std::vector<TableEntry> expected = {{"KEEP", 1}, {"ZED", 1}, {"DEEP", 3}};
        if (!c.Tables) continue;
        EXPECT_EQ(TableNow(PathTableOf::Primary), expected);
        if (c.Joliet) {
            EXPECT_EQ(TableNow(PathTableOf::Joliet), expected);
        }
    }
}

TEST_F(RemoveDirectoryTest, RefusesWithoutWritingAByte) {
    const auto bootImage = [](std::uint32_t start) {
        return TestImage()
            .Primary()
            .BootRecord("BOOT.CAT")
            .Joliet()
            .Terminator()
            .File("BOOT\\BOOT.CAT", BytesOf(CatalogOf({Validation(""), Bootable(0, 0, 4, start)})))
            .File("IMG\\X\\LOADER.BIN", std::string(3000, 'l'))
            .File("A.TXT", "a");
    };
    const TestImage boot = bootImage(bootImage(0).ExtentOf("IMG\\X\\LOADER.BIN"));
    TestImage deep = Plain();
    std::string deepPath = "D";
    for (std::size_t level = 0; level <= MaxSubtreeDepth; ++level) deepPath += "\\L";
    deep.File(deepPath + "\\F.TXT", "f");
    struct Case {
        const char* Name;
        TestImage Image;
        std::string Path;
        std::string Console;
    };
    const Case cases[] = {
        {"a directory without the separator", Sample(Plain()), "\\DOCS",
         "Error: Can't find file \\DOCS in ISO image\n"},
        {"a file with a separator", Sample(Plain()), "R.TXT\\",
         "Error: Can't find file R.TXT\\ in ISO image\n"},
        {"no such directory", Sample(Plain()), "\\NONE\\",
         "Error: Can't find file \\NONE\\ in ISO image\n"},
        {"the root", Sample(Plain()), "\\",
         "Error: Can't remove directory \\: it is the root directory\n"},
        {"the root, two separators", Sample(Plain()), "//",
         "Error: Can't remove directory //: it is the root directory\n"},
        {"the boot catalog", boot, "\\BOOT\\",
         "Error: Can't remove directory \\BOOT\\: it holds the boot catalog\n"},
        {"a boot image, a level below", boot, "IMG/",
         "Error: Can't remove directory IMG/: it holds a boot image of the catalog "
         "(IMG/X/LOADER.BIN)\n"},
        {"in one tree only", Plain().DirWith("ONLY", {.IsoOnly = true}).File("A.TXT", "a"),
         "\\ONLY\\",
         "Error: Can't remove directory \\ONLY\\: the Joliet tree has no directory of that "
         "path\n"},
        {"past the depth bound", deep, "\\D\\",
         "Error: Can't remove directory \\D\\: it is more than 32 levels deep\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        const Bytes before = ImageBytes();
        EXPECT_EQ(Run({c.Path}), ResultCode::RemoveSection);
        EXPECT_EQ(console_, c.Console);
        EXPECT_TRUE(ImageBytes() == before) << FirstDifference(ImageBytes(), before);
    }
}

TEST_F(RemoveDirectoryTest, EntriesApplyInTheirOrder) {
    Load(Sample(Plain()));
    // A directory removed first cannot be removed again, nor can what was below it.
    EXPECT_EQ(Run({"\\DOCS\\SUB\\", "\\DOCS\\"}), ResultCode::Ok) << console_;
    EXPECT_EQ(console_,
              "Removed directory \\DOCS\\SUB\\ with 1 files\nRemoved directory \\DOCS\\ with 1 "
              "files\n");
    Load(Sample(Plain()));
    EXPECT_EQ(Run({"\\DOCS\\", "\\DOCS\\SUB\\"}), ResultCode::RemoveSection);
    EXPECT_EQ(console_,
              "Removed directory \\DOCS\\ with 2 files\nError: Can't find file \\DOCS\\SUB\\ in "
              "ISO image\n");
    // A file and then its directory: the file is not counted twice.
    Load(Sample(Plain()));
    EXPECT_EQ(Run({"DOCS\\A.TXT", "DOCS\\"}), ResultCode::Ok) << console_;
    EXPECT_EQ(console_, "Removed directory DOCS\\ with 1 files\n");
}

TEST_F(RemoveDirectoryTest, ClearRemovedZeroFillsWhatNothingElseUses) {
    // SHARED.TXT outside names the data of DOCS\A.TXT: that sector stays.
    const TestImage image =
        Sample(Plain()).File("SHARED.TXT", "a", {.SameDataAs = "DOCS\\A.TXT"}).UdfTree();
    const std::uint32_t a = image.ExtentOf("DOCS\\A.TXT");
    const std::uint32_t b = image.ExtentOf("DOCS\\SUB\\B.TXT");
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        Load(image);
        ASSERT_EQ(Run({"\\DOCS\\"}, clear ? "[Options]\nClearRemoved = Yes\n" : ""), ResultCode::Ok)
            << console_;
        SectorBuffer sector{};
        ASSERT_TRUE(IsSet(ReadSector(image_, sector, b)));
        EXPECT_EQ(sector[0], clear ? 0 : 'b');
        ASSERT_TRUE(IsSet(ReadSector(image_, sector, a)));
        EXPECT_EQ(sector[0], 'a');
        // The UDF tree no longer shows it.
        const UdfFile udf = LookupUdfFile(image_, nullptr, "DOCS\\SUB\\B.TXT", b, 3000);
        EXPECT_NE(udf.Result, UdfFind::Found);
        if (!clear) continue;
        EXPECT_TRUE(SectorIsFree(b));
        EXPECT_TRUE(SectorIsFree(b + 1));
        EXPECT_FALSE(SectorIsFree(a));
        EXPECT_NE(LogText().find("sectors of it kept: something else uses them\n"),
                  std::string::npos)
            << LogText();
    }
}

}  // namespace
}  // namespace varnokt::test
