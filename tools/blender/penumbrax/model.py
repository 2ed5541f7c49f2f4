# Turns a Blender scene into a Penumbrax model: what the format holds is written, what it cannot
# hold becomes its nearest equivalent or a note for the operator's report. Nothing here touches
# the user interface, so the tests call it directly as well as through the operator.
#
# Conventions, the same as penumbrax-import's for a z-up file:
# - Axes: Blender's (x, y, z) is written as (-x, z, -y). The turn from z-up to y-up is
#   (x, z, -y); negating x then undoes the renderer's left-handed image plane, so the picture is
#   the one Blender shows, not its mirror image. The mirror turns counter-clockwise faces
#   clockwise, so every triangle is written as (v0, v2, v1): fronts stay fronts.
# - Radiance: an emission colour times its strength, the world's colour times its strength and a
#   light's radiance are all in Blender's units (strength 1 shows the colour itself), and all are
#   multiplied by one factor, the emission scale (400, the importer's default), so that their
#   ratios are kept and a typical scene lands on the importer's exposure.

import math
import os
import tempfile

import numpy as np

ASPECT_EPSILON = 1e-6
VIEW_ANGLE_MIN = 10.0
VIEW_ANGLE_MAX = 160.0
IMAGE_SIZE_MAX = 4000
TRIANGLES_MAX = 16777216
SUBDIVISIONS_MIN = 4
SUBDIVISIONS_MAX = 32
LIGHT_RADIUS_MIN = 0.001  # a point light of radius 0 becomes a sphere this small
DISK_SIDES = 32
# Blender's colour of a surface without a material.
DEFAULT_REFLECTIVITY = (0.8, 0.8, 0.8)
CHUNK = 65536  # triangles formatted at once
# Texture detail, as penumbrax-import cuts: a textured triangle is cut n × n until each part
# covers at most DETAIL_TEXELS texels (doubled level by level while the model exceeds its
# triangle budget), but no part smaller than PART_PIXELS pixels of the default view, which frames
# the bounding sphere: finer detail would not show.
DETAIL_TEXELS = 4.0
DETAIL_PARTS_MAX = 4096
DETAIL_LEVELS = 64
PART_PIXELS = 1.0
TRIANGLE_BUDGET = 2000000
PARTS_AT_ONCE = 262144  # parts made and sampled at once


class ExportError(Exception):
    """The scene cannot be exported; the message says why, for the user."""


class Notes:
    """What the export could not carry exactly, one line per kind, naming every object."""

    def __init__(self):
        self.kinds = {}

    def add(self, kind, name):
        names = self.kinds.setdefault(kind, [])
        if name not in names:
            names.append(name)

    def lines(self):
        return ["%s: %s" % (kind, ", ".join(names)) for kind, names in self.kinds.items()]


def real(value):
    """The shortest text that reads back, at single precision, as the value's nearest float."""
    text = np.format_float_positional(np.float32(value), unique=True, trim="-")
    return "0" if text == "-0" else text


def vector(values):
    return "(%s %s %s)" % tuple(real(v) for v in values)


def toRenderer(points):
    """Blender's z-up coordinates (n × 3) in the renderer's y-up ones, unmirrored."""
    return np.stack((-points[:, 0], points[:, 2], -points[:, 1]), axis=1)


# ---- materials ---------------------------------------------------------------------------------

GLOSSY_NODES = {"BSDF_GLOSSY", "BSDF_ANISOTROPIC", "BSDF_GLASS", "BSDF_REFRACTION",
                "BSDF_TRANSPARENT", "BSDF_TRANSLUCENT", "BSDF_VELVET", "BSDF_TOON",
                "BSDF_HAIR", "BSDF_HAIR_PRINCIPLED", "SUBSURFACE_SCATTERING"}


class Surface:
    """A material as the model holds it: a diffuse colour (or an image texture) and an emission."""

    def __init__(self, reflectivity=(0.0, 0.0, 0.0), emission=(0.0, 0.0, 0.0)):
        self.reflectivity = np.array(reflectivity, dtype=np.float64)
        self.emission = np.array(emission, dtype=np.float64)
        self.texture = None  # (image node, weight) of the base colour, if any

    def add(self, other, weight, material, notes):
        self.reflectivity += weight * other.reflectivity
        self.emission += weight * other.emission
        if other.texture is not None:
            if self.texture is None:
                self.texture = (other.texture[0], other.texture[1] * weight)
            else:
                notes.add("of textured shaders mixed, only the first one's texture is kept (the "
                          "others add no colour)", material.name)


