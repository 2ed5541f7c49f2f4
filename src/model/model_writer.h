// Writing models: the values as the text the reader reads back. Every real is written as the
// shortest text that reads back, at single precision, as the float nearest to it, so a value
// that is a float comes back exactly; zero of either sign is written "0".
#pragma once

#include <string>

#include "model/model_values.h"

// The text of one real: the shortest that reads back as the float nearest to value ("0.1",
// "1e-45", "3.4028235e+38"), and "0" for -0.
std::string ModelWriteReal(double value);

// Appends "(x y z)", each component in ModelWriteReal's form.
void ModelWriteVector(std::string& text, Vector3f v);

// Appends "(x y z)", each component in realText's form (a message's, say).
void ModelWriteVector(std::string& text, Vector3f v, std::string (*realText)(double));

// Appends everything before the triangle list: the magic, the iteration count, the image size,
// the view and the surroundings, each section after a blank line.
void ModelWriteHead(std::string& text, const ModelHead& head);

// Appends one triangle's line: the three vertices, then after two spaces the reflectivity and
// the emitivity.
void ModelWriteTriangle(std::string& text, const ModelTriangle& triangle);
