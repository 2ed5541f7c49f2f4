#include "light/camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "image/image.h"
#include "light/ray_tracer.h"
#include "model/model_reader.h"
#include "scene/scene.h"
#include "support/test_support.h"

namespace {

constexpr double DEGREE = 0.017453292519943278;
const double LARGEST_REAL = 1.0 - std::ldexp(1.0, -53);

Camera cameraFrom(const std::string& text) {
  std::FILE* file = TestOpenText(text);
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  const Camera camera = CameraCreate(ModelReadView(stream, failure));
  std::fclose(file);
  return camera;
}

// Equal values with equal signs, so that -0 and +0 are told apart.
void expectSameBits(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
  EXPECT_EQ(std::signbit(actual.x), std::signbit(expected.x)) << "sign of x";
  EXPECT_EQ(std::signbit(actual.y), std::signbit(expected.y)) << "sign of y";
  EXPECT_EQ(std::signbit(actual.z), std::signbit(expected.z)) << "sign of z";
}

// The primary ray direction, written out component by component in its evaluation order.
Vector3f expectedDirection(const Camera& camera, int width, int height, int x, int y, double r1,
                           double r2) {
  const double xc = (((x + r1) * 2.0) / width) - 1.0;
  const double yc = ((((y + r2) * 2.0) / height) - 1.0) *
                    (static_cast<double>(height) / static_cast<double>(width));
  const double t = std::tan(camera.viewAngle * 0.5);
  const double xt = xc * t;
  const double yt = yc * t;
  const Vector3f sum{camera.viewDirection.x + (camera.right.x * xt + camera.up.x * yt),
                     camera.viewDirection.y + (camera.right.y * xt + camera.up.y * yt),
                     camera.viewDirection.z + (camera.right.z * xt + camera.up.z * yt)};
  const double length = std::sqrt((sum.x * sum.x + sum.y * sum.y) + sum.z * sum.z);
  const double inverse = 1.0 / length;
  return {sum.x * inverse, sum.y * inverse, sum.z * inverse};
}

struct BasisCase {
  const char* direction;
  Vector3f viewDirection;
  Vector3f right;
  Vector3f up;
};

// A scene with no triangles: every ray returns the sky when it goes up, sky times ground else.
struct EmptyWorld {
  Scene* scene;
  Image* image;

  EmptyWorld(const std::string& surroundings, const std::string& size, Vector3f eye) {
    FailureContext failure;
    std::FILE* sceneFile = TestOpenText(surroundings);
    ModelStream sceneStream = ModelFromFile(sceneFile);
    scene = SceneCreate(ModelReadSurroundings(sceneStream, failure), {}, eye);
    std::fclose(sceneFile);
    std::FILE* imageFile = TestOpenText(size);
    ModelStream imageStream = ModelFromFile(imageFile);
    image = ImageCreate(ModelReadImageSize(imageStream, failure), false);
    std::fclose(imageFile);
  }
  ~EmptyWorld() {
    ImageDestruct(image);
    SceneDestruct(scene);
  }
};

void expectSameState(const Random& actual, const Random& expected) {
  EXPECT_EQ(actual.z1, expected.z1);
  EXPECT_EQ(actual.z2, expected.z2);
  EXPECT_EQ(actual.z3, expected.z3);
  EXPECT_EQ(actual.z4, expected.z4);
}

// Sky (1) or ground (0) per stored pixel, for a visiting order given by its two directions.
std::vector<double> expectedSkyMask(const Camera& camera, int width, int height, bool rowsFromTop,
                                    bool rightToLeft) {
  std::vector<double> mask(static_cast<size_t>(width) * height, -1.0);
  Random random = RandomCreate();
  for (int row = 0; row < height; ++row) {
    const int y = rowsFromTop ? height - 1 - row : row;
    for (int column = 0; column < width; ++column) {
      const int x = rightToLeft ? width - 1 - column : column;
      const double r1 = RandomReal64(random);
      const double r2 = RandomReal64(random);
      const Vector3f direction = expectedDirection(camera, width, height, x, y, r1, r2);
      mask[static_cast<size_t>(x) + static_cast<size_t>(height - 1 - y) * width] =
          direction.y > 0.0 ? 1.0 : 0.0;
    }
  }
  return mask;
}

}  // namespace