def socketColour(socket, what, material, notes, textured=False):
    """A colour socket's value, or, where textured, the image node that feeds it (returned
    second)."""
    if socket.is_linked:
        source = socket.links[0].from_node
        if source.type == "TEX_IMAGE" and textured:
            return np.zeros(3), source  # the texture's mean is added per triangle
        notes.add("%s comes from %s (its own value is used)" % (
            what, "an image texture" if source.type == "TEX_IMAGE" else "a node network"),
            material.name)
    return np.array(socket.default_value[:3], dtype=np.float64), None


def socketValue(socket, what, material, notes):
    if socket.is_linked:
        notes.add("%s comes from a node network (its own value is used)" % what, material.name)
    return float(socket.default_value)


def shaderSurface(node, material, notes, depth=0):
    surface = Surface()
    if node is None or depth > 32:
        return surface
    kind = node.type
    if kind == "BSDF_PRINCIPLED":
        colour, image = socketColour(node.inputs["Base Color"], "base colour", material, notes,
                                     True)
        surface.reflectivity = colour
        if image is not None:
            surface.texture = (image, 1.0)
        emission, _ = socketColour(node.inputs["Emission"], "emission", material, notes)
        strength = socketValue(node.inputs["Emission Strength"], "emission strength", material,
                               notes)
        surface.emission = emission * strength
        if socketValue(node.inputs["Metallic"], "metallic", material, notes) > 0:
            notes.add("glossy (metallic) materials are rendered diffuse", material.name)
        if socketValue(node.inputs["Clearcoat"], "clearcoat", material, notes) > 0:
            notes.add("clearcoats are left out", material.name)
        if socketValue(node.inputs["Subsurface"], "subsurface", material, notes) > 0:
            notes.add("subsurface scattering is rendered diffuse", material.name)
        if socketValue(node.inputs["Transmission"], "transmission", material, notes) > 0:
            notes.add("transmissive materials are rendered diffuse", material.name)
        if socketValue(node.inputs["Alpha"], "alpha", material, notes) < 1:
            notes.add("transparent materials are rendered opaque", material.name)
    elif kind == "BSDF_DIFFUSE" or kind in GLOSSY_NODES:
        if kind != "BSDF_DIFFUSE":
            notes.add("glossy or transmissive shaders are rendered diffuse", material.name)
        if "Color" in node.inputs:
            colour, image = socketColour(node.inputs["Color"], "colour", material, notes, True)
            surface.reflectivity = colour
            if image is not None:
                surface.texture = (image, 1.0)
    elif kind == "EMISSION":
        colour, _ = socketColour(node.inputs["Color"], "emission", material, notes)
        surface.emission = colour * socketValue(node.inputs["Strength"], "emission strength",
                                                material, notes)
    elif kind in ("ADD_SHADER", "MIX_SHADER"):
        shaders = [s for s in node.inputs if s.type == "SHADER"]
        if kind == "ADD_SHADER":
            weights = [1.0, 1.0]
        else:
            factor = socketValue(node.inputs["Fac"], "mix factor", material, notes)
            weights = [1.0 - factor, factor]
        for socket, weight in zip(shaders, weights):
            if socket.is_linked:
                surface.add(shaderSurface(socket.links[0].from_node, material, notes, depth + 1),
                            weight, material, notes)
    else:
        notes.add("shader nodes the model cannot hold (%s) are rendered with the viewport colour"
                  % node.bl_label, material.name)
        surface.reflectivity = np.array(material.diffuse_color[:3], dtype=np.float64)
    return surface


def activeOutput(tree, kind):
    outputs = [n for n in tree.nodes if n.type == kind]
    for node in outputs:
        if getattr(node, "is_active_output", False):
            return node
    return outputs[0] if outputs else None


def materialSurface(material, notes):
    if material is None:
        return Surface(DEFAULT_REFLECTIVITY)
    if not material.use_nodes or material.node_tree is None:
        return Surface(material.diffuse_color[:3])
    output = activeOutput(material.node_tree, "OUTPUT_MATERIAL")
    if output is None or not output.inputs["Surface"].is_linked:
        return Surface()  # Blender renders such a material black
    surface = shaderSurface(output.inputs["Surface"].links[0].from_node, material, notes)
    return surface


# ---- image textures ----------------------------------------------------------------------------

class UnknownNode(Exception):
    """A node in a texture's coordinates that the export cannot evaluate: its label."""


def fract(x):
    return x - np.floor(x)


