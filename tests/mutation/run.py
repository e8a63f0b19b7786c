#!/usr/bin/env python3
"""How strong the unit tests are: small faults put into src/ one at a time.

Each fault is one change of one token: a relational operator turned (< and <=, > and >=,
== and !=), && for || and back, or an integer literal moved up by one. For each, a copy of
the tree is rebuilt and the unit tests run (every ctest test but those labelled interop,
wine and bench, and the manual and package tests of tests/install); a fault that no test
notices survived. A fault that does not build is counted apart: the compiler caught it,
not the tests.

The tree is copied (tracked files, as they stand in the work tree) into the work folder, so
the checkout is never changed and can be edited meanwhile. Not part of CI: a run of 60
faults takes about ten minutes on 6 cores, the first build of the copy included.

  tests/mutation/run.py                          60 faults, seed 1, in build/mutation
  tests/mutation/run.py --faults 20 --seed 7     another sample
  tests/mutation/run.py --list | grep Udf.cpp    the candidates, one id a line
  tests/mutation/run.py --fault 'src/udf/Udf.cpp:812:38:||>&&'   just these faults
"""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Sources that the default build does not compile on this system.
NOT_BUILT = {"src/platform/PlatformWin32.cpp", "src/sectors/NoSectorCache.cpp"}

RELATIONAL = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="}
LOGICAL = {"&&": "||", "||": "&&"}
# Binary operators stand between blanks in the formatted tree, or end a line where a long
# condition is broken after them; template brackets, shifts, arrows and rvalue references do
# not. The pattern is matched against one line at a time, so $ is that line's end.
OPERATOR = re.compile(r"(?<=\s)(<=|>=|==|!=|<|>|&&|\|\|)(?=\s|$)")
LITERAL = re.compile(r"(?<![\w.'])(0[xX][0-9A-Fa-f]+|\d+)([uUlL]*)(?![\w.'])")