TEST(CameraCreate, BasisForPublishedDirections) {
  const BasisCase cases[] = {
      {"(0 0 0)", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {"(0 0 7)", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
      {"(0 0 -3)", {0, 0, -1}, {-1, 0, 0}, {0, 1, 0}},
      // Straight up: up is the negation of Z, signed zeros included.
      {"(0 5 0)", {0, 1, 0}, {1, 0, 0}, {-0.0, -0.0, -1}},
      // Straight down: right's z is 0·(−1) − 0·0 = −0.
      {"(0 -2 0)", {0, -1, 0}, {1, 0, -0.0}, {0, 0, 1}},
      // up.x is 0·(−1) − 0·0 = −0.
      {"(1 0 0)", {1, 0, 0}, {0, 0, -1}, {-0.0, 1, 0}},
  };
  for (const BasisCase& c : cases) {
    SCOPED_TRACE(c.direction);
    const Camera camera = cameraFrom(std::string("(0 0 0) ") + c.direction + " 45\n");
    {
      SCOPED_TRACE("viewDirection");
      expectSameBits(camera.viewDirection, c.viewDirection);
    }
    {
      SCOPED_TRACE("right");
      expectSameBits(camera.right, c.right);
    }
    {
      SCOPED_TRACE("up");
      expectSameBits(camera.up, c.up);
    }
  }
}

TEST(CameraCreate, GeneralDirectionGivesAnOrthonormalLevelBasis) {
  const Camera camera = cameraFrom("(1.5 -2 0.1) (1 -2 3) 45\n");
  expectSameBits(camera.viewPosition, {1.5, -2, static_cast<double>(0.1f)});
  const Vector3f axes[3] = {camera.viewDirection, camera.right, camera.up};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(Vector3fDot(axes[i], axes[i]), 1.0, 1e-15) << i;
    for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(Vector3fDot(axes[i], axes[j]), 0.0, 1e-15);
  }
  EXPECT_EQ(camera.right.y, 0.0);  // the image's horizontal stays level
  EXPECT_GT(camera.up.y, 0.0);
  // Right-handed as for the +z view, where right x up = viewDirection.
  EXPECT_NEAR(Vector3fDot(Vector3fCross(camera.right, camera.up), camera.viewDirection), 1.0,
              1e-15);
}

TEST(CameraCreate, AngleIsClampedThenConverted) {
  struct AngleCase {
    const char* angle;
    double viewAngle;
  };
  const AngleCase cases[] = {
      {"5", 0.17453292519943278},
      {"-30", 0.17453292519943278},
      {"10", 10 * DEGREE},
      {"45", 45 * DEGREE},
      {"33.3", static_cast<double>(33.3f) * DEGREE},
      {"160", 160 * DEGREE},
      {"170", 2.7925268031909245},
  };
  for (const AngleCase& c : cases) {
    SCOPED_TRACE(c.angle);
    EXPECT_EQ(cameraFrom(std::string("(0 0 0) (0 0 1) ") + c.angle + "\n").viewAngle, c.viewAngle);
  }
}

TEST(CameraRayDirection, CornersFollowTheFormula) {
  const Camera camera = cameraFrom("(0 0 0) (1 2 3) 60\n");
  struct PixelCase {
    int width, height, x, y;
    double r1, r2;
  };
  const PixelCase cases[] = {
      {200, 150, 0, 0, 0.0, 0.0},
      {200, 150, 199, 149, LARGEST_REAL, LARGEST_REAL},
      {200, 150, 199, 0, LARGEST_REAL, 0.0},
      {200, 150, 0, 149, 0.0, LARGEST_REAL},
      {200, 150, 100, 75, 0.3, 0.7},
      {150, 200, 0, 199, 0.0, LARGEST_REAL},
      {1, 1, 0, 0, 0.25, 0.8},
      // Sizes whose reciprocals are inexact, so that regrouping the divisions shows.
      {9, 6, 3, 0, 0.03, 0.96},
      {7, 5, 3, 3, 0.3, 0.3},
  };
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " pixel " << c.x << ","
                                    << c.y);
    expectSameBits(CameraRayDirection(camera, c.width, c.height, c.x, c.y, c.r1, c.r2),
                   expectedDirection(camera, c.width, c.height, c.x, c.y, c.r1, c.r2));
  }
}