# Blender's math node operations that texture coordinates use (wrap modes, offsets, scales).
MATH = {
    "ADD": lambda a, b, c: a + b,
    "SUBTRACT": lambda a, b, c: a - b,
    "MULTIPLY": lambda a, b, c: a * b,
    "DIVIDE": lambda a, b, c: np.where(b != 0, a / np.where(b != 0, b, 1), 0.0),
    "MULTIPLY_ADD": lambda a, b, c: a * b + c,
    "ABSOLUTE": lambda a, b, c: np.abs(a),
    "FRACT": lambda a, b, c: fract(a),
    "FLOOR": lambda a, b, c: np.floor(a),
    "PINGPONG": lambda a, b, c: np.where(
        b != 0, np.abs(fract((a - b) / np.where(b != 0, b * 2, 1)) * b * 2 - b), 0.0),
    "WRAP": lambda a, b, c: np.where(
        b - c != 0, a - (b - c) * np.floor((a - c) / np.where(b - c != 0, b - c, 1)), c),
}


def coordinateFunction(link, uvMaps, depth=0):
    """The function (u, v) → value of a link's source socket, where its nodes are UV maps,
    separate and combine XYZ, math and reroutes; raises UnknownNode otherwise."""
    node, socket = link.from_node, link.from_socket
    if depth > 64:
        raise UnknownNode("a chain of more than 64 nodes")

    def source(input):
        if input.is_linked:
            return coordinateFunction(input.links[0], uvMaps, depth + 1)
        value = input.default_value
        if hasattr(value, "__len__"):
            constant = tuple(float(x) for x in value)
            return lambda u, v: tuple(np.full_like(u, x) for x in constant)
        return lambda u, v: np.full_like(u, float(value))

    if node.type == "UVMAP" or (node.type == "TEX_COORD" and socket.name == "UV"):
        if node.type == "UVMAP" and node.uv_map:
            uvMaps.add(node.uv_map)
        return lambda u, v: (u, v, np.zeros_like(u))
    if node.type == "REROUTE":
        return source(node.inputs[0])
    if node.type == "SEPXYZ":
        vector = source(node.inputs[0])
        axis = "XYZ".index(socket.name)
        return lambda u, v: vector(u, v)[axis]
    if node.type == "COMBXYZ":
        x, y, z = (source(node.inputs[name]) for name in "XYZ")
        return lambda u, v: (x(u, v), y(u, v), z(u, v))
    if node.type == "MATH" and node.operation in MATH and not node.use_clamp:
        operation = MATH[node.operation]
        a, b, c = (source(node.inputs[i]) for i in range(3))
        return lambda u, v: operation(a(u, v), b(u, v), c(u, v))
    raise UnknownNode(node.bl_label + (" " + node.operation.lower() if node.type == "MATH"
                                       else ""))


