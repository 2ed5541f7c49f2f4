/*
 * Feeds short model texts through TestOpenText, ModelFromFile and ModelRead, then checks the
 * values read, the code raised, the failure detail or the notes on limited values. Many texts are
 * the default TestModel with one section swapped, so a row departs from a loading model in one
 * place. Two tables drive the failure checks: one runs under both scanners and looks at codes and
 * values, the other looks at the exact wording and position. Reals are compared exactly, so
 * expected values must go through the same single-precision rounding as the text. A model that
 * loads is handed to ModelDestruct after its checks; a read that raises yields no model to
 * release.
 */
#include "model/model_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/model_load.h"
#include "support/test_model.h"
#include "support/test_support.h"

namespace {

// Radians per degree, used in exact comparisons, so it has to be the very double that the reader's
// conversion works out to. The double nearest to pi/180 ends in ...295 rather than ...278, and
// putting it here would make the angle checks fail.
constexpr double DEGREE = 0.017453292519943278;

// The default model with one section replaced.
std::string with(std::string TestModel::*section, const std::string& value) {
  // Each call starts from a fresh TestModel, so a section replaced for one row cannot leak into
  // another. The pointer to member picks the section, and the others keep their defaults.
  return TestModel().with(section, value).text();
}

// Everything up to and including the surroundings, for texts cut short on purpose.
std::string head() { return with(&TestModel::triangles, ""); }

// Puts bytes ahead of the whole text, so that the magic no longer stands at the very start of the
// file.
std::string before(const std::string& prefix, const std::string& text) {
  std::string joined = prefix;
  joined += text;
  return joined;
}

// Each line feed gains a carriage return before it, so "1\n2" becomes "1\r\n2". A text that
// already holds "\r\n" would end up with two carriage returns per line.
std::string crlf(const std::string& text) {
  std::string converted;
  for (char c : text) {
    if (c == '\n') converted += '\r';
    converted += c;
  }
  return converted;
}

// The help text's example, without the two blanks that indent it there.
const std::string EXAMPLE_MODEL =
    "#Penumbrax\n\n100\n\n200 150\n(0 0.75 -2) (0 0 1) 45\n\n(3626 5572 5802) (0.1 0.09 0.07)\n\n"
    "(0 0 0) (0 1 0) (1 1 0)  (0.7 0.7 0.7) (0 0 0)\n\n";

// Equal values with equal signs: a clamp must give +0, not keep a -0 or a negative.
void expectVector(const char* what, Vector3f actual, Vector3f expected) {
  // Copied into arrays so that one loop can check x, y and z and name the failing component by its
  // index.
  const double actualComponents[3] = {actual.x, actual.y, actual.z};
  const double expectedComponents[3] = {expected.x, expected.y, expected.z};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actualComponents[i], expectedComponents[i]) << what << " component " << i;
    // -0.0 == 0.0 is true, so the comparison above would accept a negative zero; only the sign bit
    // tells the two apart.
    EXPECT_EQ(std::signbit(actualComponents[i]), std::signbit(expectedComponents[i]))
        << what << " sign of component " << i;
  }
}

// Single-precision reals widened: what the text gives, not the nearest double.
constexpr double single(float value) { return static_cast<double>(value); }

// One text and its expected outcome. Rows that expect a failure leave check empty, and a row that
// only has to load may do so too; isHdri is passed on to ModelRead as its flag.
struct ReadCase {
  const char* name;
  std::string text;
  int code;  // 0: the model loads
  // Called only after the model has loaded and its image and scene are known to be non-null, so a
  // check may dereference both.
  std::function<void(const LoadedRun&)> check = nullptr;
  bool isHdri = false;
};

void expectIterations(const LoadedRun& model, int expected) { EXPECT_EQ(model.iterations, expected); }

void expectSize(const LoadedRun& model, int width, int height) {
  EXPECT_EQ(model.image->width, width);
  EXPECT_EQ(model.image->height, height);
  // Both factors are widened before multiplying, so the product is formed in size_t and compared
  // with size() without mixing signed and unsigned.
  EXPECT_EQ(model.image->pixels.size(), static_cast<size_t>(width) * static_cast<size_t>(height));
}

