// The model's values section by section: what each reader gives, limits included, and how it
// fails; the triangle list's limit and memory; and the writer's text read back.
#include "model/model_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/model_format.h"
#include "geometry/triangle.h"
#include "model/model_writer.h"
#include "scene/growing_array.h"
#include "support/test_support.h"

namespace {

void expectSameBits(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
  EXPECT_EQ(std::signbit(actual.x), std::signbit(expected.x));
  EXPECT_EQ(std::signbit(actual.y), std::signbit(expected.y));
  EXPECT_EQ(std::signbit(actual.z), std::signbit(expected.z));
}

// One section read from a text: the failure code (0 for none) and the warnings it noted.
struct SectionCase {
  const char* name;
  const char* text;
  std::function<void(ModelStream&, FailureContext&)> read;  // reads and checks the values
  int code;
  std::vector<std::string> warnings;
};

TEST(ModelReadSections, ValuesLimitedAsReadAndFailures) {
  const auto triangle = [](Vector3f v0, Vector3f reflectivity, Vector3f emitivity) {
    return [=](ModelStream& stream, FailureContext& failure) {
      const ModelTriangle read = ModelReadTriangle(stream, failure);
      expectSameBits(read.vertices[0], v0);
      expectSameBits(read.reflectivity, reflectivity);
      expectSameBits(read.emitivity, emitivity);
    };
  };
  const auto view = [](double angle) {
    return [=](ModelStream& stream, FailureContext& failure) {
      EXPECT_EQ(ModelReadView(stream, failure).angle, angle);
    };
  };
  const auto size = [](int width, int height, bool isLimitNoted) {
    return [=](ModelStream& stream, FailureContext& failure) {
      const ModelImageSize read = ModelReadImageSize(stream, failure, isLimitNoted);
      EXPECT_EQ(read.width, width);
      EXPECT_EQ(read.height, height);
    };
  };
  const auto iterations = [](int expected, bool isLimitNoted) {
    return [=](ModelStream& stream, FailureContext& failure) {
      EXPECT_EQ(ModelReadIterations(stream, failure, isLimitNoted), expected);
    };
  };
  const auto surroundings = [](Vector3f sky, Vector3f ground) {
    return [=](ModelStream& stream, FailureContext& failure) {
      const ModelSurroundings read = ModelReadSurroundings(stream, failure);
      expectSameBits(read.skyEmission, sky);
      expectSameBits(read.groundReflection, ground);
    };
  };
  const SectionCase cases[] = {
      // Vertices as read; the colours' limits raise -0.2 to +0, not -0.
      {"triangle", "(-2 0.5 3e5) (1 0 0) (0 1 0) (1.5 -0.2 0.5) (-1 0 2)\n",
       triangle({-2, 0.5, 3e5}, {1, 0, 0.5}, {0, 0, 2}), 0,
       {"model:1:30: reflectivity (1.5 -0.2 0.5) clamped to (1 0 0.5)",
        "model:1:45: emitivity (-1 0 2) clamped to (0 0 2)"}},
      {"emitivity has no upper limit", "(0 0 0) (1 0 0) (0 1 0) (0 0 0) (1000 2.5 -0)\n",
       triangle({0, 0, 0}, {0, 0, 0}, {1000, 2.5, -0.0}), 0, {}},
      {"short triangle", "(0 0 0) (1 0 0) (0 1 0) (1 1 1)", triangle({}, {}, {}),
       ERROR_READ_TRUNCATED, {}},
      {"angle below", "(0 0 0) (0 0 1) 5\n", view(VIEW_ANGLE_MIN), 0,
       {"model:1:17: view angle 5 clamped to 10"}},
      {"angle above", "(0 0 0) (0 0 1) 1e3\n", view(VIEW_ANGLE_MAX), 0,
       {"model:1:17: view angle 1000 clamped to 160"}},
      {"angle ends the file", "(0 0 0) (0 0 1) 45", view(0), ERROR_READ_TRUNCATED, {}},
      {"no angle", "(0 0 0) (0 0 1)\n", view(0), ERROR_READ_TRUNCATED, {}},
      {"a word for the angle", "(0 0 0) (0 0 1) wide\n", view(0), ERROR_READ_INVALID, {}},
      {"square brackets", "(0 0 0) [0 0 1] 45\n", view(0), ERROR_READ_INVALID, {}},
      {"size limited", "0 4001\n", size(1, IMAGE_SIZE_MAX, true), 0,
       {"model:1:1: image width 0 clamped to 1", "model:1:3: image height 4001 clamped to 4000"}},
      {"size replaced", "0 4001\n", size(1, IMAGE_SIZE_MAX, false), 0, {}},
      {"iterations limited", "-3\n", iterations(0, true), 0,
       {"model:1:1: iteration count -3 clamped to 0"}},
      {"iterations replaced", "-3\n", iterations(0, false), 0, {}},
      {"surroundings", "(-1 2 3) (1.5 -0.5 0.5)\n", surroundings({0, 2, 3}, {1, 0, 0.5}), 0,
       {"model:1:1: sky emission (-1 2 3) clamped to (0 2 3)",
        "model:1:10: ground reflection (1.5 -0.5 0.5) clamped to (1 0 0.5)"}},
  };
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = TestOpenText(c.text);
    ModelStream stream = ModelFromFile(file);
    FailureContext failure;
    int code = 0;
    try {
      c.read(stream, failure);
    } catch (const Failure& raised) {
      code = raised.code;
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ModelWarningTexts(stream), c.warnings);
    std::fclose(file);
  }
}

