// Fuzzes the model's own scanner against the C library's formatted scanning, its reference. On
// every input both must end the loading sequence's reads alike: the same error code, or the same
// iteration count, image size, camera, sky, ground and triangles, bit for bit. And each token
// read, repeated over the input from its start, must read the same values and leave the stream
// at the same place on both; and so again with blanks before the input (or after its magic) that
// put a block boundary of the own scanner inside it. Any difference aborts.
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "light/camera.h"
#include "model/model_reader.h"
#include "scene/scene.h"

namespace {

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

void addVector(std::vector<uint64_t>& bits, Vector3f v) {
  bits.insert(bits.end(), {bitsOf(v.x), bitsOf(v.y), bitsOf(v.z)});
}

// The code first (0 when the model was read), then everything the loading sequence reads. These
// are its reads in its order, each through the operation it uses: the magic, the iteration
// count, the image size, the view, the surroundings and the triangle list. What
// the sequence builds from them (pixel storage, emitters, the spatial index) does not depend on
// the scanner and is left out: a 4000 x 4000 image alone is 384 MB to clear, which under the
// sanitizers takes longer than the fuzzer's time limit for one input.
std::vector<uint64_t> load(const uint8_t* data, size_t size, bool usesLibraryScanner) {
  std::FILE* file = FuzzOpenBytes(data, size);
  if (file == nullptr) std::abort();
  // Made in place: a stream holds a whole block.
  std::unique_ptr<ModelStream> stream(new ModelStream(ModelFromFile(file, usesLibraryScanner)));
  FailureContext failure;
  std::vector<uint64_t> bits = {0};
  try {
    ModelReadMagic(*stream, failure);
    bits.push_back(static_cast<uint32_t>(ModelReadIterations(*stream, failure)));
    const ModelImageSize size = ModelReadImageSize(*stream, failure);
    bits.push_back(static_cast<uint32_t>(size.width));
    bits.push_back(static_cast<uint32_t>(size.height));
    const Camera camera = CameraCreate(ModelReadView(*stream, failure));
    addVector(bits, camera.viewPosition);
    bits.push_back(bitsOf(camera.viewAngle));
    addVector(bits, camera.viewDirection);
    addVector(bits, camera.right);
    addVector(bits, camera.up);
    const ModelSurroundings surroundings = ModelReadSurroundings(*stream, failure);
    addVector(bits, surroundings.skyEmission);
    addVector(bits, surroundings.groundReflection);
    GrowingArray<Triangle> triangles;
    ModelReadTriangles(*stream, MODEL_TRIANGLES_MAX, triangles, failure);
    bits.push_back(triangles.size());
    for (const Triangle& triangle : triangles) {
      for (const Vector3f& vertex : triangle.vertices) addVector(bits, vertex);
      addVector(bits, triangle.reflectivity);
      addVector(bits, triangle.emitivity);
    }
  } catch (const Failure& raised) {
    FuzzCheckCode(raised.code);
    bits = {static_cast<uint64_t>(raised.code)};
  } catch (const std::bad_alloc&) {
    bits = {~0ull};
  }
  std::fclose(file);
  return bits;
}

enum class Operation { INTEGER, INTEGER_PAIR, REAL, VECTOR, MORE_TRIANGLES };

// One read: the code it raised, or its values and then the position of the next character.
std::vector<uint64_t> read(ModelStream& stream, Operation operation) {
  FailureContext failure;
  std::vector<uint64_t> bits = {0};
  try {
    switch (operation) {
      case Operation::INTEGER:
        bits.push_back(static_cast<uint32_t>(ModelReadInteger(stream, failure)));
        break;
      case Operation::INTEGER_PAIR: {
        int first, second;
        ModelReadIntegerPair(stream, failure, first, second);
        bits.push_back(static_cast<uint32_t>(first));
        bits.push_back(static_cast<uint32_t>(second));
        break;
      }
      case Operation::REAL:
        bits.push_back(bitsOf(ModelReadReal(stream, failure)));
        break;
      case Operation::VECTOR:
        addVector(bits, Vector3fRead(stream, failure));
        break;
      case Operation::MORE_TRIANGLES:
        bits.push_back(ModelHasMoreTriangles(stream, failure) ? 1 : 0);
        break;
    }
  } catch (const Failure& raised) {
    FuzzCheckCode(raised.code);
    return {static_cast<uint64_t>(raised.code)};
  }
  bits.push_back(static_cast<uint64_t>(ModelScanPosition(stream)));
  return bits;
}

[[noreturn]] void reportDifference(const char* what, const std::vector<uint64_t>& own,
                                   const std::vector<uint64_t>& reference) {
  std::fprintf(stderr, "scanners differ: %s\n  own:      ", what);
  for (const uint64_t value : own) {
    std::fprintf(stderr, " %llx", static_cast<unsigned long long>(value));
  }
  std::fprintf(stderr, "\n  C library:");
  for (const uint64_t value : reference) {
    std::fprintf(stderr, " %llx", static_cast<unsigned long long>(value));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

// The same read over and over from the start of the input, until a read fails or the
// look-ahead finds the end.
void compareReads(const uint8_t* data, size_t size, Operation operation) {
  std::FILE* ownFile = FuzzOpenBytes(data, size);
  std::FILE* referenceFile = FuzzOpenBytes(data, size);
  if (ownFile == nullptr || referenceFile == nullptr) std::abort();
  std::unique_ptr<ModelStream> own(new ModelStream(ModelFromFile(ownFile)));
  std::unique_ptr<ModelStream> reference(
      new ModelStream(ModelFromFile(referenceFile, /*usesLibraryScanner=*/true)));
  static const char* NAMES[] = {"integer", "integer pair", "real", "vector", "look-ahead"};
  for (int step = 0; step < 64; ++step) {
    const std::vector<uint64_t> ownBits = read(*own, operation);
    const std::vector<uint64_t> referenceBits = read(*reference, operation);
    if (ownBits != referenceBits) {
      const std::string what = std::string(NAMES[static_cast<int>(operation)]) + " read number " +
                               std::to_string(step + 1);
      reportDifference(what.c_str(), ownBits, referenceBits);
    }
    if (ownBits[0] != 0) break;
    if (operation == Operation::MORE_TRIANGLES && ownBits[1] == 0) break;
  }
  std::fclose(ownFile);
  std::fclose(referenceFile);
}

void compareLoads(const uint8_t* data, size_t size, const char* what) {
  const std::vector<uint64_t> own = load(data, size, false);
  const std::vector<uint64_t> reference = load(data, size, true);
  if (own != reference) reportDifference(what, own, reference);
}

constexpr Operation OPERATIONS[] = {Operation::INTEGER, Operation::INTEGER_PAIR, Operation::REAL,
                                    Operation::VECTOR, Operation::MORE_TRIANGLES};

// Blanks that put the end of the own scanner's first block a few bytes (chosen by the input)
// into what follows them, so that the scanner refills in the middle of the input's tokens.
std::string boundaryPadding(size_t used, uint8_t choice) {
  return std::string(MODEL_BLOCK_SIZE - used - choice / 4 % 48, choice % 8 == 0 ? ' ' : '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  compareLoads(data, size, "loading sequence");
  for (const Operation operation : OPERATIONS) compareReads(data, size, operation);
  // The same across a block boundary, for inputs of every fourth length (skipping the blanks is
  // slow): one kind of read after blanks, and a model with blanks after its magic.
  if (size < 2 || size % 4 != 0) return 0;
  const std::string padded = boundaryPadding(0, data[0]) + std::string(data + 2, data + size);
  compareReads(reinterpret_cast<const uint8_t*>(padded.data()), padded.size(),
               OPERATIONS[data[1] % std::size(OPERATIONS)]);
  const size_t magicLength = std::strlen(MODEL_FORMAT_ID);
  if (size > magicLength && std::memcmp(data, MODEL_FORMAT_ID, magicLength) == 0) {
    const std::string model = std::string(MODEL_FORMAT_ID) +
                              boundaryPadding(magicLength, data[magicLength]) +
                              std::string(data + magicLength, data + size);
    compareLoads(reinterpret_cast<const uint8_t*>(model.data()), model.size(),
                 "loading sequence across a block boundary");
  }
  return 0;
}
