#!/usr/bin/env python3
"""Takes out each flush and folder sync of the commit and the recovery in
turn and runs the crash sweeps against what is left.

A sync the sweeps do not miss is either not needed (say why in
docs/commit-protocol.md) or one the disk model cannot see (mend the model).
This finds both. The syncs are found in the code, not listed here, so one
added later is taken out too.

For each call the script edits a scratch copy of the tree, rebuilds only
the engine's tests there (one configured build, recompiled per removal),
runs the crash tests and prints a table: the call, then per crash test the
points that failed, "-" where none did. The unchanged tree must pass
first. Takes a few minutes per removal with --sweep full, about one
without.

Usage: tests/engine/sync_removal_check.py [--scratch DIR] [--sweep default|full]
                                          [--only TEXT]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FILES = ["src/engine/apply/commit.cpp", "src/engine/apply/journal.cpp", "src/engine/apply/applier.cpp"]
# A call of one of these is a flush or a folder sync of the engine...
CALL = re.compile(r"(?:\b\w+(?:\.|->))?\b(SyncDir|SyncFolders|Flush|sync)\(")
# ...unless it is the body of a helper whose every caller is taken out on
# its own.
HELPER_BODIES = ["IoStatus s = fs.SyncDir(f);", "if (durable && fs.SyncDir(folder) != IoStatus::kOk)"]
NO_OP = "[] { return IoStatus::kOk; }()"
TESTS = ["CrashTest.PowerCutAtEveryStepOfAnApply", "CrashTest.PowerCutAtEveryStepOfARecovery",
         "CrashTest.PowerCutAtEveryStepOfAFailedCommit", "CrashTest.WhatTheEngineReportsIsDurable"]
SHORT = {"CrashTest.PowerCutAtEveryStepOfAnApply": "apply", "CrashTest.PowerCutAtEveryStepOfARecovery": "recovery",
         "CrashTest.PowerCutAtEveryStepOfAFailedCommit": "failed commit",
         "CrashTest.WhatTheEngineReportsIsDurable": "reported"}


def call_end(text, open_paren):
    depth = 0
    for i in range(open_paren, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError("unbalanced call")


def enclosing_function(lines, index):
    for i in range(index, -1, -1):
        m = re.match(r"( {0,2})(?!if\b|for\b|while\b|switch\b|return\b)[\w:<>,*& ]*?(\w+)\(", lines[i])
        if not m or lines[i].lstrip().startswith(("//", "/*", "}")):
            continue
        head = " ".join(lines[i:i + 3])
        if "{" in head and head.find("{") < (head.find(";") % (len(head) + 1)):
            return m.group(2)
    return "?"


def find_calls(root):
    """Every flush and sync call: (file, offset, end, line number, function, line)."""
    calls = []
    for rel in FILES:
        with open(os.path.join(root, rel)) as f:
            text = f.read()
        lines = text.split("\n")
        helpers_seen = set()
        for m in CALL.finditer(text):
            line_no = text.count("\n", 0, m.start()) + 1
            line = lines[line_no - 1].strip()
            before = text[text.rfind("\n", 0, m.start()) + 1:m.start()]
            if re.search(r"\b(IoStatus|void|auto)\s+$", before) or "override" in line:
                continue  # a declaration or definition, not a call
            helper = next((h for h in HELPER_BODIES if h in line), None)
            if helper:
                helpers_seen.add(helper)
                continue
            end = call_end(text, m.end() - 1)
            calls.append((rel, m.start(), end, line_no, enclosing_function(lines, line_no - 1), line))
        if rel.endswith("commit.cpp") and helpers_seen != set(HELPER_BODIES):
            sys.exit("sync_removal_check: the helpers' bodies moved; update HELPER_BODIES")
    return calls


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def prepare(scratch):
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, check=True, capture_output=True).stdout
    src = os.path.join(scratch, "src-tree")
    for rel in files.decode().split("\0"):
        if not rel or not os.path.isfile(os.path.join(ROOT, rel)):
            continue
        with open(os.path.join(ROOT, rel), "rb") as f:
            data = f.read()
        dest = os.path.join(src, rel)
        if os.path.isfile(dest):
            with open(dest, "rb") as f:
                if f.read() == data:
                    continue  # unchanged: its objects stay
        # Written anew, so with a new time: a copy that kept the tree's
        # older time would look older than objects of an earlier removal.
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(data)
    build = os.path.join(scratch, "build")
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        # Paths below the copy count as relative: the tree's own build's
        # objects serve the copy's.
        os.environ.update(CCACHE_BASEDIR=src, CCACHE_NOHASHDIR="1")
    run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG"] + launcher,
        stdout=subprocess.DEVNULL)
    return src, build


def sweep(build, full):
    """Failed points per crash test ('' where it passed), and seconds taken."""
    run(["cmake", "--build", build, "--target", "engine_tests"], stdout=subprocess.DEVNULL)
    binary = os.path.join(build, "tests", "engine", "engine_tests")
    env = dict(os.environ, OLK_CRASH_SWEEP="full" if full else "default")
    started = time.time()
    out = subprocess.run([binary, "--gtest_filter=" + ":".join(TESTS)], env=env, capture_output=True,
                         text=True).stdout
    seconds = time.time() - started
    failed = {t: "" for t in TESTS}
    current = None
    lines = out.splitlines()
    first = next((lines[i + 2] for i in range(len(lines) - 2) if lines[i].endswith(": Failure")), "")
    failed["first"] = first[:400]
    for line in lines:
        m = re.match(r"\[ RUN      \] (\S+)", line)
        if m:
            current = m.group(1)
        m = re.match(r"crash sweep (.*): (\d+) points \(\d+ disks\), (\d+) failed", line)
        if m and current and int(m.group(3)):
            failed[current] += ("," if failed[current] else "") + "%s/%s" % (m.group(3), m.group(2))
        m = re.match(r"\[  FAILED  \] (\S+) \(", line)
        if m and not failed.get(m.group(1)):
            failed[m.group(1)] = "failed"
    return failed, seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scratch", default="/tmp/olk-sync-removal")
    parser.add_argument("--sweep", choices=["default", "full"], default="default")
    parser.add_argument("--verbose", action="store_true", help="print the first failure of each removal")
    parser.add_argument("--only", help="take out only calls whose line or function holds this text")
    args = parser.parse_args()

    src, build = prepare(args.scratch)
    full = args.sweep == "full"
    baseline, seconds = sweep(build, full)
    if any(v for k, v in baseline.items() if k in TESTS):
        sys.exit("sync_removal_check: the unchanged tree fails its crash tests: %s" % baseline)
    print("unchanged tree: every crash test passes (%.0f s, %s sweep)" % (seconds, args.sweep))

    calls = find_calls(src)
    header = "| call | function | " + " | ".join(SHORT[t] for t in TESTS) + " | verdict |"
    rows = [header, "|" + "---|" * (len(TESTS) + 3)]
    for rel, start, end, line_no, function, line in calls:
        if args.only and args.only not in line and args.only not in function:
            continue
        path = os.path.join(src, rel)
        with open(path) as f:
            original = f.read()
        try:
            with open(path, "w") as f:
                f.write(original[:start] + NO_OP + original[end:])
            failed, seconds = sweep(build, full)
        finally:
            with open(path, "w") as f:
                f.write(original)
        caught = any(failed[t] for t in TESTS)
        name = "%s:%d `%s`" % (os.path.basename(rel), line_no, original[start:end])
        row = "| %s | %s | %s | %s |" % (name, function, " | ".join(failed[t] or "-" for t in TESTS),
                                         "caught" if caught else "SURVIVES")
        print(row, "(%.0f s)" % seconds, flush=True)
        if args.verbose and failed["first"]:
            print("  first failure:", failed["first"], flush=True)
        rows.append(row)
    print("\n".join(rows))


if __name__ == "__main__":
    main()
