# Scenes the add-on's tests and the documentation's pictures are made of.
import math

import bpy
import numpy as np


def freshScene():
    bpy.ops.wm.read_homefile(use_factory_startup=True)
    return bpy.context.scene


def material(name, colour=None, emission=None, strength=1.0, image=None):
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    nodes = mat.node_tree.nodes
    principled = nodes["Principled BSDF"]
    if colour is not None:
        principled.inputs["Base Color"].default_value = (*colour, 1.0)
    if emission is not None:
        principled.inputs["Emission"].default_value = (*emission, 1.0)
        principled.inputs["Emission Strength"].default_value = strength
    if image is not None:
        node = nodes.new("ShaderNodeTexImage")
        node.image = image
        mat.node_tree.links.new(node.outputs["Color"], principled.inputs["Base Color"])
    return mat


def boundingSphere(scene):
    """The centre and radius of the sphere around the bounding box of the scene's meshes."""
    from mathutils import Vector
    corners = [obj.matrix_world @ Vector(corner) for obj in scene.objects if obj.type == "MESH"
               for corner in obj.bound_box]
    lower = Vector([min(c[i] for c in corners) for i in range(3)])
    upper = Vector([max(c[i] for c in corners) for i in range(3)])
    return lower, upper, (lower + upper) / 2, (upper - lower).length / 2


def addPlane(name, location, size, mat, rotation=(0.0, 0.0, 0.0)):
    bpy.ops.mesh.primitive_plane_add(size=size, location=location, rotation=rotation)
    obj = bpy.context.active_object
    obj.name = name
    obj.data.materials.append(mat)
    return obj


def testScene():
    """Two materials, a textured plane, an emitting plane and a portrait camera."""
    scene = freshScene()
    cube = bpy.data.objects["Cube"]
    cube.data.materials[0] = material("Blue", colour=(0.1, 0.2, 0.8))
    addPlane("Floor", (0, 0, -1), 8, material("Red", colour=(0.8, 0.1, 0.1)))
    texture = bpy.data.images.new("Checker", 2, 2)
    # sRGB bytes 255 and 0 and two greys, bottom row first.
    texture.pixels.foreach_set(np.array([1, 1, 1, 1, 0, 0, 0, 1, 0.5, 0.5, 0.5, 1,
                                         0.5, 0.5, 0.5, 1], dtype=np.float32))
    addPlane("Poster", (0, 3, 1), 2, material("Textured", image=texture),
             rotation=(math.pi / 2, 0, 0))
    addPlane("Lamp", (0, 0, 4), 2, material("Glow", colour=(0, 0, 0), emission=(1, 0.9, 0.8),
                                               strength=5.0), rotation=(math.pi, 0, 0))
    scene.render.resolution_x, scene.render.resolution_y = 60, 90
    scene.render.resolution_percentage = 100
    return scene
