// The triangle limit: once the list holds the limit, reading stops without looking further, so
// whatever the file holds after that triangle is never read and raises nothing.
#include "scene/scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr int32_t LIMIT = 3;

// The n-th triangle (from 1) carries n in vertex0.x, so that the order read shows.
std::string triangleText(int n) {
  const std::string x = std::to_string(n);
  return "(" + x + " 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (0 0 0)";
}

std::string trianglesText(int count) {
  std::string text;
  for (int n = 1; n <= count; ++n) text += triangleText(n) + "\n";
  return text;
}

struct LimitCase {
  const char* name;
  std::string text;
  int code;                // 0: the list is read without failure
  int expectedCount;       // triangles in the array afterwards
  long long endPosition;   // where the stream stands afterwards; -1: not checked
};

std::vector<LimitCase> limitCases() {
  const std::string three = trianglesText(3);
  // Just after the third triangle's ")": not even the line feed after it is consumed.
  const long long afterThird = static_cast<long long>(three.size()) - 1;
  return {
      {"at the limit, then an open vector", three + "(1 2", 0, 3, afterThird},
      {"at the limit, then letters", three + "xyz", 0, 3, afterThird},
      {"at the limit, then a fourth triangle", trianglesText(4), 0, 3, afterThird},
      {"at the limit, last bracket ends the file", three.substr(0, three.size() - 1), 0, 3,
       afterThird},
      {"at the limit, then the end", three, 0, 3, afterThird},
      {"below the limit, then the end", trianglesText(2) + "\n \t", 0, 2,
       static_cast<long long>(trianglesText(2).size()) + 3},
      {"empty list", "", 0, 0, 0},
      // Below the limit the same garbage is read and fails as anywhere else.
      {"below the limit, then an open vector", trianglesText(2) + "(1 2", ERROR_READ_TRUNCATED, 2,
       -1},
      {"below the limit, then letters", trianglesText(2) + "xyz\n", ERROR_READ_INVALID, 2, -1},
  };
}

TEST(SceneReadTriangles, StopsAtTheLimitWithoutReadingFurther) {
  for (const bool usesLibraryScanner : {false, true}) {
    SCOPED_TRACE(usesLibraryScanner ? "C library scanner" : "own scanner");
    for (const LimitCase& row : limitCases()) {
      SCOPED_TRACE(row.name);
      std::FILE* file = TestOpenText(row.text);
      ModelStream stream = ModelFromFile(file, usesLibraryScanner);
      FailureContext failure;
      GrowingArray<Triangle> triangles;
      int code = 0;
      try {
        SceneReadTriangles(stream, failure, LIMIT, triangles);
      } catch (const Failure& raised) {
        code = raised.code;
      }
      EXPECT_EQ(code, row.code);
      ASSERT_EQ(triangles.size(), static_cast<size_t>(row.expectedCount));
      for (size_t i = 0; i < triangles.size(); ++i) {
        EXPECT_EQ(triangles[i].vertices[0].x, static_cast<double>(i + 1)) << "triangle " << i;
      }
      if (row.endPosition >= 0) {
        EXPECT_EQ(ModelScanPosition(stream), row.endPosition);
      }
      // Nothing is left pending for a later scan check to report.
      EXPECT_FALSE(stream.isEnd);
      EXPECT_FALSE(stream.isError);
      if (usesLibraryScanner) {
        EXPECT_EQ(std::feof(file), 0);
        EXPECT_EQ(std::ferror(file), 0);
      }
      std::fclose(file);
    }
  }
}

TEST(SceneReadTriangles, AnArrayThatWouldGrowPastItsBytesIsAStorageFailure) {
  // The array grows to 16, 24, 36, then 54 records for the 50 triangles.
  const struct {
    const char* name;
    size_t bytesMax;
    bool isFailure;
  } cases[] = {
      {"room for the first 16", 16 * sizeof(Triangle), true},
      {"room for 36 but not 54", 53 * sizeof(Triangle), true},
      {"room for 54", 54 * sizeof(Triangle), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = TestOpenText(trianglesText(50));
    ModelStream stream = ModelFromFile(file, false);
    FailureContext failure;
    GrowingArray<Triangle> triangles;
    bool isFailure = false;
    try {
      SceneReadTriangles(stream, failure, 100, triangles, c.bytesMax);
    } catch (const std::bad_alloc&) {
      isFailure = true;
    }
    std::fclose(file);
    EXPECT_EQ(isFailure, c.isFailure);
    if (!isFailure) {
      EXPECT_EQ(triangles.size(), 50u);
    }
    EXPECT_LE(triangles.capacity * sizeof(Triangle), c.bytesMax);
  }
}

TEST(SceneReadTriangles, SceneCreateKeepsTwoToTheTwentyFourth) {
  EXPECT_EQ(MODEL_TRIANGLES_MAX, 16777216);
}

}  // namespace
