// What the built program prints and the models it is run on, for the tests that run it whole.
#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include "support/test_process.h"
#endif

// The banner before a model is read.
std::string TestBanner();

// The progress lines of passes passes: "\riteration: 1\riteration: 2...".
std::string TestProgressLines(int passes);

// The line a failure with message ends a run with.
std::string TestFailureLine(const std::string& message);

// The header of a PPM save of width × height pixels.
std::string TestPpmHeader(int width, int height);

// A model that renders black, and one with a lit triangle, of the given passes and size.
std::string TestBlackText(int iterations, int width = 3, int height = 2);
std::string TestLitText(int iterations, int width, int height);

// Every file below the directory, as sorted relative paths; a save's temporary shows up here.
std::vector<std::string> TestFilesBelow(const std::string& directory);

// A new scratch directory holding the model under the name.
std::string TestScratchWithModel(const std::string& model, const std::string& name = "model.txt");

// One thread, the one stream on several, and seeded tiles: what controls must work with.
extern const std::vector<std::vector<std::string>> TEST_PLANS;

// The words of first, then those of then.
std::vector<std::string> TestJoined(std::vector<std::string> first,
                                    const std::vector<std::string>& then);

#ifndef _WIN32
// A launch from the directory, and one under a file-size limit of limit bytes as well.
Launch TestLaunchIn(const std::string& directory);
Launch TestFileSizeLimitedIn(const std::string& directory, long limit);
#endif