void expectAngle(const LoadedRun& model, double degrees) {
  // The stored angle is in radians while rows state degrees. For 45 the expected value is 45 *
  // DEGREE, formed in double and compared without tolerance.
  EXPECT_EQ(model.camera.viewAngle, degrees * DEGREE);
}

// The reference points into the scene's own list, so it may be used only while the model is alive,
// that is before ModelDestruct.
const Triangle& onlyTriangle(const LoadedRun& model) {
  EXPECT_EQ(model.scene->trianglesCount, 1);
  EXPECT_EQ(model.scene->triangles.size(), 1u);
  return model.scene->triangles[0];
}

void expectTriangleCount(const LoadedRun& model, int count) {
  // The scene keeps its count beside the vector, and the two have to agree, also for a list of
  // zero triangles.
  EXPECT_EQ(model.scene->trianglesCount, count);
  EXPECT_EQ(model.scene->triangles.size(), static_cast<size_t>(count));
}

// The default model's values, as every section of TestModel reads.
void expectDefaultModel(const LoadedRun& model) {
  // Shared by the rows that change only the layout, such as carriage returns or everything on one
  // line. Those must read as the same values, so a change to TestModel's defaults has to be
  // repeated here.
  expectIterations(model, 1);
  expectSize(model, 2, 3);
  expectVector("viewPosition", model.camera.viewPosition, {0, 0, 0});
  expectAngle(model, 45);
  expectVector("skyEmission", model.scene->skyEmission, {1, 1, 1});
  expectVector("groundReflection", model.scene->groundReflection, {0.5, 0.5, 0.5});
  const Triangle& triangle = onlyTriangle(model);
  expectVector("vertex0", triangle.vertices[0], {0, 0, 0});
  expectVector("vertex1", triangle.vertices[1], {1, 0, 0});
  expectVector("vertex2", triangle.vertices[2], {0, 1, 0});
  expectVector("reflectivity", triangle.reflectivity, {0.5, 0.5, 0.5});
  expectVector("emitivity", triangle.emitivity, {0, 0, 0});
}

