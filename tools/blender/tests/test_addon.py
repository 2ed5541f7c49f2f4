# The add-on's tests, run inside a headless Blender by tools/blender/run_tests.sh:
#   blender -b --factory-startup --python-exit-code 1 --python tools/blender/tests/test_addon.py \
#       -- --penumbrax build/penumbrax --zip build/penumbrax-blender.zip
# The zip is installed and enabled as a user would, into a scratch scripts directory.

import argparse
import glob
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import bpy
import numpy as np

arguments = argparse.ArgumentParser()
arguments.add_argument("--penumbrax", required=True)
arguments.add_argument("--zip", required=True)
options, rest = arguments.parse_known_args(sys.argv[sys.argv.index("--") + 1:]
                                           if "--" in sys.argv else [])
PENUMBRAX = os.path.abspath(options.penumbrax)

bpy.ops.preferences.addon_install(filepath=os.path.abspath(options.zip), overwrite=True)
bpy.ops.preferences.addon_enable(module="penumbrax")
import penumbrax  # noqa: E402  (installed just above)
from penumbrax import model, render  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scenes import addPlane, freshScene, material, testScene  # noqa: E402

VERTEX = re.compile(r"\(([^()]*)\)")


def readModel(path):
    """The model's header values and triangles (n × 15 array), parsed as the renderer reads."""
    with open(path) as model:
        text = model.read()
    assert text.startswith("#Penumbrax")
    words = text[10:].split(None, 3)
    iterations, width, height = int(words[0]), int(words[1]), int(words[2])
    vectors = [np.array([float(x) for x in v.split()]) for v in VERTEX.findall(words[3])]
    angle = float(words[3].split(")", 2)[2].split()[0])
    triangles = np.array([np.concatenate(vectors[i:i + 5]) for i in range(4, len(vectors), 5)])
    return {"iterations": iterations, "size": (width, height), "eye": vectors[0],
            "direction": vectors[1], "angle": angle, "sky": vectors[2], "ground": vectors[3],
            "triangles": triangles}


def readPpm(path):
    """Rows from the top, as the file holds them: height × width × 3 bytes."""
    with open(path, "rb") as image:
        data = image.read()
    fields = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    width, height = int(fields.group(1)), int(fields.group(2))
    pixels = np.frombuffer(data[fields.end():fields.end() + width * height * 3], dtype=np.uint8)
    return pixels.reshape(height, width, 3)


