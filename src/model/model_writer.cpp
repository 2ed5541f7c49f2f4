#include "model/model_writer.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/model_format.h"

namespace {

// The longest text of a real: the sign, nine digits, the point and a two-digit exponent,
// "-1.17549435e-38".
constexpr size_t REAL_CHARS_MAX = 15;
// A remembered text is copied whole, this many bytes, whatever its length: the buffers written
// into have that much room beyond their last real.
constexpr size_t REAL_COPY = 16;
// A triangle's line: five vectors of three reals, their parentheses and the spaces between.
constexpr size_t TRIANGLE_CHARS_MAX = 5 * (3 * REAL_CHARS_MAX + 4) + 8 + REAL_COPY;

float written(double value) {
  const float single = static_cast<float>(value);
  return single == 0.0f ? 0.0f : single;  // no "-0"
}

char* shortestInto(char* out, float single) {
  return std::to_chars(out, out + REAL_CHARS_MAX, single).ptr;
}

// The texts of recently written floats, by their bits: a mesh's vertices recur in the
// triangles around them and its colours in whole runs of triangles, and the shortest text
// costs a few hundred instructions to find. A slot holds the last float that hashed to it.
constexpr int MEMO_BITS = 12;

struct MemoSlot {
  uint32_t bits;
  uint8_t length;  // 0: empty
  char text[REAL_COPY];
};

struct Memo {
  MemoSlot slots[1 << MEMO_BITS];
};

char* realInto(char* out, double value) {
  const float single = written(value);
  if (single == 0.0f) {
    *out = '0';
    return out + 1;
  }
  // Each thread its own, made on its first real: the threads that never write pay nothing.
  thread_local std::unique_ptr<Memo> memo;
  if (!memo) memo = std::make_unique<Memo>();  // every slot empty
  const uint32_t bits = std::bit_cast<uint32_t>(single);
  MemoSlot& slot = memo->slots[(bits * 2654435761u) >> (32 - MEMO_BITS)];
  if (slot.length == 0 || slot.bits != bits) {
    slot.bits = bits;
    slot.length = static_cast<uint8_t>(shortestInto(slot.text, single) - slot.text);
  }
  std::memcpy(out, slot.text, REAL_COPY);
  return out + slot.length;
}

char* vectorInto(char* out, Vector3f v) {
  *out++ = '(';
  out = realInto(out, v.x);
  *out++ = ' ';
  out = realInto(out, v.y);
  *out++ = ' ';
  out = realInto(out, v.z);
  *out++ = ')';
  return out;
}

}  // namespace

std::string ModelWriteReal(double value) {
  char buffer[REAL_CHARS_MAX];
  return std::string(buffer, shortestInto(buffer, written(value)));
}

void ModelWriteVector(std::string& text, Vector3f v) {
  char buffer[3 * REAL_CHARS_MAX + 4 + REAL_COPY];
  text.append(buffer, vectorInto(buffer, v));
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
  char line[TRIANGLE_CHARS_MAX];
  char* out = line;
  for (const Vector3f& vertex : triangle.vertices) {
    out = vectorInto(out, vertex);
    *out++ = ' ';
  }
  *out++ = ' ';
  out = vectorInto(out, triangle.reflectivity);
  *out++ = ' ';
  out = vectorInto(out, triangle.emitivity);
  *out++ = '\n';
  text.append(line, out);
}
