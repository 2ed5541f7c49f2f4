#!/usr/bin/env bash
# Renders every bundled scene with the Windows program under Wine and with a Linux build that pairs
# the random draws the Windows way, and compares the saved images byte for byte, PPM and RGBE,
# from the single stream, from seeded streams (copies named seeded-*) and from seeded Sobol'
# draws (copies named sobol-*). The two must agree
# exactly: they run the same arithmetic on the same random reals.
#
# usage: tools/ci/cross_check.sh [windowsBuildDir [linuxBuildDir [iterations]]]
#   defaults: build-win, build-linwin, 3 (a count that is not a power of two, so the last pass
#   saves too). Missing builds are configured and built; existing ones are only brought up to date.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
windowsBuild="$(realpath -m "${1:-$root/build-win}")"
linuxBuild="$(realpath -m "${2:-$root/build-linwin}")"
iterations="${3:-3}"
jobs="$(nproc)"

if [[ ! -f "$windowsBuild/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$windowsBuild" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DPENUMBRAX_TESTS=OFF >/dev/null
fi
if [[ ! -f "$linuxBuild/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$linuxBuild" -DPENUMBRAX_PAIRING=windows -DPENUMBRAX_TESTS=OFF >/dev/null
fi
if ! grep -q '^PENUMBRAX_PAIRING:STRING=windows$' "$linuxBuild/CMakeCache.txt"; then
  echo "cross check: $linuxBuild is not configured with -DPENUMBRAX_PAIRING=windows" >&2
  exit 2
fi
cmake --build "$windowsBuild" --target penumbrax -j "$jobs" >/dev/null
cmake --build "$linuxBuild" --target penumbrax -j "$jobs" >/dev/null

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$windowsBuild/wineprefix}"
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/windows" "$work/linux"

# The same model with a small iteration count: the line after the magic holds the count.
for scene in "$root"/scenes/*.txt; do
  name="$(basename "$scene")"
  awk -v count="$iterations" '
    !done && /^[ \t]*[-+0-9]/ && seenMagic { print count; done = 1; next }
    /^#Penumbrax/ { seenMagic = 1 }
    { print }' "$scene" >"$work/windows/$name"
  for copy in "seeded-$name" "sobol-$name"; do cp "$work/windows/$name" "$work/windows/$copy"; done
  for copy in "$name" "seeded-$name" "sobol-$name"; do cp "$work/windows/$name" "$work/linux/$copy"; done
done

render() {  # directory program...: renders every scene there in both forms
  local directory="$1"
  shift
  (
    cd "$directory"
    for model in *.txt; do
      local seed=()
      if [[ "$model" == seeded-* ]]; then seed=(--seed 0xFEEDFACECAFEBEEF); fi
      if [[ "$model" == sobol-* ]]; then seed=(--seed 0xFEEDFACECAFEBEEF --sampler sobol); fi
      "$@" "${seed[@]}" "$model" >/dev/null
      "$@" "${seed[@]}" -hdri "$model" >/dev/null
    done
  )
}
render "$work/windows" wine "$windowsBuild/penumbrax.exe"
render "$work/linux" "$linuxBuild/penumbrax"

status=0
for image in "$work"/linux/*.ppm "$work"/linux/*.rgbe; do
  name="$(basename "$image")"
  if [[ ! -f "$work/windows/$name" ]]; then
    echo "MISSING   $name (the Windows program did not save it)"
    status=1
  elif cmp -s "$image" "$work/windows/$name"; then
    echo "identical $name ($(stat -c %s "$image") bytes)"
  else
    differing="$(cmp -l "$image" "$work/windows/$name" 2>/dev/null | wc -l)"
    echo "DIFFERENT $name: $differing of $(stat -c %s "$image") bytes differ"
    status=1
  fi
done
exit "$status"
