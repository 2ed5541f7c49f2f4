#include "model/model_writer.h"

#include <charconv>

#include "core/model_format.h"

std::string ModelWriteReal(double value) {
  float single = static_cast<float>(value);
  if (single == 0.0f) single = 0.0f;  // no "-0"
  char buffer[32];
  const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, single);
  return std::string(buffer, result.ptr);
}

void ModelWriteVector(std::string& text, Vector3f v, std::string (*realText)(double)) {
  text += '(';
  text += realText(v.x);
  text += ' ';
  text += realText(v.y);
  text += ' ';
  text += realText(v.z);
  text += ')';
}

void ModelWriteHead(std::string& text, const ModelHead& head) {
  text += MODEL_FORMAT_ID;
  text += "\n\n" + std::to_string(head.iterations) + "\n\n" + std::to_string(head.size.width) +
          ' ' + std::to_string(head.size.height) + '\n';
  ModelWriteVector(text, head.view.position);
  text += ' ';
  ModelWriteVector(text, head.view.direction);
  text += ' ' + ModelWriteReal(head.view.angle) + "\n\n";
  ModelWriteVector(text, head.surroundings.skyEmission);
  text += ' ';
  ModelWriteVector(text, head.surroundings.groundReflection);
  text += "\n\n";
}

void ModelWriteTriangle(std::string& text, const ModelTriangle& triangle) {
  for (const Vector3f& vertex : triangle.vertices) {
    ModelWriteVector(text, vertex);
    text += ' ';
  }
  text += ' ';
  ModelWriteVector(text, triangle.reflectivity);
  text += ' ';
  ModelWriteVector(text, triangle.emitivity);
  text += '\n';
}
