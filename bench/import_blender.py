#!/usr/bin/env python3
"""Compares penumbrax-import + penumbrax with Blender's own reading of the same mesh files: each
sample is converted and rendered by Penumbrax with --ground-plane --light, and opened in Blender
(its own importer, or the .blend itself) and rendered with Cycles under the same view (the
importer's default: from the front, 20 degrees above, framing the bounding sphere), a grey sky, a
floor and a square light above. One row per mesh, Blender on the left (ImageMagick montage):

  python3 bench/import_blender.py [--build build] [--size 200x150] [--iterations 64]
      --sheet docs/import-blender.png [mesh ...]

The samples are those of bench/import_exposure.py that Blender 3.4 reads (not IFC nor 3DS);
Cycles takes 32 samples on 6 threads. Inside Blender (blender -b --factory-startup --python
this -- mesh out.png WxH) it renders one mesh."""
import math
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
UNREAD = (".ifc", ".3ds")  # by Blender 3.4 as Debian ships it
CYCLES_SAMPLES = 32
THREADS = 6
ANGLE = 45.0       # the importer's horizontal angle of view, degrees
ELEVATION = 20.0   # the importer's view from above the horizon, degrees


def renderInBlender(mesh, output, width, height):
    import bpy
    from mathutils import Vector
    sys.path.insert(0, os.path.join(here, "..", "tools", "blender", "tests"))
    from scenes import boundingSphere

    # Debian's Blender 3.4 glTF importer still uses np.bool, which NumPy 1.24 removed.
    import numpy as np
    if "bool" not in np.__dict__:
        np.bool = bool

    extension = os.path.splitext(mesh)[1].lower()
    if extension == ".blend":
        bpy.ops.wm.open_mainfile(filepath=mesh)
    else:
        bpy.ops.wm.read_homefile(use_factory_startup=True)
    scene = bpy.context.scene
    for obj in list(scene.objects):
        if obj.type != "MESH" or extension != ".blend":
            bpy.data.objects.remove(obj)
    importers = {
        ".dae": lambda: bpy.ops.wm.collada_import(filepath=mesh),
        ".gltf": lambda: bpy.ops.import_scene.gltf(filepath=mesh),
        ".glb": lambda: bpy.ops.import_scene.gltf(filepath=mesh),
        ".obj": lambda: bpy.ops.wm.obj_import(filepath=mesh),
        ".ply": lambda: bpy.ops.import_mesh.ply(filepath=mesh),
        ".stl": lambda: bpy.ops.import_mesh.stl(filepath=mesh),
        ".fbx": lambda: bpy.ops.import_scene.fbx(filepath=mesh),
    }
    if extension in importers:
        importers[extension]()
    for obj in list(scene.objects):
        if obj.type in ("CAMERA", "LIGHT"):
            bpy.data.objects.remove(obj)
    bpy.context.view_layer.update()
    lower, upper, centre, radius = boundingSphere(scene)

    # The importer's view, in Blender's axes (z up, the front at -y).
    data = bpy.data.cameras.new("View")
    data.sensor_fit = "HORIZONTAL"
    data.angle = math.radians(ANGLE)
    data.clip_start = radius * 1e-3
    data.clip_end = radius * 1e3
    camera = bpy.data.objects.new("View", data)
    scene.collection.objects.link(camera)
    elevation = math.radians(ELEVATION)
    direction = Vector((0.0, math.cos(elevation), -math.sin(elevation)))
    half = math.atan(math.tan(math.radians(ANGLE) / 2) * min(1.0, height / width))
    camera.location = centre - direction * (radius / math.sin(half))
    camera.rotation_euler = direction.to_track_quat("-Z", "Y").to_euler()
    scene.camera = camera

    floor = bpy.data.materials.new("Floor")
    floor.use_nodes = True
    floor.node_tree.nodes["Principled BSDF"].inputs["Base Color"].default_value = (0.3, 0.3, 0.3, 1)
    floor.node_tree.nodes["Principled BSDF"].inputs["Specular"].default_value = 0.0
    bpy.ops.mesh.primitive_plane_add(size=200 * radius,
                                     location=(centre.x, centre.y, lower.z - 1e-3 * radius))
    bpy.context.active_object.data.materials.append(floor)
    light = bpy.data.lights.new("Light", "AREA")
    light.size = radius
    light.energy = 1.5 * math.pi * radius * radius * 4  # five times the sky's radiance
    lamp = bpy.data.objects.new("Light", light)
    lamp.location = (centre.x, centre.y, upper.z + radius)
    scene.collection.objects.link(lamp)
    scene.world = bpy.data.worlds.new("Grey")  # not a file's own
    scene.world.use_nodes = True
    background = scene.world.node_tree.nodes["Background"]
    background.inputs["Color"].default_value = (0.30, 0.33, 0.36, 1)
    background.inputs["Strength"].default_value = 1.0

    scene.render.engine = "CYCLES"
    scene.cycles.samples = CYCLES_SAMPLES
    scene.cycles.use_denoising = False
    scene.render.threads_mode = "FIXED"
    scene.render.threads = THREADS
    scene.view_settings.view_transform = "Standard"
    scene.render.resolution_x, scene.render.resolution_y = width, height
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "PNG"
    scene.render.filepath = output
    bpy.ops.render.render(write_still=True)


def main():
    sys.path.insert(0, here)
    from import_exposure import parsed
    arguments, importer, renderer, meshes = parsed()
    meshes = [m for m in meshes if os.path.splitext(m)[1].lower() not in UNREAD]
    directory = tempfile.mkdtemp()
    # Blender's Python takes its prefix from the first python3 on the path: not a virtual
    # environment's or pyenv's, which lack the system's NumPy.
    path = os.pathsep.join(p for p in os.environ.get("PATH", "").split(os.pathsep)
                           if not os.path.exists(os.path.join(p, "activate")) and ".pyenv" not in p)
    blenderEnvironment = dict(os.environ, PATH=path)
    montage = ["montage"]
    for index, mesh in enumerate(meshes):
        name = os.path.basename(mesh)
        model = os.path.join(directory, "%d.txt" % index)
        ours = os.path.join(directory, "%d-penumbrax.png" % index)
        theirs = os.path.join(directory, "%d-blender.png" % index)
        subprocess.run([importer, "--size", arguments.size, "--iterations", arguments.iterations,
                        "--ground-plane", "--light", mesh, model], check=True, capture_output=True)
        subprocess.run([renderer, "--threads", str(THREADS), "--output", ours, model], check=True,
                       capture_output=True)
        subprocess.run(["blender", "-b", "--factory-startup", "--python-exit-code", "1",
                        "--python", os.path.abspath(__file__), "--", mesh, theirs, arguments.size],
                       check=True, capture_output=True, env=blenderEnvironment)
        montage += ["-label", "%s: Blender" % name, theirs, "-label", "%s: Penumbrax" % name, ours]
        print(name, "done", flush=True)
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # Debian's fonts-dejavu-core
    if os.path.exists(font):
        montage += ["-font", font]
    montage += ["-tile", "4x", "-geometry", "+3+3", "-pointsize", "11", arguments.sheet]
    subprocess.run(montage, check=True)
    # In 8 bits and 128 colours, to keep the sheet small.
    subprocess.run(["convert", arguments.sheet, "-depth", "8", "-colors", "128",
                    "PNG8:" + arguments.sheet], check=True)


if __name__ == "__main__":
    if "bpy" in sys.modules:  # run by Blender
        mesh, output, size = sys.argv[sys.argv.index("--") + 1:]
        width, height = map(int, size.split("x"))
        renderInBlender(mesh, output, width, height)
    else:
        main()
