// Images that genisoimage and xorriso mastered, edited by the program, then opened by
// every reader: each must show the edit and everything else as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "interop/Peers.h"

namespace varnokt::test {
namespace {

#define ORIGINAL_BOOT "-b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"

// Images without a boot record have no descriptor sector to spare.
const Mastering NoSpareImages[] = {
    {"GenisoimageJoliet", "genisoimage", "-J", true, false, false},
    {"Genisoimage", "genisoimage", "", false, false, false},
    {"XorrisoJoliet", "xorriso", "-J", true, false, false},
    {"Xorriso", "xorriso", "", false, false, false},
};
const Mastering BootableImages[] = {
    {"GenisoimageJolietBoot", "genisoimage", "-J " ORIGINAL_BOOT, true, true, false},
    {"GenisoimageBoot", "genisoimage", ORIGINAL_BOOT, false, true, false},
    {"GenisoimageUdfBoot", "genisoimage", "-J -udf " ORIGINAL_BOOT, true, true, true},
    {"XorrisoJolietBoot", "xorriso", "-J " ORIGINAL_BOOT, true, true, false},
    {"XorrisoBoot", "xorriso", ORIGINAL_BOOT, false, true, false},
};
const Mastering UdfImage{"GenisoimageUdf", "genisoimage", "-J -udf", true, false, true};

std::vector<Mastering> AllImages() {
    std::vector<Mastering> all(std::begin(NoSpareImages), std::end(NoSpareImages));
    all.insert(all.end(), std::begin(BootableImages), std::end(BootableImages));
    all.push_back(UdfImage);
    return all;
}

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string Padded(const std::string& text, std::size_t width) {
    return text + std::string(width - text.size(), ' ');
}

class EditedImage : public ::testing::TestWithParam<Mastering> {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
        VARNOKT_REQUIRE_READERS();
        MakeTree(dir_.File("tree"));
        const CommandRun master = Master(GetParam(), dir_.File("tree"), Image());
        ASSERT_EQ(master.Status, 0) << master.Output;
        original_ = ReadFileBytes(Image());
        // Each reader must first show the mastered tree: every file with its bytes, under
        // whatever names that reader gives them.
        std::vector<std::string> files;
        for (const auto& [path, bytes] : TreeFiles(dir_.File("tree"))) files.push_back(bytes);
        std::sort(files.begin(), files.end());
        for (const TreeReader& reader : Readers()) {
            SCOPED_TRACE(reader.Name);
            TreeView view = reader.Read(Image(), Work());
            std::vector<std::string> shown;
            for (const auto& [path, bytes] : view) {
                if (path != "BOOT/BOOT.CAT") shown.push_back(bytes);
            }
            std::sort(shown.begin(), shown.end());
            ASSERT_EQ(view.count("!failed"), 0u) << view["!failed"];
            ASSERT_TRUE(shown == files) << ViewDifference(view, {});
            before_.push_back(std::move(view));
        }
    }

    std::string Image() const { return dir_.File("image.iso"); }
    std::string Work() {
        const std::string work = dir_.File("work" + std::to_string(++works_));
        RunCommand("mkdir -p " + Quote(work));
        return work;
    }

    std::vector<TreeReader> Readers() const {
        std::vector<TreeReader> readers;
        for (const TreeReader& reader : TreeReaders()) {
            if (!reader.JolietOnly || GetParam().Joliet) readers.push_back(reader);
        }
        return readers;
    }

    ProgramRun Edit(const std::string& def) {
        WriteFileText(dir_.File("edit.def"), def);
        return RunProgram({Image(), dir_.File("edit.def"), dir_.File("edit.log")});
    }

    // Every reader's view now against its view of the mastered image, changed as the
    // edit should have changed it.
    void ExpectTrees(const std::function<void(TreeView&)>& change) {
        const auto readers = Readers();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            SCOPED_TRACE(readers[i].Name);
            TreeView expected = before_[i];
            change(expected);
            const TreeView now = readers[i].Read(Image(), Work());
            EXPECT_EQ(ViewDifference(now, expected), "");
        }
    }

