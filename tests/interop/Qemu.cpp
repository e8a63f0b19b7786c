/*
 * Builds small boot programs as nasm source, packs an EFI one into a FAT image, and runs a
 * finished image under QEMU with its serial output captured. A marker goes through NasmText into
 * BiosProgram or EfiProgram, both of which append PrintAndExit, and Assemble turns the text into a
 * flat binary. BootInQemu has to offer the same serial and exit ports that PrintAndExit writes to.
 * External tools run through RunCommand, so a failure shows in the returned status.
 */
#include "interop/Qemu.h"

#include "support/TempFiles.h"

namespace varnokt::test {

const char* const PrintAndExit = R"(
print_and_exit:
    mov dx, 0x3f8
.next:
    lodsb
    test al, al
    jz .done
    out dx, al
    jmp .next
.done:
    mov dx, 0xf4
    mov al, 0x31
    out dx, al
.halt:
    hlt
    jmp .halt
)";

namespace {

// Ends in a semicolon, so the longer PATH holds for every later command of the same shell line.
const char* const WithSbin = "PATH=\"$PATH:/usr/sbin:/sbin\"; ";

// nasm's string syntax: the marker between backquotes, with its own escapes.
std::string NasmText(const std::string& text) {
    std::string quoted = "`";
    for (char c : text) {
        // Between backquotes nasm reads a backslash as an escape, so both characters get one in
        // front: a\b becomes `a\\b`.
        if (c == '`' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "`";
}

}  // namespace

const char* Name(BootFirmware firmware) {
    return firmware == BootFirmware::Ovmf ? "OVMF" : "SeaBIOS";
}
const char* Name(BootMedium medium) {
    return medium == BootMedium::Disk ? "disk" : "CD";
}

bool HaveOvmf() {
    return FileExists(OvmfCode) && FileExists(OvmfVars);
}

bool HaveMkfsVfat() {
    return RunCommand(std::string("(") + WithSbin + "command -v mkfs.vfat) >/dev/null").Status == 0;
}

CommandRun BootInQemu(const QemuBoot& boot, const std::string& image, const std::string& work) {
    std::string machine = std::string("-machine accel=") + boot.Accel + " -m 32";
    if (boot.Firmware == BootFirmware::Ovmf) {
        const std::string vars = work + "/ovmf-vars.fd";
        // A fresh copy for each boot keeps variables that one run stored out of the next. The name
        // is fixed, so boots running at the same time need separate work directories.
        WriteFileBytes(vars, ReadFileBytes(OvmfVars));
        machine = std::string("-machine q35,accel=") + boot.Accel +
                  " -m 256 -drive if=pflash,format=raw,readonly=on,file=" + Quote(OvmfCode) +
                  " -drive if=pflash,format=raw,file=" + Quote(vars);
    }
    const std::string drive =
        boot.Medium == BootMedium::Cd
            ? "-boot d -cdrom " + Quote(image)
            : "-boot c -drive " +
                  Quote("file=" + image + ",format=raw,if=ide,media=disk,snapshot=on");
    // With -no-reboot a guest reset ends QEMU instead of looping until the timeout, and /dev/null
    // keeps the serial port from reading the caller's input.
    return RunCommand("timeout " + std::to_string(boot.Seconds) + " qemu-system-x86_64 " + machine +
                      " -nodefaults -display none -serial stdio -no-reboot "
                      "-device isa-debug-exit,iobase=0xf4,iosize=0x04 " +
                      drive + " </dev/null");
}

CommandRun Assemble(const std::string& source, const std::string& out) {
    WriteFileText(out + ".asm", source);
    return RunCommand("nasm -f bin -o " + Quote(out) + " " + Quote(out + ".asm"));
}

// Code and marker must fit in the first 510 bytes and size must be at least 512; otherwise a times
// count goes negative and nasm fails. The far jump sets cs to 0, as org 0x7c00 expects.
std::string BiosProgram(const std::string& marker, int size) {
    return std::string(R"(
bits 16
org 0x7c00
    cli
    xor ax, ax
    mov ds, ax
    mov ss, ax
    mov sp, 0x7c00
    jmp 0:start
start:
    mov si, marker
    jmp print_and_exit
marker: db )") +
           NasmText(marker) + ", 13, 10, 0\n" + PrintAndExit +
           "times 510 - ($ - $$) db 0\ndw 0xaa55\ntimes " + std::to_string(size) +
           " - ($ - $$) db 0\n";
}

// Headers fill the first 0x200 bytes and code the next 0x200, 1024 in all; a marker too long for
// that makes nasm fail.
std::string EfiProgram(const std::string& marker) {
    // One section of code at RVA 0x1000; every address in it is relative to rip, so the
    // image runs wherever the firmware loads it, and no relocation directory is needed.
    return std::string(R"(
bits 64
org 0
mz:
    dw "MZ"
    times 0x3c - ($ - mz) db 0
    dd pe - mz
pe:
    dd "PE"
    dw 0x8664                 ; x86-64
    dw 1                      ; one section
    dd 0, 0, 0
    dw optional_end - optional
    dw 0x0206                 ; executable, no line numbers, no debug information
optional:
    dw 0x20b                  ; PE32+
    db 0, 0
    dd 0x200                  ; size of code
    dd 0, 0
    dd 0x1000                 ; entry point
    dd 0x1000                 ; base of code
    dq 0x400000               ; preferred base
    dd 0x1000, 0x200          ; section and file alignment
    dw 0, 0, 0, 0, 0, 0
    dd 0
    dd 0x2000                 ; size of image
    dd 0x200                  ; size of headers
    dd 0
    dw 10                     ; EFI application
    dw 0
    dq 0x10000, 0x10000, 0x10000, 0
    dd 0
    dd 6                      ; data directories, all empty
    times 6 dq 0
optional_end:
    db ".text", 0, 0, 0
    dd 0x1000, 0x1000         ; virtual size and address
    dd 0x200, code - mz       ; size and place in the file
    dd 0, 0
    dw 0, 0
    dd 0x60000020             ; code, executable, readable
    times 0x200 - ($ - mz) db 0
code:
    lea rsi, [rel marker]
    jmp print_and_exit
marker: db )") +
           NasmText(marker) + ", 13, 10, 0\n" + PrintAndExit +
           "    times 0x200 - ($ - code) db 0\n";
}

CommandRun MakeEfiSystemImage(const std::string& program, const std::string& image) {
    // mtools reads no configuration of the caller's; MTOOLS_SKIP_CHECK lets it take an
    // image file without a partition table.
    const std::string i = " -i " + Quote(image);
    // The old file goes first because mkfs.vfat -C does not overwrite one. From mkfs.vfat on, a
    // failing step stops the chain and gives the status.
    return RunCommand(std::string("rm -f ") + Quote(image) + " && " + WithSbin + "mkfs.vfat -C " +
                      Quote(image) + " 1440 >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd" + i +
                      " ::/EFI ::/EFI/BOOT && mcopy" + i + " " + Quote(program) +
                      " ::/EFI/BOOT/BOOTX64.EFI");
}

}  // namespace varnokt::test
