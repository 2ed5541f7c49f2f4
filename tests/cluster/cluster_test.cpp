// penumbrax-mpi run by the MPI launcher on 1, 2 and 4 processes of this machine: the same bytes
// and the same standard output as penumbrax --seed, failures said once, interrupts and a dying
// rank leaving the last complete save.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/about.h"
#include "support/test_process.h"
#include "support/test_support.h"

namespace {

constexpr uint64_t SEED = 20261222;

// The launcher and its flags.
std::vector<std::string> launcher() {
  std::vector<std::string> words{PENUMBRAX_MPIEXEC};
  std::istringstream flags(PENUMBRAX_MPIEXEC_FLAGS);
  for (std::string flag; flags >> flag;) words.push_back(flag);
  return words;
}

// n processes of penumbrax-mpi with the arguments, for the launcher.
std::vector<std::string> processes(int ranks, const std::vector<std::string>& arguments) {
  std::vector<std::string> words{PENUMBRAX_MPIEXEC_NUMPROC_FLAG, std::to_string(ranks),
                                 std::filesystem::absolute(PENUMBRAX_MPI_BINARY).string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

std::vector<std::string> jobCommand(int ranks, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = launcher();
  const std::vector<std::string> job = processes(ranks, arguments);
  words.insert(words.end(), job.begin(), job.end());
  return words;
}

// One part of a launch of several: its ranks start in a directory of their own, with arguments
// of their own, as on machines that see different copies of the files.
struct JobPart {
  int ranks;
  std::string directory;
  std::vector<std::string> arguments;
};

std::vector<std::string> partsCommand(const std::vector<JobPart>& parts) {
  std::vector<std::string> words = launcher();
  for (const JobPart& part : parts) {
    if (words.size() > launcher().size()) words.push_back(":");
    words.insert(words.end(), {"-wdir", part.directory});
    const std::vector<std::string> ranks = processes(part.ranks, part.arguments);
    words.insert(words.end(), ranks.begin(), ranks.end());
  }
  return words;
}

struct Rendered {
  TestRunResult run;
  std::string image;  // "" when none was saved
  std::vector<std::string> files;
};

// Runs the command (words after "model.txt"'s directory is made) on the model in a scratch
// directory and collects what it printed and left.
Rendered renderIn(const std::string& model, const std::vector<std::string>& words, bool isHdri) {
  const std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/model.txt", model);
  Rendered rendered{TestRunCommand(words, directory), {}, {}};
  const std::string output = directory + (isHdri ? "/model.txt.rgbe" : "/model.txt.ppm");
  if (TestFileExists(output)) rendered.image = TestReadFile(output);
  rendered.files = TestListDirectory(directory);
  std::sort(rendered.files.begin(), rendered.files.end());
  std::filesystem::remove_all(directory);
  return rendered;
}

// With sampler, "--sampler" and it as well.
std::vector<std::string> seeded(int threads, bool isHdri, const char* sampler = nullptr) {
  std::vector<std::string> arguments{"--seed", std::to_string(SEED), "--threads",
                                     std::to_string(threads)};
  if (sampler != nullptr) arguments.insert(arguments.end(), {"--sampler", sampler});
  if (isHdri) arguments.push_back("-hdri");
  arguments.push_back("model.txt");
  return arguments;
}

Rendered renderAlone(const std::string& model, int threads, bool isHdri,
                     const char* sampler = nullptr) {
  std::vector<std::string> words{TestPenumbraxPath()};
  const std::vector<std::string> arguments = seeded(threads, isHdri, sampler);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return renderIn(model, words, isHdri);
}

std::string banner() { return std::string("\n  ") + TITLE + " - " + URL + "\n\n"; }
std::string failureLine(const std::string& message) {
  return "\n*** execution failed:  " + message + "\n";
}

}  // namespace

// Image sizes with more ranks than a row of tiles, and an image of one pixel, where some ranks
// have no tile at all; five passes save after 1, 2, 4 and 5.
TEST(ClusterRender, SameBytesAndLinesAsOneProcessForAnyRanksAndThreads) {
  const struct {
    const char* scene;
    int iterations, width, height;
    bool isHdri;
    int ranks, threads;
  } cases[] = {
      {"cornell.txt", 5, 37, 23, false, 1, 1}, {"cornell.txt", 5, 37, 23, false, 2, 1},
      {"cornell.txt", 5, 37, 23, false, 4, 1}, {"cornell.txt", 5, 37, 23, false, 2, 3},
      {"cornell.txt", 5, 37, 23, false, 4, 2}, {"sky.txt", 5, 37, 23, true, 2, 2},
      {"sky.txt", 5, 37, 23, true, 4, 1},      {"example.txt", 5, 37, 23, true, 1, 3},
      {"example.txt", 5, 37, 23, false, 4, 3}, {"cornell.txt", 3, 1, 1, false, 4, 1},
      {"cornell.txt", 2, 40, 3, true, 4, 2},   {"cornell.txt", 0, 5, 4, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " " + std::to_string(c.width) + " x " +
                 std::to_string(c.height) + (c.isHdri ? " RGBE" : " PPM") + " on " +
                 std::to_string(c.ranks) + " ranks of " + std::to_string(c.threads) + " threads");
    const std::string model = TestResizedScene(c.scene, c.iterations, c.width, c.height);
    const Rendered alone = renderAlone(model, 1, c.isHdri);
    ASSERT_EQ(alone.run.status, 0);
    const Rendered job =
        renderIn(model, jobCommand(c.ranks, seeded(c.threads, c.isHdri)), c.isHdri);
    EXPECT_EQ(job.run.status, 0);
    EXPECT_EQ(job.run.output, alone.run.output);
    EXPECT_TRUE(job.image == alone.image);
    EXPECT_EQ(job.image.empty(), c.iterations == 0);
    EXPECT_EQ(job.files, alone.files);
  }
}

// Sobol' draws depend on the seed, the pass and the pixel alone, as the streams do.
TEST(ClusterRender, SobolDrawsGiveTheSameBytesAsOneProcess) {
  const struct {
    bool isHdri;
    int ranks, threads;
  } cases[] = {{false, 1, 2}, {true, 2, 1}, {false, 4, 2}};
  const std::string model = TestResizedScene("cornell.txt", 5, 37, 23);
  const Rendered alone = renderAlone(model, 1, false, "sobol");
  const Rendered aloneHdri = renderAlone(model, 3, true, "sobol");
  ASSERT_EQ(alone.run.status, 0);
  EXPECT_FALSE(alone.image == renderAlone(model, 1, false).image);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ranks) + " ranks of " + std::to_string(c.threads) + " threads" +
                 (c.isHdri ? ", RGBE" : ""));
    const Rendered job =
        renderIn(model, jobCommand(c.ranks, seeded(c.threads, c.isHdri, "sobol")), c.isHdri);
    const Rendered& expected = c.isHdri ? aloneHdri : alone;
    EXPECT_EQ(job.run.status, 0);
    EXPECT_EQ(job.run.output, expected.run.output);
    EXPECT_TRUE(job.image == expected.image);
  }
}

