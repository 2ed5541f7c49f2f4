#include "geometry/sobol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Point {
  double x, y;
};

// Whether every elementary interval of volume 2^(t - m) (widths 2^-a by 2^-b, a + b = m - t)
// holds exactly 2^t of the points; with t = 0, every one holds exactly one.
bool isNet(const std::vector<Point>& points, int m, int t) {
  for (int a = 0; a <= m - t; ++a) {
    const int b = m - t - a;
    std::vector<int> counts(size_t{1} << (m - t), 0);
    for (const Point& point : points) {
      const auto column = static_cast<size_t>(std::floor(std::ldexp(point.x, a)));
      const auto row = static_cast<size_t>(std::floor(std::ldexp(point.y, b)));
      ++counts[(row << a) | column];
    }
    for (const int count : counts) {
      if (count != (1 << t)) return false;
    }
  }
  return true;
}

double fraction(uint32_t point) { return std::ldexp(static_cast<double>(point), -32); }

// The first reals of every path of one pixel's iterations 1 to count.
std::vector<std::vector<double>> pixelDraws(uint64_t seed, uint32_t pixel, uint32_t count,
                                            int draws) {
  std::vector<std::vector<double>> paths;
  for (uint32_t iteration = 1; iteration <= count; ++iteration) {
    SobolDraws sobol = SobolDrawsCreate(seed, iteration, pixel);
    std::vector<double> path;
    for (int draw = 0; draw < draws; ++draw) path.push_back(RandomReal64(sobol));
    paths.push_back(path);
  }
  return paths;
}

std::vector<Point> drawPairs(const std::vector<std::vector<double>>& paths, size_t first,
                             size_t second, size_t count) {
  std::vector<Point> points;
  for (size_t i = 0; i < count; ++i) points.push_back({paths[i][first], paths[i][second]});
  return points;
}

}  // namespace

// The first eight points of each dimension, worked out by hand from the direction numbers:
// van der Corput; x + 1 with m = 1, 3, 5; x^2 + x + 1 with m = 1, 3 and then m3 = 3.
TEST(Sobol, FirstPointsFollowFromThePolynomials) {
  const uint32_t eighths[3][8] = {
      {0, 4, 2, 6, 1, 5, 3, 7}, {0, 4, 6, 2, 5, 1, 3, 7}, {0, 4, 6, 2, 3, 7, 5, 1}};
  for (int dimension = 0; dimension < 3; ++dimension) {
    for (uint32_t index = 0; index < 8; ++index) {
      EXPECT_EQ(SobolPoint(index, dimension), eighths[dimension][index] << 29)
          << "dimension " << dimension << ", index " << index;
    }
  }
}

// Every power-of-two prefix of the unscrambled sequence: each dimension stratifies its
// 2^m intervals, dimensions 0 and 1 every elementary interval (t = 0), and either with
// dimension 2 every one twice as large (t = 1, the three dimensions' t); dimensions 2 to 4, the
// roulettes' dimensions, pairwise every one 4 or 8 times as large (the largest t of these pairs
// up to 2^16 points). Wrong direction numbers anywhere in the first 16 bits break one of them.
TEST(Sobol, PrefixesOfTheSequenceAreNets) {
  constexpr int M_MAX = 16;
  struct Projection {
    int first, second, t;
  };
  const Projection projections[] = {{0, 1, 0}, {0, 2, 1}, {1, 2, 1}, {2, 3, 2}, {2, 4, 3},
                                    {3, 4, 3}, {0, 0, 0}, {2, 2, 0}, {3, 3, 0}, {4, 4, 0}};
  for (const Projection& projection : projections) {
    for (int m = 1; m <= M_MAX; ++m) {
      SCOPED_TRACE("dimensions " + std::to_string(projection.first) + ", " +
                   std::to_string(projection.second) + ", 2^" + std::to_string(m) + " points");
      std::vector<Point> points;
      for (uint32_t index = 0; index < (1u << m); ++index) {
        // A dimension paired with itself: only the intervals across count.
        const double x = fraction(SobolPoint(index, projection.first));
        const double y = projection.first == projection.second
                             ? 0.0
                             : fraction(SobolPoint(index, projection.second));
        points.push_back({x, y});
      }
      if (projection.first == projection.second) {
        std::vector<int> counts(size_t{1} << m, 0);
        for (const Point& point : points) ++counts[static_cast<size_t>(std::ldexp(point.x, m))];
        for (const int count : counts) ASSERT_EQ(count, 1);
      } else {
        ASSERT_TRUE(isNet(points, m, projection.t));
      }
    }
  }
}

