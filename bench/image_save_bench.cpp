// A 4000 x 4000 save, PPM and RGBE, to /dev/null through an unbuffered stream, as the program
// writes its temporary files. The pixels vary from one to the next, so no run of equal values
// helps.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/model_format.h"
#include "image/image.h"

namespace {

Image makeImage(bool isHdri) {
  Image image;
  image.width = IMAGE_SIZE_MAX;
  image.height = IMAGE_SIZE_MAX;
  image.isHdri = isHdri ? 1 : 0;
  image.pixels.resize(static_cast<size_t>(IMAGE_SIZE_MAX) * IMAGE_SIZE_MAX);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = Vector3f{static_cast<double>(i % 977) * 0.01,
                               static_cast<double>(i % 313) * 0.02, 0.5};
  }
  return image;
}

void saveImage(benchmark::State& state, bool isHdri) {
  const Image image = makeImage(isHdri);
  FailureContext failure;
  for (auto _ : state) {
    std::FILE* output = std::fopen("/dev/null", "wb");
    std::setvbuf(output, nullptr, _IONBF, 0);
    ImageWrite(image, 0.25, output, failure);
    std::fclose(output);
  }
}

void BM_SavePpm(benchmark::State& state) { saveImage(state, false); }
void BM_SaveRgbe(benchmark::State& state) { saveImage(state, true); }

}  // namespace

BENCHMARK(BM_SavePpm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRgbe)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
