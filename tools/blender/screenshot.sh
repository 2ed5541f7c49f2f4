#!/usr/bin/env bash
# Makes docs/blender-panel.png: Blender in a virtual screen (Xvfb: apt-get install xvfb xauth)
# after a render from the add-on's panel.
# usage: tools/blender/screenshot.sh path/to/penumbrax [output.png]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
penumbrax="$(realpath "$1")"
output="$(realpath -m "${2:-$here/../../docs/blender-panel.png}")"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export BLENDER_USER_SCRIPTS="$scratch/scripts" BLENDER_USER_CONFIG="$scratch/config"
python3 "$here/build_zip.py" "$scratch/penumbrax-blender.zip" >/dev/null
# Preferences without the splash screen, which would cover the picture.
blender -b --factory-startup --python-expr \
  'import bpy; bpy.context.preferences.view.show_splash = False; bpy.ops.wm.save_userpref()' >/dev/null
cd "$scratch"
xvfb-run -a -s "-screen 0 1280x800x24" blender --python "$here/screenshot.py" -- \
  "$scratch/penumbrax-blender.zip" "$penumbrax" "$output"
