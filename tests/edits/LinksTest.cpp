#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "edits/Edits.h"
#include "iso9660/Iso9660.h"
#include "iso9660/Lookup.h"
#include "iso9660/State.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "text/Text.h"

namespace varnokt::test {
namespace {

// A, BB and C in the root, D one level down, each with data of its own length. BB's
// record differs from the others beyond bytes 2 to 17 as well (its name length, date
// and flags), so that a link that copies more than it should shows. With fillers in
// front, A.TXT and the rest stand in the root's second directory sector.
TestImage Sample(TestImage base, int fillers = 0, bool joliet = true) {
    for (int i = 0; i < fillers; ++i) base.File("FILL" + std::to_string(100 + i) + ".TXT", "f");
    base.File("A.TXT", "a")
        .File("BB.TXT", "bb")
        .File("C.TXT", "ccc")
        .File("DOCS\\D.TXT", "dddd")
        .File("E.TXT", "only in the primary tree", {.IsoOnly = true})
        .File("F.TXT", "only in the Joliet tree", {.JolietOnly = true});
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        if (tree == Tree::Joliet && !joliet) continue;
        const RecordPlace bb = base.RecordOf(tree, "BB.TXT");
        base.Poke(bb.Sector, bb.Index + Dr::RecordingTime, {99, 1, 2, 3, 4, 5, 0});
        base.Poke(bb.Sector, bb.Index + Dr::FileFlags, {0x01});  // hidden
    }
    return base;
}

struct Link {
    std::string Name;    // the catalog name, whose record is rewritten
    std::string Target;  // the file whose data it is to show
};

class LinksTest : public ImageFixture {
protected:
    void Load(const TestImage& image) {
        ImageFixture::Load(image);
        original_ = ImageBytes();
    }
    // Runs the handler on a [Links] section with this body, as the driver calls it: the
    // definition file already positioned behind the header.
    ResultCode RunLinks(const std::string& body) {
        // The next section ends the entries; its lines are no links.
        OpenDef("[Links]\n" + body + "[Remove]\nA.TXT\n", "[Links]");
        testing::internal::CaptureStdout();
        const ResultCode code = ApplyLinks(image_, def_, &OpenLog());
        console_ = testing::internal::GetCapturedStdout();
        return code;
    }
    // The data that the path's record points at, as the image holds it now.
    std::string DataOf(Tree tree, const std::string& path) {
        DirectoryRecord record;
        const std::int64_t at = tree == Tree::Iso ? LookupIsoPath(image_, path.c_str(), record)
                                                  : LookupJolietPath(image_, path.c_str(), record);
        if (at == 0) return "<not found>";
        SectorBuffer sector{};
        if (!IsSet(ReadSector(image_, sector, record.ExtentLocation()))) return "<unreadable>";
        return {sector.begin(),
                sector.begin() + std::min<std::size_t>(record.DataLength(), SectorSize)};
    }

    Bytes original_;
    std::string console_;
};

// The image file as it should be after the link, in one tree: bytes 2 to 17 of the
// catalog name's record are those of the file's record, nothing else has changed.
void ApplyModel(Bytes& file, const TestImage& image, Tree tree, const Link& link) {
    const auto name = static_cast<std::size_t>(image.RecordPosition(tree, link.Name));
    const auto target = static_cast<std::size_t>(image.RecordPosition(tree, link.Target));
    if (link.Name != link.Target) {
        // Each half of both fields differs beforehand, so that a half left out shows.
        for (std::size_t half = 2; half < 18; half += 4) {
            ASSERT_FALSE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(name + half),
                                    file.begin() + static_cast<std::ptrdiff_t>(name + half + 4),
                                    file.begin() + static_cast<std::ptrdiff_t>(target + half)))
                << link.Name << " and " << link.Target << " agree in bytes " << half << " to "
                << half + 3;
        }
    }
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(target + 2), 16,
                file.begin() + static_cast<std::ptrdiff_t>(name + 2));
}

std::string Body(const std::vector<Link>& links) {
    std::string body;
    for (const auto& link : links) body += link.Name + " = " + link.Target + "\n";
    return body;
}

