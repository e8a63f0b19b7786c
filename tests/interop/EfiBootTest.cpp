// UEFI firmware (OVMF) and SeaBIOS boot what the program's catalog names in a BIOS + UEFI
// hybrid mastered by xorriso, as a CD and as a hard disk; GRUB's rescue image, whose boot
// info table was wiped, boots again once the program has written the table back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop/Peers.h"
#include "interop/Qemu.h"

namespace varnokt::test {
namespace {

constexpr const char* DecoyMarker = "VARNOKT BOOT: decoy";
constexpr const char* BiosMarker = "VARNOKT BOOT: bios";
constexpr const char* MbrMarker = "VARNOKT BOOT: mbr";
constexpr const char* KeptMarker = "VARNOKT BOOT: efi kept";
constexpr const char* NewMarker = "VARNOKT BOOT: efi new";

bool Shows(const CommandRun& boot, const std::string& marker) {
    return boot.Output.find(marker + "\r\n") != std::string::npos;
}

std::string ElToritoReport(const std::string& image) {
    return RunCommand("xorriso -indev " + Quote(image) + " -report_el_torito plain").Output;
}

// Mastered with a BIOS decoy as the default entry, the EFI image KEPT.EFI in an EFI
// section and a master boot record of its own; NEW.EFI and BIOS.IMG are plain files.
class EfiHybrid : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_EFI_TOOLS();
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        VARNOKT_REQUIRE_TOOL("dumpet", "dumpet");
        const std::string tree = dir_.File("tree");
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(tree + "/BOOT")).Status, 0);
        for (const auto& [path, source] :
             {std::pair<std::string, std::string>{"tree/BOOT/DECOY.IMG", BiosProgram(DecoyMarker)},
              {"tree/BOOT/BIOS.IMG", BiosProgram(BiosMarker)},
              {"mbr.bin", BiosProgram(MbrMarker, 512)},
              {"kept.efi", EfiProgram(KeptMarker)},
              {"new.efi", EfiProgram(NewMarker)}}) {
            const CommandRun nasm = Assemble(source, dir_.File(path));
            ASSERT_EQ(nasm.Status, 0) << nasm.Output;
        }
        for (const auto& [program, image] :
             {std::pair<std::string, std::string>{"kept.efi", "KEPT.EFI"},
              {"new.efi", "NEW.EFI"}}) {
            const CommandRun fat = MakeEfiSystemImage(dir_.File(program), tree + "/BOOT/" + image);
            ASSERT_EQ(fat.Status, 0) << fat.Output;
        }
        const CommandRun master =
            RunCommand("xorriso -as mkisofs -quiet -J -G " + Quote(dir_.File("mbr.bin")) +
                       " -b BOOT/DECOY.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"
                       " -eltorito-alt-boot -e BOOT/KEPT.EFI -no-emul-boot -o " +
                       Quote(Image()) + " " + Quote(tree));
        ASSERT_EQ(master.Status, 0) << master.Output;
        bios_ = FileSector(Image(), "/BOOT/BIOS.IMG");
        kept_ = FileSector(Image(), "/BOOT/KEPT.EFI");
        new_ = FileSector(Image(), "/BOOT/NEW.EFI");
    }

    std::string Image() const { return dir_.File("hybrid.iso"); }

    void Edit(const std::string& keys) {
        WriteFileText(dir_.File("boot.def"),
                      "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n"
                      "DefaultBootEntry = \\BOOT\\BIOS.IMG\n" +
                          keys);
        const ProgramRun run = RunProgram({Image(), dir_.File("boot.def"), dir_.File("boot.log")});
        ASSERT_EQ(run.Status, 0) << run.Console;
    }

    CommandRun Boot(BootFirmware firmware, BootMedium medium, int seconds = 120) {
        return BootInQemu({firmware, medium, seconds}, Image(), dir_.Path());
    }

    // Every firmware and medium shows its marker, and nothing else.
    void ExpectBoots(const std::string& efiMarker) {
        struct Expected {
            BootFirmware Firmware;
            BootMedium Medium;
            std::string Marker;
        };
        const Expected boots[] = {{BootFirmware::SeaBios, BootMedium::Cd, BiosMarker},
                                  {BootFirmware::SeaBios, BootMedium::Disk, MbrMarker},
                                  {BootFirmware::Ovmf, BootMedium::Cd, efiMarker},
                                  {BootFirmware::Ovmf, BootMedium::Disk, efiMarker}};
        for (const auto& boot : boots) {
            SCOPED_TRACE(std::string(Name(boot.Firmware)) + " from a " + Name(boot.Medium));
            const CommandRun run = Boot(boot.Firmware, boot.Medium);
            EXPECT_EQ(run.Status, DebugExitStatus) << run.Output;
            EXPECT_TRUE(Shows(run, boot.Marker)) << run.Output;
            EXPECT_EQ(run.Output.find(DecoyMarker), std::string::npos) << run.Output;
        }
    }

    std::string Entry(int n, const char* platform, unsigned count, std::uint32_t sector) const {
        return std::to_string(n) + " " + platform + " y none 0x0000 0x00 " + std::to_string(count) +
               " " + std::to_string(sector);
    }

    TempDir dir_;
    std::uint32_t bios_ = 0, kept_ = 0, new_ = 0;
};

