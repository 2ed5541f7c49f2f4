#!/usr/bin/env python3
"""The index on models whose octree grows deep, bounded (the default budget) beside the tree built
whole at load, in one run.

Per model: peak memory, load time (read + index build) and rays per second of each, the time per
iteration of the bounded tree over the whole tree's, and "identical" when both render the same
pixels. Each model renders twice per tree: one iteration at its own size, then 16 iterations at
320 x 240 (load and rays per second are the second render's; the peak is the larger). The whole
tree is built only where it fits (--no-whole names the rows to skip it on).

  bench/stress_index.py --bench BUILD/bench/render_bench --import BUILD/tools/import/penumbrax-import
      [--models DIR] [--cpu N] [--only fan500,regr01] [--no-whole gltf121k] [--gen PATH/gen.py]

render_bench should be built with PENUMBRAX_COUNT_RAYS=ON. The models are written into --models
once: the fans and the scaled spheres by bench/stress_models.py, the sphere by the Embree anchor's
gen.py, the OBJ and glTF samples converted from Debian's assimp-testmodels.
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "anchors", "embree", "gen.py"))
MODELS = "/usr/share/assimp/models"

# name, how to make it, what the row says
ROWS = [
    ("fan500", ("fan", 500), "a disc of 500 triangles around one vertex, radius 100"),
    ("fan2000", ("fan", 2000), "the same with 2,000 triangles"),
    ("regr01", ("import", "OBJ/regr01.obj"), "the importer's 2,710-triangle OBJ test mesh"),
    ("sphere30k", ("gen", 30000), "a 30k-triangle sphere in a room (gen.py)"),
    ("sphere30kx100", ("scale", 100), "the same model, every coordinate x 100"),
    ("sphere30kx1000", ("scale", 1000), "the same model x 1000"),
    ("gltf121k", ("import", "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb"),
     "the 121k-triangle glTF engine sample"),
]


def make(name, how, arguments):
    path = os.path.join(arguments.models, name + ".txt")
    if os.path.exists(path):
        return path
    models = os.path.join(HERE, "stress_models.py")
    if how[0] == "fan":
        subprocess.run([sys.executable, models, "fan", str(how[1]), "100", path], check=True)
    elif how[0] == "gen":
        subprocess.run([sys.executable, arguments.gen, "--triangles", str(how[1]), "--out", path], check=True,
                       capture_output=True)
    elif how[0] == "scale":
        sphere = make("sphere30k", ("gen", 30000), arguments)
        subprocess.run([sys.executable, models, "scale", str(how[1]), sphere, path], check=True)
    else:
        # --flat: the rows are about the index over the file's own triangles, not the smoothing's
        subprocess.run([arguments.importer, "--flat", os.path.join(MODELS, how[1]), path], check=True,
                       capture_output=True)
    return path


def run(arguments, model, extra):
    prefix = ["taskset", "-c", str(arguments.cpu)] if arguments.cpu is not None else []
    command = ["/usr/bin/time", "-f", "peak_kb_time=%M"] + prefix + [arguments.bench, model] + extra
    done = subprocess.run(command, capture_output=True, text=True)
    values = {"status": done.returncode}
    for line in (done.stdout + done.stderr).splitlines():
        match = re.match(r"^([a-z_]+)=(.*)$", line.strip())
        if match:
            values[match.group(1)] = match.group(2)
    return values


def measure(arguments, model, tree):
    own = run(arguments, model, ["--iterations", "1"] + tree)
    small = run(arguments, model, ["--iterations", "16", "--size", "320x240"] + tree)
    if own["status"] != 0 or small["status"] != 0:
        return None
    return {
        "peak": max(float(own["peak_kb_time"]), float(small["peak_kb_time"])) / 1024,
        "load": float(small["load_seconds"]),
        "mrays": float(small["mrays_per_s"]),
        "iteration": float(small["render_seconds"]) / 16,
        "hashes": (own["pixels_hash"], small["pixels_hash"]),
        "blocks": small.get("blocks_built", "0"),
        "dropped": small.get("blocks_dropped", "0"),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="render_bench built with PENUMBRAX_COUNT_RAYS")
    parser.add_argument("--import", dest="importer", required=True, help="penumbrax-import")
    parser.add_argument("--models", default="bench-models")
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--only", default="")
    parser.add_argument("--no-whole", default="gltf121k")
    parser.add_argument("--gen", default=GEN, help="the Embree anchor's gen.py")
    arguments = parser.parse_args()
    os.makedirs(arguments.models, exist_ok=True)
    only = set(arguments.only.split(",")) if arguments.only else None
    no_whole = set(arguments.no_whole.split(",")) if arguments.no_whole else set()

    print(f"{'model':<15} | {'peak MB':>8} {'whole':>8} | {'load s':>7} {'whole':>7} | "
          f"{'Mrays/s':>7} {'whole':>7} | {'s/iter ratio':>12} | {'blocks built':>12} {'dropped':>9} | images")
    for name, how, _ in ROWS:
        if only is not None and name not in only:
            continue
        model = make(name, how, arguments)
        bounded = measure(arguments, model, [])
        whole = None if name in no_whole else measure(arguments, model, ["--whole"])
        if bounded is None:
            print(f"{name:<15} | failed", flush=True)
            continue

        def of(row, key, form):
            return format(row[key], form) if row is not None else "-"

        ratio = format(bounded["iteration"] / whole["iteration"], ".2f") if whole else "-"
        images = "-" if whole is None else ("identical" if whole["hashes"] == bounded["hashes"] else "DIFFERENT")
        print(f"{name:<15} | {of(bounded, 'peak', '8.1f')} {of(whole, 'peak', '8.1f'):>8} | "
              f"{of(bounded, 'load', '7.3f')} {of(whole, 'load', '7.3f'):>7} | "
              f"{of(bounded, 'mrays', '7.3f')} {of(whole, 'mrays', '7.3f'):>7} | {ratio:>12} | "
              f"{bounded['blocks']:>12} {bounded['dropped']:>9} | {images}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