class Texture:
    def __init__(self, node, material, notes):
        image = node.image
        if image is None:
            raise ExportError("the material '%s' has an image texture node without an image"
                              % material.name)
        width, height = image.size[0], image.size[1]
        if width == 0 or height == 0 or not image.has_data:
            try:
                image.pixels[0]  # loads the file, if there is one
            except (IndexError, RuntimeError):
                pass
            width, height = image.size[0], image.size[1]
        if width == 0 or height == 0:
            raise ExportError("the texture '%s' of the material '%s' cannot be read (%s)"
                              % (image.name, material.name,
                                 image.filepath_from_user() or "no file"))
        pixels = np.empty(width * height * image.channels, dtype=np.float32)
        image.pixels.foreach_get(pixels)
        texels = pixels.reshape(height, width, image.channels)[:, :, :3].astype(np.float64)
        if image.colorspace_settings.name == "sRGB" and not image.is_float:
            texels = np.where(texels <= 0.04045, texels / 12.92,
                              ((texels + 0.055) / 1.055) ** 2.4)
        self.texels = texels  # rows from the bottom, as v runs
        self.width, self.height = width, height
        self.extension = node.extension
        self.uvMaps = set()
        self.coordinates = None  # the Vector input's nodes, as a function of the UV map
        vectorInput = node.inputs["Vector"]
        if vectorInput.is_linked:
            try:
                self.coordinates = coordinateFunction(vectorInput.links[0], self.uvMaps)
            except UnknownNode as unknown:
                notes.add("texture coordinates from nodes that cannot be followed (%s) are the "
                          "UV map's own" % unknown, material.name)
        self.uvMap = next(iter(self.uvMaps)) if len(self.uvMaps) == 1 else None

    def index(self, coordinate, size):
        if self.extension == "MIRROR":
            period = coordinate - 2.0 * np.floor(coordinate * 0.5)
            position = np.where(period <= 1.0, period, 2.0 - period)
        elif self.extension in ("EXTEND", "CLIP"):
            position = coordinate
        else:
            position = coordinate - np.floor(coordinate)
        return np.clip(np.floor(position * size), 0, size - 1).astype(np.int64)

    def means(self, a, b, c):
        """Mean colour over each triangle of texture coordinates a, b, c (n × 2 each): sampled at
        the centres of an n × n subdivision, n about twice the root of the texels covered."""
        ab, ac = b - a, c - a
        texels = np.abs(ab[:, 0] * ac[:, 1] - ab[:, 1] * ac[:, 0]) * 0.5 * self.width * self.height
        perSide = np.ceil(2.0 * np.sqrt(texels))
        perSide = np.where(perSide >= SUBDIVISIONS_MIN, perSide, SUBDIVISIONS_MIN)  # NaN too
        perSide = np.minimum(perSide, SUBDIVISIONS_MAX).astype(np.int64)
        result = np.empty((len(a), 3))
        for n in np.unique(perSide):
            s, t = subdivisionCentres(int(n))
            chosen = np.nonzero(perSide == n)[0]
            for start in range(0, len(chosen), max(1, CHUNK // (n * n))):
                part = chosen[start:start + max(1, CHUNK // (n * n))]
                u = a[part, 0, None] + s[None, :] * ab[part, 0, None] + t[None, :] * ac[part, 0, None]
                v = a[part, 1, None] + s[None, :] * ab[part, 1, None] + t[None, :] * ac[part, 1, None]
                if self.coordinates is not None:
                    u, v = self.coordinates(u, v)[:2]
                samples = self.texels[self.index(v, self.height), self.index(u, self.width)]
                result[part] = samples.mean(axis=1)
        return result


def subdivisionCentres(n):
    """Barycentric weights (of b, c) of the centres of the n² equal parts of a triangle."""
    s, t = [], []
    for i in range(n):
        for j in range(n - i):
            s.append((i + 1.0 / 3) / n)
            t.append((j + 1.0 / 3) / n)
            if i + j < n - 1:
                s.append((i + 2.0 / 3) / n)
                t.append((j + 2.0 / 3) / n)
    return np.array(s), np.array(t)


# ---- geometry ----------------------------------------------------------------------------------

class Batch:
    """Triangles in Blender's world coordinates (n × 3 × 3) with their colours (n × 3 each). A
    textured batch also holds its triangles' texture coordinates (n × 3 × 2), the texture and
    its weight; its reflectivity is the material's own until its colours are sampled."""

    def __init__(self, corners, reflectivity, emission, uv=None, texture=None, weight=1.0):
        self.corners = corners
        self.reflectivity = reflectivity
        self.emission = emission
        self.uv = uv
        self.texture = texture
        self.weight = weight

    def texels(self):
        ab, ac = self.uv[:, 1] - self.uv[:, 0], self.uv[:, 2] - self.uv[:, 0]
        texels = (np.abs(ab[:, 0] * ac[:, 1] - ab[:, 1] * ac[:, 0]) * 0.5
                  * self.texture.width * self.texture.height)
        return np.where(np.isfinite(texels), texels, 0.0)

    def sidesMax(self, eye, pixelsPerUnit):
        """Parts a side below which no part is smaller than PART_PIXELS pixels of the camera's
        image, seen from its distance to the camera (face on: a slanted face's parts show
        smaller still)."""
        c = self.corners
        cross = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 1])
        distance = np.linalg.norm(c.mean(axis=1) - eye, axis=1)
        with np.errstate(divide="ignore", invalid="ignore"):
            pixels = (np.sqrt(np.einsum("ij,ij->i", cross, cross)) * 0.5
                      * (pixelsPerUnit / distance) ** 2)
            side = np.floor(np.sqrt(pixels / PART_PIXELS))
        side = np.where(side >= 1.0, np.minimum(side, DETAIL_PARTS_MAX), 1)  # NaN: 1
        return side.astype(np.int64)

    def sample(self, sides):
        """Cuts each triangle into sides² parts (1: itself) and gives each part the material's
        colour plus the weighted texture mean over it."""
        corners, reflectivity, emission = [], [], []
        for n in np.unique(sides):
            n = int(n)
            chosen = np.nonzero(sides == n)[0]
            step = max(1, PARTS_AT_ONCE // (n * n))
            for start in range(0, len(chosen), step):
                part = chosen[start:start + step]
                points = cutParts(self.corners[part], n)
                uv = cutParts(self.uv[part], n)
                mean = self.texture.means(uv[:, 0], uv[:, 1], uv[:, 2])
                corners.append(points)
                reflectivity.append(np.repeat(self.reflectivity[part], n * n, axis=0)
                                    + self.weight * mean)
                emission.append(np.repeat(self.emission[part], n * n, axis=0))
        self.corners = np.concatenate(corners)
        self.reflectivity = np.concatenate(reflectivity)
        self.emission = np.concatenate(emission)
        self.uv = self.texture = None


def partWeights(n):
    """The corners' weights (P × 3 points × 3 corners, summing to n) of the n² parts of a
    triangle, each winding as it does: n(n + 1)/2 upright and n(n − 1)/2 inverted."""
    parts = []
    for i in range(n):
        for j in range(n - i):
            parts.append(((i, j), (i + 1, j), (i, j + 1)))
            if i + j < n - 1:
                parts.append(((i + 1, j), (i + 1, j + 1), (i, j + 1)))
    wbc = np.array(parts, dtype=np.int64)  # weights of b and c
    return np.concatenate((n - wbc.sum(axis=2, keepdims=True), wbc), axis=2)


def cutParts(corners, n):
    """The parts (m·n² × 3 × d) of triangles (m × 3 × d), in order. A point is
    ((a·wa + b·wb) + c·wc) × (1/n), a corner itself where its weight is n: on an edge the third
    weight is 0, so the neighbour across it, cut alike, computes the very same point."""
    if n == 1:
        return corners
    w = partWeights(n).astype(np.float64)  # P × 3 × 3
    a, b, c = (corners[:, None, None, k, :] for k in range(3))
    points = ((a * w[None, :, :, 0, None] + b * w[None, :, :, 1, None])
              + c * w[None, :, :, 2, None]) * (1.0 / n)
    for k in range(3):
        at = (w[:, :, k] == n)[None, :, :, None]
        points = np.where(at, corners[:, None, None, k, :], points)
    return points.reshape(-1, 3, corners.shape[2])


def partsPerSide(texels, texelsPerPart):
    with np.errstate(invalid="ignore"):
        side = np.ceil(np.sqrt(texels / texelsPerPart))
    side = np.where(texels > texelsPerPart, np.minimum(side, DETAIL_PARTS_MAX), 1)
    return side.astype(np.int64)


def cutSides(batches, eye, pixelsPerUnit, budget):
    """Parts a side for each textured batch's triangles: the finest level of detail at which the
    whole model fits the budget; uncut (None) where only the uncut model does. pixelsPerUnit:
    the image's pixels a unit of length spans at unit distance from the eye."""
    textured = [b for b in batches if b.texture is not None]
    plans = [(b.texels(), b.sidesMax(eye, pixelsPerUnit)) for b in textured]
    count = sum(len(b.corners) for b in batches)
    for level in range(DETAIL_LEVELS):
        sides = [np.minimum(partsPerSide(texels, DETAIL_TEXELS * 2.0 ** level), most)
                 for texels, most in plans]
        if not any((s > 1).any() for s in sides):
            break
        if count + sum(int((s * s - 1).sum()) for s in sides) <= budget:
            return sides
    return None


def meshBatches(instance, surfaces, notes):
    obj = instance.object
    mesh = obj.to_mesh()
    try:
        if mesh is None or len(mesh.polygons) == 0:
            return []
        mesh.calc_loop_triangles()
        count = len(mesh.loop_triangles)
        co = np.empty(len(mesh.vertices) * 3, dtype=np.float32)
        mesh.vertices.foreach_get("co", co)
        indices = np.empty(count * 3, dtype=np.int64)
        mesh.loop_triangles.foreach_get("vertices", indices)
        loops = np.empty(count * 3, dtype=np.int64)
        mesh.loop_triangles.foreach_get("loops", loops)
        materialIndex = np.empty(count, dtype=np.int64)
        mesh.loop_triangles.foreach_get("material_index", materialIndex)
        smooth = np.empty(len(mesh.polygons), dtype=bool)
        mesh.polygons.foreach_get("use_smooth", smooth)
        if smooth.any():
            notes.add("smooth shading is rendered flat", obj.name)
        matrix = np.array(instance.matrix_world, dtype=np.float64)
        points = co.reshape(-1, 3).astype(np.float64) @ matrix[:3, :3].T + matrix[:3, 3]
        corners = points[indices.reshape(-1, 3)]
        loops = loops.reshape(-1, 3)
        if np.linalg.det(matrix[:3, :3]) < 0:
            # A mirroring transform turns fronts to backs; Blender keeps them in front.
            corners = corners[:, ::-1]
            loops = loops[:, ::-1]
        slots = [slot.material for slot in obj.material_slots] or [None]
        reflectivity = np.empty((count, 3))
        emission = np.empty((count, 3))
        textured = np.zeros(count, dtype=bool)
        batches = []
        for slot in np.unique(materialIndex):
            chosen = materialIndex == slot
            material = slots[min(int(slot), len(slots) - 1)]
            key = material.name if material is not None else None
            if key not in surfaces:
                surface = materialSurface(material, notes)
                if surface.texture is not None:
                    surface.texture = (Texture(surface.texture[0], material, notes),
                                       surface.texture[1])
                surfaces[key] = surface
            surface = surfaces[key]
            reflectivity[chosen] = surface.reflectivity
            emission[chosen] = surface.emission
            if surface.texture is not None:
                texture, weight = surface.texture
                layer = (mesh.uv_layers.get(texture.uvMap) if texture.uvMap else None) or next(
                    (l for l in mesh.uv_layers if l.active_render), None)
                if layer is None:
                    notes.add("textured meshes without a UV map take the material's colour alone",
                              obj.name)
                    continue
                uv = np.empty(len(mesh.loops) * 2, dtype=np.float32)
                layer.data.foreach_get("uv", uv)
                uv = uv.reshape(-1, 2).astype(np.float64)
                textured |= chosen
                batches.append(Batch(corners[chosen], reflectivity[chosen], emission[chosen],
                                     uv[loops[chosen]], texture, weight))
        plain = ~textured
        if plain.any():
            batches.insert(0, Batch(corners[plain], reflectivity[plain], emission[plain]))
        return batches
    finally:
        obj.to_mesh_clear()


def icosahedron(radius):
    """Corners (20 × 3 × 3) of an icosahedron in the sphere of this radius, faces outward."""
    phi = (1.0 + math.sqrt(5.0)) / 2.0
    points = np.array([(-1, phi, 0), (1, phi, 0), (-1, -phi, 0), (1, -phi, 0),
                       (0, -1, phi), (0, 1, phi), (0, -1, -phi), (0, 1, -phi),
                       (phi, 0, -1), (phi, 0, 1), (-phi, 0, -1), (-phi, 0, 1)], dtype=np.float64)
    points *= radius / math.sqrt(1.0 + phi * phi)
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    return points[np.array(faces)]


def polygonTriangles(outline):
    """A convex outline (k × 3, counter-clockwise seen from its front) as a fan of triangles."""
    return np.stack([np.stack((outline[0], outline[i], outline[i + 1]))
                     for i in range(1, len(outline) - 1)])


def area(corners):
    return 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0],
                                         corners[:, 2] - corners[:, 0]), axis=1).sum()


