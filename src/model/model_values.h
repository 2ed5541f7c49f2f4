// The model's values as plain records, in file order: what the reader gives (already limited)
// and what the writer takes. The image, the camera and the scene are built from them.
#pragma once

#include "core/vector3f.h"

// Width and height in pixels, each 1 to IMAGE_SIZE_MAX once read.
struct ModelImageSize {
  int width = 0;
  int height = 0;
};

// The eye, where it looks (any vector, zero included) and the horizontal angle of view in
// degrees, VIEW_ANGLE_MIN to VIEW_ANGLE_MAX once read.
struct ModelView {
  Vector3f position;
  Vector3f direction;
  double angle = 0.0;
};

// What a ray that leaves the model meets: the sky (each component >= 0 once read) and the
// ground's reflection (each in [0, 1]).
struct ModelSurroundings {
  Vector3f skyEmission;
  Vector3f groundReflection;
};

// One triangle: the vertices as written, the reflectivity (each component in [0, 1] once read)
// and the emitivity (each >= 0). The scene keeps these records as its triangles.
struct ModelTriangle {
  Vector3f vertices[3];
  Vector3f reflectivity;
  Vector3f emitivity;
};

// Everything before the triangle list.
struct ModelHead {
  int iterations = 0;  // at least 0 once read
  ModelImageSize size;
  ModelView view;
  ModelSurroundings surroundings;
};
