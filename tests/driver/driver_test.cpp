// The built program end to end: command line, standard output, the files it saves, and what is
// left on disk after failures and interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/about.h"
#include "core/failure.h"
#include "support/test_model.h"
#include "image/image_exr.h"
#include "image/image_png.h"
#include "scene/spatial_index_leaf_wide.h"
#include "support/test_process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

namespace fs = std::filesystem;

// ---- what the program prints, written out as its users read it

const std::string RULE = std::string(70, '-') + "\n";
const std::string DESCRIPTION_TEXT = "Penumbrax is a minimal global illumination renderer.";
const std::string USAGE_TEXT =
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
const std::string EXAMPLE_TEXT =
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

const std::string OPTIONS_TEXT =
    "\n"
    "Options, before the model path:\n"
    "  --output PATH        save the image to PATH instead of beside the model, in\n"
    "                       the form its extension names: .ppm, .png (8-bit,\n"
    "                       tone-mapped), .rgbe or .hdr (Radiance RGBE), .exr\n"
    "                       (32-bit float OpenEXR); .png and .exr only where the\n"
    "                       program was built with libpng and OpenEXR\n"
    "  --iterations N       render N iterations instead of the model's count\n"
    "  --size WIDTHxHEIGHT  render at this size instead of the model's (each\n"
    "                       1 to 4000)\n"
    "  --time-limit SECONDS stop after the iteration that ends past SECONDS of\n"
    "                       rendering, and save it as the last one\n"
    "  --threads N          render on N threads (default: every hardware thread);\n"
    "                       the image is the same on any number of them\n"
    "  --seed N             draw every pixel's every iteration from its own random\n"
    "                       stream, seeded from N (0 to 2^64 - 1): scales to all\n"
    "                       cores and gives the same image on any number of\n"
    "                       threads, but a different estimate from the default\n"
    "                       single stream\n"
    "  --denoise            save the mean denoised: filtered, guided by what the\n"
    "                       camera rays hit first (colour, facing, distance) and\n"
    "                       by each pixel's noise\n"
    "  --sampler NAME       with --seed: random (the default) draws every sample\n"
    "                       independently; sobol spreads each pixel's samples\n"
    "                       evenly (scrambled Sobol'), for less noise in as many\n"
    "                       iterations\n"
    "  -hdri                save the unmapped form (RGBE beside the model)\n"
    "  --version            print the version and what this build can do, then end\n"
    "While standard error is a terminal, it shows the progress: iteration n of N,\n"
    "samples per second and the time left.\n";

// The help text as it always was, then the options after the example.
std::string helpText() {
  return "\n" + RULE + "  " + TITLE + "\n\n  " + AUTHOR + "\n  " + URL + "\n\n  " + DATE + "\n" +
         RULE + "\n" + DESCRIPTION_TEXT + "\n\n" + USAGE_TEXT + EXAMPLE_TEXT + OPTIONS_TEXT;
}

std::string banner() { return std::string("\n  ") + TITLE + " - " + URL + "\n\n"; }

std::string progress(int passes) {
  std::string lines;
  for (int pass = 1; pass <= passes; ++pass) lines += "\riteration: " + std::to_string(pass);
  return lines;
}

std::string failureLine(const std::string& message) {
  return "\n*** execution failed:  " + message + "\n";
}

std::string ppmHeader(int width, int height) {
  return std::string("P6\n# ") + URL + "\n\n" + std::to_string(width) + " " +
         std::to_string(height) + "\n255\n";
}

// ---- models

std::string sizeText(int width, int height) {
  return std::to_string(width) + " " + std::to_string(height);
}

std::string blackModel(int iterations, int width = 3, int height = 2) {
  return TestBlackModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, sizeText(width, height))
      .text();
}

std::string litModel(int iterations, int width, int height) {
  return TestLitModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, sizeText(width, height))
      .text();
}

// Every file below the directory, as sorted relative paths; a save's temporary shows up here.
std::vector<std::string> filesBelow(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), directory).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string scratchWithModel(const std::string& model, const std::string& name = "model.txt") {
  const std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/" + name, model);
  return directory;
}

// ---- help text and command line