// The scrambled draws of one pixel's first 2^m iterations, for every m: the camera's jitter,
// each hit's emitter point and bounce direction stratify every elementary interval; each 1D draw
// (emitter choice, roulette) its 2^m intervals. Over seeds and pixels, near and far.
TEST(Sobol, EachPixelsIterationsStratifyEveryDrawnSample) {
  constexpr int M_MAX = 10;
  constexpr uint32_t COUNT = 1u << M_MAX;
  constexpr int DRAWS = 2 + 6 * 3;  // the camera and three hits
  const struct {
    uint64_t seed;
    uint32_t pixel;
  } pixels[] = {{0, 0}, {0, 1}, {12345, 77777}, {UINT64_MAX, 0xFFFFFFFFu}};
  for (const auto& p : pixels) {
    const std::vector<std::vector<double>> paths = pixelDraws(p.seed, p.pixel, COUNT, DRAWS);
    for (int m = 1; m <= M_MAX; ++m) {
      const size_t count = size_t{1} << m;
      SCOPED_TRACE("seed " + std::to_string(p.seed) + ", pixel " + std::to_string(p.pixel) +
                   ", 2^" + std::to_string(m) + " iterations");
      // 2D samples: draws 0-1, then per hit 3-4 (emitter point) and 6-7 (bounce direction).
      for (size_t first = 0; first + 1 < DRAWS; first += 3) {
        ASSERT_TRUE(isNet(drawPairs(paths, first, first + 1, count), m, 0)) << "draws " << first;
      }
      // 1D draws: 2, 5, 8, ...
      for (size_t draw = 2; draw < DRAWS; draw += 3) {
        std::vector<int> counts(count, 0);
        for (size_t i = 0; i < count; ++i) {
          const double value = paths[i][draw];
          ASSERT_GE(value, 0.0);
          ASSERT_LT(value, 1.0);
          ++counts[static_cast<size_t>(std::ldexp(value, m))];
        }
        for (const int c : counts) ASSERT_EQ(c, 1) << "draw " << draw;
      }
    }
  }
}

// The first three bounces' roulettes (draws 5, 11 and 17 in a scene with emitters) are
// dimensions 2, 3 and 4 of one point: over a pixel's first 2^m iterations each pair of them
// stratifies the elementary intervals as the sequence's dimensions do, so how many paths
// survive two roulettes is stratified as well. Roulettes with index scrambles of their own
// would show as pairs of independent points.
TEST(Sobol, TheFirstRoulettesStratifyTogether) {
  constexpr int M_MAX = 10;
  const std::vector<std::vector<double>> paths = pixelDraws(2024, 4711, 1u << M_MAX, 2 + 6 * 3);
  const struct {
    size_t first, second;
    int t;
  } pairs[] = {{5, 11, 2}, {5, 17, 3}, {11, 17, 3}};
  for (const auto& pair : pairs) {
    for (int m = 1; m <= M_MAX; ++m) {
      ASSERT_TRUE(isNet(drawPairs(paths, pair.first, pair.second, size_t{1} << m), m, pair.t))
          << "draws " << pair.first << " and " << pair.second << ", 2^" << m << " iterations";
    }
  }
}