constexpr int32_t LIMIT = 3;

// The n-th triangle (from 1) carries n in vertex0.x, so that the order read shows.
std::string triangleText(int n) {
  const std::string x = std::to_string(n);
  return "(" + x + " 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (0 0 0)";
}

// The triangle limit: once the list holds the limit, reading stops without looking further, so
// whatever the file holds after that triangle is never read and raises nothing.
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

TEST(ModelReadTriangles, StopsAtTheLimitWithoutReadingFurther) {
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
        ModelReadTriangles(stream, LIMIT, triangles, failure);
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

TEST(ModelReadTriangles, AnArrayThatWouldGrowPastItsBytesIsAStorageFailure) {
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
      ModelReadTriangles(stream, 100, triangles, failure, c.bytesMax);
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

TEST(ModelReadTriangles, TheLoaderKeepsTwoToTheTwentyFourth) {
  EXPECT_EQ(MODEL_TRIANGLES_MAX, 16777216);
}

}  // namespace

namespace {

// Reals whose text is hard to get right: the shortest that reads back (0.1 and a third are no
// short decimals at double precision), the smallest and largest subnormals, the smallest normal,
// the largest float, and zeros of both signs (-0 is written "0" and comes back +0).
constexpr float SMALLEST_SUBNORMAL = 1.4e-45f;
constexpr float LARGEST_SUBNORMAL = 1.17549421e-38f;
constexpr float SMALLEST_NORMAL = 1.17549435e-38f;
constexpr float LARGEST = 3.40282347e38f;

double single(float value) { return static_cast<double>(value); }

TEST(ModelWriter, WhatIsWrittenReadsBackAsTheSameValues) {
  // Every value within its limits, many of them at a limit.
  ModelHead head;
  head.iterations = 2147483647;
  head.size = {1, IMAGE_SIZE_MAX};
  head.view = {{single(0.1f), single(1.0f / 3.0f), -single(LARGEST)},
               {single(SMALLEST_SUBNORMAL), -single(LARGEST_SUBNORMAL), single(SMALLEST_NORMAL)},
               VIEW_ANGLE_MAX};
  head.surroundings = {{single(LARGEST), 0.0, single(16777216.0f)}, {1.0, 0.0, single(0.3f)}};
  std::vector<ModelTriangle> written = {
      {{{-0.0, 0.0, single(-1.5e-7f)}, {single(6e-39f), 1e10, -123456.789}, {0, 1, 0}},
       {0, single(0.7f), 1},
       {single(LARGEST), single(SMALLEST_SUBNORMAL), 0}},
      {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {1, 1, 1}, {0, 0, 0}},
  };
  std::string text;
  ModelWriteHead(text, head);
  for (const ModelTriangle& triangle : written) ModelWriteTriangle(text, triangle);

  std::FILE* file = TestOpenText(text);
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  ModelReadMagic(stream, failure);
  EXPECT_EQ(ModelReadIterations(stream, failure), head.iterations);
  const ModelImageSize size = ModelReadImageSize(stream, failure);
  EXPECT_EQ(size.width, head.size.width);
  EXPECT_EQ(size.height, head.size.height);
  const ModelView view = ModelReadView(stream, failure);
  expectSameBits(view.position, head.view.position);
  expectSameBits(view.direction, head.view.direction);
  EXPECT_EQ(view.angle, head.view.angle);
  const ModelSurroundings surroundings = ModelReadSurroundings(stream, failure);
  expectSameBits(surroundings.skyEmission, head.surroundings.skyEmission);
  expectSameBits(surroundings.groundReflection, head.surroundings.groundReflection);
  GrowingArray<ModelTriangle> read;
  ModelReadTriangles(stream, MODEL_TRIANGLES_MAX, read, failure);
  std::fclose(file);
  EXPECT_TRUE(stream.warnings.empty());  // nothing was beyond a limit

  // What the reader gives: each real at single precision, -0 as +0.
  const auto asRead = [](Vector3f v) {
    const auto one = [](double c) { return c == 0.0 ? 0.0 : single(static_cast<float>(c)); };
    return Vector3f{one(v.x), one(v.y), one(v.z)};
  };
  ASSERT_EQ(read.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "triangle " << i);
    for (int k = 0; k < 3; ++k) expectSameBits(read[i].vertices[k], asRead(written[i].vertices[k]));
    expectSameBits(read[i].reflectivity, asRead(written[i].reflectivity));
    expectSameBits(read[i].emitivity, asRead(written[i].emitivity));
  }
}

TEST(ModelWriter, RealsInTheirShortestText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},           {single(0.1f), "0.1"},        {-0.0, "0"},
      {single(SMALLEST_SUBNORMAL), "1e-45"},                {single(LARGEST), "3.4028235e+38"},
      {single(LARGEST_SUBNORMAL), "1.1754942e-38"},         {VIEW_ANGLE_MIN, "10"},
      {16777217.0, "16777216"},                             {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelWriteReal(c.value), c.text) << c.value;
}