TEST(DriverHelp, PrintsTheWholeHelpTextWithoutBanner) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-?"},
      {"--help"},
      {"-?", "model.txt"},
      {"--help", "-hdri", "model.txt"},
      {"-hdri"},  // names no model: the help says what is missing
      {"--threads", "2"},
      {"--seed", "1", "-hdri"},
      {"--threads", "2", "--help", "model.txt"},
      {"--seed", "3", "-?"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const std::string directory = scratchWithModel(blackModel(1));
    const TestRunResult result = TestRunPenumbrax(arguments, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, helpText());
    EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

TEST(DriverCommandLine, OnlyTheFirstArgumentsChooseModelAndOutputForm) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> filesAfter;  // besides the models
    bool isFailure;                        // "file error" instead of one pass and "finished"
  };
  const std::vector<Case> cases = {
      {{"model.txt"}, {"model.txt.ppm"}, false},
      {{"-hdri", "model.txt"}, {"model.txt.rgbe"}, false},
      {{"model.txt", "-hdri"}, {"model.txt.ppm"}, false},
      {{"model.txt", "other.txt", "-?"}, {"model.txt.ppm"}, false},
      {{"scenes/room.txt"}, {"scenes/room.txt.ppm"}, false},
      {{"-hdri", "scenes/room.txt", "model.txt"}, {"scenes/room.txt.rgbe"}, false},
      {{"-HDRI", "model.txt"}, {}, true},  // comparisons are case-sensitive
      {{"-hdri", "-?"}, {}, true},         // "-?" is the model path here
      {{"-hdri", "-hdri"}, {}, true},
      {{"missing.txt"}, {}, true},
      {{"-hdri", "missing.txt"}, {}, true},
      // Options come first; -hdri may come among them, and what follows the model is ignored.
      {{"--threads", "2", "model.txt"}, {"model.txt.ppm"}, false},
      {{"--seed", "5", "-hdri", "--threads", "3", "model.txt", "--bogus"}, {"model.txt.rgbe"}, false},
      {{"--threads", "1", "-hdri", "scenes/room.txt"}, {"scenes/room.txt.rgbe"}, false},
      // A list that does not start with an option is read as it always was.
      {{"-hdri", "--threads", "2", "model.txt"}, {}, true},  // "--threads" is the model path
      {{"model.txt", "--thread", "x"}, {"model.txt.ppm"}, false},  // no option: ignored
      {{"--threads=2", "model.txt"}, {}, true},
      // --output names the file; nothing is saved beside the model then.
      {{"--output", "picture.ppm", "model.txt"}, {"picture.ppm"}, false},
      {{"--output", "scenes/room.hdr", "-hdri", "model.txt"}, {"scenes/room.hdr"}, false},
      {{"--threads", "2", "--output", "model.txt.rgbe", "scenes/room.txt"}, {"model.txt.rgbe"}, false},
      {{"--output", "picture.ppm", "missing.txt"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = scratchWithModel(blackModel(1));
    fs::create_directory(directory + "/scenes");
    TestWriteFile(directory + "/scenes/room.txt", blackModel(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    if (c.isFailure) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.output, banner() + failureLine("file error"));
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, banner() + progress(1) + "\nfinished\n");
    }
    std::vector<std::string> expected = c.filesAfter;
    expected.push_back("model.txt");
    expected.push_back("scenes/room.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(directory), expected);
  }
}

// A new user's command lines: each ends in one clear line or renders as meant. The first line is
// the first that is not empty; a run that fails before reading anything prints that line alone.
// Standard error, where given, is exactly that line.
TEST(DriverCommandLine, NewUsersMistakesEndInOneClearLineOrWorkAsMeant) {
  const std::string versionLine = std::string(TITLE) + ", " + DATE;
  const std::string bannerLine = std::string("  ") + TITLE + " - " + URL;
  const auto early = [](const std::string& option) {
    return "*** execution failed:  " + option + " must come before the model path";
  };
  const auto noFile = [](const std::string& path, const std::string& note) {
    return "penumbrax: cannot open '" + path + "': No such file or directory" + note + "\n";
  };
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;
    std::vector<std::string> files;  // written, besides the models
    std::string errors = "-";        // "-": not looked at
  } cases[] = {
      // An option after the model path would be lost: nothing is read or written.
      {{"model.txt", "--iterations", "4", "--output", "x.png"}, 1, early("--iterations"), {}, ""},
      {{"model.txt", "--threads", "x"}, 1, early("--threads"), {}},
      {{"model.txt", "extra", "--seed", "3"}, 1, early("--seed"), {}},
      {{"-hdri", "model.txt", "--output", "x.hdr"}, 1, early("--output"), {}},
      {{"--threads", "2", "model.txt", "--size", "4x4"}, 1, early("--size"), {}},
      {{"--seed", "1", "model.txt", "--time-limit", "1"}, 1, early("--time-limit"), {}},
      {{"model.txt", "--version"}, 1, early("--version"), {}},
      // Words that are no option, and the program's first words, are ignored there as always.
      {{"model.txt", "extra", "words"}, 0, bannerLine, {"model.txt.ppm"}, ""},
      {{"model.txt", "-hdri"}, 0, bannerLine, {"model.txt.ppm"}},
      {{"model.txt", "--help"}, 0, bannerLine, {"model.txt.ppm"}},
      {{"model.txt", "-?", "--iterations=4"}, 0, bannerLine, {"model.txt.ppm"}},
      {{"--threads", "1", "model.txt", "--bogus", "4"}, 0, bannerLine, {"model.txt.ppm"}},
      // --version, first or among the options.
      {{"--version"}, 0, versionLine, {}, ""},
      {{"--threads", "2", "--version", "model.txt"}, 0, versionLine, {}},
      {{"--version", "--help"}, 0, versionLine, {}},
      // A misspelt option in first place is taken for the model: the reason names the nearest.
      {{"--iteration", "10"}, 1, bannerLine, {},
       noFile("--iteration", "; --iteration is not a known option (the nearest is --iterations)")},
      {{"--treads", "2", "model.txt"}, 1, bannerLine, {},
       noFile("--treads", "; --treads is not a known option (the nearest is --threads)")},
      {{"--iteratoins", "4", "model.txt"}, 1, bannerLine, {},
       noFile("--iteratoins", "; --iteratoins is not a known option (the nearest is --iterations)")},
      {{"--verison"}, 1, bannerLine, {},
       noFile("--verison", "; --verison is not a known option (the nearest is --version)")},
      {{"-hdri", "--threads", "2", "model.txt"}, 1, bannerLine, {},
       noFile("--threads", "; --threads is an option: options go before -hdri")},
      // Paths that are no option keep the plain reason, and a file named like one is a model.
      {{"-hdri", "-iteration"}, 1, bannerLine, {}, noFile("-iteration", "")},
      {{"--"}, 1, bannerLine, {}, noFile("--", "")},
      {{"missing.txt", "--iteration"}, 1, bannerLine, {}, noFile("missing.txt", "")},
      {{"--odd.txt"}, 0, bannerLine, {"--odd.txt.ppm"}, ""},
      // A mesh given to the renderer: penumbrax-import is named (the mesh tests below have more).
      {{"duck.dae"}, 1, bannerLine, {},
       "penumbrax: 'duck.dae' looks like a Collada mesh: penumbrax-import converts meshes into "
       "models\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = scratchWithModel(blackModel(1));
    TestWriteFile(directory + "/--odd.txt", blackModel(1));
    TestWriteFile(directory + "/duck.dae", "<?xml version=\"1.0\"?>\n<COLLADA>\n");
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, c.status);
    const size_t start = result.output.find_first_not_of('\n');
    const std::string firstLine =
        start == std::string::npos ? "" : result.output.substr(start, result.output.find('\n', start) - start);
    EXPECT_EQ(firstLine, c.firstLine);
    if (c.firstLine.rfind("*** ", 0) == 0) {
      EXPECT_EQ(result.output, "\n" + c.firstLine + "\n");
    }
    if (c.firstLine == bannerLine && c.status == 1) {
      EXPECT_EQ(result.output, banner() + failureLine(c.arguments[0] == "duck.dae"
                                                          ? "unrecognised model format"
                                                          : "file error"));
    }
    if (c.errors != "-") {
      EXPECT_EQ(result.errors, c.errors);
    }
    std::vector<std::string> expected = c.files;
    expected.push_back("--odd.txt");
    expected.push_back("duck.dae");
    expected.push_back("model.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(filesBelow(directory), expected);
  }
}

// The title and date, the home page, then what this build and processor offer.
TEST(DriverCommandLine, VersionNamesTheOptionalPartsOfTheBuild) {
  const TestRunResult result = TestRunPenumbrax({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  const std::string wide =
      !SpatialIndexLeafWideBuilt()       ? "not in this build"
      : SpatialIndexLeafWide8Available() ? "built, in use on this processor, eight at a time with AVX-512"
      : SpatialIndexLeafWideAvailable()  ? "built, in use on this processor"
                                         : "built, unused: this processor lacks AVX2";
  EXPECT_EQ(result.output,
            std::string(TITLE) + ", " + DATE + "\n" + URL + "\n" +
                "PNG output (libpng): " + (ImagePngIsAvailable() ? "yes" : "no") + "\n" +
                "OpenEXR output: " + (ImageExrIsAvailable() ? "yes" : "no") + "\n" +
                "wide leaf kernels (AVX2, four triangles at a time): " + wide + "\n");
}

// The manual pages describe every option of the help text (penumbrax-mpi's are penumbrax's).
TEST(DriverHelp, ManualPagesNameEveryOptionOfTheHelpText) {
  const std::string help = TestRunPenumbrax({"--help"}).output + "  --help\n  -?\n";
  for (const char* page : {"penumbrax.1", "penumbrax-mpi.1"}) {
    EXPECT_EQ(TestOptionsMissingFromManPage(help, page), std::vector<std::string>{}) << page;
  }
}

// A bad option is one failure line, before the banner, and the run ends there.
TEST(DriverCommandLine, BadOptionValuesFailWithOneLineSayingWhich) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--threads", "0", "model.txt"},
       "--threads takes a number of threads from 1 to 1024, not \"0\""},
      {{"--threads", "many", "model.txt"},
       "--threads takes a number of threads from 1 to 1024, not \"many\""},
      {{"--seed", "-1", "model.txt"},
       "--seed takes a whole number from 0 to 18446744073709551615 (or 0x and hexadecimal "
       "digits), not \"-1\""},
      {{"--seed"}, "--seed needs a value after it"},
      {{"--sampler", "sobol", "model.txt"},
       "--sampler sobol needs --seed N: without a seed the image is the single stream's, drawn "
       "in its one order"},
      {{"--threads", "2", "--sampler", "sobol", "--threads", "3", "model.txt"},
       "--sampler sobol needs --seed N: without a seed the image is the single stream's, drawn "
       "in its one order"},
      {{"--seed", "1", "--sampler", "Sobol", "model.txt"},
       "--sampler takes random or sobol, not \"Sobol\""},
      {{"--sampler", "halton", "--seed", "1", "model.txt"},
       "--sampler takes random or sobol, not \"halton\""},
      {{"--seed", "1", "--sampler"}, "--sampler needs a value after it"},
      {{"--threads", "2", "--frames", "3", "model.txt"},
       "unknown option \"--frames\" (see --help)"},
      {{"--iterations", "many", "model.txt"},
       "--iterations takes a whole number of iterations, not \"many\""},
      {{"--size", "640,480", "model.txt"},
       "--size takes a width and a height as WIDTHxHEIGHT (such as 640x480), not \"640,480\""},
      {{"--time-limit", "10m", "model.txt"},
       "--time-limit takes a number of seconds from 0 to 1000000000 (such as 600 or 1.5), not "
       "\"10m\""},
      {{"--output", "picture.jpg", "model.txt"},
       "--output takes a file name ending in .ppm, .png, .rgbe, .hdr or .exr, not "
       "\"picture.jpg\""},
      {{"--output", "picture.ppm", "-hdri", "model.txt"},
       "-hdri asks for an unmapped image, but --output \"picture.ppm\" names a tone-mapped one "
       "(use .rgbe, .hdr or .exr)"},
      {{"--output", "picture.png", "model.txt"},
       ImagePngIsAvailable() ? ""
                             : "this penumbrax was built without libpng, so it cannot write "
                               "\"picture.png\""},
      {{"--output", "picture.exr", "model.txt"},
       ImageExrIsAvailable() ? ""
                             : "this penumbrax was built without OpenEXR, so it cannot write "
                               "\"picture.exr\""},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) continue;  // a form this build writes
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = scratchWithModel(blackModel(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, failureLine(c.message));
    EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

// ---- render controls

// One thread, the one stream on several, and seeded tiles: the controls work with each.
const std::vector<std::vector<std::string>> PLANS = {
    {"--threads", "1"},
    {"--threads", "3"},
    {"--seed", "7", "--threads", "2"},
    {"--seed", "7", "--sampler", "sobol", "--threads", "2"}};

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST(DriverControls, IterationsAndSizeRenderAsTheModelWithThoseValuesWould) {
  for (const std::vector<std::string>& plan : PLANS) for (const bool isHdri : {false, true}) {
    SCOPED_TRACE(::testing::PrintToString(plan) + (isHdri ? " -hdri" : ""));
    const std::vector<std::string> form = isHdri ? std::vector<std::string>{"-hdri"}
                                                 : std::vector<std::string>{};
    const std::string expected = TestRenderBytes(litModel(3, 6, 4), joined(plan, form));
    const std::string overridden = TestRenderBytes(
        litModel(1, 9, 9), joined(joined(plan, {"--iterations", "3", "--size", "6x4"}), form));
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(overridden == expected) << "the overrides render another image";
  }
}

TEST(DriverControls, IterationsAndSizeAreLimitedAsTheModelsAre) {
  const struct {
    std::vector<std::string> arguments;
    int passes;
    std::string image;  // empty: none saved
  } cases[] = {
      {{"--iterations", "0", "model.txt"}, 0, ""},
      {{"--iterations", "-4", "model.txt"}, 0, ""},
      {{"--iterations", "2", "model.txt"}, 2, ppmHeader(3, 2) + std::string(18, '\0')},
      {{"--size", "-3x0", "model.txt"}, 1, ppmHeader(1, 1) + std::string(3, '\0')},
      {{"--size", "5000x2", "model.txt"}, 1, ppmHeader(4000, 2) + std::string(24000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = scratchWithModel(blackModel(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + progress(c.passes) + "\nfinished\n");
    if (c.image.empty()) {
      EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
    } else {
      EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == c.image);
    }
  }
}

// A model value that an option replaces is not used, so its limit is not named; the others are.
TEST(DriverControls, ReplacedModelValuesAreNotNamedAsClamped) {
  const std::string model = TestModel()
                                .with(&TestModel::iterations, "-5")
                                .with(&TestModel::size, "8000 3")
                                .text();
  const std::string width = "penumbrax: warning: model.txt:3:1: image width 8000 clamped to 4000\n";
  const std::string count = "penumbrax: warning: model.txt:2:1: iteration count -5 clamped to 0\n";
  const struct {
    std::vector<std::string> arguments;
    std::string errors;
  } cases[] = {
      {{"--threads", "1", "model.txt"}, count + width},
      {{"--iterations", "1", "model.txt"}, width},
      {{"--size", "3x2", "model.txt"}, count},
      {{"--iterations", "1", "--size", "3x2", "model.txt"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const TestRunResult result = TestRunPenumbrax(c.arguments, scratchWithModel(model));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, c.errors);
  }
}

// .hdr is the RGBE form under another name; .png and .exr begin with their formats' signatures
// (their content is read back in the image tests and, with other programs, in CI).
TEST(DriverControls, OutputFormsFollowTheExtension) {
  const std::string model = litModel(2, 6, 4);
  const std::string rgbe = TestRenderBytes(model, {"-hdri"});
  const struct {
    const char* name;
    bool isAvailable;
    std::string start;  // the file's first bytes
  } cases[] = {
      {"out.hdr", true, rgbe},
      {"OUT.RGBE", true, rgbe},
      {"out.ppm", true, TestRenderBytes(model, {})},
      {"out.png", ImagePngIsAvailable(), "\x89PNG\r\n\x1a\n"},
      {"out.exr", ImageExrIsAvailable(), std::string("\x76\x2f\x31\x01", 4)},
  };
  for (const auto& c : cases) {
    if (!c.isAvailable) continue;
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(model);
    const TestRunResult result = TestRunPenumbrax({"--output", c.name, "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + progress(2) + "\nfinished\n");
    std::vector<std::string> files{c.name, "model.txt"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(filesBelow(directory), files);
    const std::string bytes = TestReadFile(directory + "/" + c.name);
    EXPECT_EQ(bytes.substr(0, c.start.size()), c.start);
  }
}

// How many passes a finished run announced, -1 when its output is not that of a finished run.
int finishedPasses(const TestRunResult& result) {
  const std::string end = "\nfinished\n";
  if (result.status != 0 || result.output.size() < banner().size() + end.size() ||
      result.output.compare(result.output.size() - end.size(), end.size(), end) != 0) {
    return -1;
  }
  const std::string lines =
      result.output.substr(banner().size(), result.output.size() - banner().size() - end.size());
  const int passes = static_cast<int>(std::count(lines.begin(), lines.end(), '\r'));
  return banner() + progress(passes) + end == result.output ? passes : -1;
}

// The pass that reaches the limit is the last: it is saved as a run of that many iterations
// saves its last one. With several threads the pass in progress may be one the limit finds
// already begun on some tile, so one more than the pass printed last may follow.
TEST(DriverControls, TimeLimitEndsWithThePassThatReachesItSavedAsTheLast) {
  const struct {
    const char* seconds;
    int iterations;
  } limits[] = {{"0", 50}, {"0.3", 1000000}, {"1000", 3}};
  for (const std::vector<std::string>& plan : PLANS) for (const auto& limit : limits) {
    SCOPED_TRACE(::testing::PrintToString(plan) + ", seconds " + limit.seconds);
    const std::string directory = scratchWithModel(litModel(1, 24, 16));
    const TestRunResult result = TestRunPenumbrax(
        joined(plan, {"--iterations", std::to_string(limit.iterations), "--time-limit",
                      limit.seconds, "model.txt"}),
        directory);
    const int passes = finishedPasses(result);
    ASSERT_GE(passes, 1) << result.output;
    if (std::string(limit.seconds) == "0" && plan[1] == "1") {
      EXPECT_EQ(passes, 1);
    }
    if (std::string(limit.seconds) == "1000") {
      EXPECT_EQ(passes, 3);
    }
    EXPECT_LT(passes, limit.iterations + 1);
    EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") ==
                TestRenderBytes(litModel(passes, 24, 16), plan))
        << "not the image of " << passes << " iterations";
  }
}

// ---- failures during loading

TEST(DriverFailure, LoadingFaultsPrintTheirMessageAndSaveNothing) {
  const std::string head = blackModel(1).substr(0, blackModel(1).find("45") + 2);
  struct Case {
    const char* name;
    std::string model;  // empty: model.txt is a directory
    const char* message;
    const char* errors;  // the line on standard error, after "penumbrax: "
  };
  const std::vector<Case> cases = {
      {"wrong magic", TestModel().with(&TestModel::magic, "#penumbrax").text(),
       "unrecognised model format", "'model.txt' does not begin with #Penumbrax"},
      {"ends after the view angle", head, "truncated model file",
       "model.txt:4:17: the file ends right after a real, which needs a line break after it"},
      {"square brackets", head + "\n(0 0 0) (0 0 0)\n[0 0 0] (0 1 0) (1 1 0) (1 1 1) (0 0 0)\n",
       "invalid model syntax", "model.txt:6:1: expected '(' to begin a vector, found '[0'"},
      {"not a number", head + "\n(0 0 0) (0 0 0)\n(0 0 0) (0 1 0) (1 1 0) (1 nan 1) (0 0 0)\n",
       "invalid model syntax", "model.txt:6:28: 'nan' is not a finite real at single precision"},
#ifndef _WIN32
      {"a directory", "", "I/O read error", "cannot read 'model.txt': Is a directory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestTemporaryDirectory();
    if (c.model.empty()) {
      fs::create_directory(directory + "/model.txt");
    } else {
      TestWriteFile(directory + "/model.txt", c.model);
    }
    const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + failureLine(c.message));
    EXPECT_EQ(result.errors, std::string("penumbrax: ") + c.errors + "\n");
    EXPECT_FALSE(TestFileExists(directory + "/model.txt.ppm"));
  }
}

// A mesh given in place of a model: the failure line is the usual syntax one, and one more line says
// which format it looks like and what converts it.
TEST(DriverFailure, MeshFilesAreRecognisedAndTheImporterNamed) {
  std::string binaryStl(80, 'x');
  binaryStl += std::string("\x01\0\0\0", 4) + std::string(50, '\0');
  const struct {
    const char* name;
    std::string content;
    const char* format;  // nullptr: no mesh
  } cases[] = {
      {"shape.obj", "# exported\n\nmtllib shape.mtl\nv 0 0 0\nf 1 2 3\n", "an OBJ"},
      {"shape.ply", "ply\nformat ascii 1.0\n", "a PLY"},
      {"shape.stl", "solid shape\nfacet normal 0 0 1\n", "an STL"},
      {"binary.stl", binaryStl, "a binary STL"},
      {"scene.gltf", "{\n  \"asset\": {\"version\": \"2.0\"}\n}\n", "a glTF"},
      {"scene.json", "  {\"scenes\": [], \"asset\": {}}", "a glTF"},
      {"scene.glb", std::string("glTF\x02\0\0\0", 8), "a binary glTF (GLB)"},
      {"notes.txt", "velvet and satin\n", nullptr},
      {"solidly.txt", "solidly written\n", nullptr},
      // Known by the name alone: every mesh format Assimp reads, without regard to case.
      {"duck.dae", "<?xml version=\"1.0\"?>\n<COLLADA>\n", "a Collada"},
      {"truck.FBX", std::string("Kaydara FBX Binary  \0", 21), "an FBX"},
      {"suzanne.blend", "BLENDER-v293", "a Blender"},
      {"box.3ds", std::string("\x4d\x4d\x10\0\0\0", 6), "a 3DS"},
      {"wuson.x", "xof 0302txt 0064\n", "a DirectX (.x)"},
      {"wuson.ac", "AC3Db\n", "an AC3D"},
      {"faerie.md2", "IDP2", "a Quake II (MD2)"},
      {"box.lwo", "FORM", "a LightWave (LWO)"},
      {"model.ms3d", "MS3D000000", "a MilkShape 3D"},
      {"cube.off", "OFF\n8 6 0\n", "an OFF"},
      {"house.ifc", "ISO-10303-21;\n", "an IFC"},
      {"plan.dxf", "0\nSECTION\n", "a DXF"},
      {"scene.gltf", "not json", "a glTF"},
      {"robot.mesh.xml", "<mesh>", "an Ogre XML"},
      {"walk.bvh", "HIERARCHY\n", nullptr},  // motion alone, no mesh
      {"notes.dae.txt", "velvet\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(c.content, c.name);
    const TestRunResult result = TestRunPenumbrax({c.name}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + failureLine("unrecognised model format"));
    const std::string name = std::string("'") + c.name + "'";
    EXPECT_EQ(result.errors,
              c.format != nullptr
                  ? "penumbrax: " + name + " looks like " + c.format +
                        " mesh: penumbrax-import converts meshes into models\n"
                  : "penumbrax: " + name + " does not begin with #Penumbrax\n");
  }
}

TEST(DriverFailure, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string directory = TestTemporaryDirectory();
  const TestRunResult result = TestRunPenumbrax({"missing.txt"}, directory);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, banner() + failureLine("file error"));
  EXPECT_EQ(result.errors, "penumbrax: cannot open 'missing.txt': No such file or directory\n");
}

// An output that resolves to the model, under any spelling or through any link, is refused
// before anything renders, and the model keeps its bytes.
TEST(DriverFailure, AnOutputThatIsTheModelIsRefusedBeforeRendering) {
  struct Case {
    const char* name;
    const char* model;                                       // its name in the scratch directory
    std::vector<std::pair<std::string, std::string>> links;  // symbolic: name, target text
    const char* hardLink;                                    // nullptr: none
    std::vector<std::string> arguments;
    const char* output;  // as the program names it on standard error
  };
  const std::vector<Case> cases = {
      {"the model's own name as --output", "scene.ppm", {}, nullptr,
       {"--output", "scene.ppm", "scene.ppm"}, "scene.ppm"},
      {"a ./ spelling of it", "scene.ppm", {}, nullptr,
       {"--output", "./scene.ppm", "scene.ppm"}, "./scene.ppm"},
      {"a ../ spelling of it", "scene.ppm", {}, nullptr,
       {"--output", "sub/../scene.ppm", "scene.ppm"}, "sub/../scene.ppm"},
#ifndef _WIN32
      {"a link to the model", "model.txt", {{"out.ppm", "model.txt"}}, nullptr,
       {"--output", "out.ppm", "model.txt"}, "out.ppm"},
      {"a link to a link to the model", "model.txt",
       {{"out.ppm", "sub/hop"}, {"sub/hop", "../model.txt"}}, nullptr,
       {"--output", "out.ppm", "model.txt"}, "out.ppm"},
      {"the output beside the model a link to it", "model.txt",
       {{"model.txt.ppm", "model.txt"}}, nullptr, {"model.txt"}, "model.txt.ppm"},
      {"the -hdri output beside the model a link to it", "model.txt",
       {{"model.txt.rgbe", "model.txt"}}, nullptr, {"-hdri", "model.txt"}, "model.txt.rgbe"},
      {"the output beside the model a hard link to it", "model.txt", {}, "model.txt.ppm",
       {"model.txt"}, "model.txt.ppm"},
      {"a hard link to it as --output", "model.txt", {}, "sub/copy.hdr",
       {"--output", "sub/copy.hdr", "model.txt"}, "sub/copy.hdr"},
#endif
  };
  const std::string model = litModel(2, 8, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(model, c.model);
    fs::create_directory(directory + "/sub");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, directory + "/" + link);
    if (c.hardLink != nullptr) {
      fs::create_hard_link(directory + "/" + c.model, directory + "/" + c.hardLink);
    }
    const std::vector<std::string> before = filesBelow(directory);
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + failureLine("file error"));
    EXPECT_EQ(result.errors, std::string("penumbrax: cannot save to '") + c.output +
                                 "': it is the model '" + c.arguments.back() +
                                 "' itself, which the image would replace\n");
    EXPECT_TRUE(TestReadFile(directory + "/" + c.model) == model) << "the model changed";
    EXPECT_EQ(filesBelow(directory), before);
  }
  // Nothing renders, so nothing would be saved: the run goes on as before.
  const std::string directory = scratchWithModel(blackModel(0), "scene.ppm");
  const TestRunResult result = TestRunPenumbrax({"--output", "scene.ppm", "scene.ppm"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\nfinished\n");
}

// Values beyond the format's limits are clamped as before, and each kind is named once on
// standard error; standard output keeps its usual texts.
TEST(DriverRun, ClampedValuesAreNamedOnStandardError) {
  const std::string model = TestModel()
                                .with(&TestModel::iterations, "0")
                                .with(&TestModel::size, "8000 3")
                                .with(&TestModel::camera, "(0 0 0) (0 0 1) 200")
                                .text();
  const std::string directory = scratchWithModel(model);
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\nfinished\n");
  EXPECT_EQ(result.errors,
            "penumbrax: warning: model.txt:3:1: image width 8000 clamped to 4000\n"
            "penumbrax: warning: model.txt:4:17: view angle 200 clamped to 160\n");
}

TEST(DriverFailure, EveryCodeHasItsMessageAndOthersAreUnspecified) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "unrecognised model format"},
      {128, "file error"},
      {256, "I/O read error"},
      {257, "truncated model file"},
      {258, "invalid model syntax"},
      {384, "I/O write error"},
      {512, "storage allocation error"},
      {0, "(unspecified error)"},
      {2, "(unspecified error)"},
      {129, "(unspecified error)"},
      {-1, "(unspecified error)"},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(FailureMessage(code), message) << code;
}

// ---- finished runs

TEST(DriverRun, NoPassesForZeroOrNegativeIterations) {
  for (int iterations : {0, -5}) {
    SCOPED_TRACE(iterations);
    const std::string directory = scratchWithModel(blackModel(iterations));
    const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + "\nfinished\n");
    EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

TEST(DriverRun, AnnouncesEveryPassThenFinishesLeavingOnlyTheImage) {
  const std::string directory = scratchWithModel(litModel(3, 8, 6));
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\riteration: 1\riteration: 2\riteration: 3\nfinished\n");
  EXPECT_EQ(result.errors, "") << "a good run says nothing on standard error";
  EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
  EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm").size(), ppmHeader(8, 6).size() + 8 * 6 * 3);
}

TEST(DriverOutput, BlackImageIsExactlyHeaderAndZeroBytes) {
  for (int iterations : {1, 2}) {
    SCOPED_TRACE(iterations);
    const std::string directory = scratchWithModel(blackModel(iterations, 3, 2));
    ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
    EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm"), ppmHeader(3, 2) + std::string(18, '\0'));

    ASSERT_EQ(TestRunPenumbrax({"-hdri", "model.txt"}, directory).status, 0);
    const std::string rgbe = TestReadFile(directory + "/model.txt.rgbe");
    const std::string tail = std::string("SOFTWARE=") + URL + "\n\n-Y 2 +X 3\n" + std::string(24, '\0');
    EXPECT_EQ(rgbe.rfind("#?RADIANCE\n", 0), 0u);
    ASSERT_GE(rgbe.size(), tail.size());
    EXPECT_EQ(rgbe.substr(rgbe.size() - tail.size()), tail);
  }
}

#ifndef _WIN32

// ---- runs with a changed process environment, or watched while they go on

Launch launchIn(const std::string& directory) {
  Launch launch;
  launch.workingDirectory = directory;
  return launch;
}

Launch unprivilegedIn(const std::string& directory) {
  Launch launch = launchIn(directory);
  launch.isUnprivileged = true;
  return launch;
}

Launch fileSizeLimitedIn(const std::string& directory, long limit) {
  Launch launch = launchIn(directory);
  launch.fileSizeLimit = limit;
  return launch;
}

// Whether a read-only directory binds the program: always for an ordinary user; for root only when
// the program can be run as nobody, who must be able to reach it and a world-readable scratch file.
bool canRunUnderDirectoryPermissions() {
  if (geteuid() != 0) return true;
  const std::string directory = scratchWithModel(blackModel(0));
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(directory + "/model.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
  Launch launch;
  launch.workingDirectory = directory;
  launch.isUnprivileged = true;
  const TestRunResult result = TestRun({"model.txt"}, launch);
  return result.status == 0 && result.output == banner() + "\nfinished\n";
}

TEST(DriverSaving, ReadOnlyDirectoryFailsAfterTheFirstPass) {
  if (!canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "running as root and the program cannot be run as user " << TEST_NOBODY;
  }
  const std::string directory = scratchWithModel(litModel(3, 8, 6));
  fs::permissions(directory + "/model.txt", fs::perms::owner_read | fs::perms::group_read |
                                                fs::perms::others_read);
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
  fs::permissions(directory, fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, banner() + progress(1) + failureLine("file error"));
  EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
}

// Where no new file can go beside the output, a writable output is written in place, as an
// open-and-truncate would; one that is not writable is left as it is.
TEST(DriverSaving, ReadOnlyDirectoryWithAWritableOutputIsWrittenInPlace) {
  if (!canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "running as root and the program cannot be run as user " << TEST_NOBODY;
  }
  for (const bool isOutputWritable : {true, false}) {
    SCOPED_TRACE(isOutputWritable ? "writable output" : "read-only output");
    const std::string directory = scratchWithModel(litModel(2, 8, 6));
    const std::string output = directory + "/model.txt.ppm";
    TestWriteFile(output, "old");
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(directory + "/model.txt", readable);
    fs::permissions(output, isOutputWritable ? readable | writable : readable);
    fs::permissions(directory, readable | fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec);
    const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    if (isOutputWritable) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, banner() + progress(2) + "\nfinished\n");
      EXPECT_EQ(TestReadFile(output).size(), ppmHeader(8, 6).size() + 8 * 6 * 3);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.output, banner() + progress(1) + failureLine("file error"));
      EXPECT_EQ(result.errors, "penumbrax: cannot create 'model.txt.ppm': Permission denied\n");
      EXPECT_EQ(TestReadFile(output), "old");
    }
  }
}

TEST(DriverSaving, OutputPathThatIsADirectoryIsLeftAlone) {
  const std::string directory = scratchWithModel(litModel(3, 8, 6));
  fs::create_directory(directory + "/model.txt.ppm");
  TestWriteFile(directory + "/model.txt.ppm/inside", "kept");
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, banner() + progress(1) + failureLine("file error"));
  EXPECT_EQ(result.errors, "penumbrax: cannot create 'model.txt.ppm': Is a directory\n");
  EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm/inside"}));
  EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm/inside"), "kept");
}

// A --output the first save could not create is refused before the first pass, with the
// failure that save would give; beside the model the first save says so, as ever (above).
TEST(DriverSaving, AnOutputTheFirstSaveCouldNotCreateIsRefusedBeforeThePass) {
  const std::string longName = std::string(252, 'n') + ".ppm";  // 256 bytes, one past the limit
  const struct {
    const char* name;
    std::string output;
    const char* reason;
  } cases[] = {
      {"a missing directory", "missing/out.ppm", "No such file or directory"},
      {"a file as its directory", "model.txt/out.ppm", "Not a directory"},
      {"a name past the limit", longName, "File name too long"},
      {"a directory", "sub.ppm", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(litModel(2, 8, 6));
    fs::create_directory(directory + "/sub.ppm");
    const TestRunResult result =
        TestRunPenumbrax({"--output", c.output, "model.txt"}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + failureLine("file error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot create '" + c.output + "': " + c.reason + "\n");
    EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
  }
  // Nothing to render, nothing to save: no complaint.
  const std::string directory = scratchWithModel(blackModel(0));
  const TestRunResult result =
      TestRunPenumbrax({"--output", "missing/out.ppm", "model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\nfinished\n");
}

TEST(DriverSaving, FailedWriteKeepsWhatTheOutputHeldBefore) {
  constexpr long LIMIT = 1000;  // cuts the save short within its pixel bytes
  for (const bool hasEarlierSave : {false, true}) {
    SCOPED_TRACE(hasEarlierSave ? "after an earlier run's save" : "before any save");
    const std::string directory = scratchWithModel(litModel(2, 40, 30));
    std::string earlier;
    if (hasEarlierSave) {
      ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
      earlier = TestReadFile(directory + "/model.txt.ppm");
      ASSERT_EQ(earlier.size(), ppmHeader(40, 30).size() + 40 * 30 * 3);
      ASSERT_GT(earlier.size(), static_cast<size_t>(LIMIT));
    }
    const TestRunResult result = TestRun({"model.txt"}, fileSizeLimitedIn(directory, LIMIT));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + progress(1) + failureLine("I/O write error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot write 'model.txt.ppm': File too large\n");
    if (hasEarlierSave) {
      EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
      EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == earlier) << "the earlier save changed";
    } else {
      EXPECT_EQ(filesBelow(directory), std::vector<std::string>{"model.txt"});
    }
  }
}

// Outputs that are not files. A link to /dev/stdout takes the saves on whatever standard output
// is, a pipe or the shell's file, without renaming over that file or making one named after it;
// a named pipe nobody reads is passed over, with one note, and the run goes on.
TEST(DriverSaving, StandardOutputAndNamedPipesAsOutputs) {
  const std::string image = ppmHeader(8, 6);
  // A link to /dev/stdout leads nowhere from here: the names alone.
  const auto namesIn = [](const std::string& directory) {
    std::vector<std::string> names = TestListDirectory(directory);
    std::sort(names.begin(), names.end());
    return names;
  };
  // The text the program writes, with every saved image taken out of it.
  const auto withoutImages = [&](std::string text, int& images) {
    images = 0;
    for (size_t at; (at = text.find(image)) != std::string::npos; ++images) {
      text.erase(at, image.size() + 8 * 6 * 3);
    }
    return text;
  };
  {
    SCOPED_TRACE("standard output a pipe");
    const std::string directory = scratchWithModel(litModel(3, 8, 6));
    fs::create_symlink("/dev/stdout", directory + "/so.ppm");
    const TestRunResult result =
        TestRunPenumbrax({"--threads", "1", "--output", "so.ppm", "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    int images = 0;
    EXPECT_EQ(withoutImages(result.output, images), banner() + progress(3) + "\nfinished\n");
    EXPECT_EQ(images, 3);
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"model.txt", "so.ppm"}));
  }
  {
    SCOPED_TRACE("standard output a file");
    const std::string directory = scratchWithModel(litModel(3, 8, 6));
    fs::create_symlink("/dev/stdout", directory + "/so.ppm");
    const TestRunResult result = TestRunCommand(
        {"/bin/sh", "-c", "exec \"$0\" --threads 1 --output so.ppm model.txt >file.out",
         TestPenumbraxPath()},
        directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(fs::is_symlink(directory + "/so.ppm"));
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"file.out", "model.txt", "so.ppm"}));
    // Each save truncates the shell's file and writes from its start; the progress text goes on
    // at standard output's own place in it.
    EXPECT_EQ(TestReadFile(directory + "/file.out").rfind(image, 0), 0u);
  }
  {
    SCOPED_TRACE("a named pipe nobody reads");
    const std::string directory = scratchWithModel(litModel(3, 8, 6));
    ASSERT_EQ(mkfifo((directory + "/pipe.ppm").c_str(), 0600), 0);
    const TestRunResult result =
        TestRunPenumbrax({"--output", "pipe.ppm", "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + progress(3) + "\nfinished\n");
    EXPECT_EQ(result.errors, "penumbrax: nobody reads 'pipe.ppm' (a named pipe), so its saves are "
                             "skipped until someone does\n");
    EXPECT_TRUE(fs::is_fifo(directory + "/pipe.ppm"));
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"model.txt", "pipe.ppm"}));
  }
}

// Links in a sticky directory, such as /tmp, are followed only when they belong to the caller or
// to the directory's owner: nobody can plant one there that turns a save onto another's file.
TEST(DriverSaving, LinksOfOtherUsersInStickyDirectoriesAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links away";
  constexpr uid_t OTHER = 4242;
  struct Case {
    const char* name;
    uid_t linkOwner;
    uid_t directoryOwner;
    bool isOutputGiven;  // --output, else the output beside the model (a link planted there)
    bool isFollowed;
  };
  const std::vector<Case> cases = {
      {"another's link as --output", OTHER, 0, true, false},
      {"another's link beside the model", OTHER, 0, false, false},
      {"the caller's own link", 0, 0, true, true},
      {"the directory owner's link", OTHER, OTHER, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(litModel(2, 8, 6));
    const std::string sticky = directory + "/sticky";
    const std::string closed = directory + "/closed";
    fs::create_directory(sticky);
    fs::create_directory(closed);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(sticky.c_str(), c.directoryOwner, c.directoryOwner), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    TestWriteFile(closed + "/secret", "secret");
    ASSERT_EQ(chmod((closed + "/secret").c_str(), 0600), 0);
    if (!c.isOutputGiven) TestWriteFile(sticky + "/model.txt", litModel(2, 8, 6));
    const std::string link = c.isOutputGiven ? "sticky/out.ppm" : "sticky/model.txt.ppm";
    fs::create_symlink("../closed/secret", directory + "/" + link);
    ASSERT_EQ(lchown((directory + "/" + link).c_str(), c.linkOwner, c.linkOwner), 0);
    const std::vector<std::string> arguments =
        c.isOutputGiven ? std::vector<std::string>{"--output", link, "model.txt"}
                        : std::vector<std::string>{"sticky/model.txt"};
    const TestRunResult result = TestRunPenumbrax(arguments, directory);
    EXPECT_TRUE(fs::is_symlink(directory + "/" + link));
    if (c.isFollowed) {
      EXPECT_EQ(result.status, 0) << result.errors;
      EXPECT_EQ(TestReadFile(closed + "/secret").rfind(ppmHeader(8, 6), 0), 0u);
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, banner() + (c.isOutputGiven ? "" : progress(1)) +
                                 failureLine("file error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot follow '" + link + "': the link '" + link +
                                 "' belongs to another user (4242) in a sticky directory, so it "
                                 "is not followed\n");
    EXPECT_EQ(TestReadFile(closed + "/secret"), "secret");
    EXPECT_EQ(filesBelow(closed), std::vector<std::string>{"secret"});
  }
}

// Another user's writable output in a sticky directory cannot be renamed over: it is written in
// place, as where the directory takes no new file, and keeps its owner.
TEST(DriverSaving, AnotherUsersWritableOutputInAStickyDirectoryIsWrittenInPlace) {
  if (geteuid() != 0 || !canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "needs root, and the program run as user " << TEST_NOBODY;
  }
  constexpr uid_t OTHER = 4242;
  const std::string directory = scratchWithModel(litModel(2, 8, 6));
  ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
  ASSERT_EQ(chmod((directory + "/model.txt").c_str(), 0644), 0);
  const std::string output = directory + "/model.txt.ppm";
  TestWriteFile(output, "old");
  ASSERT_EQ(chown(output.c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(chmod(output.c_str(), 0666), 0);
  const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.output, banner() + progress(2) + "\nfinished\n");
  EXPECT_EQ(TestReadFile(output).size(), ppmHeader(8, 6).size() + 8 * 6 * 3);
  struct stat status {};
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, OTHER);
  EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
}

// A file-size limit with the signal's default action: the save that passes the limit ends the
// run by SIGXFSZ, and its temporary is gone; the earlier run's image stays.
TEST(DriverSignals, FileSizeLimitSignalRemovesTheTemporary) {
  constexpr long LIMIT = 1000;
  const std::string directory = scratchWithModel(litModel(2, 40, 30));
  ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
  const std::string earlier = TestReadFile(directory + "/model.txt.ppm");
  Launch launch = fileSizeLimitedIn(directory, LIMIT);
  launch.ignoresFileSizeSignal = false;
  const TestRunResult result = TestRun({"model.txt"}, launch);
  EXPECT_EQ(result.signal, SIGXFSZ);
  EXPECT_EQ(result.output, banner() + progress(1));
  EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
  EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == earlier) << "the earlier save changed";
}

// A signal ignored when the run starts (nohup ignores SIGHUP) stays ignored.
TEST(DriverSignals, SignalsIgnoredAtTheStartStayIgnored) {
  const std::string directory = scratchWithModel(litModel(3, 300, 200));
  Launch launch = launchIn(directory);
  launch.ignoredSignals = {SIGHUP, SIGTERM};
  Child child = TestSpawn({"model.txt"}, launch);
  ASSERT_TRUE(TestReceiveUntil(child, "\riteration: 1")) << child.received;
  kill(child.pid, SIGHUP);
  kill(child.pid, SIGTERM);
  const TestRunResult result = TestFinish(child);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + progress(3) + "\nfinished\n");
  EXPECT_EQ(filesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
}

// ---- progress on standard error

// Everything the terminal holds until every writer has closed it (reads then fail).
std::string drained(int descriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    pollfd ready{descriptor, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) break;
    const ssize_t got = read(descriptor, chunk, sizeof(chunk));
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// Whether a line reads "iteration: n of 40", then, but for the first, ", " a rate such as
// "1.32 M samples/s" and ", " a time such as "0:41 left" or, for the last, "done in 0:05",
// perhaps followed by the blanks that cover a longer line before it.
bool isProgressLine(std::string line, bool isLast) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const std::string head = "iteration: ";
  const std::string total = " of 40";
  const std::string rateEnd = " samples/s, ";
  if (line.rfind(head, 0) != 0) return false;
  const size_t digitsEnd = line.find_first_not_of("0123456789", head.size());
  if (digitsEnd == head.size() || digitsEnd == std::string::npos ||
      line.compare(digitsEnd, total.size(), total) != 0) {
    return false;
  }
  const std::string rest = line.substr(digitsEnd + total.size());
  if (rest.empty()) return !isLast;
  const size_t rateAt = rest.find(rateEnd);
  if (rest.rfind(", ", 0) != 0 || rateAt == std::string::npos) return false;
  std::string rate = rest.substr(2, rateAt - 2);
  const std::string unit = rate.size() > 2 ? rate.substr(rate.size() - 2) : "";
  if (unit == " k" || unit == " M") rate.resize(rate.size() - 2);
  const std::string time = rest.substr(rateAt + rateEnd.size());
  const std::string clock = isLast ? (time.rfind("done in ", 0) == 0 ? time.substr(8) : "")
                                   : (time.size() > 5 && time.substr(time.size() - 5) == " left"
                                          ? time.substr(0, time.size() - 5)
                                          : "");
  return !rate.empty() && rate.find_first_not_of("0123456789.") == std::string::npos &&
         !clock.empty() && clock.find_first_not_of("0123456789:") == std::string::npos;
}

// A pseudo-terminal of the given width (0: one that does not say) as the launch's standard
// error; gives its other end, from which the test reads what was shown, or -1.
int openTerminal(Launch& launch, unsigned short columns) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (columns > 0 && ioctl(terminal, TIOCSWINSZ, &size) != 0) return -1;
  launch.standardError = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  return launch.standardError >= 0 ? terminal : -1;
}

// What the terminal was shown, as the lines that each began with a carriage return; empty when
// it does not begin with one.
std::vector<std::string> shownLines(int terminal) {
  const std::string shown = drained(terminal);
  std::vector<std::string> lines;
  if (shown.empty() || shown[0] != '\r') return lines;
  for (size_t at = 0; at < shown.size();) {
    const size_t next = shown.find('\r', at + 1);
    lines.push_back(shown.substr(at + 1, (next == std::string::npos ? shown.size() : next) - at - 1));
    at = next == std::string::npos ? shown.size() : next;
  }
  return lines;
}

// On a terminal: one line per update, each from a carriage return, the last with the time it
// took; standard output exactly as without it. Otherwise nothing at all.
TEST(DriverProgress, StandardErrorShowsTotalRateAndTimeLeftOnlyOnATerminal) {
  for (const std::vector<std::string>& plan : PLANS) for (const bool isTerminal : {true, false}) {
    SCOPED_TRACE(::testing::PrintToString(plan) + (isTerminal ? " on a terminal" : " to a pipe"));
    const std::string directory = scratchWithModel(litModel(40, 30, 20));
    Launch launch = launchIn(directory);
    const int terminal = isTerminal ? openTerminal(launch, 0) : -1;
    if (isTerminal) {
      ASSERT_GE(terminal, 0);
    }
    Child child = TestSpawn(joined(plan, {"model.txt"}), launch);
    if (isTerminal) close(launch.standardError);
    const TestRunResult result = TestFinish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + progress(40) + "\nfinished\n");
    if (!isTerminal) {
      EXPECT_EQ(result.errors, "");
      continue;
    }
    const std::vector<std::string> lines = shownLines(terminal);
    close(terminal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "iteration: 1 of 40");
    EXPECT_EQ(lines.back().rfind("iteration: 40 of 40, ", 0), 0u) << lines.back();
    EXPECT_TRUE(isProgressLine(lines.back(), true)) << lines.back();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(isProgressLine(lines[i], false)) << lines[i];
    }
    // "iteration: 10" would run into what the line for 9 left: the line for 10 covers it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("iteration: 10 of 40", 0) == 0;
    }));
  }
}

