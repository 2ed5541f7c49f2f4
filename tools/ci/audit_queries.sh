#!/usr/bin/env bash
# Answers every nearest-hit query by the octree walk and by the certified hierarchy, in a build
# configured with PENUMBRAX_AUDIT_QUERIES, on every bundled scene (PPM and RGBE) and on generated
# models, and fails when any certified answer differs from the walk's. Prints each audit line.
#
# usage: tools/ci/audit_queries.sh [buildDir [iterations [size]]]   defaults: build-audit, 2, 64x48
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${1:-$root/build-audit}")"
iterations="${2:-2}"
size="${3:-64x48}"
jobs="$(nproc)"

cmake -S "$root" -B "$build" -DPENUMBRAX_AUDIT_QUERIES=ON -DPENUMBRAX_BENCH=ON -DPENUMBRAX_TESTS=OFF \
  -DPENUMBRAX_IMPORT=OFF >/dev/null
cmake --build "$build" --target penumbrax generate_model -j "$jobs" >/dev/null
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

models=()
for scene in "$root"/scenes/*.txt; do
  cp "$scene" "$work/$(basename "$scene")"
  models+=("$work/$(basename "$scene")")
done
"$build/bench/generate_model" 20000 sphere >"$work/generated-sphere.txt"
"$build/bench/generate_model" 20000 soup >"$work/generated-soup.txt"
# Large enough for the hierarchy's packed nodes and eight-lane leaves.
"$build/bench/generate_model" 150000 sphere >"$work/generated-large-sphere.txt"
models+=("$work/generated-sphere.txt" "$work/generated-soup.txt" "$work/generated-large-sphere.txt")

failed=0
for model in "${models[@]}"; do
  for form in ppm hdri; do
    flags=()
    [[ "$form" == hdri ]] && flags=(-hdri)
    line="$("$build/penumbrax" --iterations "$iterations" --size "$size" "${flags[@]}" "$model" 2>&1 >/dev/null |
      grep '^penumbrax-audit ' || true)"
    echo "$(basename "$model") $form: ${line:-no audit line}"
    if [[ ! "$line" =~ \ different=0\  ]] || [[ "$line" =~ \ queries=0\  ]]; then failed=1; fi
  done
done
if [[ "$failed" != 0 ]]; then
  echo "audit: a certified answer differs from the walk's, or a run printed no audit line" >&2
  exit 1
fi
