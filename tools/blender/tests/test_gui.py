# The render operator's interactive path, in a real window under Xvfb (run by run_tests.sh when
# xvfb-run is there): the panel's render runs beside Blender, Esc ends it with an interrupt, the
# image editor then shows the last save and no penumbrax process is left.
#   blender --factory-startup --enable-event-simulate --python tools/blender/tests/test_gui.py \
#       -- --penumbrax build/penumbrax --zip build/penumbrax-blender.zip
import argparse
import glob
import os
import sys
import time
import traceback

import bpy
import numpy as np

arguments = argparse.ArgumentParser()
arguments.add_argument("--penumbrax", required=True)
arguments.add_argument("--zip", required=True)
options, _ = arguments.parse_known_args(sys.argv[sys.argv.index("--") + 1:])
bpy.ops.preferences.addon_install(filepath=os.path.abspath(options.zip), overwrite=True)
bpy.ops.preferences.addon_enable(module="penumbrax")
bpy.context.preferences.addons["penumbrax"].preferences.program = os.path.abspath(
    options.penumbrax)
PATIENCE = 120  # seconds before a step that never comes fails the test
state = {"step": 0, "since": time.time(), "failures": []}


def check(condition, what):
    if not condition:
        state["failures"].append(what)


def children():
    """The processes this Blender started that still run (zombies included)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == os.getpid():
                    found.append(entry)
            except OSError:
                pass
    return found


def finish():
    for failure in state["failures"]:
        print("FAILED:", failure)
    print("gui test:", "FAILED" if state["failures"] else "OK")
    sys.stdout.flush()
    os._exit(1 if state["failures"] else 0)


def waiting(condition):
    if condition:
        state["since"] = time.time()
        return False
    if time.time() - state["since"] > PATIENCE:
        state["failures"].append("step %d never came" % state["step"])
        finish()
    return True


def step():
    window = bpy.context.window_manager.windows[0]
    screen = window.screen
    try:
        if state["step"] == 0:
            next(a for a in screen.areas if a.type == "VIEW_3D").type = "IMAGE_EDITOR"
            scene = bpy.context.scene
            scene.render.resolution_x, scene.render.resolution_y = 64, 48
            scene.penumbrax.iterations = 10000000
            scene.penumbrax.threads = 2
            with bpy.context.temp_override(window=window, screen=screen):
                check(bpy.ops.render.penumbrax("INVOKE_DEFAULT") == {"RUNNING_MODAL"},
                      "the render runs beside Blender")
        elif state["step"] == 1:
            saves = glob.glob(os.path.join(bpy.app.tempdir, "penumbrax-*", "scene.exr"))
            if waiting(saves):
                return 0.2
            check(children(), "penumbrax runs")
            window.event_simulate(type="ESC", value="PRESS")
            window.event_simulate(type="ESC", value="RELEASE")
        elif state["step"] == 2:
            if waiting("Penumbrax" in bpy.data.images):
                return 0.2
            image = bpy.data.images["Penumbrax"]
            pixels = np.empty(64 * 48 * 4, dtype=np.float32)
            image.pixels.foreach_get(pixels)
            check(pixels.max() > 0, "the last save is shown")
            editor = next(a for a in screen.areas if a.type == "IMAGE_EDITOR")
            check(editor.spaces.active.image == image, "the image editor shows it")
            check(not children(), "no penumbrax process is left")
            finish()
    except Exception:
        state["failures"].append(traceback.format_exc())
        finish()
    state["step"] += 1
    return 0.5


bpy.app.timers.register(step, first_interval=1.0)