def penumbraxRender(modelPath, *extra):
    image = modelPath + ".ppm"
    result = subprocess.run([PENUMBRAX, *extra, "--output", image, modelPath],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    return readPpm(image)


def blenderAlpha(scene, path):
    """Blender's own silhouette (Workbench, transparent film), rows from the top."""
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.render.film_transparent = True
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_mode = "RGBA"
    scene.render.filepath = path
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(path)
    width, height = image.size
    pixels = np.empty(width * height * 4, dtype=np.float32)
    image.pixels.foreach_get(pixels)
    bpy.data.images.remove(image)
    return pixels.reshape(height, width, 4)[::-1, :, 3]


def boundingBox(mask):
    rows = np.nonzero(mask.any(axis=1))[0]
    columns = np.nonzero(mask.any(axis=0))[0]
    assert len(rows) > 0, "the silhouette is empty"
    return np.array([columns[0], rows[0], columns[-1], rows[-1]])


def cyclesRender(scene, path):
    """Blender's own path tracer, small and noisy but unbiased: rows from the top, linear RGB."""
    scene.render.engine = "CYCLES"
    scene.cycles.samples = 256
    scene.cycles.use_denoising = False
    scene.render.resolution_x, scene.render.resolution_y = 48, 36
    scene.render.resolution_percentage = 100
    scene.render.image_settings.file_format = "OPEN_EXR"
    scene.render.filepath = path
    bpy.ops.render.render(write_still=True)
    image = bpy.data.images.load(path)
    pixels = np.empty(48 * 36 * 4, dtype=np.float32)
    image.pixels.foreach_get(pixels)
    bpy.data.images.remove(image)
    return pixels.reshape(36, 48, 4)[::-1, :, :3].sum(axis=2)


def toBlender(points):
    """The renderer's y-up coordinates back in Blender's z-up ones."""
    return np.stack((-points[:, 0], -points[:, 2], points[:, 1]), axis=1)


def silhouetteMode(scene):
    """Black surfaces before a white sky, no lights: the picture is the shape, whichever side of
    each face the camera sees."""
    black = material("Silhouette", colour=(0, 0, 0))
    for obj in list(scene.objects):
        if obj.type == "LIGHT":
            bpy.data.objects.remove(obj)
        elif obj.type == "MESH":
            obj.data.materials.clear()
            obj.data.materials.append(black)
    scene.world.use_nodes = False
    scene.world.color = (1, 1, 1)


class AddonTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="penumbrax-blender-")

    def tearDown(self):
        shutil.rmtree(self.directory)

    def export(self, name="scene.txt", **properties):
        path = os.path.join(self.directory, name)
        self.assertEqual(bpy.ops.export_scene.penumbrax(filepath=path, **properties),
                         {"FINISHED"})
        return path

    def testFramingMatchesBlender(self):
        # Blender's silhouette and Penumbrax's, landscape and portrait, each sensor fit.
        cases = [("default cube", freshScene, (96, 54), "AUTO"),
                 ("default cube, vertical fit", freshScene, (96, 54), "VERTICAL"),
                 ("test scene, portrait", testScene, (60, 90), "AUTO"),
                 ("test scene, horizontal fit", testScene, (60, 90), "HORIZONTAL")]
        for name, build, (width, height), fit in cases:
            with self.subTest(name):
                scene = build()
                silhouetteMode(scene)
                scene.render.resolution_x, scene.render.resolution_y = width, height
                scene.render.resolution_percentage = 100
                scene.camera.data.sensor_fit = fit
                blender = blenderAlpha(scene, os.path.join(self.directory, "blender.png")) > 0.5
                picture = penumbraxRender(self.export(iterations=2)).max(axis=2)
                picture = picture < picture.max() // 2
                self.assertEqual(picture.shape, (height, width))
                difference = np.abs(boundingBox(blender) - boundingBox(picture))
                self.assertLessEqual(difference.max(), 1, (boundingBox(blender),
                                                           boundingBox(picture)))
                overlap = (blender & picture).sum() / (blender | picture).sum()
                self.assertGreater(overlap, 0.9)

    def testColoursUpAndSides(self):
        # A red lamp up left and a green one down right, seen from the front: the picture must
        # show them there in their colours (a mirror or a wrong up axis moves them).
        scene = freshScene()
        for obj in list(scene.objects):
            if obj.type != "CAMERA":
                bpy.data.objects.remove(obj)
        scene.world.use_nodes = False
        scene.world.color = (0, 0, 0)
        camera = scene.camera
        camera.location, camera.rotation_euler = (0, -10, 0), (math.pi / 2, 0, 0)
        addPlane("Red", (-2, 0, 1.5), 1.5, material("R", colour=(0, 0, 0), emission=(1, 0, 0)),
                 rotation=(math.pi / 2, 0, 0))
        addPlane("Green", (2, 0, -1.5), 1.5, material("G", colour=(0, 0, 0), emission=(0, 1, 0)),
                 rotation=(math.pi / 2, 0, 0))
        scene.render.resolution_x, scene.render.resolution_y = 80, 60
        picture = penumbraxRender(self.export(iterations=1)).astype(int)
        upperLeft, lowerRight = picture[:30, :40], picture[30:, 40:]
        self.assertGreater(upperLeft[:, :, 0].max(), 100)
        self.assertEqual(upperLeft[:, :, 1].max(), 0)
        self.assertGreater(lowerRight[:, :, 1].max(), 100)
        self.assertEqual(lowerRight[:, :, 0].max(), 0)
        self.assertEqual(picture[:30, 40:].max(), 0)
        self.assertEqual(picture[30:, :40].max(), 0)

    def testModelValues(self):
        scene = testScene()
        path = self.export(iterations=7, ground=(0.5, 0.25, 0))
        found = readModel(path)
        self.assertEqual(found["iterations"], 7)
        self.assertEqual(found["size"], (60, 90))
        # Blender's (7.36, -6.93, 4.96) turned to y-up, x negated.
        np.testing.assert_allclose(found["eye"], (-7.3588915, 4.958309, 6.925791), rtol=1e-6)
        # Portrait, fitted on the height: tan(h/2) = 36 / (2 × 50) × 60 / 90.
        self.assertAlmostEqual(found["angle"], math.degrees(2 * math.atan(0.36 * 60 / 90)), 4)
        np.testing.assert_allclose(found["sky"], np.float32(0.05087609) * 400, rtol=1e-6)
        np.testing.assert_array_equal(found["ground"], (0.5, 0.25, 0))
        colours = {tuple(np.round(t[9:12], 6)) for t in found["triangles"]}
        for colour in [(0.1, 0.2, 0.8), (0.8, 0.1, 0.1), (0.0, 0.0, 0.0)]:
            self.assertIn(colour, colours)
        triangles = found["triangles"]
        glowing = triangles[triangles[:, 12:15].max(axis=1) > 0]
        point = glowing[np.abs(glowing[:, 12] - glowing[:, 13]) < 1e-3]  # the white point light
        lamp = glowing[np.abs(glowing[:, 12] - glowing[:, 13]) >= 1e-3]
        self.assertEqual(len(point), 20)
        self.assertEqual(len(lamp), 2)
        np.testing.assert_allclose(lamp[0, 12:15], np.array((1, 0.9, 0.8)) * 5 * 400, rtol=1e-6)
        # The lamp faces down (renderer -y), the point light's sphere faces outward and carries
        # the light's 1000 W: π × radiance × area, in Blender's units.
        corners = triangles[:, :9].reshape(-1, 3, 3)
        normals = lambda c: np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 1])
        lampNormals = normals(lamp[:, :9].reshape(-1, 3, 3))
        self.assertTrue((lampNormals[:, 1] < 0).all() and (np.abs(lampNormals[:, (0, 2)]) < 1e-6).all())
        sphere = point[:, :9].reshape(-1, 3, 3)
        centre = sphere.reshape(-1, 3).mean(axis=0)
        outward = np.einsum("ij,ij->i", normals(sphere), sphere.mean(axis=1) - centre)
        self.assertTrue((outward > 0).all())
        power = math.pi * point[0, 12] / 400 * 0.5 * np.linalg.norm(normals(sphere), axis=1).sum()
        self.assertAlmostEqual(power, 1000, delta=0.01)
        # The floor (Blender z = -1) lies at renderer y = -1 and faces up.
        floor = corners[np.all(np.abs(corners[:, :, 1] + 1) < 1e-6, axis=1)]
        self.assertEqual(len(floor), 2 + 2)  # the floor and the cube's bottom
        self.assertTrue(any((normals(floor)[:, 1] > 0)))
        # The textured poster: each triangle's mean over the 2 × 2 texture, decoded from sRGB.
        grey = ((0.5 + 0.055) / 1.055) ** 2.4
        poster = triangles[np.all(np.abs(corners[:, :, 2] + 3) < 1e-6, axis=1)]
        self.assertEqual(len(poster), 2)
        for reflectivity in poster[:, 9:12]:
            self.assertTrue(np.allclose(reflectivity, reflectivity[0]))
            self.assertTrue(0.1 < reflectivity[0] < 0.9 and reflectivity[0] != grey)
        self.assertAlmostEqual(poster[:, 9].mean(), (1 + 0 + 2 * grey) / 4, delta=0.03)

    def testTextureDetail(self):
        # A 2 × 2 plane under a 16 × 16 texture, red on its left half and blue on its right:
        # 128 texels a triangle, cut 6 × 6 for at most 4 texels a part, the cuts falling on the
        # texture's border. Tighter budgets coarsen the cut (8 texels: 4 × 4, 16 texels: 3 × 3)
        # until the model fits, or leave it uncut; so does a camera that sees parts under a pixel.
        scene = freshScene()
        for name in ("Cube", "Light"):
            bpy.data.objects.remove(bpy.data.objects[name])
        image = bpy.data.images.new("Halves", 16, 16)
        pixels = np.zeros((16, 16, 4), dtype=np.float32)
        pixels[:, :8] = (1, 0, 0, 1)
        pixels[:, 8:] = (0, 0, 1, 1)
        image.pixels.foreach_set(pixels.ravel())
        addPlane("Halves", (0, 0, 0), 2, material("Halves", image=image))
        scene.render.resolution_percentage = 100
        # At 8 × 6 pixels the whole plane, 11 units from the camera, covers about 2 pixels: no
        # part may be smaller than one.
        cases = [("default", (400, 300), {}, 6),
                 ("budget 40", (400, 300), {"triangle_budget": 40}, 4),
                 ("budget 20", (400, 300), {"triangle_budget": 20}, 3),
                 ("budget 2", (400, 300), {"triangle_budget": 2}, 1),
                 ("detail off", (400, 300), {"texture_detail": False}, 1),
                 ("parts under a pixel", (8, 6), {}, 1)]
        for name, size, properties, n in cases:
            with self.subTest(name):
                scene.render.resolution_x, scene.render.resolution_y = size
                triangles = readModel(self.export(**properties))["triangles"]
                self.assertEqual(len(triangles), 2 * n * n)
                corners = triangles[:, :9].reshape(-1, 3, 3)
                normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 1])
                self.assertTrue((normals[:, 1] > 0).all())  # every part faces up, as the plane
                self.assertAlmostEqual(0.5 * np.linalg.norm(normals, axis=1).sum(), 4, 5)
                # Parts meet exactly along the diagonal: the two triangles' points coincide.
                self.assertEqual(len(np.unique(corners.reshape(-1, 3), axis=0)), (n + 1) ** 2)
                colours = triangles[:, 9:12]
                middle = corners.mean(axis=1)[:, 0]  # Blender's left, x < 0, is renderer x > 0
                if n % 2 == 0:
                    red, blue = middle > 0, middle < 0
                    np.testing.assert_array_equal(colours[red], np.tile((1, 0, 0), (red.sum(), 1)))
                    np.testing.assert_array_equal(colours[blue], np.tile((0, 0, 1), (blue.sum(), 1)))
                    self.assertEqual(red.sum(), n * n)
                else:
                    # Parts over the border mix; the far sides keep their own colour.
                    self.assertTrue((colours[middle > 0, 0] > colours[middle > 0, 2]).all())
                    self.assertTrue((colours[middle < 0, 0] < colours[middle < 0, 2]).all())
                    np.testing.assert_allclose(colours[:, 0].mean(), 0.5, atol=0.05)

    def testLightsLightAsInBlender(self):
        # Cycles lights the default cube by the light, then by the exported emitting triangles
        # in its place: the lit pixels must agree (the light's power carried over).
        def area(light, shape):
            light.data.type = "AREA"
            light.data.shape = shape
            light.data.size, light.data.size_y = 1.0, 0.5
            light.location, light.rotation_euler = (0.5, -0.5, 3), (0.3, 0, 0)

        cases = [("point", lambda light: None), ("square", lambda l: area(l, "SQUARE")),
                 ("ellipse", lambda l: area(l, "ELLIPSE"))]
        for name, change in cases:
            with self.subTest(name):
                scene = freshScene()
                scene.world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0
                light = bpy.data.objects["Light"]
                change(light)
                lit = cyclesRender(scene, os.path.join(self.directory, "light.exr"))
                triangles = readModel(self.export(emission_scale=1.0))["triangles"]
                glowing = triangles[triangles[:, 12] > 0]
                corners = toBlender(glowing[:, :9].reshape(-1, 3))
                mesh = bpy.data.meshes.new("Emitter")
                mesh.from_pydata(corners.tolist(), [],
                                 [(3 * i, 3 * i + 2, 3 * i + 1) for i in range(len(glowing))])
                mesh.materials.append(material("Emitter", colour=(0, 0, 0), emission=(1, 1, 1),
                                               strength=float(glowing[0, 12])))
                bpy.data.objects.remove(light)
                scene.collection.objects.link(bpy.data.objects.new("Emitter", mesh))
                emitted = cyclesRender(scene, os.path.join(self.directory, "mesh.exr"))
                chosen = (lit > 0.01) & (emitted < 50)  # the cube, not the emitter itself
                self.assertGreater(chosen.sum(), 50)
                self.assertAlmostEqual(np.median(emitted[chosen] / lit[chosen]), 1.0, delta=0.04)

    def testTextureCoordinates(self):
        # A plane whose UVs span u 1 to 1.5 over a texture black on its left half and white on
        # its right: the wrap (the node's extension, or the math nodes glTF's importer adds for
        # its mirrored repeat) decides which half each triangle's mean comes from.
        def network(mat, texture, kind):
            tree = mat.node_tree
            uv = tree.nodes.new("ShaderNodeUVMap")
            if kind == "direct":
                tree.links.new(uv.outputs["UV"], texture.inputs["Vector"])
                return
            if kind == "mapping":
                mapping = tree.nodes.new("ShaderNodeMapping")
                tree.links.new(uv.outputs["UV"], mapping.inputs["Vector"])
                tree.links.new(mapping.outputs["Vector"], texture.inputs["Vector"])
                return
            split = tree.nodes.new("ShaderNodeSeparateXYZ")
            mirror = tree.nodes.new("ShaderNodeMath")
            mirror.operation = "PINGPONG"
            mirror.inputs[1].default_value = 1.0
            join = tree.nodes.new("ShaderNodeCombineXYZ")
            tree.links.new(uv.outputs["UV"], split.inputs["Vector"])
            tree.links.new(split.outputs["X"], mirror.inputs[0])
            tree.links.new(mirror.outputs["Value"], join.inputs["X"])
            tree.links.new(split.outputs["Y"], join.inputs["Y"])
            tree.links.new(join.outputs["Vector"], texture.inputs["Vector"])

        cases = [("repeat", "REPEAT", "direct", 0.0, None),
                 ("clamp", "EXTEND", "direct", 1.0, None),
                 ("mirror by math nodes", "REPEAT", "pingpong", 1.0, None),
                 ("a node not followed", "REPEAT", "mapping", 0.0, "Mapping")]
        for name, extension, kind, expected, note in cases:
            with self.subTest(name):
                scene = freshScene()
                bpy.data.objects.remove(bpy.data.objects["Cube"])
                image = bpy.data.images.new("Halves", 2, 1)
                image.pixels.foreach_set(np.array([0, 0, 0, 1, 1, 1, 1, 1], dtype=np.float32))
                mat = material("Halves", image=image)
                texture = next(n for n in mat.node_tree.nodes if n.type == "TEX_IMAGE")
                texture.extension = extension
                network(mat, texture, kind)
                plane = addPlane("Plane", (0, 0, 0), 2, mat)
                for loop in plane.data.uv_layers.active.data:
                    loop.uv = (1 + 0.5 * loop.uv[0], loop.uv[1])
                path = os.path.join(self.directory, "m.txt")
                triangles, notes = model.exportModel(bpy.context, path)
                found = readModel(path)["triangles"]
                plain = found[found[:, 12:15].max(axis=1) == 0]
                np.testing.assert_allclose(plain[:, 9:12], expected, atol=1e-6)
                noted = [line for line in notes if "texture coordinates" in line]
                self.assertEqual(len(noted), 0 if note is None else 1, notes)
                if note is not None:
                    self.assertIn(note, noted[0])

    def testNotesNameWhatIsNotCarried(self):
        scene = testScene()
        bpy.ops.object.light_add(type="SUN")
        bpy.ops.object.light_add(type="SPOT")
        bpy.ops.object.shade_smooth()
        cube = bpy.data.objects["Cube"]
        cube.data.materials[0].node_tree.nodes["Principled BSDF"].inputs["Metallic"] \
            .default_value = 1
        cube.data.polygons[0].use_smooth = True
        glow = bpy.data.materials["Glow"].node_tree
        glow.nodes["Principled BSDF"].inputs["Clearcoat"].default_value = 0.5
        image = glow.nodes.new("ShaderNodeTexImage")
        image.image = bpy.data.images["Checker"]
        glow.links.new(image.outputs["Color"], glow.nodes["Principled BSDF"].inputs["Emission"])
        triangles, notes = model.exportModel(bpy.context, os.path.join(self.directory, "m.txt"))
        text = "\n".join(notes)
        for expected in ["sun lights", "spot lights", "smooth shading is rendered flat: Cube",
                         "glossy (metallic) materials are rendered diffuse: Blue",
                         "point lights are emitting spheres", "clearcoats are left out: Glow",
                         "emission comes from an image texture (its own value is used): Glow"]:
            self.assertIn(expected, text)
        self.assertEqual(len(notes), len(set(n.split(":")[0] for n in notes)))

    def testModifiersAndTransforms(self):
        scene = freshScene()
        cube = bpy.data.objects["Cube"]
        cube.modifiers.new("Subdivide", "SUBSURF").levels = 1
        cube.scale = (2, 1, 1)
        found = readModel(self.export())
        meshes = found["triangles"][found["triangles"][:, 12:15].max(axis=1) == 0]
        self.assertEqual(len(meshes), 6 * 4 * 2)
        self.assertGreater(np.abs(meshes[:, (0, 3, 6)]).max(), 1.2)  # Blender x, scaled by 2

    def testRefusals(self):
        def noMesh(scene):
            for obj in list(scene.objects):
                if obj.type == "MESH":
                    bpy.data.objects.remove(obj)

        def noCamera(scene):
            scene.camera = None

        def missingTexture(scene):
            image = bpy.data.images.new("Gone", 4, 4)
            image.source = "FILE"
            image.filepath = os.path.join(self.directory, "gone.png")
            bpy.data.objects["Cube"].data.materials[0] = material("Gone", image=image)

        cases = [("no mesh", noMesh, "scene.txt", "no visible mesh"),
                 ("no camera", noCamera, "scene.txt", "no active camera"),
                 ("missing texture", missingTexture, "scene.txt", "gone.png"),
                 ("no directory", None, "absent/scene.txt", "does not exist"),
                 ("a directory", None, "", "is a directory")]
        for name, change, target, message in cases:
            with self.subTest(name):
                scene = freshScene()
                if change is not None:
                    change(scene)
                path = os.path.join(self.directory, target)
                with self.assertRaises(RuntimeError) as raised:
                    bpy.ops.export_scene.penumbrax(filepath=path)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(os.listdir(self.directory), [])

    def testRenderOperatorMatchesCycles(self):
        # The panel's render, shown in Blender's units, against Cycles on a Lambertian cube lit
        # by the default point light and the world: the cube's pixels and the sky must agree.
        scene = freshScene()
        diffuse = bpy.data.materials.new("Lambert")
        diffuse.use_nodes = True
        nodes = diffuse.node_tree.nodes
        nodes.remove(nodes["Principled BSDF"])
        shader = nodes.new("ShaderNodeBsdfDiffuse")
        shader.inputs["Color"].default_value = (0.8, 0.5, 0.2, 1)
        diffuse.node_tree.links.new(shader.outputs["BSDF"],
                                    nodes["Material Output"].inputs["Surface"])
        bpy.data.objects["Cube"].data.materials[0] = diffuse
        cycles = cyclesRender(scene, os.path.join(self.directory, "cycles.exr"))
        scene.penumbrax.iterations = 256
        os.environ["PATH"] = os.path.dirname(PENUMBRAX) + os.pathsep + os.environ["PATH"]
        self.assertEqual(bpy.ops.render.penumbrax(), {"FINISHED"})
        image = bpy.data.images[render.IMAGE_NAME]
        self.assertEqual(tuple(image.size), (48, 36))
        pixels = np.empty(48 * 36 * 4, dtype=np.float32)
        image.pixels.foreach_get(pixels)
        penumbrax = pixels.reshape(36, 48, 4)[::-1, :, :3].sum(axis=2)
        sky = 3 * np.float32(0.05087609)
        background = np.abs(cycles - sky) < 1e-4
        self.assertGreater(background.sum(), 500)
        # The sky exactly (a pixel at the cube's edge may catch it in Penumbrax's jitter only).
        self.assertGreater(np.mean(np.abs(penumbrax[background] / sky - 1) < 1e-5), 0.99)
        cube = cycles > 2 * sky
        self.assertGreater(cube.sum(), 100)
        self.assertAlmostEqual(penumbrax[cube].mean() / cycles[cube].mean(), 1.0, delta=0.05)

    def testRenderOperatorRefusals(self):
        preferences = bpy.context.preferences.addons["penumbrax"].preferences
        cases = [("no program", os.path.join(self.directory, "absent"), "neither on the PATH"),
                 ("a program that fails", shutil.which("false"), "penumbrax failed")]
        try:
            for name, program, message in cases:
                with self.subTest(name):
                    freshScene()
                    preferences.program = program
                    with self.assertRaises(RuntimeError) as raised:
                        bpy.ops.render.penumbrax()
                    self.assertIn(message, str(raised.exception))
                    self.assertNotIn(render.IMAGE_NAME, bpy.data.images)
                    self.assertEqual(glob.glob(os.path.join(bpy.app.tempdir, "penumbrax-*")), [])
        finally:
            preferences.program = ""

    def testInterruptKeepsTheLastSave(self):
        scene = freshScene()
        scene.render.resolution_x, scene.render.resolution_y = 64, 48
        path = self.export(iterations=1000000)
        image = os.path.join(self.directory, "out.exr")
        run = render.Run([PENUMBRAX, "--seed", "1", "--threads", "2", "--output", image, path])
        while run.iteration < 3 and run.process.poll() is None:
            time.sleep(0.05)
        run.process.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 0)
        self.assertIn(b"interrupted", run.output)
        self.assertTrue(os.path.getsize(image) > 0)


if __name__ == "__main__":
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
