/*
 * Times a render and writes its progress lines. ProgressStart must come first, since the elapsed
 * time, the rate, the estimate and the limit all count from the start it stores. ProgressIteration
 * and ProgressFinish build the parts of the line, ProgressFitted chooses those that fit, and show
 * writes them, keeping the length in Progress so that the next line can blank what is left over.
 */
#include "render/progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform_terminal.h"

namespace {

constexpr auto SHOWN_EVERY = std::chrono::milliseconds(250);
constexpr size_t PROGRESS_LINE_MAX = 160;
constexpr double DURATION_MAX = 1e15;  // seconds; beyond it every count would overflow

double secondsSince(Progress::Clock::time_point start) {
  return std::chrono::duration<double>(Progress::Clock::now() - start).count();
}

// Counts decimal digits: 9 gives 1, 10 gives 2, and 0 gives 1.
int digitsOf(int value) {
  int digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// Writes the line over the last one, blanking what is left of a longer one, all within the
// terminal's width.
void show(Progress& progress, const std::string& head, const std::string& rate,
          const std::string& time) {
  const int columns = PlatformTerminalColumns(stderr);
  const std::string line = ProgressFitted(head, rate, time, columns);
  size_t blanks = progress.lastLength > line.size() ? progress.lastLength - line.size() : 0;
  if (columns > 0 && line.size() + blanks >= static_cast<size_t>(columns)) {
    // ProgressFitted keeps the line below columns, so this cannot go under zero. With 79
    // characters before, 40 now and a window narrowed to 60, the 39 blanks become 19.
    blanks = static_cast<size_t>(columns) - 1 - line.size();  // the rest went with the narrowing
  }
  const std::string shown = "\r" + line + std::string(blanks, ' ');
  // Only the text counts: the blanks leave nothing to cover.
  progress.lastLength = line.size();
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Progress ProgressStart(int iterations, int pixels, const RenderPlan& plan) {
  Progress progress;
  progress.iterations = iterations;
  // Kept as a double because it is multiplied by the passes: 2,000,000 pixels times 2,000 passes
  // would overflow an int.
  progress.pixels = static_cast<double>(pixels);
  progress.timeLimit = plan.timeLimit;
  // Quiet is folded in here, so ProgressFinish need test only isShown.
  progress.isShown = plan.isProgressShown && !plan.isQuiet;
  progress.isQuiet = plan.isQuiet;
  progress.start = Progress::Clock::now();
  return progress;
}

void ProgressIteration(Progress& progress, int iteration) {
  if (progress.isQuiet) return;
  std::printf("\riteration: %i", iteration);
  std::fflush(stdout);
  if (!progress.isShown) return;
  const Progress::Clock::time_point now = Progress::Clock::now();
  // A longer number would run into the rest of the line standard output leaves.
  const bool isDue = iteration == 1 || digitsOf(iteration) != progress.lastShownDigits ||
                     now - progress.lastShown >= SHOWN_EVERY;
  if (!isDue) return;
  progress.lastShown = now;
  progress.lastShownDigits = digitsOf(iteration);
  char head[PROGRESS_LINE_MAX];
  std::snprintf(head, sizeof(head), "iteration: %i of %i", iteration, progress.iterations);
  const int done = iteration - 1;
  const double elapsed = secondsSince(progress.start);
  // Before the first pass is done there is nothing to measure, and both divisions below need a
  // value above zero.
  if (done == 0 || !(elapsed > 0.0)) {
    show(progress, head, "", "");
    return;
  }
  // The mean time of the passes done, times those left: at iteration 7 of 64, 6 passes in 3 s
  // leave 58 × 0.5 = 29 s. With a time limit of 10 s the 7 s until the limit are shown instead.
  double left = (progress.iterations - done) * (elapsed / done);
  if (progress.timeLimit >= 0.0) {
    const double untilLimit = progress.timeLimit > elapsed ? progress.timeLimit - elapsed : 0.0;
    if (untilLimit < left) left = untilLimit;
  }
  char rate[32];
  char duration[32];
  ProgressFormatRate(progress.pixels * done / elapsed, rate, sizeof(rate));
  ProgressFormatDuration(left, duration, sizeof(duration));
  show(progress, head, rate, std::string(duration) + " left");
}

void ProgressFinish(Progress& progress, int passes) {
  // No SHOWN_EVERY test here: the closing line is written however recent the last one is.
  if (!progress.isShown || passes <= 0) return;
  const double elapsed = secondsSince(progress.start);
  char rate[32];
  char duration[32];
  ProgressFormatRate(elapsed > 0.0 ? progress.pixels * passes / elapsed : 0.0, rate, sizeof(rate));
  ProgressFormatDuration(elapsed, duration, sizeof(duration));
  char head[PROGRESS_LINE_MAX];
  std::snprintf(head, sizeof(head), "iteration: %i of %i", passes, progress.iterations);
  show(progress, head, rate, std::string("done in ") + duration);
}

std::string ProgressFitted(const std::string& head, const std::string& rate,
                           const std::string& time, int columns) {
  const std::string withTime = time.empty() ? head : head + ", " + time;
  const std::string whole = rate.empty() ? withTime : head + ", " + rate + (time.empty() ? "" : ", " + time);
  if (columns <= 0) return whole;
  // One column is kept free: a line that fills the last one wraps on some terminals.
  const size_t room = static_cast<size_t>(columns) - 1;
  // Longest first, so the rate goes before the time. 80 columns leave room for 79 characters; 1
  // column leaves none and gives an empty line.
  for (const std::string* line : {&whole, &withTime, &head}) {
    if (line->size() <= room) return *line;
  }
  return head.substr(0, room);
}

bool ProgressIsPastLimit(const Progress& progress) {
  // A limit of 0 is reached at once, so a loop that asks after each pass still renders one.
  return progress.timeLimit >= 0.0 && secondsSince(progress.start) >= progress.timeLimit;
}

Progress::Clock::time_point ProgressDeadline(const Progress& progress) {
  if (progress.timeLimit < 0.0) return Progress::Clock::time_point::max();
  return progress.start + std::chrono::duration_cast<Progress::Clock::duration>(
                              std::chrono::duration<double>(progress.timeLimit));
}

void ProgressFormatDuration(double seconds, char* text, size_t size) {
  // Written so that NaN fails the comparison and becomes DURATION_MAX too, which keeps the cast to
  // long long in range.
  const double bounded = seconds < DURATION_MAX ? seconds : DURATION_MAX;
  // Rounded up, so 0.2 s left reads "0:01" and not "0:00"; zero and negative times give "0:00".
  const long long whole = bounded > 0.0 ? static_cast<long long>(std::ceil(bounded)) : 0;
  const long long hours = whole / 3600;
  const long long minutes = whole / 60 % 60;
  const long long rest = whole % 60;
  if (hours > 0) {
    std::snprintf(text, size, "%lld:%02lld:%02lld", hours, minutes, rest);
  } else {
    std::snprintf(text, size, "%lld:%02lld", minutes, rest);
  }
}

void ProgressFormatRate(double samplesPerSecond, char* text, size_t size) {
  // A threshold belongs to the larger unit: 1000 gives "1.0 k samples/s".
  if (samplesPerSecond >= 1e6) {
    std::snprintf(text, size, "%.2f M samples/s", samplesPerSecond / 1e6);
  } else if (samplesPerSecond >= 1e3) {
    std::snprintf(text, size, "%.1f k samples/s", samplesPerSecond / 1e3);
  } else {
    std::snprintf(text, size, "%.0f samples/s", samplesPerSecond);
  }
}