TEST(CameraRayDirection, ImagePlaneSpansTheAngleOfView) {
  // Looking along +z with a 90 degree view: the left edge of a 200 x 150 image is at -t, the
  // bottom at -0.75 t, so the bottom-left corner ray is proportional to (-t, -0.75 t, 1).
  const Camera camera = cameraFrom("(0 0 0) (0 0 1) 90\n");
  const double t = std::tan(camera.viewAngle * 0.5);
  const Vector3f corner = CameraRayDirection(camera, 200, 150, 0, 0, 0.0, 0.0);
  EXPECT_NEAR(corner.x / corner.z, -t, 1e-15);
  EXPECT_NEAR(corner.y / corner.z, -0.75 * t, 1e-15);
  // A 1 x 1 image: xc = 2 r1 - 1, yc = 2 r2 - 1.
  const Vector3f single = CameraRayDirection(camera, 1, 1, 0, 0, 0.75, 0.25);
  EXPECT_NEAR(single.x / single.z, 0.5 * t, 1e-15);
  EXPECT_NEAR(single.y / single.z, -0.5 * t, 1e-15);
}

TEST(CameraFrame, AddsOneSampleToEveryPixelAndDrawsFourStepsEach) {
  const Camera camera = cameraFrom("(0 0 0) (0 1 0) 90\n");  // every ray goes up: sky
  EmptyWorld world("(1 1 1) (0 0 0)\n", "2 2\n", camera.viewPosition);
  RayTracer rayTracer = RayTracerCreate(*world.scene);
  Random random = RandomCreate();
  CameraFrame(camera, rayTracer, *world.image, random);
  CameraFrame(camera, rayTracer, *world.image, random);

  ASSERT_EQ(world.image->pixels.size(), 4u);
  for (const Vector3f& pixel : world.image->pixels) expectSameBits(pixel, {2, 2, 2});
  Random expected = RandomCreate();
  for (int step = 0; step < 2 * 4 * 4; ++step) RandomInt32(expected);
  expectSameState(random, expected);
}

TEST(CameraFrame, VisitsRowsFromTheTopAndEachRowFromTheRight) {
  // Looking slightly up, the horizon crosses the bottom row: there a pixel sees the sky exactly
  // when its r2 exceeds one half, so the image shows which draws went to which pixel.
  const int width = 8, height = 4;
  const Camera camera = cameraFrom("(0 0 0) (0 0.375 1) 90\n");
  const std::vector<double> expected = expectedSkyMask(camera, width, height, true, true);
  ASSERT_NE(expected, expectedSkyMask(camera, width, height, false, true));
  ASSERT_NE(expected, expectedSkyMask(camera, width, height, true, false));
  ASSERT_NE(expected, expectedSkyMask(camera, width, height, false, false));

  EmptyWorld world("(1 1 1) (0 0 0)\n", "8 4\n", camera.viewPosition);
  RayTracer rayTracer = RayTracerCreate(*world.scene);
  Random random = RandomCreate();
  CameraFrame(camera, rayTracer, *world.image, random);
  ASSERT_EQ(world.image->pixels.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const double value = expected[i];
    expectSameBits(world.image->pixels[i], {value, value, value});
  }
}
