#!/usr/bin/env python3
"""Measures what penumbrax-import's texture detail and smoothing cost: for each sample mesh and
setting, the triangles of the model, the import's and the render's wall-clock time and peak
memory, with the ratios to the first setting (by default --flat, the file's triangles as they
are). Optionally writes a contact sheet of the renders, one row per setting (ImageMagick
montage).

  python3 bench/import_detail.py [--build build] [--setting "OPTIONS" ...] [--sheet out.png]

The samples are those of bench/import_exposure.py (Debian's assimp-testmodels), rendered with
--ground-plane --light. Runs one program at a time, so that the times are comparable."""
import os, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from import_exposure import parsed  # noqa: E402


def timed(command):
    """Runs the command under GNU time: (seconds, peak resident MiB)."""
    result = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + command, check=True,
                            capture_output=True, text=True)
    seconds, kilobytes = result.stderr.strip().splitlines()[-1].split()
    return float(seconds), int(kilobytes) / 1024.0


def main():
    arguments, importer, renderer, meshes = parsed()
    settings = arguments.setting or ["--flat", ""]
    directory = tempfile.mkdtemp()
    rows = []
    for mesh in meshes:
        for index, setting in enumerate(settings):
            model = os.path.join(directory, "%s-%d.txt" % (os.path.basename(mesh), index))
            command = [importer, "--size", arguments.size, "--iterations", arguments.iterations,
                       "--ground-plane", "--light"] + setting.split() + [mesh, model]
            import_seconds, import_mib = timed(command)
            render_seconds, render_mib = timed([renderer, model])
            triangles = sum(1 for line in open(model) if line.startswith("(") and
                            line.count("(") == 5)
            rows.append((mesh, setting, triangles, import_seconds, import_mib, render_seconds,
                         render_mib, model + ".ppm"))
    print("%-22s %-16s %9s %8s %8s %8s %8s   %s" % ("mesh", "setting", "triangles", "import s",
                                                    "MiB", "render s", "MiB",
                                                    "ratios: import, render, render MiB"))
    ratios = {s: [] for s in settings}
    for mesh in meshes:
        mine = [r for r in rows if r[0] == mesh]
        base = mine[0]
        for r in mine:
            ratio = (r[3] / max(base[3], 0.01), r[5] / base[5], r[6] / base[6])
            ratios[r[1]].append(ratio)
            print("%-22s %-16s %9d %8.2f %8.1f %8.2f %8.1f   %.2f %.2f %.2f" % (
                os.path.basename(mesh)[:22], r[1] or "(defaults)", r[2], r[3], r[4], r[5], r[6],
                *ratio))
    for setting in settings[1:]:
        values = ratios[setting]
        print("mean ratio %-16s import %.2f, render %.2f, render MiB %.2f; largest render %.2f" % (
            setting or "(defaults)", sum(v[0] for v in values) / len(values),
            sum(v[1] for v in values) / len(values), sum(v[2] for v in values) / len(values),
            max(v[1] for v in values)))
    if arguments.sheet:
        command = ["montage"]
        for setting in settings:
            for r in rows:
                if r[1] == setting:
                    command += ["-label", "%s %s\n%d triangles" % (
                        os.path.basename(r[0]), setting or "(defaults)", r[2]), r[7]]
        font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # Debian's fonts-dejavu-core
        if os.path.exists(font):
            command += ["-font", font]
        command += ["-tile", "%dx" % len(meshes), "-geometry", "+4+4", "-pointsize", "11",
                    arguments.sheet]
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
