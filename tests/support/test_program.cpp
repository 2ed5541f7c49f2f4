/*
 * Builds the exact text expected from a run, the model texts to feed it, and the launches and
 * scratch directories to run it in. The model builders start from the shared black or lit model
 * and replace only its iterations and size. Expected strings are spelled out here byte for byte,
 * so a change to the program's output must be matched here.
 */
#include "support/test_program.h"

#include <algorithm>
#include <filesystem>

#include "core/about.h"
#include "support/test_model.h"
#include "support/test_support.h"

namespace {

std::string sizeText(int width, int height) {
  return std::to_string(width) + " " + std::to_string(height);
}

}  // namespace

std::string TestBanner() { return std::string("\n  ") + TITLE + " - " + URL + "\n\n"; }

std::string TestProgressLines(int passes) {
  std::string lines;
  for (int pass = 1; pass <= passes; ++pass) lines += "\riteration: " + std::to_string(pass);
  return lines;
}

std::string TestFailureLine(const std::string& message) {
  return "\n*** execution failed:  " + message + "\n";
}

std::string TestPpmHeader(int width, int height) {
  return std::string("P6\n# ") + URL + "\n\n" + std::to_string(width) + " " +
         std::to_string(height) + "\n255\n";
}

// Width comes first in the size section: 3 by 2 pixels gives "3 2".
std::string TestBlackText(int iterations, int width, int height) {
  return TestBlackModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, sizeText(width, height))
      .text();
}

std::string TestLitText(int iterations, int width, int height) {
  return TestLitModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, sizeText(width, height))
      .text();
}

std::vector<std::string> TestFilesBelow(const std::string& directory) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    // Directories are left out, so an empty one goes unnoticed; names use forward slashes on every
    // platform.
    if (!entry.is_directory())
      names.push_back(fs::relative(entry.path(), directory).generic_string());
  }
  // Directory iteration has no specified order, so sorting makes lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string TestScratchWithModel(const std::string& model, const std::string& name) {
  const std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/" + name, model);
  return directory;
}

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this file.
const std::vector<std::vector<std::string>> TEST_PLANS = {
    {"--threads", "1"},
    {"--threads", "3"},
    {"--seed", "7", "--threads", "2"},
    {"--seed", "7", "--sampler", "sobol", "--threads", "2"}};

std::vector<std::string> TestJoined(std::vector<std::string> first,
                                    const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

#ifndef _WIN32
Launch TestLaunchIn(const std::string& directory) {
  Launch launch;
  launch.workingDirectory = directory;
  return launch;
}

// The signal setting keeps its default, so a write past the limit fails with an error instead of
// ending the child.
Launch TestFileSizeLimitedIn(const std::string& directory, long limit) {
  Launch launch = TestLaunchIn(directory);
  launch.fileSizeLimit = limit;
  return launch;
}
#endif
