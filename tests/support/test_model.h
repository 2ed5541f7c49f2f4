// Model texts for tests, held as their sections so that a test changes only what it is about:
//   TestModel().with(&TestModel::iterations, "0x10").text()
// Sections are joined by line feeds, in file order; each holds its tokens as text, so a test may
// put anything there, malformed or cut short.
#pragma once

#include <string>
#include <utility>

struct TestModel {
  std::string magic = "#Penumbrax";
  std::string iterations = "1";
  std::string size = "2 3";
  std::string camera = "(0 0 0) (0 0 1) 45";
  std::string surroundings = "(1 1 1) (0.5 0.5 0.5)";
  std::string triangles = "(0 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (0 0 0)\n";

  // A copy with one section replaced.
  TestModel with(std::string TestModel::*section, std::string value) const {
    TestModel changed = *this;
    changed.*section = std::move(value);
    return changed;
  }

  std::string text() const {
    return magic + "\n" + iterations + "\n" + size + "\n" + camera + "\n" + surroundings + "\n" +
           triangles;
  }
};

// Sky, a floor, an emitter and a wall: every pass does real work, the picture is not flat, and its
// bytes change with any value read.
inline TestModel TestLitModel() {
  return TestModel()
      .with(&TestModel::camera, "(0 0.75 -2) (0 0 1) 45")
      .with(&TestModel::surroundings, "(3626 5572 5802) (0.1 0.09 0.07)")
      .with(&TestModel::triangles,
            "(-1 0 -1) (1 0 -1) (1 0 1) (0.7 0.7 0.7) (0 0 0)\n"
            "(-1 0 -1) (1 0 1) (-1 0 1) (0.7 0.7 0.7) (0 0 0)\n"
            "(-0.3 1.5 0) (0.3 1.5 0) (0 1.5 0.3) (0.7 0.7 0.7) (100 100 100)\n"
            "(0 0 0) (0 1 0) (1 1 0) (0.7 0.7 0.7) (0 0 0)\n");
}

// No light anywhere: every pixel is black whatever the camera sees.
inline TestModel TestBlackModel() {
  return TestModel()
      .with(&TestModel::surroundings, "(0 0 0) (0 0 0)")
      .with(&TestModel::triangles, "");
}
