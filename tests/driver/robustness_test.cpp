// The built program at the edges: storage running out, light paths a thousand bounces long, and
// models that use every freedom of the format's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/about.h"
#include "driver/model_load.h"
#include "light/camera.h"
#include "light/ray_tracer.h"
#include "support/test_model.h"
#include "support/test_process.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// AddressSanitizer and ThreadSanitizer reserve far more address space than a small limit allows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IS_SHADOW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define IS_SHADOW_SANITIZED 1
#endif
#endif
#ifndef IS_SHADOW_SANITIZED
#define IS_SHADOW_SANITIZED 0
#endif
// ThreadSanitizer's own frames do not fit a small stack.
#if defined(__SANITIZE_THREAD__)
#define IS_THREAD_SANITIZED 1
#else
#define IS_THREAD_SANITIZED 0
#endif

namespace {

namespace fs = std::filesystem;

std::string banner() { return std::string("\n  ") + TITLE + " - " + URL + "\n\n"; }

std::string ppmHeader(int width, int height) {
  return std::string("P6\n# ") + URL + "\n\n" + std::to_string(width) + " " +
         std::to_string(height) + "\n255\n";
}

std::string scratchWithModel(const std::string& model) {
  const std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/model.txt", model);
  return directory;
}

// No light anywhere: every pixel is black, and a pass costs little more than its rays.
std::string blackModel(const std::string& size, const std::string& triangles) {
  return TestBlackModel().with(&TestModel::size, size).with(&TestModel::triangles, triangles).text();
}

// A triangle the camera never sees.
const std::string BEHIND_THE_EYE = "(0 0 -1)(1 0 -1)(0 1 -1)(1 1 1)(0 0 0)\n";

const std::string LIT_MODEL =
    TestLitModel().with(&TestModel::iterations, "2").with(&TestModel::size, "8 6").text();

// A closed cube around the eye, every face reflecting 0.999 of every colour: the roulette lets a
// path go on with that probability, so paths run about a thousand bounces. The ceiling emits,
// its vertices counter-clockwise seen from inside.
std::string longPathModel(const char* reflectivity = "0.999 0.999 0.999",
                          const char* size = "4 4") {
  const char* walls[] = {
      "(-1 -1 -1) (1 -1 -1) (1 -1 1)", "(-1 -1 -1) (1 -1 1) (-1 -1 1)",  // floor
      "(-1 -1 -1) (-1 1 -1) (-1 1 1)", "(-1 -1 -1) (-1 1 1) (-1 -1 1)",  // left
      "(1 -1 -1) (1 1 -1) (1 1 1)",    "(1 -1 -1) (1 1 1) (1 -1 1)",     // right
      "(-1 -1 -1) (1 -1 -1) (1 1 -1)", "(-1 -1 -1) (1 1 -1) (-1 1 -1)",  // back
      "(-1 -1 1) (1 -1 1) (1 1 1)",    "(-1 -1 1) (1 1 1) (-1 1 1)",     // front
  };
  std::string triangles;
  const std::string material = std::string(" (") + reflectivity + ") ";
  for (const char* wall : walls) triangles += wall + material + "(0 0 0)\n";
  triangles += "(-1 1 -1) (1 1 -1) (1 1 1)" + material + "(1 1 1)\n";
  triangles += "(-1 1 -1) (1 1 1) (-1 1 1)" + material + "(1 1 1)\n";
  return TestBlackModel().with(&TestModel::size, size).with(&TestModel::triangles, triangles).text();
}

// ---- layouts of one model

// The model's tokens, each bracket a token of its own.
std::vector<std::string> tokensOf(const std::string& text) {
  std::vector<std::string> tokens;
  std::string token;
  const auto flush = [&] {
    if (!token.empty()) tokens.push_back(token);
    token.clear();
  };
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      flush();
    } else if (c == '(' || c == ')') {
      flush();
      tokens.emplace_back(1, c);
    } else {
      token += c;
    }
  }
  flush();
  return tokens;
}