// The triangle writer remembers the texts of recent floats: whatever the order, repeats and
// floats that share a slot of its memory, its lines are those of ModelWriteReal's texts.
TEST(ModelWriter, TriangleLinesAsTheirRealsTexts) {
  std::vector<double> values;
  uint32_t bits = 12345;
  for (int i = 0; i < 60000; ++i) {
    bits = bits * 1664525u + 1013904223u;  // every pattern: subnormals, infinities, NaNs
    float single;
    std::memcpy(&single, &bits, sizeof single);
    values.push_back(single);
    if (i % 3 == 0) values.push_back(values[values.size() / 2]);  // a repeat, far back
    if (i % 7 == 0) values.push_back(-0.0);
    if (i % 5 == 0) values.push_back(0.1 * i);  // not a float: rounded first
  }
  const auto vectorText = [](Vector3f v) {
    std::string text;
    ModelWriteVector(text, v, ModelWriteReal);  // each real on its own
    return text;
  };
  std::string text, expected;
  for (size_t i = 0; i + 15 <= values.size(); i += 15) {
    ModelTriangle triangle;
    Vector3f* vectors[5] = {&triangle.vertices[0], &triangle.vertices[1], &triangle.vertices[2],
                            &triangle.reflectivity, &triangle.emitivity};
    for (int k = 0; k < 5; ++k) {
      *vectors[k] = {values[i + 3 * k], values[i + 3 * k + 1], values[i + 3 * k + 2]};
    }
    ModelWriteTriangle(text, triangle);
    for (int k = 0; k < 3; ++k) expected += vectorText(triangle.vertices[k]) += ' ';
    expected += ' ';
    expected += vectorText(triangle.reflectivity) += ' ';
    expected += vectorText(triangle.emitivity) += '\n';
    std::string vector;
    ModelWriteVector(vector, triangle.vertices[0]);
    ASSERT_EQ(vector, vectorText(triangle.vertices[0]));
  }
  ASSERT_EQ(text.size(), expected.size());
  EXPECT_TRUE(text == expected);
}

}  // namespace
