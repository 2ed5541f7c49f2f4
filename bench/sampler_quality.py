#!/usr/bin/env python3
"""Noise of the seeded mode's two samplers against converged references, and their speed.

For three scenes (the bundled Cornell box; a sphere of about 30k small triangles in a room, from
the anchor's gen.py; a textured mesh converted by penumbrax-import --light --ground-plane, the
duck of Debian's assimp-testmodels or else scenes/meshes/house.obj), renders a reference of
--reference iterations with --seed and the random sampler, then each sampler at 4, 16, 64, 256
and 1024 iterations with --seeds other seeds, all in linear RGB (RGBE, --output x.hdr). Prints
per scene and count the relative MSE, the mean over pixels and channels of
(x - ref)^2 / (ref^2 + 0.01), averaged over the seeds, for both samplers and random / sobol;
then million samples per second of both samplers on one thread and on every thread (medians of
--runs runs taking turns, loading left out), by the clock and per processor second (the
children's user and system time, less a run that only loads): on a machine shared with other
work the processor time scatters far less than the clock. With --instructions, also the
instructions each sampler's rendering runs on one thread, counted by valgrind's callgrind (less a
run that only loads), which no other work on the machine moves.

  bench/sampler_quality.py --penumbrax BUILD/penumbrax [--import BUILD/tools/import/penumbrax-import]
      [--size 128x96] [--reference 8192] [--seeds 4] [--runs 5] [--counts 4,16,64,256,1024]
      [--only Cornell,30k,mesh] [--no-speed] [--instructions] [--first-seed 1]
      [--references DIR]

With --references, the references are kept in DIR, named by their scene's contents, and read back
from there on the next run with the same size and iterations.
"""
import argparse
import hashlib
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import threads_bench  # noqa: E402  (the model generator and the timed run)

CORNELL = os.path.join(HERE, "..", "scenes", "cornell.txt")
HOUSE = os.path.join(HERE, "..", "scenes", "meshes", "house.obj")
DUCK = "/usr/share/assimp/models/Collada/duck.dae"
COUNTS = [4, 16, 64, 256, 1024]
SAMPLERS = ["random", "sobol"]
REFERENCE_SEED = 1000003


def read_rgbe(path):
    """The pixels of a flat RGBE file as a list of linear (r, g, b)."""
    data = open(path, "rb").read()
    header_end = data.index(b"\n\n") + 2
    size_end = data.index(b"\n", header_end) + 1
    fields = data[header_end:size_end].split()
    height, width = int(fields[1]), int(fields[3])
    body = data[size_end:]
    assert len(body) == 4 * width * height, "a flat RGBE file"
    pixels = []
    for i in range(0, len(body), 4):
        r, g, b, e = body[i:i + 4]
        if e == 0:
            pixels.append((0.0, 0.0, 0.0))
        else:
            scale = 2.0 ** (e - 136)  # (mantissa + 0.5) / 256 × 2^(e - 128)
            pixels.append(((r + 0.5) * scale, (g + 0.5) * scale, (b + 0.5) * scale))
    return pixels


def rel_mse(image, reference):
    total = 0.0
    for pixel, ref in zip(image, reference):
        for x, r in zip(pixel, ref):
            total += (x - r) ** 2 / (r * r + 0.01)
    return total / (3 * len(reference))


def make_models(arguments, directory):
    width, height = arguments.size.split("x")
    models = {}
    cornell = os.path.join(directory, "cornell.txt")
    with open(CORNELL) as source:
        text = source.read()
    text = re.sub(r"^(#Penumbrax\s+)-?\d+(\s+)\d+(\s+)\d+", rf"\g<1>1\g<2>{width}\g<3>{height}",
                  text, count=1)
    with open(cornell, "w") as target:
        target.write(text)
    models["Cornell box"] = cornell
    triangles = os.path.join(directory, "triangles.txt")
    subprocess.run([sys.executable, threads_bench.generator(), "--triangles", "30000",
                    "--iterations", "1", "--size", arguments.size, "--out", triangles],
                   check=True, capture_output=True)
    models["30k triangles"] = triangles
    if arguments.importer:
        mesh = DUCK if os.path.exists(DUCK) else HOUSE
        converted = os.path.join(directory, "mesh.txt")
        subprocess.run([arguments.importer, "--light", "--ground-plane", "--size", arguments.size,
                        "--iterations", "1", mesh, converted], check=True, capture_output=True)
        models["mesh (" + os.path.basename(mesh) + ")"] = converted
    return models


def render(penumbrax, model, iterations, seed, sampler, output):
    subprocess.run([penumbrax, "--seed", str(seed), "--sampler", sampler, "--iterations",
                    str(iterations), "--output", output, model], check=True, capture_output=True)
    return read_rgbe(output)


def reference_image(arguments, penumbrax, model, output):
    """The scene's reference, from the cache when one is kept and has it."""
    if not arguments.references:
        return render(penumbrax, model, arguments.reference, REFERENCE_SEED, "random", output)
    with open(model, "rb") as source:
        digest = hashlib.sha256(source.read()).hexdigest()[:16]
    os.makedirs(arguments.references, exist_ok=True)
    cached = os.path.join(arguments.references,
                          f"{digest}-{arguments.size}-{arguments.reference}-{REFERENCE_SEED}.hdr")
    if not os.path.exists(cached):
        partial = cached + ".partial.hdr"
        render(penumbrax, model, arguments.reference, REFERENCE_SEED, "random", partial)
        os.replace(partial, cached)
    return read_rgbe(cached)