def lightBatches(instance, notes):
    """A light as emitting triangles that light the scene as Blender renders it, where the
    model can hold one: a point light is a sphere of its radius (an icosahedron) with radiance
    P / (π × surface area), the light's own power; an area light is its own shape facing its way
    with radiance P / (4 × area), which is what Blender's renderer gives it."""
    obj = instance.object
    light = obj.data
    matrix = np.array(instance.matrix_world, dtype=np.float64)
    colour = np.array(light.color[:3], dtype=np.float64)
    if light.type == "POINT":
        corners = icosahedron(max(light.shadow_soft_size, LIGHT_RADIUS_MIN))
        notes.add("point lights are emitting spheres of their radius", obj.name)
    elif light.type == "AREA":
        sizeX = light.size
        sizeY = light.size_y if light.shape in ("RECTANGLE", "ELLIPSE") else light.size
        if light.shape in ("DISK", "ELLIPSE"):
            angles = -2.0 * math.pi * np.arange(DISK_SIDES) / DISK_SIDES
            outline = np.stack((0.5 * sizeX * np.cos(angles), 0.5 * sizeY * np.sin(angles),
                                np.zeros(DISK_SIDES)), axis=1)
        else:
            # Clockwise seen from +z: the light shines along its local -z.
            outline = np.array([(-0.5 * sizeX, -0.5 * sizeY, 0), (-0.5 * sizeX, 0.5 * sizeY, 0),
                                (0.5 * sizeX, 0.5 * sizeY, 0), (0.5 * sizeX, -0.5 * sizeY, 0)])
        corners = polygonTriangles(outline)
    else:
        notes.add("%s lights cannot be held by the model and are left out" % light.type.lower(),
                  obj.name)
        return []
    surfaceArea = area(corners)  # before the transform: the light's power does not scale
    spread = math.pi if light.type == "POINT" else 4.0
    radiance = colour * light.energy / (spread * surfaceArea) if surfaceArea > 0 else colour * 0
    flat = corners.reshape(-1, 3) @ matrix[:3, :3].T + matrix[:3, 3]
    corners = flat.reshape(-1, 3, 3)
    if np.linalg.det(matrix[:3, :3]) < 0:
        corners = corners[:, ::-1]
    count = len(corners)
    return [Batch(corners, np.zeros((count, 3)), np.tile(radiance, (count, 1)))]


