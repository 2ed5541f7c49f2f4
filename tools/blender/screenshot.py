# Takes the documentation's screenshot of Blender with the Penumbrax panel after a render from
# it (docs/blender-panel.png), in a real window: tools/blender/screenshot.sh runs it under Xvfb.
# It renders through the operator's interactive path (progress, then the image editor).
import sys
import time

import bpy

zipPath, penumbrax, shot = sys.argv[sys.argv.index("--") + 1:][:3]
bpy.ops.preferences.addon_install(filepath=zipPath, overwrite=True)
bpy.ops.preferences.addon_enable(module="penumbrax")
bpy.context.preferences.addons["penumbrax"].preferences.program = penumbrax
state = {"step": 0, "started": time.time()}


def area(screen, kind):
    return next(a for a in screen.areas if a.type == kind)


def step():
    window = bpy.context.window_manager.windows[0]
    screen = window.screen
    try:
        if state["step"] == 0:
            area(screen, "PROPERTIES").spaces.active.context = "RENDER"
            area(screen, "VIEW_3D").type = "IMAGE_EDITOR"
            scene = bpy.context.scene
            scene.render.resolution_x, scene.render.resolution_y = 320, 240
            scene.penumbrax.iterations = 64
            with bpy.context.temp_override(window=window, screen=screen):
                print("render:", bpy.ops.render.penumbrax("INVOKE_DEFAULT"))
        elif state["step"] == 1:
            if "Penumbrax" not in bpy.data.images and time.time() - state["started"] < 120:
                return 0.5
            editor = area(screen, "IMAGE_EDITOR")
            properties = area(screen, "PROPERTIES")
            with bpy.context.temp_override(window=window, screen=screen, area=editor,
                                           region=editor.regions[-1]):
                bpy.ops.image.view_zoom_ratio(ratio=2.0)
            region = next(r for r in properties.regions if r.type == "WINDOW")
            with bpy.context.temp_override(window=window, screen=screen, area=properties,
                                           region=region):
                for _ in range(3):
                    bpy.ops.view2d.scroll_down(deltax=0, deltay=0, page=True)
        elif state["step"] == 2:
            with bpy.context.temp_override(window=window, screen=screen):
                bpy.ops.screen.screenshot(filepath=shot)
            print("wrote", shot)
            bpy.ops.wm.quit_blender()
            return None
    except Exception:
        import traceback
        traceback.print_exc()
        bpy.ops.wm.quit_blender()
        return None
    state["step"] += 1
    return 1.0


bpy.app.timers.register(step, first_interval=2.0)
