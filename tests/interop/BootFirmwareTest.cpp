// SeaBIOS under QEMU boots what the program's catalog names. The mastered image boots
// a decoy first, so the marker can only come from the catalog the program wrote.

#include <gtest/gtest.h>

#include <string>

#include "interop/Peers.h"
#include "interop/Qemu.h"

namespace varnokt::test {
namespace {

// Loaded at 0000:7C00 in whole 2048-byte sectors. The code that prints lies past the
// first 2048 bytes, so it runs only when the catalog's sector count covers it.
const std::string NoEmulation = std::string(R"(
bits 16
org 0x7c00
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7c00
    jmp 0:far_part
times 4096 - ($ - $$) db 0
far_part:
    mov si, marker
    jmp print_and_exit
marker: db "VARNOKT BOOT: no emulation", 13, 10, 0
)") + PrintAndExit + "times 6144 - ($ - $$) db 0\n";

// A 1.44 MB diskette: its boot sector reads the last sector (cylinder 79, head 1,
// sector 18) through the BIOS from drive 0, which exists only under floppy emulation.
const std::string Floppy = std::string(R"(
bits 16
org 0x7c00
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7c00
    sti
    mov si, failed
    test dl, dl
    jnz print_and_exit
    mov ax, 0x0201
    mov cx, (79 << 8) | 18
    mov dh, 1
    mov bx, 0x8000
    int 0x13
    jc print_and_exit
    mov si, 0x8000
    mov di, last
    mov cx, 8
    repe cmpsb
    mov si, failed
    jne print_and_exit
    mov si, marker
    jmp print_and_exit
marker: db "VARNOKT BOOT: diskette", 13, 10, 0
failed: db "VARNOKT BOOT: diskette not emulated", 13, 10, 0
last: db "LASTSECT"
)") + PrintAndExit + R"(
times 510 - ($ - $$) db 0
dw 0xaa55
times 1474560 - 512 - ($ - $$) db 0
db "LASTSECT"
times 1474560 - ($ - $$) db 0
)";

const std::string Decoy = std::string(R"(
bits 16
org 0x7c00
    xor ax, ax
    mov ds, ax
    mov si, marker
    jmp print_and_exit
marker: db "DECOY", 13, 10, 0
)") + PrintAndExit + "times 2048 - ($ - $$) db 0\n";

struct BootCase {
    const char* Name;
    const char* Tool;
    const char* Options;
    const char* Image;  // in BOOT
    const char* Marker;
};

class Firmware : public ::testing::TestWithParam<BootCase> {
protected:
    CommandRun Boot(const std::string& image, const std::string& work) {
        // KVM where the machine offers it, else software emulation; bounded either way.
        return BootInQemu({BootFirmware::SeaBios, BootMedium::Cd, 60, "kvm:tcg"}, image, work);
    }
};

TEST_P(Firmware, BootsTheImageTheProgramsCatalogNames) {
    VARNOKT_REQUIRE_TOOL("nasm", "nasm");
    VARNOKT_REQUIRE_TOOL("qemu-system-x86_64", "qemu-system-x86");
    VARNOKT_REQUIRE_TOOL(GetParam().Tool, GetParam().Tool);
    TempDir dir;
    const std::string tree = dir.File("tree");
    MakeTree(tree);
    for (const auto& [name, source] : {std::pair<std::string, std::string>{"NOEMUL", NoEmulation},
                                       {"FLOPPY", Floppy},
                                       {"DECOY", Decoy}}) {
        WriteFileText(dir.File(name + ".asm"), source);
        const CommandRun nasm =
            RunCommand("nasm -f bin -o " + Quote(tree + "/BOOT/" + name + ".IMG") + " " +
                       Quote(dir.File(name + ".asm")));
        ASSERT_EQ(nasm.Status, 0) << nasm.Output;
    }
    const Mastering mastering{
        GetParam().Name, GetParam().Tool, GetParam().Options, true, true, false};
    const std::string image = dir.File("image.iso");
    const CommandRun master = Master(mastering, tree, image);
    ASSERT_EQ(master.Status, 0) << master.Output;

    const CommandRun before = Boot(image, dir.Path());
    EXPECT_EQ(before.Status, 99) << before.Output;
    EXPECT_NE(before.Output.find("DECOY\r\n"), std::string::npos) << before.Output;

    WriteFileText(dir.File("boot.def"),
                  std::string("[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n"
                              "DefaultBootEntry = \\BOOT\\") +
                      GetParam().Image + "\n");
    const ProgramRun run = RunProgram({image, dir.File("boot.def")});
    ASSERT_EQ(run.Status, 0) << run.Console;
    const CommandRun after = Boot(image, dir.Path());
    EXPECT_EQ(after.Status, 99) << after.Output;
    EXPECT_NE(after.Output.find(std::string(GetParam().Marker) + "\r\n"), std::string::npos)
        << after.Output;
    EXPECT_EQ(after.Output.find("DECOY"), std::string::npos) << after.Output;
}

#define DECOY_BOOT "-J -b BOOT/DECOY.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT"

INSTANTIATE_TEST_SUITE_P(
    SeaBios, Firmware,
    ::testing::Values(BootCase{"GenisoimageNoEmulation", "genisoimage", DECOY_BOOT, "NOEMUL.IMG",
                               "VARNOKT BOOT: no emulation"},
                      BootCase{"GenisoimageDiskette", "genisoimage", DECOY_BOOT, "FLOPPY.IMG",
                               "VARNOKT BOOT: diskette"},
                      BootCase{"XorrisoNoEmulation", "xorriso", DECOY_BOOT, "NOEMUL.IMG",
                               "VARNOKT BOOT: no emulation"}),
    [](const ::testing::TestParamInfo<BootCase>& param) { return param.param.Name; });

}  // namespace
}  // namespace varnokt::test