    TempDir dir_;
    Bytes original_;
    std::vector<TreeView> before_;
    int works_ = 0;
};

class AnyImage : public EditedImage {};
class BootableImage : public EditedImage {};
class NoSpareImage : public EditedImage {};

std::string ParamName(const ::testing::TestParamInfo<Mastering>& info) {
    return info.param.Name;
}

TEST_P(AnyImage, IdentificationReadsBackInBothDescriptors) {
    const std::string before = RunCommand("xorriso -indev " + Quote(Image()) + " -pvd_info").Output;
    const std::string pycdlibBefore = Pycdlib("pvd", Image(), Work()).Output;
    const std::string volumeSet = Cp866("НАБОР ТОМОВ");
    const ProgramRun run = Edit(
        "[Identification]\nSystemID = VARNOKT SYSTEM\nVolumeLabel = NEW_LABEL\n"
        "VolumeSetName = " + volumeSet + "\nPublisherName = THE PUBLISHER\n"
        "PreparerName = THE PREPARER\nApplicationName = THE APPLICATION\n"
        "CopyrightFile = COPYRIGH.TXT\nAbstractFile = ABSTRACT.TXT\nBibliographicFile = BIBLIO.TXT\n"
        "CreationDate = 2025010203040506\nEffectiveDate = 2030123123595999\n"
        "ExpirationDate = 2040060708091011\n");
    ASSERT_EQ(run.Status, 0) << run.Console;

    const std::string isoinfo = RunCommand("isoinfo -d -i " + Quote(Image())).Output;
    for (const std::string& line : std::vector<std::string>{"System id: VARNOKT SYSTEM\n", "Volume id: NEW_LABEL\n", "Volume set id: " + volumeSet + "\n",
          std::string("Publisher id: THE PUBLISHER\n"), std::string("Data preparer id: THE PREPARER\n"),
          std::string("Application id: THE APPLICATION\n"),
          std::string("Copyright File id: COPYRIGH.TXT\n"),
          std::string("Abstract File id: ABSTRACT.TXT\n"),
          std::string("Bibliographic File id: BIBLIO.TXT\n")}) {
        EXPECT_NE(isoinfo.find(line), std::string::npos) << "isoinfo -d lacks " << line << isoinfo;
    }

    const std::string xorriso = RunCommand("xorriso -indev " + Quote(Image()) + " -pvd_info").Output;
    for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
             {"Volume Id    : ", "NEW_LABEL"},
             {"Publisher Id : ", "THE PUBLISHER"},
             {"Preparer Id  : ", "THE PREPARER"},
             {"App Id       : ", "THE APPLICATION"},
             {"System Id    : ", "VARNOKT SYSTEM"},
             {"CopyrightFile: ", "COPYRIGH.TXT"},
             {"Abstract File: ", "ABSTRACT.TXT"},
             {"Biblio File  : ", "BIBLIO.TXT"},
             {"Creation Time: ", "2025010203040506"},
             {"Expir. Time  : ", "2040060708091011"},
             {"Eff. Time    : ", "2030123123595999"},
             // The date that the definition file leaves alone keeps its time zone.
             {"Modif. Time  : ", LineAfter(before, "Modif. Time  : ")},
             {"Mo. Time Zone: ", LineAfter(before, "Mo. Time Zone: ")},
         }) {
        EXPECT_EQ(LineAfter(xorriso, label), value) << "xorriso -pvd_info " << label;
    }
    // xorriso names a time zone only when it is not Greenwich's.
    EXPECT_EQ(xorriso.find("Cr. Time Zone"), std::string::npos) << xorriso;
    EXPECT_EQ(xorriso.find("Ef. Time Zone"), std::string::npos) << xorriso;

    const CommandRun primary = Pycdlib("pvd", Image(), Work());
    ASSERT_EQ(primary.Status, 0) << primary.Output;
    for (const std::string& line : std::vector<std::string>{"V system=" + Hex(Padded("VARNOKT SYSTEM", 32)), "V volume=" + Hex(Padded("NEW_LABEL", 32)),
          "V volumeset=" + Hex(Padded(volumeSet, 128)),
          "V publisher=" + Hex(Padded("THE PUBLISHER", 128)),
          "V preparer=" + Hex(Padded("THE PREPARER", 128)),
          "V application=" + Hex(Padded("THE APPLICATION", 128)),
          "V copyright=" + Hex(Padded("COPYRIGH.TXT", 37)),
          "D creation=2025010203040506 0", "D expiration=2040060708091011 0",
          "D effective=2030123123595999 0",
          "D modification=" + LineAfter(pycdlibBefore, "D modification=")}) {
        EXPECT_NE(primary.Output.find(line + "\n"), std::string::npos)
            << "pycdlib primary lacks " << line << "\n" << primary.Output;
    }
    // genisoimage dates its volume in the local zone (xorriso always at Greenwich), so
    // there a creation date keeping the mastered offset would show.
    if (std::string(GetParam().Tool) == "genisoimage") {
        EXPECT_EQ(LineAfter(before, "Cr. Time Zone: "), "+03:00");
    }
    if (GetParam().Joliet) {
        const CommandRun joliet = Pycdlib("joliet", Image(), Work());
        ASSERT_EQ(joliet.Status, 0) << joliet.Output;
        for (const std::string& line : std::vector<std::string>{"V system=VARNOKT SYSTEM", "V volume=NEW_LABEL", "V volumeset=НАБОР ТОМОВ",
              "V publisher=THE PUBLISHER", "V preparer=THE PREPARER", "V application=THE APPLICATION",
              "V copyright=COPYRIGH.TXT", "V abstract=ABSTRACT.TXT", "V biblio=BIBLIO.TXT",
              "D creation=2025010203040506 0", "D expiration=2040060708091011 0",
              "D effective=2030123123595999 0"}) {
            EXPECT_NE(joliet.Output.find(line + "\n"), std::string::npos)
                << "pycdlib Joliet lacks " << line << "\n" << joliet.Output;
        }
    }

    const std::string libcdio = RunCommand("iso-info --no-header -i " + Quote(Image())).Output;
    EXPECT_EQ(LineAfter(libcdio, "Volume      : "), "NEW_LABEL") << libcdio;
    EXPECT_EQ(LineAfter(libcdio, "System      : "), "VARNOKT SYSTEM") << libcdio;
    EXPECT_EQ(LineAfter(libcdio, "Application : "), "THE APPLICATION") << libcdio;
    ExpectTrees([](TreeView&) {});
}