// The tokens with separators[i % size] after the i-th.
std::string joined(const std::vector<std::string>& tokens,
                   const std::vector<std::string>& separators) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    text += tokens[i];
    if (i + 1 < tokens.size()) text += separators[i % separators.size()];
  }
  return text;
}

// One line, with no separator at all where a bracket ends the token before or after it.
std::string touching(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool isBracketNear = tokens[i] == "(" || tokens[i] == ")" ||
                               (i + 1 < tokens.size() && (tokens[i + 1] == "(" || tokens[i + 1] == ")"));
    text += tokens[i];
    if (i + 1 < tokens.size() && !isBracketNear) text += ' ';
  }
  return text;
}

std::string crlf(const std::string& text) {
  std::string converted;
  for (const char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

std::string withoutFinalLineFeed(const std::string& text) { return text.substr(0, text.size() - 1); }

// Renders the model and returns the saved image, failing the test if the run does not finish.
std::string renderedImage(const std::string& model) {
  const std::string directory = scratchWithModel(model);
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\riteration: 1\riteration: 2\nfinished\n");
  const std::string image = directory + "/model.txt.ppm";
  return TestFileExists(image) ? TestReadFile(image) : std::string();
}

TEST(RobustLayout, EveryWhitespaceAndLineEndGivesTheSameImage) {
  const std::string plain = renderedImage(LIT_MODEL);
  ASSERT_EQ(plain.size(), ppmHeader(8, 6).size() + 8 * 6 * 3);
  ASSERT_NE(plain, ppmHeader(8, 6) + std::string(8 * 6 * 3, '\0')) << "the model renders black";

  const std::vector<std::string> tokens = tokensOf(LIT_MODEL);
  const struct {
    const char* name;
    std::string model;
  } layouts[] = {
      {"each kind of whitespace in turn", joined(tokens, {" ", "\t", "\n", "\r", "\v", "\f"})},
      {"every kind at once", joined(tokens, {" \t\n\r\v\f"})},
      {"form feeds and vertical tabs only", joined(tokens, {"\f", "\v", "\v\f"})},
      {"carriage return and line feed", crlf(LIT_MODEL)},
      {"no final line feed", withoutFinalLineFeed(LIT_MODEL)},
      {"carriage return and line feed, none at the end", withoutFinalLineFeed(crlf(LIT_MODEL))},
      {"one line, brackets touching", touching(tokens)},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    EXPECT_TRUE(renderedImage(layout.model) == plain) << "the image differs from the plain model's";
  }
}

TEST(RobustLayout, LargestImageSideIsAccepted) {
  // 4000 x 1 and 1 x 4000 rather than 4000 x 4000: the same limits, without 16 million rays.
  const struct {
    const char* size;
    int width;
    int height;
  } cases[] = {{"4000 1", 4000, 1}, {"1 4000", 1, 4000}, {"4001 0", 4000, 1}, {"0 99999", 1, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string directory = scratchWithModel(blackModel(c.size, BEHIND_THE_EYE));
    const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + "\riteration: 1\nfinished\n");
    const std::string pixelBytes(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 3, '\0');
    EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == ppmHeader(c.width, c.height) + pixelBytes);
  }
}

// ---- long paths

// The fixture is what it claims: traced in the process, its paths are about a thousand
// bounces long, some several thousand.
TEST(RobustLongPaths, BoxOfNearlyWhiteWallsMakesPathsOfThousandsOfBounces) {
  std::FILE* file = TestOpenText(longPathModel());
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  LoadedRun model = ModelRead(stream, false, failure);
  std::fclose(file);
  ASSERT_EQ(model.scene->emittersCount, 2);

  Random random = RandomCreate();
  RayTracer rayTracer = RayTracerCreate(*model.scene);
  constexpr int PATHS = 16;
  size_t total = 0;
  size_t longest = 0;
  for (int path = 0; path < PATHS; ++path) {
    // Clear of the walls' diagonals: a hit at distance 0 counts, so a path that meets the edge
    // two triangles share goes back and forth between them in the dark.
    const Vector3f direction = Vector3fUnitized(Vector3f{0.1 * path - 0.75, 0.03 * path - 0.2, 1});
    const Vector3f radiance =
        RayTracerRadiance(rayTracer, model.camera.viewPosition, direction, random, nullptr);
    EXPECT_GT(radiance.x, 0.0) << "path " << path;
    total += rayTracer.levels.size();
    longest = std::max(longest, rayTracer.levels.size());
  }
  EXPECT_GT(total / PATHS, 500u);
  EXPECT_GT(longest, 2000u);
  ModelDestruct(model);
}

// Walls that reflect everything: the roulette never stops a path, so only the bounce limit
// does, and the path still brings its light home.
TEST(RobustLongPaths, PathsInABoxOfWhiteWallsEndAtTheBounceLimit) {
  std::FILE* file = TestOpenText(longPathModel("1 1 1"));
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  LoadedRun model = ModelRead(stream, false, failure);
  std::fclose(file);
  Random random = RandomCreate();
  RayTracer rayTracer = RayTracerCreate(*model.scene);
  const Vector3f direction = Vector3fUnitized(Vector3f{-0.75, -0.2, 1});
  const Vector3f radiance =
      RayTracerRadiance(rayTracer, model.camera.viewPosition, direction, random, nullptr);
  EXPECT_EQ(rayTracer.levels.size(), RAY_TRACER_BOUNCES_MAX + 1);  // the last hit bounces no more
  EXPECT_GT(radiance.x, 0.0);
  EXPECT_TRUE(std::isfinite(radiance.x));
  ModelDestruct(model);
}

// On one thread, on several with the single stream (the same bytes) and with a seed.
TEST(RobustLongPaths, ABoxOfWhiteWallsRendersToTheEnd) {
  std::string oneThread;
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--threads", "1", "model.txt"},
                                             {"--threads", "3", "model.txt"},
                                             {"--seed", "5", "--threads", "3", "model.txt"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const std::string directory = scratchWithModel(longPathModel("1 1 1", "1 1"));
    const TestRunResult result = TestRunPenumbrax(arguments, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + "\riteration: 1\nfinished\n");
    const std::string image = TestReadFile(directory + "/model.txt.ppm");
    EXPECT_EQ(image.size(), ppmHeader(1, 1).size() + 3);
    if (oneThread.empty()) oneThread = image;
    if (arguments[0] == "--threads") {
      EXPECT_EQ(image, oneThread);
    }
  }
}

#ifndef _WIN32

// ---- runs under resource limits

TEST(RobustLongPaths, FinishWithinASmallStack) {
  if (IS_THREAD_SANITIZED) GTEST_SKIP() << "ThreadSanitizer needs more stack than the limit";
  // A path traced by recursion would need far more than this for thousands of bounces.
  const std::string directory = scratchWithModel(longPathModel());
  Launch launch;
  launch.workingDirectory = directory;
  launch.stack = 256 * 1024;
  const TestRunResult result = TestRun({"model.txt"}, launch);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, banner() + "\riteration: 1\nfinished\n");
  ASSERT_TRUE(TestFileExists(directory + "/model.txt.ppm"));
  const std::string image = TestReadFile(directory + "/model.txt.ppm");
  ASSERT_EQ(image.size(), ppmHeader(4, 4).size() + 4 * 4 * 3);
  EXPECT_EQ(image.substr(0, ppmHeader(4, 4).size()), ppmHeader(4, 4));
  EXPECT_NE(image.substr(ppmHeader(4, 4).size()), std::string(4 * 4 * 3, '\0'));
}

