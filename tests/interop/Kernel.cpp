/*
 * Boots an unpacked kernel in an emulator and turns what the guest prints into a map of paths to
 * bytes. The modules are put in load order, packed with busybox and a fixed init script, and the
 * archive is reused for later boots from the same work directory. File system type and options
 * travel on the kernel command line, where the script picks them up. Script and parser share the
 * VARNOKT- line markers, so a marker must change in both together. A failed preparation or mount
 * is reported through the returned view, with the text in its Console.
 */
#include "interop/Kernel.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "support/TempFiles.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// The modules the reads need; their dependencies are found in the modules themselves.
const char* const WantedModules[] = {"virtio_pci", "virtio_blk", "udf", "isofs", "nls_utf8"};

// Brings file names and dependency names to one spelling, so that they can be looked up in the
// same map: "crc-itu-t.ko.xz" becomes "crc_itu_t". A name without ".ko" is kept whole.
std::string ModuleName(std::string file) {
    file = file.substr(0, file.find(".ko"));
    for (char& c : file)
        if (c == '-') c = '_';
    return file;
}

// With several kernels in the directory, the first one the iteration meets is taken, and that
// order is unspecified. A missing directory gives the empty string.
std::string FindVmlinuz() {
    const fs::path boot = fs::path(KernelDirectory()) / "boot";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(boot, error)) {
        if (entry.path().filename().string().rfind("vmlinuz-", 0) == 0)
            return entry.path().string();
    }
    return "";
}

// Every module file of the package by its name.
std::map<std::string, fs::path> ModuleFiles() {
    // Keyed by the normalised name; if two files share it, the later one met replaces the earlier.
    // A missing directory leaves the map empty.
    std::map<std::string, fs::path> files;
    std::error_code error;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(KernelDirectory()) / "lib/modules", error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.find(".ko") != std::string::npos) {
            files[ModuleName(name)] = entry.path();
        }
    }
    return files;
}

// The module as plain bytes in `to`: Debian compresses them in some releases.
bool CopyModule(const fs::path& from, const fs::path& to) {
    // The copy has to be uncompressed because Depends searches it for plain strings.
    const std::string name = from.filename().string();
    if (name.size() > 3 && name.substr(name.size() - 3) == ".xz") {
        return RunCommand("xz -dc " + Quote(from.string()) + " > " + Quote(to.string())).Status ==
               0;
    }
    if (name.size() > 4 && name.substr(name.size() - 4) == ".zst") {
        return RunCommand("zstd -qdc " + Quote(from.string()) + " > " + Quote(to.string()))
                   .Status == 0;
    }
    std::error_code error;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
}

// "depends=a,b" in the module's .modinfo strings.
std::vector<std::string> Depends(const fs::path& module) {
    const Bytes bytes = ReadFileBytes(module.string());
    const std::string text(bytes.begin(), bytes.end());
    // The length is given because the key starts with a NUL, which would end an ordinary C string
    // at once. That NUL ties the match to the start of a .modinfo string.
    const std::string key = std::string("\0depends=", 9);
    const auto at = text.find(key);
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    // The value ends at the next NUL. With the key at 100 and "cdrom,crc_itu_t" behind it, that
    // NUL is at 124, and 124 - 100 - 9 leaves the 15 characters. An empty list yields no names.
    std::stringstream list(text.substr(at + key.size(), text.find('\0', at + 1) - at - key.size()));
    std::string name;
    while (std::getline(list, name, ',')) {
        if (!name.empty()) out.push_back(ModuleName(name));
    }
    return out;
}

// Runs as the guest's first process. It waits up to 200 times 0.05 s for the disk to appear, and
// adds the comma after "ro" only when there are options. Each file becomes one line: its bytes as
// unbroken hex, a space, the path. The kernel's command line is dropped from the dmesg output
// because it names the file system type and would pass the filter. The forced poweroff is what
// ends the QEMU run.
constexpr const char* InitScript = R"(#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules.order); do insmod /lib/$m.ko; done
arg() { sed -n "s/.*varnokt\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
fs=$(arg fs)
opts=$(arg opts)
i=0
while [ ! -b /dev/vda ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
mkdir -p /mnt
if mount -t "$fs" -o "ro${opts:+,$opts}" /dev/vda /mnt; then
    echo VARNOKT-MOUNTED
    cd /mnt
    find . -type f | sort | while read -r f; do
        echo "VARNOKT-FILE $(od -An -tx1 -v "$f" | tr -d ' \n') $f"
    done
    cd /
    umount /mnt
else
    echo VARNOKT-MOUNT-FAILED
fi
dmesg | grep -v -i 'command line' | grep -i -E 'udf|isofs|iso9660|iso 9660|joliet|rock' |
    sed 's/^/VARNOKT-KMSG /'
echo VARNOKT-END
poweroff -f
)";

// The initramfs, made once per work directory.
std::string MakeInitramfs(const std::string& work) {
    const std::string image = work + "/initramfs.cpio";
    // An existing archive is returned as it is, so a changed script or kernel needs a fresh work
    // directory.
    if (FileExists(image)) return image;
    const fs::path root = work + "/initramfs";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib");
    for (const char* dir : {"proc", "sys", "dev", "mnt"}) fs::create_directories(root / dir);
    // No shared libraries go into the tree, so this busybox has to be statically linked.
    std::string busybox = RunCommand("command -v busybox").Output;
    busybox = busybox.substr(0, busybox.find('\n'));
    std::error_code error;
    fs::copy_file(busybox, root / "bin/busybox", fs::copy_options::overwrite_existing, error);
    if (error) return "";
    const auto files = ModuleFiles();
    std::vector<std::string> order;
    std::set<std::string> seen;
    bool complete = true;
    // Depth first: a module is listed after everything it depends on, since insmod resolves no
    // dependencies itself. If udf needs crc_itu_t, the order is crc_itu_t, udf. Marking the name
    // before descending loads shared dependencies once and stops cycles.
    const std::function<void(const std::string&)> add = [&](const std::string& name) {
        if (!seen.insert(name).second) return;
        const auto file = files.find(name);
        // A module the kernel has built in is not in the package.
        if (file == files.end()) return;
        const fs::path plain = root / "lib" / (name + ".ko");
        if (!CopyModule(file->second, plain)) {
            complete = false;
            return;
        }
        for (const std::string& dependency : Depends(plain)) add(dependency);
        order.push_back(name);
    };
    for (const char* name : WantedModules) add(name);
    if (!complete) return "";
    std::string list;
    for (const std::string& name : order) list += name + "\n";
    WriteFileText((root / "modules.order").string(), list);
    WriteFileText((root / "init").string(), InitScript);
    // The kernel executes /init from the initramfs, so it needs the execute bit.
    fs::permissions(root / "init", fs::perms::owner_all, fs::perm_options::add);
    // Run from inside the tree so that the archived names are relative to its root; newc is the
    // cpio format the kernel unpacks.
    if (RunCommand("cd " + Quote(root.string()) + " && find . | busybox cpio -o -H newc > " +
                   Quote(image) + " 2>/dev/null")
            .Status != 0) {
        return "";
    }
    return image;
}

}  // namespace

