// penumbrax-mpi --seed N [--threads T] [-hdri] modelFilePathName, started on every process of
// an MPI job (mpirun, srun): renders the model as penumbrax --seed N does, its tiles dealt out
// among the processes, and saves the same image next to it after passes 1, 2, 4, 8, ... and the
// last. Rank 0 alone prints and saves.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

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
  LoadedRun model;
  ClusterRenderer* renderer = nullptr;

  ~Run() {
    ClusterRendererDestruct(renderer);
    if (model.scene != nullptr) ModelDestruct(model);
  }
};

// What the code alone cannot say (the file, the place in it, the system's reason), for standard
// error.
void printDetail(const std::string& detail) {
  if (!detail.empty()) std::fprintf(stderr, "penumbrax-mpi: %s\n", detail.c_str());
}

// Every rank knows the ranks differ: rank 0 says so once, and the job ends in order.
int endUnlike(Run& run, const ClusterDifference& difference) {
  if (run.job.rank == 0) {
    std::printf(FAILURE_MESSAGE, difference.message.c_str());
    std::fflush(stdout);
    printDetail(difference.detail);
  }
  if (run.model.scene != nullptr) ModelDestruct(run.model);
  ClusterFinish();
  return 1;
}

// Renders, unless the ranks would render different images (copies of the model that differ, or
// other options on some ranks): then nothing is rendered and every rank gets the same answer.
ClusterDifference renderJob(FailureContext& failure, const Options& options, Run& run) {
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
  // Before any rank sizes a buffer for what the others send: a rank that read another image
  // size would overflow it.
  ClusterDifference difference = ClusterCompareImageKeys(
      ClusterImageKeyOf(plan.seed, plan.sampler, run.model.iterations, run.model.camera,
                        *run.model.scene, *run.model.image));
  if (!difference.message.empty()) return difference;
  run.renderer = ClusterRendererCreate(failure, run.job, run.model.iterations, run.model.camera,
                                       *run.model.scene, *run.model.image, plan);
  ClusterRendererRun(failure, *run.renderer, run.outputPath);
  if (run.job.rank == 0) std::printf("\nfinished\n");
  return difference;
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
    const bool isText = options.isHelp || options.isVersion;  // nothing to render
    if (options.problem.empty() && !isText && !options.plan.isSeeded) {
      options.problem = SEED_REQUIRED;
    }
    if (options.problem.empty() && !isText && options.plan.timeLimit >= 0.0) {
      options.problem = NO_TIME_LIMIT;
    }
    // The ranks' command lines may differ (a launch of several parts): the lowest-numbered rank
    // with a bad one says why, and a help text asked for on some ranks only is a difference.
    int problemRank = -1;
    if (ClusterAgree(options.problem.empty() ? 0 : 1, problemRank) != 0) {
      if (run.job.rank == problemRank) std::printf(FAILURE_MESSAGE, options.problem.c_str());
      ClusterFinish();
      return 1;
    }
    // --version is a text of its own as the help text is, and counts as one among the ranks.
    const uint64_t isHelp = isText ? 1 : 0;
    std::vector<uint64_t> everyRank;
    const std::vector<int> unlike = ClusterRanksUnlike(&isHelp, 1, everyRank);
    if (!unlike.empty()) {
      const int first = unlike.front();
      const std::string asked =
          everyRank[static_cast<size_t>(first)] != 0 ? "asked for, not" : "not asked for, but";
      const std::string detail = "rank " + std::to_string(first) +
                                 " differs from rank 0 in the help text (" + asked + " on rank 0)";
      return endUnlike(run, {ClusterUnlikeMessage(unlike), detail});
    }
    if (options.isVersion) {
      if (isReporting) std::fputs((OptionsVersion() + ClusterMpiVersion()).c_str(), stdout);
      ClusterFinish();
      return 0;
    }
    if (options.isHelp) {
      if (isReporting) std::printf(HELP_MESSAGE, TITLE, URL, OptionsHelp().c_str());
      ClusterFinish();
      return 0;
    }
    const ClusterDifference difference = renderJob(failure, options, run);
    if (!difference.message.empty()) return endUnlike(run, difference);
    ClusterRendererDestruct(run.renderer);
    run.renderer = nullptr;
    ModelDestruct(run.model);
    ClusterFinish();
    return 0;
  } catch (...) {
    code = FailureCodeOfCurrentException();
  }
  if (run.job.isFailureShared) {
    // Every rank failed here together: rank 0 says so once, the rank whose failure it is gives
    // the detail, and the job ends in order.
    if (isReporting) std::printf(FAILURE_MESSAGE, FailureMessage(code));
    std::fflush(stdout);
    if (run.job.rank == run.job.failedRank) printDetail(failure.detail);
    ClusterRendererDestruct(run.renderer);
    run.renderer = nullptr;
    ClusterFinish();
    return 1;
  }
  // This rank alone failed (a save on rank 0): it says so, and the whole job ends with it.
  std::printf(FAILURE_MESSAGE, FailureMessage(code));
  std::fflush(stdout);
  printDetail(failure.detail);
  ClusterRendererDestruct(run.renderer);
  run.renderer = nullptr;
  ClusterAbort(1);
}
