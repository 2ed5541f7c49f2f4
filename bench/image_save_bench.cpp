// A 4000 x 4000 save in each format the build writes (PPM, RGBE, PNG, EXR), to /dev/null through an unbuffered stream, as the program
// writes its temporary files. The pixels vary from one to the next, so no run of equal values
// helps.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/model_format.h"
#include "image/image.h"
#include "image/image_exr.h"
#include "image/image_png.h"

namespace {

Image makeImage(ImageFormat format) {
  Image image;
  image.width = IMAGE_SIZE_MAX;
  image.height = IMAGE_SIZE_MAX;
  image.isHdri = format == IMAGE_RGBE || format == IMAGE_EXR ? 1 : 0;
  image.format = format;
  image.pixels.resize(static_cast<size_t>(IMAGE_SIZE_MAX) * IMAGE_SIZE_MAX);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = Vector3f{static_cast<double>(i % 977) * 0.01,
                               static_cast<double>(i % 313) * 0.02, 0.5};
  }
  return image;
}

void saveImage(benchmark::State& state, ImageFormat format) {
  const Image image = makeImage(format);
  FailureContext failure;
  for (auto _ : state) {
    std::FILE* output = std::fopen("/dev/null", "wb");
    std::setvbuf(output, nullptr, _IONBF, 0);
    ImageWrite(image, 0.25, output, failure);
    std::fclose(output);
  }
}

void BM_SavePpm(benchmark::State& state) { saveImage(state, IMAGE_PPM); }
void BM_SaveRgbe(benchmark::State& state) { saveImage(state, IMAGE_RGBE); }
void BM_SavePng(benchmark::State& state) {
  if (!ImagePngIsAvailable()) return state.SkipWithError("built without libpng");
  saveImage(state, IMAGE_PNG);
}
void BM_SaveExr(benchmark::State& state) {
  if (!ImageExrIsAvailable()) return state.SkipWithError("built without OpenEXR");
  saveImage(state, IMAGE_EXR);
}

}  // namespace

BENCHMARK(BM_SavePpm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveRgbe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveExr)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
