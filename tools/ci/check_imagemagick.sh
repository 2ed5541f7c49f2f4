#!/usr/bin/env bash
# Renders a small scene to PPM and to RGBE with the given penumbrax, then checks that ImageMagick
# reads both files at the size the model asks for and with the mean brightness that the files
# themselves hold (decoded here by a few lines of Python).
#
# usage: tools/ci/check_imagemagick.sh path/to/penumbrax scratch-directory
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 path/to/penumbrax scratch-directory" >&2
  exit 2
fi
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$2
tools="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$scratch"
for tool in identify convert python3; do
  command -v "$tool" >/dev/null || { echo "check_imagemagick: $tool not found" >&2; exit 2; }
done

# Width and height differ, so a swapped size shows. All radiance stays below 1, so readers that
# clip to [0, 1] (ImageMagick without HDRI) see every RGBE value unchanged.
width=48
height=32
cat > "$scratch/check.txt" <<MODEL
#Penumbrax

6

$width $height
(0 1.2 -3) (0 -0.25 1) 50

(0.55 0.65 0.8) (0.5 0.45 0.4)

(-6 0 -6) (6 0 6) (6 0 -6)  (0.7 0.6 0.5) (0 0 0)
(-6 0 -6) (-6 0 6) (6 0 6)  (0.7 0.6 0.5) (0 0 0)
(-0.5 0 0) (0.5 0 0) (0 1 0.2)  (0.2 0.5 0.8) (0 0 0)
(0.5 0 0) (0.4 0 1) (0 1 0.2)  (0.2 0.5 0.8) (0 0 0)
MODEL

(cd "$scratch" && "$binary" check.txt >/dev/null && "$binary" -hdri check.txt >/dev/null)
ppm="$scratch/check.txt.ppm"
rgbe="$scratch/check.txt.rgbe"

status=0
fail() {
  echo "check_imagemagick: $*" >&2
  status=1
}

# The mean of all channels in [0, 1], as the file encodes it. For RGBE two values: the mantissa
# read as the step's lower end (m × 2^(e − 136)) and as its middle ((m + 0.5) × 2^(e − 136));
# decoders use one or the other, so a correct reading lies between them.
own_mean() {
  PYTHONPATH="$tools" python3 - "$1" "$2" <<'PYTHON'
import sys
from image_files import ppm_pixels, rgbe_records
kind, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if kind == "ppm":
    width, height, pixels = ppm_pixels(data)
    print(width, height, sum(pixels) / (255.0 * len(pixels)))
else:
    width, height, records = rgbe_records(data)
    low = middle = 0.0
    for record in records:
        exponent = record[3]
        if exponent == 0:
            continue
        step = 2.0 ** (exponent - 136)
        for mantissa in record[:3]:
            low += min(mantissa * step, 1.0)
            middle += min((mantissa + 0.5) * step, 1.0)
    count = 3 * width * height
    print(width, height, low / count, middle / count)
PYTHON
}

check() {  # kind, ImageMagick coder, file
  local kind=$1 coder=$2 file=$3
  local size mean own declared
  size=$(identify -format "%w %h" "$coder:$file")
  mean=$(convert "$coder:$file" -format "%[fx:mean]" info:)
  own=$(own_mean "$kind" "$file")
  echo "$kind: ImageMagick size $size mean $mean; file holds $own"
  [ "$size" = "$width $height" ] || fail "$kind: ImageMagick reads size $size, the model asks for $width $height"
  declared=$(echo "$own" | cut -d' ' -f1-2)
  [ "$declared" = "$width $height" ] || fail "$kind: the file declares size $declared"
  # Within two 16-bit quanta of ImageMagick's own storage, beyond the decodings' range.
  python3 -c "
import sys
mean, own = float(sys.argv[1]), [float(v) for v in sys.argv[2].split()[2:]]
slack = 2.0 / 65535
sys.exit(0 if min(own) - slack <= mean <= max(own) + slack and mean > 0.05 else 1)
" "$mean" "$own" || fail "$kind: ImageMagick's mean $mean does not match the file's ($own)"
}

check ppm ppm "$ppm"
check rgbe hdr "$rgbe"
exit $status
