#!/usr/bin/env bash
# Renders one model to every output form with the given penumbrax, then reads the files back with
# other programs: ImageMagick and OpenImageIO must find the PNG's pixels equal to the PPM's bytes,
# and OpenImageIO the OpenEXR file's values equal to the RGBE file's within the RGBE's precision
# (each channel in [m, m + 1) × 2^(e − 136) for its mantissa m and exponent e).
#
# usage: tools/ci/check_outputs.sh path/to/penumbrax scratch-directory
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 path/to/penumbrax scratch-directory" >&2
  exit 2
fi
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$scratch"
for tool in convert oiiotool python3; do
  command -v "$tool" >/dev/null || { echo "check_outputs: $tool not found" >&2; exit 2; }
done

# The bundled Cornell box: bright enough that some channels pass 1, so nothing may clip them.
cp "$root/scenes/cornell.txt" "$scratch/check.txt"
for form in ppm hdr png exr; do
  (cd "$scratch" && "$binary" --iterations 8 --size 40x30 --output "check.$form" check.txt >/dev/null)
done

PYTHONPATH="$root/tools/ci" python3 - "$scratch" <<'PYTHON'
import subprocess
import sys

from image_files import ppm_pixels, rgbe_records

scratch = sys.argv[1]
WIDTH, HEIGHT = 40, 30
failures = []


def read(name):
    return open(f"{scratch}/{name}", "rb").read()


def dumped(path):
    """The values OpenImageIO reads, pixel by pixel in storage order, top row first: integers
    for an integer file (then also shown normalised in brackets, left out here), else reals."""
    text = subprocess.run(["oiiotool", "--dumpdata", path], check=True, capture_output=True,
                          text=True).stdout
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("Pixel ("):
            continue
        place, channels = line[len("Pixel ("):].split("):")
        x, y = (int(v) for v in place.split(","))
        values[(x, y)] = [float(v) for v in channels.split("(")[0].split()]
    return [values[(x, y)] for y in range(HEIGHT) for x in range(WIDTH)]


width, height, pixels = ppm_pixels(read("check.ppm"))
assert (width, height) == (WIDTH, HEIGHT)

# PNG through ImageMagick: the raw 8-bit RGB bytes.
magick = subprocess.run(["convert", f"png:{scratch}/check.png", "-depth", "8", "rgb:-"],
                        check=True, capture_output=True).stdout
if magick != pixels:
    failures.append("ImageMagick reads PNG pixels that differ from the PPM's bytes")
# PNG through OpenImageIO: the 8-bit values themselves.
png_values = [int(v) for pixel in dumped(f"{scratch}/check.png") for v in pixel]
if bytes(png_values) != pixels:
    failures.append("OpenImageIO reads PNG pixels that differ from the PPM's bytes")

# OpenEXR through OpenImageIO against the RGBE records of the same render.
width, height, records = rgbe_records(read("check.hdr"))
assert (width, height) == (WIDTH, HEIGHT)
exr = dumped(f"{scratch}/check.exr")
brightest = 0.0
for index, (record, values) in enumerate(zip(records, exr)):
    exponent = record[3]
    for mantissa, value in zip(record[:3], values):
        brightest = max(brightest, value)
        if exponent == 0:
            ok = value < 1e-9
        else:
            step = 2.0 ** (exponent - 136)
            slack = 1e-6 * (mantissa + 1) * step + 1e-9  # the float and the 9 printed digits
            ok = mantissa * step - slack <= value < (mantissa + 1) * step + slack
        if not ok:
            failures.append(f"pixel {index}: OpenEXR value {value} outside RGBE {tuple(record)}")
            break
if brightest <= 1.0:
    failures.append("no OpenEXR value above 1: the check proves nothing about clipping")

print(f"check_outputs: PNG {len(pixels)} bytes read by ImageMagick and OpenImageIO, "
      f"OpenEXR {len(exr)} pixels (brightest {brightest:.3f}) against RGBE")
for failure in failures[:10]:
    print("check_outputs:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
PYTHON