TEST_F(EfiHybrid, EfiBootEntryBootsUnderUefiAndBiosAlike) {
    const CommandRun mastered = Boot(BootFirmware::SeaBios, BootMedium::Cd);
    EXPECT_TRUE(Shows(mastered, DecoyMarker)) << mastered.Output;

    Edit("EfiBootGroup = UEFI\nEfiBootEntry = \\BOOT\\NEW.EFI\n");
    const std::string xorriso = ElToritoReport(Image());
    // 1440 KiB of FAT file system: 2880 units of 512 bytes.
    EXPECT_EQ(XorrisoLines(xorriso, "El Torito boot img :"),
              (std::vector<std::string>{Entry(1, "BIOS", 4, bios_), Entry(2, "UEFI", 2880, new_)}))
        << xorriso;
    EXPECT_EQ(XorrisoLines(xorriso, "El Torito img path :"),
              (std::vector<std::string>{"1 /BOOT/BIOS.IMG", "2 /BOOT/NEW.EFI"}))
        << xorriso;
    const std::string dumpet = RunCommand("dumpet -i " + Quote(Image())).Output;
    EXPECT_NE(dumpet.find("\tHeader Indicator: 0x91 (Final Section Header Entry)\n"
                          "\tPlatformId: 0xef (EFI)\n\tSection Entries: 1\n\tID: \"UEFI\"\n"),
              std::string::npos)
        << dumpet;
    EXPECT_EQ(LineAfter(dumpet, "\tMedia load address: "), "0 (0x0000)") << dumpet;

    // The log reports the catalog as written with the lines of any section.
    const std::string log = ReadFileText(dir_.File("boot.log"));
    const auto written = log.find("*** Writing Volume Descriptors:");
    ASSERT_NE(written, std::string::npos) << log;
    EXPECT_NE(log.find("        - Last Group Header [+0040h] -\n"
                       "                   Header ID [+0000h]: 91h\n"
                       "                 Platform ID [+0001h]: efh\n"
                       "                 Entry Count [+0002h]: 0001h\n"
                       "                          ID [+0004h]: 'UEFI'\n",
                       written),
              std::string::npos)
        << log;

    ExpectBoots(NewMarker);
}

