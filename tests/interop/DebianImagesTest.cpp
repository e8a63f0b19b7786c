// Images that Debian ships, edited as users edit installer images: an answer file added
// and the boot menu replaced by a longer one, which moves. Every reader extracts both
// byte for byte and every other file as it saw it before, and the image keeps its size;
// the edited GRUB rescue CD still boots under SeaBIOS, to the moved menu.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "interop/Peers.h"
#include "interop/Qemu.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

struct DebianImage {
    const char* Name;
    const char* Path;
    const char* Package;
    bool Joliet;
    const char* Menu;  // the file replaced, as the DEF file names it
    bool Grub;         // a BIOS El Torito GRUB, booted after the edit
};
void PrintTo(const DebianImage& image, std::ostream* out) {
    *out << image.Name;
}

const DebianImage Images[] = {
    {"Ipxe", "/usr/lib/ipxe/ipxe.iso", "ipxe", true, "\\isolinux.cfg", false},
    {"GrubRescue", "/usr/lib/grub-rescue/grub-rescue-cdrom.iso", "grub-rescue-pc", false,
     "\\boot\\grub\\grub.cfg", true},
};

class DebianImagesTest : public ::testing::TestWithParam<DebianImage> {};

std::string ParamName(const ::testing::TestParamInfo<DebianImage>& info) {
    return info.param.Name;
}

const std::string Answers = TextPattern("VARNOKT KS: lang en_US keyboard us", 3000);

// Three sectors, where both menus have one.
std::string NewMenu(const DebianImage& image) {
    const std::string head = image.Grub ? "serial --unit=0 --speed=115200\n"
                                          "terminal_output serial console\n"
                                          "echo \"VARNOKT BOOT: moved menu\"\n"
                                          "cat /ks.cfg\n"
                                          "halt\n"
                                        : "SAY VARNOKT BOOT: moved menu\nTIMEOUT 0\n"
                                          "DEFAULT ipxe.lkrn\nLABEL ipxe.lkrn\n KERNEL ipxe.krn\n";
    return head + TextPattern("# a longer menu", 5000);
}

TEST_P(DebianImagesTest, ReadersExtractTheAddedAndTheMovedFile) {
    const DebianImage& debian = GetParam();
    if (!FileExists(debian.Path)) {
        if (ToolsRequired()) FAIL() << debian.Path << " is missing";
        GTEST_SKIP() << debian.Path << " is missing: apt-get install " << debian.Package;
    }
    VARNOKT_REQUIRE_READERS();
    TempDir dir;
    const std::string image = dir.File("image.iso");
    WriteFileBytes(image, ReadFileBytes(debian.Path));
    const auto size = fs::file_size(image);
    // Every Debian image carries Rock Ridge: its readers are asked too.
    const Mastering mastering{debian.Name, "", "-R", debian.Joliet, true, false};
    const std::vector<TreeReader> readers = ReadersFor(mastering);
    int works = 0;
    const auto work = [&] {
        const std::string path = dir.File("work" + std::to_string(++works));
        fs::create_directories(path);
        return path;
    };
    std::vector<TreeView> before;
    for (const TreeReader& reader : readers) before.push_back(reader.Read(image, work()));

    const std::string menu = NewMenu(debian);
    WriteFileText(dir.File("ks.cfg"), Answers);
    WriteFileText(dir.File("menu.cfg"), menu);
    WriteFileText(dir.File("edit.def"), "[Replace]\n" + std::string(debian.Menu) +
                                            " = menu.cfg\n[Add]\n\\ks.cfg = ks.cfg\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def"), dir.File("edit.log")});
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir.File("edit.log"));
    EXPECT_EQ(fs::file_size(image), size);

    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].Name);
        TreeView expected = before[i];
        ASSERT_EQ(expected.count("!failed"), 0u) << expected["!failed"];
        ASSERT_EQ(expected.count(ViewKey(debian.Menu)), 1u);
        expected[ViewKey(debian.Menu)] = menu;
        expected["KS.CFG"] = Answers;
        EXPECT_EQ(ViewDifference(readers[i].Read(image, work()), expected), "");
    }

    if (!debian.Grub) return;
    VARNOKT_REQUIRE_TOOL("qemu-system-x86_64", "qemu-system-x86");
    const CommandRun boot = BootInQemu({BootFirmware::SeaBios, BootMedium::Cd}, image, dir.Path());
    EXPECT_NE(boot.Output.find("VARNOKT BOOT: moved menu"), std::string::npos) << boot.Output;
    EXPECT_NE(boot.Output.find("VARNOKT KS: lang en_US"), std::string::npos) << boot.Output;
}

INSTANTIATE_TEST_SUITE_P(Packages, DebianImagesTest, ::testing::ValuesIn(Images), ParamName);

}  // namespace
}  // namespace varnokt::test