// 500 wedges of radius 100 around the point the camera looks at: the cells around the hub split
// down to the smallest size, a tree of about a gigabyte if it were built whole, so that rendering
// builds blocks of it on demand.
std::string fanAtTheView() {
  std::string fan;
  const auto appendRim = [&fan](int i) {
    const double angle = 2 * 3.14159265358979 * i / 500;
    char point[64];
    std::snprintf(point, sizeof(point), "(%.6f %.6f 2)", 100 * std::cos(angle), 100 * std::sin(angle));
    fan += point;
  };
  for (int i = 0; i < 500; ++i) {
    fan += "(0 0 2)";
    appendRim(i);
    appendRim(i + 1);
    fan += "(1 1 1)(0 0 0)\n";
  }
  return fan;
}

TEST(RobustStorage, ExhaustedStorageFailsCleanlyAndSavesNothing) {
  if (IS_SHADOW_SANITIZED) GTEST_SKIP() << "the sanitizer needs more address space than the limit";
  constexpr rlim_t LIMIT = 64 << 20;
  // More triangles than the limit holds however the array grows (120 bytes each).
  constexpr int MANY_TRIANGLES = 700000;
  std::string manyTriangles;
  manyTriangles.reserve(MANY_TRIANGLES * 35);
  for (int i = 0; i < MANY_TRIANGLES; ++i) manyTriangles += "(0 0 0)(1 0 0)(0 1 0)(1 1 1)(0 0 0)";
  const std::string fan = fanAtTheView();
  const struct {
    const char* name;
    std::string model;
    bool isFailure;
  } cases[] = {
      {"pixels of a 4000 x 4000 image", blackModel("4000 4000", BEHIND_THE_EYE), true},
      {"triangle array", blackModel("4 4", manyTriangles), true},
      {"small model under the same limit", blackModel("4 4", BEHIND_THE_EYE), false},
      {"a fan whose tree, built whole, would not fit the limit", blackModel("4 4", fan), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = scratchWithModel(c.model);
    Launch launch;
    launch.workingDirectory = directory;
    launch.addressSpace = LIMIT;
    const TestRunResult result = TestRun({"model.txt"}, launch);
    if (c.isFailure) {
      EXPECT_EQ(result.status, 1) << "-1: ended by a signal";
      EXPECT_EQ(result.output, banner() + "\n*** execution failed:  storage allocation error\n");
      EXPECT_EQ(TestListDirectory(directory), std::vector<std::string>{"model.txt"});
    } else {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, banner() + "\riteration: 1\nfinished\n");
      EXPECT_TRUE(TestFileExists(directory + "/model.txt.ppm"));
    }
    fs::remove(directory + "/model.txt");  // the big one would stay in the temporary directory
  }
}

