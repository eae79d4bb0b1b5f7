#!/usr/bin/python3
"""Patch benchmark: olkpack against the public delta tools, on real version
pairs fetched when it runs and pairs generated from them (never committed).

For every pair and tool it measures the patch bytes; the build's wall and
CPU seconds (user + system) and peak resident MiB under GNU time (median of
--repeat runs, largest peak); the apply's wall time with hyperfine (median
of --apply-runs after two warm-up runs) and its peak from one GNU time run;
and whether the apply reproduced the new files. It prints everything as
Markdown: the figures, olkpack's divided by each peer's, and the targets.

olkpack builds with one thread and with two (--threads 1, --threads 2),
each divided by hdiffz's build with as many (-p-1, -p-2), and applies with
durability on (the installer's way: every new file flushed to disk before
the commit) and off (--no-sync). Every peer's apply runs as it comes and
followed by `sync -f` on what it wrote: olkpack durable is divided by the
peer with the flush, --no-sync by the peer alone. The headline figures are
two threads and durable. A peer whose output does not reproduce the new
files is marked FAILED and left out of every ratio. A pair whose new tree
is above 100 MB runs --large-repeat builds and --large-apply-runs applies,
under the --large-pack-mem and --large-pack-timeout limits, and without
bsdiff on its files above 100 MB.

  bench/run_bench.py --olkpack build/native/olkpack --chart docs/bench.png
  bench/run_bench.py --olkpack build/native/olkpack --large-pack 3

Needs: bench/bootstrap-bench.sh (npm, bsdiff, xdelta3, zstd, xz, GNU time,
hyperfine, matplotlib); HDiffPatch's hdiffz and hpatchz in --peers.
"""
import argparse
import collections
import datetime
import filecmp
import importlib.util
import os
import platform
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import large_pack  # noqa: E402
import report  # noqa: E402
from measure import CommandFailed, Limits, hyperfine, repeated, timed  # noqa: E402
from peers import HDiffPatch, OlkpackFormat2, file_peers  # noqa: E402

# name, trees, the one file of a one-file pair (else None), and
# (relative path, old path or None) of every new or changed file
Pair = collections.namedtuple("Pair", "name old new single changed")

# bytes: a pair whose new tree is above it is measured with the large-pair
# settings, and bsdiff is not run on a file above it
LARGE = 100 * 1000 * 1000
BSDIFF_SKIPPED = "bsdiff: skipped on files above 100 MB (needs 17x the file in memory)"


