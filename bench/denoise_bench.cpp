// ImageDenoised on a 1920 x 1080 image of 16 iterations, on 1, 2, 4, 8 and every hardware thread
// (the last argument). The picture is a room of a few flat surfaces of differing colour, facing
// and distance, with noise that varies from pixel to pixel, so every weight of the filter is
// worked out as it would be on a render. Real time, since the filter runs on threads of its own.
#include <benchmark/benchmark.h>

#include <random>

#include "image/image.h"
#include "image/image_denoise.h"
#include "platform/machine.h"

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int ITERATIONS = 16;

Image makeImage(int threads) {
  Image image;
  image.width = WIDTH;
  image.height = HEIGHT;
  image.pixels.resize(static_cast<size_t>(WIDTH) * HEIGHT);
  ImageEnableFeatures(image, threads);
  std::mt19937 random(7);
  std::exponential_distribution<double> noise(1.0);
  for (int row = 0; row < HEIGHT; ++row) {
    for (int x = 0; x < WIDTH; ++x) {
      // Five walls of a box seen from inside, told apart by where the pixel lies.
      const int wall = x < WIDTH / 5 ? 0 : x >= 4 * WIDTH / 5 ? 1 : row < HEIGHT / 4 ? 2
                       : row >= 3 * HEIGHT / 4 ? 3 : 4;
      const Vector3f albedo = wall == 0 ? Vector3f{0.7, 0.2, 0.2}
                              : wall == 1 ? Vector3f{0.2, 0.7, 0.2} : Vector3f{0.7, 0.7, 0.7};
      const Vector3f normal = wall == 0 ? Vector3f{1, 0, 0} : wall == 1 ? Vector3f{-1, 0, 0}
                              : wall == 2 ? Vector3f{0, -1, 0} : wall == 3 ? Vector3f{0, 1, 0}
                              : Vector3f{0, 0, -1};
      const double distance = 2.0 + static_cast<double>(x % 200) * 0.01;
      const size_t at = static_cast<size_t>(row) * WIDTH + static_cast<size_t>(x);
      for (int sample = 0; sample < ITERATIONS; ++sample) {
        const Vector3f radiance = albedo * noise(random);
        image.pixels[at] = image.pixels[at] + radiance;
        ImageAddFeatures(image, x, HEIGHT - 1 - row, radiance,
                         ImageFeatureSample{albedo, normal, ZERO, distance});
      }
    }
  }
  return image;
}

void BM_Denoise1920x1080(benchmark::State& state) {
  const int threads =
      state.range(0) > 0 ? static_cast<int>(state.range(0)) : MachineHardwareThreads();
  const Image image = makeImage(threads);
  for (auto _ : state) benchmark::DoNotOptimize(ImageDenoised(image, 1.0 / ITERATIONS));
  state.counters["threads"] = threads;
}

}  // namespace

BENCHMARK(BM_Denoise1920x1080)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