// A narrow terminal: every line, with the blanks that cover a longer one, leaves the last column
// free, so none wraps and scrolls; what does not fit is left out, the rate first.
TEST(DriverProgress, LinesKeepWithinANarrowTerminal) {
  const struct {
    unsigned short columns;
    std::string last;  // the end of the last line
  } cases[] = {{40, "iteration: 40 of 40, done in 0:0"}, {20, "iteration: 40 of 40"},
               {12, "iteration: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string directory = scratchWithModel(litModel(40, 30, 20));
    Launch launch = launchIn(directory);
    const int terminal = openTerminal(launch, c.columns);
    ASSERT_GE(terminal, 0);
    Child child = TestSpawn({"--threads", "1", "model.txt"}, launch);
    close(launch.standardError);
    const TestRunResult result = TestFinish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + progress(40) + "\nfinished\n");
    const std::vector<std::string> lines = shownLines(terminal);
    close(terminal);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_LT(line.size(), c.columns) << line;
    EXPECT_EQ(lines.back().substr(0, c.last.size()), c.last);
  }
}

// ---- interrupts

constexpr int SLOW_WIDTH = 600;
constexpr int SLOW_HEIGHT = 400;

// The run ended by the interrupt: status 0, the interrupt line right after the progress so far,
// and on disk the model and at most one complete image, never a temporary.
void expectInterrupted(const TestRunResult& result, const std::string& directory,
                       bool isSaveExpected) {
  EXPECT_EQ(result.status, 0);
  const std::string end = "\ninterrupted\n";
  ASSERT_GE(result.output.size(), banner().size() + end.size());
  EXPECT_EQ(result.output.substr(0, banner().size()), banner());
  ASSERT_EQ(result.output.substr(result.output.size() - end.size()), end);
  const std::string lines =
      result.output.substr(banner().size(), result.output.size() - banner().size() - end.size());
  const int passes = static_cast<int>(std::count(lines.begin(), lines.end(), '\r'));
  EXPECT_GE(passes, 1);
  EXPECT_EQ(lines, progress(passes));

  const std::vector<std::string> files = filesBelow(directory);
  const std::string image = directory + "/model.txt.ppm";
  if (isSaveExpected || TestFileExists(image)) {
    EXPECT_EQ(files, (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    const std::string bytes = TestReadFile(image);
    EXPECT_EQ(bytes.substr(0, ppmHeader(SLOW_WIDTH, SLOW_HEIGHT).size()),
              ppmHeader(SLOW_WIDTH, SLOW_HEIGHT));
    EXPECT_EQ(bytes.size(), ppmHeader(SLOW_WIDTH, SLOW_HEIGHT).size() +
                                static_cast<size_t>(SLOW_WIDTH) * SLOW_HEIGHT * 3);
  } else {
    EXPECT_EQ(files, std::vector<std::string>{"model.txt"});
  }
}

// One thread; every hardware thread with the single stream (the plain command line); and
// seeded tiles on several threads: the interrupt lands wherever the threads are.
const std::vector<std::vector<std::string>> RENDERINGS = {
    {"--threads", "1", "model.txt"}, {"model.txt"}, {"--seed", "3", "--threads", "4", "model.txt"}};

TEST(DriverInterrupt, EndsAtOnceKeepingTheLastCompleteSave) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int delay : {0, 40, 110, 200, 320}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) +
                 ", milliseconds after the first pass began: " + std::to_string(delay));
    const std::string directory = scratchWithModel(litModel(1000, SLOW_WIDTH, SLOW_HEIGHT));
    Child child = TestSpawn(arguments, launchIn(directory));
    // The first progress line comes after the handler is in place.
    ASSERT_TRUE(TestReceiveUntil(child, "\riteration: 1")) << child.received;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(child.pid, SIGINT);
    expectInterrupted(TestFinish(child), directory, false);
  }
}

