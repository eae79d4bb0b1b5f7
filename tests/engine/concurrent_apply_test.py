#!/usr/bin/env python3
"""Two engines on one install folder, as real processes: `olkpack apply`
(native, or olkpack.exe under Wine with --wine) started twice on the same
client, the second once the first is committing (its journal is on disk);
a holder of the folder's lock that never lets go; and one killed in the
middle of its commit.

Each try must end with the folder holding the new build exactly, nothing
of the engine's left behind, and each run's exit status telling the truth:
0, or 38 (a file is in use) with the folder untouched by that run.

    concurrent_apply_test.py --olkpack build/native/olkpack [--tries N]
    concurrent_apply_test.py --olkpack build/win64/olkpack.exe --wine [--tries N]
"""
import argparse
import fcntl
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FILE_IN_USE = 38
WINE = os.environ.get("WINE", "wine")  # the loader, as tests/wine_env.sh chooses it
ENGINE_NAMES = (".olkpatch", ".olkpatch.lock")


def make_builds(root, files):
    """An old and a new client of `files` small files in nested folders:
    most changed, some removed, some added, one folder moved."""
    rng = random.Random(1500)
    old, new = os.path.join(root, "old"), os.path.join(root, "new")
    for i in range(files):
        rel = os.path.join("data%02d" % (i % 40), "sub%d" % (i % 3), "file%04d.bin" % i)
        body = rng.randbytes(rng.randrange(200, 4000))
        fate = i % 10
        if fate == 0:  # added
            write(os.path.join(new, rel), body)
        elif fate == 9:  # removed
            write(os.path.join(old, rel), body)
        else:  # changed in a few bytes, or (7, 8) unchanged
            write(os.path.join(old, rel), body)
            changed = bytearray(body)
            if fate < 7:
                for _ in range(3):
                    changed[rng.randrange(len(changed))] ^= 0x5A
            write(os.path.join(new, rel), bytes(changed))
    return old, new


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def digest(tree):
    """Path -> SHA-256 of every file, and the set of folders."""
    files, dirs = {}, set()
    for dp, dns, fns in os.walk(tree):
        rel = os.path.relpath(dp, tree)
        for d in dns:
            dirs.add(os.path.normpath(os.path.join(rel, d)))
        for f in fns:
            with open(os.path.join(dp, f), "rb") as fh:
                files[os.path.normpath(os.path.join(rel, f))] = hashlib.sha256(fh.read()).hexdigest()
    return files, dirs


class Runner:
    def __init__(self, olkpack, wine):
        self.olkpack, self.wine = olkpack, wine

    def start(self, client, patch):
        if self.wine:
            cmd = [WINE, self.olkpack, "apply", "--quiet", winpath(client), winpath(patch)]
        else:
            cmd = [self.olkpack, "apply", "--quiet", client, patch]
        return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def wait_for(path, proc, limit=60):
    end = time.time() + limit
    while time.time() < end:
        if os.path.exists(path):
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.001)
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--olkpack", required=True)
    ap.add_argument("--wine", action="store_true",
                    help="run olkpack.exe under Wine ($WINE, WINEPREFIX and the rest from the caller)")
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--files", type=int, default=1500)
    args = ap.parse_args()
    runner = Runner(args.olkpack, args.wine)
    work = tempfile.mkdtemp(prefix="olk-concurrent-")
    failures = []
    passed = 0

    def check(name, ok, detail=""):
        nonlocal passed
        if ok:
            passed += 1
        else:
            failures.append(name)
            print("FAIL %s%s" % (name, ": " + detail if detail else ""), flush=True)

    try:
        old, new = make_builds(work, args.files)
        patch = os.path.join(work, "p.pat")
        cmd = [args.olkpack, "diff", "--quiet", old, new, "-o", patch]
        if args.wine:
            cmd = [WINE, args.olkpack, "diff", "--quiet", winpath(old), winpath(new), "-o", winpath(patch)]
        subprocess.run(cmd, check=True)
        want = digest(new)
        client = os.path.join(work, "client")

        def fresh():
            shutil.rmtree(client, ignore_errors=True)
            shutil.copytree(old, client)

        def whole(name):
            got = digest(client)
            left = [n for n in ENGINE_NAMES if os.path.lexists(os.path.join(client, n))]
            check(name + ": the folder is the new build", got == want,
                  "%d files differ" % len(set(got[0].items()) ^ set(want[0].items())))
            check(name + ": nothing of the engine left", not left, " ".join(left))

        # 1. Two applies at once, the second started mid-commit.
        overlapped = refused = 0
        for t in range(args.tries):
            fresh()
            first = runner.start(client, patch)
            overlapped += wait_for(os.path.join(client, ".olkpatch", "journal"), first)
            second = runner.start(client, patch)
            e1, e2 = first.wait(), second.wait()
            err2 = second.stderr.read()
            first.stderr.read()
            check("try %d: the first apply succeeds" % t, e1 == 0, "exit %d" % e1)
            check("try %d: the second succeeds or says the folder is busy" % t, e2 in (0, FILE_IN_USE),
                  "exit %d: %s" % (e2, err2.strip()))
            refused += e2 == FILE_IN_USE
            whole("try %d" % t)
        print("two applies at once: %d tries, %d overlapped the first's commit, %d refused as busy"
              % (args.tries, overlapped, refused), flush=True)

        # 2. A holder that never lets go: the apply waits, then stops, touching nothing.
        if not args.wine:  # flock() here is not Windows' sharing under Wine
            fresh()
            lock_path = os.path.join(client, ".olkpatch.lock")
            with open(lock_path, "w") as held:
                fcntl.flock(held, fcntl.LOCK_EX)
                began = time.time()
                proc = runner.start(client, patch)
                code = proc.wait()
                err = proc.stderr.read()
                waited = time.time() - began
            os.remove(lock_path)
            check("held lock: refused with 38", code == FILE_IN_USE, "exit %d" % code)
            check("held lock: one line that says why", "Another patch run is changing this folder" in err, err)
            check("held lock: waited its bounded time", 4.0 <= waited < 30, "%.1f s" % waited)
            check("held lock: the folder untouched", digest(client) == digest(old))
            # A lock file a power cut left behind, held by nobody, is taken over.
            write(lock_path, b"")
            code = runner.start(client, patch).wait()
            check("stale lock file: the apply runs", code == 0, "exit %d" % code)
            whole("stale lock file")

        # 3. An apply killed in its commit: the next one, no longer blocked,
        # finishes the job.
        killed = 0
        for t in range(max(1, args.tries // 5)):
            fresh()
            first = runner.start(client, patch)
            if wait_for(os.path.join(client, ".olkpatch", "journal"), first):
                first.send_signal(signal.SIGKILL)
                killed += 1
            first.wait()
            first.stderr.read()
            code = runner.start(client, patch).wait()
            check("kill %d: the next apply succeeds" % t, code == 0, "exit %d" % code)
            whole("kill %d" % t)
        print("killed mid-commit: %d of %d runs" % (killed, max(1, args.tries // 5)), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
