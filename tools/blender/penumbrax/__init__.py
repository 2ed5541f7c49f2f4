# Penumbrax for Blender: exports the scene as a Penumbrax model and renders it with penumbrax.

bl_info = {
    "name": "Penumbrax",
    "author": "The Penumbrax developers",
    "version": (1, 0, 0),
    "blender": (3, 4, 0),
    "location": "File > Export > Penumbrax model (.txt); Properties > Render > Penumbrax",
    "description": "Exports the scene as a Penumbrax model and renders it with penumbrax",
    "category": "Import-Export",
}

if "bpy" in locals():
    import importlib
    importlib.reload(model)  # noqa: F821 (defined by the first load)
    importlib.reload(render)  # noqa: F821
else:
    from . import model
    from . import render

import bpy
from bpy.props import BoolProperty, FloatProperty, FloatVectorProperty, IntProperty, StringProperty
from bpy_extras.io_utils import ExportHelper


def reportNotes(operator, notes):
    for line in notes:
        operator.report({"WARNING"}, line)


# The export's texture detail, as the export operator and the render panel both offer it.
def textureDetailProperty():
    return BoolProperty(
        name="Texture detail", default=True,
        description="Cut textured triangles until each part covers at most 4 texels (none "
                    "smaller than a pixel), each part taking the texture's mean over it; off: "
                    "one colour per triangle, its texture's mean")


def triangleBudgetProperty():
    return IntProperty(
        name="Triangle budget", default=model.TRIANGLE_BUDGET, min=1, max=model.TRIANGLES_MAX,
        description="The triangles the texture detail may bring the model to; beyond it the "
                    "texels a part may cover are doubled until the model fits")


class PenumbraxSettings(bpy.types.PropertyGroup):
    """What the model takes beyond the scene itself, kept with the scene."""
    iterations: IntProperty(name="Iterations", description="The model's iteration count",
                            default=64, min=0)
    ground: FloatVectorProperty(
        name="Ground reflection", subtype="COLOR", size=3, min=0.0, max=1.0,
        default=(1.0, 1.0, 1.0),
        description="What rays below the horizon that hit nothing see: the sky times this "
                    "(white: the world all round, as Blender renders it)")
    emission_scale: FloatProperty(
        name="Emission scale", default=400.0, min=0.0,
        description="Factor on every emission, the world's colour and the lights' radiance")
    texture_detail: textureDetailProperty()
    triangle_budget: triangleBudgetProperty()
    seed: IntProperty(name="Seed", default=1, min=0,
                      description="The seeded mode's seed (penumbrax --seed)")
    threads: IntProperty(name="Threads", default=0, min=0, max=1024,
                         description="Threads to render on (0: every hardware thread)")


class EXPORT_SCENE_OT_penumbrax(bpy.types.Operator, ExportHelper):
    """Export the scene as a Penumbrax model"""
    bl_idname = "export_scene.penumbrax"
    bl_label = "Export Penumbrax model"
    bl_options = {"PRESET"}

    filename_ext = ".txt"
    filter_glob: StringProperty(default="*.txt", options={"HIDDEN"})
    iterations: IntProperty(name="Iterations", description="The model's iteration count",
                            default=64, min=0)
    ground: FloatVectorProperty(
        name="Ground reflection", subtype="COLOR", size=3, min=0.0, max=1.0,
        default=(1.0, 1.0, 1.0),
        description="What rays below the horizon that hit nothing see: the sky times this")
    emission_scale: FloatProperty(
        name="Emission scale", default=400.0, min=0.0,
        description="Factor on every emission, the world's colour and the lights' radiance")
    texture_detail: textureDetailProperty()
    triangle_budget: triangleBudgetProperty()

    def execute(self, context):
        try:
            triangles, notes = model.exportModel(context, self.filepath, self.iterations,
                                                 tuple(self.ground), self.emission_scale,
                                                 self.texture_detail, self.triangle_budget)
        except model.ExportError as error:
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        reportNotes(self, notes)
        self.report({"INFO"}, "Exported %d triangles to %s" % (triangles, self.filepath))
        return {"FINISHED"}


def menuExport(self, context):
    self.layout.operator(EXPORT_SCENE_OT_penumbrax.bl_idname, text="Penumbrax model (.txt)")


class PenumbraxPreferences(bpy.types.AddonPreferences):
    bl_idname = __package__
    program: StringProperty(name="penumbrax", subtype="FILE_PATH", default="",
                            description="The penumbrax program (empty: the one on the PATH)")

    def draw(self, context):
        self.layout.prop(self, "program")


class RENDER_PT_penumbrax(bpy.types.Panel):
    bl_label = "Penumbrax"
    bl_space_type = "PROPERTIES"
    bl_region_type = "WINDOW"
    bl_context = "render"

    def draw(self, context):
        settings = context.scene.penumbrax
        layout = self.layout
        layout.use_property_split = True
        layout.prop(settings, "iterations")
        layout.prop(settings, "seed")
        layout.prop(settings, "threads")
        layout.prop(settings, "ground", text="Ground")
        layout.prop(settings, "emission_scale", text="Emission")
        layout.prop(settings, "texture_detail")
        layout.prop(settings, "triangle_budget")
        layout.operator("render.penumbrax", icon="RENDER_STILL")


classes = (PenumbraxSettings, EXPORT_SCENE_OT_penumbrax, PenumbraxPreferences,
           render.RENDER_OT_penumbrax, RENDER_PT_penumbrax)


def register():
    for cls in classes:
        bpy.utils.register_class(cls)
    bpy.types.Scene.penumbrax = bpy.props.PointerProperty(type=PenumbraxSettings)
    bpy.types.TOPBAR_MT_file_export.append(menuExport)


def unregister():
    bpy.types.TOPBAR_MT_file_export.remove(menuExport)
    del bpy.types.Scene.penumbrax
    for cls in reversed(classes):
        bpy.utils.unregister_class(cls)