// The model's count and size replaced, the image saved where --output says in the form its
// extension names.
TEST(ClusterRender, OverridesAndOutputAsOneProcess) {
  const std::string model = TestResizedScene("cornell.txt", 9, 30, 20);
  for (const char* output : {"picture.hdr", "picture.ppm"}) {
    SCOPED_TRACE(output);
    const std::vector<std::string> arguments = {"--seed", "5", "--iterations", "3", "--size",
                                                "21x13", "--output", output, "model.txt"};
    std::vector<std::string> alone{TestPenumbraxPath()};
    alone.insert(alone.end(), arguments.begin(), arguments.end());
    std::string images[2];
    TestRunResult runs[2];
    const std::vector<std::string> commands[2] = {alone, jobCommand(3, arguments)};
    for (int at = 0; at < 2; ++at) {
      const std::string directory = TestTemporaryDirectory();
      TestWriteFile(directory + "/model.txt", model);
      runs[at] = TestRunCommand(commands[at], directory);
      EXPECT_EQ(runs[at].status, 0);
      if (TestFileExists(directory + "/" + output)) images[at] = TestReadFile(directory + "/" + output);
      std::filesystem::remove_all(directory);
    }
    EXPECT_FALSE(images[0].empty());
    EXPECT_TRUE(images[1] == images[0]);
    EXPECT_EQ(runs[1].output, runs[0].output);
  }
}

