// Descriptor sets that real tools write beyond primary, Joliet and terminator: images
// grown by a second session, which keep the first session's descriptors behind the new
// terminator, and ISO 9660:1999 images with their enhanced descriptor. Every edit must
// read back in isoinfo and xorriso, and the descriptors the program does not edit must
// stay as they were.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

constexpr std::size_t Sector = 2048;

// A placeholder boot image gives the set a spare sector and the image a catalog file.
#define PLACEHOLDER_BOOT "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"

std::string SectorOf(const Bytes& image, std::size_t n) {
    if ((n + 1) * Sector > image.size()) return {};
    return std::string(image.begin() + static_cast<std::ptrdiff_t>(n * Sector),
                       image.begin() + static_cast<std::ptrdiff_t>((n + 1) * Sector));
}

// Type and version of each descriptor sector from 16 on ("1.1 2.2 255.1"), as far as
// sectors begin with the standard identifier.
std::string SetLayout(const Bytes& image) {
    std::string layout;
    for (std::size_t n = 16;; ++n) {
        const std::string s = SectorOf(image, n);
        if (s.size() != Sector || s.compare(1, 5, "CD001") != 0) return layout;
        layout += (layout.empty() ? "" : " ") + std::to_string(static_cast<unsigned char>(s[0])) +
                  "." + std::to_string(static_cast<unsigned char>(s[6]));
    }
}

bool InSet(const Bytes& image, const std::string& descriptor) {
    for (std::size_t n = 16; n < 16 + 8; ++n) {
        if (SectorOf(image, n) == descriptor) return true;
    }
    return false;
}

class DescriptorSetImage : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
        const std::string tree = Tree();
        ASSERT_EQ(
            RunCommand("mkdir -p " + Quote(tree + "/DOCS") + " " + Quote(tree + "/BOOT") +
                       " && printf 'read me\\n' > " + Quote(tree + "/README.TXT") +
                       " && printf 'a guide, longer\\n' > " + Quote(tree + "/DOCS/GUIDE.TXT") +
                       " && head -c 2048 /dev/zero > " + Quote(tree + "/BOOT/PLACE.IMG") +
                       " && printf 'added later\\n' > " + Quote(dir_.File("added.txt")) +
                       " && head -c 2048 /dev/zero > " + Quote(dir_.File("cat.bin")))
                .Status,
            0);
    }

    std::string Tree() const { return dir_.File("tree"); }
    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }

    void Run(const std::string& command) {
        const CommandRun run = RunCommand(command);
        ASSERT_EQ(run.Status, 0) << command << "\n" << run.Output;
    }

    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    // The readers of the ISO 9660 tree, and those of the Joliet tree where it is kept.
    std::vector<TreeReader> Readers(bool joliet) const {
        std::vector<TreeReader> readers;
        for (const TreeReader& reader : TreeReaders()) {
            const std::string tool = reader.Tool;
            if ((tool == "xorriso" || tool == "isoinfo") && (joliet || !reader.JolietOnly)) {
                readers.push_back(reader);
            }
        }
        return readers;
    }
    std::vector<TreeView> Views(const std::vector<TreeReader>& readers) {
        std::vector<TreeView> views;
        for (const TreeReader& reader : readers) views.push_back(reader.Read(Image(), Work()));
        return views;
    }
    // Each reader's view now is its view before, changed as the edit should change it;
    // a boot catalog file that [Bootable] rewrote is left out.
    void ExpectViews(const std::vector<TreeReader>& readers, const std::vector<TreeView>& before,
                     const std::function<void(TreeView&)>& change,
                     const std::string& catalog = "") {
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            ASSERT_EQ(before[i].count("!failed"), 0u) << before[i].at("!failed");
            TreeView expected = before[i];
            change(expected);
            TreeView now = readers[i].Read(Image(), Work());
            expected.erase(catalog);
            now.erase(catalog);
            EXPECT_EQ(ViewDifference(now, expected), "");
        }
    }
    std::string VolumeId(const std::string& options) {
        return LineAfter(RunCommand("isoinfo -d " + options + " -i " + Quote(Image())).Output,
                         "Volume id: ");
    }

    TempDir dir_;
    int works_ = 0;
};

