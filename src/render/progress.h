// The render loop's clock: the progress lines of every pass, and the time limit.
//
// Standard output gets the program's "\riteration: %i" line before every pass, as always. While
// standard error is a terminal it also gets the same line completed with the total, the samples
// per second and the time left ("\riteration: 7 of 64, 1.32 M samples/s, 0:41 left"), at most a
// few times a second, and at the end the line with the time it took. Both lines begin with a
// carriage return, so on one terminal the longer line covers the shorter. The line on standard
// error keeps within the terminal's width, leaving out what does not fit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "render/render_plan.h"

struct Progress {
  using Clock = std::chrono::steady_clock;
  int iterations = 0;
  double pixels = 0.0;      // samples per pass
  double timeLimit = -1.0;  // seconds; negative for none
  bool isShown = false;     // the line on standard error
  bool isQuiet = false;     // no lines at all
  Clock::time_point start;
  Clock::time_point lastShown;
  int lastShownDigits = 0;
  size_t lastLength = 0;    // of the last line on standard error, to blank what it leaves
};

// Starts the clock of a render of iterations passes over pixels pixels.
Progress ProgressStart(int iterations, int pixels, const RenderPlan& plan);

// The lines of a pass about to begin, the passes before it done.
void ProgressIteration(Progress& progress, int iteration);

// After the last pass done (passes of them): the line on standard error with the time it took.
void ProgressFinish(Progress& progress, int passes);

// Whether the time limit has been reached: the pass just done is then the last one.
bool ProgressIsPastLimit(const Progress& progress);

// When the time limit is reached; the far future when there is none.
Progress::Clock::time_point ProgressDeadline(const Progress& progress);

// "2:05", "1:02:05": seconds as minutes and seconds, with hours when there are any.
void ProgressFormatDuration(double seconds, char* text, size_t size);

// "850 samples/s", "12.3 k samples/s", "1.32 M samples/s".
void ProgressFormatRate(double samplesPerSecond, char* text, size_t size);

// The line "head, rate, time" within columns - 1 characters (one column stays free, so the
// cursor never wraps): without the rate when it is too long, then without the time, and at last
// the head cut short. Empty parts are left out; columns 0 or less is no limit.
std::string ProgressFitted(const std::string& head, const std::string& rate,
                           const std::string& time, int columns);
