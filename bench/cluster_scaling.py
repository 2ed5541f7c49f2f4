#!/usr/bin/env python3
"""Samples per second of the seeded mode against MPI ranks and threads on this machine.

Runs penumbrax --seed on one process (1 and 12 threads) and penumbrax-mpi under mpirun on 1, 2,
4 and 8 ranks with 1 thread each and with 12 / ranks threads each, in rounds, and prints one
table of medians over the rounds: samples per second (width x height x iterations over the wall
time of the whole job, loading and MPI's start included), each against penumbrax on 12 threads,
and samples per processor second (user and system time of every process of the job), which says
what the gathering and MPI cost even on a machine busy with other work.
Every job gets the same work per thread, so each runs for a few seconds.

usage: bench/cluster_scaling.py [--build DIR] [--model FILE] [--size WxH] [--per-thread N]
                                [--runs N] [--mpirun "mpirun FLAGS"]
The build needs -DPENUMBRAX_MPI=ON.
"""
import argparse
import os
import re
import resource
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

MPIRUN = "mpirun --oversubscribe --allow-run-as-root --bind-to none"
THREADS_PER_JOB = 12


def resized_model(text, iterations, width, height):
    """The model with its iteration count and image size replaced (the first three integers)."""
    match = re.match(r"(#Penumbrax\s+)(\S+)(\s+)(\S+)(\s+)(\S+)", text)
    if match is None:
        sys.exit("not a model: no iteration count and image size after the magic")
    head = (match.group(1) + str(iterations) + match.group(3) + str(width) + match.group(5) +
            str(height))
    return head + text[match.end():]


def timed_run(command, directory):
    """Wall seconds and processor seconds (user and system, of the launcher and its processes)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    done = subprocess.run(command, cwd=directory, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{done.stderr}")
    return elapsed, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--model", default=os.path.join(os.path.dirname(__file__), "..",
                                                         "scenes", "cornell.txt"))
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--per-thread", type=int, default=24,
                        help="iterations per rendering thread of a job")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mpirun", default=MPIRUN)
    options = parser.parse_args()
    width, height = (int(value) for value in options.size.split("x"))
    with open(options.model) as model_file:
        model_text = model_file.read()
    penumbrax = os.path.abspath(os.path.join(options.build, "penumbrax"))
    penumbrax_mpi = os.path.abspath(os.path.join(options.build, "penumbrax-mpi"))
    if not os.path.exists(penumbrax_mpi):
        sys.exit(f"no {penumbrax_mpi}: configure the build with -DPENUMBRAX_MPI=ON")

    jobs = [("penumbrax", 1, 1), ("penumbrax", 1, THREADS_PER_JOB)]
    for ranks in (1, 2, 4, 8):
        jobs.append(("penumbrax-mpi", ranks, 1))
        if THREADS_PER_JOB // ranks > 1:
            jobs.append(("penumbrax-mpi", ranks, THREADS_PER_JOB // ranks))

    # Rounds of every job in turn, so that anything else the machine does falls on all alike.
    seconds = {job: [] for job in jobs}
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(options.runs):
            for job in jobs:
                program, ranks, threads = job
                iterations = options.per_thread * ranks * threads
                with open(os.path.join(directory, "model.txt"), "w") as model_file:
                    model_file.write(resized_model(model_text, iterations, width, height))
                arguments = ["--seed", "1", "--threads", str(threads), "model.txt"]
                if program == "penumbrax":
                    command = [penumbrax] + arguments
                else:
                    command = (shlex.split(options.mpirun) + ["-n", str(ranks), penumbrax_mpi] +
                               arguments)
                seconds[job].append(timed_run(command, directory))
    results = []
    for job in jobs:
        program, ranks, threads = job
        samples = width * height * options.per_thread * ranks * threads
        wall = statistics.median(run[0] for run in seconds[job])
        processor = statistics.median(run[1] for run in seconds[job])
        results.append((program, ranks, threads, samples / wall, samples / processor))

    reference = next(rate for program, ranks, threads, rate, _ in results
                     if program == "penumbrax" and threads == THREADS_PER_JOB)
    print(f"{os.path.basename(options.model)} {width} x {height}, {options.per_thread} "
          f"iterations per thread, median of {options.runs}, {os.cpu_count()} hardware threads, "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    print("| program | ranks | threads each | M samples/s | against penumbrax on 12 threads "
          "| M samples per processor second |")
    print("|---|---|---|---|---|---|")
    for program, ranks, threads, rate, per_processor in results:
        print(f"| {program} | {ranks} | {threads} | {rate / 1e6:.2f} | {rate / reference:.2f} "
              f"| {per_processor / 1e6:.2f} |")

if __name__ == "__main__":
    main()
