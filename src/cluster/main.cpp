// penumbrax-mpi --seed N [--threads T] [-hdri] modelFilePathName, started on every process of
// an MPI job (mpirun, srun): renders the model as penumbrax --seed N does, its tiles dealt out
// among the processes, and saves the same image next to it after passes 1, 2, 4, 8, ... and the
// last. Rank 0 alone prints and saves.
#include <cstdio>
#include <new>
#include <string>

#include "cluster/cluster.h"
#include "core/about.h"
#include "core/failure.h"
#include "driver/model_load.h"
#include "driver/options.h"

namespace {

constexpr const char* HELP_MESSAGE =
    "\n  %s - %s\n\n"
    "usage:\n"
    "  mpirun -n P penumbrax-mpi --seed N [--threads T] [-hdri] modelFilePathName\n"
    "  srun penumbrax-mpi --seed N [--threads T] [-hdri] modelFilePathName\n"
    "\n"
    "Renders the model as penumbrax --seed N does, with the image's tiles dealt\n"
    "out among the processes of the job, and saves the same image. Every process\n"
    "reads the model, so it must be on storage they all see. The model format is\n"
    "in the help text of penumbrax.\n"
    "\n"
    "%s"
    "Here --seed is required, --time-limit is not taken, and --threads defaults\n"
    "to each machine's hardware threads shared among the job's processes on it\n"
    "(at most the cores a process is bound to).\n";
constexpr const char* SEED_REQUIRED =
    "penumbrax-mpi renders with --seed N only (see --help)";
// Which pass ends the time would differ from rank to rank.
constexpr const char* NO_TIME_LIMIT =
    "penumbrax-mpi takes no --time-limit: its ranks must end on the same pass";

struct Run {
  ClusterJob job;
  std::string outputPath;
  Model model;
  ClusterRenderer* renderer = nullptr;

  ~Run() {
    ClusterRendererDestruct(renderer);
    if (model.scene != nullptr) ModelDestruct(model);
  }
};

// What the code alone cannot say (the file, the place in it, the system's reason), for standard
// error.
void printDetail(const FailureContext& failure) {
  if (!failure.detail.empty()) std::fprintf(stderr, "penumbrax-mpi: %s\n", failure.detail.c_str());
}

void renderJob(FailureContext& failure, const Options& options, Run& run) {
  RenderPlan plan = options.plan;
  if (!options.isThreadsChosen) {
    plan.threads = ClusterDefaultThreads(run.job, plan.threads);
  }
  if (run.job.rank == 0) {
    std::printf(BANNER_MESSAGE, TITLE, URL);
    std::fflush(stdout);  // the interrupt handler writes around the stream's buffer
  }
  ClusterInstallInterruptHandlers(run.job);

  // Rank 0 alone saves, so it alone checks the output.
  ClusterInStep(failure, run.job, [&] {
    run.model = ModelLoadAsAsked(options, run.outputPath, failure, run.job.rank == 0);
  });
  run.renderer = ClusterRendererCreate(failure, run.job, run.model.iterations, run.model.camera,
                                       *run.model.scene, *run.model.image, plan);
  ClusterRendererRun(failure, *run.renderer, run.outputPath);
  if (run.job.rank == 0) std::printf("\nfinished\n");
}

}  // namespace

int main(int argumentCount, char** arguments) {
  FailureContext failure;
  Run run;
  run.job = ClusterStart(argumentCount, arguments);
  const bool isReporting = run.job.rank == 0;
  int code = 0;
  try {
    Options options = OptionsParse(argumentCount, arguments);
    if (options.problem.empty() && !options.isHelp && !options.plan.isSeeded) {
      options.problem = SEED_REQUIRED;
    }
    if (options.problem.empty() && !options.isHelp && options.plan.timeLimit >= 0.0) {
      options.problem = NO_TIME_LIMIT;
    }
    // Every rank has the same arguments, so each comes to the same answer here.
    if (!options.problem.empty()) {
      if (isReporting) std::printf(FAILURE_MESSAGE, options.problem.c_str());
      ClusterFinish();
      return 1;
    }
    if (options.isHelp) {
      if (isReporting) std::printf(HELP_MESSAGE, TITLE, URL, OptionsHelp().c_str());
      ClusterFinish();
      return 0;
    }
    renderJob(failure, options, run);
    ClusterRendererDestruct(run.renderer);
    run.renderer = nullptr;
    ModelDestruct(run.model);
    ClusterFinish();
    return 0;
  } catch (const Failure& raised) {
    code = raised.code;
  } catch (const std::bad_alloc&) {
    code = ERROR_ALLOCATION;
  }
  if (run.job.isFailureShared) {
    // Every rank failed here together: rank 0 says so once, the rank whose failure it is gives
    // the detail, and the job ends in order.
    if (isReporting) std::printf(FAILURE_MESSAGE, FailureMessage(code));
    std::fflush(stdout);
    if (run.job.rank == run.job.failedRank) printDetail(failure);
    ClusterRendererDestruct(run.renderer);
    run.renderer = nullptr;
    ClusterFinish();
    return 1;
  }
  // This rank alone failed (a save on rank 0): it says so, and the whole job ends with it.
  std::printf(FAILURE_MESSAGE, FailureMessage(code));
  std::fflush(stdout);
  printDetail(failure);
  ClusterRendererDestruct(run.renderer);
  run.renderer = nullptr;
  ClusterAbort(1);
}