def mask(text):
    """The text with comments, string and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources():
    listed = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, check=True,
                            capture_output=True, text=True).stdout.split()
    return [p for p in listed if p.endswith((".cpp", ".h")) and p not in NOT_BUILT]


def candidates():
    """Every fault, as (id, kind, path, line, column, old, new)."""
    faults = []
    for path in sources():
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for number, line in enumerate(mask(text).split("\n"), start=1):
            stripped = line.strip()
            if stripped.startswith("#") or "static_assert" in line:
                continue
            for m in OPERATOR.finditer(line):
                old = m.group(1)
                kind = "logical" if old in LOGICAL else "relational"
                new = LOGICAL.get(old) or RELATIONAL[old]
                faults.append((path, number, m.start(1) + 1, old, new, kind))
            for m in LITERAL.finditer(line):
                digits, suffix = m.group(1), m.group(2)
                value = int(digits, 16) if digits[:2] in ("0x", "0X") else int(digits)
                new = (hex(value + 1).upper().replace("X", "x") if digits[:2] in ("0x", "0X")
                       else str(value + 1))
                faults.append((path, number, m.start(1) + 1, digits + suffix, new + suffix,
                               "literal"))
    return [dict(id=f"{p}:{l}:{c}:{o}>{n}", path=p, line=l, column=c, old=o, new=n, kind=k)
            for p, l, c, o, n, k in faults]


def parse_id(fault_id, everything):
    for fault in everything:
        if fault["id"] == fault_id:
            return fault
    sys.exit(f"no such fault: {fault_id} (see --list)")


def sample(everything, count, seed):
    """count faults, the kinds taken in turn, each drawn at random from its kind."""
    rng = random.Random(seed)
    kinds = {}
    for fault in everything:
        kinds.setdefault(fault["kind"], []).append(fault)
    for faults in kinds.values():
        rng.shuffle(faults)
    order = ["relational", "logical", "literal"]
    chosen = []
    while len(chosen) < count and any(kinds.get(k) for k in order):
        for kind in order:
            if kinds.get(kind) and len(chosen) < count:
                chosen.append(kinds[kind].pop())
    return chosen


def run(command, cwd, log, timeout=None):
    with open(log, "w") as out:
        try:
            return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                                  timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return "timeout"


def copy_tree(work):
    copy = os.path.join(work, "tree")
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True,
                            capture_output=True).stdout.decode().split("\0")
    for path in filter(None, listed):
        source = os.path.join(ROOT, path)
        if not os.path.isfile(source):
            continue
        target = os.path.join(copy, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target) or open(source, "rb").read() != open(target, "rb").read():
            shutil.copy(source, target)  # a new time stamp: make rebuilds what it changed
    return copy


class Tree:
    def __init__(self, work, jobs):
        self.work, self.jobs = work, jobs
        self.copy = copy_tree(work)
        self.build = os.path.join(work, "build")
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        status = run(["cmake", "-S", self.copy, "-B", self.build,
                      "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVARNOKT_WERROR=OFF",
                      "-DVARNOKT_WIN32_TESTS=OFF"], self.work,
                     os.path.join(self.logs, "configure.log"))
        if status != 0:
            sys.exit(f"configure failed: see {self.logs}/configure.log")

    def test(self, name):
        """'built' and the ctest status and failing tests, or why it did not get that far."""
        log = os.path.join(self.logs, name)
        status = run(["cmake", "--build", self.build, "-j", str(self.jobs), "--target",
                      "varnokt", "varnokt_tests", "varnokt_sectors_tests",
                      "varnokt_journal_tests"], self.work, log + ".build.log", timeout=900)
        if status != 0:
            return "not built", []
        status = run(["ctest", "--test-dir", self.build, "-j", str(self.jobs),
                      "-LE", "interop|wine|bench", "-E", "ManualTest|PackageTest|NOT_BUILT",
                      "--timeout", "60", "--stop-on-failure"], self.work, log + ".test.log",
                     timeout=1200)
        if status == "timeout":
            return "caught", ["(the whole run timed out)"]
        with open(log + ".test.log") as f:
            failed = re.findall(r"\d+ - (\S+) \((Failed|Timeout|SEGFAULT|Subprocess aborted|"
                                r"Child aborted|Exception)", f.read())
        if status == 0:
            return "survived", []
        return "caught", [name for name, _ in failed] or ["(ctest failed)"]


def apply(tree, fault):
    path = os.path.join(tree.copy, fault["path"])
    with open(path, encoding="utf-8") as f:
        original = f.read()
    lines = original.split("\n")
    line = lines[fault["line"] - 1]
    at = fault["column"] - 1
    if line[at:at + len(fault["old"])] != fault["old"]:
        sys.exit(f"{fault['id']}: the source has changed since the list was made")
    lines[fault["line"] - 1] = line[:at] + fault["new"] + line[at + len(fault["old"]):]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    return path, original, line.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--faults", type=int, default=60, help="how many to try (60)")
    parser.add_argument("--seed", type=int, default=1, help="of the sample (1)")
    parser.add_argument("--fault", action="append", default=[],
                        help="try this fault (an id from --list); may be repeated")
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "mutation"),
                        help="the copy, its build and the logs (build/mutation)")
    parser.add_argument("--jobs", type=int, default=6, help="for the build and ctest (6)")
    parser.add_argument("--list", action="store_true", help="print every candidate and stop")
    args = parser.parse_args()

    everything = candidates()
    if args.list:
        for fault in everything:
            print(fault["id"])
        return 0
    chosen = ([parse_id(i, everything) for i in args.fault] if args.fault
              else sample(everything, args.faults, args.seed))

    work = os.path.abspath(args.work)  # the build runs from inside it
    os.makedirs(work, exist_ok=True)
    tree = Tree(work, args.jobs)
    outcome, failed = tree.test("baseline")
    if outcome != "survived":
        sys.exit(f"the unmutated tree does not pass: {outcome} {failed}; see {tree.logs}")

    results = []
    counts = {"caught": 0, "survived": 0, "not built": 0}
    for n, fault in enumerate(chosen, start=1):
        started = time.monotonic()
        path, original, line = apply(tree, fault)
        try:
            outcome, failed = tree.test(f"fault{n:03}")
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)
        counts[outcome] += 1
        results.append(dict(fault, outcome=outcome, tests=failed, source=line))
        print(f"[{n}/{len(chosen)}] {outcome:9} {fault['id']}   {line}"
              + (f"   <- {failed[0]}" if failed else "")
              + f"   ({time.monotonic() - started:.0f} s)", flush=True)

    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    built = counts["caught"] + counts["survived"]
    print(f"\n{len(chosen)} faults: {counts['not built']} did not build; of the {built} "
          f"that built, {counts['caught']} caught, {counts['survived']} survived")
    for r in results:
        if r["outcome"] == "survived":
            print(f"survived: {r['id']}   {r['source']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