# ---- camera, world, image ----------------------------------------------------------------------

def imageSize(scene, notes):
    render = scene.render
    size = []
    for resolution in (render.resolution_x, render.resolution_y):
        pixels = max(1, int(resolution * render.resolution_percentage / 100))
        if pixels > IMAGE_SIZE_MAX:
            notes.add("the image is limited to %d pixels a side" % IMAGE_SIZE_MAX, scene.name)
            pixels = IMAGE_SIZE_MAX
        size.append(pixels)
    return size


def horizontalAngle(camera, width, height):
    """The full horizontal angle of view, in degrees, as Blender fits the sensor to the image."""
    fit = camera.sensor_fit
    sensor = camera.sensor_width
    if fit == "AUTO":
        fit = "HORIZONTAL" if width >= height else "VERTICAL"
    elif fit == "VERTICAL":
        sensor = camera.sensor_height
    halfTangent = sensor / (2.0 * camera.lens)
    if fit == "VERTICAL":
        halfTangent *= width / height
    return math.degrees(2.0 * math.atan(halfTangent))


def cameraView(scene, depsgraph, width, height, notes):
    if scene.camera is None:
        raise ExportError("the scene '%s' has no active camera" % scene.name)
    obj = scene.camera.evaluated_get(depsgraph)
    if obj.type != "CAMERA":
        raise ExportError("the active camera '%s' is not a camera" % obj.name)
    camera = obj.data
    if camera.type != "PERSP":
        raise ExportError("the camera '%s' is %s; only perspective cameras can be exported"
                          % (obj.name, camera.type.lower()))
    matrix = np.array(obj.matrix_world, dtype=np.float64)
    axes = matrix[:3, :3] / np.linalg.norm(matrix[:3, :3], axis=0)
    eye = matrix[:3, 3]
    direction = -axes[:, 2]
    right = axes[:, 0]
    # The renderer keeps its image's horizon level: a camera rolled about its view is not held.
    horizontal = np.cross(direction, (0.0, 0.0, 1.0))
    if np.linalg.norm(horizontal) > 1e-6:
        horizontal /= np.linalg.norm(horizontal)
        if np.dot(right, horizontal) < 1.0 - 1e-6:
            notes.add("a camera's roll is not kept (the picture's horizon stays level)", obj.name)
    if camera.shift_x != 0 or camera.shift_y != 0:
        notes.add("a camera's lens shift is not kept", obj.name)
    if camera.dof.use_dof:
        notes.add("depth of field is not kept", obj.name)
    if abs(scene.render.pixel_aspect_x - scene.render.pixel_aspect_y) > ASPECT_EPSILON:
        notes.add("non-square pixels are rendered square", scene.name)
    angle = horizontalAngle(camera, width, height)
    if not VIEW_ANGLE_MIN <= angle <= VIEW_ANGLE_MAX:
        notes.add("the angle of view of %.1f degrees is limited to %g to %g" %
                  (angle, VIEW_ANGLE_MIN, VIEW_ANGLE_MAX), obj.name)
        angle = min(max(angle, VIEW_ANGLE_MIN), VIEW_ANGLE_MAX)
    turned = toRenderer(np.array([eye, direction]))
    return turned[0], turned[1], angle