TEST_F(EfiHybrid, KeepEfiBootCarriesTheMasteredEfiSection) {
    Edit("KeepEfiBoot = Yes\n");
    std::string xorriso = ElToritoReport(Image());
    EXPECT_EQ(XorrisoLines(xorriso, "El Torito boot img :"),
              (std::vector<std::string>{Entry(1, "BIOS", 4, bios_), Entry(2, "UEFI", 2880, kept_)}))
        << xorriso;
    ExpectBoots(KeptMarker);

    // Once more on the edited image, with a new entry: the kept section comes first.
    Edit("KeepEfiBoot = yes\nEfiBootEntry = BOOT\\NEW.EFI\n");
    xorriso = ElToritoReport(Image());
    EXPECT_EQ(XorrisoLines(xorriso, "El Torito boot img :"),
              (std::vector<std::string>{Entry(1, "BIOS", 4, bios_), Entry(2, "UEFI", 2880, kept_),
                                        Entry(3, "UEFI", 2880, new_)}))
        << xorriso;
    EXPECT_EQ(
        LineAfter(RunCommand("dumpet -i " + Quote(Image())).Output, "\tHeader Indicator: 0x90 "),
        "(Section Header Entry)");
}

// What a catalog without an EFI section does to a hybrid: UEFI firmware finds nothing to
// boot on the CD any more.
TEST_F(EfiHybrid, WithoutAnEfiSectionUefiFindsNothingToBoot) {
    Edit("");
    EXPECT_EQ(XorrisoLines(ElToritoReport(Image()), "El Torito boot img :"),
              std::vector<std::string>{Entry(1, "BIOS", 4, bios_)});
    const CommandRun run = Boot(BootFirmware::Ovmf, BootMedium::Cd, 20);
    EXPECT_EQ(run.Output.find("VARNOKT BOOT: efi"), std::string::npos) << run.Output;
}

// An image for UEFI alone, as xorriso masters it from an EFI image and no BIOS one, its
// catalog hidden from both trees (as network boot images have it): the catalog's
// validation entry is for platform 0xEF and its default entry is the EFI image.
class UefiOnly : public ::testing::Test {
protected:
    void SetUp() override {
        VARNOKT_REQUIRE_EFI_TOOLS();
        VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
        VARNOKT_REQUIRE_TOOL("dumpet", "dumpet");
        const std::string tree = dir_.File("tree");
        ASSERT_EQ(RunCommand("mkdir -p " + Quote(tree + "/BOOT")).Status, 0);
        for (const auto& [path, source] :
             {std::pair<std::string, std::string>{"tree/BOOT/BIOS.IMG", BiosProgram(BiosMarker)},
              {"kept.efi", EfiProgram(KeptMarker)},
              {"new.efi", EfiProgram(NewMarker)}}) {
            const CommandRun nasm = Assemble(source, dir_.File(path));
            ASSERT_EQ(nasm.Status, 0) << nasm.Output;
        }
        for (const auto& [program, image] :
             {std::pair<std::string, std::string>{"kept.efi", "KEPT.EFI"},
              {"new.efi", "NEW.EFI"}}) {
            const CommandRun fat = MakeEfiSystemImage(dir_.File(program), tree + "/BOOT/" + image);
            ASSERT_EQ(fat.Status, 0) << fat.Output;
        }
        const CommandRun master = RunCommand(
            "xorriso -as mkisofs -quiet -J -e BOOT/KEPT.EFI -no-emul-boot "
            "--boot-catalog-hide -o " +
            Quote(Image()) + " " + Quote(tree));
        ASSERT_EQ(master.Status, 0) << master.Output;
        bios_ = FileSector(Image(), "/BOOT/BIOS.IMG");
        kept_ = FileSector(Image(), "/BOOT/KEPT.EFI");
        new_ = FileSector(Image(), "/BOOT/NEW.EFI");
        const std::string dumpet = RunCommand("dumpet -i " + Quote(Image())).Output;
        ASSERT_EQ(LineAfter(dumpet, "\tPlatformId: "), "0xef (EFI)") << dumpet;
        ASSERT_EQ(XorrisoLines(ElToritoReport(Image()), "El Torito cat path :"),
                  std::vector<std::string>{})
            << "the catalog is in no tree";
    }

