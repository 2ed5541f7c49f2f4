#!/usr/bin/env bash
# Builds the add-on's zip and runs its tests in a headless Blender, with the add-on installed
# from the zip into a scratch scripts directory (the user's own Blender setup is not touched).
# usage: tools/blender/run_tests.sh path/to/penumbrax [unittest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
penumbrax="$(realpath "$1")"
shift
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
python3 "$here/build_zip.py" "$scratch/penumbrax-blender.zip" >/dev/null
BLENDER_USER_SCRIPTS="$scratch/scripts" BLENDER_USER_CONFIG="$scratch/config" \
  blender -b --factory-startup --python-exit-code 1 --python "$here/tests/test_addon.py" -- \
  --penumbrax "$penumbrax" --zip "$scratch/penumbrax-blender.zip" "$@"