// Denoised saves: rank 0 gathers the features with the sums and saves the bytes one process does.
TEST(ClusterRender, DenoisedAsOneProcess) {
  const std::string model = TestResizedScene("cornell.txt", 5, 37, 23);
  for (const bool isHdri : {false, true}) {
    std::vector<std::string> arguments = seeded(2, isHdri);
    arguments.insert(arguments.begin(), "--denoise");
    std::vector<std::string> alone{TestPenumbraxPath()};
    alone.insert(alone.end(), arguments.begin(), arguments.end());
    const Rendered reference = renderIn(model, alone, isHdri);
    ASSERT_EQ(reference.run.status, 0);
    EXPECT_FALSE(reference.image == renderAlone(model, 2, isHdri).image);  // it is denoised
    for (const int ranks : {1, 2, 4}) {
      SCOPED_TRACE(std::to_string(ranks) + " ranks" + (isHdri ? ", RGBE" : ", PPM"));
      const Rendered job = renderIn(model, jobCommand(ranks, arguments), isHdri);
      EXPECT_EQ(job.run.status, 0);
      EXPECT_EQ(job.run.output, reference.run.output);
      EXPECT_TRUE(job.image == reference.image);
    }
  }
}

TEST(ClusterRender, HelpIsPrintedOnceWithStatusZero) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"--help"}, {"--seed", "1", "-?"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Rendered job = renderIn(TestResizedScene("cornell.txt", 1, 4, 3),
                                  jobCommand(3, arguments), false);
    EXPECT_EQ(job.run.status, 0);
    EXPECT_EQ(job.run.output.rfind(banner() + "usage:\n", 0), 0u) << job.run.output;
    const std::string usage = "  mpirun -n P penumbrax-mpi --seed N";
    const size_t at = job.run.output.find(usage);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(job.run.output.find(usage, at + 1), std::string::npos);
    EXPECT_EQ(job.files, std::vector<std::string>{"model.txt"});
  }
}

// The version once, with the MPI library's name after the renderer's optional parts; and an
// option after the model path refused before anything is read, as penumbrax refuses it.
TEST(ClusterRender, VersionIsPrintedOnceAndOptionsAfterTheModelAreRefused) {
  const std::string model = TestResizedScene("cornell.txt", 1, 4, 3);
  const Rendered version = renderIn(model, jobCommand(3, {"--version"}), false);
  EXPECT_EQ(version.run.status, 0);
  const std::string own = TestRunPenumbrax({"--version"}).output;
  ASSERT_EQ(version.run.output.substr(0, own.size()), own);
  const std::string rest = version.run.output.substr(own.size());
  EXPECT_EQ(rest.rfind("MPI: ", 0), 0u) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_EQ(version.files, std::vector<std::string>{"model.txt"});

  const Rendered late = renderIn(model, jobCommand(2, {"--seed", "1", "model.txt", "--size", "2x2"}), false);
  EXPECT_EQ(late.run.status, 1);
  EXPECT_EQ(late.run.output, failureLine("--size must come before the model path"));
  EXPECT_EQ(late.files, std::vector<std::string>{"model.txt"});
}

