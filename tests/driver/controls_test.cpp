// The options that change what is rendered: iterations, size, the output's form, the time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/image_exr.h"
#include "image/image_png.h"
#include "support/test_model.h"
#include "support/test_program.h"
#include "support/test_support.h"

namespace {

TEST(DriverControls, IterationsAndSizeRenderAsTheModelWithThoseValuesWould) {
  for (const std::vector<std::string>& plan : TEST_PLANS) for (const bool isHdri : {false, true}) {
    SCOPED_TRACE(::testing::PrintToString(plan) + (isHdri ? " -hdri" : ""));
    const std::vector<std::string> form = isHdri ? std::vector<std::string>{"-hdri"}
                                                 : std::vector<std::string>{};
    const std::string expected = TestRenderBytes(TestLitText(3, 6, 4), TestJoined(plan, form));
    const std::string overridden = TestRenderBytes(
        TestLitText(1, 9, 9), TestJoined(TestJoined(plan, {"--iterations", "3", "--size", "6x4"}), form));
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
      {{"--iterations", "2", "model.txt"}, 2, TestPpmHeader(3, 2) + std::string(18, '\0')},
      {{"--size", "-3x0", "model.txt"}, 1, TestPpmHeader(1, 1) + std::string(3, '\0')},
      {{"--size", "5000x2", "model.txt"}, 1, TestPpmHeader(4000, 2) + std::string(24000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const std::string directory = TestScratchWithModel(TestBlackText(1));
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(c.passes) + "\nfinished\n");
    if (c.image.empty()) {
      EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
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
    const TestRunResult result = TestRunPenumbrax(c.arguments, TestScratchWithModel(model));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, c.errors);
  }
}

// .hdr is the RGBE form under another name; .png and .exr begin with their formats' signatures
// (their content is read back in the image tests and, with other programs, in CI).
TEST(DriverControls, OutputFormsFollowTheExtension) {
  const std::string model = TestLitText(2, 6, 4);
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
    const std::string directory = TestScratchWithModel(model);
    const TestRunResult result = TestRunPenumbrax({"--output", c.name, "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(2) + "\nfinished\n");
    std::vector<std::string> files{c.name, "model.txt"};
    std::sort(files.begin(), files.end());
    EXPECT_EQ(TestFilesBelow(directory), files);
    const std::string bytes = TestReadFile(directory + "/" + c.name);
    EXPECT_EQ(bytes.substr(0, c.start.size()), c.start);
  }
}

// How many passes a finished run announced, -1 when its output is not that of a finished run.
int finishedPasses(const TestRunResult& result) {
  const std::string end = "\nfinished\n";
  if (result.status != 0 || result.output.size() < TestBanner().size() + end.size() ||
      result.output.compare(result.output.size() - end.size(), end.size(), end) != 0) {
    return -1;
  }
  const std::string lines =
      result.output.substr(TestBanner().size(), result.output.size() - TestBanner().size() - end.size());
  const int passes = static_cast<int>(std::count(lines.begin(), lines.end(), '\r'));
  return TestBanner() + TestProgressLines(passes) + end == result.output ? passes : -1;
}

// The pass that reaches the limit is the last: it is saved as a run of that many iterations
// saves its last one. With several threads the pass in progress may be one the limit finds
// already begun on some tile, so one more than the pass printed last may follow.
TEST(DriverControls, TimeLimitEndsWithThePassThatReachesItSavedAsTheLast) {
  const struct {
    const char* seconds;
    int iterations;
  } limits[] = {{"0", 50}, {"0.3", 1000000}, {"1000", 3}};
  for (const std::vector<std::string>& plan : TEST_PLANS) for (const auto& limit : limits) {
    SCOPED_TRACE(::testing::PrintToString(plan) + ", seconds " + limit.seconds);
    const std::string directory = TestScratchWithModel(TestLitText(1, 24, 16));
    const TestRunResult result = TestRunPenumbrax(
        TestJoined(plan, {"--iterations", std::to_string(limit.iterations), "--time-limit",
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
    EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") ==
                TestRenderBytes(TestLitText(passes, 24, 16), plan))
        << "not the image of " << passes << " iterations";
  }
}

}  // namespace
