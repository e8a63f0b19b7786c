// A grub-mkrescue image that gets an answer file added and a grub.cfg three sectors
// longer, which moves into the padding the image ends with: SeaBIOS and OVMF boot to the
// new menu, whose GRUB prints the added file from the image's tree, and the kernel's
// isofs reads both byte for byte and every other file as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "interop/Kernel.h"
#include "interop/Peers.h"
#include "interop/Qemu.h"
#include "support/TempFiles.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

std::string GrubConfig(const std::string& marker, const std::string& extra, std::size_t size) {
    std::string text = "serial --unit=0 --speed=115200\nterminal_output serial console\necho \"" +
                       marker + "\"\n" + extra + "halt\n";
    while (text.size() < size) text += "# a longer menu than the old one\n";
    return text;
}

std::size_t Count(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

// xorriso's Rock Ridge view of the image, in the kernel view's names.
std::map<std::string, std::string> XorrisoFiles(const std::string& image, const std::string& out) {
    const CommandRun run = RunCommand("xorriso -osirrox on -indev " + Quote(image) +
                                      " -extract / " + Quote(out) + " 2>&1");
    EXPECT_EQ(run.Status, 0) << run.Output;
    RunCommand("chmod -R u+rwx " + Quote(out));
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), out).string()] = ReadFileText(entry.path());
    }
    return Normalised(files);
}

TEST(GrubRescueImage, BootsToTheMovedMenuThatReadsTheAddedFile) {
    VARNOKT_REQUIRE_EFI_TOOLS();
    VARNOKT_REQUIRE_TOOL("grub-mkrescue", "grub-common");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    if (!FileExists("/usr/lib/grub/i386-pc/cdboot.img") ||
        !FileExists("/usr/lib/grub/x86_64-efi/kernel.img")) {
        if (ToolsRequired()) FAIL() << "GRUB's images are missing";
        GTEST_SKIP() << "GRUB's images are missing: apt-get install grub-pc-bin grub-efi-amd64-bin";
    }
    VARNOKT_REQUIRE_KERNEL();
    TempDir dir;
    const std::string image = dir.File("rescue.iso");
    const std::string oldMenu = GrubConfig("VARNOKT BOOT: old menu", "", 0);
    fs::create_directories(dir.File("tree/boot/grub"));
    WriteFileText(dir.File("tree/boot/grub/grub.cfg"), oldMenu);
    const CommandRun master = RunCommand("LC_ALL=C.UTF-8 grub-mkrescue -o " + Quote(image) + " " +
                                         Quote(dir.File("tree")));
    ASSERT_EQ(master.Status, 0) << master.Output;
    const auto size = fs::file_size(image);
    std::map<std::string, std::string> expected = XorrisoFiles(image, dir.File("before"));
    ASSERT_EQ(expected.at("BOOT/GRUB/GRUB.CFG"), oldMenu);

    // The old menu has one sector; the new one needs four.
    const std::string answers = "VARNOKT KS: lang en_US\nkeyboard us\nrootpw --lock\n";
    const std::string newMenu =
        GrubConfig("VARNOKT BOOT: new menu", "cat /ks.cfg\n", 3 * 2048 + 100);
    WriteFileText(dir.File("ks.cfg"), answers);
    WriteFileText(dir.File("grub.cfg"), newMenu);
    WriteFileText(dir.File("edit.def"),
                  "[Replace]\n\\boot\\grub\\grub.cfg = grub.cfg\n[Add]\n\\ks.cfg = ks.cfg\n");
    const ProgramRun run = RunProgram({image, dir.File("edit.def"), dir.File("edit.log")});
    ASSERT_EQ(run.Status, 0) << run.Console << ReadFileText(dir.File("edit.log"));
    EXPECT_EQ(Count(run.Console, "Warning"), 1u) << run.Console;
    EXPECT_NE(run.Console.find("*** Warning: The image also carries an HFS+ volume for Macs, which "
                               "is not edited: it does not show this run's changes to files"),
              std::string::npos)
        << run.Console;
    EXPECT_EQ(fs::file_size(image), size);

    for (const BootFirmware firmware : {BootFirmware::SeaBios, BootFirmware::Ovmf}) {
        SCOPED_TRACE(Name(firmware));
        const CommandRun boot = BootInQemu({firmware, BootMedium::Cd}, image, dir.Path());
        EXPECT_NE(boot.Output.find("VARNOKT BOOT: new menu"), std::string::npos) << boot.Output;
        EXPECT_EQ(boot.Output.find("VARNOKT BOOT: old menu"), std::string::npos) << boot.Output;
        // OVMF's console doubles every character it echoes to the serial line.
        EXPECT_TRUE(boot.Output.find("VARNOKT KS: lang en_US") != std::string::npos ||
                    boot.Output.find("VVAARRNNOOKKTT  KKSS::") != std::string::npos)
            << boot.Output;
    }

    expected["KS.CFG"] = answers;
    expected["BOOT/GRUB/GRUB.CFG"] = newMenu;
    const KernelView read = ReadWithKernel(image, "iso9660", "", dir.Path());
    ASSERT_TRUE(read.Mounted) << read.Console;
    EXPECT_EQ(ViewDifference(Normalised(read.Files), expected), "") << read.Messages;
}

}  // namespace
}  // namespace varnokt::test
