/*
 * Checks which passes of a render get saved and how a save reaches the disk. The schedule tests
 * question RenderIsSavingPoint directly, with no rendering. The save tests pass a one-pixel image
 * to RenderSave, turn a raised Failure into its code, then compare the file's bytes and the
 * directory's listing, where a leftover temporary would show as an extra name.
 */
#include "driver/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/about.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Passes count from 1, so 0 iterations skip the loop and give an empty list.
std::vector<int> savedPasses(int iterations) {
  std::vector<int> saved;
  for (int iteration = 1; iteration <= iterations; ++iteration) {
    if (RenderIsSavingPoint(iteration, iterations)) saved.push_back(iteration);
  }
  return saved;
}

TEST(RenderSchedule, SavesAfterPowersOfTwoAndTheLastPassOnce) {
  // With 10 passes the last one joins the powers 1, 2, 4 and 8; with 8 the last pass is itself a
  // power, so it adds nothing.
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {0, {}},
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {8, {1, 2, 4, 8}},
      {10, {1, 2, 4, 8, 10}},
      {16, {1, 2, 4, 8, 16}},
      {1000, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000}},
  };
  for (const auto& [iterations, expected] : cases) {
    EXPECT_EQ(savedPasses(iterations), expected) << iterations << " iterations";
  }
}

TEST(RenderSchedule, HoldsUpToTheLargestCount) {
  // 1 << 30 is the largest power of two a 32-bit int holds, so finding powers by doubling past it
  // would overflow. INT_MAX is no power of two and counts only as the last pass.
  EXPECT_TRUE(RenderIsSavingPoint(1 << 30, INT_MAX));
  EXPECT_FALSE(RenderIsSavingPoint((1 << 30) + 1, INT_MAX));
  EXPECT_FALSE(RenderIsSavingPoint(INT_MAX - 1, INT_MAX));
  EXPECT_TRUE(RenderIsSavingPoint(INT_MAX, INT_MAX));
}

// A 1 × 1 picture of sum (1, 1, 1) saved with divider 1: log-mean luminance 1, bytes 72 72 72.
Image grey() {
  Image image;
  image.width = 1;
  image.height = 1;
  image.pixels = {Vector3f{1.0, 1.0, 1.0}};
  return image;
}

const std::string GREY_PPM = std::string("P6\n# ") + URL + "\n\n1 1\n255\n" + "\x48\x48\x48";

// Returns 0 when nothing is raised; exceptions other than Failure pass through to the test.
int saveFailure(const Image& image, const std::string& outputPath) {
  FailureContext failure;
  try {
    RenderSave(image, 1.0, outputPath, failure);
  } catch (const Failure& raised) {
    return raised.code;
  }
  return 0;
}

std::vector<std::string> sortedNames(const std::string& directory) {
  std::vector<std::string> names = TestListDirectory(directory);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenderSave, ReplacesTheWholeOutputAndLeavesNothingElse) {
  const std::string directory = TestTemporaryDirectory();
  const std::string output = directory + "/out.ppm";
  TestWriteFile(output, std::string(10000, 'x'));  // longer than the save
  ASSERT_EQ(saveFailure(grey(), output), 0);
  // Old bytes left past the new end would show here as trailing x's.
  EXPECT_EQ(TestReadFile(output), GREY_PPM);
  EXPECT_EQ(sortedNames(directory), std::vector<std::string>{"out.ppm"});
}

TEST(RenderSave, FileErrorWhenTheOutputCannotBeCreatedOrReplaced) {
  const std::string directory = TestTemporaryDirectory();
  EXPECT_EQ(saveFailure(grey(), directory + "/missing/out.ppm"), ERROR_FILE);

  // A directory at the output path cannot be replaced by a file, and the listing below shows that
  // the failed save left no temporary beside it.
  fs::create_directory(directory + "/out.ppm");
  EXPECT_EQ(saveFailure(grey(), directory + "/out.ppm"), ERROR_FILE);
  EXPECT_TRUE(fs::is_directory(directory + "/out.ppm"));
  EXPECT_EQ(sortedNames(directory), std::vector<std::string>{"out.ppm"});
}

#ifndef _WIN32

// A file or link already standing at the name a save would first try for its temporary (the
// output path, the process id and the attempt number) is passed over, never written through.
TEST(RenderSave, NeverWritesThroughAnExistingTemporaryName) {
  const std::string directory = TestTemporaryDirectory();
  const std::string output = directory + "/out.ppm";
  const std::string victim = directory + "/victim";
  TestWriteFile(victim, "untouched");
  const std::string prefix = output + "." + std::to_string(getpid()) + "-";
  // Opening this name without insisting on a new file would follow the link and overwrite the
  // victim.
  fs::create_symlink(victim, prefix + "0.tmp");
  TestWriteFile(prefix + "1.tmp", "also untouched");

  ASSERT_EQ(saveFailure(grey(), output), 0);
  EXPECT_EQ(TestReadFile(output), GREY_PPM);
  EXPECT_EQ(TestReadFile(victim), "untouched");
  EXPECT_EQ(fs::read_symlink(prefix + "0.tmp"), victim);
  EXPECT_EQ(TestReadFile(prefix + "1.tmp"), "also untouched");
  // The victim, the link, the plain file and the output: the save's own temporary is gone.
  EXPECT_EQ(sortedNames(directory).size(), 4u);
}

#endif  // _WIN32

}  // namespace
