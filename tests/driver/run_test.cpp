// Finished runs: the lines they print and the image they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/about.h"
#include "support/test_model.h"
#include "support/test_program.h"
#include "support/test_support.h"

namespace {

TEST(DriverRun, ClampedValuesAreNamedOnStandardError) {
  // Zero iterations leave out the passes, so only the reading of the model is tested. The height
  // of 3 draws no warning.
  const std::string model = TestModel()
                                .with(&TestModel::iterations, "0")
                                .with(&TestModel::size, "8000 3")
                                .with(&TestModel::camera, "(0 0 0) (0 0 1) 200")
                                .text();
  const std::string directory = TestScratchWithModel(model);
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, TestBanner() + "\nfinished\n");
  EXPECT_EQ(result.errors,
            "penumbrax: warning: model.txt:3:1: image width 8000 clamped to 4000\n"
            "penumbrax: warning: model.txt:4:17: view angle 200 clamped to 160\n");
}

TEST(DriverRun, NoPassesForZeroOrNegativeIterations) {
  for (int iterations : {0, -5}) {
    SCOPED_TRACE(iterations);
    const std::string directory = TestScratchWithModel(TestBlackText(iterations));
    const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + "\nfinished\n");
    // Without a pass there is no save, so not even a black image appears.
    EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
  }
}

TEST(DriverRun, AnnouncesEveryPassThenFinishesLeavingOnlyTheImage) {
  const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  // Progress starts with a carriage return and has no line feed, so on a terminal each number
  // overwrites the one before; the line feed ahead of "finished" closes that line.
  EXPECT_EQ(result.output, TestBanner() + "\riteration: 1\riteration: 2\riteration: 3\nfinished\n");
  EXPECT_EQ(result.errors, "") << "a good run says nothing on standard error";
  EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
  EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm").size(), TestPpmHeader(8, 6).size() + 8 * 6 * 3);
}

TEST(DriverOutput, BlackImageIsExactlyHeaderAndZeroBytes) {
  for (int iterations : {1, 2}) {
    SCOPED_TRACE(iterations);
    const std::string directory = TestScratchWithModel(TestBlackText(iterations, 3, 2));
    ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
    // 3 x 2 pixels of three bytes make 18.
    EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm"), TestPpmHeader(3, 2) + std::string(18, '\0'));

    // The second run shares the directory, and its output differs from the first only in the
    // extension.
    ASSERT_EQ(TestRunPenumbrax({"-hdri", "model.txt"}, directory).status, 0);
    const std::string rgbe = TestReadFile(directory + "/model.txt.rgbe");
    // The size line puts height before width, and each of the 6 pixels takes four bytes, three
    // mantissas and a shared exponent, hence 24.
    const std::string tail = std::string("SOFTWARE=") + URL + "\n\n-Y 2 +X 3\n" + std::string(24, '\0');
    EXPECT_EQ(rgbe.rfind("#?RADIANCE\n", 0), 0u);
    // Stops a short file here, since the unsigned subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(rgbe.size(), tail.size());
    EXPECT_EQ(rgbe.substr(rgbe.size() - tail.size()), tail);
  }
}

}  // namespace