#ifdef __linux__

// Starts the program on a slow model and waits for the n-th save to create its temporary file
// (renaming it over the output creates nothing).
struct WatchedRun {
  std::string directory = scratchWithModel(litModel(1000, SLOW_WIDTH, SLOW_HEIGHT));
  int watch = inotify_init1(IN_CLOEXEC);
  bool isWatching = watch >= 0 && inotify_add_watch(watch, directory.c_str(), IN_CREATE) >= 0;
  Child child;
  explicit WatchedRun(const std::vector<std::string>& arguments)
      : child(TestSpawn(arguments, launchIn(directory))) {}
  ~WatchedRun() { close(watch); }

  bool waitForSave(int save) {
    int creations = 0;
    alignas(inotify_event) char events[4096];
    while (isWatching && creations < save) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 30000) != 1) return false;  // a sanitized pass may take seconds
      const ssize_t got = read(watch, events, sizeof(events));
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got; ++creations) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return isWatching;
  }
};

// The interrupt lands while the save is being written, or just after it, which must look the
// same from outside.
TEST(DriverInterrupt, DuringASaveRemovesItsTemporaryAndKeepsTheEarlierSave) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int save : {1, 3}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) + ", interrupted in save " +
                 std::to_string(save));
    WatchedRun run(arguments);
    ASSERT_TRUE(run.waitForSave(save)) << "no save began";
    kill(run.child.pid, SIGINT);
    expectInterrupted(TestFinish(run.child), run.directory, save > 1);
  }
}

// The other signals that end a run remove the temporary as well, then end it as they would
// have: no line, ended by the signal (128 + its number to a shell).
TEST(DriverSignals, EndingSignalsDuringASaveRemoveItsTemporaryAndEndTheRunAsTheyWould) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) + ", " + strsignal(signalNumber));
    WatchedRun run(arguments);
    ASSERT_TRUE(run.waitForSave(3)) << "no third save began";
    kill(run.child.pid, signalNumber);
    const TestRunResult result = TestFinish(run.child);
    EXPECT_EQ(result.signal, signalNumber);
    EXPECT_EQ(result.output.rfind(banner() + progress(1), 0), 0u);
    EXPECT_EQ(result.output.find("interrupted"), std::string::npos);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(filesBelow(run.directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    EXPECT_EQ(TestReadFile(run.directory + "/model.txt.ppm").size(),
              ppmHeader(SLOW_WIDTH, SLOW_HEIGHT).size() +
                  static_cast<size_t>(SLOW_WIDTH) * SLOW_HEIGHT * 3);
  }
}


#endif  // __linux__
#endif  // _WIN32

}  // namespace
