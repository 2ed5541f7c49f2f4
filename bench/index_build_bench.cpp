// Time and memory of SpatialIndexCreate on about a million triangles, generated in memory (a
// random soup and a sphere), and on a model file when PENUMBRAX_BENCH_MODEL names one.
//   index_build_bench [--benchmark_filter=soup] ...
// Counters: triangles; nodes and leaf items of the tree; index_MiB, the records the index holds;
// rss_before_MiB, the process peak before the first build (the triangles are in memory by then);
// peak_rss_MiB, the process peak after the builds. ru_maxrss only grows, so run one benchmark
// per process (--benchmark_filter=soup, sphere or model) for the peak of each.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/model_load.h"
#include "scene/spatial_index.h"
#include "triangle_soup.h"

namespace {

constexpr int TRIANGLE_COUNT = 1000000;

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

double indexMiB(const SpatialIndex& index) {
  const double bytes = static_cast<double>(SpatialIndexBlockBytes(*index.top) +
                                           index.vertices.size() * sizeof(float));
  return bytes / (1024.0 * 1024.0);
}

void buildIndex(benchmark::State& state, const Triangle* triangles, int32_t count, Vector3f eye) {
  FailureContext failure;
  static const double before = peakRssMiB();  // at the first call: triangles loaded, no index yet
  double keeps = 0;
  size_t nodes = 0;
  size_t items = 0;
  for (auto _ : state) {
    SpatialIndex index = SpatialIndexCreate(eye, triangles, count, failure);
    benchmark::DoNotOptimize(index.top->nodes.data());
    state.PauseTiming();
    keeps = indexMiB(index);
    nodes = index.top->nodes.size();
    items = index.top->items.size();
    SpatialIndexDestruct(index);
    state.ResumeTiming();
  }
  state.counters["triangles"] = count;
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["items"] = static_cast<double>(items);
  state.counters["index_MiB"] = keeps;
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void buildGenerated(benchmark::State& state, BenchShape shape) {
  static std::vector<Triangle> triangles;  // kept across the repetitions of one benchmark
  static BenchShape generatedShape = shape;
  if (triangles.empty() || generatedShape != shape) {
    triangles = BenchTriangles(shape, TRIANGLE_COUNT);
    generatedShape = shape;
  }
  buildIndex(state, triangles.data(), static_cast<int32_t>(triangles.size()), {0.5, 0.75, -3.5});
}

void buildModel(benchmark::State& state, const std::string& path) {
  FailureContext failure;
  try {
    static LoadedRun model = ModelLoad(path.c_str(), false, failure);
    buildIndex(state, model.scene->triangles.data(), model.scene->trianglesCount,
               model.camera.viewPosition);
  } catch (const Failure& raised) {
    state.SkipWithError(FailureMessage(raised.code));
  }
}

}  // namespace

int main(int argumentCount, char** arguments) {
  benchmark::RegisterBenchmark("SpatialIndexCreate/soup_1M", buildGenerated, BenchShape::SOUP)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SpatialIndexCreate/sphere_1M", buildGenerated, BenchShape::SPHERE)
      ->Unit(benchmark::kMillisecond);
  if (const char* path = std::getenv("PENUMBRAX_BENCH_MODEL")) {
    benchmark::RegisterBenchmark("SpatialIndexCreate/model", buildModel, std::string(path))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argumentCount, arguments);
  if (benchmark::ReportUnrecognizedArguments(argumentCount, arguments)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
