// The built program's command line: the help text, the model and output chosen, the options
// and the one line a mistake ends in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/about.h"
#include "image/image_exr.h"
#include "image/image_png.h"
#include "scene/spatial_index_leaf_wide.h"
#include "support/test_program.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---- what the program prints, written out as its users read it

const std::string RULE = std::string(70, '-') + "\n";
// The description, usage, example and options are typed out here, not fetched from the program, so
// a changed word or space in the printed help fails the comparison until the same change is made
// here.
const std::string DESCRIPTION_TEXT = "Penumbrax is a minimal global illumination renderer.";
// Ends right after the "E.g.:" line because EXAMPLE_TEXT is appended directly and brings its own
// indentation.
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
// Read against the usage text: 100 iterations, a 200 by 150 image, a view from (0 0.75 -2) along
// (0 0 1) with angle 45, sky emission (3626 5572 5802), ground reflection (0.1 0.09 0.07), then
// one triangle with reflectivity (0.7 0.7 0.7) and emitivity (0 0 0).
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

// Starts with an empty line although EXAMPLE_TEXT already ends in one, so two empty lines separate
// the example from the options. An option added here must go into the manual pages as well, since
// ManualPagesNameEveryOptionOfTheHelpText checks them against the printed help.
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
  // The title block stands between two rules of 70 dashes, with the typed texts below it. Title,
  // author, home page and date are constants, so changing one of those values needs no edit here.
  return "\n" + RULE + "  " + TITLE + "\n\n  " + AUTHOR + "\n  " + URL + "\n\n  " + DATE + "\n" +
         RULE + "\n" + DESCRIPTION_TEXT + "\n\n" + USAGE_TEXT + EXAMPLE_TEXT + OPTIONS_TEXT;
}

// What a run prints before it opens the model: an empty line, the title line, an empty line. Help,
// version and bad-option output must not contain it, which the exact comparisons in those tests
// enforce.
std::string TestBanner() { return std::string("\n  ") + TITLE + " - " + URL + "\n\n"; }

// Asking for help and naming no model end the same way: status 0, the help text and no rendering.
TEST(DriverHelp, PrintsTheWholeHelpTextWithoutBanner) {
  // A help word counts in first place or after complete options, even with a model following it.
  // Directly after a leading -hdri it does not: {"-hdri", "-?"} is a failing row of the next test.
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
    // A directory is set up for each row, so the file listing below shows what this one run left
    // behind.
    const std::string directory = TestScratchWithModel(TestBlackText(1));
    const TestRunResult result = TestRunPenumbrax(arguments, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, helpText());
    // Some rows name model.txt, which exists and could be rendered; no image beside it proves that
    // help won.
    EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

TEST(DriverCommandLine, OnlyTheFirstArgumentsChooseModelAndOutputForm) {
  struct Case {
    std::vector<std::string> arguments;
    // Paths are relative to the scratch directory, with a slash for those below scenes; empty for
    // the failing rows, which must not leave a partial image.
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
    const std::string directory = TestScratchWithModel(TestBlackText(1));
    // Made before room.txt is written, so that the file has a directory to go into.
    fs::create_directory(directory + "/scenes");
    TestWriteFile(directory + "/scenes/room.txt", TestBlackText(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    // These failures come from opening the model, after the banner is out, so the banner precedes
    // the failure line. A bad option value fails earlier and prints no banner, as
    // BadOptionValuesFailWithOneLineSayingWhich checks.
    if (c.isFailure) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.output, TestBanner() + TestFailureLine("file error"));
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1) + "\nfinished\n");
    }
    // The two models must still be there, so they join the expected files. The comparison goes
    // element by element, hence the sort: for the row that saves model.txt.rgbe the list becomes
    // model.txt, model.txt.rgbe, scenes/room.txt.
    std::vector<std::string> expected = c.filesAfter;
    expected.push_back("model.txt");
    expected.push_back("scenes/room.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TestFilesBelow(directory), expected);
  }
}

