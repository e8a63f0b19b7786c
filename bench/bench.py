#!/usr/bin/python3
"""Edits on ISO 9660 images: varnokt against the tools a user would otherwise pick.

Makes the test images with genisoimage, runs every workload with every tool on a fresh
copy of its image (copying and syncing not timed), tool after tool within a round and
round after round, checks every result by reading the image back, and prints medians,
ratios, the growth of the file, peak memory and varnokt's bytes read and written on the
image (from strace) next to the minimum such an edit needs.

Exit status: 0 when every round of every tool checked out, 1 when one did not, 77 when a
tool is missing (1 when VARNOKT_REQUIRE_TOOLS=1 is set).
"""

import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"  # the system python, where pycdlib is installed
TOOLS = ["varnokt", "xorriso-grow", "xorriso-new", "pycdlib", "genisoimage"]
WORKLOADS = ["W1", "W2", "W3", "W4", "W5", "W1-raw", "W7", "W9", "W10", "W11", "W12", "W12-in-place"]  # W6, the scale series, runs with --scale
# W5: W2 on a variant of its image with long names, the paths written as the Joliet names.
LONG_DIR = "Big Directory With A Long Name"
NEW_LABEL = "BENCHLABEL"
NEW_PUBLISHER = "BENCH PUBLISHER"
SECTOR = 2048
RAW_SECTOR = 2352  # W1-raw: raw Mode 1 sectors, user data 16 bytes in
SKIPPED = 77  # the exit status that CTest counts as a skipped test


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def human(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(n) >= size:
            return f"{n / size:.2f} {unit}"
    return f"{n} B"


def run(args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


MEASURE_MEMORY = False  # set for the untimed first round


def timed(args, stdin_text=None):
    """Runs a command; returns (seconds, peak resident set in KiB, status, output).

    The peak is measured only in the untimed first round, under GNU time: a child that
    this python starts directly inherits the interpreter's own peak. Timed rounds start
    the program alone."""
    out = tempfile.TemporaryFile()
    peak_file = None
    if MEASURE_MEMORY:
        peak_file = tempfile.NamedTemporaryFile(delete=False)
        args = ["/usr/bin/time", "-f", "%M", "-o", peak_file.name] + args
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, close_fds=False)
    if stdin_text is not None:
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
    status = proc.wait()
    seconds = time.perf_counter() - start
    peak = 0
    if peak_file is not None:
        text = open(peak_file.name).read().split()
        peak = int(text[-1]) if text and text[-1].isdigit() else 0
        os.remove(peak_file.name)
    out.seek(0)
    return seconds, peak, status, out.read().decode(errors="replace")


def copy_synced(src, dst):
    run(["cp", "--sparse=always", src, dst])
    fd = os.open(dst, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


# --- reading images back -------------------------------------------------------------

class Iso:
    """Just enough of ISO 9660 to find directories and records for the checks and the
    minimum figures."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.descriptors = []
        n = 16
        while True:
            d = self.sector(n)
            if d[1:6] != b"CD001":
                break
            self.descriptors.append(d)
            n += 1
            if d[0] == 255:
                break

    def sector(self, n):
        self.f.seek(n * SECTOR)
        return self.f.read(SECTOR)

    def root(self, joliet):
        want = 2 if joliet else 1
        for d in self.descriptors:
            if d[0] == want:
                return d[156:190]
        raise ValueError("no such descriptor")

    def records(self, record):
        """(sector, name, record bytes) of every record of the directory."""
        extent, length = struct.unpack_from("<I", record, 2)[0], struct.unpack_from("<I", record, 10)[0]
        for s in range((length + SECTOR - 1) // SECTOR):
            data = self.sector(extent + s)
            i = 0
            while i < SECTOR and data[i] != 0:
                size = data[i]
                yield extent + s, data[i + 33:i + 33 + data[i + 32]], data[i:i + size]
                i += size

    def find(self, joliet, path):
        record = self.root(joliet)
        for part in path.strip("\\").split("\\"):
            want = part.encode("utf-16-be") if joliet else part.encode()
            found = None
            for sector, name, rec in self.records(record):
                if name.split(b";" if not joliet else b"\0;")[0].rstrip(b".") == want:
                    found = (sector, rec)
                    break
            if found is None:
                return None
            sector, record = found
        return sector, record

    def dir_sectors(self, joliet, path):
        found = self.find(joliet, path) if path else (None, self.root(joliet))
        length = struct.unpack_from("<I", found[1], 10)[0]
        return (length + SECTOR - 1) // SECTOR


# --- making the images ---------------------------------------------------------------

def short_name(i):
    return f"F{i:07d}.DAT"


def long_name(i):
    return f"File Number {i:07d} With A Long Name.dat"


def make_tree(root, files, file_size, dirs, name=short_name):
    """files spread over dirs (name -> count), each file_size bytes, mostly zeros (sparse)."""
    os.makedirs(os.path.join(root, "BOOT"), exist_ok=True)
    with open(os.path.join(root, "BOOT", "BOOT.IMG"), "wb") as f:
        f.write(b"\xeb\xfe" + bytes(SECTOR - 2))  # jmp $: a 2048-byte no-emulation image
    for d, count in dirs.items():
        os.makedirs(os.path.join(root, d), exist_ok=True)
        for i in range(count):
            with open(os.path.join(root, d, name(i)), "wb") as f:
                f.write(b"x")
                if file_size > 1:
                    f.truncate(file_size)


def master(tree, out, label="OLDLABEL"):
    env = dict(os.environ, TZ="Asia/Tokyo")
    run(["genisoimage", "-quiet", "-J", "-V", label, "-publisher", "OLD PUBLISHER",
         "-b", "BOOT/BOOT.IMG", "-c", "BOOT/BOOT.CAT", "-no-emul-boot", "-boot-load-size", "4",
         "-o", out, tree], env=env)


def text_bytes(seed, count):
    """count bytes of lines of text, the same for the same seed: a boot menu, an answer file."""
    import random
    r = random.Random(seed)
    words = ["label", "kernel", "append", "initrd=initrd.gz", "menu", "default", "timeout", "ks=cdrom:/ks.cfg",
             "quiet", "vga=788", "---", "install", "auto=true", "priority=critical"]
    out = bytearray()
    while len(out) < count:
        out += (" ".join(r.choice(words) for _ in range(r.randint(2, 8))) + "\n").encode()
    return bytes(out[:count])


ISOLINUX_CFG = "isolinux/isolinux.cfg"  # W10: in the W1 image's tree, as an installer image has it
ISOLINUX_SIZE = 2000


def make_images(work, a):
    """The 1,000-file image of W1/W3 (with the isolinux.cfg of W10) and the 110,000-file
    image of W2/W4, with their trees (genisoimage's rebuilds start from them, as extracted
    from the image beforehand)."""
    images = {}
    small = os.path.join(work, "small.iso")
    small_tree = os.path.join(work, "small-tree")
    if os.path.exists(small) and Iso(small).find(False, ISOLINUX_CFG.upper().replace("/", "\\")) is None:
        os.remove(small)  # kept from before the tree had its isolinux.cfg
    if not os.path.exists(small):
        per_file = max(1, a.small_size // a.small_files)
        dirs = {f"D{d:02d}": 0 for d in range(max(1, a.small_files // 100))}
        for i in range(a.small_files):
            dirs[f"D{i % len(dirs):02d}"] += 1
        make_tree(small_tree, a.small_files, per_file, dirs)
        os.makedirs(os.path.join(small_tree, os.path.dirname(ISOLINUX_CFG)), exist_ok=True)
        with open(os.path.join(small_tree, ISOLINUX_CFG), "wb") as f:
            f.write(text_bytes(1, ISOLINUX_SIZE))
        master(small_tree, small)
    images["small"] = (small, small_tree)

    big = os.path.join(work, "big.iso")
    big_tree = os.path.join(work, "big-tree")
    if not os.path.exists(big):
        rest = a.big_files - a.dir_files
        dirs = {"BIG": a.dir_files}
        others = max(1, rest // 1000)
        for d in range(others):
            dirs[f"D{d:03d}"] = rest // others + (1 if d < rest % others else 0)
        make_tree(big_tree, a.big_files, 1, dirs)
        master(big_tree, big)
    images["big"] = (big, big_tree)

    if "W1-raw" in a.workloads:
        # W1's image in raw Mode 1 sectors: with valid EDC/ECC, and with zeros there.
        for kind in ("sealed", "zero"):
            raw = os.path.join(work, f"small-raw-{kind}.bin")
            if not os.path.exists(raw):
                run([a.rawwrap, kind, small, raw])
            images["raw-" + kind] = (raw, small_tree)

    if "W5" in a.workloads:
        biglong = os.path.join(work, "biglong.iso")
        biglong_tree = os.path.join(work, "biglong-tree")
        if not os.path.exists(biglong):
            rest = a.big_files - a.dir_files
            dirs = {LONG_DIR: a.dir_files}
            others = max(1, rest // 1000)
            for d in range(others):
                dirs[f"Directory Number {d:03d}"] = rest // others + (1 if d < rest % others else 0)
            make_tree(biglong_tree, a.big_files, 1, dirs, long_name)
            master(biglong_tree, biglong)
        images["biglong"] = (biglong, biglong_tree)
    return images


def removed_paths(a, long=False):
    if long:
        return [LONG_DIR + "\\" + long_name(i) for i in range(0, a.dir_files, a.remove_every)]
    return [f"BIG\\F{i:07d}.DAT" for i in range(0, a.dir_files, a.remove_every)]


# --- the workloads ---------------------------------------------------------------------

class Workload:
    def __init__(self, name, image, tree, a):
        self.name, self.image, self.tree = name, image, tree
        self.remove = removed_paths(a, name == "W5") if name in ("W2", "W5") else []
        # W5's paths are Joliet names: its ISO 9660 tree is checked by its file count.
        self.long = name == "W5"
        self.labels = name in ("W1", "W4", "W1-raw")
        self.boot = name == "W3"
        # W1-raw: the label edit of W1 on raw sectors; zero_image is the same with zero EDC/ECC.
        self.raw = name == "W1-raw"
        self.zero_image = None

    def def_text(self):
        if self.labels:
            return f"[Identification]\nVolumeLabel = {NEW_LABEL}\nPublisherName = {NEW_PUBLISHER}\n"
        if self.boot:
            return ("[Bootable]\nBootCatalogID = BENCH\nBootCatalogFileName = \\BOOT\\BOOT.CAT\n"
                    "DefaultBootEntry = \\BOOT\\BOOT.IMG\n")
        return "[Remove]\n" + "".join(p + "\n" for p in self.remove)

    def xorriso_ops(self):
        if self.labels:
            return ["-boot_image", "any", "keep", "-volid", NEW_LABEL, "-publisher", NEW_PUBLISHER]
        if self.boot:
            return ["-boot_image", "any", "discard", "-boot_image", "any", "bin_path=/BOOT/BOOT.IMG",
                    "-boot_image", "any", "cat_path=/BOOT/BOOT.CAT", "-boot_image", "any",
                    "load_size=2048", "-changes_pending", "yes"]
        return ["-boot_image", "any", "keep", "-rm"] + ["/" + p.replace("\\", "/") for p in self.remove] + ["--"]

    def pycdlib_script(self, src, out):
        lines = ["import pycdlib", "iso = pycdlib.PyCdlib()", f"iso.open({src!r})"]
        if self.labels:
            lines += [
                f"iso.pvd.volume_identifier = {NEW_LABEL.encode().ljust(32)!r}",
                f"iso.pvd.publisher_identifier.text = {NEW_PUBLISHER.encode().ljust(128)!r}",
                f"iso.joliet_vd.volume_identifier = {NEW_LABEL.encode('utf-16-be').ljust(32, b' ')[:32]!r}",
                f"iso.joliet_vd.publisher_identifier.text = "
                f"{NEW_PUBLISHER.encode('utf-16-be').ljust(128, b' ')[:128]!r}",
            ]
        elif self.boot:
            lines += ["iso.rm_eltorito()",
                      "iso.add_eltorito('/BOOT/BOOT.IMG;1', '/BOOT/BOOT.CAT;1', media_name='noemul', "
                      "boot_load_size=4)"]
        else:
            lines.append("for p in %r:" % [p.replace("\\", "/") for p in self.remove])
            lines.append("    iso.rm_file(iso_path='/' + p + ';1', joliet_path='/' + p)")
        lines += [f"iso.write({out!r})", "iso.close()"]
        return "\n".join(lines) + "\n"

    def genisoimage_args(self, tree, out):
        label = NEW_LABEL if self.labels else "OLDLABEL"
        publisher = NEW_PUBLISHER if self.labels else "OLD PUBLISHER"
        return ["genisoimage", "-quiet", "-J", "-V", label, "-publisher", publisher,
                "-b", "BOOT/BOOT.IMG", "-c", "BOOT/BOOT.CAT", "-no-emul-boot",
                "-boot-load-size", "4", "-o", out, tree]


def gf_tables():
    exp, log = [0] * 512, [0] * 256
    x = 1
    for i in range(255):
        exp[i], log[x] = x, i
        x = (x << 1) ^ (0x11D if x & 0x80 else 0)
    for i in range(255, 512):
        exp[i] = exp[i - 255]
    return exp, log


GF_EXP, GF_LOG = gf_tables()


def raw_sector_valid(frame):
    """A raw Mode 1 sector's EDC (a CRC taken bit by bit, which leaves 0 over the covered
    bytes and the field) and the syndromes of its P and Q codewords (all zero)."""
    crc = 0
    for byte in frame[:2068]:
        for bit in range(8):
            out = (crc ^ (byte >> bit)) & 1
            crc >>= 1
            if out:
                crc ^= 0xD8018001
    if crc != 0:
        return False
    word = lambda i, half: frame[12 + 2 * i + half]
    def zero_syndromes(v):
        s0 = s1 = 0
        n = len(v)
        for j, b in enumerate(v):
            s0 ^= b
            if b:
                s1 ^= GF_EXP[GF_LOG[b] + n - 1 - j]
        return s0 == 0 and s1 == 0
    for half in (0, 1):
        for np_ in range(43):
            if not zero_syndromes([word(np_ + 43 * mp, half) for mp in range(26)]):
                return False
        for nq in range(26):
            v = [word((44 * mq + 43 * nq) % 1118, half) for mq in range(43)]
            if not zero_syndromes(v + [word(1118 + nq, half), word(1144 + nq, half)]):
                return False
    return True


def check_raw(image, sealed):
    """W1-raw: both descriptors' labels in the raw sectors' user data, and every descriptor
    sector's EDC/ECC valid (sealed) or still zero (zero)."""
    problems = []
    with open(image, "rb") as f:
        for n in range(16, 32):
            f.seek(n * RAW_SECTOR)
            frame = f.read(RAW_SECTOR)
            data = frame[16:16 + SECTOR]
            if n == 16 and data[40:40 + len(NEW_LABEL)] != NEW_LABEL.encode():
                problems.append("label not in the primary descriptor")
            if data[0] == 2 and data[40:40 + 2 * len(NEW_LABEL)] != NEW_LABEL.encode("utf-16-be"):
                problems.append("label not in the Joliet descriptor")
            if sealed and not raw_sector_valid(frame):
                problems.append(f"sector {n}: EDC/ECC not valid")
            if not sealed and any(frame[16 + SECTOR:]):
                problems.append(f"sector {n}: EDC/ECC written")
            if data[0] == 255:
                break
    return "; ".join(problems) or None


def check(work, image, wl, tool="varnokt"):
    """Reads the edited image back; returns what is wrong, or None."""
    if wl.raw:
        return check_raw(image, tool == "varnokt")
    problems = []
    if wl.labels:
        for opts, tree in (([], "primary"), (["-J"], "Joliet")):
            d = run(["isoinfo"] + opts + ["-d", "-i", image]).stdout.decode(errors="replace")
            if f"Volume id: {NEW_LABEL}\n" not in d or f"Publisher id: {NEW_PUBLISHER}" not in d:
                problems.append(f"labels not in the {tree} descriptor")
    if wl.remove and wl.long:
        listing = run(["isoinfo", "-J", "-f", "-i", image]).stdout.decode(errors="replace").split("\n")
        left = set(listing)
        if any("/" + p.replace("\\", "/") in left for p in wl.remove):
            problems.append("removed files still in the Joliet tree")
        if "/" + LONG_DIR + "/" + long_name(1) not in left:
            problems.append("a kept file lost from the Joliet tree")
        counts = [sum(1 for line in run(["isoinfo", "-f", "-i", i]).stdout.decode(errors="replace").split("\n")
                      if line.endswith(";1")) for i in (wl.image, image)]
        if counts[1] != counts[0] - len(wl.remove):
            problems.append(f"{counts[0] - counts[1]} files gone from the primary tree, not {len(wl.remove)}")
    elif wl.remove:
        for opts, suffix, tree in (([], ";1", "primary"), (["-J"], "", "Joliet")):
            listing = set(run(["isoinfo"] + opts + ["-f", "-i", image]).stdout.decode(errors="replace").split("\n"))
            gone = [p for p in wl.remove if "/" + p.replace("\\", "/") + suffix not in listing]
            kept = "/BIG/F0000001.DAT" + suffix
            if len(gone) != len(wl.remove):
                problems.append(f"{len(wl.remove) - len(gone)} removed files still in the {tree} tree")
            if kept not in listing:
                problems.append(f"{kept} lost from the {tree} tree")
    # Every image has a boot record; its catalog must stay valid through every edit.
    report = subprocess.run(["xorriso", "-indev", image, "-report_el_torito", "plain"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    if not re.search(r"El Torito boot img :\s+1\s+BIOS\s+y\s+none", report) or "/BOOT/BOOT.IMG" not in report:
        problems.append("no valid boot catalog: " + report.strip().replace("\n", " | "))
    return "; ".join(problems) or None


def strace_io(work, varnokt, image, def_path, raw=False, args=None):
    """varnokt's (or args') bytes and calls read and written on the image's file descriptor."""
    log = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-o", log, "-e", "trace=openat,read,write,pread64,pwrite64,close"]
                   + (args or [varnokt, image, def_path]), input=b"y" if raw else b"",
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fd = None
    io = {"read": 0, "write": 0, "reads": 0, "writes": 0}
    for line in open(log):
        m = re.match(r'openat\(.*"([^"]+)".*\) = (\d+)', line)
        if m and os.path.realpath(m.group(1)) == os.path.realpath(image):
            fd = m.group(2)
            continue
        m = re.match(r"(p?read64|read|p?write64|write)\((\d+),.*\) = (\d+)", line)
        if m and m.group(2) == fd:
            kind = "read" if "read" in m.group(1) else "write"
            io[kind] += int(m.group(3))
            io[kind + "s"] += 1
        m = re.match(r"close\((\d+)\)", line)
        if m and m.group(1) == fd:
            fd = None
    os.remove(log)
    return io


def minimum_io(image, wl):
    """The least an in-place edit must read and write: the system area up to the second
    descriptor (how the sector layout is found), the descriptor set; for W2 the
    directories that the lookups scan and, written, the sectors that hold removed records.
    W1-raw on raw sectors: the same sectors whole, and written, each descriptor's user data
    and its EDC/ECC."""
    if wl.raw:
        with open(image, "rb") as f:
            count = 0
            while True:
                f.seek((16 + count) * RAW_SECTOR + 16)
                count += 1
                if f.read(1) in (b"\xff", b""):
                    break
        return (16 + count + 1) * RAW_SECTOR, count * (RAW_SECTOR - 16)
    iso = Iso(image)
    count = len(iso.descriptors)
    reads = (16 + count + 1) * SECTOR  # up to the first sector behind the set
    writes = count * SECTOR if (wl.labels or wl.boot) else 0
    if wl.boot:
        writes += SECTOR  # the catalog sector
    if wl.remove and wl.long:
        # The ISO 9660 records of the removed files: by their extents, in the biggest
        # directory of the root.
        sectors = set()
        big = max((rec for _, name, rec in iso.records(iso.root(False)) if rec[25] & 2 and name not in (b"\0", b"\1")),
                  key=lambda rec: struct.unpack_from("<I", rec, 10)[0])
        by_extent = {struct.unpack_from("<I", rec, 2)[0]: sector for sector, _, rec in iso.records(big)}
        reads += (iso.dir_sectors(False, "") + (struct.unpack_from("<I", big, 10)[0] + SECTOR - 1) // SECTOR) * SECTOR
        reads += (iso.dir_sectors(True, "") + iso.dir_sectors(True, LONG_DIR)) * SECTOR
        for p in wl.remove:
            sector, rec = iso.find(True, p)
            sectors.add((True, sector))
            sectors.add((False, by_extent[struct.unpack_from("<I", rec, 2)[0]]))
        writes = len(sectors) * SECTOR
    elif wl.remove:
        sectors = set()
        for joliet in (False, True):
            reads += (iso.dir_sectors(joliet, "") + iso.dir_sectors(joliet, "BIG")) * SECTOR
            for p in wl.remove:
                sectors.add((joliet, iso.find(joliet, p)[0]))
        writes = len(sectors) * SECTOR
    return reads, writes


def run_tool(tool, wl, work, a, copy):
    """One timed run of one tool; returns (seconds, KiB, size of the result, result path)."""
    out = os.path.join(work, "out.iso")
    if os.path.exists(out):
        os.remove(out)
    if tool in ("floor", "floor-journal"):
        # The floor of a label edit: the set's four sectors read, written back, synced;
        # with the journal's protocol around the writes for the second.
        s, m, status, text = timed([a.floor, "label" if tool == "floor" else "label+journal", copy])
        return s, m, os.path.getsize(copy) if status == 0 else None, copy, \
            None if status == 0 else f"exit {status}: {text[-400:]}"
    if tool in ("varnokt", "varnokt-zero"):
        def_path = os.path.join(work, wl.name + ".def")
        s, m, status, text = timed([a.varnokt, copy, def_path], stdin_text="y" if wl.raw else None)
        result = copy
    elif tool == "xorriso-grow":
        s, m, status, text = timed(["xorriso", "-dev", copy, "-joliet", "on"] + wl.xorriso_ops() + ["-commit"])
        result = copy
    elif tool == "xorriso-new":
        s, m, status, text = timed(["xorriso", "-indev", wl.image, "-outdev", out, "-joliet", "on"]
                                   + wl.xorriso_ops() + ["-commit"])
        result = out
    elif tool == "pycdlib":
        s, m, status, text = timed([PYTHON, "-"], stdin_text=wl.pycdlib_script(wl.image, out))
        result = out
    else:
        tree = wl.tree
        s, m, status, text = timed(wl.genisoimage_args(tree, out))
        result = out
    if status != 0 or not os.path.exists(result):
        return s, m, None, result, f"exit {status}: {text[-400:]}"
    return s, m, os.path.getsize(result), result, None


def prepare_genisoimage_tree(work, wl):
    """The tree the rebuild starts from: the image's files, without the removed ones for W2."""
    if not wl.remove:
        return wl.tree
    pruned = os.path.join(work, "tree-" + wl.name)
    if not os.path.exists(pruned):
        run(["cp", "-al", wl.tree, pruned])
        for p in wl.remove:
            os.remove(os.path.join(pruned, p.replace("\\", "/")))
    return pruned


def bench(a):
    os.makedirs(a.work, exist_ok=True)
    images = make_images(a.work, a)
    rows = []
    failures = []
    for name in a.workloads:
        image, tree = images["small" if name in ("W1", "W3") else "biglong" if name == "W5"
                             else "raw-sealed" if name == "W1-raw" else "big"]
        wl = Workload(name, image, tree, a)
        if wl.raw:
            wl.zero_image = images["raw-zero"][0]
        with open(os.path.join(a.work, name + ".def"), "w") as f:
            f.write(wl.def_text())
        if "genisoimage" in a.tools and not wl.raw:
            wl.tree = prepare_genisoimage_tree(a.work, wl)
        original = os.path.getsize(image)
        tools = a.tools + (["floor", "floor-journal"] if wl.labels and "varnokt" in a.tools else [])
        if wl.raw:
            # No peer edits raw sectors in place: varnokt on the sealed image, and on the
            # same image with zero EDC/ECC, where it writes the user data alone.
            tools = ["varnokt", "varnokt-zero"] if "varnokt" in a.tools else []
        times = {t: [] for t in tools}
        mem = {t: [] for t in tools}
        size = {t: None for t in tools}
        copy = os.path.join(a.work, "copy.iso")
        global MEASURE_MEMORY
        # Round 0 warms the caches and measures the peak memory; its times do not count.
        for r in range(a.rounds + 1):
            MEASURE_MEMORY = r == 0
            for tool in tools:
                if wl.long and tool == "pycdlib":
                    continue  # it removes by ISO 9660 paths, which W5 does not give
                copy_synced(wl.zero_image if tool == "varnokt-zero" else image, copy)
                s, m, result_size, result, err = run_tool(tool, wl, a.work, a, copy)
                if not tool.startswith("floor"):
                    err = err or check(a.work, result, wl, tool)
                if err:
                    failures.append(f"{name} {tool} round {r}: {err}")
                elif r == 0:
                    mem[tool].append(m)
                else:
                    times[tool].append(s)
                    size[tool] = result_size
                print(f"  {name} round {r} {tool:13s} {s:9.4f} s" + (f" {m:8d} KiB" if r == 0 else "")
                      + (f"  FAILED: {err}" if err else ""), file=sys.stderr, flush=True)
        MEASURE_MEMORY = False
        io = None
        if "varnokt" in a.tools:
            copy_synced(image, copy)
            io = strace_io(a.work, a.varnokt, copy, os.path.join(a.work, name + ".def"), wl.raw)
            io["min_read"], io["min_write"] = minimum_io(image, wl)
        os.remove(copy)
        rows.append((name, original, times, mem, size, io, tools))
    return rows, failures


def report(rows, a):
    lines = []
    base = "varnokt"
    lines.append("| Workload | Tool | Median | vs varnokt | Growth | Peak memory |")
    lines.append("|---|---|---:|---:|---:|---:|")
    for name, original, times, mem, size, io, tools in rows:
        vt = statistics.median(times[base]) if times.get(base) else None
        for tool in tools:
            if not times[tool] and name == "W5" and tool == "pycdlib":
                lines.append(f"| {name} | {tool} | not run: it removes by ISO 9660 paths | | | |")
                continue
            if not times[tool]:
                lines.append(f"| {name} | {tool} | failed | | | |")
                continue
            t = statistics.median(times[tool])
            ratio = f"{t / vt:.0f}x" if vt and tool != base else ""
            if tool.startswith("floor"):
                # varnokt against the floor: the plain one, and the journaled protocol's
                ratio = f"varnokt {vt / t:.2f}x of it" if vt else ""
            if tool == "varnokt-zero":
                ratio = f"{t / vt:.2f}x" if vt else ""
            if tool in ("varnokt", "xorriso-grow", "floor", "floor-journal", "varnokt-zero"):
                growth = f"{(size[tool] - original) / 1e6:+.2f} MB"
            else:
                growth = f"new {human(size[tool])} file"
            lines.append(f"| {name} | {tool} | {t:.4f} s | {ratio} | {growth} | "
                         f"{statistics.median(mem[tool]) / 1024:.1f} MiB |")
    lines.append("")
    lines.append("| Workload | varnokt read on the image | minimum | written | minimum |")
    lines.append("|---|---:|---:|---:|---:|")
    for name, original, times, mem, size, io, tools in rows:
        if io:
            lines.append(f"| {name} | {human(io['read'])} in {io['reads']} calls | {human(io['min_read'])} | "
                         f"{human(io['write'])} in {io['writes']} calls | {human(io['min_write'])} |")
    return "\n".join(lines)


def memory(a):
    """varnokt's peak memory for one edit on images of very different sizes."""
    os.makedirs(a.work, exist_ok=True)
    lines = ["| Image | varnokt W1 peak memory | xorriso-grow W1 peak memory |", "|---|---:|---:|"]
    failures = []
    for text in a.memory:
        size = parse_size(text)
        tree = os.path.join(a.work, f"mem-tree-{text}")
        image = os.path.join(a.work, f"mem-{text}.iso")
        if not os.path.exists(image):
            os.makedirs(tree, exist_ok=True)
            make_tree(tree, 0, 0, {})
            # At most 2 GiB per file; all zeros, so the image is written sparse.
            left, n = max(0, size - 64 * SECTOR), 0
            while left > 0:
                with open(os.path.join(tree, f"DATA{n}.BIN"), "wb") as f:
                    f.truncate(min(left, (2 << 30) - SECTOR))
                left -= min(left, (2 << 30) - SECTOR)
                n += 1
            env = dict(os.environ, TZ="Asia/Tokyo")
            gen = subprocess.Popen(["genisoimage", "-quiet", "-J", "-V", "OLDLABEL", "-b", "BOOT/BOOT.IMG",
                                    "-c", "BOOT/BOOT.CAT", "-no-emul-boot", "-boot-load-size", "4",
                                    "-o", "/dev/stdout", tree], stdout=subprocess.PIPE, env=env)
            subprocess.run(["dd", f"of={image}", "conv=sparse", "bs=1M", "status=none"], stdin=gen.stdout, check=True)
            gen.stdout.close()
            if gen.wait() != 0:
                raise RuntimeError("genisoimage failed for " + image)
        wl = Workload("W1", image, tree, a)
        def_path = os.path.join(a.work, "mem.def")
        with open(def_path, "w") as f:
            f.write(wl.def_text())
        results = []
        for tool in ("varnokt", "xorriso-grow"):
            copy = os.path.join(a.work, "mem-copy.iso")
            copy_synced(image, copy)
            global MEASURE_MEMORY
            MEASURE_MEMORY = True
            if tool == "varnokt":
                _, m, status, text = timed([a.varnokt, copy, def_path])
            else:
                _, m, status, text = timed(["xorriso", "-dev", copy, "-joliet", "on"] + wl.xorriso_ops() + ["-commit"])
            MEASURE_MEMORY = False
            err = text[-300:] if status != 0 else check(a.work, copy, wl)
            if err:
                failures.append(f"memory {text} {tool}: {err}")
            results.append(f"{m / 1024:.1f} MiB")
            os.remove(copy)
        lines.append(f"| {human(os.path.getsize(image))} ({human(os.stat(image).st_blocks * 512)} on disk) "
                     f"| {results[0]} | {results[1]} |")
        if not a.keep:
            os.remove(image)
            shutil.rmtree(tree)
    return "\n".join(lines), failures

# --- W6: the scale series ----------------------------------------------------------------
#
# One image per variant and N: N one-byte files, mastered with genisoimage -J. Every tenth
# file is removed (or linked to the file behind it), by varnokt and by the floor program
# (bench/floor.cpp, built by this script: it reads every directory a path passes once,
# changes the records in memory, writes each changed sector once and syncs), each on a
# fresh synced copy, round after round; pycdlib and xorriso (growing the image) run in the
# first timed round while a run of theirs ends within --peer-bound seconds (a peer that
# took longer is stopped and not run at a larger N). Every result of varnokt must equal
# the floor's byte for byte in the directories, and is read back with isoinfo.
#
# A variant names how its files lie and are named and which section it runs. W5 is the
# long-name variant: its paths are the files' Joliet names (`File Number 0000000 With A
# Long Name.dat` in BIG), so that each file's ISO 9660 record is found by its extent;
# the floor finds it so as well, and its primary tree is checked by its file count.
# pycdlib and xorriso are not run for it (they remove by ISO 9660 paths).
SCALE_VARIANTS = {
    "W5": {"per_dir": 0, "edit": "remove", "name": long_name, "long": True},
    "W6": {"per_dir": 0, "edit": "remove", "name": lambda i: f"F{i:07d}.DAT"},
    "W6-spread": {"per_dir": 1000, "edit": "remove", "name": lambda i: f"F{i:07d}.DAT"},
    "W6-links": {"per_dir": 0, "edit": "link", "name": lambda i: f"F{i:07d}.DAT"},
    # W6 on a Rock Ridge image (genisoimage -R -J): every record's Rock Ridge name is read.
    "W6-rr": {"per_dir": 0, "edit": "remove", "name": lambda i: f"F{i:07d}.DAT", "rr": True},
    # W6 on a UDF bridge (genisoimage -J -udf): every removed file's identifier in the UDF
    # tree is marked deleted as well (the floor does so too, its tags made again), and the
    # UDF tree is read back with 7-Zip. pycdlib and xorriso are not run for it: neither
    # edits the UDF tree.
    "W6-udf": {"per_dir": 0, "edit": "remove", "name": lambda i: f"F{i:07d}.DAT", "udf": True},
}


def scale_paths(variant, n):
    v = SCALE_VARIANTS[variant]
    if not v["per_dir"]:
        return [f"BIG\\{v['name'](i)}" for i in range(n)]
    return [f"D{i // v['per_dir']:04d}\\{v['name'](i)}" for i in range(n)]


def scale_image(work, variant, n):
    """The image of N files for the variant (kept between runs), and its paths."""
    v = SCALE_VARIANTS[variant]
    layout = (f"{'spread' if v['per_dir'] else 'one'}-{v['name'](0).replace(' ', '_')}"
              f"{'-rr' if v.get('rr') else ''}{'-l' if v.get('long') else ''}"
              f"{'-udf' if v.get('udf') else ''}-{n}")
    image = os.path.join(work, f"scale-{layout}.iso")
    paths = scale_paths(variant, n)
    if not os.path.exists(image):
        tree = os.path.join(work, f"scale-tree-{layout}")
        for p in paths:
            full = os.path.join(tree, p.replace("\\", "/"))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(b"x")
        # Long names get ISO 9660 names of 31 characters (-l): 8.3 names run out of
        # distinct forms before 100,000 files.
        extra = (["-R"] if v.get("rr") else []) + (["-l"] if v.get("long") else []) + \
            (["-udf"] if v.get("udf") else [])
        run(["genisoimage", "-quiet"] + extra + ["-J", "-V", "SCALE", "-o", image, tree],
            env=dict(os.environ, TZ="UTC", LC_ALL="C"))
        shutil.rmtree(tree)
    return image, paths


def scale_def(variant, paths):
    picked = range(0, len(paths) - 1, 10)
    if SCALE_VARIANTS[variant]["edit"] == "link":
        return "[Links]\n" + "".join(f"{paths[i]} = {paths[i + 1]}\n" for i in picked)
    return "[Remove]\n" + "".join(paths[i] + "\n" for i in picked)


def directory_bytes(path, extent_end):
    with open(path, "rb") as f:
        return f.read(extent_end)


def scale_directories_end(image):
    """The end of the directories of both trees (genisoimage puts them before the data,
    and a bridge's UDF tree before them)."""
    iso = Iso(image)
    end = 0
    for joliet in (False, True):
        stack = [iso.root(joliet)]
        while stack:
            record = stack.pop()
            extent, length = struct.unpack_from("<I", record, 2)[0], struct.unpack_from("<I", record, 10)[0]
            end = max(end, (extent + (length + SECTOR - 1) // SECTOR) * SECTOR)
            for _, name, rec in iso.records(record):
                if name not in (b"\0", b"\1") and rec[25] & 2:
                    stack.append(rec)
    return end


def scale_check(image, variant, paths):
    """isoinfo's view of the result: the removed files gone from both trees, the others
    there; for links every linked name in the primary tree at its file's extent."""
    problems = []
    edit = SCALE_VARIANTS[variant]["edit"]
    picked = set(range(0, len(paths) - 1, 10))
    for opts, suffix, tree in (([], ";1", "primary"), (["-J"], "", "Joliet")):
        out = run(["isoinfo"] + opts + ["-l" if edit == "link" else "-f", "-i", image],
                  env=dict(os.environ, LC_ALL="C")).stdout.decode(errors="replace")
        if edit == "remove" and SCALE_VARIANTS[variant].get("long") and not opts:
            directory = "/" + paths[0].split("\\")[0] + "/"
            files = sum(1 for line in out.split("\n") if line.startswith(directory))
            if files != len(paths) - len(picked):
                problems.append(f"{files} files in the {tree} tree's {directory}, "
                                f"not {len(paths) - len(picked)}")
        elif edit == "remove":
            listing = set(out.split("\n"))
            left = sum(1 for i in picked if "/" + paths[i].replace("\\", "/") + suffix in listing)
            kept = "/" + paths[1].replace("\\", "/") + suffix
            if left:
                problems.append(f"{left} removed files still in the {tree} tree")
            if kept not in listing:
                problems.append(f"{kept} lost from the {tree} tree")
        elif not opts:
            extents = {}
            for line in out.split("\n"):
                m = re.search(r"\[\s*(\d+)\s+\d+\]\s+(\S+)\s*$", line)
                if m:
                    extents[m.group(2).split(";")[0]] = int(m.group(1))
            wrong = sum(1 for i in picked if extents.get(paths[i].split("\\")[-1]) != extents.get(paths[i + 1].split("\\")[-1]))
            if wrong:
                problems.append(f"{wrong} links not at their file's extent")
    if SCALE_VARIANTS[variant].get("udf") and edit == "remove":
        # 7-Zip reads a bridge's UDF tree: the removed files gone from it, the others there.
        out = run(["7z", "l", "-ba", image], env=dict(os.environ, LC_ALL="C")).stdout.decode(errors="replace")
        listed = set(line.split()[-1] for line in out.split("\n") if line.strip())
        left = sum(1 for i in picked if paths[i].replace("\\", "/") in listed)
        files = sum(1 for name in listed if name.startswith(paths[0].split("\\")[0] + "/"))
        if left or files != len(paths) - len(picked):
            problems.append(f"the UDF tree has {files} files, {left} of them removed ones")
    return "; ".join(problems) or None


def timed_bounded(args, bound, stdin_text=None):
    """timed() for a peer, stopped after bound seconds: (seconds or None, status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if stdin_text is not None:
            proc.stdin.write(stdin_text.encode())
            proc.stdin.close()
        status = proc.wait(timeout=bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None, None
    return time.perf_counter() - start, status


def scale(a):
    os.makedirs(a.work, exist_ok=True)
    failures = []
    lines = ["| Variant | N | varnokt | floor | varnokt / floor | protocol floor "
             "| varnokt / protocol floor | pycdlib | xorriso-grow "
             "| varnokt peak memory | floor peak memory |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for variant in a.scale_variants:
        peers_out = set()  # peers that took longer than the bound at a smaller N
        for n in a.scale:
            image, paths = scale_image(a.work, variant, n)
            def_path = os.path.join(a.work, f"scale-{variant}-{n}.def")
            with open(def_path, "w") as f:
                f.write(scale_def(variant, paths))
            end = scale_directories_end(image)
            copy = os.path.join(a.work, "scale-copy.iso")
            out = os.path.join(a.work, "scale-out.iso")
            times = {"varnokt": [], "floor": [], "floor-journal": []}
            mem = {}
            peer = {}
            reference = None
            mode = "link" if SCALE_VARIANTS[variant]["edit"] == "link" else "remove"
            global MEASURE_MEMORY
            for r in range(a.rounds + 1):
                for tool in ("varnokt", "floor", "floor-journal"):
                    copy_synced(image, copy)
                    MEASURE_MEMORY = r == 0
                    args = [a.varnokt, copy, def_path] if tool == "varnokt" else \
                        [a.floor, mode if tool == "floor" else mode + "+journal", copy, def_path]
                    sec, m, status, text = timed(args)
                    MEASURE_MEMORY = False
                    err = f"exit {status}: {text[-300:]}" if status != 0 else None
                    if not err:
                        got = directory_bytes(copy, end)
                        if reference is None:
                            reference = got
                        elif got != reference:
                            err = "directories differ from the first result"
                    if not err and r == 0 and tool == "varnokt":
                        err = scale_check(copy, variant, paths)
                    if err:
                        failures.append(f"{variant} N={n} {tool} round {r}: {err}")
                    elif r == 0:
                        mem[tool] = m
                    else:
                        times[tool].append(sec)
                    print(f"  {variant} N={n} round {r} {tool:8s} {sec:9.4f} s" + (f"  FAILED: {err}" if err else ""),
                          file=sys.stderr, flush=True)
                if r != 1 or mode != "remove" or SCALE_VARIANTS[variant].get("long") or \
                        SCALE_VARIANTS[variant].get("udf"):
                    continue
                for tool in [t for t in ("pycdlib", "xorriso-grow") if t in a.tools]:
                    if tool in peers_out:
                        continue
                    copy_synced(image, copy)
                    if os.path.exists(out):
                        os.remove(out)
                    removed = [paths[i].replace("\\", "/") for i in range(0, len(paths) - 1, 10)]
                    if tool == "pycdlib":
                        script = ("import pycdlib\niso = pycdlib.PyCdlib()\n"
                                  f"iso.open({copy!r})\nfor p in {removed!r}:\n"
                                  "    iso.rm_file(iso_path='/' + p + ';1', joliet_path='/' + p)\n"
                                  f"iso.write({out!r})\niso.close()\n")
                        sec, status = timed_bounded([PYTHON, "-"], a.peer_bound, script)
                        result = out
                    else:
                        sec, status = timed_bounded(["xorriso", "-dev", copy, "-joliet", "on", "-rm"]
                                                    + ["/" + p for p in removed] + ["--", "-commit"], a.peer_bound)
                        result = copy
                    if sec is None:
                        peers_out.add(tool)
                        peer[tool] = f"> {a.peer_bound:.0f} s"
                    elif status != 0 or scale_check(result, variant, paths):
                        failures.append(f"{variant} N={n} {tool}: exit {status}")
                        peer[tool] = "failed"
                    else:
                        peer[tool] = f"{sec:.2f} s"
                    print(f"  {variant} N={n} round 1 {tool:8s} {peer[tool]}", file=sys.stderr, flush=True)
            for f in (copy, out):
                if os.path.exists(f):
                    os.remove(f)
            if not times["varnokt"] or not times["floor"] or not times["floor-journal"]:
                lines.append(f"| {variant} | {n:,} | failed | | | | | | | | |")
                continue
            vt, ft = statistics.median(times["varnokt"]), statistics.median(times["floor"])
            jt = statistics.median(times["floor-journal"])
            lines.append(f"| {variant} | {n:,} | {vt:.4f} s | {ft:.4f} s | {vt / ft:.2f}x "
                         f"| {jt:.4f} s | {vt / jt:.2f}x "
                         f"| {peer.get('pycdlib', '-')} | {peer.get('xorriso-grow', '-')} "
                         f"| {mem.get('varnokt', 0) / 1024:.1f} MiB | {mem.get('floor', 0) / 1024:.1f} MiB |")
    return "\n".join(lines), failures


# --- W7: new content for a file, in place -----------------------------------------------
# A file of each size in --replace-sizes gets new content of the same size (so that
# pycdlib's in-place call applies) in an image of --replace-image bytes (genisoimage -J,
# the rest a sparse filler). varnokt against the floor (bench/floor.cpp replace: the same
# bytes pwritten at the same place in pieces of 1 MiB, the records' lengths, one
# fdatasync), xorriso -update (which appends the new copy and a new tree) and pycdlib's
# modify_file_in_place. Every result is read back: isoinfo extracts the new bytes from
# both trees.

def replace_files(a):
    return [(f"F{i}.BIN", size) for i, size in enumerate(a.replace_sizes)]


def replace_image(work, a):
    image = os.path.join(work, "replace.iso")
    tree = os.path.join(work, "replace-tree")
    if not os.path.exists(image):
        os.makedirs(tree, exist_ok=True)
        used = 0
        # The old content is data as well (random bytes, not a hole in the copies): a
        # journaled run reads the bytes it replaces, as the journal checks them on replay.
        for name, size in replace_files(a):
            with open(os.path.join(tree, name), "wb") as f:
                left = size
                while left:
                    chunk = min(left, 1 << 20)
                    f.write(os.urandom(chunk))
                    left -= chunk
            used += size
        with open(os.path.join(tree, "FILL.BIN"), "wb") as f:
            f.truncate(max(SECTOR, a.replace_image - used))
        run(["genisoimage", "-quiet", "-J", "-o", image, tree])
    for i, (name, size) in enumerate(replace_files(a)):
        host = os.path.join(work, f"new-{i}.bin")
        if not os.path.exists(host) or os.path.getsize(host) != size:
            with open(host, "wb") as f:
                left = size
                while left:
                    chunk = min(left, 1 << 20)
                    f.write(os.urandom(chunk))
                    left -= chunk
    return image


def sha256_of(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def replace_check(image, name, want):
    import hashlib
    for opts, path in (([], f"/{name};1"), (["-J"], f"/{name}")):
        got = hashlib.sha256(run(["isoinfo"] + opts + ["-i", image, "-x", path]).stdout).hexdigest()
        if got != want:
            return f"{path} does not extract to the new content"
    return None


def replace_bench(a):
    image = replace_image(a.work, a)
    original = os.path.getsize(image)
    failures = []
    lines = ["| Workload | File | Tool | Median | vs floor | vs protocol floor | Growth | Peak memory | varnokt written |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|"]
    tools = ["varnokt", "floor", "floor-journal"] + [t for t in ("xorriso-grow", "pycdlib") if t in a.tools]
    copy = os.path.join(a.work, "replace-copy.iso")
    global MEASURE_MEMORY
    for i, (name, size) in enumerate(replace_files(a)):
        host = os.path.join(a.work, f"new-{i}.bin")
        want = sha256_of(host)
        def_path = os.path.join(a.work, f"W7-{i}.def")
        with open(def_path, "w") as f:
            f.write(f"[Replace]\n{name} = new-{i}.bin\n")
        times = {t: [] for t in tools}
        mem = {}
        grown = {}
        for r in range(a.rounds + 1):
            MEASURE_MEMORY = r == 0
            for tool in tools:
                copy_synced(image, copy)
                if tool == "varnokt":
                    sec, m, status, text = timed([a.varnokt, copy, def_path])
                elif tool in ("floor", "floor-journal"):
                    mode = "replace" if tool == "floor" else "replace+journal"
                    sec, m, status, text = timed([a.floor, mode, copy, def_path])
                elif tool == "xorriso-grow":
                    sec, m, status, text = timed(["xorriso", "-dev", copy, "-joliet", "on",
                                                  "-update", host, "/" + name, "-commit"])
                else:
                    script = ("import pycdlib\niso = pycdlib.PyCdlib()\n"
                              f"iso.open({copy!r}, mode='r+b')\n"
                              f"with open({host!r}, 'rb') as f:\n"
                              f"    iso.modify_file_in_place(f, {size}, '/{name};1', joliet_path='/{name}')\n"
                              "iso.close()\n")
                    sec, m, status, text = timed([PYTHON, "-"], stdin_text=script)
                err = f"exit {status}: {text[-300:]}" if status != 0 else None
                err = err or replace_check(copy, name, want)
                if err:
                    failures.append(f"W7 {name} {tool} round {r}: {err}")
                elif r == 0:
                    mem[tool] = m
                else:
                    times[tool].append(sec)
                    grown[tool] = os.path.getsize(copy) - original
                print(f"  W7 {name} round {r} {tool:13s} {sec:9.4f} s" + (f"  FAILED: {err}" if err else ""),
                      file=sys.stderr, flush=True)
        MEASURE_MEMORY = False
        copy_synced(image, copy)
        io = strace_io(a.work, a.varnokt, copy, def_path)
        os.remove(copy)
        ft = statistics.median(times["floor"]) if times["floor"] else None
        jt = statistics.median(times["floor-journal"]) if times["floor-journal"] else None
        for tool in tools:
            if not times[tool]:
                lines.append(f"| W7 | {human(size)} | {tool} | failed | | | | | |")
                continue
            t = statistics.median(times[tool])
            written = f"{human(io['write'])} in {io['writes']} calls" if tool == "varnokt" else ""
            vs_floor = f"{t / ft:.2f}x" if ft else ""
            vs_journal = f"{t / jt:.2f}x" if jt else ""
            lines.append(f"| W7 | {human(size)} | {tool} | {t:.4f} s | {vs_floor} | {vs_journal} | "
                         f"{grown[tool] / 1e6:+.2f} MB | {mem.get(tool, 0) / 1024:.1f} MiB | {written} |")
    return "\n".join(lines), failures
# --- W9 and W10: a new file and longer content in the free sectors ------------------------
# W9 adds a 4 KiB ks.cfg to the root of the W1 image and of the 110,000-file image of W4
# ([Add]); W10 replaces the W1 image's isolinux/isolinux.cfg of 2,000 bytes with 6 KiB, so
# that the file moves ([Replace] past its own sectors). A genisoimage image ends in 150
# sectors of zeros inside its volume that nothing names: the new data goes there, and the
# image keeps its size. varnokt against the floor (bench/floor.cpp add / replace-move: the
# path's directories read once, whole, the data written into the free sectors, the records
# of both trees rewritten, one fdatasync), the protocol floor (+journal: the same writes
# through a journal), the protocol floor that finds the free sectors as the space map does,
# from every directory of both trees read once (+map+journal), xorriso growing the image
# (-map: the new copy and a new tree behind the old ones) and pycdlib (add_fp, after
# rm_file for W10, and a new image). Every result is read back: the file extracts to the new
# bytes from both trees (isoinfo -x, isoinfo -J -x), the directory that holds it stays in
# order in both trees, and a result written in place keeps its size.
# A varnokt that passes [Add] over as an unknown section (a build before it) is shown as
# not run for W9, and is no failure: the workload is ready for the build that has it.

GROW = {
    # workload: (path in the image as the DEF file gives it, Joliet path, host file, its bytes)
    "W9": ("\\ks.cfg", "/ks.cfg", "ks.cfg", 4096),
    "W10": ("isolinux\\isolinux.cfg", "/" + ISOLINUX_CFG, "isolinux-new.cfg", 6144),
}
GROW_FLOORS = {"floor": "", "floor-journal": "+journal", "floor-map-journal": "+map+journal"}


def grow_check(image, workload, want, size=None):
    """The file's bytes read back from both trees; its directory in order; the size kept."""
    path, joliet_path = GROW[workload][:2]
    iso_path = joliet_path.upper() + ";1"
    # A Joliet name may carry ";1" (isoinfo then wants it), whether or not its neighbours do.
    for opts, paths in (([], [iso_path]), (["-J"], [joliet_path, joliet_path + ";1"])):
        got = [subprocess.run(["isoinfo"] + opts + ["-i", image, "-x", p], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL).stdout for p in paths]
        if want not in got:
            return f"{paths[0]} does not extract to the new content ({max(map(len, got))} bytes)"
    if size is not None and os.path.getsize(image) != size:
        return f"the image grew from {size} to {os.path.getsize(image)} bytes"
    iso = Iso(image)
    parent = path.strip("\\").rpartition("\\")[0]
    for joliet in (False, True):
        found = iso.find(joliet, parent if joliet else parent.upper()) if parent else (None, iso.root(joliet))
        names = [name for _, name, _ in iso.records(found[1])][2:]
        if names != sorted(names):
            return f"the {'Joliet' if joliet else 'ISO 9660'} directory of {path} is out of order"
    return None


def grow_bench(a, workloads):
    images = make_images(a.work, a)
    failures = []
    lines = ["| Workload | Image | Tool | Median | vs floor | vs protocol floor | vs protocol floor with the map "
             "| Growth | Peak memory | read on the image | written on the image |",
             "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    tools = ["varnokt"] + list(GROW_FLOORS) + [t for t in ("xorriso-grow", "pycdlib") if t in a.tools]
    copy = os.path.join(a.work, "grow-copy.iso")
    out = os.path.join(a.work, "grow-out.iso")
    cases = [(w, label, images[key][0]) for w, label, key in
             (("W9", "W1", "small"), ("W9", "W4", "big"), ("W10", "W1", "small")) if w in workloads]
    global MEASURE_MEMORY
    for workload, label, image in cases:
        path, joliet_path, host_name, count = GROW[workload]
        host = os.path.join(a.work, host_name)
        want = text_bytes(2 if workload == "W9" else 3, count)
        with open(host, "wb") as f:
            f.write(want)
        def_path = os.path.join(a.work, workload + ".def")
        section = "[Add]" if workload == "W9" else "[Replace]"
        with open(def_path, "w") as f:
            f.write(f"{section}\n{path} = {host_name}\n")
        mode = "add" if workload == "W9" else "replace-move"
        iso_path = joliet_path.upper() + ";1"
        original = os.path.getsize(image)
        times = {t: [] for t in tools}
        mem, grown, not_run = {}, {}, set()
        for r in range(a.rounds + 1):
            MEASURE_MEMORY = r == 0
            for tool in tools:
                if tool in not_run:
                    continue
                copy_synced(image, copy)
                if os.path.exists(out):
                    os.remove(out)
                result = copy
                if tool == "varnokt":
                    sec, m, status, text = timed([a.varnokt, copy, def_path])
                    if status == 0 and f"Unknown section {section}" in text:
                        not_run.add(tool)
                        print(f"  {workload} {label} varnokt: not run, this build passes {section} over",
                              file=sys.stderr, flush=True)
                        continue
                elif tool in GROW_FLOORS:
                    sec, m, status, text = timed([a.floor, mode + GROW_FLOORS[tool], copy, def_path])
                elif tool == "xorriso-grow":
                    sec, m, status, text = timed(["xorriso", "-dev", copy, "-joliet", "on", "-boot_image", "any",
                                                  "keep", "-map", host, joliet_path, "-commit"])
                else:
                    rm = (f"iso.rm_file(iso_path={iso_path!r}, joliet_path={joliet_path!r})\n"
                          if workload == "W10" else "")
                    script = ("import pycdlib\niso = pycdlib.PyCdlib()\n"
                              f"iso.open({copy!r})\n{rm}"
                              f"with open({host!r}, 'rb') as f:\n"
                              f"    iso.add_fp(f, {count}, {iso_path!r}, joliet_path={joliet_path!r})\n"
                              f"    iso.write({out!r})\n"
                              "iso.close()\n")
                    sec, m, status, text = timed([PYTHON, "-"], stdin_text=script)
                    result = out
                err = f"exit {status}: {text[-300:]}" if status != 0 else None
                in_place = tool == "varnokt" or tool in GROW_FLOORS
                err = err or grow_check(result, workload, want, original if in_place else None)
                if err:
                    failures.append(f"{workload} {label} {tool} round {r}: {err}")
                elif r == 0:
                    mem[tool] = m
                else:
                    times[tool].append(sec)
                    grown[tool] = (f"{(os.path.getsize(result) - original) / 1e6:+.2f} MB" if result == copy
                                   else f"new {human(os.path.getsize(result))} file")
                print(f"  {workload} {label} round {r} {tool:17s} {sec:9.4f} s" + (f"  FAILED: {err}" if err else ""),
                      file=sys.stderr, flush=True)
        MEASURE_MEMORY = False
        io = {}
        for tool in ["varnokt", "floor-journal", "floor-map-journal"]:
            if tool in not_run:
                continue
            copy_synced(image, copy)
            args = [a.varnokt, copy, def_path] if tool == "varnokt" else \
                [a.floor, mode + GROW_FLOORS[tool], copy, def_path]
            io[tool] = strace_io(a.work, a.varnokt, copy, def_path, args=args)
        for f in (copy, out):
            if os.path.exists(f):
                os.remove(f)
        med = {t: statistics.median(v) for t, v in times.items() if v}
        for tool in tools:
            if tool in not_run:
                lines.append(f"| {workload} | {label} | {tool} | not run: this build passes {section} over "
                             "| | | | | | | |")
                continue
            if tool not in med:
                lines.append(f"| {workload} | {label} | {tool} | failed | | | | | | | |")
                continue
            t = med[tool]
            ratios = [f"{t / med[f]:.2f}x" if f in med else "" for f in GROW_FLOORS]
            read = f"{human(io[tool]['read'])} in {io[tool]['reads']} calls" if tool in io else ""
            written = f"{human(io[tool]['write'])} in {io[tool]['writes']} calls" if tool in io else ""
            lines.append(f"| {workload} | {label} | {tool} | {t:.4f} s | {' | '.join(ratios)} | {grown[tool]} | "
                         f"{mem.get(tool, 0) / 1024:.1f} MiB | {read} | {written} |")
    return "\n".join(lines), failures


# --- W12: renames and a new directory -----------------------------------------------------
# On the 110,000-file image of W4: [Rename] of 1,000 files of the big directory (every
# --rename-every-th), each to a new name in the same directory, and [Add] of a new
# directory of 100 files of 1 KiB (\NEWDIR\FILE000.TXT = f000.txt ...), made by [Add] as
# its path does not exist. W12 renames F0001230.DAT to R0001230.DAT (the records move to the
# directory's end); W12-in-place to F0001230.DAU, which sorts where the old name was (the
# records stay in their sectors).
# varnokt against the floor (bench/floor.cpp rename-add), the protocol floor (+journal) and
# the protocol floor that finds the free sectors from every directory (+map+journal). Every
# result of every round is read back: isoinfo -l and -J -l list the new names in the big
# directory and none of the old ones, the new directory with its 100 files, one of which
# extracts to its bytes from both trees; isoinfo -p lists the new directory; the directories
# stay in order in both trees and the image keeps its size.

RENAMES = {"W12": ("R{:07d}.DAT", "R{:07d}.DAT"), "W12-in-place": ("F{:07d}.DAU", "F{:07d}.DAU")}
NEW_DIR, NEW_FILES, NEW_FILE_SIZE = "NEWDIR", 100, 1024


def listing(image, joliet):
    """isoinfo -l: the names of each directory, by its path."""
    out = subprocess.run(["isoinfo"] + (["-J"] if joliet else []) + ["-l", "-i", image],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
    dirs, current = {}, None
    for line in out.splitlines():
        m = re.match(r"Directory listing of (.*)/$", line)
        if m:
            current = dirs.setdefault(m.group(1) or "/", set())
        elif current is not None and "]" in line:
            current.add(line.rsplit("]", 1)[1].strip())
    return dirs


def rename_add_check(image, renamed, files, size):
    if os.path.getsize(image) != size:
        return f"the image grew from {size} to {os.path.getsize(image)} bytes"
    for joliet in (False, True):
        tree = "Joliet" if joliet else "ISO 9660"
        v = "" if joliet else ";1"
        dirs = listing(image, joliet)
        big = dirs.get("/BIG", set())
        if any(old + v in big for old, _ in renamed):
            return f"an old name is still in the {tree} listing of /BIG"
        missing = [new for _, new in renamed if new + v not in big]
        if missing:
            return f"{len(missing)} new names missing from the {tree} listing of /BIG, {missing[0]} first"
        got = dirs.get("/" + NEW_DIR, set()) - {".", ".."}
        want = {name + v for name, _ in files}
        if got != want:
            return f"/{NEW_DIR} lists {len(got)} files in the {tree} tree, not the {len(want)} added"
        name, data = files[len(files) // 2]
        x = subprocess.run(["isoinfo"] + (["-J"] if joliet else []) + ["-i", image, "-x", f"/{NEW_DIR}/{name}{v}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        if x != data:
            return f"/{NEW_DIR}/{name} does not extract to its bytes from the {tree} tree ({len(x)} bytes)"
        tables = subprocess.run(["isoinfo"] + (["-J"] if joliet else []) + ["-p", "-i", image],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode(errors="replace")
        if not re.search(rf"^\s*\d+:\s+1\s+[0-9a-f]+\s+{NEW_DIR}\s*$", tables, re.M):
            return f"isoinfo {'-J ' if joliet else ''}-p does not list {NEW_DIR} under the root"
        iso = Iso(image)
        for path in ("", "BIG", NEW_DIR):
            found = iso.find(joliet, path) if path else (None, iso.root(joliet))
            names = [n for _, n, _ in iso.records(found[1])][2:]
            if names != sorted(names):
                return f"the {tree} directory \\{path} is out of order"
    return None


def rename_add_bench(a, workloads):
    images = make_images(a.work, a)
    image = images["big"][0]
    failures = []
    lines = ["| Workload | Tool | Median | vs floor | vs protocol floor | vs protocol floor with the map "
             "| Peak memory | read on the image | written on the image |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    tools = ["varnokt"] + list(GROW_FLOORS)
    copy = os.path.join(a.work, "rename-copy.iso")
    files = []
    for k in range(NEW_FILES):
        host = os.path.join(a.work, f"f{k:03d}.txt")
        data = text_bytes(100 + k, NEW_FILE_SIZE)
        with open(host, "wb") as f:
            f.write(data)
        files.append((f"FILE{k:03d}.TXT", data))
    global MEASURE_MEMORY
    for workload in workloads:
        iso_new, _ = RENAMES[workload]
        renamed = [(f"F{i:07d}.DAT", iso_new.format(i)) for i in range(0, a.dir_files, a.rename_every)][:1000]
        def_path = os.path.join(a.work, workload + ".def")
        with open(def_path, "w") as f:
            f.write("[Rename]\n" + "".join(f"BIG\\{old} = {new}\n" for old, new in renamed))
            f.write("\n[Add]\n" + "".join(f"\\{NEW_DIR}\\{name} = f{k:03d}.txt\n" for k, (name, _) in enumerate(files)))
        original = os.path.getsize(image)
        times = {t: [] for t in tools}
        mem, errors = {}, {}
        for r in range(a.rounds + 1):
            MEASURE_MEMORY = r == 0
            for tool in tools:
                copy_synced(image, copy)
                if tool == "varnokt":
                    sec, m, status, text = timed([a.varnokt, copy, def_path])
                else:
                    sec, m, status, text = timed([a.floor, "rename-add" + GROW_FLOORS[tool], copy, def_path])
                err = f"exit {status}: {text.strip()[-300:]}" if status != 0 else None
                err = err or rename_add_check(copy, renamed, files, original)
                if err:
                    failures.append(f"{workload} {tool} round {r}: {err}")
                    errors.setdefault(tool, err)
                elif r == 0:
                    mem[tool] = m
                else:
                    times[tool].append(sec)
                print(f"  {workload} round {r} {tool:17s} {sec:9.4f} s" + (f"  FAILED: {err}" if err else ""),
                      file=sys.stderr, flush=True)
        MEASURE_MEMORY = False
        io = {}
        for tool in ["varnokt", "floor-journal", "floor-map-journal"]:
            copy_synced(image, copy)
            args = [a.varnokt, copy, def_path] if tool == "varnokt" else \
                [a.floor, "rename-add" + GROW_FLOORS[tool], copy, def_path]
            io[tool] = strace_io(a.work, a.varnokt, copy, def_path, args=args)
        os.remove(copy)
        med = {t: statistics.median(v) for t, v in times.items() if v}
        for tool in tools:
            if tool not in med:
                why = errors.get(tool, "no round").replace("|", "/").replace("\n", " ")
                lines.append(f"| {workload} | {tool} | failed: {why} | | | | | | |")
                continue
            t = med[tool]
            ratios = [f"{t / med[f]:.2f}x" if f in med else "" for f in GROW_FLOORS]
            read = f"{human(io[tool]['read'])} in {io[tool]['reads']} calls" if tool in io else ""
            written = f"{human(io[tool]['write'])} in {io[tool]['writes']} calls" if tool in io else ""
            lines.append(f"| {workload} | {tool} | {t:.4f} s | {' | '.join(ratios)} | "
                         f"{mem.get(tool, 0) / 1024:.1f} MiB | {read} | {written} |")
    return "\n".join(lines), failures


# --- W8: equal names ------------------------------------------------------------------
# A directory of N records named A (legal: versions compare as the name) and one named Z
# behind them, written here directly (no mastering tool makes one), every record on one
# data sector. [Remove] of Z and then 100 x A against the same entries the other way
# round: once Z's lookup has indexed the whole directory, each lookup of A must still
# stop at the first A there. The ratio of the two medians is the figure (at most 3).

def equal_names_image(path, n):
    def both16(v):
        return struct.pack("<H", v) + struct.pack(">H", v)

    def both32(v):
        return struct.pack("<I", v) + struct.pack(">I", v)

    def record(extent, length, name, flags=0):
        body = bytes([0, 0]) + both32(extent) + both32(length) + bytes(7) + bytes([flags, 0, 0]) + \
            both16(1) + bytes([len(name)]) + name
        if len(body) % 2:
            body += b"\0"
        return bytes([len(body)]) + body[1:]

    per_sector = 2048 // 36
    dir_sectors = (n + 1 + 2 + per_sector - 1) // per_sector + 1
    root_at, dir_at, data_at = 18, 19, 19 + dir_sectors
    total = data_at + 1

    def directory(records):
        sectors, current = [], b""
        for r in records:
            if len(current) + len(r) > 2048:
                sectors.append(current.ljust(2048, b"\0"))
                current = b""
            current += r
        sectors.append(current.ljust(2048, b"\0"))
        return b"".join(sectors)

    d_records = [record(dir_at, dir_sectors * 2048, b"\0", 2), record(root_at, 2048, b"\1", 2)]
    d_records += [record(data_at, 1, b"A;1")] * n + [record(data_at, 1, b"Z;1")]
    d = directory(d_records)
    assert len(d) <= dir_sectors * 2048
    root = directory([record(root_at, 2048, b"\0", 2), record(root_at, 2048, b"\1", 2),
                      record(dir_at, dir_sectors * 2048, b"D", 2)])
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[80:88] = both32(total)
    pvd[128:132] = both16(2048)
    pvd[156:190] = record(root_at, 2048, b"\0", 2)
    term = bytearray(2048)
    term[0:7] = b"\xffCD001\x01"
    with open(path, "wb") as f:
        f.write(bytes(16 * 2048) + bytes(pvd) + bytes(term) + root + d.ljust(dir_sectors * 2048, b"\0") +
                b"x".ljust(2048, b"\0"))


def equal_names(a):
    rows, failures = [], []
    for n in a.equal_names:
        image = os.path.join(a.work, f"equal-{n}.iso")
        equal_names_image(image, n)
        copy = os.path.join(a.work, "equal-copy.iso")
        orders = {"Z first": ["D\\Z"] + ["D\\A"] * 100, "Z last": ["D\\A"] * 100 + ["D\\Z"]}
        medians = {}
        for order, paths in orders.items():
            def_path = os.path.join(a.work, f"equal-{n}.def")
            with open(def_path, "w") as f:
                f.write("[Remove]\n" + "\n".join(paths) + "\n")
            times = []
            for r in range(a.rounds + 1):
                copy_synced(image, copy)
                seconds, _, status, out = timed([a.varnokt, copy, def_path])
                if status != 0:
                    failures.append(f"W8 {order} N={n}: status {status}: {out.strip()}")
                    break
                if r > 0:
                    times.append(seconds)
            medians[order] = statistics.median(times) if times else float("nan")
        ratio = medians["Z first"] / medians["Z last"]
        rows.append(f"| {n} | {medians['Z first']:.4f} s | {medians['Z last']:.4f} s | {ratio:.2f}x |")
        # Runs of a few milliseconds (the test suite's tiny run) are too short to compare.
        if ratio > 3 and max(medians.values()) > 0.05:
            failures.append(f"W8 N={n}: Z first is {ratio:.2f}x the other order")
        for path in (image, copy):
            if os.path.exists(path) and not a.keep:
                os.remove(path)
    table = "| Records | [Remove] Z, then 100 x A | 100 x A, then Z | Ratio |\n|---:|---:|---:|---:|\n"
    return table + "\n".join(rows), failures


# W11: W1's label edit on a 1 GiB image that carries an implanted MD5 (implantisomd5), so
# that the run reads the whole image once to keep the sum true. Its image holds real
# bytes (no sparse filler: the read is the cost), made once. The floor is reading the
# image once (md5sum of the file) plus W1's journaled protocol (floor-journal), each on a
# fresh copy; the edited copy must pass checkisomd5.
def implanted_image(work, a):
    image = os.path.join(work, "implanted.iso")
    if os.path.exists(image):
        return image
    tree = os.path.join(work, "implanted-tree")
    os.makedirs(tree, exist_ok=True)
    piece = min(64 << 20, max(1 << 20, a.small_size // 8))
    for k in range(max(1, a.small_size // piece)):
        with open(os.path.join(tree, f"DATA{k:02d}.BIN"), "wb") as f:
            f.write(os.urandom(piece))
    run(["genisoimage", "-quiet", "-J", "-R", "-o", image, tree])
    run(["implantisomd5", image])
    shutil.rmtree(tree)
    return image


def implanted_bench(a):
    image = implanted_image(a.work, a)
    failures = []
    copy = os.path.join(a.work, "implanted-copy.iso")
    def_path = os.path.join(a.work, "W11.def")
    with open(def_path, "w") as f:
        f.write(f"[Identification]\nVolumeLabel = {NEW_LABEL}\nPublisherName = {NEW_PUBLISHER}\n")
    tools = ["varnokt", "md5sum", "floor-journal"]
    times = {t: [] for t in tools}
    mem = {}
    global MEASURE_MEMORY
    for r in range(a.rounds + 1):
        MEASURE_MEMORY = r == 0
        for tool in tools:
            run(["cp", image, copy])
            if tool == "varnokt":
                sec, m, status, text = timed([a.varnokt, copy, def_path])
                if status == 0 and "*** Implanted MD5 updated" not in text:
                    status, text = -1, "no line on the implanted MD5: " + text
                if status == 0 and r == 0:
                    check = subprocess.run(["checkisomd5", copy], capture_output=True, text=True)
                    if check.returncode != 0:
                        status, text = -1, "checkisomd5 fails: " + check.stdout[-300:]
            elif tool == "md5sum":
                sec, m, status, text = timed(["md5sum", copy])
            else:
                sec, m, status, text = timed([a.floor, "label+journal", copy])
            if status != 0:
                failures.append(f"W11 {tool} round {r}: exit {status}: {text[-300:]}")
            elif r == 0:
                mem[tool] = m
            else:
                times[tool].append(sec)
    os.remove(copy)
    lines = ["| Workload | Tool | Median | vs floor | Peak memory |", "|---|---|---:|---:|---:|"]
    if all(times.values()):
        med = {t: statistics.median(v) for t, v in times.items()}
        floor = med["md5sum"] + med["floor-journal"]
        lines.append(f"| W11 | varnokt | {med['varnokt']:.4f} s | {med['varnokt'] / floor:.2f}x "
                     f"| {mem.get('varnokt', 0) / 1024:.1f} MiB |")
        lines.append(f"| W11 | md5sum + floor-journal | {floor:.4f} s | 1.00x | "
                     f"{mem.get('md5sum', 0) / 1024:.1f} MiB |")
        lines.append(f"| W11 | md5sum | {med['md5sum']:.4f} s | {med['md5sum'] / floor:.2f}x | |")
        lines.append(f"| W11 | floor-journal | {med['floor-journal']:.4f} s | "
                     f"{med['floor-journal'] / floor:.2f}x | |")
    return "\n".join(lines), failures


def build_floor(work):
    """The floor program, built beside the benchmark's images with the system compiler.
    Like varnokt it loads only the C library: its start costs what varnokt's does."""
    out = os.path.join(work, "floor")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.cpp")
    run(["c++", "-O2", "-std=c++20", "-static-libstdc++", "-static-libgcc", "-Wl,--as-needed",
         "-o", out, source])
    return out


def build_rawwrap(work):
    """W1-raw's wrapper of a plain image into raw Mode 1 sectors, sealed or with zero codes."""
    out = os.path.join(work, "rawwrap")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rawwrap.cpp")
    run(["c++", "-O2", "-std=c++20", "-o", out, source])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--varnokt", required=True, help="the program under test")
    p.add_argument("--work", required=True, help="directory for the images (big: some GiB)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--workloads", default=",".join(WORKLOADS))
    p.add_argument("--tools", default=",".join(TOOLS))
    p.add_argument("--small-size", default="1G", help="W1/W3 image size (default 1G)")
    p.add_argument("--small-files", type=int, default=1000, help="W1/W3 file count")
    p.add_argument("--big-files", type=int, default=110000, help="W2/W4 file count")
    p.add_argument("--dir-files", type=int, default=10000, help="files in the W2 directory")
    p.add_argument("--remove-every", type=int, default=10, help="W2 removes every n-th file of it")
    p.add_argument("--rename-every", type=int, default=10,
                   help="W12 renames every n-th file of it (1,000 at most)")
    p.add_argument("--memory", default="", help="image sizes for the memory table, e.g. 1M,1G,8G")
    p.add_argument("--scale", default="", help="W6: file counts of the scale series, e.g. 10000,30000,100000,300000")
    p.add_argument("--scale-variants", default=",".join(SCALE_VARIANTS), help="W6: the variants to run")
    p.add_argument("--peer-bound", type=float, default=120.0,
                   help="W6: seconds after which a run of pycdlib or xorriso is stopped")
    p.add_argument("--replace-image", default="1G", help="W7: image size (default 1G)")
    p.add_argument("--replace-sizes", default="100M,4K", help="W7: the sizes of the replaced files")
    p.add_argument("--equal-names", default="", help="W8: records of one name, e.g. 999999")
    p.add_argument("--keep", action="store_true", help="keep the images in the work directory")
    a = p.parse_args()
    a.small_size = parse_size(a.small_size)
    a.replace_image = parse_size(a.replace_image)
    a.replace_sizes = [parse_size(x) for x in a.replace_sizes.split(",") if x]
    a.workloads = [w for w in a.workloads.split(",") if w]
    a.tools = [t for t in a.tools.split(",") if t]
    a.memory = [m for m in a.memory.split(",") if m]
    a.scale = [int(n) for n in a.scale.split(",") if n]
    a.scale_variants = [v for v in a.scale_variants.split(",") if v]
    a.equal_names = [int(n) for n in a.equal_names.split(",") if n]
    a.varnokt = os.path.abspath(a.varnokt)

    needed = {"genisoimage": "genisoimage", "isoinfo": "genisoimage", "xorriso": "xorriso", "c++": "g++",
              "strace": "strace", "7z": "p7zip-full", "cp": "coreutils", "dd": "coreutils", "/usr/bin/time": "time"}
    if "W11" in a.workloads:
        needed.update({"implantisomd5": "isomd5sum", "checkisomd5": "isomd5sum", "md5sum": "coreutils"})
    missing = [f"{t} (apt-get install {pkg})" for t, pkg in needed.items() if shutil.which(t) is None]
    if "pycdlib" in a.tools and subprocess.run([PYTHON, "-c", "import pycdlib"],
                                               stderr=subprocess.DEVNULL).returncode != 0:
        missing.append("pycdlib (apt-get install python3-pycdlib)")
    if missing:
        # As in the test suite: a missing peer skips, unless the tools are required (CI).
        print("missing: " + ", ".join(missing), file=sys.stderr)
        return 1 if os.environ.get("VARNOKT_REQUIRE_TOOLS") == "1" else SKIPPED

    failures = []
    os.makedirs(a.work, exist_ok=True)
    a.floor = build_floor(a.work)
    a.rawwrap = build_rawwrap(a.work)
    replace = "W7" in a.workloads
    implanted = "W11" in a.workloads
    grow = [w for w in a.workloads if w in ("W9", "W10")]
    renames = [w for w in a.workloads if w in RENAMES]
    a.workloads = [w for w in a.workloads if w not in ("W7", "W9", "W10", "W11") and w not in RENAMES]
    if a.workloads:
        rows, failures = bench(a)
        print(report(rows, a))
    if replace:
        table, more = replace_bench(a)
        failures += more
        print()
        print(table)
    if grow:
        table, more = grow_bench(a, grow)
        failures += more
        print()
        print(table)
    if renames:
        table, more = rename_add_bench(a, renames)
        failures += more
        print()
        print(table)
    if implanted:
        table, more = implanted_bench(a)
        failures += more
        print()
        print(table)
    if a.scale:
        table, more = scale(a)
        failures += more
        print()
        print(table)
    if a.equal_names:
        table, more = equal_names(a)
        failures += more
        print()
        print(table)
    if a.memory:
        table, more = memory(a)
        failures += more
        print()
        print(table)
    if not a.keep:
        for name in ["small.iso", "big.iso", "biglong.iso", "out.iso", "small-tree", "big-tree",
                     "biglong-tree", "tree-W2", "tree-W5", "floor", "rawwrap", "small-raw-sealed.bin",
                     "small-raw-zero.bin", "replace.iso", "replace-tree", "implanted.iso",
                     "W11.def", "W9.def", "W10.def", "ks.cfg", "isolinux-new.cfg", "W12.def",
                     "W12-in-place.def"] + \
                [f for f in os.listdir(a.work) if f.startswith(("scale-", "new-", "W7-")) or
                 re.fullmatch(r"f\d{3}\.txt", f)]:
            path = os.path.join(a.work, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
    for f in failures:
        print("FAILED: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