TEST_F(LinksTest, PointsTheCatalogNameAtTheFilesData) {
    struct Case {
        const char* Name;
        TestImage Image;
        std::vector<Link> Links;
        std::vector<Tree> Trees;
        bool DropJoliet = false;  // as the write-back does when the Joliet descriptor finds no room
    };
    const std::vector<Tree> both = {Tree::Joliet, Tree::Iso};
    // The position rule is shown only if A.TXT really stands in the root's second
    // sector, in both trees.
    const TestImage raw = Sample(TestImage().Primary().Joliet().Terminator().Raw(2352, 16), 50);
    ASSERT_EQ(raw.RecordOf(Tree::Iso, "A.TXT").Sector, raw.ExtentOf("") + 1);
    ASSERT_EQ(raw.RecordOf(Tree::Joliet, "A.TXT").Sector,
              raw.RecordOf(Tree::Joliet, "FILL100.TXT").Sector + 1);
    const Case cases[] = {
        {"both trees",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"A.TXT", "BB.TXT"}},
         both},
        {"later entries see earlier ones",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"A.TXT", "BB.TXT"}, {"C.TXT", "A.TXT"}},
         both},
        {"into and out of a directory",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"DOCS\\D.TXT", "A.TXT"}, {"C.TXT", "DOCS\\D.TXT"}},
         both},
        {"same path on both sides",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"BB.TXT", "BB.TXT"}},
         both},
        {"raw 2352, record in the second directory sector", raw, {{"A.TXT", "BB.TXT"}}, both},
        {"no Joliet descriptor",
         Sample(TestImage().Primary().Terminator(), 0, false),
         {{"A.TXT", "BB.TXT"}},
         {Tree::Iso}},
        // No record of the other tree has the name's extent: it is hidden from that tree.
        {"name hidden from the Joliet tree",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"E.TXT", "BB.TXT"}},
         {Tree::Iso}},
        {"name hidden from the primary tree",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"F.TXT", "BB.TXT"}},
         {Tree::Joliet}},
        {"Joliet dropped, name only in the primary tree",
         Sample(TestImage().Primary().Joliet().Terminator()),
         {{"E.TXT", "BB.TXT"}},
         {Tree::Iso},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.Image);
        if (c.DropJoliet) Iso9660Layer.Descriptors.HasJoliet = Flag::No;
        Bytes expected = original_;
        std::string logLines;
        for (const auto& link : c.Links) {
            for (const Tree tree : c.Trees) ApplyModel(expected, c.Image, tree, link);
            logLines += "Link catalog name '" + link.Name + "' to file '" + link.Target + "'\n";
        }

        ASSERT_EQ(RunLinks(Body(c.Links)), ResultCode::Ok);
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(), "*** Make Links:\n\n" + logLines + "\n");
        const Bytes actual = ImageBytes();
        EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
    }
}

TEST_F(LinksTest, ReadingTheCatalogNameGivesTheFilesData) {
    Load(Sample(TestImage().Primary().Joliet().Terminator()));
    ASSERT_EQ(RunLinks("A.TXT = BB.TXT\nC.TXT = A.TXT\n"), ResultCode::Ok);
    for (const Tree tree : {Tree::Iso, Tree::Joliet}) {
        EXPECT_EQ(DataOf(tree, "A.TXT"), "bb");
        EXPECT_EQ(DataOf(tree, "C.TXT"), "bb");
        EXPECT_EQ(DataOf(tree, "BB.TXT"), "bb");
    }
}

// A file hidden from one tree gives its extent and length to the name in both.
TEST_F(LinksTest, AFileInOneTreeLendsItsDataToBoth) {
    for (const char* target : {"E.TXT", "F.TXT"}) {
        SCOPED_TRACE(target);
        Load(Sample(TestImage().Primary().Joliet().Terminator()));
        const std::string data =
            DataOf(std::string(target) == "E.TXT" ? Tree::Iso : Tree::Joliet, target);
        ASSERT_EQ(RunLinks(std::string("A.TXT = ") + target + "\n"), ResultCode::Ok) << console_;
        for (const Tree tree : {Tree::Iso, Tree::Joliet}) EXPECT_EQ(DataOf(tree, "A.TXT"), data);
    }
}

