#!/usr/bin/env python3
"""The exact mode's speed, side by side in one run:

  (a) rays per second of Penumbrax (render_bench, one thread) against the Embree reference
      renderer on models of about 1k, 30k, 300k and 2M triangles, both pinned to one core;
  (b) samples per second of the exact and the seeded mode on 1, 2, 4, 8 and every thread, as
      speed-ups over the baseline program's --threads 1 and over the program's own, for a
      baseline program and the new one, their runs taking turns;
  (c) with --audit, the query audit of every model: the counts that a build with
      PENUMBRAX_AUDIT_QUERIES prints at exit on standard error
      (penumbrax-audit queries=Q certified=C different=D uncertified.<cause>=N ...).

Tables whose programs are not given are left out. The models are generated once into --models.

  bench/exact_speed.py --penumbrax BUILD/penumbrax [--baseline OLD/penumbrax]
      [--render-bench BUILD-BENCH/bench/render_bench --embree BUILD-EMBREE/embree_anchor]
      [--audit BUILD-AUDIT/penumbrax] [--only 1000,30000] [--runs 3] [--cpu N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_embree  # noqa: E402
import threads_bench  # noqa: E402

THREAD_COUNTS = (2, 4, 8)  # besides 1 and every thread
AUDIT_PREFIX = "penumbrax-audit "


def embree_table(arguments, counts):
    print(f"(a) rays per second on core {arguments.cpu}, one thread, "
          f"{arguments.size} x {arguments.iterations}, medians of {arguments.runs}")
    for number, count in enumerate(counts):
        row = compare_embree.measure(arguments.render_bench, arguments.embree, count, arguments.models,
                                     arguments.size, arguments.iterations, arguments.runs, arguments.cpu)
        compare_embree.print_row(row, header=number == 0)


def speedup_table(arguments, counts):
    programs = [arguments.penumbrax] + ([arguments.baseline] if arguments.baseline else [])
    baseline = programs[-1]
    print(f"\n(b) M samples/s and speed-ups on {os.cpu_count()} hardware threads, medians of "
          f"{arguments.runs}; x base1 is over the baseline's --threads 1, x own1 over the program's own")
    names = ["new"] + (["baseline"] if arguments.baseline else [])
    header = f"{'model':>8} {'setting':>18}"
    for name in names:
        header += f" | {name + ' M/s':>12} {'x base1':>8} {'x own1':>7}"
    print(header)
    width, height = (int(side) for side in arguments.size.split("x"))
    samples = width * height * arguments.iterations
    sized = ["--size", arguments.size, "--iterations", str(arguments.iterations)]
    rows = [(label, options + sized) for label, options in threads_bench.settings(THREAD_COUNTS)]
    for count in counts:
        model = compare_embree.model_path(count, arguments.models)
        seconds = threads_bench.median_seconds(programs, rows, model, arguments.runs)
        rate = {program: {label: samples / value / 1e6 for label, value in by_label.items()}
                for program, by_label in seconds.items()}
        base_single = rate[baseline][rows[0][0]]
        for label, _ in rows:
            line = f"{count:>8} {label:>18}"
            for program in programs:
                own = rate[program][label]
                line += f" | {own:12.3f} {own / base_single:7.2f}x {own / rate[program][rows[0][0]]:6.2f}x"
            print(line, flush=True)
    load = os.getloadavg()
    print(f"load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def audit_counts(text):
    """The key=value pairs of the last audit line in text, in their order; None without one."""
    lines = [line for line in text.splitlines() if line.startswith(AUDIT_PREFIX)]
    if not lines:
        return None
    return dict(pair.split("=", 1) for pair in lines[-1][len(AUDIT_PREFIX):].split() if "=" in pair)


def audit_table(arguments, counts):
    print(f"\n(c) query audit ({arguments.audit}, --threads 1, {arguments.size} x "
          f"{arguments.audit_iterations})")
    results = []
    scratch = tempfile.mkdtemp(prefix="penumbrax-audit-")
    for count in counts:
        model = compare_embree.model_path(count, arguments.models)
        done = subprocess.run([arguments.audit, "--threads", "1", "--size", arguments.size,
                               "--iterations", str(arguments.audit_iterations), "--output",
                               os.path.join(scratch, "audit.ppm"), model],
                              capture_output=True, text=True)
        counts_of_model = audit_counts(done.stderr)
        if counts_of_model is None:
            raise RuntimeError(f"the audit of {model} printed no audit line (status "
                               f"{done.returncode}): {done.stderr[-300:]!r}")
        if done.returncode != 0:
            counts_of_model["status"] = str(done.returncode)
        results.append((count, counts_of_model))
    keys = []
    for _, found in results:
        keys += [key for key in found if key not in keys]
    widths = {key: max(len(key), 9) for key in keys}
    print(f"{'model':>8} " + " ".join(f"{key:>{widths[key]}}" for key in keys))
    for count, found in results:
        print(f"{count:>8} " + " ".join(f"{found.get(key, '-'):>{widths[key]}}" for key in keys),
              flush=True)
    shutil.rmtree(scratch)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--penumbrax", required=True, help="the new program, built for release")
    parser.add_argument("--baseline", help="the program to compare with, built for release")
    parser.add_argument("--render-bench", help="render_bench built with PENUMBRAX_COUNT_RAYS")
    parser.add_argument("--embree", help="the anchor's embree_anchor")
    parser.add_argument("--audit", help="penumbrax built with PENUMBRAX_AUDIT_QUERIES")
    parser.add_argument("--audit-iterations", type=int, default=1)
    parser.add_argument("--models", default="bench-models", help="where the models are made once")
    parser.add_argument("--only", default=",".join(str(c) for c in compare_embree.COUNTS))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core of table (a)")
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--iterations", type=int, default=8, help="iterations of tables (a) and (b)")
    arguments = parser.parse_args()
    for name in ("penumbrax", "baseline", "render_bench", "embree", "audit"):
        if getattr(arguments, name):
            setattr(arguments, name, os.path.abspath(getattr(arguments, name)))
    counts = [int(c) for c in re.split(r"[,\s]+", arguments.only.strip()) if c]
    os.makedirs(arguments.models, exist_ok=True)

    load = os.getloadavg()
    print(f"load average before: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    if arguments.render_bench and arguments.embree:
        embree_table(arguments, counts)
    else:
        print("(a) left out: it needs --render-bench and --embree")
    speedup_table(arguments, counts)
    if arguments.audit:
        audit_table(arguments, counts)
    return 0


if __name__ == "__main__":
    sys.exit(main())