// Builds the whole table anew on each call. The text is kept as std::string with its length, so a
// row can hold bytes such as 0xFF, and the lambdas capture nothing, so rows stay valid after this
// function returns.
std::vector<ReadCase> readCases() {
  // Has no line feed at its end, so a row can let the file stop right at the closing bracket; the
  // variant below adds the line feed for rows that go on after it.
  const std::string lastTriangle = "(0 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (0 0 0)";
  const std::string triangle = lastTriangle + "\n";
  return {
      // ---- the whole sequence
      {"example", EXAMPLE_MODEL, 0,
       [](const LoadedRun& model) {
         expectIterations(model, 100);
         expectSize(model, 200, 150);
         EXPECT_EQ(model.image->isHdri, 0);
         expectVector("viewPosition", model.camera.viewPosition, {0, 0.75, -2});
         expectVector("viewDirection", model.camera.viewDirection, {0, 0, 1});
         expectAngle(model, 45);
         expectVector("skyEmission", model.scene->skyEmission, {3626, 5572, 5802});
         expectVector("groundReflection", model.scene->groundReflection,
                      {single(0.1f), single(0.09f), single(0.07f)});
         const Triangle& triangle = onlyTriangle(model);
         expectVector("vertex0", triangle.vertices[0], {0, 0, 0});
         expectVector("vertex1", triangle.vertices[1], {0, 1, 0});
         expectVector("vertex2", triangle.vertices[2], {1, 1, 0});
         // 0.7 has no exact binary form: as a float widened to double it is about 0.699999988,
         // which differs from the double 0.7. Comparing with plain 0.7 would fail.
         const double seventenths = single(0.7f);
         expectVector("reflectivity", triangle.reflectivity,
                      {seventenths, seventenths, seventenths});
         expectVector("emitivity", triangle.emitivity, {0, 0, 0});
       }},
      {"default sections", TestModel().text(), 0, expectDefaultModel},
      // ---- reals no image can be made of: not a number, or infinite at single precision
      {"not-a-number reflectivity", with(&TestModel::triangles, "(0 0 0) (1 0 0) (0 1 0) (nan 0.5 0.5) (0 0 0)\n"),
       ERROR_READ_INVALID},
      {"not-a-number vertex", with(&TestModel::triangles, "(0 0 -nan) (1 0 0) (0 1 0) (1 1 1) (0 0 0)\n"),
       ERROR_READ_INVALID},
      {"infinite emitivity", with(&TestModel::triangles, "(0 0 0) (1 0 0) (0 1 0) (1 1 1) (0 INF 0)\n"),
       ERROR_READ_INVALID},
      {"infinite sky", with(&TestModel::surroundings, "(1 1 infinity) (0.5 0.5 0.5)"), ERROR_READ_INVALID},
      {"ground beyond single precision", with(&TestModel::surroundings, "(1 1 1) (1e39 0.5 0.5)"),
       ERROR_READ_INVALID},
      {"view position beyond single precision", with(&TestModel::camera, "(0 -1e39 0) (0 0 1) 45"),
       ERROR_READ_INVALID},
      {"not-a-number view angle", with(&TestModel::camera, "(0 0 0) (0 0 1) nan"), ERROR_READ_INVALID},
      {"infinite view angle", with(&TestModel::camera, "(0 0 0) (0 0 1) -inf"), ERROR_READ_INVALID},
      {"largest single still reads", with(&TestModel::camera, "(0 0 0) (0 0 3.4028234e38) 45"), 0,
       [](const LoadedRun& model) { expectVector("viewDirection", model.camera.viewDirection, {0, 0, 1}); }},
      {"hdri flag reaches the image", TestModel().text(), 0,
       [](const LoadedRun& model) { EXPECT_NE(model.image->isHdri, 0); }, true},
      {"carriage returns are whitespace", crlf(TestModel().text()), 0, expectDefaultModel},
      {"whole model on one line, tokens touching brackets",
       "#Penumbrax 1 2 3(0 0 0)(0 0 1)45(1 1 1)(0.5 0.5 0.5)(0 0 0)(1 0 0)(0 1 0)(0.5 0.5 0.5)(0 0 "
       "0)",
       0, expectDefaultModel},
      {"no line feed after the last bracket", with(&TestModel::triangles, triangle + lastTriangle), 0,
       [](const LoadedRun& model) { expectTriangleCount(model, 2); }},
      {"empty triangle list", head(), 0,
       [](const LoadedRun& model) { expectTriangleCount(model, 0); }},
      {"two triangles in file order",
       with(&TestModel::triangles, "(1 2 3) (4 5 6) (7 8 9) (0 0 0) (0 0 0)\n"
                     "(9 8 7) (6 5 4) (3 2 1) (1 1 1) (2 2 2)\n"),
       0,
       [](const LoadedRun& model) {
         // The two triangles share no vertex values, so swapping them or reading one twice would
         // show in the checks below.
         expectTriangleCount(model, 2);
         expectVector("first vertex0", model.scene->triangles[0].vertices[0], {1, 2, 3});
         expectVector("second vertex0", model.scene->triangles[1].vertices[0], {9, 8, 7});
         expectVector("second emitivity", model.scene->triangles[1].emitivity, {2, 2, 2});
       }},

      // ---- iteration count: "%i" bases, negatives become 0
      {"octal iterations", with(&TestModel::iterations, "010"), 0,
       [](const LoadedRun& model) { expectIterations(model, 8); }},
      {"hexadecimal iterations", with(&TestModel::iterations, "0x10"), 0,
       [](const LoadedRun& model) { expectIterations(model, 16); }},
      {"negative iterations", with(&TestModel::iterations, "-5"), 0,
       [](const LoadedRun& model) { expectIterations(model, 0); }},
      {"digits right after the magic",
       "#Penumbrax7 2 3 (0 0 0) (0 0 1) 45 (1 1 1) (0.5 0.5 0.5)", 0,
       [](const LoadedRun& model) { expectIterations(model, 7); }},

      // ---- image size: below 1 gives 1, above 4000 gives 4000
      {"zero width", with(&TestModel::size, "0 3"), 0, [](const LoadedRun& model) { expectSize(model, 1, 3); }},
      {"negative width and height", with(&TestModel::size, "-3 -3"), 0,
       [](const LoadedRun& model) { expectSize(model, 1, 1); }},
      {"too wide", with(&TestModel::size, "4001 1"), 0, [](const LoadedRun& model) { expectSize(model, 4000, 1); }},
      {"too high", with(&TestModel::size, "1 5000"), 0, [](const LoadedRun& model) { expectSize(model, 1, 4000); }},
      {"largest width stays", with(&TestModel::size, "4000 2"), 0,
       [](const LoadedRun& model) { expectSize(model, 4000, 2); }},

      // ---- view: position as read, angle limited to 10..160 degrees then in radians
      {"view position at single precision", with(&TestModel::camera, "(0.1 -0.2 1e3) (0 0 1) 45"), 0,
       [](const LoadedRun& model) {
         // 0.1 and -0.2 are rounded to single precision and need widening from float; 1e3 is exact
         // in both precisions and can be written as it is.
         expectVector("viewPosition", model.camera.viewPosition,
                      {single(0.1f), single(-0.2f), 1000});
       }},
      {"narrow angle", with(&TestModel::camera, "(0 0 0) (0 0 1) 5"), 0,
       [](const LoadedRun& model) { expectAngle(model, 10); }},
      {"wide angle", with(&TestModel::camera, "(0 0 0) (0 0 1) 170"), 0,
       [](const LoadedRun& model) { expectAngle(model, 160); }},
      {"widest angle stays", with(&TestModel::camera, "(0 0 0) (0 0 1) 160"), 0,
       [](const LoadedRun& model) { expectAngle(model, 160); }},
      {"narrowest angle stays", with(&TestModel::camera, "(0 0 0) (0 0 1) 10"), 0,
       [](const LoadedRun& model) { expectAngle(model, 10); }},
      {"angle at single precision", with(&TestModel::camera, "(0 0 0) (0 0 1) 45.1"), 0,
       [](const LoadedRun& model) { expectAngle(model, single(45.1f)); }},

      // ---- surroundings and triangle colours
      {"sky and ground limits", with(&TestModel::surroundings, "(-1 2 3) (1.5 -0.5 0.5)"), 0,
       [](const LoadedRun& model) {
         // Sky emission is limited from below only: -1 becomes 0 while 2 and 3 stay. Ground
         // reflection is limited on both sides, so 1.5 becomes 1 and -0.5 becomes 0.
         expectVector("skyEmission", model.scene->skyEmission, {0, 2, 3});
         expectVector("groundReflection", model.scene->groundReflection, {1, 0, 0.5});
       }},
      {"reflectivity and emitivity limits",
       with(&TestModel::triangles, "(0.1 0 0) (1 0 0) (0 1 0) (1.5 -0.5 0.5) (-1 0 5)\n"), 0,
       [](const LoadedRun& model) {
         const Triangle& triangle = onlyTriangle(model);
         // Vertices are rounded to single precision but not limited. Of the two colours,
         // reflectivity is held to 0..1, while emitivity has only the lower limit, so its 5
         // survives and its -1 becomes 0.
         expectVector("vertex0", triangle.vertices[0], {single(0.1f), 0, 0});
         expectVector("reflectivity", triangle.reflectivity, {1, 0, 0.5});
         expectVector("emitivity", triangle.emitivity, {0, 0, 5});
       }},

      // ---- magic line
      {"blank before the magic", before(" ", TestModel().text()), ERROR_MODEL_FORMAT},
      {"line feed before the magic", before("\n", TestModel().text()), ERROR_MODEL_FORMAT},
      {"byte-order mark before the magic", before("\xEF\xBB\xBF", TestModel().text()),
       ERROR_MODEL_FORMAT},
      {"indented magic as in the help text", before("  ", EXAMPLE_MODEL), ERROR_MODEL_FORMAT},
      {"magic in lower case", "#penumbrax\n1\n", ERROR_MODEL_FORMAT},
      {"magic in upper case", "#PENUMBRAX\n1\n", ERROR_MODEL_FORMAT},
      {"last letter of the magic differs", "#Penumbrix\n1\n", ERROR_MODEL_FORMAT},
      {"empty file", "", ERROR_READ_TRUNCATED},
      {"partial magic", "#Penum", ERROR_READ_TRUNCATED},
      {"magic alone", "#Penumbrax", ERROR_READ_TRUNCATED},
      {"magic followed by a letter", "#Penumbraxa\n1\n", ERROR_READ_INVALID},

      // ---- the numbers
      {"iteration count not a number", with(&TestModel::iterations, "many"), ERROR_READ_INVALID},
      {"height missing", with(&TestModel::size, "2 ("), ERROR_READ_INVALID},
      {"ends inside the size", "#Penumbrax\n1\n2", ERROR_READ_TRUNCATED},
      {"ends right after the angle digits", "#Penumbrax\n1\n2 3\n(0 0 0) (0 0 1) 45",
       ERROR_READ_TRUNCATED},
      {"angle not a number", with(&TestModel::camera, "(0 0 0) (0 0 1) wide"), ERROR_READ_INVALID},

      // ---- vectors
      {"ends after two of a triangle's vectors", head() + "(0 0 0) (1 0 0)\n",
       ERROR_READ_TRUNCATED},
      {"vector left open at the end", head() + triangle + "(1 2 3", ERROR_READ_TRUNCATED},
      {"four numbers", with(&TestModel::triangles, "(0 0 0 0) (1 0 0) (0 1 0) (1 1 1) (0 0 0)\n"),
       ERROR_READ_INVALID},
      {"square brackets", with(&TestModel::triangles, "[0 0 0] (1 0 0) (0 1 0) (1 1 1) (0 0 0)\n"),
       ERROR_READ_INVALID},
      {"closing bracket wrong", with(&TestModel::surroundings, "(1 1 1] (0.5 0.5 0.5)"), ERROR_READ_INVALID},
      {"commas", with(&TestModel::camera, "(0,0,0) (0 0 1) 45"), ERROR_READ_INVALID},
      {"two numbers", with(&TestModel::surroundings, "(1 1) (0.5 0.5 0.5)"), ERROR_READ_INVALID},

      // ---- where a triangle should begin
      {"trailing text after the last triangle", head() + triangle + "end\n", ERROR_READ_INVALID},
      {"trailing letter at the very end", head() + triangle + "x", ERROR_READ_TRUNCATED},
      {"stray 0xFF byte", head() + "\xFF" + triangle, ERROR_READ_INVALID},

      // ---- found by fuzzing
      // No triangles at all: the index is built over nothing.
      {"no triangles, a vector across lines", "#Penumbrax\n0 1 1 (0 0 0) (0 0 1) 45(0 0 \n0) (1 1 1)",
       0, [](const LoadedRun& model) { expectTriangleCount(model, 0); }},
      // 21 triangles whose octree holds some 14,000 nodes and 111,000 leaf items.
      {"deep octree",
       TestReadFile(std::string(PENUMBRAX_SOURCE_DIR) + "/tests/model/fixtures/deep_octree.txt"), 0,
       [](const LoadedRun& model) {
         // The row is mainly about the load completing on this geometry; the three values show
         // that the fixture was read to its end.
         expectIterations(model, 64);
         expectSize(model, 240, 160);
         expectTriangleCount(model, 21);
       }},
  };
}