// Every rank meets the same fault while loading, or only rank 0 while saving; either way the
// line comes once and the job ends with status 1.
TEST(ClusterFailure, SaidOnceAndTheJobEndsWithStatusOne) {
  const std::string model = TestResizedScene("cornell.txt", 3, 6, 4);
  const struct {
    std::string model;
    std::vector<std::string> arguments;
    bool isOutputADirectory;
    std::string output;
  } cases[] = {
      {model, {"--seed", "1", "missing.txt"}, false, banner() + failureLine("file error")},
      {"#Penumbra\n1\n", {"--seed", "1", "model.txt"}, false,
       banner() + failureLine("unrecognised model format")},
      {"#Penumbrax\n1\n3 2\n(0 0 0) (0 0 1) 45\n(1 1 1) (0.5 0.5 ", {"--seed", "1", "model.txt"},
       false, banner() + failureLine("truncated model file")},
      {model, {"model.txt"}, false,
       failureLine("penumbrax-mpi renders with --seed N only (see --help)")},
      {model, {"--threads", "2", "model.txt"}, false,
       failureLine("penumbrax-mpi renders with --seed N only (see --help)")},
      {model, {"--seed", "1", "--time-limit", "5", "model.txt"}, false,
       failureLine("penumbrax-mpi takes no --time-limit: its ranks must end on the same pass")},
      {model, {"--seed", "1", "--threads", "0", "model.txt"}, false,
       failureLine("--threads takes a number of threads from 1 to 1024, not \"0\"")},
      {model, {"--sampler", "sobol", "model.txt"}, false,
       failureLine("--sampler sobol needs --seed N: without a seed the image is the single "
                   "stream's, drawn in its one order")},
      {model, {"--seed", "1", "--sampler", "owen", "model.txt"}, false,
       failureLine("--sampler takes random or sobol, not \"owen\"")},
      // The save after the first pass cannot replace a directory.
      {model, {"--seed", "1", "model.txt"}, true,
       banner() + "\riteration: 1" + failureLine("file error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) +
                 (c.isOutputADirectory ? ", the output a directory" : ""));
    const std::string directory = TestTemporaryDirectory();
    TestWriteFile(directory + "/model.txt", c.model);
    if (c.isOutputADirectory) std::filesystem::create_directory(directory + "/model.txt.ppm");
    const TestRunResult run = TestRunCommand(jobCommand(3, c.arguments), directory);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, c.output);
    std::vector<std::string> files = TestListDirectory(directory);
    std::sort(files.begin(), files.end());
    const std::vector<std::string> left =
        c.isOutputADirectory ? std::vector<std::string>{"model.txt", "model.txt.ppm"}
                             : std::vector<std::string>{"model.txt"};
    EXPECT_EQ(files, left);
    std::filesystem::remove_all(directory);
  }
}

