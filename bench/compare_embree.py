#!/usr/bin/env python3
"""Penumbrax against the Embree reference renderer on the same models, one after the other.

Generates (once) models of about 1k, 30k, 300k and 2M triangles with the anchor's gen.py,
renders each with both programs at the same size and iterations, and prints per model: rays per
second of each (every nearest-hit and shadow query is one ray), their ratio, load time (read +
index build) of each and the ratio, and peak memory of each and the ratio. Medians of --runs.

  bench/compare_embree.py --penumbrax BUILD/bench/render_bench --embree BUILD-EMBREE/embree_anchor
      [--models DIR] [--size 320x240] [--iterations 8] [--runs 3] [--cpu N] [--only 1000,30000]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

COUNTS = [1000, 30000, 300000, 2000000]
HERE = os.path.dirname(os.path.abspath(__file__))
ANCHOR = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "anchors", "embree"))


def run(command, cpu):
    prefix = ["taskset", "-c", str(cpu)] if cpu is not None else []
    timed = ["/usr/bin/time", "-f", "peak_kb_time=%M"] + prefix + command
    done = subprocess.run(timed, capture_output=True, text=True, check=True)
    return values_of(done.stdout + done.stderr)


def values_of(text):
    """The key=value lines of a program's output, as a dictionary of strings."""
    values = {}
    for line in text.splitlines():
        match = re.match(r"^([a-z_]+)=(.*)$", line.strip())
        if match:
            values[match.group(1)] = match.group(2)
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--penumbrax", required=True, help="render_bench built with PENUMBRAX_COUNT_RAYS")
    parser.add_argument("--embree", required=True, help="the anchor's embree_anchor binary")
    parser.add_argument("--models", default="bench-models")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--iterations", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--only", default="")
    arguments = parser.parse_args()
    counts = [int(c) for c in arguments.only.split(",")] if arguments.only else COUNTS
    os.makedirs(arguments.models, exist_ok=True)

    for number, count in enumerate(counts):
        row = measure(arguments.penumbrax, arguments.embree, count, arguments.models, arguments.size,
                      arguments.iterations, arguments.runs, arguments.cpu)
        print_row(row, header=number == 0)
    return 0


def model_path(count, directory):
    """The gen.py model of about count triangles in directory, generated the first time."""
    model = os.path.join(directory, f"sphere{count}.txt")
    if not os.path.exists(model):
        subprocess.run([sys.executable, os.path.join(ANCHOR, "gen.py"), "--triangles", str(count),
                        "--out", model], check=True, capture_output=True)
    return model


def measure(penumbrax, embree, count, directory, size, iterations, runs, cpu):
    """Both programs on the model of about count triangles, taking turns: the medians of runs."""
    model = model_path(count, directory)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(run([penumbrax, model, "--iterations", str(iterations), "--size", size], cpu))
        theirs.append(run([embree, "--iterations", str(iterations), "--size", size, model], cpu))

    def median(samples, key):
        return statistics.median(float(s[key]) for s in samples)

    return {
        "triangles": int(ours[0]["triangles"]),
        "our_mrays": median(ours, "mrays_per_s"),
        "their_mrays": median(theirs, "mrays_per_s"),
        "our_load": median(ours, "load_seconds"),
        "their_load": statistics.median(float(s["load_seconds"]) + float(s["build_seconds"]) for s in theirs),
        "our_peak": median(ours, "peak_kb_time") / 1024,
        "their_peak": median(theirs, "peak_kb_time") / 1024,
    }


def print_row(row, header):
    if header:
        print(f"{'triangles':>10} | {'Mrays/s ours':>12} {'Embree':>8} {'ratio':>6} | "
              f"{'load s ours':>11} {'Embree':>8} {'ratio':>6} | {'peak MB ours':>12} {'Embree':>8} {'ratio':>6}")
    print(f"{row['triangles']:>10} | {row['our_mrays']:>12.3f} {row['their_mrays']:>8.3f} "
          f"{row['our_mrays'] / row['their_mrays']:>6.2f} | {row['our_load']:>11.3f} {row['their_load']:>8.3f} "
          f"{row['our_load'] / row['their_load']:>6.2f} | {row['our_peak']:>12.1f} {row['their_peak']:>8.1f} "
          f"{row['our_peak'] / row['their_peak']:>6.2f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
