#!/usr/bin/env python3
"""Samples per second of penumbrax on one thread and on several, in both modes.

For the bundled Cornell box and the anchor's gen.py models of about 30k and 2M triangles, runs
the program with --threads 1; the single stream (exact mode) on 2, 4 and every thread; and
--seed on 1, 2, 4 and every thread. A run is timed from its first progress line to its end, so
loading and building the index are left out and the saves are in. Prints one row per model and
setting: the median of --runs runs in million samples (pixels × iterations) per second, its
ratio to --threads 1 and, for the seeded settings, to the seeded run on one thread. The runs of
all settings take turns, so a slower spell of the machine falls on all of them alike.

  bench/threads_bench.py --penumbrax BUILD/penumbrax [--models DIR] [--runs 5]
      [--only cornell,30000,2000000]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORNELL = os.path.join(HERE, "..", "scenes", "cornell.txt")


def generator():
    """The anchor's gen.py, in the shared folder beside the checkout or one of its parents."""
    folder = HERE
    while True:
        candidate = os.path.join(folder, "shared", "anchors", "embree", "gen.py")
        if os.path.exists(candidate) or os.path.dirname(folder) == folder:
            return candidate
        folder = os.path.dirname(folder)

# name: (triangles for gen.py, or None for the Cornell box; width, height, iterations)
MODELS = {
    "cornell": (None, 160, 120, 64),
    "30000": (30000, 320, 240, 8),
    "2000000": (2000000, 320, 240, 8),
}


SEEDED_SINGLE = "--seed, 1"


def settings(counts=(2, 4)):
    """(label, options): --threads 1, exact on counts and on every thread, then seeded on 1, counts
    and every thread; the seeded run on one thread is labelled SEEDED_SINGLE."""
    every = str(os.cpu_count() or 1)
    counts = [str(n) for n in counts if str(n) != every]
    rows = [("--threads 1", ["--threads", "1"])]
    rows += [(f"exact {n}", ["--threads", n]) for n in counts]
    rows.append((f"exact all ({every})", ["--threads", every]))
    rows.append((SEEDED_SINGLE, ["--seed", "1", "--threads", "1"]))
    rows += [(f"--seed, {n}", ["--seed", "1", "--threads", n]) for n in counts]
    rows.append((f"--seed, all ({every})", ["--seed", "1", "--threads", every]))
    return rows


def model_file(name, directory):
    triangles, width, height, iterations = MODELS[name]
    path = os.path.join(directory, f"{name}-{width}x{height}-{iterations}.txt")
    if os.path.exists(path):
        return path, width * height * iterations
    if triangles is None:
        with open(CORNELL) as source:
            text = source.read()
        text = re.sub(r"^(#Penumbrax\s+)-?\d+(\s+)\d+(\s+)\d+",
                      rf"\g<1>{iterations}\g<2>{width}\g<3>{height}", text, count=1)
        with open(path, "w") as target:
            target.write(text)
    else:
        subprocess.run([sys.executable, generator(), "--triangles", str(triangles), "--iterations",
                        str(iterations), "--size", f"{width}x{height}", "--out", path],
                       check=True, capture_output=True)
    return path, width * height * iterations


def render_seconds(penumbrax, options, model, scratch):
    """Seconds from the first progress line to the end of the run."""
    target = os.path.join(scratch, "model.txt")
    if not os.path.exists(target):
        os.symlink(os.path.abspath(model), target)
    process = subprocess.Popen([penumbrax] + options + ["model.txt"], cwd=scratch,
                               stdout=subprocess.PIPE, bufsize=0)
    received = b""
    began = None
    while True:
        chunk = process.stdout.read(64)
        if not chunk:
            break
        received += chunk
        if began is None and b"\riteration: 1" in received:
            began = time.perf_counter()
    process.wait()
    ended = time.perf_counter()
    if process.returncode != 0 or began is None or not received.endswith(b"\nfinished\n"):
        raise RuntimeError(f"{options} on {model} failed: {received[-200:]!r}")
    return ended - began


def median_seconds(programs, rows, model, runs):
    """{program: {label: median seconds}} of runs runs of every program and setting on model.
    The runs take turns, so a slower spell of the machine falls on all of them alike."""
    seconds = {program: {label: [] for label, _ in rows} for program in programs}
    scratch = tempfile.mkdtemp(prefix="penumbrax-bench-")
    try:
        for _ in range(runs):
            for label, options in rows:
                for program in programs:
                    seconds[program][label].append(render_seconds(program, options, model, scratch))
    finally:
        shutil.rmtree(scratch)
    return {program: {label: statistics.median(times) for label, times in by_label.items()}
            for program, by_label in seconds.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--penumbrax", required=True, help="the program, built for release")
    parser.add_argument("--models", default="bench-models", help="where the models are made once")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default=",".join(MODELS))
    arguments = parser.parse_args()
    os.makedirs(arguments.models, exist_ok=True)
    penumbrax = os.path.abspath(arguments.penumbrax)

    print(f"{os.cpu_count()} hardware threads; medians of {arguments.runs} runs")
    print(f"{'model':>8} {'setting':>18} {'M samples/s':>12} {'vs --threads 1':>15} {'vs seeded 1':>12}")
    for name in arguments.only.split(","):
        model, samples = model_file(name, arguments.models)
        rows = settings()
        seconds = median_seconds([penumbrax], rows, model, arguments.runs)[penumbrax]
        rate = {label: samples / seconds[label] / 1e6 for label, _ in rows}
        single, seeded_single = rate[rows[0][0]], rate[SEEDED_SINGLE]
        for label, options in rows:
            versus_seeded = f"{rate[label] / seeded_single:11.2f}x" if "--seed" in options else ""
            print(f"{name:>8} {label:>18} {rate[label]:12.3f} {rate[label] / single:14.2f}x "
                  f"{versus_seeded:>12}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