std::string KernelDirectory() {
    const char* dir = std::getenv("VARNOKT_KERNEL_DIR");
    // A variable that is set but empty counts as unset.
    return dir != nullptr && *dir != '\0' ? dir : "/var/cache/varnokt/kernel";
}

bool HaveKernel() {
    const auto files = ModuleFiles();
    // Both file systems must be there as module files; the virtio modules are not asked for, as
    // they may be built in.
    return !FindVmlinuz().empty() && files.count("udf") != 0 && files.count("isofs") != 0;
}

KernelView ReadWithKernel(const std::string& image, const std::string& type,
                          const std::string& options, const std::string& work) {
    KernelView view;
    const std::string initramfs = MakeInitramfs(work);
    if (initramfs.empty()) {
        view.Console = "no initramfs could be made";
        return view;
    }
    // QEMU's own emulation: a kernel under KVM hangs before its first line inside these
    // (virtual) machines, and emulated it boots in a few seconds all the same. quiet
    // keeps the serial line for the script, whose dmesg shows what the kernel said.
    const std::string command =
        "timeout 120 qemu-system-x86_64 -nodefaults -nographic -no-reboot -m 256 "
        "-machine accel=tcg -serial stdio -monitor none "
        "-kernel " +
        Quote(FindVmlinuz()) + " -initrd " + Quote(initramfs) + " -append " +
        Quote("console=ttyS0 quiet loglevel=1 panic=-1 varnokt.fs=" + type +
              (options.empty() ? "" : " varnokt.opts=" + options)) +
        " -drive " + Quote("file=" + image + ",if=none,format=raw,readonly=on,id=disk") +
        " -device virtio-blk-pci,drive=disk,logical_block_size=2048,physical_block_size=2048"
        " </dev/null";
    // On a panic the guest reboots at once, which -no-reboot turns into an exit, well before the
    // timeout. The markers in the output decide the result.
    const CommandRun run = RunCommand(command);
    view.Console = run.Output;
    std::stringstream lines(run.Output);
    std::string line;
    while (std::getline(lines, line)) {
        // The serial console ends lines with CR LF and getline removes only the LF; a CR left over
        // would break the exact comparison with VARNOKT-MOUNTED.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The firmware's escape sequences may stand before the first line of the script.
        const auto marker = line.find("VARNOKT-");
        if (marker == std::string::npos) continue;
        line.erase(0, marker);
        if (line == "VARNOKT-MOUNTED") view.Mounted = true;
        if (line.rfind("VARNOKT-KMSG ", 0) == 0) view.Messages += line.substr(13) + "\n";
        if (line.rfind("VARNOKT-FILE ", 0) != 0) continue;
        const std::string rest = line.substr(13);
        // The hex holds no spaces, so the first one ends it and the path may contain more. An
        // empty file has its space at position 0 and no bytes.
        const auto space = rest.find(' ');
        if (space == std::string::npos) continue;
        const std::string hex = rest.substr(0, space);
        std::string path = rest.substr(space + 1);
        if (path.rfind("./", 0) == 0) path.erase(0, 2);
        std::string bytes;
        // Two digits make a byte: "68690a" becomes "hi" and a newline.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        view.Files[path] = bytes;
    }
    return view;
}

std::map<std::string, std::string> Normalised(const std::map<std::string, std::string>& files) {
    // "docs/guide.txt;1" becomes "DOCS/GUIDE.TXT". Names that differ only in case or version fall
    // together, and the last one in map order keeps its bytes.
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : files) {
        std::string path = name;
        if (const auto version = path.find(';'); version != std::string::npos) path.resize(version);
        for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out[path] = bytes;
    }
    return out;
}

}  // namespace varnokt::test
