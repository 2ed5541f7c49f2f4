/*
 * Checks how a command line becomes an Options value, and which option name is suggested for a
 * misspelt one. The table tests pass their words through parsed(), which builds an argument array,
 * calls OptionsParse and returns the result with its paths copied into strings. An accepted line
 * leaves the problem text empty; a rejected one gives a problem and no model path, so the tests
 * look at the problem first. Order matters throughout: options belong before the model path, a
 * repeated option takes its last value, and the earliest problem is the one reported. Some
 * expectations follow the machine's thread count or the image formats built in.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include "image/image_exr.h"
#include "image/image_png.h"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The options, with copies of the paths: they point into arguments that end here.
struct Parsed {
  // Its modelPath and outputPath are null after parsed(); tests read the strings below instead.
  Options options;
  // Empty when the parser gave no path, as for a rejected line or one that leads to the help text.
  std::string modelPath;
  std::string outputPath;  // empty: none given
};

// Takes the words by value because the parser wants writable char pointers and the program name
// has to be put in front. For {"m.txt"} the parser sees a count of 2 and the array "penumbrax",
// "m.txt", null.
Parsed parsed(std::vector<std::string> arguments) {
  // Must come before any pointer is taken: inserting moves the strings and may reallocate the
  // vector, which would leave earlier data() pointers invalid.
  arguments.insert(arguments.begin(), "penumbrax");
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  // The null that ends argv by convention. The count passed on comes from arguments, so it does
  // not include this entry.
  pointers.push_back(nullptr);
  Parsed result{OptionsParse(static_cast<int>(arguments.size()), pointers.data()), "", ""};
  // A std::string must not be built from a null pointer, so an absent path leaves the copy empty.
  if (result.options.modelPath != nullptr) result.modelPath = result.options.modelPath;
  if (result.options.outputPath != nullptr) result.outputPath = result.options.outputPath;
  // The words are destroyed on return, so both pointers are cleared rather than left dangling.
  result.options.modelPath = nullptr;
  result.options.outputPath = nullptr;
  return result;
}

}  // namespace

TEST(Options, ValuesAreReadToTheirLimits) {
  const struct {
    std::vector<std::string> arguments;
    int threads;        // 0: every hardware thread
    // Kept apart from the seed because 0 is a valid seed: "--seed 0" and no seed at all both give
    // the value 0 and differ only here.
    bool isSeeded;
    uint64_t seed;
    // The defaults from here on let short rows stop at the seed; a row that sets a later member
    // must spell out those before it. Since -1 means not given, a negative request has to become
    // something else: "--iterations -5" gives 0.
    int iterations = -1;  // -1: the model's
    // Zero is free to mean not given because requested sizes are clamped to 1 through 4000: "0x-3"
    // gives 1 by 1, and "4001x99999" gives 4000 by 4000.
    int width = 0;        // 0: the model's
    int height = 0;
    // A limit of 0 is a real one, distinct from none, so only negative values can stand for its
    // absence.
    double timeLimit = -1.0;  // negative: none
  } cases[] = {
      {{"m.txt"}, 0, false, 0},
      {{"--threads", "1", "m.txt"}, 1, false, 0},
      {{"--threads", "1024", "m.txt"}, 1024, false, 0},
      {{"--threads", "0x10", "m.txt"}, 16, false, 0},
      {{"--threads", "2", "--threads", "3", "m.txt"}, 3, false, 0},  // the last one counts
      {{"--seed", "0", "m.txt"}, 0, true, 0},
      {{"--seed", "18446744073709551615", "m.txt"}, 0, true, UINT64_MAX},
      {{"--seed", "0xFFFFffffFFFFffff", "m.txt"}, 0, true, UINT64_MAX},
      {{"--seed", "0x1", "--threads", "7", "m.txt"}, 7, true, 1},
      {{"--iterations", "25", "m.txt"}, 0, false, 0, 25, 0, 0, -1.0},
      {{"--iterations", "0", "m.txt"}, 0, false, 0, 0, 0, 0, -1.0},
      {{"--iterations", "-5", "m.txt"}, 0, false, 0, 0, 0, 0, -1.0},  // a negative count renders nothing
      {{"--iterations", "0x10", "m.txt"}, 0, false, 0, 16, 0, 0, -1.0},
      {{"--iterations", "2147483647", "m.txt"}, 0, false, 0, 2147483647, 0, 0, -1.0},
      {{"--iterations", "-2147483648", "m.txt"}, 0, false, 0, 0, 0, 0, -1.0},
      {{"--size", "640x480", "m.txt"}, 0, false, 0, -1, 640, 480, -1.0},
      {{"--size", "0x-3", "m.txt"}, 0, false, 0, -1, 1, 1, -1.0},  // below 1 gives 1
      {{"--size", "4001x99999", "m.txt"}, 0, false, 0, -1, 4000, 4000, -1.0},
      {{"--size", "007x010", "m.txt"}, 0, false, 0, -1, 7, 10, -1.0},  // decimal, whatever the zeros
      {{"--time-limit", "600", "m.txt"}, 0, false, 0, -1, 0, 0, 600.0},
      {{"--time-limit", "1.5", "m.txt"}, 0, false, 0, -1, 0, 0, 1.5},
      {{"--time-limit", ".25", "m.txt"}, 0, false, 0, -1, 0, 0, 0.25},
      {{"--time-limit", "0", "m.txt"}, 0, false, 0, -1, 0, 0, 0.0},
      {{"--iterations", "9", "--size", "3x2", "--time-limit", "7", "-hdri", "m.txt"}, 0, false, 0, 9, 3, 2, 7.0},
  };
  // The standard lets hardware_concurrency return 0 when the number is unknown; one thread is then
  // expected.
  const unsigned hardware = std::thread::hardware_concurrency();
  const int everyThread = hardware == 0 ? 1 : static_cast<int>(hardware);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Parsed result = parsed(c.arguments);
    const Options& options = result.options;
    EXPECT_EQ(options.problem, "");
    EXPECT_EQ(result.modelPath, "m.txt");
    EXPECT_FALSE(options.isHelp);
    EXPECT_EQ(options.plan.threads, c.threads == 0 ? everyThread : c.threads);
    // Tells a chosen count from the default even when both are the same number, as "--threads 1"
    // would be on a machine with one hardware thread.
    EXPECT_EQ(options.isThreadsChosen, c.threads != 0);
    EXPECT_EQ(options.plan.isSeeded, c.isSeeded);
    EXPECT_EQ(options.plan.seed, c.seed);
    EXPECT_EQ(options.iterations, c.iterations);
    EXPECT_EQ(options.width, c.width);
    EXPECT_EQ(options.height, c.height);
    // Exact comparison holds because 600, 1.5, 0.25 and the other limits in the table are exact in
    // binary.
    EXPECT_EQ(options.plan.timeLimit, c.timeLimit);
  }
}

// The sampler is the seeded mode's; random is the single stream's own way as well.
TEST(Options, SamplerIsChosenWithTheSeedInEitherOrder) {
  // Sobol is accepted when --seed comes later on the line, yet is a problem when no seed comes at
  // all, so that can be judged only once all the options are read. Asking for random needs no
  // seed.
  const struct {
    std::vector<std::string> arguments;
    SeededSampler sampler;
  } cases[] = {
      {{"m.txt"}, SAMPLER_RANDOM},
      {{"--seed", "1", "m.txt"}, SAMPLER_RANDOM},
      {{"--seed", "1", "--sampler", "sobol", "m.txt"}, SAMPLER_SOBOL},
      {{"--sampler", "sobol", "-hdri", "--seed", "1", "m.txt"}, SAMPLER_SOBOL},
      {{"--seed", "1", "--sampler", "random", "m.txt"}, SAMPLER_RANDOM},
      {{"--sampler", "random", "m.txt"}, SAMPLER_RANDOM},
      {{"--seed", "1", "--sampler", "sobol", "--sampler", "random", "m.txt"}, SAMPLER_RANDOM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Parsed result = parsed(c.arguments);
    EXPECT_EQ(result.options.problem, "");
    EXPECT_EQ(result.modelPath, "m.txt");
    EXPECT_EQ(result.options.plan.sampler, c.sampler);
  }
}

TEST(Options, ValuesPastTheirLimitsOrMalformedAreProblems) {
  // Several rows sit one step past a value accepted above: 1025 threads, the seed
  // 18446744073709551616, 2147483648 iterations. Sizes are clamped only so far: 99999 becomes
  // 4000, but 99999999999 is refused. They are decimal as well, so "0x10x0x10" is not 16 by 16,
  // though --threads and --seed do take hexadecimal.
  const std::vector<std::vector<std::string>> cases = {
      {"--sampler", "sobol", "m.txt"},  // no seed: the single stream has one order
      {"--seed", "1", "--sampler", "", "m.txt"},
      {"--seed", "1", "--sampler", "SOBOL", "m.txt"},
      {"--threads", "1025", "m.txt"},
      {"--threads", "", "m.txt"},
      {"--threads", "+2", "m.txt"},
      {"--threads", "2.5", "m.txt"},
      {"--threads", "99999999999999999999", "m.txt"},
      {"--seed", "18446744073709551616", "m.txt"},
      {"--seed", "0x10000000000000000", "m.txt"},
      {"--seed", "0x", "m.txt"},
      {"--seed", "12a", "m.txt"},
      {"--threads"},
      {"--threads", "2", "--unknown", "m.txt"},
      {"--iterations", "2147483648", "m.txt"},
      {"--iterations", "-2147483649", "m.txt"},
      {"--iterations", "1e3", "m.txt"},
      {"--iterations", "--", "m.txt"},
      {"--size", "640", "m.txt"},
      {"--size", "640x", "m.txt"},
      {"--size", "640*480", "m.txt"},
      {"--size", "0x10x0x10", "m.txt"},
      {"--size", "640x480x2", "m.txt"},
      {"--size", "99999999999x2", "m.txt"},
      {"--time-limit", "-1", "m.txt"},
      {"--time-limit", "1e3", "m.txt"},
      {"--time-limit", ".", "m.txt"},
      {"--time-limit", "1.2.3", "m.txt"},
      {"--time-limit", "inf", "m.txt"},
      {"--time-limit", "nan", "m.txt"},
      {"--time-limit", "1000000001", "m.txt"},
      {"--time-limit", "10m", "m.txt"},
      {"--output", "picture.jpg", "m.txt"},
      {"--output", "picture", "m.txt"},
      {"--output", "", "m.txt"},
      {"--output", "png", "m.txt"},
      {"--output", "a.ppm", "-hdri", "m.txt"},  // tone-mapped, but -hdri asks for unmapped
      {"--threads", "1", "-hdri", "--output", "a.png", "m.txt"},
      {"--output"},
      // An option after the model path would be lost.
      {"m.txt", "--iterations", "4"},
      {"m.txt", "words", "--output", "a.ppm"},
      {"-hdri", "m.txt", "--seed", "1"},
      {"--threads", "2", "m.txt", "--threads", "3"},
      {"m.txt", "--version"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Parsed result = parsed(arguments);
    EXPECT_FALSE(result.options.problem.empty());
    // Most rows hold a valid "m.txt", so this shows that a problem withdraws the path, even one
    // found after the path was read.
    EXPECT_EQ(result.modelPath, "");
    EXPECT_EQ(result.options.problem.find('\n'), std::string::npos) << "one line";
  }
}

TEST(Options, OutputFormIsTheExtensionsWithoutRegardToCase) {
  // Without --output the form follows -hdri alone. With it the extension decides, and -hdri is
  // accepted beside .hdr and .exr. The path keeps its spelling: "B.HDR" chooses the form but stays
  // in capitals.
  const struct {
    std::vector<std::string> arguments;
    std::string outputPath;  // empty: beside the model
    ImageFormat format;
  } cases[] = {
      {{"m.txt"}, "", IMAGE_PPM},
      {{"-hdri", "m.txt"}, "", IMAGE_RGBE},
      {{"--output", "out.ppm", "m.txt"}, "out.ppm", IMAGE_PPM},
      {{"--output", "a/b.rgbe", "m.txt"}, "a/b.rgbe", IMAGE_RGBE},
      {{"--output", "b.hdr", "m.txt"}, "b.hdr", IMAGE_RGBE},
      {{"--output", "B.HDR", "-hdri", "m.txt"}, "B.HDR", IMAGE_RGBE},
      {{"--output", "c.png", "m.txt"}, "c.png", IMAGE_PNG},
      {{"--output", "c.Png", "m.txt"}, "c.Png", IMAGE_PNG},
      {{"--output", "d.exr", "m.txt"}, "d.exr", IMAGE_EXR},
      {{"--threads", "2", "-hdri", "--output", "d.EXR", "m.txt"}, "d.EXR", IMAGE_EXR},
      {{"--output", "first.ppm", "--output", "last.hdr", "m.txt"}, "last.hdr", IMAGE_RGBE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Parsed result = parsed(c.arguments);
    // PNG and OpenEXR depend on how the program was built; the other forms count as available in
    // every build.
    const bool isAvailable = (c.format != IMAGE_PNG || ImagePngIsAvailable()) &&
                             (c.format != IMAGE_EXR || ImageExrIsAvailable());
    // In a build without the format the same row must give a problem saying so. The remaining
    // checks describe an accepted line, so they are skipped.
    if (!isAvailable) {
      EXPECT_NE(result.options.problem.find("this penumbrax was built without"), std::string::npos)
          << result.options.problem;
      continue;
    }
    EXPECT_EQ(result.options.problem, "");
    EXPECT_EQ(result.modelPath, "m.txt");
    EXPECT_EQ(result.outputPath, c.outputPath);
    EXPECT_EQ(result.options.format, c.format);
  }
}

// --denoise takes no value; like every option it counts only before the model path.
TEST(Options, DenoiseIsAFlag) {
  // A plain word after the model, the "x" in the third row, is no problem, while --denoise there
  // is one. With --denoise alone there is no model, which leads to the help text and not to a
  // problem.
  const struct {
    std::vector<std::string> arguments;
    bool isDenoised;
    bool isHdri;
    const char* modelPath;  // "": none, the help text
    const char* problem;
  } cases[] = {
      {{"--denoise", "m.txt"}, true, false, "m.txt", ""},
      {{"--threads", "2", "--denoise", "-hdri", "m.txt"}, true, true, "m.txt", ""},
      {{"--denoise", "--denoise", "m.txt", "x"}, true, false, "m.txt", ""},
      {{"m.txt", "--denoise"}, false, false, "", "--denoise must come before the model path"},
      {{"--denoise"}, false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Parsed result = parsed(c.arguments);
    EXPECT_EQ(result.options.problem, c.problem);
    EXPECT_EQ(result.modelPath, c.modelPath);
    // After a problem the other fields are not compared; the row's false values for them are only
    // placeholders.
    if (!result.options.problem.empty()) continue;
    EXPECT_EQ(result.options.isHelp, std::string(c.modelPath).empty());
    if (!result.options.isHelp) {
      EXPECT_EQ(result.options.isDenoised, c.isDenoised);
      EXPECT_EQ(result.options.isHdri, c.isHdri);
    }
  }
}

TEST(Options, NearestOptionIsTheFewestEditsAway) {
  // "--iteratoins" has two neighbouring letters swapped, one edit where plain substitution would
  // need two. "--out" takes three insertions to reach "--output", so a suggestion may be several
  // edits away, and "-version" shows that the dashes count as letters do.
  const struct {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"--iterations", "--iterations"}, {"--iteration", "--iterations"},
      {"--iteratoins", "--iterations"},  // a transposition is one edit
      {"--Iterations", "--iterations"}, {"--treads", "--threads"},
      {"--thread", "--threads"},        {"--sead", "--seed"},
      {"--sizes", "--size"},            {"--outptu", "--output"},
      {"--out", "--output"},            {"--timelimit", "--time-limit"},
      {"--time_limit", "--time-limit"}, {"--verison", "--version"},
      {"--hlep", "--help"},             {"-version", "--version"},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionsNearest(c.word), c.nearest) << c.word;
}

// The first problem is the one said: a contradiction before the model, then one after it.
TEST(Options, OptionsAfterTheModelAreNamedUnlessAProblemCameFirst) {
  // In the first two rows the same two options follow the model in opposite order, and the earlier
  // one is named. The last row lists words that are let through after the model: a misspelt
  // option, -hdri and the requests for help.
  const struct {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"m.txt", "--iterations", "4", "--output", "x.png"},
       "--iterations must come before the model path"},
      {{"m.txt", "x", "--output", "x.png", "--iterations", "4"},
       "--output must come before the model path"},
      {{"--output", "a.ppm", "-hdri", "m.txt", "--size", "2x2"},
       "-hdri asks for an unmapped image, but --output \"a.ppm\" names a tone-mapped one (use "
       ".rgbe, .hdr or .exr)"},
      {{"m.txt", "--iteration", "-hdri", "--help", "-?"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Parsed result = parsed(c.arguments);
    EXPECT_EQ(result.options.problem, c.problem);
    EXPECT_EQ(result.modelPath, c.problem.empty() ? "m.txt" : "");
  }
}

TEST(Options, VersionIsATextOfItsOwnFirstOrAmongTheOptions) {
  // A model path is optional here, and a line without one asks for the version, not the help text.
  // After the model path --version is a problem, as the table of rejected lines has it.
  const std::vector<std::vector<std::string>> asked = {
      {"--version"}, {"--version", "m.txt"}, {"--threads", "2", "--version"},
      {"--seed", "1", "-hdri", "--version", "m.txt"}};
  for (const auto& arguments : asked) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Parsed result = parsed(arguments);
    EXPECT_TRUE(result.options.isVersion);
    EXPECT_FALSE(result.options.isHelp);
    EXPECT_EQ(result.options.problem, "");
  }
  // In the model's place it is the model path, as any word there is.
  const Parsed afterHdri = parsed({"-hdri", "--version"});
  // The list above has -hdri followed by --version as well, but with --seed before the pair, and
  // there it does ask for the version. Here -hdri is the first word, and the one after it is taken
  // as a file name.
  EXPECT_FALSE(afterHdri.options.isVersion);
  EXPECT_EQ(afterHdri.modelPath, "--version");
}
