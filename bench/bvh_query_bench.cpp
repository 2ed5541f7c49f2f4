// Nearest-hit queries on generated spheres of 1k, 30k, 300k and 2M triangles (and on a model file
// when PENUMBRAX_BENCH_MODEL names one): the hierarchy alone (SpatialBvhNearest) and the whole
// index query (SpatialIndexIntersection, the hierarchy with its certificate and the octree behind
// it).
//   bvh_query_bench [--benchmark_filter=Nearest/sphere_2M] [--benchmark_repetitions=5] ...
// The rays are fixed: half from the eye towards a point on a random triangle, half leaving a point
// on a random triangle in a random direction (that triangle the last hit), in random order, so
// that neighbouring queries share little of the records they read, as the bounces of a path do.
// Time per query is the benchmark's time over its items (queries); counters: triangles, hits, and
// bvh_MiB, the hierarchy's records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/model_load.h"
#include "scene/spatial_bvh.h"
#include "scene/spatial_index.h"
#include "triangle_soup.h"

namespace {

constexpr size_t RAY_COUNT = size_t{1} << 18;

struct Query {
  Vector3f origin;
  Vector3f direction;
  const Triangle* lastHit;
};

struct Model {
  std::vector<Triangle> generated;  // empty for a model file
  LoadedRun loaded;
  const Triangle* triangles = nullptr;
  int32_t count = 0;
  Vector3f eye{0.5, 0.75, -3.5};
  SpatialIndex index;
  std::vector<Query> queries;
  ~Model() { SpatialIndexDestruct(index); }
};

float unit(std::mt19937& engine) { return static_cast<float>(engine() >> 8) * 0x1p-24f; }

Vector3f pointOn(const Triangle& triangle, std::mt19937& engine) {
  double a = unit(engine);
  double b = unit(engine);
  if (a + b > 1.0) {
    a = 1.0 - a;
    b = 1.0 - b;
  }
  const Vector3f& v0 = triangle.vertices[0];
  return v0 + (triangle.vertices[1] - v0) * a + (triangle.vertices[2] - v0) * b;
}

Vector3f unitDirection(std::mt19937& engine) {
  for (;;) {
    const Vector3f v{2.0 * unit(engine) - 1.0, 2.0 * unit(engine) - 1.0, 2.0 * unit(engine) - 1.0};
    const double squared = Vector3fDot(v, v);
    if (squared > 0.01 && squared <= 1.0) return Vector3fUnitized(v);
  }
}

void prepare(Model& model) {
  FailureContext failure;
  model.index = SpatialIndexCreate(model.eye, model.triangles, model.count, failure);
  std::mt19937 engine(7);
  model.queries.reserve(RAY_COUNT);
  for (size_t i = 0; i < RAY_COUNT; ++i) {
    const Triangle& triangle = model.triangles[engine() % static_cast<uint32_t>(model.count)];
    const Vector3f point = pointOn(triangle, engine);
    if (i % 2 == 0) {
      model.queries.push_back({model.eye, Vector3fUnitized(point - model.eye), nullptr});
    } else {
      model.queries.push_back({point, unitDirection(engine), &triangle});
    }
  }
}

// One model at a time stays in memory: the 2M sphere and its index take about a gigabyte.
Model& modelNamed(const std::string& name) {
  static std::unique_ptr<Model> held;
  static std::string heldName;
  if (held && heldName == name) return *held;
  held.reset();
  held = std::make_unique<Model>();
  heldName = name;
  Model& model = *held;
  if (name == "model") {
    FailureContext failure;
    model.loaded = ModelLoad(std::getenv("PENUMBRAX_BENCH_MODEL"), false, failure);
    model.triangles = model.loaded.scene->triangles.data();
    model.count = model.loaded.scene->trianglesCount;
    model.eye = model.loaded.camera.viewPosition;
  } else {
    static const std::map<std::string, int> COUNTS = {{"sphere_1k", 1000},
                                                      {"sphere_30k", 30000},
                                                      {"sphere_300k", 300000},
                                                      {"sphere_2M", 2000000}};
    model.generated = BenchTriangles(BenchShape::SPHERE, COUNTS.at(name));
    model.triangles = model.generated.data();
    model.count = static_cast<int32_t>(model.generated.size());
  }
  prepare(model);
  return model;
}

// Runs every query by answer (true for a hit) per iteration.
template <typename Answer>
void runQueries(benchmark::State& state, const Model& model, Answer answer) {
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Query& query : model.queries) hits += answer(query) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * model.queries.size()));
  state.counters["triangles"] = model.count;
  state.counters["hits"] = static_cast<double>(hits);
}

void nearest(benchmark::State& state, const std::string& name) {
  const Model& model = modelNamed(name);
  if (!model.index.bvh) {
    state.SkipWithError("no hierarchy for this model");
    return;
  }
  state.counters["bvh_MiB"] = static_cast<double>(SpatialBvhBytes(*model.index.bvh)) / 1048576.0;
  runQueries(state, model, [&](const Query& query) {
    SpatialBvhHit hit;
    return SpatialBvhNearest(*model.index.bvh, query.origin, query.direction, query.lastHit, hit) &&
           hit.triangle != nullptr;
  });
}

void intersection(benchmark::State& state, const std::string& name) {
  const Model& model = modelNamed(name);
  runQueries(state, model, [&](const Query& query) {
    Vector3f position;
    return SpatialIndexIntersection(model.index, query.origin, query.direction, query.lastHit,
                                    position) != nullptr;
  });
}

}  // namespace

int main(int argumentCount, char** arguments) {
  std::vector<std::string> names = {"sphere_1k", "sphere_30k", "sphere_300k", "sphere_2M"};
  if (std::getenv("PENUMBRAX_BENCH_MODEL") != nullptr) names.push_back("model");
  // Both queries of a model run before the next model is built.
  for (const std::string& name : names) {
    benchmark::RegisterBenchmark(("Nearest/" + name).c_str(), nearest, name)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Intersection/" + name).c_str(), intersection, name)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argumentCount, arguments);
  if (benchmark::ReportUnrecognizedArguments(argumentCount, arguments)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