// A full Owen scramble also moves each point within the cell its prefix stratifies, as jittered
// sampling does: over a pixel's first 2^m iterations the offsets within the 2^m cells of a
// draw spread about as uniform reals do (variance 1/12), where a scramble of the leading digits alone,
// with a digital shift below, would put every point at one offset (variance 0), a lattice that
// leaves more noise at edges and shadows. Averaged over 256 pixels.
TEST(Sobol, PointsAreJitteredWithinTheirStrata) {
  constexpr uint32_t PIXELS = 256;
  for (const int m : {2, 4, 6}) {
    const uint32_t count = 1u << m;
    for (const size_t draw : {size_t{0}, size_t{2}, size_t{3}, size_t{5}, size_t{7}, size_t{16}}) {
      double variances = 0.0;
      for (uint32_t pixel = 0; pixel < PIXELS; ++pixel) {
        const std::vector<std::vector<double>> paths = pixelDraws(3, pixel * 7919u, count, 20);
        double sum = 0.0;
        double squares = 0.0;
        for (const std::vector<double>& path : paths) {
          const double scaled = std::ldexp(path[draw], m);
          const double offset = scaled - std::floor(scaled);
          sum += offset;
          squares += offset * offset;
        }
        const double mean = sum / count;
        variances += (squares / count - mean * mean) * count / (count - 1);
      }
      // The hash only approximates Owen's random tree: the offsets of a few points spread up
      // to a fifth more than independent ones would.
      EXPECT_GT(variances / PIXELS, 0.07) << "draw " << draw << ", 2^" << m << " iterations";
      EXPECT_LT(variances / PIXELS, 0.105) << "draw " << draw << ", 2^" << m << " iterations";
    }
  }
}

// Over the pixels (each scrambled its own way) every draw of one iteration is uniform and
// uncorrelated with the others, far beyond the sequence's draws and at the last iteration a
// count can name: each sample alone is a random one, which keeps the estimate's mean. A draw
// that kept the unscrambled point (0 at iteration 1), or two groups that shared an index
// scramble, would show.
TEST(Sobol, DrawsOfOneIterationAreUniformAndIndependentOverPixels) {
  constexpr uint32_t PIXELS = 4096;
  constexpr int DRAWS = static_cast<int>(SOBOL_DRAWS_MAX) + 4;
  for (const uint32_t iteration : {1u, 2u, 1000u, 2147483647u}) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    std::vector<std::vector<double>> paths;
    for (uint32_t pixel = 0; pixel < PIXELS; ++pixel) {
      SobolDraws sobol = SobolDrawsCreate(99, iteration, pixel);
      std::vector<double> path;
      for (int draw = 0; draw < DRAWS; ++draw) path.push_back(RandomReal64(sobol));
      paths.push_back(path);
    }
    for (int draw = 0; draw < DRAWS; ++draw) {
      SCOPED_TRACE("draw " + std::to_string(draw));
      double sum = 0.0;
      double products = 0.0;  // with the next draw, and with draw 0 of another group
      double farProducts = 0.0;
      std::vector<int> bins(16, 0);
      for (const std::vector<double>& path : paths) {
        const double value = path[static_cast<size_t>(draw)];
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
        sum += value;
        products += (value - 0.5) * (path[static_cast<size_t>((draw + 1) % DRAWS)] - 0.5);
        farProducts += (value - 0.5) * (path[static_cast<size_t>((draw + 7) % DRAWS)] - 0.5);
        ++bins[static_cast<size_t>(value * 16.0)];
      }
      // Five standard deviations: 1/12 is a uniform real's variance, 1/144 a product's.
      EXPECT_NEAR(sum / PIXELS, 0.5, 5.0 * std::sqrt(1.0 / 12.0 / PIXELS));
      EXPECT_NEAR(products / PIXELS, 0.0, 5.0 * std::sqrt(1.0 / 144.0 / PIXELS));
      EXPECT_NEAR(farProducts / PIXELS, 0.0, 5.0 * std::sqrt(1.0 / 144.0 / PIXELS));
      double chiSquare = 0.0;
      const double expected = PIXELS / 16.0;
      for (const int bin : bins) chiSquare += (bin - expected) * (bin - expected) / expected;
      EXPECT_LT(chiSquare, 50.0);  // 15 degrees of freedom: beyond 50 is about 1 in 10^5
    }
  }
}

