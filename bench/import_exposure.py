#!/usr/bin/env python3
"""Measures how well exposed meshes converted by penumbrax-import render with --ground-plane
and --light: for each sample mesh the share of pixels with a channel at 255 and the mean
luminance (BT.709 weights over the bytes, 0 to 255), for one or more settings of the light's
emission and the sky. Optionally writes a contact sheet of the renders (ImageMagick montage).

  python3 bench/import_exposure.py [--build build] [--setting LIGHT:SKY[:EMISSION] ...]
                                   [--sheet out.png]

LIGHT and SKY are single numbers (grey) or r,g,b; EMISSION is the factor on the materials'
emissive colours. Without settings it measures the importer's
defaults. The samples come from Debian's assimp-testmodels."""
import argparse, concurrent.futures, os, subprocess, sys, tempfile

MODELS = "/usr/share/assimp/models"
SAMPLES = ["Collada/duck.dae", "IFC/AC14-FZK-Haus.ifc", "glTF2/ClearCoat-glTF/ClearCoatTest.gltf",
           "OBJ/spider.obj", "PLY/Wuson.ply", "3DS/fels.3ds", "BLEND/HUMAN.blend",
           "STL/Spider_binary.stl", "FBX/box.fbx", "glTF2/BoxTextured-glTF/BoxTextured.gltf"]


def triple(text):
    parts = text.split(",")
    return parts * 3 if len(parts) == 1 else parts


def measure(ppm):
    data = open(ppm, "rb").read()
    # P6, a comment line, an empty line, the size, 255: the pixels follow the fifth line feed.
    fields = data.split(b"\n", 5)
    width, height = map(int, fields[3].split())
    pixels = fields[5][:width * height * 3]
    clipped = 0
    luminance = 0.0
    for i in range(0, len(pixels), 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        clipped += r == 255 or g == 255 or b == 255
        luminance += 0.2126 * r + 0.7152 * g + 0.0722 * b
    count = width * height
    return clipped / count, luminance / count


def render(job):
    importer, renderer, mesh, setting, directory, size, iterations = job
    name = "%s-%s" % (os.path.basename(mesh), setting.replace(":", "_").replace(",", "-"))
    model = os.path.join(directory, name + ".txt")
    command = [importer, "--size", size, "--iterations", iterations, "--ground-plane", "--light"]
    if setting != "default":
        light, sky, *emission = setting.split(":")
        command += ["--light-emission"] + triple(light) + ["--sky"] + triple(sky)
        command += ["--emission-scale"] + emission if emission else []
    subprocess.run(command + [mesh, model], check=True, capture_output=True)
    subprocess.run([renderer, model], check=True, capture_output=True)
    clipped, luminance = measure(model + ".ppm")
    return mesh, setting, clipped, luminance, model + ".ppm"


def parsed():
    """The command line shared with bench/import_detail.py: the arguments, the importer, the
    renderer and the sample meshes that exist here."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--setting", action="append")
    parser.add_argument("--size", default="200x150")
    parser.add_argument("--iterations", default="64")
    parser.add_argument("--sheet")
    parser.add_argument("meshes", nargs="*")
    arguments = parser.parse_args()
    importer = os.path.join(arguments.build, "tools/import/penumbrax-import")
    renderer = os.path.join(arguments.build, "penumbrax")
    meshes = [m for m in (arguments.meshes or [os.path.join(MODELS, s) for s in SAMPLES])
              if os.path.exists(m)]
    return arguments, importer, renderer, meshes


def main():
    arguments, importer, renderer, meshes = parsed()
    settings = arguments.setting or ["default"]
    directory = tempfile.mkdtemp()
    jobs = [(importer, renderer, mesh, setting, directory, arguments.size, arguments.iterations)
            for setting in settings for mesh in meshes]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        results = list(pool.map(render, jobs))
    print("%-26s %-22s %9s %9s" % ("mesh", "light:sky", "at 255", "mean lum"))
    for setting in settings:
        rows = [r for r in results if r[1] == setting]
        for mesh, _, clipped, luminance, _ in rows:
            print("%-26s %-22s %8.1f%% %9.1f" % (os.path.basename(mesh)[:26], setting,
                                                100 * clipped, luminance))
        print("%-26s %-22s %8.1f%% %9.1f\n" % ("mean", setting,
                                               100 * sum(r[2] for r in rows) / len(rows),
                                               sum(r[3] for r in rows) / len(rows)))
    if arguments.sheet:
        rows = [r for r in results if r[1] == settings[0]]
        command = ["montage"]
        for mesh, _, clipped, luminance, ppm in rows:
            command += ["-label", "%s\n%.1f%% at 255, mean %.0f" % (os.path.basename(mesh),
                                                                   100 * clipped, luminance), ppm]
        font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # Debian's fonts-dejavu-core
        if os.path.exists(font):
            command += ["-font", font]
        command += ["-tile", "5x", "-geometry", "+4+4", "-pointsize", "11", arguments.sheet]
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
