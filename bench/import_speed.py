#!/usr/bin/env python3
"""Measures what penumbrax-import's defaults (texture detail and smoothing) cost against --flat
(the file's triangles as they are): for each sample mesh, the triangles of both models and the
import's wall-clock time, the median of several runs, with the ratio; with --instructions also
the instructions the import executes (callgrind, every process of it), and per output
triangle. With --before, an importer built from another revision is measured beside this one,
and its models must be byte for byte the same.

  python3 bench/import_speed.py [--build build] [--before other/penumbrax-import]
                                [--repeat 5] [--instructions] [mesh ...]

The samples are those of bench/import_exposure.py (Debian's assimp-testmodels), imported with
--ground-plane --light. Runs one program at a time, so that the times are comparable."""
import argparse, filecmp, glob, os, resource, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from import_exposure import MODELS, SAMPLES  # noqa: E402

SETTINGS = ["--flat", ""]


def seconds(command, repeat):
    """The median wall-clock time of the command over repeat runs, and the median processor
    time (user and system, of every process and thread of it)."""
    times, processor = [], []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        times.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        processor.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
    return statistics.median(times), statistics.median(processor)


def instructions(command, directory):
    """The instructions the command and the processes it forks execute, by callgrind."""
    for old in glob.glob(os.path.join(directory, "callgrind.*")):
        os.remove(old)
    subprocess.run(["valgrind", "--tool=callgrind",
                    "--callgrind-out-file=" + os.path.join(directory, "callgrind.%p")] + command,
                   check=True, capture_output=True)
    total = 0
    for name in glob.glob(os.path.join(directory, "callgrind.*")):
        for line in open(name):
            if line.startswith("summary:"):
                total += int(line.split()[1])
    return total


def measure(importer, mesh, setting, model, arguments, directory):
    command = [importer, "--ground-plane", "--light"] + setting.split() + [mesh, model]
    wall, processor = seconds(command, arguments.repeat)
    triangles = sum(1 for line in open(model) if line.startswith("(") and line.count("(") == 5)
    count = instructions(command, directory) if arguments.instructions else 0
    return triangles, wall, processor, count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--before")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--instructions", action="store_true")
    parser.add_argument("meshes", nargs="*")
    arguments = parser.parse_args()
    importers = [("now", os.path.join(arguments.build, "tools/import/penumbrax-import"))]
    if arguments.before:
        importers.insert(0, ("before", arguments.before))
    meshes = [m for m in (arguments.meshes or [os.path.join(MODELS, s) for s in SAMPLES])
              if os.path.exists(m)]
    directory = tempfile.mkdtemp()
    header = "%-22s %-6s %9s %9s %8s %8s %6s %8s %8s %6s" % (
        "mesh", "build", "flat", "default", "flat s", "def. s", "ratio", "flat cpu", "def. cpu",
        "ratio")
    if arguments.instructions:
        header += " %10s %10s %6s %9s %9s" % ("flat Mi", "def. Mi", "ratio", "flat i/t",
                                             "def. i/t")
    print(header)
    ratios = {name: [] for name, _ in importers}
    for mesh in meshes:
        models = {}
        for name, importer in importers:
            rows = []
            for index, setting in enumerate(SETTINGS):
                model = os.path.join(directory, "%s-%s-%d.txt" % (os.path.basename(mesh), name,
                                                                  index))
                models[(name, index)] = model
                rows.append(measure(importer, mesh, setting, model, arguments, directory))
            (flat, flatWall, flatCpu, flatCount), (full, fullWall, fullCpu, fullCount) = rows
            ratio = fullWall / flatWall
            ratios[name].append(ratio)
            line = "%-22s %-6s %9d %9d %8.3f %8.3f %6.2f %8.3f %8.3f %6.2f" % (
                os.path.basename(mesh)[:22], name, flat, full, flatWall, fullWall, ratio, flatCpu,
                fullCpu, fullCpu / max(flatCpu, 1e-3))
            if arguments.instructions:
                line += " %10.1f %10.1f %6.2f %9.0f %9.0f" % (
                    flatCount / 1e6, fullCount / 1e6, fullCount / flatCount, flatCount / flat,
                    fullCount / full)
            print(line, flush=True)
        if arguments.before:
            for index in range(len(SETTINGS)):
                if not filecmp.cmp(models[("before", index)], models[("now", index)],
                                   shallow=False):
                    print("  the models of %s %s differ" % (os.path.basename(mesh),
                                                            SETTINGS[index] or "(defaults)"))
    for name, _ in importers:
        values = ratios[name]
        print("%-6s import time, defaults over --flat: mean %.2f, largest %.2f" % (
            name, sum(values) / len(values), max(values)))


if __name__ == "__main__":
    main()