// xorriso grows an image of primary, boot record, Joliet and terminator by writing the
// new session's set over sectors 16 on. Without Joliet it is primary and terminator, and
// the first session's Joliet descriptor and terminator stay behind it: they are no part
// of the set. With Joliet it is primary, Joliet and two terminators: the second is room
// for a boot record.
TEST_F(DescriptorSetImage, GrownImagesEndAtTheirTerminators) {
    const struct {
        const char* Name;
        const char* Grow;
        std::string Layout;
        bool Joliet;
    } cases[] = {
        {"grown without Joliet", "", "1.1 255.1 2.1 255.1", false},
        {"grown with Joliet", "-joliet on", "1.1 2.1 255.1 255.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Run(std::string(MasteringZone) + " genisoimage -quiet -J " PLACEHOLDER_BOOT " -o " +
            Quote(Image()) + " " + Quote(Tree()));
        Run("xorriso -dev " + Quote(Image()) + " " + c.Grow + " -map " +
            Quote(dir_.File("added.txt")) + " /NEW/ADDED.TXT -map " + Quote(dir_.File("cat.bin")) +
            " /BOOT/CAT.BIN -commit");
        const Bytes grown = ReadFileBytes(Image());
        ASSERT_EQ(SetLayout(grown), c.Layout);
        const auto readers = Readers(c.Joliet);
        const auto before = Views(readers);

        const ProgramRun run =
            Edit("[Identification]\nVolumeLabel = GROWN\n[Remove]\nNEW\\ADDED.TXT\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        EXPECT_EQ(VolumeId(""), "GROWN");
        const Bytes edited = ReadFileBytes(Image());
        if (c.Joliet) {
            EXPECT_EQ(VolumeId("-J"), "GROWN");
        } else {
            // The first session's descriptors behind the set are left as they were.
            EXPECT_EQ(SectorOf(edited, 18), SectorOf(grown, 18));
            EXPECT_EQ(SectorOf(edited, 19), SectorOf(grown, 19));
            EXPECT_EQ(SetLayout(edited), c.Layout);
        }
        ExpectViews(readers, before, [](TreeView& view) { view.erase("NEW/ADDED.TXT"); });
        if (!c.Joliet) continue;

        // The spare terminator's sector takes a new boot record: primary, boot record,
        // Joliet, terminator.
        const ProgramRun boot = Edit(
            "[Bootable]\nBootCatalogFileName = \\BOOT\\CAT.BIN\nDefaultBootEntry = "
            "\\BOOT\\PLACE.IMG\n");
        ASSERT_EQ(boot.Status, 0) << boot.Console;
        EXPECT_EQ(SetLayout(ReadFileBytes(Image())), "1.1 0.1 2.1 255.1");
        const std::string isoinfo = RunCommand("isoinfo -d -i " + Quote(Image())).Output;
        EXPECT_NE(isoinfo.find("El Torito VD version 1 found, boot catalog is in sector " +
                               std::to_string(FileSector(Image(), "/BOOT/CAT.BIN"))),
                  std::string::npos)
            << isoinfo;
        EXPECT_EQ(VolumeId("-J"), "GROWN");
        ExpectViews(
            readers, before, [](TreeView& view) { view.erase("NEW/ADDED.TXT"); }, "BOOT/CAT.BIN");
    }
}

// ISO 9660:1999 images have an enhanced descriptor (type 2, version 2): genisoimage puts
// it into sector 17, where the geometry scan finds its signature, and xorriso puts it
// behind the Joliet descriptor. It is kept as read, in its own sector.
TEST_F(DescriptorSetImage, Iso9660Level4ImagesAreEditedAsPlainImages) {
    const struct {
        const char* Name;
        std::string Master;
        bool Boot;
    } cases[] = {
        {"genisoimage -iso-level 4",
         "genisoimage -quiet -iso-level 4 -J " PLACEHOLDER_BOOT " -o " + Quote(Image()) + " " +
             Quote(Tree()),
         true},
        {"xorriso -as mkisofs -iso-level 4",
         "xorriso -as mkisofs -quiet -iso-level 4 -J " PLACEHOLDER_BOOT " -o " + Quote(Image()) +
             " " + Quote(Tree()),
         true},
        {"xorriso -compliance iso_9660_1999",
         "xorriso -outdev " + Quote(Image()) + " -compliance iso_9660_1999 -joliet on -map " +
             Quote(Tree()) + " / -commit",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        RunCommand("rm -f " + Quote(Image()));
        Run(std::string(MasteringZone) + " " + c.Master);
        const Bytes mastered = ReadFileBytes(Image());
        std::string enhanced;
        for (std::size_t n = 17; n < 21 && enhanced.empty(); ++n) {
            const std::string s = SectorOf(mastered, n);
            if (s[0] == 2 && s[6] == 2) enhanced = s;
        }
        ASSERT_FALSE(enhanced.empty()) << SetLayout(mastered);
        const auto readers = Readers(true);
        const auto before = Views(readers);

        const ProgramRun run = Edit(
            "[Identification]\nVolumeLabel = LEVEL_FOUR\n[Links]\nREADME.TXT = DOCS\\GUIDE.TXT\n"
            "[Remove]\nDOCS\\GUIDE.TXT\n");
        ASSERT_EQ(run.Status, 0) << run.Console;
        // Plain 2048-byte sectors: no Mode 1 question.
        EXPECT_EQ(run.Console.find("[Y/N]"), std::string::npos) << run.Console;
        EXPECT_NE(ReadFileText(dir_.File("edit.log"))
                      .find("*** ISO volume descriptors found at offset 00008000h (2048 "
                            "bytes/sector)"),
                  std::string::npos);
        EXPECT_EQ(VolumeId(""), "LEVEL_FOUR");
        EXPECT_EQ(VolumeId("-J"), "LEVEL_FOUR");
        EXPECT_TRUE(InSet(ReadFileBytes(Image()), enhanced)) << "the enhanced descriptor is kept";
        const auto linkedAndRemoved = [](TreeView& view) {
            view["README.TXT"] = view["DOCS/GUIDE.TXT"];
            view.erase("DOCS/GUIDE.TXT");
        };
        ExpectViews(readers, before, linkedAndRemoved);
        if (!c.Boot) continue;

        const ProgramRun boot = Edit(
            "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = "
            "\\BOOT\\PLACE.IMG\n");
        ASSERT_EQ(boot.Status, 0) << boot.Console;
        const Bytes booted = ReadFileBytes(Image());
        EXPECT_EQ(SectorOf(booted, 17)[0], 0) << SetLayout(booted);
        EXPECT_TRUE(InSet(booted, enhanced));
        EXPECT_NE(RunCommand("isoinfo -d -i " + Quote(Image())).Output.find("El Torito VD"),
                  std::string::npos);
        EXPECT_EQ(VolumeId("-J"), "LEVEL_FOUR");
        ExpectViews(readers, before, linkedAndRemoved, "BOOT/BOOT.CAT");
    }
}

}  // namespace
}  // namespace varnokt::test
