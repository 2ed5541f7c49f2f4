# Renders the add-on's test scene with Blender's Cycles and with Penumbrax and puts the two side
# by side in one PNG (docs/blender-side-by-side.png):
#   blender -b --factory-startup --python tools/blender/side_by_side.py -- build/penumbrax out.png
import os
import subprocess
import sys
import tempfile

import bpy
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "tests"))
from penumbrax import model  # noqa: E402
from scenes import testScene  # noqa: E402

penumbrax, output = sys.argv[sys.argv.index("--") + 1:][:2]
SAMPLES = 256
SCALE = 400  # percent of the test scene's 60 × 90


def pixels(path):
    image = bpy.data.images.load(path)
    width, height = image.size
    values = np.empty(width * height * 4, dtype=np.float32)
    image.pixels.foreach_get(values)
    bpy.data.images.remove(image)
    return values.reshape(height, width, 4)


scene = testScene()
scene.render.resolution_percentage = SCALE
directory = tempfile.mkdtemp()
scene.render.engine = "CYCLES"
scene.cycles.samples = SAMPLES
scene.cycles.use_denoising = False
scene.view_settings.view_transform = "Standard"
scene.render.image_settings.file_format = "PNG"
scene.render.image_settings.color_mode = "RGBA"
scene.render.filepath = os.path.join(directory, "cycles.png")
bpy.ops.render.render(write_still=True)
modelPath = os.path.join(directory, "scene.txt")
model.exportModel(bpy.context, modelPath, SAMPLES)
subprocess.run([penumbrax, "--seed", "1", "--output", os.path.join(directory, "penumbrax.png"),
                modelPath], check=True, stdout=subprocess.DEVNULL)
left = pixels(os.path.join(directory, "cycles.png"))
right = pixels(os.path.join(directory, "penumbrax.png"))
gap = np.ones((left.shape[0], 8, 4), dtype=np.float32)
both = np.concatenate((left, gap, right), axis=1)
sheet = bpy.data.images.new("SideBySide", both.shape[1], both.shape[0], alpha=True)
sheet.pixels.foreach_set(both.ravel())
sheet.filepath_raw = os.path.abspath(output)
sheet.file_format = "PNG"
sheet.save()
print("wrote", output)