def processor_seconds(penumbrax, options, model):
    """User and system seconds of one run, as the operating system counted them."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([penumbrax] + options + [model], check=True, capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def instructions(penumbrax, options, model, directory):
    """The instructions callgrind counts for one run of the program."""
    counts = os.path.join(directory, "callgrind.out")
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + counts,
                          penumbrax] + options + [model], check=True, capture_output=True,
                         text=True)
    os.remove(counts)
    return int(re.search(r"Collected : (\d+)", run.stderr).group(1))


def instruction_table(penumbrax, models, iterations, directory):
    output = os.path.join(directory, "counted.hdr")
    print(f"\ninstructions of the rendering, one thread, {iterations} iterations (callgrind)")
    print(f"{'scene':>24} {'random':>14} {'sobol':>14} {'sobol/random':>13}")
    for name, model in models.items():
        def counted(sampler, count):
            return instructions(penumbrax, ["--seed", "1", "--sampler", sampler, "--threads", "1",
                                            "--iterations", str(count), "--output", output],
                                model, directory)
        loading = counted("random", 0)
        rendering = {sampler: counted(sampler, iterations) - loading for sampler in SAMPLERS}
        print(f"{name:>24} {rendering['random']:14d} {rendering['sobol']:14d} "
              f"{rendering['sobol'] / rendering['random']:12.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--penumbrax", required=True, help="the program, built for release")
    parser.add_argument("--import", dest="importer", help="penumbrax-import, for the mesh scene")
    parser.add_argument("--size", default="128x96")
    parser.add_argument("--reference", type=int, default=8192, help="iterations of the reference")
    parser.add_argument("--seeds", type=int, default=4, help="renders per sampler and count")
    parser.add_argument("--first-seed", type=int, default=1, help="the first of the seeds")
    parser.add_argument("--references", help="a directory that keeps the references between runs")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per sampler and threads")
    parser.add_argument("--speed-iterations", type=int, default=64)
    parser.add_argument("--counts", default=",".join(map(str, COUNTS)))
    parser.add_argument("--only", help="scenes whose names contain one of these words, as a,b")
    parser.add_argument("--no-speed", action="store_true", help="leave the speed table out")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the rendering's instructions under callgrind")
    parser.add_argument("--instruction-iterations", type=int, default=4)
    arguments = parser.parse_args()
    penumbrax = os.path.abspath(arguments.penumbrax)
    scratch = tempfile.mkdtemp(prefix="penumbrax-sampler-")
    try:
        models = make_models(arguments, scratch)
        if arguments.only:
            models = {name: model for name, model in models.items()
                      if any(word in name for word in arguments.only.split(","))}
        output = os.path.join(scratch, "out.hdr")
        print(f"relMSE against {arguments.reference} seeded iterations, {arguments.size}, "
              f"mean of {arguments.seeds} seeds")
        print(f"{'scene':>24} {'iterations':>10} {'random':>10} {'sobol':>10} {'ratio':>7}")
        for name, model in models.items():
            reference = reference_image(arguments, penumbrax, model, output)
            for count in map(int, arguments.counts.split(",")):
                error = {}
                for sampler in SAMPLERS:
                    values = [rel_mse(render(penumbrax, model, count, seed, sampler, output),
                                      reference) for seed in range(arguments.first_seed,
                                                       arguments.first_seed + arguments.seeds)]
                    error[sampler] = statistics.mean(values)
                print(f"{name:>24} {count:>10} {error['random']:10.5f} {error['sobol']:10.5f} "
                      f"{error['random'] / error['sobol']:6.2f}x", flush=True)

        if arguments.instructions:
            instruction_table(penumbrax, models, arguments.instruction_iterations, scratch)
        if arguments.no_speed:
            return 0
        every = str(os.cpu_count() or 1)
        print(f"\nM samples/s, {arguments.size} x {arguments.speed_iterations}, medians of "
              f"{arguments.runs} runs")
        print(f"{'scene':>24} {'threads':>8} {'random':>8} {'sobol':>8} {'sobol/random':>13}"
              f" {'per processor s: random':>24} {'sobol':>8} {'sobol/random':>13}")
        for name, model in models.items():
            samples = eval(arguments.size.replace("x", "*")) * arguments.speed_iterations
            loading = statistics.median(
                processor_seconds(penumbrax, ["--iterations", "0", "--threads", "1", "--size",
                                              arguments.size, "--output", output], model)
                for _ in range(3))
            for threads in ("1", every):
                seconds = {sampler: [] for sampler in SAMPLERS}
                processor = {sampler: [] for sampler in SAMPLERS}
                for _ in range(arguments.runs):
                    for sampler in SAMPLERS:
                        options = ["--seed", "1", "--sampler", sampler, "--threads", threads,
                                   "--iterations", str(arguments.speed_iterations), "--output",
                                   "out.hdr"]
                        seconds[sampler].append(
                            threads_bench.render_seconds(penumbrax, options, model, scratch))
                        processor[sampler].append(processor_seconds(
                            penumbrax, options[:-1] + [output], model) - loading)
                rate = {s: samples / statistics.median(seconds[s]) / 1e6 for s in SAMPLERS}
                per = {s: samples / statistics.median(processor[s]) / 1e6 for s in SAMPLERS}
                print(f"{name:>24} {threads:>8} {rate['random']:8.3f} {rate['sobol']:8.3f} "
                      f"{rate['sobol'] / rate['random']:12.3f} {per['random']:24.3f} "
                      f"{per['sobol']:8.3f} {per['sobol'] / per['random']:12.3f}", flush=True)
                os.remove(os.path.join(scratch, "model.txt"))
    finally:
        shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