def log(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def changed_files(old, new):
    out = []
    for root, _, files in os.walk(new):
        for f in files:
            n = os.path.join(root, f)
            rel = os.path.relpath(n, new)
            o = os.path.join(old, rel)
            if not os.path.isfile(o):
                out.append((rel, None))
            elif not filecmp.cmp(o, n, shallow=False):
                out.append((rel, o))
    return sorted(out)


def tree_bytes(tree):
    return sum(os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(tree) for f in files)


def largest_changed(pair):
    """Bytes of the largest new or changed file, old or new copy."""
    sizes = [os.path.getsize(os.path.join(pair.new, rel)) for rel, _ in pair.changed]
    sizes += [os.path.getsize(old) for _, old in pair.changed if old]
    return max(sizes, default=0)


def same_trees(a, b):
    return subprocess.run(["diff", "-r", "-q", a, b], capture_output=True).returncode == 0


def bench_ours(args, pair, tmp, repeat, apply_runs, limits=None, thread_counts=(1, 2),
               apply_modes=("durable", "nosync")):
    """olkpack diff with each thread count; olkpack apply durable (the
    installer's way) and with --no-sync."""
    r = {"build": {}}
    outputs = {}
    for threads in thread_counts:
        out = os.path.join(tmp, "ours.t%d.pat" % threads)
        cmd = [args.olkpack, "diff", pair.old, pair.new, "-o", out, "-f", "--quiet", "--threads", str(threads)]
        r["build"][threads] = repeated(repeat, lambda: [cmd], limits=limits)
        outputs[threads] = out
    last = outputs[thread_counts[-1]]
    r["bytes"] = os.path.getsize(last)
    r["same"] = all(filecmp.cmp(p, last, shallow=False) for p in outputs.values())

    inst = os.path.join(tmp, "install")

    def fresh():
        shutil.rmtree(inst, ignore_errors=True)
        shutil.copytree(pair.old, inst, symlinks=True)

    r["ok"] = True
    for mode in apply_modes:
        extra = ["--no-sync"] if mode == "nosync" else []
        cmd = [args.olkpack, "apply", "--quiet"] + extra + [inst, last]
        fresh()
        stats = timed(cmd, limits)
        r["apeak_" + mode] = stats.peak
        r["ok"] = r["ok"] and same_trees(inst, pair.new)
        if apply_runs:
            refresh = ["sh", "-c", 'rm -rf "$0" && cp -a "$1" "$0"', inst, pair.old]
            r["apply_" + mode] = hyperfine([cmd], apply_runs, refresh)
        else:
            r["apply_" + mode] = stats.wall
    shutil.rmtree(inst, ignore_errors=True)
    return r


def bench_peer(peer, pair, tmp, repeat, apply_runs, limits=None):
    """The peer's build with each of its thread counts; its apply durable
    (followed by a flush of what it wrote, unless it flushes by itself) and
    as it comes."""
    peer.setup(pair, tmp)
    r = {"build": {}}
    for threads in peer.threads:
        r["build"][threads] = repeated(repeat, lambda: peer.build_cmds(threads), limits=limits)
    r["bytes"] = peer.patch_bytes()
    if hasattr(peer, "thread_sizes"):
        r["sizes"] = peer.thread_sizes()
    prepare = peer.prepare_cmd() if hasattr(peer, "prepare_cmd") else None
    r["ok"] = True
    for mode in ("durable", "nosync"):
        cmds = peer.apply_cmds(mode == "durable")
        if prepare:
            subprocess.run(prepare, check=True)
        stats = repeated(1, lambda: cmds, limits=limits)
        r["apeak_" + mode] = stats.peak
        r["ok"] = r["ok"] and peer.round_trip()
        r["apply_" + mode] = hyperfine(cmds, apply_runs, prepare) if apply_runs else stats.wall
    return r


def uneven_sizes(name, r):
    """A line saying so when a peer's patches with one and two threads are
    not the same size, else None."""
    sizes = r.get("sizes", {})
    if len(set(sizes.values())) < 2:
        return None
    by_threads = "; ".join("%d thread%s: {:,} bytes".format(n) % (t, "s" if t > 1 else "")
                           for t, n in sorted(sizes.items()))
    return "%s: its patches differ in size with the thread count (%s); the bytes shown are those of one " \
           "thread" % (name, by_threads)


def bench_pair(args, pair, large, notes):
    """Every tool on one pair; `large` selects the large-pair settings.
    What was skipped, or looked odd, goes into `notes`."""
    tmp = os.path.join(args.work, "run")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    repeat, apply_runs = (args.large_repeat, args.large_apply_runs) if large else (args.repeat, args.apply_runs)
    limits = args.large_limits if large else None
    res = {}
    log("%s: olkpack" % pair.name)
    try:
        res["olkpack"] = bench_ours(args, pair, tmp, repeat, apply_runs, limits)
    except CommandFailed as e:
        res["olkpack"] = {"error": str(e)}
    for peer in args.peer_tools:
        if peer.name == "bsdiff" and largest_changed(pair) > LARGE:
            notes.append("%s: %s" % (pair.name, BSDIFF_SKIPPED))
            log(notes[-1])
            continue
        log("%s: %s" % (pair.name, peer.name))
        try:
            res[peer.name] = bench_peer(peer, pair, tmp, repeat, apply_runs, limits)
        except CommandFailed as e:
            res[peer.name] = {"error": str(e)}
            continue
        if uneven_sizes(peer.name, res[peer.name]):
            notes.append("%s: %s" % (pair.name, uneven_sizes(peer.name, res[peer.name])))
            log(notes[-1])
    shutil.rmtree(tmp, ignore_errors=True)
    return res


def bench_large_pack(args):
    """The generated large pack: one build and one apply of each tool that
    can take it, every command under the time and memory limits."""
    folder = os.path.join(args.work, "large-pack")
    old, new = large_pack.write_pair(folder, args.large_pack, log)
    pair = Pair("large pack", old, new, "data.pak", [("data.pak", os.path.join(old, "data.pak"))])
    tmp = os.path.join(folder, "run")
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    limits = args.large_limits
    res, skipped = {}, []
    log("large pack: olkpack")
    try:
        res["olkpack"] = bench_ours(args, pair, tmp, 1, 0, limits, thread_counts=(2,))
    except CommandFailed as e:
        res["olkpack"] = {"error": str(e)}
    peers = []
    if args.hdiffpatch:
        peers.append(HDiffPatch(args.peers, stream=True))
    by_name = {p.name: p for p in file_peers()}
    peers += [by_name["xdelta3"], by_name["zstd"]]
    skipped.append("bsdiff: not run (it needs about 17 times the old file in memory)")
    skipped.append("xz: not run (compressing the whole pack; no delta)")
    for peer in peers:
        log("large pack: %s" % peer.name)
        try:
            res[peer.name] = bench_peer(peer, pair, tmp, 1, 0, limits)
        except CommandFailed as e:
            res[peer.name] = {"error": str(e)}
        if uneven_sizes(peer.name, res[peer.name]):
            skipped.append(uneven_sizes(peer.name, res[peer.name]))
        for f in os.listdir(tmp):  # the outputs take GBs
            if f.endswith(".out"):
                p = os.path.join(tmp, f)
                shutil.rmtree(p) if os.path.isdir(p) else os.remove(p)
    shutil.rmtree(tmp, ignore_errors=True)
    return res, skipped


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / (1 << 20)
    return "%d cores (%s), %.0f GiB memory, Linux %s" % (os.cpu_count(), model, mem, platform.release())


def versions(args):
    def first_line(cmd):
        try:
            p = subprocess.run(cmd, capture_output=True, text=True)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    out = [first_line([args.olkpack, "--version"]), first_line(["xdelta3", "-V"]),
           first_line(["zstd", "-V"]).strip("* "), first_line(["xz", "-V"]),
           "bsdiff " + first_line(["dpkg-query", "-W", "-f=${Version}", "bsdiff"])]
    if args.hdiffpatch:
        out.append(first_line([os.path.join(args.peers, "hdiffz"), "-v"]))
    return out


def check_tools(args):
    need = ["npm", "apt-get", "dpkg-deb", "bsdiff", "bspatch", "xdelta3", "zstd", "xz", "brotli", "hyperfine",
            "diff"]
    missing = [t for t in need if not shutil.which(t)]
    if not os.access("/usr/bin/time", os.X_OK):
        missing.append("/usr/bin/time")
    if missing:
        sys.exit("run_bench.py: missing %s; run bash bench/bootstrap-bench.sh" % ", ".join(missing))
    if args.chart:
        if importlib.util.find_spec("matplotlib") is None:
            sys.exit("run_bench.py: --chart needs matplotlib (Debian's python3-matplotlib, for /usr/bin/python3); "
                     "run bash bench/bootstrap-bench.sh")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--olkpack", required=True, help="the olkpack program to measure")
    ap.add_argument("--peers", default="/work/shared/bench-peers",
                    help="folder of HDiffPatch's hdiffz and hpatchz (default: %(default)s)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each build (GNU time; median)")
    ap.add_argument("--apply-runs", type=int, default=20, help="timed runs of each apply (hyperfine; median)")
    ap.add_argument("--large-repeat", type=int, default=1, metavar="N",
                    help="--repeat for the pairs whose new tree is above 100 MB (default: %(default)s)")
    ap.add_argument("--large-apply-runs", type=int, default=3, metavar="N",
                    help="--apply-runs for the pairs whose new tree is above 100 MB (default: %(default)s)")
    ap.add_argument("--work", default="/tmp/olk-bench", help="where packages are unpacked and tools run")
    ap.add_argument("--pairs", default="", help="comma-separated substrings of the pair names to run")
    ap.add_argument("--chart", metavar="PNG", help="draw the ratios into this PNG file")
    ap.add_argument("--large-pack", type=float, metavar="GIB", default=0,
                    help="also measure a generated pack of GIB GiB with 5 MiB of scattered changes "
                         "(needs about 4 times GIB GiB of disk, and minutes; off by default)")
    ap.add_argument("--large-pack-mem", type=float, default=8, metavar="GIB",
                    help="resident memory above which a command on the large pack or on a pair above 100 MB is "
                         "stopped and counted as failed (default: %(default)s; the machine is shared)")
    ap.add_argument("--large-pack-timeout", type=int, default=1800, metavar="SECONDS",
                    help="time limit of every command on the large pack and on the pairs above 100 MB "
                         "(default: %(default)s)")
    args = ap.parse_args()
    args.olkpack = os.path.abspath(args.olkpack)
    args.peers = os.path.abspath(args.peers)
    args.large_limits = Limits(int(args.large_pack_mem * (1 << 30)), args.large_pack_timeout)
    check_tools(args)
    os.makedirs(args.work, exist_ok=True)

    hdp = HDiffPatch(args.peers)
    args.hdiffpatch = hdp.available()
    notes = []
    if not args.hdiffpatch:
        notes.append("HDiffPatch skipped: no hdiffz and hpatchz in %s" % args.peers)
        log(notes[-1])
    args.peer_tools = [OlkpackFormat2(args.olkpack)] + ([hdp] if args.hdiffpatch else []) + file_peers()

    started = datetime.datetime.now(datetime.timezone.utc)
    rows, pairs, large_pairs, pair_notes = [], [], [], []
    for entry in corpus.PAIRS:
        if args.pairs and not any(s in entry[0] for s in args.pairs.split(",")):
            continue
        old, new, single = corpus.pair_trees(args.work, entry)
        pair = Pair(entry[0], old, new, single, changed_files(old, new))
        pairs.append(corpus.describe(entry))
        large = tree_bytes(new) > LARGE
        if large:
            large_pairs.append(pair.name)
        rows.append((pair, bench_pair(args, pair, large, pair_notes)))
    large = bench_large_pack(args) if args.large_pack else None
    finished = datetime.datetime.now(datetime.timezone.utc)

    run = dict(command=shlex.join([os.path.relpath(sys.argv[0])] + sys.argv[1:]), machine=machine(),
               started=started, finished=finished, versions=versions(args), notes=notes, pairs=pairs,
               repeat=args.repeat, apply_runs=args.apply_runs, large_pairs=large_pairs,
               large_settings=(args.large_repeat, args.large_apply_runs), pair_notes=pair_notes,
               large_pack_gib=args.large_pack, large_pack_limits=(args.large_pack_mem, args.large_pack_timeout))
    report.print_all(run, rows, large)
    if args.chart:
        import chart
        pack = [(Pair("large pack %g GiB" % args.large_pack, "", "", None, []), large[0])] if large else []
        chart.draw(rows + pack, args.chart)
        print("Chart written to %s." % args.chart)
    return 0


if __name__ == "__main__":
    sys.exit(main())
