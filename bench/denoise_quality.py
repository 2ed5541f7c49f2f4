#!/usr/bin/env python3
"""How close --denoise comes to a converged image, against the raw mean.

For three scenes (the bundled Cornell box; the anchor's gen.py sphere of about 30k small
triangles in a closed room; a textured mesh converted with penumbrax-import --light
--ground-plane: Debian's assimp-testmodels duck where installed, else scenes/meshes/house.obj),
renders a reference of --reference iterations with --seed 1, then with --seed 2 (other noise)
the raw and the denoised mean at 4, 16, 256 and 1024 iterations, all as RGBE (-hdri). Prints the
relative MSE of each against the reference: the mean over pixels and channels of
(x - ref)^2 / (ref^2 + 0.01), in linear RGB, and whether the goals hold: denoised at 16 no worse
than raw at 256, denoised at 1024 no worse than raw at 1024, and (stretch) denoised at 4 no worse
than raw at 256.

  bench/denoise_quality.py --build BUILD [--size 160x120] [--reference 8192] [--work DIR]
      [--only cornell,spheres,mesh]

BUILD holds penumbrax and tools/import/penumbrax-import. The references are kept in the work
folder (default: a temporary one) and reused when they are there.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from threads_bench import generator  # the anchor's gen.py

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
ITERATIONS = [4, 16, 256, 1024]
DUCK = "/usr/share/assimp/models/Collada/duck.dae"
HOUSE = os.path.join(ROOT, "scenes", "meshes", "house.obj")


def make_scene(name, build, work):
    path = os.path.join(work, name + ".txt")
    if os.path.exists(path):
        return path
    if name == "cornell":
        return os.path.join(ROOT, "scenes", "cornell.txt")
    if name == "spheres":
        subprocess.run([sys.executable, generator(), "--triangles", "30000", "--out", path],
                       check=True)
        return path
    mesh = DUCK if os.path.exists(DUCK) else HOUSE
    subprocess.run([os.path.join(build, "tools", "import", "penumbrax-import"), "--light",
                    "--ground-plane", mesh, path], check=True, stdout=subprocess.DEVNULL)
    return path


def read_rgbe(path):
    """The flat RGBE records penumbrax writes, as a list of linear floats (r, g, b, r, ...)."""
    with open(path, "rb") as file:
        data = file.read()
    header_end = data.index(b"\n\n") + 2
    size_end = data.index(b"\n", header_end) + 1
    fields = data[header_end:size_end].split()
    width, height = int(fields[3]), int(fields[1])
    records = data[size_end:]
    assert len(records) == 4 * width * height, path
    values = []
    for at in range(0, len(records), 4):
        r, g, b, e = records[at:at + 4]
        scale = 0.0 if e == 0 else 2.0 ** (e - 136)
        values += [r * scale, g * scale, b * scale]
    return values


def rel_mse(values, reference):
    return sum((x - y) ** 2 / (y * y + 0.01) for x, y in zip(values, reference)) / len(reference)


def render(build, model, size, iterations, seed, output, denoise):
    command = [os.path.join(build, "penumbrax"), "--seed", str(seed), "--iterations",
               str(iterations), "--size", size, "--output", output]
    if denoise:
        command.append("--denoise")
    subprocess.run(command + [model], check=True, stdout=subprocess.DEVNULL)
    return read_rgbe(output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--reference", type=int, default=8192)
    parser.add_argument("--work")
    parser.add_argument("--only", default="cornell,spheres,mesh")
    args = parser.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="denoise-quality-")
    os.makedirs(work, exist_ok=True)
    print(f"relative MSE against {args.reference} iterations with another seed, {args.size}")
    print("| scene | iterations | raw | denoised | raw / denoised |")
    print("|---|---:|---:|---:|---:|")
    goals = []
    for name in args.only.split(","):
        model = make_scene(name, args.build, work)
        reference_path = os.path.join(work, f"{name}-{args.size}-{args.reference}.hdr")
        if os.path.exists(reference_path):
            reference = read_rgbe(reference_path)
        else:
            reference = render(args.build, model, args.size, args.reference, 1, reference_path,
                               False)
        raw, denoised = {}, {}
        for iterations in ITERATIONS:
            output = os.path.join(work, f"{name}-{iterations}.hdr")
            raw[iterations] = rel_mse(
                render(args.build, model, args.size, iterations, 2, output, False), reference)
            denoised[iterations] = rel_mse(
                render(args.build, model, args.size, iterations, 2, output, True), reference)
            print(f"| {name} | {iterations} | {raw[iterations]:.5f} | {denoised[iterations]:.5f} "
                  f"| {raw[iterations] / max(denoised[iterations], 1e-12):.1f} |", flush=True)
        goals.append((name, denoised[16] <= raw[256], denoised[1024] <= raw[1024],
                      denoised[4] <= raw[256]))
    print()
    print("| scene | denoised 16 <= raw 256 | denoised 1024 <= raw 1024 | denoised 4 <= raw 256 |")
    print("|---|---|---|---|")
    for name, *held in goals:
        print(f"| {name} | " + " | ".join("yes" if h else "no" for h in held) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
