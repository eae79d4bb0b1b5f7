"""The benchmark's output: Markdown tables ready to paste into the README,
every figure and ratio of them computed here from one run."""

from peers import FORMAT2

# A peer's result counts in ratios only when its output reproduced the new
# files; a failed peer is listed, marked FAILED, and compared with nothing.


def usable(r):
    return r is not None and "error" not in r and r.get("ok")


def status(r):
    if "error" in r:
        return "FAILED (%s)" % r["error"].replace("|", "/")
    return "yes" if r["ok"] else "FAILED (output differs)"


def build(r, threads):
    """A tool's build with this many threads, or with the only setting it
    has (the single-threaded peers; format 2, always two threads)."""
    return r["build"].get(threads) or next(iter(r["build"].values()))


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


def num(n):
    return "{:,}".format(n)


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def print_header(run):
    print("Run of %s, %s to %s UTC." % (run["command"], run["started"].strftime("%Y-%m-%d %H:%M"),
                                          run["finished"].strftime("%H:%M")))
    print()
    print("- Machine: %s; shared with other work while it ran, so times are noisy; bytes are exact." % run["machine"])
    print("- Tools: %s." % "; ".join(run["versions"]))
    print("- Builds: median wall and CPU (user + system) seconds of %d run(s) under GNU time; peak: the largest "
          "resident set. Applies: hyperfine, median of %d runs after 2 warm-up runs (no shell); peak from one "
          "GNU time run." % (run["repeat"], run["apply_runs"]))
    if run["large_pairs"]:
        mem, seconds = run["large_pack_limits"]
        print("- Pairs whose new tree is above 100 MB (%s): builds %d run(s), applies median of %d runs; every "
              "command stopped (FAILED) above %g GiB resident or after %d s." % (
                  ", ".join(run["large_pairs"]), run["large_settings"][0], run["large_settings"][1], mem, seconds))
    print("- olkpack builds with `--threads 1` and `--threads 2`; it applies in place into a fresh copy of the "
          "old tree (copied outside the timing), durable (the installer's way: new files flushed to disk before "
          "the commit) or with `--no-sync`. Headline figures: 2 threads, durable.")
    print("- Peers: `hdiffz -m-6 -c-zstd-21-24 -f` on the two trees with `-p-1` and with `-p-2` (olkpack's "
          "build with one thread is divided by the first, with two by the second; patch bytes from `-p-1`), "
          "`hpatchz -s-3m -f` into a new folder; bsdiff; `xdelta3 -9 -S djw -D -R` (no recompression of "
          "gzip members); `zstd -19 --long=31 --patch-from`; `xz -9e -T1` of the new file. The per-file "
          "tools run once per new or changed file (an added one against a file of one zero byte, since bsdiff "
          "refuses an empty one), figures summed (peak: the largest); they never see a file's old copy under "
          "another name.")
    print("- Every peer's apply is timed twice: as it comes, and followed by `sync -f` on each file or folder "
          "it wrote (one `sh -c` command, timed whole). olkpack durable is divided by the peer with the flush "
          "(the headline), olkpack `--no-sync` by the peer as it comes.")
    print("- A peer whose output did not reproduce the new files is marked FAILED and left out of every ratio.")
    print("- `%s`: olkpack writing patch data format 2 (`--format-version 2`: no sources for moved files, no "
          "executable deltas, no windowed LZ), two threads, applied durable and with `--no-sync` like olkpack (it "
          "flushes by itself: no `sync -f`); shown beside the others, but not a peer in the targets." % FORMAT2)
    if run["pairs"]:
        print("- Pairs: %s." % "; ".join(run["pairs"]))
    for note in run["notes"]:
        print("- %s." % note)
    print()