// A new user's command lines: each ends in one clear line or renders as meant. The first line is
// the first that is not empty; a run that fails before reading anything prints that line alone.
// Standard error, where given, is exactly that line.
TEST(DriverCommandLine, NewUsersMistakesEndInOneClearLineOrWorkAsMeant) {
  // Opens the --version output, and has a comma where the banner has a dash, so the two first
  // lines cannot be confused.
  const std::string versionLine = std::string(TITLE) + ", " + DATE;
  // The middle line of TestBanner without its newlines. The two leading spaces stay, because the
  // first line is cut out below without trimming.
  const std::string bannerLine = std::string("  ") + TITLE + " - " + URL;
  // The option passed in is the first misplaced one: the row with both --iterations and --output
  // after the model expects --iterations.
  const auto early = [](const std::string& option) {
    return "*** execution failed:  " + option + " must come before the model path";
  };
  // The whole of standard error for a path that cannot be opened; standard output carries just
  // "file error". The note follows the system's reason directly, so a non-empty one brings its own
  // "; ".
  const auto noFile = [](const std::string& path, const std::string& note) {
    return "penumbrax: cannot open '" + path + "': No such file or directory" + note + "\n";
  };
  // Whether a late word is an error depends on its exact spelling: --iterations after the model
  // stops the run, while --iterations=4, --bogus, -hdri and --help there are ignored and the model
  // renders.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string firstLine;
    std::vector<std::string> files;  // written, besides the models
    // The default lets a row leave this out. An empty string is a real expectation: nothing at all
    // on standard error.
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
    const std::string directory = TestScratchWithModel(TestBlackText(1));
    // A model whose name looks like an option, there in every row. Only the row that names it
    // should render it, which shows that an existing file wins over the guess at a misspelt
    // option.
    TestWriteFile(directory + "/--odd.txt", TestBlackText(1));
    // Can be opened but is no model, so its row fails on the format and not on the file.
    TestWriteFile(directory + "/duck.dae", "<?xml version=\"1.0\"?>\n<COLLADA>\n");
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, c.status);
    // Skips the empty line that starts the banner and the failure lines; the version text has
    // none.
    const size_t start = result.output.find_first_not_of('\n');
    // From "\n  T - U\n\n" the start is 1 and the cut ends at the next newline, giving "  T - U".
    // Output that is empty or all newlines gives "". If no newline follows, the count is larger
    // than what remains and substr stops at the end.
    const std::string firstLine =
        start == std::string::npos ? "" : result.output.substr(start, result.output.find('\n', start) - start);
    EXPECT_EQ(firstLine, c.firstLine);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with "*** ". Such a run must print nothing else, not even the banner.
    if (c.firstLine.rfind("*** ", 0) == 0) {
      EXPECT_EQ(result.output, "\n" + c.firstLine + "\n");
    }
    // For runs that got as far as the banner and then failed, the whole output is checked too.
    // Rows that render share the same first line, so the status tells them apart. Reading
    // arguments[0] needs a non-empty argument list, which each row here has; a row without
    // arguments must not reach this.
    if (c.firstLine == bannerLine && c.status == 1) {
      EXPECT_EQ(result.output, TestBanner() + TestFailureLine(c.arguments[0] == "duck.dae"
                                                          ? "unrecognised model format"
                                                          : "file error"));
    }
    if (c.errors != "-") {
      EXPECT_EQ(result.errors, c.errors);
    }
    // The three files written above must survive the run. A dash sorts before letters, so
    // --odd.txt comes first, then --odd.txt.ppm in the row that renders it, then duck.dae and
    // model.txt.
    std::vector<std::string> expected = c.files;
    expected.push_back("--odd.txt");
    expected.push_back("duck.dae");
    expected.push_back("model.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TestFilesBelow(directory), expected);
  }
}

// The title and date, the home page, then what this build and processor offer.
TEST(DriverCommandLine, VersionNamesTheOptionalPartsOfTheBuild) {
  // Needs neither a model nor a directory: the version is printed before any path is looked at.
  const TestRunResult result = TestRunPenumbrax({"--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.errors, "");
  // The order of the questions matters: a kernel that was not built is ruled out first, and eight
  // at a time is asked before the general case, which would otherwise hide the AVX-512 wording.
  // The answers come from this test's own process, so it must be built with the same options as
  // the program and run on the same processor.
  const std::string wide =
      !SpatialIndexLeafWideBuilt()       ? "not in this build"
      : SpatialIndexLeafWide8Available() ? "built, in use on this processor, eight at a time with AVX-512"
      : SpatialIndexLeafWideAvailable()  ? "built, in use on this processor"
                                         : "built, unused: this processor lacks AVX2";
  // Compared as a whole, so an added, dropped or reordered line fails here. The PNG and OpenEXR
  // answers follow the build, which lets one test serve builds with and without those libraries.
  EXPECT_EQ(result.output,
            std::string(TITLE) + ", " + DATE + "\n" + URL + "\n" +
                "PNG output (libpng): " + (ImagePngIsAvailable() ? "yes" : "no") + "\n" +
                "OpenEXR output: " + (ImageExrIsAvailable() ? "yes" : "no") + "\n" +
                "wide leaf kernels (AVX2, four triangles at a time): " + wide + "\n");
}

// The manual pages describe every option of the help text (penumbrax-mpi's are penumbrax's).
TEST(DriverHelp, ManualPagesNameEveryOptionOfTheHelpText) {
  // The help text does not list --help and -? among its options, so they are appended in the same
  // indented form and the pages have to describe them too.
  const std::string help = TestRunPenumbrax({"--help"}).output + "  --help\n  -?\n";
  for (const char* page : {"penumbrax.1", "penumbrax-mpi.1"}) {
    // The helper returns the missing names, so a failure prints which options to add and to which
    // page.
    EXPECT_EQ(TestOptionsMissingFromManPage(help, page), std::vector<std::string>{}) << page;
  }
}

// A bad option is one failure line, before the banner, and the run ends there.
TEST(DriverCommandLine, BadOptionValuesFailWithOneLineSayingWhich) {
  // Position decides how an unknown word is treated: after a complete option, --frames is reported
  // as an unknown option, while --treads in first place is taken for the model path. Values are
  // case-sensitive, so "Sobol" is refused. Some rows are wrong only in combination, such as sobol
  // without a seed or -hdri with a .ppm output, and there the order of the options does not help:
  // another --threads after the sampler changes nothing.
  const struct {
    std::vector<std::string> arguments;
    // Without the prefix that TestFailureLine adds. Empty when this build can write the named
    // form, since the run would then succeed.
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
    // With libpng built in, for example, the picture.png row has an empty message and is skipped;
    // without it, the same row expects the refusal.
    if (c.message.empty()) continue;  // a form this build writes
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = TestScratchWithModel(TestBlackText(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 1);
    // The comparison covers all of standard output, so a banner or a progress line before the
    // failure would show.
    EXPECT_EQ(result.output, TestFailureLine(c.message));
    // No image may appear, not even under the name given to --output: the options are judged
    // before anything is written.
    EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

}  // namespace
