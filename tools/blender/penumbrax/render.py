# The render operator: exports the scene to a temporary model, runs penumbrax on it in the
# seeded mode and shows the OpenEXR it saves, divided by the emission scale (Blender's units). With a window it runs beside Blender (Esc ends the
# run with an interrupt, which keeps the last save); in the background it waits for the end.

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading

import bpy
import numpy as np

from . import model

IMAGE_NAME = "Penumbrax"
PROGRESS = re.compile(rb"iteration: (\d+)")


def findProgram(context):
    """The penumbrax set in the preferences, else the one on the PATH; None when neither runs."""
    addon = context.preferences.addons.get(__package__)
    path = bpy.path.abspath(addon.preferences.program) if addon and addon.preferences.program \
        else ""
    if path:
        return path if os.path.isfile(path) and os.access(path, os.X_OK) else None
    return shutil.which("penumbrax")


class Run:
    """One penumbrax process and what its standard output has said so far."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.iteration = 0
        self.output = b""
        self.errors = b""
        self.readers = [threading.Thread(target=self.readOutput, daemon=True),
                        threading.Thread(target=self.readErrors, daemon=True)]
        for reader in self.readers:
            reader.start()

    def readOutput(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            self.output = (self.output + chunk)[-4096:]
            found = PROGRESS.findall(self.output)
            if found:
                self.iteration = int(found[-1])

    def readErrors(self):
        self.errors = self.process.stderr.read()

    def finish(self):
        status = self.process.wait()
        for reader in self.readers:
            reader.join()
        self.process.stdout.close()
        self.process.stderr.close()
        return status

    def failure(self):
        """The run's own words for its failure: its standard error, else its last output line."""
        text = self.errors.decode(errors="replace").strip()
        if not text:
            lines = self.output.decode(errors="replace").replace("\r", "\n").strip().splitlines()
            text = lines[-1] if lines else ""
        return text.replace("***", "").strip() or "no reason given"


def showImage(context, path, emissionScale):
    """Shows the saved image as "Penumbrax" in the image editors, in Blender's units: the export
    multiplied every radiance by the emission scale, so the pixels are divided by it here and
    compare with Blender's own renders."""
    loaded = bpy.data.images.load(path, check_existing=False)
    try:
        width, height = loaded.size
        pixels = np.empty(width * height * 4, dtype=np.float32)
        loaded.pixels.foreach_get(pixels)
    finally:
        bpy.data.images.remove(loaded)
    if emissionScale > 0:
        pixels.reshape(-1, 4)[:, :3] /= emissionScale
    image = bpy.data.images.get(IMAGE_NAME)
    if image is None:
        image = bpy.data.images.new(IMAGE_NAME, width, height, float_buffer=True)
    elif tuple(image.size) != (width, height):
        image.scale(width, height)
    image.pixels.foreach_set(pixels)
    image.update()
    screen = context.screen
    if screen is not None:
        for area in screen.areas:
            if area.type == "IMAGE_EDITOR":
                area.spaces.active.image = image
                area.tag_redraw()
    return image


class RENDER_OT_penumbrax(bpy.types.Operator):
    """Render the scene with Penumbrax and show the result in the image editor"""
    bl_idname = "render.penumbrax"
    bl_label = "Render with Penumbrax"

    def start(self, context):
        settings = context.scene.penumbrax
        program = findProgram(context)
        if program is None:
            self.report({"ERROR"}, "penumbrax is neither on the PATH nor set (runnable) in the "
                                   "add-on's preferences")
            return False
        self.directory = tempfile.mkdtemp(prefix="penumbrax-", dir=bpy.app.tempdir or None)
        modelPath = os.path.join(self.directory, "scene.txt")
        self.imagePath = os.path.join(self.directory, "scene.exr")
        try:
            triangles, notes = model.exportModel(context, modelPath, settings.iterations,
                                                 tuple(settings.ground), settings.emission_scale,
                                                 settings.texture_detail, settings.triangle_budget)
        except model.ExportError as error:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.report({"ERROR"}, str(error))
            return False
        for line in notes:
            self.report({"WARNING"}, line)
        threads = settings.threads or os.cpu_count() or 1
        self.iterations = settings.iterations
        self.emissionScale = settings.emission_scale
        self.run = Run([program, "--seed", str(settings.seed), "--threads", str(threads),
                        "--output", self.imagePath, modelPath])
        return True

    def end(self, context, cancelled):
        try:
            return self.reportEnd(context, cancelled, self.run.finish())
        finally:
            # The image is in Blender's memory now; the model may be large.
            shutil.rmtree(self.directory, ignore_errors=True)

    def reportEnd(self, context, cancelled, status):
        if cancelled or status == 0:
            if os.path.exists(self.imagePath):
                showImage(context, self.imagePath, self.emissionScale)
                self.report({"INFO"}, ("Penumbrax stopped after iteration %d; the image holds "
                                       "its last save" if cancelled else
                                       "Penumbrax rendered %d iterations")
                            % self.run.iteration)
            else:
                self.report({"WARNING"}, "Penumbrax stopped before its first save")
            return {"CANCELLED"} if cancelled else {"FINISHED"}
        self.report({"ERROR"}, "penumbrax failed: %s" % self.run.failure())
        return {"CANCELLED"}

    def execute(self, context):
        if not self.start(context):
            return {"CANCELLED"}
        return self.end(context, False)

    def invoke(self, context, event):
        if context.window is None:
            return self.execute(context)
        if not self.start(context):
            return {"CANCELLED"}
        manager = context.window_manager
        self.timer = manager.event_timer_add(0.25, window=context.window)
        manager.progress_begin(0, max(self.iterations, 1))
        manager.modal_handler_add(self)
        return {"RUNNING_MODAL"}

    def modal(self, context, event):
        cancelled = event.type == "ESC"
        if cancelled:
            self.run.process.send_signal(signal.SIGINT)
        elif event.type != "TIMER":
            return {"PASS_THROUGH"}
        elif self.run.process.poll() is None:
            context.window_manager.progress_update(self.run.iteration)
            context.workspace.status_text_set(
                "Penumbrax: iteration %d of %d (Esc stops, keeping the last save)"
                % (self.run.iteration, self.iterations))
            return {"RUNNING_MODAL"}
        manager = context.window_manager
        manager.event_timer_remove(self.timer)
        manager.progress_end()
        context.workspace.status_text_set(None)
        return self.end(context, cancelled)
