// Speed of reading the model text alone, in MB/s: the own scanner against the C library's
// formatted scanning. The model (about 36 MB: a header and 300000 triangles written as
// "(0.08276981 1.188471 0.8827698) ...", seven significant digits) is generated once into a
// scratch file; every iteration reads it from the start with the loading sequence's reads
// (magic, counts, view, surroundings, then look-ahead and ModelReadTriangle per triangle), without
// the image, the scene or its index.
//   model_read_bench [--benchmark_filter=own|library]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "core/model_format.h"
#include "model/model_reader.h"

namespace {

constexpr int TRIANGLES = 300000;

std::string modelText() {
  std::string text = std::string(MODEL_FORMAT_ID) +
      "\n\n16\n\n320 240\n(0 1.5 -1.95) (0 0.1 1) 90\n\n(0 0 0) (0.1 0.09 0.07)\n\n";
  std::mt19937 generator(1);  // the same text on every platform
  char line[256];
  for (int i = 0; i < TRIANGLES; ++i) {
    float v[9];
    for (float& c : v) c = static_cast<float>(generator() % 2400001) / 1e6f - 1.2f;
    std::snprintf(line, sizeof(line),
                  "(%.7g %.7g %.7g) (%.7g %.7g %.7g) (%.7g %.7g %.7g) (0.75 0.55 0.3) (0 0 0)\n",
                  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    text += line;
  }
  return text;
}

// The model on disk, written once for all benchmarks.
struct ModelFile {
  std::FILE* file = nullptr;
  size_t size = 0;
};

const ModelFile& modelFile() {
  static const ModelFile model = [] {
    const std::string text = modelText();
    ModelFile made{std::tmpfile(), text.size()};
    if (made.file == nullptr ||
        std::fwrite(text.data(), 1, text.size(), made.file) != text.size() ||
        std::fflush(made.file) != 0) {
      std::fprintf(stderr, "cannot write the scratch model\n");
      std::exit(1);
    }
    return made;
  }();
  return model;
}

// Reads the whole model as the loading sequence does; returns the number of triangles.
int readModel(ModelStream& stream, double& checksum) {
  FailureContext failure;
  ModelReadMagic(stream, failure);
  checksum += ModelReadIterations(stream, failure);
  const ModelImageSize size = ModelReadImageSize(stream, failure);
  checksum += size.width + size.height;
  const ModelView view = ModelReadView(stream, failure);
  checksum += view.position.x + view.direction.y + view.angle;
  const ModelSurroundings surroundings = ModelReadSurroundings(stream, failure);
  checksum += surroundings.skyEmission.z + surroundings.groundReflection.x;
  int count = 0;
  while (ModelHasMoreTriangles(stream, failure)) {
    const ModelTriangle triangle = ModelReadTriangle(stream, failure);
    checksum += triangle.vertices[2].z;
    ++count;
  }
  return count;
}

void modelRead(benchmark::State& state, bool usesLibraryScanner) {
  const ModelFile& model = modelFile();
  double checksum = 0.0;
  for (auto _ : state) {
    std::rewind(model.file);
    // Made in place: a stream holds a whole block.
    std::unique_ptr<ModelStream> stream(new ModelStream(ModelFromFile(model.file, usesLibraryScanner)));
    int count = 0;
    try {
      count = readModel(*stream, checksum);
    } catch (const Failure& failure) {
      state.SkipWithError(("read failed with code " + std::to_string(failure.code)).c_str());
      break;
    }
    if (count != TRIANGLES) {
      state.SkipWithError("wrong triangle count");
      break;
    }
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(model.size));
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(model.size) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["model_MB"] = static_cast<double>(model.size) / 1e6;
}

}  // namespace

BENCHMARK_CAPTURE(modelRead, own, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(modelRead, library, true)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
