// A grub-mkrescue image whose grub.cfg gets new content in place: SeaBIOS and OVMF boot it
// to the new menu, which GRUB reads from the image's tree, as a CD.

#include <gtest/gtest.h>

#include <string>

#include "interop/Qemu.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

// The size is a minimum: whole comment lines of 33 bytes are added until it is reached, so the
// text can run up to 32 bytes over. With size 0 nothing is added.
std::string GrubConfig(const std::string& marker, std::size_t size) {
    std::string text = "serial --unit=0 --speed=115200\nterminal_output serial console\necho \"" +
                       marker + "\"\nhalt\n";
    while (text.size() < size) text += "# a longer menu than the new one\n";
    return text;
}

TEST(GrubRescueImage, BootsToTheReplacedMenu) {
    VARNOKT_REQUIRE_EFI_TOOLS();
    VARNOKT_REQUIRE_TOOL("grub-mkrescue", "grub-common");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    if (!FileExists("/usr/lib/grub/i386-pc/cdboot.img") ||
        !FileExists("/usr/lib/grub/x86_64-efi/kernel.img")) {
        if (ToolsRequired()) FAIL() << "GRUB's images are missing";
        GTEST_SKIP() << "GRUB's images are missing: apt-get install grub-pc-bin grub-efi-amd64-bin";
    }
    TempDir dir;
    const std::string image = dir.File("rescue.iso");
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir.File("tree/boot/grub"))).Status, 0);
    WriteFileText(dir.File("tree/boot/grub/grub.cfg"), GrubConfig("VARNOKT BOOT: old menu", 3000));
    const CommandRun master = RunCommand("LC_ALL=C.UTF-8 grub-mkrescue -o " + Quote(image) + " " +
                                         Quote(dir.File("tree")));
    ASSERT_EQ(master.Status, 0) << master.Output;

    WriteFileText(dir.File("grub.cfg"), GrubConfig("VARNOKT BOOT: replaced menu", 0));
    WriteFileText(dir.File("menu.def"), "[Replace]\n\\boot\\grub\\grub.cfg = grub.cfg\n");
    const ProgramRun run = RunProgram({image, dir.File("menu.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    // Its HFS+ volume shares the file data and is not edited: said once, nothing else.
    const std::string hfs =
        "*** Warning: The image also carries an HFS+ volume for Macs, which is "
        "not edited: it does not show this run's changes to files\n";
    const std::size_t warning = run.Console.find("Warning");
    EXPECT_EQ(run.Console.find(hfs), warning - 4) << run.Console;
    EXPECT_EQ(run.Console.find("Warning", warning + 1), std::string::npos) << run.Console;

    for (const BootFirmware firmware : {BootFirmware::SeaBios, BootFirmware::Ovmf}) {
        SCOPED_TRACE(Name(firmware));
        const CommandRun boot = BootInQemu({firmware, BootMedium::Cd}, image, dir.Path());
        EXPECT_NE(boot.Output.find("VARNOKT BOOT: replaced menu"), std::string::npos)
            << boot.Output;
        EXPECT_EQ(boot.Output.find("VARNOKT BOOT: old menu"), std::string::npos) << boot.Output;
    }
}

}  // namespace
}  // namespace varnokt::test