TEST(RobustStorage, SeededThreadsNeedNoMoreAddressSpaceThanTheirScratch) {
  if (IS_SHADOW_SANITIZED) GTEST_SKIP() << "the sanitizer needs more address space than the limit";
  // Threads that build blocks on demand would each get a heap of the C library's own, 64 MB of
  // address space apiece, beyond the budget.
  constexpr rlim_t LIMIT = 256 << 20;
  const std::string directory = scratchWithModel(TestLitModel()
                                                     .with(&TestModel::iterations, "2")
                                                     .with(&TestModel::size, "80 60")
                                                     .with(&TestModel::triangles, fanAtTheView())
                                                     .text());
  std::string firstImage;
  for (const char* threads : {"1", "6", "15"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    Launch launch;
    launch.workingDirectory = directory;
    launch.addressSpace = LIMIT;
    const std::string output = std::string("on") + threads + ".ppm";
    const TestRunResult result =
        TestRun({"--seed", "7", "--threads", threads, "--output", output, "model.txt"}, launch);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, banner() + "\riteration: 1\riteration: 2\nfinished\n");
    const std::string image = TestReadFile(directory + "/" + output);
    if (firstImage.empty()) {
      firstImage = image;
      ASSERT_EQ(image.size(), ppmHeader(80, 60).size() + 80 * 60 * 3);
      EXPECT_NE(image.substr(ppmHeader(80, 60).size()), std::string(80 * 60 * 3, '\0'));
    }
    EXPECT_EQ(image, firstImage);
  }
}

#endif  // _WIN32

}  // namespace
