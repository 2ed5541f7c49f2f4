#include "driver/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The options, with a copy of the model path: the path points into arguments that end here.
struct Parsed {
  Options options;
  std::string modelPath;
};

Parsed parsed(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "penumbrax");
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  Parsed result{OptionsParse(static_cast<int>(arguments.size()), pointers.data()), ""};
  if (result.options.modelPath != nullptr) result.modelPath = result.options.modelPath;
  result.options.modelPath = nullptr;
  return result;
}

}  // namespace

TEST(Options, ValuesAreReadToTheirLimits) {
  const struct {
    std::vector<std::string> arguments;
    int threads;        // 0: every hardware thread
    bool isSeeded;
    uint64_t seed;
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
  };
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
    EXPECT_EQ(options.plan.isSeeded, c.isSeeded);
    EXPECT_EQ(options.plan.seed, c.seed);
  }
}

TEST(Options, ValuesPastTheirLimitsOrMalformedAreProblems) {
  const std::vector<std::vector<std::string>> cases = {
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
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Parsed result = parsed(arguments);
    EXPECT_FALSE(result.options.problem.empty());
    EXPECT_EQ(result.modelPath, "");
    EXPECT_EQ(result.options.problem.find('\n'), std::string::npos) << "one line";
  }
}