TEST_P(AnyImage, LinkedNamesExtractToTheTargetsBytes) {
    // The second entry lies in a later sector of MANY; the third sees the second.
    const ProgramRun run = Edit(
        "[Links]\nA.TXT = B.TXT\nMANY\\FILE55.TXT = DOCS\\GUIDE.TXT\n"
        "MANY\\FILE01.TXT = MANY\\FILE55.TXT\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    ExpectTrees([](TreeView& view) {
        view["A.TXT"] = view["B.TXT"];
        view["MANY/FILE55.TXT"] = view["DOCS/GUIDE.TXT"];
        view["MANY/FILE01.TXT"] = view["DOCS/GUIDE.TXT"];
    });
}

TEST_P(AnyImage, RemovedFilesAreGoneFromBothTrees) {
    // FILE50 and FILE51 share a later sector of MANY; FILE00 is in its first.
    const ProgramRun run = Edit(
        "[Remove]\nA.TXT\nDOCS\\GUIDE.TXT\nMANY\\FILE50.TXT\nMANY\\FILE51.TXT\n"
        "MANY\\FILE00.TXT\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    ExpectTrees([](TreeView& view) {
        for (const char* gone :
             {"A.TXT", "DOCS/GUIDE.TXT", "MANY/FILE50.TXT", "MANY/FILE51.TXT", "MANY/FILE00.TXT"}) {
            view.erase(gone);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Mastered, AnyImage, ::testing::ValuesIn(AllImages()), ParamName);

}  // namespace
}  // namespace varnokt::test