// The whole loading sequence on each text: either the code it raises, or the values it read.
// The program's own scanner and the C library's formatted scanning must agree on every row.
TEST(ModelRead, LoadsOrRaisesTheFirstReadFailure) {
  // Both scanners are held to the same expected column. A row that passes with one and fails with
  // the other therefore points at a difference between them, and the trace names which one was in
  // use.
  for (const bool usesLibraryScanner : {false, true}) {
    SCOPED_TRACE(usesLibraryScanner ? "C library scanner" : "own scanner");
    for (const ReadCase& row : readCases()) {
      SCOPED_TRACE(row.name);
      // Opened anew for each row and scanner, because reading moves the file position and the next
      // run has to begin at the first byte.
      std::FILE* file = TestOpenText(row.text);
      ModelStream stream = ModelFromFile(file, usesLibraryScanner);
      FailureContext failure;
      // Stays 0 when nothing is raised, which is the value that loading rows carry in their code
      // column.
      int code = 0;
      LoadedRun model;
      try {
        // If ModelRead raises, the assignment does not happen and model keeps its
        // default-constructed state, which is why the failure path below has nothing to destruct.
        model = ModelRead(stream, row.isHdri, failure);
      } catch (const Failure& raised) {
        code = raised.code;
      }
      // Closed before the checks because a failing ASSERT returns from the test at once and would
      // skip a later close. The checks therefore work on the loaded model alone, with the file
      // already gone.
      std::fclose(file);
      EXPECT_EQ(code, row.code);
      // Tests the code that came out, not row.code. A row that loads although it should have
      // failed is reported above and its model is still destructed here.
      if (code == 0) {
        // ASSERT rather than EXPECT, since the checks dereference image and scene and could not go
        // on with a null one.
        ASSERT_NE(model.image, nullptr);
        ASSERT_NE(model.scene, nullptr);
        // Calling an empty std::function throws std::bad_function_call, and a row that loads
        // against expectation has no check to run.
        if (row.check) row.check(model);
        ModelDestruct(model);
      }
    }
  }
}

