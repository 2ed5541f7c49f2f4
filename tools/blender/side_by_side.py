# Renders scenes with Blender's Cycles and with Penumbrax and puts each pair side by side in one
# PNG, a row per scene: the add-on's test scene, then each glTF file named, opened in Blender
# under a grey sky on a floor and framed by the default camera's direction:
#   blender -b --factory-startup --python tools/blender/side_by_side.py -- build/penumbrax \
#       docs/blender-side-by-side.png [scene.gltf ...]
import os
import subprocess
import sys
import tempfile

import bpy
import numpy as np
from mathutils import Vector

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "tests"))
from penumbrax import model  # noqa: E402
from scenes import addPlane, boundingSphere, freshScene, material, testScene  # noqa: E402

# Debian's Blender 3.4 glTF importer still uses np.bool, which NumPy 1.24 removed.
if "bool" not in np.__dict__:
    np.bool = bool

arguments = sys.argv[sys.argv.index("--") + 1:]
penumbrax, output, meshes = os.path.abspath(arguments[0]), arguments[1], arguments[2:]
SAMPLES = 256
GAP = 8


def pixels(path):
    image = bpy.data.images.load(path)
    width, height = image.size
    values = np.empty(width * height * 4, dtype=np.float32)
    image.pixels.foreach_get(values)
    bpy.data.images.remove(image)
    return values.reshape(height, width, 4)


def meshScene(path):
    """The file opened in Blender, framed by the default camera's direction, on a floor."""
    scene = freshScene()
    for obj in list(scene.objects):
        if obj.type != "CAMERA":
            bpy.data.objects.remove(obj)
    bpy.ops.import_scene.gltf(filepath=path)
    bpy.context.view_layer.update()
    lower, upper, centre, radius = boundingSphere(scene)
    camera = scene.camera
    direction = camera.matrix_world.to_3x3() @ Vector((0, 0, -1))
    camera.location = centre - direction * (radius / np.tan(camera.data.angle_y / 2) * 1.1)
    camera.data.clip_end = 1000 * radius
    addPlane("Floor", (centre.x, centre.y, lower.z), 200 * radius,
             material("Floor", colour=(0.5, 0.5, 0.5)))
    scene.world.node_tree.nodes["Background"].inputs["Color"].default_value = (0.8, 0.8, 0.8, 1)
    scene.render.resolution_x, scene.render.resolution_y = 240, 180
    return scene


def pair(scene, directory):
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
    subprocess.run([penumbrax, "--seed", "1", "--output", os.path.join(directory, "p.png"),
                    modelPath], check=True, stdout=subprocess.DEVNULL)
    left, right = pixels(os.path.join(directory, "cycles.png")), pixels(
        os.path.join(directory, "p.png"))
    return np.concatenate((left, np.ones((left.shape[0], GAP, 4), np.float32), right), axis=1)


directory = tempfile.mkdtemp()
scene = testScene()
scene.render.resolution_percentage = 400
rows = [pair(scene, directory)]
for mesh in meshes:
    rows.append(pair(meshScene(mesh), directory))
width = max(row.shape[1] for row in rows)
# Rows from the bottom, as Blender keeps them: the first scene goes on top.
padded = [np.concatenate((row, np.ones((row.shape[0], width - row.shape[1], 4), np.float32)),
                         axis=1) for row in rows]
sheet = []
for row in reversed(padded):
    sheet += [row, np.ones((GAP, width, 4), np.float32)]
both = np.concatenate(sheet[:-1], axis=0)
image = bpy.data.images.new("SideBySide", both.shape[1], both.shape[0], alpha=True)
image.pixels.foreach_set(both.ravel())
image.filepath_raw = os.path.abspath(output)
image.file_format = "PNG"
image.save()
print("wrote", output)