TEST_F(LinksTest, AMissingPathEndsTheSectionWithNothingOfItsEntryWritten) {
    struct Case {
        const char* Name;
        const char* Body;
        const char* Missing;        // as the message shows it
        std::vector<Link> Applied;  // entries before the failing one
        const char* LogLines;
    };
    const Case cases[] = {
        {"catalog name missing",
         "X.TXT = BB.TXT\n",
         "X.TXT",
         {},
         "Link catalog name 'X.TXT' to file 'BB.TXT'\n"},
        {"file missing, blanks around it",
         "  A.TXT   =   X.TXT  \n",
         "X.TXT",
         {},
         "Link catalog name 'A.TXT' to file 'X.TXT'\n"},
        {"no '='", "A.TXT\n", "", {}, "Link catalog name 'A.TXT' to file ''\n"},
        {"catalog name is a directory",
         "DOCS = BB.TXT\n",
         "DOCS",
         {},
         "Link catalog name 'DOCS' to file 'BB.TXT'\n"},
        {"file is a directory",
         "A.TXT = DOCS\n",
         "DOCS",
         {},
         "Link catalog name 'A.TXT' to file 'DOCS'\n"},
        {"earlier entries stay, later ones are not read",
         "A.TXT = BB.TXT\nX.TXT = BB.TXT\nC.TXT = BB.TXT\n",
         "X.TXT",
         {{"A.TXT", "BB.TXT"}},
         "Link catalog name 'A.TXT' to file 'BB.TXT'\nLink catalog name 'X.TXT' to file "
         "'BB.TXT'\n"},
    };
    const TestImage image = Sample(TestImage().Primary().Joliet().Terminator());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(image);
        Bytes expected = original_;
        for (const auto& link : c.Applied) {
            for (const Tree tree : {Tree::Joliet, Tree::Iso})
                ApplyModel(expected, image, tree, link);
        }
        EXPECT_EQ(RunLinks(c.Body), ResultCode::LinksSection);
        EXPECT_EQ(console_, std::string("Error: Can't find file ") + c.Missing + " in ISO image\n");
        EXPECT_EQ(LogText(), std::string("*** Make Links:\n\n") + c.LogLines)
            << "no closing empty line";
        const Bytes actual = ImageBytes();
        EXPECT_TRUE(actual == expected) << FirstDifference(actual, expected);
    }
}

TEST_F(LinksTest, AFailedWriteIsReported) {
    for (const bool joliet : {true, false}) {
        SCOPED_TRACE(joliet ? "Joliet record first" : "primary-tree record only");
        Load(Sample(TestImage().Primary().Joliet().Terminator()));
        if (!joliet) Iso9660Layer.Descriptors.HasJoliet = Flag::No;
        // Opened for reading only: the lookups work, the record cannot be written back.
        CloseFile(image_);
        image_ = OpenOrFail(ImagePath(), OpenMode::ReadBinary);
        EXPECT_EQ(RunLinks("A.TXT = BB.TXT\n"), ResultCode::UpdateFailed);
        EXPECT_EQ(console_, "");
        EXPECT_EQ(LogText(), "*** Make Links:\n\nLink catalog name 'A.TXT' to file 'BB.TXT'\n");
        EXPECT_TRUE(ImageBytes() == original_);
    }
}

// Entries the section refuses with its status, their image unchanged: a file over 4 GiB
// (a record per extent) on either side, and a path that names different files in the
// two trees.
TEST_F(LinksTest, RefusesFilesOfSeveralExtentsAndAmbiguousPaths) {
    const TestImage image =
        Sample(TestImage().Primary().Joliet().Terminator())
            .File("BIG.BIN", "one", {.ExtraFlags = MultiExtentFlag})
            .File("BIG.BIN", "two")
            .File("Long file.txt", "first", {.IsoName = TextBytes("LONG_FI0.TXT;1")})
            .File("long_fi0.txt", "second", {.IsoName = TextBytes("LONG_FI1.TXT;1")});
    const std::string several = "Error: Can't link file BIG.BIN: it is stored in several extents\n";
    const std::string ambiguous =
        "Error: Path LONG_FI0.TXT is ambiguous: it names different files in the ISO 9660 and the "
        "Joliet tree\n";
    struct Case {
        const char* Body;
        std::string Console;
    };
    const Case cases[] = {
        {"BIG.BIN = A.TXT\n", several},
        {"A.TXT = BIG.BIN\n", several},
        {"LONG_FI0.TXT = A.TXT\n", ambiguous},
        {"A.TXT = LONG_FI0.TXT\n", ambiguous},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Body);
        Load(image);
        EXPECT_EQ(RunLinks(c.Body), ResultCode::LinksSection);
        EXPECT_EQ(console_, c.Console);
        EXPECT_TRUE(ImageBytes() == original_);
    }
}

}  // namespace
}  // namespace varnokt::test