    std::string Image() const { return dir_.File("uefi.iso"); }

    // The section names no catalog file: the catalog goes where the boot record points.
    ProgramRun Edit(const std::string& keys) {
        WriteFileText(dir_.File("boot.def"), "[Bootable]\n" + keys);
        return RunProgram({Image(), dir_.File("boot.def")});
    }

    void ExpectBoots(const std::vector<std::pair<BootFirmware, BootMedium>>& boots,
                     const std::string& marker) {
        for (const auto& [firmware, medium] : boots) {
            SCOPED_TRACE(std::string(Name(firmware)) + " from a " + Name(medium));
            const CommandRun run = BootInQemu({firmware, medium}, Image(), dir_.Path());
            EXPECT_EQ(run.Status, DebugExitStatus) << run.Output;
            EXPECT_TRUE(Shows(run, marker)) << run.Output;
        }
    }

    std::string Entry(int n, const char* platform, unsigned count, std::uint32_t sector) const {
        return std::to_string(n) + " " + platform + " y none 0x0000 0x00 " + std::to_string(count) +
               " " + std::to_string(sector);
    }

    TempDir dir_;
    std::uint32_t bios_ = 0, kept_ = 0, new_ = 0;
};

// KeepEfiBoot keeps the EFI default entry behind the new BIOS one, loaded in 4 units as
// the mastering tools load isolinux and GRUB: SeaBIOS boots the BIOS image, OVMF still
// the EFI one.
TEST_F(UefiOnly, KeepEfiBootKeepsTheEfiDefaultEntry) {
    const ProgramRun run =
        Edit("DefaultBootEntry = \\BOOT\\BIOS.IMG\nDefaultLoadSize = 4\nKeepEfiBoot = Yes\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(run.Console.find("Warning"), std::string::npos) << run.Console;
    EXPECT_EQ(
        XorrisoLines(ElToritoReport(Image()), "El Torito boot img :"),
        (std::vector<std::string>{Entry(1, "BIOS", 4, bios_), Entry(2, "UEFI", 2880, kept_)}));
    ExpectBoots({{BootFirmware::SeaBios, BootMedium::Cd}}, BiosMarker);
    ExpectBoots({{BootFirmware::Ovmf, BootMedium::Cd}, {BootFirmware::Ovmf, BootMedium::Disk}},
                KeptMarker);
}

// A section without DefaultBootEntry makes a catalog for UEFI alone, as xorriso does.
TEST_F(UefiOnly, ACatalogForUefiAloneBootsTheNamedEfiImage) {
    const ProgramRun run = Edit("EfiBootEntry = \\BOOT\\NEW.EFI\n");
    ASSERT_EQ(run.Status, 0) << run.Console;
    EXPECT_EQ(XorrisoLines(ElToritoReport(Image()), "El Torito boot img :"),
              std::vector<std::string>{Entry(1, "UEFI", 2880, new_)});
    const std::string dumpet = RunCommand("dumpet -i " + Quote(Image())).Output;
    EXPECT_EQ(LineAfter(dumpet, "\tPlatformId: "), "0xef (EFI)") << dumpet;
    EXPECT_EQ(dumpet.find("Section Header"), std::string::npos) << dumpet;
    ExpectBoots({{BootFirmware::Ovmf, BootMedium::Cd}, {BootFirmware::Ovmf, BootMedium::Disk}},
                NewMarker);
}

// GRUB's BIOS image stops without its boot info table, as a CD and as a disk; the table
// and GRUB's own value come back byte for byte as grub-mkrescue had them.
TEST(GrubRescueImage, BootsAgainWithTheBootInfoTableWrittenBack) {
    VARNOKT_REQUIRE_EFI_TOOLS();
    VARNOKT_REQUIRE_TOOL("grub-mkrescue", "grub-common");
    VARNOKT_REQUIRE_TOOL("xorriso", "xorriso");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    if (!FileExists("/usr/lib/grub/i386-pc/cdboot.img") ||
        !FileExists("/usr/lib/grub/x86_64-efi/kernel.img")) {
        if (ToolsRequired()) FAIL() << "GRUB's images are missing";
        GTEST_SKIP() << "GRUB's images are missing: apt-get install grub-pc-bin grub-efi-amd64-bin";
    }
    TempDir dir;
    const std::string image = dir.File("rescue.iso");
    ASSERT_EQ(RunCommand("mkdir -p " + Quote(dir.File("tree/boot/grub"))).Status, 0);
    WriteFileText(dir.File("tree/boot/grub/grub.cfg"),
                  "serial --unit=0 --speed=115200\nterminal_output serial console\n"
                  "echo \"VARNOKT BOOT: grub\"\nhalt\n");
    const CommandRun master = RunCommand("LC_ALL=C.UTF-8 grub-mkrescue -o " + Quote(image) + " " +
                                         Quote(dir.File("tree")));
    ASSERT_EQ(master.Status, 0) << master.Output;
    const Bytes mastered = ReadFileBytes(image);
    const std::uint32_t core = FileSector(image, "/BOOT/GRUB/I386_PC/ELTORITO.IMG");
    const std::uint32_t catalog = FileSector(image, "/BOOT.CAT");
    ASSERT_GT(core, 16u);
    ASSERT_GE(mastered.size(), (std::size_t{core} + 2) * 2048);

    Bytes wiped = mastered;
    std::fill_n(wiped.begin() + std::int64_t{core} * 2048 + 8, 56, 0);
    std::fill_n(wiped.begin() + std::int64_t{core} * 2048 + 2548, 8, 0);
    ASSERT_NE(wiped, mastered) << "grub-mkrescue wrote no boot info table";
    WriteFileBytes(image, wiped);
    const CommandRun stops =
        BootInQemu({BootFirmware::SeaBios, BootMedium::Cd, 20}, image, dir.Path());
    EXPECT_EQ(stops.Output.find("VARNOKT BOOT: grub"), std::string::npos) << stops.Output;

    WriteFileText(dir.File("grub.def"),
                  "[Bootable]\nBootCatalogFileName = \\BOOT.CAT\n"
                  "DefaultBootEntry = \\BOOT\\GRUB\\I386_PC\\ELTORITO.IMG\n"
                  "KeepEfiBoot = Yes\nBootInfoTable = Yes\nGrub2BootInfo = Yes\n");
    const ProgramRun run = RunProgram({image, dir.File("grub.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;

    // All that differs from the mastered image is the default entry's sector count: the
    // whole boot image, where grub-mkrescue asks the firmware for 4 units.
    const std::size_t length =
        RunCommand("isoinfo -i " + Quote(image) + " -x '/BOOT/GRUB/I386_PC/ELTORITO.IMG;1'")
            .Output.size();
    ASSERT_GT(length, 2556u);
    Bytes expected = mastered;
    expected[std::size_t{catalog} * 2048 + 32 + 6] =
        static_cast<std::uint8_t>((length + 511) / 512);
    expected[std::size_t{catalog} * 2048 + 32 + 7] =
        static_cast<std::uint8_t>((length + 511) / 512 >> 8);
    EXPECT_EQ(FirstDifference(ReadFileBytes(image), expected), "");

    for (const BootFirmware firmware : {BootFirmware::SeaBios, BootFirmware::Ovmf}) {
        for (const BootMedium medium : {BootMedium::Cd, BootMedium::Disk}) {
            SCOPED_TRACE(std::string(Name(firmware)) + " from a " + Name(medium));
            const CommandRun boot = BootInQemu({firmware, medium}, image, dir.Path());
            EXPECT_NE(boot.Output.find("VARNOKT BOOT: grub"), std::string::npos) << boot.Output;
        }
    }
}

}  // namespace
}  // namespace varnokt::test
