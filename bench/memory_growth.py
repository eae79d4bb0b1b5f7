#!/usr/bin/python3
"""Memory as the work grows: olkpack against HDiffPatch on generated
one-file pairs of growing size, to show how the peak resident memory of a
build and of an apply grows with the file, fitted as MiB per MB.

Each pair is generated into --work when its turn comes and removed after
it, and behaves like two builds of a program. The old file is made of 4 KiB
pseudo-random blocks drawn with repetition from a pool of half as many, so
that it repeats itself and compresses somewhat; four in five pool blocks
are code, with 24 four-byte addresses at places of their own. The new file
has 1% of the blocks changed at scattered places (a third deleted, a third
with a new block inserted before them, a third edited in a few places), and
every address in a code block after the first change moved by all the
changes before it (the blocks inserted and deleted, and up to 1 KiB more
per change, as the code around a change grows), as a rebuilt program's
references move. Without the moved addresses nearly
every 4 KiB of the new file would be found whole in the old, which no real
build pair does (in the esbuild pair about one 4 KiB window in six is, as
in these), and a block matcher would skip the work that a real pair costs.
Fixed seeds: the same bytes on every run.

Each command runs once under GNU time (peak resident set, wall seconds):
`olkpack diff --threads 2` and `olkpack apply` (durable, in place into a
copy of the old tree), `hdiffz -m-6 -c-zstd-21-24 -p-2` and `hpatchz
-s-3m`. A command above --max-resident or --timeout is stopped and shown as
FAILED, as is an apply whose output differs from the new file.

  bench/memory_growth.py --olkpack build/native/olkpack --sizes 10,100,300,1000,3000
"""
import argparse
import datetime
import filecmp
import hashlib
import os
import random
import shlex
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import CommandFailed, Limits, timed  # noqa: E402
from run_bench import machine  # noqa: E402

BLOCK = 4096
CHANGED = 0.01  # of the old file's blocks
ADDRESSES = 24  # per code block
BATCH = 4096  # blocks per write
POOL_SEED, NEW_SEED = 3550, 3551
COLUMNS = ["olkpack build", "hdiffz build", "olkpack apply", "hpatchz apply"]


def _block(seed, k):
    return hashlib.shake_128(b"%d:%d" % (seed, k)).digest(BLOCK)


def _addresses(k):
    """Where pool block k holds its addresses; none in a data block (one in
    five)."""
    places = struct.unpack("<%dH" % ADDRESSES, hashlib.blake2b(b"%d" % k, digest_size=2 * ADDRESSES).digest())
    return () if places[0] % 5 == 0 else [p % (BLOCK - 3) for p in places]


def _moved(block, places, shift):
    """The block with the addresses at `places` moved by shift bytes."""
    if not shift or not places:
        return block
    b = bytearray(block)
    for p in places:
        struct.pack_into("<I", b, p, (struct.unpack_from("<I", b, p)[0] + shift) & 0xFFFFFFFF)
    return bytes(b)


def _edited(block, rng):
    """A block with a few 4-byte fields changed, as a rebuilt function's
    addresses and constants are."""
    b = bytearray(block)
    for _ in range(8):
        at = rng.randrange(BLOCK - 4)
        b[at:at + 4] = rng.randbytes(4)
    return bytes(b)


def _write(path, blocks):
    with open(path, "wb") as f:
        batch = []
        for b in blocks:
            batch.append(b)
            if len(batch) == BATCH:
                f.write(b"".join(batch))
                batch = []
        f.write(b"".join(batch))


