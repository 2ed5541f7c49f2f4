// penumbrax [options] [-hdri] modelFilePathName: renders the model progressively and saves the
// mean image next to it (or where --output says) after passes 1, 2, 4, 8, ... and the last.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/about.h"
#include "core/failure.h"
#include "driver/model_load.h"
#include "driver/options.h"
#include "geometry/random.h"
#include "platform/platform_signals.h"
#include "platform/platform_terminal.h"
#include "render/render.h"

namespace {

constexpr const char* LINE = "----------------------------------------------------------------------\n";
constexpr const char* DESCRIPTION = "Penumbrax is a minimal global illumination renderer.";
constexpr const char* USAGE =
    "usage:\n"
    "  penumbrax [-hdri] modelFilePathName\n"
    "\n"
    "The model text file format is:\n"
    "  #Penumbrax\n"
    "\n"
    "  iterations\n"
    "\n"
    "  imagewidth imageheight\n"
    "  viewposition viewdirection viewangle\n"
    "\n"
    "  skyemission groundreflection\n"
    "\n"
    "  vertex0 vertex1 vertex2 reflectivity emitivity\n"
    "  vertex0 vertex1 vertex2 reflectivity emitivity\n"
    "  ...\n"
    "\n"
    "- where iterations and image values are integers, viewangle is a real,\n"
    "and all other values are three parenthised reals. The file must end\n"
    "with a newline. E.g.:\n";
constexpr const char* EXAMPLE =
    "  #Penumbrax\n"
    "\n"
    "  100\n"
    "\n"
    "  200 150\n"
    "  (0 0.75 -2) (0 0 1) 45\n"
    "\n"
    "  (3626 5572 5802) (0.1 0.09 0.07)\n"
    "\n"
    "  (0 0 0) (0 1 0) (1 1 0)  (0.7 0.7 0.7) (0 0 0)\n"
    "\n";
constexpr const char* HELP_MESSAGE = "\n%s  %s\n\n  %s\n  %s\n\n  %s\n%s\n%s\n\n%s%s";

struct Run {
  Random random{};
  std::string outputPath;
  LoadedRun model;

  // A failed run ends at once; releasing what it holds on the way keeps leak checkers quiet.
  ~Run() {
    if (model.scene != nullptr) ModelDestruct(model);
  }
};

// Seeds the generator, derives the output path and loads the model.
void readModel(FailureContext& failure, const Options& options, Run& run) {
  run.random = RandomCreate();
  run.model = ModelLoadAsAsked(options, run.outputPath, failure);
}

}  // namespace

int main(int argumentCount, char** arguments) {
  FailureContext failure;
  try {
    const Options options = OptionsParse(argumentCount, arguments);
    if (!options.problem.empty()) {
      std::printf(FAILURE_MESSAGE, options.problem.c_str());
      return 1;
    }
    if (options.isHelp) {
      std::printf(HELP_MESSAGE, LINE, TITLE, AUTHOR, URL, DATE, LINE, DESCRIPTION, USAGE, EXAMPLE);
      std::printf("\n%s", OptionsHelp().c_str());
      return 0;
    }
    if (options.isVersion) {
      std::fputs(OptionsVersion().c_str(), stdout);
      return 0;
    }
    std::printf(BANNER_MESSAGE, TITLE, URL);
    std::fflush(stdout);  // the interrupt handler writes around the stream's buffer
    PlatformInstallInterruptHandler();

    Run run;
    readModel(failure, options, run);
    RenderPlan plan = options.plan;
    plan.isProgressShown = PlatformIsTerminal(stderr);
    plan.threads = run.model.threads;
    plan.hasSnapshot = run.model.hasSnapshotRoom;
    plan.heaps = run.model.heaps;
    RenderProgressively(failure, run.model.iterations, run.model.camera, *run.model.scene,
                        run.random, run.outputPath, *run.model.image, plan);
    std::printf("\nfinished\n");

    ModelDestruct(run.model);  // the index, emitters, triangles, scene, then pixels and image
    return 0;
  } catch (const Failure& raised) {
    std::printf(FAILURE_MESSAGE, FailureMessage(raised.code));
    std::fflush(stdout);
    if (!failure.detail.empty()) std::fprintf(stderr, "penumbrax: %s\n", failure.detail.c_str());
  } catch (...) {
    std::printf(FAILURE_MESSAGE, FailureMessage(FailureCodeOfCurrentException()));
  }
  return 1;
}
