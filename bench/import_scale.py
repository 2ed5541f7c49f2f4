#!/usr/bin/env python3
"""Renders meshes converted by penumbrax-import at several sizes and prints the render time and
peak memory of each, relative to the fastest size of that mesh: the measurement behind the
importer's default size (IMPORT_CANONICAL_SIZE).

  python3 bench/import_scale.py [--build build] [--sizes 0.01,0.1,...] [--iterations n]
                                [--dense n] [mesh ...]

Without meshes it uses samples of Debian's assimp-testmodels. --dense n adds a bumpy sphere of
2 n² triangles, made here, for a mesh far denser than the samples. Each render is 160 x 120
pixels, 16 iterations by default, with the ground quad and the light, as a user would render a
mesh."""
import argparse, math, os, re, resource, struct, subprocess, sys, tempfile

MODELS = "/usr/share/assimp/models"
SAMPLES = ["Collada/duck.dae", "IFC/AC14-FZK-Haus.ifc", "PLY/Wuson.ply", "OBJ/spider.obj",
           "BLEND/HUMAN.blend", "3DS/fels.3ds"]


def run(command, check=True):
    return subprocess.run(command, capture_output=True, text=True, check=check)


def limitMemory():
    # A mesh far too small for the octree can take all the memory there is.
    limit = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def writeDenseSphere(path, n):
    """A binary STL of a sphere with bumps, n steps in latitude and longitude."""
    def point(i, j):
        theta, phi = math.pi * i / n, 2 * math.pi * j / n
        radius = 1 + 0.05 * math.sin(7 * theta) * math.cos(9 * phi)
        return (radius * math.sin(theta) * math.cos(phi), radius * math.sin(theta) * math.sin(phi),
                radius * math.cos(theta))
    with open(path, "wb") as out:
        out.write(b" " * 80 + struct.pack("<I", 2 * n * n))
        for i in range(n):
            for j in range(n):
                a, b, c, d = point(i, j), point(i + 1, j), point(i + 1, j + 1), point(i, j + 1)
                for triangle in ((a, b, c), (a, c, d)):
                    out.write(struct.pack("<12f", 0, 0, 0, *triangle[0], *triangle[1], *triangle[2]))
                    out.write(b"\0\0")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--sizes", default="0.01,0.1,0.5,1,2,4,8,16,64,256,1000")
    parser.add_argument("--iterations", default="16")
    parser.add_argument("--dense", type=int)
    parser.add_argument("meshes", nargs="*")
    arguments = parser.parse_args()
    importer = os.path.join(arguments.build, "tools/import/penumbrax-import")
    renderer = os.path.join(arguments.build, "penumbrax")
    meshes = arguments.meshes or [os.path.join(MODELS, sample) for sample in SAMPLES]
    sizes = [float(size) for size in arguments.sizes.split(",")]
    directory = tempfile.mkdtemp()
    model = os.path.join(directory, "model.txt")
    if arguments.dense:
        meshes.append(os.path.join(directory, "dense-sphere.stl"))
        writeDenseSphere(meshes[-1], arguments.dense)
    print("%-22s %8s %9s %8s %9s %8s" % ("mesh", "size", "seconds", "ratio", "MiB", "ratio"))
    totals = {size: 0.0 for size in sizes}
    for mesh in meshes:
        if not os.path.exists(mesh):
            print("%s: missing, skipped" % mesh, file=sys.stderr)
            continue
        report = run([importer, mesh, model]).stdout
        extent = float(re.search(r"largest extent was (\S+),", report).group(1))
        rows = []
        for size in sizes:
            run([importer, "--size", "160x120", "--iterations", arguments.iterations,
                 "--ground-plane", "--light", "--scale", repr(size / extent), mesh, model])
            timed = subprocess.run(["/usr/bin/time", "-f", "%e %M", renderer, model],
                                   capture_output=True, text=True, preexec_fn=limitMemory)
            seconds, kibibytes = timed.stderr.strip().splitlines()[-1].split()
            if timed.returncode != 0:
                print("%s at size %g: the render failed (status %d)" % (mesh, size,
                      timed.returncode), file=sys.stderr)
                seconds = "inf"
            rows.append((size, float(seconds), int(kibibytes) / 1024))
        fastest = min(row[1] for row in rows)
        smallest = min(row[2] for row in rows)
        for size, seconds, mebibytes in rows:
            totals[size] += min(seconds / fastest, 100.0)
            print("%-22s %8g %9.2f %8.2f %9.1f %8.2f" % (os.path.basename(mesh)[:22], size, seconds,
                                                       seconds / fastest, mebibytes,
                                                       mebibytes / smallest))
    count = len([m for m in meshes if os.path.exists(m)])
    print("\nmean time ratio to each mesh's fastest size (a failed render counts as 100):")
    for size in sizes:
        print("  size %8g: %.2f" % (size, totals[size] / max(count, 1)))


if __name__ == "__main__":
    main()