// What a failed read leaves for standard error: where the token stood and what was wrong.
TEST(ModelRead, FailuresNameTheLineAndColumnOfTheToken) {
  // Details read "model:line:column:", both counted from 1. In the first row the triangle is the
  // sixth line, "(0 0 0) " fills columns 1 to 8, the bracket is 9 and the 1 is 10, so the comma
  // stands at 11. A tab counts as one column, which puts the bracket after "  7\t" at 5. When the
  // file ends right after the angle, the place given is where the number starts, 34, not where the
  // file stops.
  const struct {
    const char* name;
    std::string text;
    int code;
    const char* detail;
  } cases[] = {
      {"comma between reals", with(&TestModel::triangles, "(0 0 0) (1,0 0) (0 1 0) (1 1 1) (0 0 0)\n"),
       ERROR_READ_INVALID, "model:6:11: expected a real, found ',0'"},
      {"square bracket", with(&TestModel::camera, "[0 0 0] (0 0 1) 45"), ERROR_READ_INVALID,
       "model:4:1: expected '(' to begin a vector, found '[0'"},
      {"four numbers", with(&TestModel::camera, "(0 0 0 7) (0 0 1) 45"), ERROR_READ_INVALID,
       "model:4:8: expected ')' to end the vector, found '7)'"},
      {"letter as iteration count", with(&TestModel::iterations, "x"), ERROR_READ_INVALID,
       "model:2:1: expected an integer, found 'x'"},
      {"one integer for the size", with(&TestModel::size, "  7\t(") , ERROR_READ_INVALID,
       "model:3:5: expected an integer, found '('"},
      {"not a number", with(&TestModel::surroundings, "(1 1 1)\t(0.5 NaN 0.5)"), ERROR_READ_INVALID,
       "model:5:14: 'NaN' is not a finite real at single precision"},
      {"beyond single precision", with(&TestModel::camera, "(0 0 0) (0 0 1) 1e39"), ERROR_READ_INVALID,
       "model:4:17: '1e39' is not a finite real at single precision"},
      {"ends within a vector", head() + "(0 0 0) (1 0", ERROR_READ_TRUNCATED,
       "model:6:9: the file ends within a vector"},
      {"ends where the size should be", "#Penumbrax\n12\n\n", ERROR_READ_TRUNCATED,
       "model:4:1: the file ends within an integer"},
      {"ends right after the angle", "#Penumbrax 1 2 3 (0 0 0) (0 0 1) 45", ERROR_READ_TRUNCATED,
       "model:1:34: the file ends right after a real, which needs a line break after it"},
      {"crlf lines count once", crlf(with(&TestModel::size, "2 y")), ERROR_READ_INVALID,
       "model:3:3: expected an integer, found 'y'"},
      {"bytes that do not print", with(&TestModel::iterations, "\x01\xff"), ERROR_READ_INVALID,
       "model:2:1: expected an integer, found '\\x01\\xFF'"},
      {"empty", "", ERROR_READ_TRUNCATED, "'the model' is empty, where a model begins with #Penumbrax"},
      {"cut within the magic", "#Penu", ERROR_READ_TRUNCATED,
       "'the model' ends within its first characters, where a model begins with #Penumbrax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* file = TestOpenText(c.text);
    // No scanner is named here, so these messages are checked with ModelFromFile's default choice
    // only.
    ModelStream stream = ModelFromFile(file);
    // Declared outside the try block, so that the detail filled in by the failing read is still
    // there after the exception has been caught.
    FailureContext failure;
    int code = 0;
    try {
      // Every row expects a failure, so the next line runs only if a text loads against
      // expectation. The model is then released at once, and the code left at 0 fails the
      // comparison below.
      LoadedRun model = ModelRead(stream, false, failure);
      ModelDestruct(model);
    } catch (const Failure& raised) {
      code = raised.code;
    }
    std::fclose(file);
    EXPECT_EQ(code, c.code);
    // The whole message is compared, position and quoted token included, so rewording a message in
    // the reader means changing its rows here.
    EXPECT_EQ(failure.detail, c.detail);
  }
}

// Each kind of value that reading limits is noted once, at its first place, with how many more
// there were; values within the limits leave no note.
TEST(ModelRead, LimitedValuesAreNotedOncePerKindWithTheirPlace) {
  // Reflectivity leaves its limits twice, in the first triangle (1.25) and the third (2 2 2),
  // which gives one note at the first place and "1 more like it". The fourth triangle's 1 1 1 lies
  // exactly on the limit and adds nothing to that count. The second triangle has the only
  // emitivity out of range.
  const std::string text =
      TestModel()
          .with(&TestModel::iterations, "-5")
          .with(&TestModel::size, "8000 0")
          .with(&TestModel::camera, "(0 0 0) (0 0 1) 200")
          .with(&TestModel::surroundings, "(-1 2 3) (1.5 -0.5 0.5)")
          .with(&TestModel::triangles,
                "(0 0 0) (1 0 0) (0 1 0) (1.25 0.5 0.5) (0 0 0)\n"
                "(0 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (-1 0 5)\n"
                "(0 0 0) (1 0 0) (0 1 0) (2 2 2) (0 0 0)\n"
                "(0 0 0) (1 0 0) (0 1 0) (1 1 1) (0 0 0)\n")
          .text();
  std::FILE* file = TestOpenText(text);
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  // Values out of limits do not make the read fail. There is no try here, so a Failure raised by
  // this text would end the test as an unexpected exception.
  LoadedRun model = ModelRead(stream, false, failure);
  const std::vector<std::string> expected = {
      "model:2:1: iteration count -5 clamped to 0",
      "model:3:1: image width 8000 clamped to 4000",
      "model:3:6: image height 0 clamped to 1",
      "model:4:17: view angle 200 clamped to 160",
      "model:5:1: sky emission (-1 2 3) clamped to (0 2 3)",
      "model:5:10: ground reflection (1.5 -0.5 0.5) clamped to (1 0 0.5)",
      "model:6:25: reflectivity (1.25 0.5 0.5) clamped to (1 0.5 0.5), and 1 more like it",
      "model:7:39: emitivity (-1 0 5) clamped to (0 0 5)",
  };
  EXPECT_EQ(ModelWarningTexts(stream), expected);
  std::fclose(file);
  ModelDestruct(model);

  // The counterpart: the default model lies within the limits. It gets a new stream, so the notes
  // gathered above cannot show up in this check, and the first model has been destructed before
  // the variable is assigned again.
  file = TestOpenText(TestModel().text());
  stream = ModelFromFile(file);
  model = ModelRead(stream, false, failure);
  EXPECT_TRUE(ModelWarningTexts(stream).empty());
  std::fclose(file);
  ModelDestruct(model);
}

}  // namespace
