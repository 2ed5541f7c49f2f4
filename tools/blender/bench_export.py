# Times the export of a large scene: a grid of about a million triangles, plain and with an
# image texture; then a grid of 20 000 triangles under a 2048 × 2048 texture, which the texture
# detail cuts to about 1.3 million parts. Run in a headless Blender with the add-on's directory on the path:
#   blender -b --factory-startup --python tools/blender/bench_export.py -- [grid side]
import os
import sys
import tempfile
import time

import bpy
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from penumbrax import model  # noqa: E402

side = int(sys.argv[sys.argv.index("--") + 1]) if "--" in sys.argv[:-1] else 708
bpy.data.objects.remove(bpy.data.objects["Cube"])
bpy.ops.mesh.primitive_grid_add(x_subdivisions=side, y_subdivisions=side, size=4)
grid = bpy.context.active_object
material = bpy.data.materials.new("Grid")
material.use_nodes = True
grid.data.materials.append(material)
directory = tempfile.mkdtemp()
path = os.path.join(directory, "grid.txt")
for textured in (False, True):
    if textured:
        image = bpy.data.images.new("Noise", 256, 256)
        image.pixels.foreach_set(np.random.default_rng(1).random(256 * 256 * 4, dtype=np.float32))
        node = material.node_tree.nodes.new("ShaderNodeTexImage")
        node.image = image
        material.node_tree.links.new(node.outputs["Color"],
                                     material.node_tree.nodes["Principled BSDF"].inputs["Base Color"])
    started = time.perf_counter()
    triangles, notes = model.exportModel(bpy.context, path)
    seconds = time.perf_counter() - started
    print("export %s: %d triangles in %.2f s (%.0f MiB)" % (
        "textured" if textured else "plain", triangles, seconds, os.path.getsize(path) / 2**20))
bpy.data.objects.remove(grid)
bpy.ops.mesh.primitive_grid_add(x_subdivisions=101, y_subdivisions=101, size=4)
bpy.context.active_object.data.materials.append(material)
image.scale(2048, 2048)
started = time.perf_counter()
triangles, notes = model.exportModel(bpy.context, path)
seconds = time.perf_counter() - started
print("export cut: %d triangles in %.2f s (%.0f MiB)" % (
    triangles, seconds, os.path.getsize(path) / 2**20))
os.unlink(path)
os.rmdir(directory)
