// penumbrax-import [options] input.mesh output.txt: converts a mesh into a Penumbrax model.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/failure.h"
#include "platform/platform_save.h"
#include "platform/platform_signals.h"
#include "import.h"
#include "import_isolated.h"

namespace {

// Prints the failure as one line on stderr and returns 1, so a catch block in main can return the
// result as the exit status. An empty subject drops its own colon too: the line reads
// "penumbrax-import: reason", not "penumbrax-import: : reason".
int failed(const ImportFailure& failure) {
  if (failure.subject.empty()) {
    std::fprintf(stderr, "penumbrax-import: %s\n", failure.reason.c_str());
  } else {
    std::fprintf(stderr, "penumbrax-import: %s: %s\n", failure.subject.c_str(),
                 failure.reason.c_str());
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C and the other ending signals remove an unfinished output and say so.
  PlatformInstallSignalLine("penumbrax-import: interrupted\n");
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Declared outside the try so that the handler for standard exceptions can still name the input.
  // It stays empty until the arguments are parsed, and failed() then leaves the subject out.
  std::string inputPath;
  try {
    const ImportCommand command = ImportArgumentsParse(arguments);
    // Help ends the run with status 0 before any path is checked, so it needs no valid input or
    // output.
    if (command.help) {
      std::fputs(IMPORT_USAGE.c_str(), stdout);
      return 0;
    }
    inputPath = command.inputPath;
    ImportCheckPaths(command.inputPath, command.outputPath);
    // Before the reading, which may take long, what the save would find.
    PlatformSave check;
    if (!PlatformSaveCheck(command.outputPath, check)) {
      throw ImportFailure{command.outputPath,
                          std::string("cannot ") + check.failedAction + ": " + check.reason};
    }
    const ImportModel model = ImportConvertIsolated(command.inputPath, command.options);
    for (const std::string& warning : model.report.warnings) {
      std::fprintf(stderr, "penumbrax-import: %s: %s\n", command.inputPath.c_str(),
                   warning.c_str());
    }
    // Needs the report, so it can't run before the conversion; it stands ahead of ImportWrite so
    // that an exception from it leaves the writing undone.
    ImportCheckSources(command.outputPath, model.report);
    ImportWrite(command.outputPath, model);
    // A model written to standard output (/dev/stdout, to a pipe) is followed by nothing else.
    std::FILE* out = PlatformIsSameFile(command.outputPath, "/dev/stdout") ? stderr : stdout;
    const ImportReport& report = model.report;
    std::fprintf(out, "up axis: %s, turned to the renderer's +y\n", report.upAxis.c_str());
    std::fputs(report.mirrored ? "x negated, so the picture shows the mesh as right-handed tools do\n"
                               : "x kept: the picture shows a right-handed mesh mirrored\n",
               out);
    // The new extent is worked out here as extent times scale: an extent of 50 with a scale of
    // 0.02 is shown as now 1.
    std::fprintf(out, "scale: %s (the mesh's largest extent was %s, now %s)\n",
                 ImportReportNumberText(report.scale).c_str(),
                 ImportReportNumberText(report.extent).c_str(),
                 ImportReportNumberText(report.extent * report.scale).c_str());
    if (!report.camera.empty()) {
      std::fprintf(out, "camera: the file's camera '%s'\n", report.camera.c_str());
    }
    // Depends on the option, not on the count, so a file without lights still gets a line with
    // zeros.
    if (command.options.fileLights) {
      std::fprintf(out, "lights: %lld of the file's, as %lld emitting triangles\n",
                   static_cast<long long>(report.lights),
                   static_cast<long long>(report.lightTriangles));
    }
    std::fprintf(out, "%s: %zu triangle%s\n", command.outputPath.c_str(), model.triangles.size(),
                 model.triangles.size() == 1 ? "" : "s");
    return 0;
  } catch (const ImportFailure& failure) {
    return failed(failure);
  } catch (const std::exception& error) {  // from the standard library: still one line
    // Looks at the exception being handled, so it must be called inside this catch block.
    const bool isAllocation = FailureCodeOfCurrentException() == ERROR_ALLOCATION;
    return failed({inputPath, isAllocation ? "out of memory" : error.what()});
  }
}
