#!/usr/bin/env bash
# Builds the add-on's zip and runs its tests in a headless Blender, with the add-on installed
# from the zip into a scratch scripts directory (the user's own Blender setup is not touched).
# With xvfb-run (apt-get install xvfb xauth) the render operator's interactive path is tested
# too, in a window on a virtual screen.
# usage: tools/blender/run_tests.sh path/to/penumbrax [unittest arguments...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
penumbrax="$(realpath "$1")"
shift
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
python3 "$here/build_zip.py" "$scratch/penumbrax-blender.zip" >/dev/null
export BLENDER_USER_SCRIPTS="$scratch/scripts" BLENDER_USER_CONFIG="$scratch/config"
blender -b --factory-startup --python-exit-code 1 --python "$here/tests/test_addon.py" -- \
  --penumbrax "$penumbrax" --zip "$scratch/penumbrax-blender.zip" "$@"
if command -v xvfb-run >/dev/null; then
  (cd "$scratch" && xvfb-run -a -s "-screen 0 1280x800x24" blender --factory-startup \
    --enable-event-simulate --python "$here/tests/test_gui.py" -- \
    --penumbrax "$penumbrax" --zip "$scratch/penumbrax-blender.zip")
else
  echo "xvfb-run is not installed: the render operator's interactive path is not tested"
fi
