#!/usr/bin/env python3
"""Writes the models whose octree grows deep, for bench/stress_index.py.

  bench/stress_models.py fan COUNT RADIUS OUT
      a disc of COUNT triangles around one vertex, in the plane y = 0, seen from above
  bench/stress_models.py scale FACTOR IN OUT
      the model IN with every vertex coordinate and the camera position times FACTOR
"""
import math
import re
import sys

NUMBER = re.compile(r"[-+0-9.eE]+")


def real(value):
    return f"{value:.9g}"


def fan(count, radius, out):
    def rim(i):
        angle = 2 * math.pi * i / count
        return f"({real(radius * math.cos(angle))} 0 {real(radius * math.sin(angle))})"

    with open(out, "w") as model:
        model.write("#Penumbrax\n16\n320 240\n")
        model.write(f"(0 {real(radius * 1.2)} {real(-radius * 1.2)}) (0 -1 1) 60\n")
        model.write("(3000 3300 3600) (0.3 0.3 0.3)\n")
        for i in range(count):
            model.write(f"(0 0 0) {rim(i)} {rim(i + 1)} (0.7 0.7 0.7) (0 0 0)\n")


def scaled_triple(text, factor):
    values = [float(v) for v in NUMBER.findall(text)]
    return "(" + " ".join(real(v * factor) for v in values) + ")"


def scale(factor, source, out):
    with open(source) as model:
        lines = model.read().split("\n")
    triple = re.compile(r"\([^)]*\)")
    written = []
    position_done = False
    for line in lines:
        triples = triple.findall(line)
        if len(triples) == 2 and not position_done:
            # the camera: position and direction; only the position scales
            line = line.replace(triples[0], scaled_triple(triples[0], factor), 1)
            position_done = True
        elif len(triples) == 5:
            # a triangle: three vertices scale, reflectivity and emitivity stay
            head = "".join(scaled_triple(t, factor) + " " for t in triples[:3])
            line = head + triples[3] + " " + triples[4]
        written.append(line)
    with open(out, "w") as model:
        model.write("\n".join(written))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "fan":
        fan(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4])
    elif len(sys.argv) == 5 and sys.argv[1] == "scale":
        scale(float(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
