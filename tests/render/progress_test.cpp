/*
 * Checks the progress line's pieces with fixed inputs and no rendering. Durations and rates are
 * formatted into the caller's buffer, deadlines come from the start time and the plan's limit, and
 * head, rate and time are joined to fit a width. The tests share no state.
 */
#include "render/progress.h"

#include <gtest/gtest.h>

#include <string>

TEST(Progress, DurationsAndRatesReadAsPeopleWriteThem) {
  const struct {
    // Part seconds round up, so 59.5 carries into 1:00, and negative times read as zero. Hours are
    // not folded into days: 90061 = 25 * 3600 + 61 gives 25:01:01.
    double seconds;
    const char* text;
  } durations[] = {
      {0.0, "0:00"},    {-3.0, "0:00"},     {0.2, "0:01"},        {59.5, "1:00"},
      {61.0, "1:01"},   {3599.0, "59:59"},  {3600.0, "1:00:00"},  {90061.0, "25:01:01"},
      {1e300, "277777777777:46:40"},  // held at 10^15 seconds
  };
  for (const auto& d : durations) {
    char text[32];
    ProgressFormatDuration(d.seconds, text, sizeof(text));
    EXPECT_EQ(std::string(text), d.text) << d.seconds;
  }
  const struct {
    double rate;
    const char* text;
  } rates[] = {
      {0.0, "0 samples/s"},
      {999.0, "999 samples/s"},
      {1000.0, "1.0 k samples/s"},
      {45678.0, "45.7 k samples/s"},
      {1.5e6, "1.50 M samples/s"},
      {123.456e6, "123.46 M samples/s"},
  };
  for (const auto& r : rates) {
    char text[32];
    ProgressFormatRate(r.rate, text, sizeof(text));
    EXPECT_EQ(std::string(text), r.text) << r.rate;
  }
}

TEST(Progress, DeadlineIsTheStartPlusTheLimitOrNever) {
  RenderPlan plan;
  Progress none = ProgressStart(5, 10, plan);
  EXPECT_EQ(ProgressDeadline(none), Progress::Clock::time_point::max());
  EXPECT_FALSE(ProgressIsPastLimit(none));
  // Zero is a real limit, unlike the plan's default: the deadline equals the start and counts as
  // past at once.
  plan.timeLimit = 0.0;
  const Progress zero = ProgressStart(5, 10, plan);
  EXPECT_EQ(ProgressDeadline(zero), zero.start);
  EXPECT_TRUE(ProgressIsPastLimit(zero));
  plan.timeLimit = 1e9;
  const Progress far = ProgressStart(5, 10, plan);
  EXPECT_EQ(ProgressDeadline(far) - far.start, std::chrono::seconds(1000000000));
  EXPECT_FALSE(ProgressIsPastLimit(far));
}

// The parts that do not fit go, the rate first; one column always stays free.
TEST(Progress, LinesKeepWithinTheTerminalsWidth) {
  const std::string head = "iteration: 7 of 64";
  const std::string rate = "1.32 M samples/s";
  const std::string time = "0:41 left";
  const std::string whole = "iteration: 7 of 64, 1.32 M samples/s, 0:41 left";
  const struct {
    // The head takes 18 characters, the time 9 and a separator 2. Without the rate that makes 29,
    // which fits 30 columns but not 29; at 18 columns the head itself is cut to 17.
    int columns;
    std::string rate;
    std::string line;
  } cases[] = {
      {0, rate, whole},  // not known: no limit
      {-1, rate, whole},
      {200, rate, whole},
      {static_cast<int>(whole.size()) + 1, rate, whole},
      {static_cast<int>(whole.size()), rate, "iteration: 7 of 64, 0:41 left"},
      {40, rate, "iteration: 7 of 64, 0:41 left"},
      {30, rate, "iteration: 7 of 64, 0:41 left"},
      {29, rate, "iteration: 7 of 64"},
      {19, rate, "iteration: 7 of 64"},
      {18, rate, "iteration: 7 of 6"},
      {12, "", "iteration: "},
      {1, rate, ""},
      {80, "", "iteration: 7 of 64, 0:41 left"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressFitted(head, c.rate, time, c.columns), c.line) << c.columns;
  }
  // Empty parts bring no separator with them.
  EXPECT_EQ(ProgressFitted(head, "", "", 0), head);
}
