#!/usr/bin/env python3
"""Instructions per nearest-hit query of the octree walk, counted by callgrind, for every walk.

Renders a model with render_bench once per walk (--walk default, wide-remembered,
narrow-remembered, plain; see SpatialIndexWalk), first natively for the number of queries and the
triangle tests, then under valgrind's callgrind for the instructions spent inside
SpatialIndexIntersection. Prints per walk: instructions per query, triangle tests per query, tests
answered from the memo per query, and the image hash (every walk must give the same one).
Callgrind's processor has no AVX-512, so there the default walk tests leaves four at a time.

  bench/walk_instructions.py --bench BUILD/bench/render_bench --model sphere30000.txt
      [--size 160x120] [--iterations 4] [--walks default,plain] [--cpu N]

render_bench must be built with -DPENUMBRAX_COUNT_RAYS=ON (the counters cost a few instructions
per query themselves); the anchor's gen.py makes the models (see bench/compare_embree.py).
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

from compare_embree import values_of

WALKS = ["default", "wide-remembered", "narrow-remembered", "plain"]




def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="render_bench built with PENUMBRAX_COUNT_RAYS")
    parser.add_argument("--model", required=True)
    parser.add_argument("--size", default="160x120")
    parser.add_argument("--iterations", type=int, default=4)
    parser.add_argument("--walks", default=",".join(WALKS))
    parser.add_argument("--cpu", type=int, default=None)
    arguments = parser.parse_args()
    prefix = ["taskset", "-c", str(arguments.cpu)] if arguments.cpu is not None else []
    print(f"{'walk':>18} | {'instr/query':>11} | {'tests/query':>11} | {'memo/query':>10} | pixels_hash")
    for walk in arguments.walks.split(","):
        command = [arguments.bench, arguments.model, "--iterations", str(arguments.iterations), "--size",
                   arguments.size, "--walk", walk]
        native = values_of(subprocess.run(prefix + command, capture_output=True, text=True, check=True).stdout)
        rays = int(native["rays"])
        if rays == 0:
            print("render_bench counts no queries: build it with -DPENUMBRAX_COUNT_RAYS=ON", file=sys.stderr)
            return 2
        with tempfile.TemporaryDirectory() as scratch:
            out = os.path.join(scratch, "callgrind.out")
            subprocess.run(prefix + ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"] + command,
                           capture_output=True, text=True, check=True)
            annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True,
                                       text=True, check=True).stdout
        spent = 0
        for line in annotated.splitlines():
            match = re.match(r"^\s*([\d,]+)\s.*\bSpatialIndexIntersection\(", line)
            if match:
                spent = int(match.group(1).replace(",", ""))
                break
        tests = int(native.get("triangle_tests", "0"))
        remembered = int(native.get("remembered_tests", "0"))
        print(f"{walk:>18} | {spent / rays:11.0f} | {tests / rays:11.2f} | {remembered / rays:10.2f} | "
              f"{native['pixels_hash']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
