#pragma once

// The Linux kernel as a reader: a Debian kernel package unpacked into a directory (never
// installed), booted by QEMU with a busybox initramfs that loads the kernel's own udf or
// isofs module, mounts the image (a read-only virtio disk of 2048-byte blocks) and prints
// every file with its bytes on the serial line.

#include <map>
#include <string>

#include "support/Tools.h"

namespace varnokt::test {

// VARNOKT_KERNEL_DIR, else the directory .ci/run unpacks the package into.
std::string KernelDirectory();
// Whether that directory holds a kernel and its modules.
bool HaveKernel();

struct KernelView {
    bool Mounted = false;
    std::map<std::string, std::string> Files;  // path without "./" to bytes
    std::string Messages;                      // the kernel's lines about the mount
    std::string Console;                       // everything on the serial line
};

// Mounts the image read-only as `type` ("udf" or "iso9660") with `options` (comma
// separated, may be empty) and reads every file; each QEMU run ends within 120 s.
KernelView ReadWithKernel(const std::string& image, const std::string& type,
                          const std::string& options, const std::string& work);

// A view's files with their names in one form, to compare views of the three trees:
// upper case, without a version.
std::map<std::string, std::string> Normalised(const std::map<std::string, std::string>& files);

}  // namespace varnokt::test

#define VARNOKT_REQUIRE_KERNEL()                                                                  \
    do {                                                                                          \
        VARNOKT_REQUIRE_TOOL("qemu-system-x86_64", "qemu-system-x86");                            \
        VARNOKT_REQUIRE_TOOL("busybox", "busybox-static");                                        \
        if (!::varnokt::test::HaveKernel()) {                                                     \
            if (::varnokt::test::ToolsRequired()) FAIL() << "no kernel in " << KernelDirectory(); \
            GTEST_SKIP() << "no kernel in " << KernelDirectory()                                  \
                         << ": dpkg-deb -x a linux-image-*-amd64 package there (see .ci/run)";    \
        }                                                                                         \
    } while (false)