// Groups take their points through index scrambles of their own: across a pixel's iterations
// the jitter and a hit's emitter point are not the same point, nor are two hits' bounces; the
// first roulettes (draws 5 and 11), one point's dimensions 2 and 3, are not correlated either.
TEST(Sobol, GroupsOfOnePixelAreNotCorrelated) {
  constexpr uint32_t COUNT = 1024;
  const std::vector<std::vector<double>> paths = pixelDraws(7, 4321, COUNT, 2 + 6 * 3);
  const struct {
    size_t first, second;
  } pairs[] = {{0, 3}, {1, 4}, {6, 12}, {7, 13}, {2, 5}, {5, 11}, {0, 9}};
  for (const auto& pair : pairs) {
    double products = 0.0;
    for (const std::vector<double>& path : paths) {
      products += (path[pair.first] - 0.5) * (path[pair.second] - 0.5);
    }
    EXPECT_NEAR(products / COUNT, 0.0, 5.0 * std::sqrt(1.0 / 144.0 / COUNT))
        << "draws " << pair.first << " and " << pair.second;
  }
}

// Past the sequence's draws a path goes on with the pixel's stream, as the random sampler
// draws it from the start.
TEST(Sobol, DrawsPastTheSequenceComeFromThePixelsStream) {
  for (const uint32_t iteration : {1u, 2147483647u}) {
    SobolDraws sobol = SobolDrawsCreate(5, iteration, 17);
    for (uint32_t draw = 0; draw < SOBOL_DRAWS_MAX; ++draw) RandomReal64(sobol);
    Random stream = RandomSeeded(5, iteration, 17);
    for (int draw = 0; draw < 100; ++draw) {
      ASSERT_EQ(RandomReal64(sobol), RandomReal64(stream)) << "draw " << draw;
    }
  }
}

// The sequence's draws of a few paths, pinned: however they come to be computed, every one keeps
// its bits. A digest per path of all its draws from the sequence.
TEST(Sobol, DrawsKeepTheirValues) {
  struct Case {
    uint64_t seed;
    uint32_t iteration, pixel;
    uint64_t digest;
  };
  const Case cases[] = {
      {1, 1, 0, 0x366834C71FA51461u},
      {1, 2, 0, 0xB13BA4B632B5F3E7u},
      {1, 17, 76799, 0xADC2CBDFDCF1BEA9u},
      {0, 1000, 12345, 0xF5EBF75B6897FF26u},
      {18446744073709551615u, 2147483647u, 4294967295u, 0xA52BF68752A0CA3Bu},
      {0x5EED, 65536, 320, 0x80BC515694048EF6u},
  };
  for (const Case& c : cases) {
    SobolDraws sobol = SobolDrawsCreate(c.seed, c.iteration, c.pixel);
    uint64_t digest = 0xCBF29CE484222325u;
    for (uint32_t draw = 0; draw < SOBOL_DRAWS_MAX; ++draw) {
      uint64_t bits;
      const double real = RandomReal64(sobol);
      std::memcpy(&bits, &real, sizeof(bits));
      digest = (digest ^ bits) * 0x100000001B3u;
    }
    EXPECT_EQ(digest, c.digest) << "seed " << c.seed << ", iteration " << c.iteration
                                << ", pixel " << c.pixel << std::hex << ": 0x" << digest;
  }
}

// Wherever the processor works out the draws in lanes, they are those of the one-at-a-time form,
// through the sequence and into the stream past it, for paths of every length.
TEST(Sobol, LanesDrawWhatTheOneAtATimeFormDraws) {
  uint64_t seed = 0x243F6A8885A308D3u;
  for (uint32_t path = 0; path < 4000; ++path) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const auto iteration = path < 2000 ? path + 1u : static_cast<uint32_t>(seed >> 33) + 1u;
    const auto pixel = static_cast<uint32_t>(seed >> 7);
    SobolDraws sobol = SobolDrawsCreate(seed, iteration, pixel);
    SobolDraws reference = SobolDrawsCreate(seed, iteration, pixel);
    const uint32_t draws = path % (SOBOL_DRAWS_MAX + 10) + 1;
    for (uint32_t draw = 0; draw < draws; ++draw) {
      const double expected = reference.next < reference.end
                                  ? reference.reals[reference.next++]
                                  : SobolDrawsStartedOneByOne(reference);
      ASSERT_EQ(RandomReal64(sobol), expected) << "path " << path << ", draw " << draw;
    }
  }
}