def write_pair(folder, mb):
    """folder/old/app.bin of `mb` MB and folder/new/app.bin; returns the
    two folders."""
    old, new = os.path.join(folder, "old"), os.path.join(folder, "new")
    os.makedirs(old)
    os.makedirs(new)
    count = mb * 1000 * 1000 // BLOCK
    rng = random.Random(mb)
    picks = [rng.randrange(count // 2) for _ in range(count)]
    _write(os.path.join(old, "app.bin"), (_block(POOL_SEED, k) for k in picks))

    def changed():
        shift = 0  # how far the code has moved so far
        for i, k in enumerate(picks):
            r = rng.random() * 3 / CHANGED
            if r < 3:  # every change also grows the code around it a little
                shift += 16 * rng.randrange(1, 64)
            if r < 1:
                shift -= BLOCK  # deleted
                continue
            if r < 2:
                yield _block(NEW_SEED, i)  # inserted before this one
                shift += BLOCK
            block = _moved(_block(POOL_SEED, k), _addresses(k), shift)
            yield _edited(block, rng) if r < 3 else block
    _write(os.path.join(new, "app.bin"), changed())
    return old, new


def _run(cmd, limits):
    """Stats of one run of cmd, or the reason it failed."""
    try:
        return timed(cmd, limits)
    except CommandFailed as e:
        return str(e)


def measure_size(args, mb, limits):
    """The four commands on a pair of `mb` MB: {column: Stats or reason}."""
    folder = os.path.join(args.work, "pair")
    shutil.rmtree(folder, ignore_errors=True)
    log("%d MB: writing the pair" % mb)
    old, new = write_pair(folder, mb)
    old_file, new_file = os.path.join(old, "app.bin"), os.path.join(new, "app.bin")
    ours_patch, hdiff_patch = os.path.join(folder, "ours.pat"), os.path.join(folder, "hdiff.pat")
    inst, out = os.path.join(folder, "install"), os.path.join(folder, "hpatchz.out")
    r = {}
    try:
        log("%d MB: olkpack" % mb)
        r["olkpack build"] = _run([args.olkpack, "diff", old, new, "-o", ours_patch, "-f", "--quiet",
                                   "--threads", "2"], limits)
        if not isinstance(r["olkpack build"], str):
            shutil.copytree(old, inst)
            r["olkpack apply"] = _run([args.olkpack, "apply", "--quiet", inst, ours_patch], limits)
            if not isinstance(r["olkpack apply"], str) and not filecmp.cmp(os.path.join(inst, "app.bin"), new_file,
                                                                             shallow=False):
                r["olkpack apply"] = "olkpack apply: the output differs from the new file"
            shutil.rmtree(inst)
        log("%d MB: hdiffz" % mb)
        r["hdiffz build"] = _run([args.hdiffz, "-m-6", "-c-zstd-21-24", "-p-2", "-f", old_file, new_file,
                                  hdiff_patch], limits)
        if not isinstance(r["hdiffz build"], str):
            r["hpatchz apply"] = _run([args.hpatchz, "-s-3m", "-f", old_file, hdiff_patch, out], limits)
            if not isinstance(r["hpatchz apply"], str) and not filecmp.cmp(out, new_file, shallow=False):
                r["hpatchz apply"] = "hpatchz: the output differs from the new file"
        for name, path in (("olkpack", ours_patch), ("hdiffz", hdiff_patch)):
            if not isinstance(r[name + " build"], str):
                r[name + " bytes"] = os.path.getsize(path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return r


def slope(points):
    """Least-squares slope of y against x, or None below two points."""
    if len(points) < 2:
        return None
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else None


def print_table(title, unit, fmt, field, rows, failures):
    """One table of `field` (peak or wall) for the four commands, with the
    fitted growth per MB under each column."""
    print("### %s" % title)
    print()
    print("| size, MB | %s |" % " | ".join("%s, %s" % (c, unit) for c in COLUMNS))
    print("|---:|" + "---:|" * len(COLUMNS))
    for mb, r in rows:
        cells = []
        for c in COLUMNS:
            v = r.get(c)
            if isinstance(v, str):
                cells.append("FAILED")
                failures.setdefault("%d MB, %s: %s" % (mb, c, v))
            else:
                cells.append(fmt % getattr(v, field) if v else "not run")
        print("| %d | %s |" % (mb, " | ".join(cells)))
    growth = []
    for c in COLUMNS:
        s = slope([(mb, getattr(r[c], field)) for mb, r in rows if r.get(c) and not isinstance(r[c], str)])
        growth.append("-" if s is None else "%.3f" % s)
    print("| growth, %s per MB | %s |" % (unit, " | ".join(growth)))
    print()


def log(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--olkpack", required=True, help="the olkpack program to measure")
    ap.add_argument("--peers", default="/work/shared/bench-peers",
                    help="folder of HDiffPatch's hdiffz and hpatchz (default: %(default)s)")
    ap.add_argument("--sizes", default="10,100,300,1000,3000",
                    help="comma-separated sizes of the old file in MB (default: %(default)s)")
    ap.add_argument("--work", default="/tmp/olk-memory", help="where the pairs are generated and removed")
    ap.add_argument("--timeout", type=int, default=1800, metavar="SECONDS",
                    help="time limit of every command (default: %(default)s)")
    ap.add_argument("--max-resident", type=float, default=8, metavar="GIB",
                    help="resident memory above which a command is stopped and shown as FAILED "
                         "(default: %(default)s; the machine is shared)")
    args = ap.parse_args()
    args.olkpack = os.path.abspath(args.olkpack)
    args.hdiffz, args.hpatchz = os.path.join(args.peers, "hdiffz"), os.path.join(args.peers, "hpatchz")
    for tool in (args.olkpack, args.hdiffz, args.hpatchz, "/usr/bin/time"):
        if not os.access(tool, os.X_OK):
            sys.exit("memory_growth.py: cannot run %s" % tool)
    sizes = [int(s) for s in args.sizes.split(",") if s]
    limits = Limits(int(args.max_resident * (1 << 30)), args.timeout)
    os.makedirs(args.work, exist_ok=True)

    started = datetime.datetime.now(datetime.timezone.utc)
    rows, skipped = [], []
    for mb in sizes:
        free = shutil.disk_usage(args.work).free
        if free < 4 * mb * 1000 * 1000:  # old, new, the olkpack install and hpatchz's output
            skipped.append("%d MB: not run, %.1f GB free in %s (needs about %d GB)" % (
                mb, free / 1e9, args.work, 4 * mb / 1000))
            log(skipped[-1])
            continue
        rows.append((mb, measure_size(args, mb, limits)))
    finished = datetime.datetime.now(datetime.timezone.utc)

    print("Run of %s, %s to %s UTC." % (shlex.join([os.path.relpath(sys.argv[0])] + sys.argv[1:]),
                                          started.strftime("%Y-%m-%d %H:%M"), finished.strftime("%H:%M")))
    print()
    print("- Machine: %s; shared with other work while it ran." % machine())
    print("- One run of each command under GNU time: `olkpack diff --threads 2` and `olkpack apply` (durable, in "
          "place into a copy of the old tree); `hdiffz -m-6 -c-zstd-21-24 -p-2` and `hpatchz -s-3m`. A command "
          "is stopped (FAILED) above %g GiB resident or after %d s." % (args.max_resident, args.timeout))
    print("- Pairs: one file of the size shown (old; MB = 10^6 bytes), 4 KiB pseudo-random blocks drawn with "
          "repetition from a pool of half as many, four in five with 24 four-byte addresses; the new file has 1% "
          "of the blocks deleted, inserted or edited at scattered places, and the addresses after the first "
          "change moved by the changes before them. Growth: least-squares slope over the "
          "sizes measured.")
    print()
    failures = {}  # the reasons, once each, in the order met
    print_table("Peak resident memory", "MiB", "%.0f", "peak", rows, failures)
    print_table("Wall time", "s", "%.2f", "wall", rows, failures)
    print("### Patch bytes")
    print()
    print("| size, MB | olkpack | hdiffz |")
    print("|---:|---:|---:|")
    for mb, r in rows:
        print("| %d | %s | %s |" % (mb, "{:,}".format(r["olkpack bytes"]) if "olkpack bytes" in r else "-",
                                    "{:,}".format(r["hdiffz bytes"]) if "hdiffz bytes" in r else "-"))
    print()
    for line in list(failures) + skipped:
        print("- %s" % line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
