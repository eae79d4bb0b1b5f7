#!/usr/bin/env python3
"""Builds the patch of every benchmark pair with one olkpack and prints the
SHA-256 of each, one line per pair, so that two builds of the tool can be
shown to write the same bytes (diff the two outputs).

    bench/patch_hashes.py --olkpack build/native/olkpack > before.txt

The pairs are fetched and generated as run_bench.py does (same --work
folder, so a benchmark run's downloads are reused)."""
import argparse
import hashlib
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--olkpack", required=True, help="the olkpack program")
    ap.add_argument("--work", default="/tmp/olk-bench", help="where packages are unpacked")
    ap.add_argument("--out", default=None, help="keep the patches in this folder (default: WORK/hashes)")
    ap.add_argument("--threads", default="2")
    ap.add_argument("--pairs", default="", help="comma-separated substrings of the pair names to run")
    args = ap.parse_args()
    wanted = [p for p in args.pairs.split(",") if p]
    out_dir = args.out or os.path.join(args.work, "hashes")
    os.makedirs(out_dir, exist_ok=True)
    for entry in corpus.PAIRS:
        name = entry[0]
        if wanted and not any(w in name for w in wanted):
            continue
        old, new, _ = corpus.pair_trees(args.work, entry)
        patch = os.path.join(out_dir, name.replace(" ", "_") + ".pat")
        subprocess.run([args.olkpack, "diff", "--threads", args.threads, old, new, "-o", patch, "-f"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(patch, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        print("%s  %10d  %s" % (digest, os.path.getsize(patch), name), flush=True)


if __name__ == "__main__":
    main()