def worldSky(scene, notes):
    world = scene.world
    if world is None:
        return np.zeros(3)
    if not world.use_nodes or world.node_tree is None:
        return np.array(world.color[:3], dtype=np.float64)
    output = activeOutput(world.node_tree, "OUTPUT_WORLD")
    if output is None or not output.inputs["Surface"].is_linked:
        return np.zeros(3)
    node = output.inputs["Surface"].links[0].from_node
    if node.type != "BACKGROUND":
        notes.add("a world shader other than Background is taken as black", world.name)
        return np.zeros(3)
    colour, _ = socketColour(node.inputs["Color"], "the world's colour", world, notes)
    return colour * socketValue(node.inputs["Strength"], "the world's strength", world, notes)


# ---- the model ---------------------------------------------------------------------------------

def formatTriangles(batch, emissionScale, out):
    corners = toRenderer(batch.corners.reshape(-1, 3)).reshape(-1, 3, 3)[:, (0, 2, 1)]
    # Single precision, as the renderer reads them; %.9g reads back as the same float.
    corners = corners.astype(np.float32).astype(np.float64).reshape(-1, 9)
    reflectivity = np.clip(batch.reflectivity, 0.0, 1.0)
    emission = np.maximum(batch.emission * emissionScale, 0.0)
    colours = np.concatenate((reflectivity, emission), axis=1)
    # Materials repeat their colours: each distinct pair is formatted once.
    distinct, which = np.unique(colours, axis=0, return_inverse=True)
    # And textured parts, each of its own colour, share their numbers: each is formatted once.
    numbers, where = np.unique(distinct.astype(np.float32), return_inverse=True)
    words = [real(number) for number in numbers]
    texts = ["(%s %s %s) (%s %s %s)" % tuple(words[k] for k in row)
             for row in where.reshape(-1, 6).tolist()]
    line = "(%.9g %.9g %.9g) (%.9g %.9g %.9g) (%.9g %.9g %.9g)  %s\n"
    for start in range(0, len(corners), CHUNK):
        part = corners[start:start + CHUNK].tolist()
        names = which[start:start + CHUNK].tolist()
        out.write("".join(line % (*row, texts[name]) for row, name in zip(part, names)))


