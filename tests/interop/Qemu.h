#pragma once

// QEMU as a test peer: SeaBIOS and OVMF boot an image as a CD or as a hard disk, and
// small boot programs made with nasm print a marker on the first serial port and leave
// QEMU through its isa-debug-exit device.

#include <string>

#include "support/Tools.h"

namespace varnokt::test {

// 16-bit code to append to a boot program: writes the text at [si] to the first serial
// port, then leaves QEMU with status (0x31 << 1) | 1 = 99.
extern const char* const PrintAndExit;
inline constexpr int DebugExitStatus = 99;

enum class BootFirmware { SeaBios, Ovmf };
enum class BootMedium { Cd, Disk };

struct QemuBoot {
    BootFirmware Firmware = BootFirmware::SeaBios;
    BootMedium Medium = BootMedium::Cd;
    int Seconds = 120;          // the run is ended after this long
    const char* Accel = "tcg";  // KVM crashes OVMF on some hosts, and is slower nested
};
const char* Name(BootFirmware firmware);
const char* Name(BootMedium medium);

// Debian's ovmf package: the firmware code and a variable store to copy for each boot.
inline constexpr const char* OvmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline constexpr const char* OvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
bool HaveOvmf();
// mkfs.vfat lives in /usr/sbin, which a user's PATH may not hold.
bool HaveMkfsVfat();

// Boots the image, which stays unchanged (a disk is opened as a snapshot); `work` holds
// OVMF's copy of the variable store. The output is the serial port's.
CommandRun BootInQemu(const QemuBoot& boot, const std::string& image, const std::string& work);

// nasm -f bin of the source, written beside the output as <out>.asm.
CommandRun Assemble(const std::string& source, const std::string& out);
// A 16-bit boot program at 0000:7C00 that prints the marker: `size` bytes, with the boot
// signature 0x55AA at byte 510 (so it serves as a master boot record as well).
std::string BiosProgram(const std::string& marker, int size = 2048);
// An x86-64 EFI application (PE32+) that prints the marker; it needs no relocation.
std::string EfiProgram(const std::string& marker);
// A FAT file system image of 1440 KiB holding the program as \EFI\BOOT\BOOTX64.EFI, made
// with mkfs.vfat and mtools.
CommandRun MakeEfiSystemImage(const std::string& program, const std::string& image);

}  // namespace varnokt::test

// The tools of an EFI boot: QEMU, nasm, OVMF, dosfstools and mtools.
#define VARNOKT_REQUIRE_EFI_TOOLS()                                                 \
    do {                                                                            \
        VARNOKT_REQUIRE_TOOL("qemu-system-x86_64", "qemu-system-x86");              \
        VARNOKT_REQUIRE_TOOL("nasm", "nasm");                                       \
        if (!::varnokt::test::HaveMkfsVfat()) {                                     \
            if (::varnokt::test::ToolsRequired()) FAIL() << "mkfs.vfat is missing"; \
            GTEST_SKIP() << "mkfs.vfat is missing: apt-get install dosfstools";     \
        }                                                                           \
        VARNOKT_REQUIRE_TOOL("mcopy", "mtools");                                    \
        if (!::varnokt::test::HaveOvmf()) {                                         \
            if (::varnokt::test::ToolsRequired()) FAIL() << "OVMF is missing";      \
            GTEST_SKIP() << "OVMF is missing: apt-get install ovmf";                \
        }                                                                           \
    } while (false)