// The ranks may see different files (storage that is not shared, or changing): rank 0 and the
// others start in directories of their own. The job says the lowest-numbered rank's fault once.
TEST(ClusterFailure, MetByOnlySomeRanksIsSaidOnceForTheJob) {
  const std::string good = TestResizedScene("cornell.txt", 2, 6, 4);
  const std::string truncated = "#Penumbrax\n1\n3 2\n(0 0 0) (0 0 1) 45\n(1 1 1) (0.5 0.5 ";
  const std::string none;  // no model file at all
  const struct {
    std::string rankZero, others, message;
  } cases[] = {{good, none, "file error"},
               {good, truncated, "truncated model file"},
               {truncated, good, "truncated model file"},
               {none, "#Penumbra\n", "file error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("expecting " + c.message);
    const std::string rankZero = TestTemporaryDirectory();
    const std::string others = TestTemporaryDirectory();
    if (!c.rankZero.empty()) TestWriteFile(rankZero + "/model.txt", c.rankZero);
    if (!c.others.empty()) TestWriteFile(others + "/model.txt", c.others);
    // One job of two parts: rank 0 in its directory, ranks 1 and 2 in theirs.
    const std::vector<std::string> arguments{"--seed", "1", "model.txt"};
    const TestRunResult run =
        TestRunCommand(partsCommand({{1, rankZero, arguments}, {2, others, arguments}}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, banner() + failureLine(c.message));
    // The rank whose failure it is names what went wrong, once.
    const size_t detail = run.errors.find("penumbrax-mpi: ");
    EXPECT_NE(detail, std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find("penumbrax-mpi: ", detail + 1), std::string::npos) << run.errors;
    EXPECT_FALSE(TestFileExists(rankZero + "/model.txt.ppm"));
    EXPECT_FALSE(TestFileExists(others + "/model.txt.ppm"));
    std::filesystem::remove_all(rankZero);
    std::filesystem::remove_all(others);
  }
}

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Machines that see different copies of the model, or parts of a launch given other options: a
// rank that would render another image than rank 0 ends the job before anything is rendered,
// the line naming every such rank and standard error saying what differs. What changes no byte
// (the threads, the directory, the model's spacing) still renders the image of one process.
TEST(ClusterDifference, RanksThatWouldRenderAnotherImageEndTheJobNamingThem) {
  const std::string model = TestResizedScene("cornell.txt", 2, 6, 4);
  const std::string wider = TestResizedScene("cornell.txt", 2, 8, 4);
  const std::string longer = TestResizedScene("cornell.txt", 3, 6, 4);
  const std::string otherColours = replaced(model, "(0.66 0.08 0.06)", "(0.08 0.66 0.06)");
  const std::string respaced = replaced(replaced(model, "  (", " ("), "0.75 ", "0.750 ") + "\n";
  const std::string seed = std::to_string(SEED);
  const std::vector<std::string> plain{"--seed", seed, "model.txt"};
  const auto with = [&](const std::vector<std::string>& options) {
    std::vector<std::string> arguments{"--seed", seed};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("model.txt");
    return arguments;
  };
  struct Rank {
    std::string model;
    std::vector<std::string> arguments;
  };
  const std::string unlike = " another model or options than rank 0: every rank must render the "
                             "same image";
  const struct {
    const char* what;
    std::vector<Rank> ranks;  // each rank a part of its own, in a directory of its own
    std::string line;         // "": the job renders
    std::string detail;
    bool isBeforeBanner;  // found in the command lines
  } cases[] = {
      {"image size", {{model, plain}, {wider, plain}}, "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in the image size (8 x 4, not 6 x 4)", false},
      {"iteration count", {{model, plain}, {longer, plain}, {longer, plain}},
       "penumbrax-mpi ranks 1 and 2 have" + unlike,
       "rank 1 differs from rank 0 in the iteration count (3, not 2)", false},
      {"colours alone", {{model, plain}, {model, plain}, {model, plain}, {otherColours, plain}},
       "penumbrax-mpi rank 3 has" + unlike,
       "rank 3 differs from rank 0 in the model's camera, sky or triangles", false},
      {"several at once", {{model, plain}, {model, plain}, {wider, {"--seed", "7", "model.txt"}}},
       "penumbrax-mpi rank 2 has" + unlike,
       "rank 2 differs from rank 0 in the seed (7, not " + seed + ") and the image size (8 x 4, "
       "not 6 x 4)", false},
      {"--size", {{model, plain}, {model, with({"--size", "5x4"})}, {model, with({"--size", "5x4"})},
        {model, with({"--size", "5x4"})}},
       "penumbrax-mpi ranks 1 to 3 have" + unlike,
       "rank 1 differs from rank 0 in the image size (5 x 4, not 6 x 4)", false},
      {"--iterations", {{model, plain}, {model, with({"--iterations", "1"})}, {model, plain},
        {model, with({"--iterations", "1"})}},
       "penumbrax-mpi ranks 1 and 3 have" + unlike,
       "rank 1 differs from rank 0 in the iteration count (1, not 2)", false},
      {"-hdri", {{model, plain}, {model, with({"-hdri"})}}, "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in the output form (RGBE with -hdri, not PPM)", false},
      {"--output", {{model, with({"--output", "picture.hdr"})}, {model, plain}},
       "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in the output form (PPM, not RGBE)", false},
      {"--sampler", {{model, plain}, {model, with({"--sampler", "sobol"})}},
       "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in the sampler (sobol, not random)", false},
      {"--denoise", {{model, with({"--denoise"})}, {model, plain}, {model, with({"--denoise"})}},
       "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in --denoise (not asked for, but on rank 0)", false},
      {"no --seed", {{model, plain}, {model, {"model.txt"}}},
       "penumbrax-mpi renders with --seed N only (see --help)", "", true},
      {"--help on rank 1", {{model, plain}, {model, {"--help"}}},
       "penumbrax-mpi rank 1 has" + unlike,
       "rank 1 differs from rank 0 in the help text (asked for, not on rank 0)", true},
      {"--help on rank 0", {{model, {"--help"}}, {model, plain}, {model, plain}},
       "penumbrax-mpi ranks 1 and 2 have" + unlike,
       "rank 1 differs from rank 0 in the help text (not asked for, but on rank 0)", true},
      {"--threads", {{model, with({"--threads", "1"})}, {model, with({"--threads", "3"})},
        {model, with({"--threads", "2"})}}, "", "", false},
      {"equal copies", {{model, plain}, {model, plain}, {model, plain}, {model, plain}}, "", "",
       false},
      {"other spacing, the same values", {{model, plain}, {respaced, plain}}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> directories;
    std::vector<JobPart> parts;
    for (const Rank& rank : c.ranks) {
      directories.push_back(TestTemporaryDirectory());
      TestWriteFile(directories.back() + "/model.txt", rank.model);
      parts.push_back({1, directories.back(), rank.arguments});
    }
    const TestRunResult run = TestRunCommand(partsCommand(parts));
    if (c.line.empty()) {
      std::vector<std::string> alone{TestPenumbraxPath()};
      alone.insert(alone.end(), c.ranks[0].arguments.begin(), c.ranks[0].arguments.end());
      const Rendered expected = renderIn(c.ranks[0].model, alone, false);
      EXPECT_EQ(run.status, 0) << run.errors;
      EXPECT_EQ(run.output, expected.run.output);
      ASSERT_TRUE(TestFileExists(directories[0] + "/model.txt.ppm"));
      EXPECT_TRUE(TestReadFile(directories[0] + "/model.txt.ppm") == expected.image);
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output, (c.isBeforeBanner ? "" : banner()) + failureLine(c.line));
      if (!c.detail.empty()) {
        const std::string detail = "penumbrax-mpi: " + c.detail + "\n";
        const size_t at = run.errors.find(detail);
        EXPECT_NE(at, std::string::npos) << run.errors;
        EXPECT_EQ(run.errors.find("penumbrax-mpi: ", at + 1), std::string::npos) << run.errors;
      }
      for (const std::string& directory : directories) {
        EXPECT_EQ(TestListDirectory(directory), std::vector<std::string>{"model.txt"});
      }
    }
    for (const std::string& directory : directories) std::filesystem::remove_all(directory);
  }
}

#ifdef __linux__

namespace {

// The processes whose parent is the launcher: the ranks, on one machine.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return children;
  while (const dirent* entry = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...: the name may hold blanks, so read after its closing bracket.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parentPid = 0;
    if (rest >> state >> parentPid && parentPid == parent) children.push_back(pid);
  }
  closedir(processes);
  std::sort(children.begin(), children.end());
  return children;
}

// The rank the launcher gave the process, from its environment (Open MPI's or MPICH's variable).
int rankOf(pid_t pid) {
  std::ifstream environment("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(environment, entry, '\0');) {
    for (const std::string name : {"OMPI_COMM_WORLD_RANK=", "PMI_RANK="}) {
      if (entry.rfind(name, 0) == 0) return std::atoi(entry.c_str() + name.size());
    }
  }
  return -1;
}

}  // namespace

// How a job is stopped: Ctrl-C or a kill reaching the launcher, an interrupt reaching every rank
// (as srun passes Ctrl-C on), or a rank that dies. The launcher decides the job's status (mpirun
// reports 1 for a job it had to end), so the test looks at what the job printed and left.
TEST(ClusterInterrupt, EndsTheJobKeepingTheLastCompleteSave) {
  enum Stop { LAUNCHER_INTERRUPTED, LAUNCHER_TERMINATED, EVERY_RANK_INTERRUPTED, RANK_KILLED };
  const struct {
    Stop stop;
    int ranks;
  } cases[] = {{LAUNCHER_INTERRUPTED, 2}, {LAUNCHER_INTERRUPTED, 4}, {LAUNCHER_TERMINATED, 4},
               {EVERY_RANK_INTERRUPTED, 4}, {RANK_KILLED, 4}};
  const std::string model = TestResizedScene("cornell.txt", 2000, 160, 120);
  for (const auto& c : cases) {
    SCOPED_TRACE("stop " + std::to_string(c.stop) + " on " + std::to_string(c.ranks) + " ranks");
    const std::string directory = TestTemporaryDirectory();
    TestWriteFile(directory + "/model.txt", model);
    Launch launch;
    launch.workingDirectory = directory;
    Child child = TestSpawnCommand(jobCommand(c.ranks, seeded(1, false)), launch);
    // The line of pass 9 follows the save after pass 8.
    ASSERT_TRUE(TestReceiveUntil(child, "\riteration: 9")) << child.received;
    std::vector<pid_t> ranks(static_cast<size_t>(c.ranks), 0);  // by rank
    for (const pid_t pid : childrenOf(child.pid)) {
      const int rank = rankOf(pid);
      ASSERT_TRUE(rank >= 0 && rank < c.ranks) << "process " << pid;
      ranks[static_cast<size_t>(rank)] = pid;
    }
    ASSERT_EQ(std::count(ranks.begin(), ranks.end(), 0), 0);
    switch (c.stop) {
      case LAUNCHER_INTERRUPTED: kill(child.pid, SIGINT); break;
      case LAUNCHER_TERMINATED: kill(child.pid, SIGTERM); break;
      case EVERY_RANK_INTERRUPTED:
        // Rank 0 first: once another rank has ended, mpirun may stop passing on output.
        kill(ranks[0], SIGINT);
        EXPECT_TRUE(TestReceiveUntil(child, "\ninterrupted\n"));
        for (size_t rank = 1; rank < ranks.size(); ++rank) kill(ranks[rank], SIGINT);
        break;
      case RANK_KILLED: kill(ranks.back(), SIGKILL); break;
    }
    const TestRunResult run = TestFinish(child);
    const std::string& output = run.output;
    // When a rank dies, mpirun may stop passing on output before rank 0 has said anything.
    const size_t interrupted = output.rfind("\ninterrupted\n");
    if (c.stop != RANK_KILLED || interrupted != std::string::npos) {
      EXPECT_EQ(output.size() - interrupted, 13u) << output;
      EXPECT_EQ(output.find("\ninterrupted\n"), interrupted);
    }
    EXPECT_EQ(output.find("finished"), std::string::npos);
    EXPECT_EQ(output.find("failed"), std::string::npos);
    std::vector<std::string> files = TestListDirectory(directory);
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files, (std::vector<std::string>{"model.txt", "model.txt.ppm"}));

    // The image is one of the saves at 8, 16, ... up to the last pass begun.
    const std::string image = TestReadFile(directory + "/model.txt.ppm");
    const int lastPass = std::atoi(output.c_str() + output.rfind("\riteration: ") + 12);
    bool isASave = false;
    for (int save = 8; save <= lastPass && !isASave; save *= 2) {
      isASave = renderAlone(TestResizedScene("cornell.txt", save, 160, 120), 4, false).image ==
                image;
    }
    EXPECT_TRUE(isASave) << "after pass " << lastPass;
    std::filesystem::remove_all(directory);
  }
}

#endif  // __linux__