def print_ours(rows):
    print("### olkpack: one and two threads, durable and not")
    print()
    print("| pair | new or changed files | patch bytes | same bytes, 1 and 2 threads | build s, 1 thread "
          "| CPU s | build s, 2 threads | CPU s | build MiB, 1 / 2 threads | apply ms, durable "
          "| apply ms, --no-sync | apply MiB, durable / --no-sync | round trip |")
    print("|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for pair, res in rows:
        o = res["olkpack"]
        if "error" in o:
            print("| %s | %d | %s |" % (pair.name, len(pair.changed), status(o)))
            continue
        b1, b2 = o["build"][1], o["build"][2]
        print("| %s | %d | %s | %s | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f | %s | %s | %.0f / %.0f | %s |" % (
            pair.name, len(pair.changed), num(o["bytes"]), "yes" if o["same"] else "NO", b1.wall, b1.cpu, b2.wall,
            b2.cpu, b1.peak, b2.peak, ms(o["apply_durable"]), ms(o["apply_nosync"]), o["apeak_durable"],
            o["apeak_nosync"], status(o)))
    print()


def print_hdiffz(rows):
    print("### hdiffz: one and two threads")
    print()
    print("| pair | patch bytes, -p-1 | patch bytes, -p-2 | build s, -p-1 | CPU s | build s, -p-2 | CPU s "
          "| build MiB, -p-1 / -p-2 |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for pair, res in rows:
        r = res.get("hdiffpatch")
        if r is None or "error" in r:
            continue
        b1, b2 = r["build"][1], r["build"][2]
        print("| %s | %s | %s | %.2f | %.2f | %.2f | %.2f | %.0f / %.0f |" % (
            pair.name, num(r["sizes"][1]), num(r["sizes"][2]), b1.wall, b1.cpu, b2.wall, b2.cpu, b1.peak, b2.peak))
    print()


def print_all_tools(rows, pair_notes):
    print("### Every tool (olkpack and hdiffz: 2 threads)")
    print()
    print("| pair | tool | patch bytes | build s | build CPU s | build MiB | apply ms, durable (peers: + sync -f) "
          "| apply ms, --no-sync (peers: as they come) | apply MiB | round trip |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for pair, res in rows:
        for tool, r in res.items():
            if "error" in r:
                print("| %s | %s | | | | | | | | %s |" % (pair.name, tool, status(r)))
                continue
            b = build(r, 2)
            print("| %s | %s | %s | %.2f | %.2f | %.0f | %s | %s | %.0f | %s |" % (
                pair.name, tool, num(r["bytes"]), b.wall, b.cpu, b.peak, ms(r["apply_durable"]),
                ms(r["apply_nosync"]), r["apeak_durable"], status(r)))
    print()
    if pair_notes:
        for note in pair_notes:
            print("- %s" % note)
        print()


def print_ratios(rows):
    print("### olkpack ÷ peer")
    print()
    print("Builds: olkpack with 2 threads ÷ hdiffz `-p-2`, with 1 thread ÷ hdiffz `-p-1`; the other peers have "
          "one setting. Applies: olkpack durable ÷ the peer + `sync -f`, olkpack `--no-sync` ÷ the peer as it "
          "comes.")
    print()
    print("| pair | peer | bytes | build s, 2 threads | build s, 1 thread | build CPU s, 2 threads | build MiB "
          "| apply, durable | apply, --no-sync | apply MiB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for pair, res in rows:
        o = res["olkpack"]
        if "error" in o:
            continue
        for tool, r in res.items():
            if tool == "olkpack":
                continue
            if not usable(r):
                print("| %s | %s | FAILED | | | | | | | |" % (pair.name, tool))
                continue
            b1, b2 = build(r, 1), build(r, 2)
            print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                pair.name, tool, ratio(o["bytes"], r["bytes"]), ratio(o["build"][2].wall, b2.wall),
                ratio(o["build"][1].wall, b1.wall), ratio(o["build"][2].cpu, b2.cpu),
                ratio(o["build"][2].peak, b2.peak), ratio(o["apply_durable"], r["apply_durable"]),
                ratio(o["apply_nosync"], r["apply_nosync"]), ratio(o["apeak_durable"], r["apeak_durable"])))
    print()


def print_targets(rows):
    print("### Against the targets (olkpack: 2 threads, durable)")
    print()
    print("| pair | bytes ÷ smallest peer (≤ 0.9) | build ÷ hdiffz, 2 threads each (≤ 1.0) "
          "| build ÷ hdiffz, 1 thread each (≤ 1.0) | build ÷ bsdiff (≤ 0.5) | build MiB ÷ bsdiff (≤ 1.0) "
          "| apply ÷ faster of hpatchz and zstd + sync -f (≤ 1.0) "
          "| apply --no-sync ÷ faster of hpatchz and zstd as they come | apply peak MiB (≤ 16) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for pair, res in rows:
        o = res["olkpack"]
        if "error" in o:
            print("| %s | %s |" % (pair.name, status(o)))
            continue
        peers = {t: r for t, r in res.items() if t not in ("olkpack", FORMAT2) and usable(r)}
        smallest = min(peers, key=lambda t: peers[t]["bytes"]) if peers else None
        hdp, bsd = peers.get("hdiffpatch"), peers.get("bsdiff")
        fast = [peers[t] for t in ("hdiffpatch", "zstd") if t in peers]

        def against_fastest(mode):
            key = "apply_" + mode
            return ratio(o[key], min(r[key] for r in fast)) if fast else "-"
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %.0f |" % (
            pair.name,
            "%s (%s)" % (ratio(o["bytes"], peers[smallest]["bytes"]), smallest) if smallest else "-",
            ratio(o["build"][2].wall, build(hdp, 2).wall) if hdp else "-",
            ratio(o["build"][1].wall, build(hdp, 1).wall) if hdp else "-",
            ratio(o["build"][2].wall, build(bsd, 2).wall) if bsd else "-",
            ratio(o["build"][2].peak, build(bsd, 2).peak) if bsd else "-",
            against_fastest("durable"), against_fastest("nosync"), o["apeak_durable"]))
    print()


def print_large(run, large):
    res, skipped = large
    gib = run["large_pack_gib"]
    mem, seconds = run["large_pack_limits"]
    print("### Generated large pack: %g GiB, 5 MiB of scattered changes" % gib)
    print()
    print("Old: %g GiB of pseudo-random bytes (fixed seed); new: the same with 80 blocks of 64 KiB spread over it, "
          "half inserted, half overwriting. One build per tool and thread count and one apply each way; a "
          "command is stopped (FAILED) above %g GiB resident or after %d s. olkpack: `--threads 2`, durable and "
          "`--no-sync`. hdiffz in its stream mode (`-s-64`), with `-p-2` in the table (bytes from `-p-1`). The "
          "peers' durable apply is followed by `sync -f`." % (gib, mem, seconds))
    print()
    print("| tool | patch bytes | build s | build CPU s | build MiB | apply s, durable (peers: + sync -f) "
          "| apply s, --no-sync (peers: as they come) | apply MiB | round trip |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for tool, r in res.items():
        if "error" in r:
            print("| %s | | | | | | | | %s |" % (tool, status(r)))
            continue
        b = build(r, 2)
        print("| %s | %s | %.1f | %.1f | %.0f | %.1f | %.1f | %.0f | %s |" % (
            tool, num(r["bytes"]), b.wall, b.cpu, b.peak, r["apply_durable"], r["apply_nosync"],
            r["apeak_durable"], status(r)))
    print()
    for line in skipped:
        print("- %s" % line)
    o = res.get("olkpack", {})
    if usable(o):
        print("- Targets: patch %s MiB (≤ 12), build peak %.0f MiB (≤ 2048), apply peak %.0f MiB (≤ 16)." % (
            "%.1f" % (o["bytes"] / (1 << 20)), o["build"][2].peak, o["apeak_durable"]))
    print()


def print_all(run, rows, large):
    print_header(run)
    if rows:
        print_ours(rows)
        if any("hdiffpatch" in res for _, res in rows):
            print_hdiffz(rows)
        print_all_tools(rows, run["pair_notes"])
        print_ratios(rows)
        print_targets(rows)
    if large:
        print_large(run, large)