def checkWritable(filepath):
    directory = os.path.dirname(os.path.abspath(filepath)) or "."
    if os.path.isdir(filepath):
        raise ExportError("cannot write '%s': it is a directory" % filepath)
    if not os.path.isdir(directory):
        raise ExportError("cannot write '%s': the directory '%s' does not exist"
                          % (filepath, directory))
    if not os.access(directory, os.W_OK | os.X_OK):
        raise ExportError("cannot write '%s': the directory '%s' is not writable"
                          % (filepath, directory))
    return directory


def exportModel(context, filepath, iterations=64, ground=(1.0, 1.0, 1.0), emissionScale=400.0,
                textureDetail=True, triangleBudget=TRIANGLE_BUDGET):
    """Writes the context's scene to filepath as a model, its textured triangles cut for their
    texture's detail (where textureDetail) within triangleBudget triangles in all. Returns
    (triangles, notes), the notes
    naming what was approximated or left out; raises ExportError when nothing sensible can be
    written (no mesh, no camera, an unreadable texture, a path that cannot be written)."""
    directory = checkWritable(filepath)
    scene = context.scene
    depsgraph = context.evaluated_depsgraph_get()
    notes = Notes()
    width, height = imageSize(scene, notes)
    eye, direction, angle = cameraView(scene, depsgraph, width, height, notes)
    sky = np.maximum(worldSky(scene, notes) * emissionScale, 0.0)

    surfaces = {}
    batches = []
    meshTriangles = 0
    for instance in depsgraph.object_instances:
        obj = instance.object
        original = obj.original
        if original.hide_render or (not instance.is_instance and not original.visible_get()):
            continue
        if obj.type in ("MESH", "CURVE", "SURFACE", "FONT", "META"):
            found = meshBatches(instance, surfaces, notes)
            meshTriangles += sum(len(b.corners) for b in found)
            batches += found
        elif obj.type == "LIGHT":
            batches += lightBatches(instance, notes)
    if meshTriangles == 0:
        raise ExportError("the scene '%s' has no visible mesh with faces to export" % scene.name)
    total = sum(len(b.corners) for b in batches)
    if total > TRIANGLES_MAX:
        raise ExportError("the scene has %d triangles, more than the %d a model can hold"
                          % (total, TRIANGLES_MAX))
    # The camera's eye back in Blender's axes, and its pixels a unit at unit distance.
    pixelsPerUnit = width / (2.0 * math.tan(math.radians(angle) / 2.0))
    sides = (cutSides(batches, np.array((-eye[0], -eye[2], eye[1])), pixelsPerUnit,
                      min(triangleBudget, TRIANGLES_MAX)) if textureDetail else None)
    textured = [b for b in batches if b.texture is not None]
    for k, batch in enumerate(textured):
        batch.sample(sides[k] if sides is not None else np.ones(len(batch.corners), np.int64))
    total = sum(len(b.corners) for b in batches)

    handle, temporary = tempfile.mkstemp(prefix=".penumbrax-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(handle, "w", encoding="ascii", newline="\n") as out:
            out.write("#Penumbrax\n\n%d\n\n%d %d\n%s %s %s\n\n%s %s\n\n" % (
                max(iterations, 0), width, height, vector(eye), vector(direction), real(angle),
                vector(sky), vector(np.clip(ground, 0.0, 1.0))))
            for batch in batches:
                formatTriangles(batch, emissionScale, out)
        if os.path.exists(filepath):
            os.chmod(temporary, os.stat(filepath).st_mode & 0o7777)
        else:
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, filepath)
    except OSError as error:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise ExportError("cannot write '%s': %s" % (filepath, error.strerror or error))
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return total, notes.lines()
