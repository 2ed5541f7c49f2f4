// penumbrax-import: every converted model is read back with the renderer's own reader, so the
// checks are on what the renderer will see.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driver/model_load.h"
#include "geometry/triangle.h"
#include "import.h"
#include "model/model_writer.h"
#include "support/test_process.h"
#include "support/test_support.h"
#include "tools/import_support.h"

namespace {

// Expected values are written as float literals where they are not exact: the renderer reads
// the nearest single, widened.
void expectVector(Vector3f actual, Vector3f expected, const std::string& what) {
  EXPECT_EQ(actual.x, expected.x) << what;
  EXPECT_EQ(actual.y, expected.y) << what;
  EXPECT_EQ(actual.z, expected.z) << what;
}

// For values that come out of arithmetic, such as unit normals and derived camera positions, where
// the last bits may differ. Values that are merely copied or rounded once go through expectVector,
// which allows no difference.
void expectNear(Vector3f actual, Vector3f expected, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-6) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-6) << what;
  EXPECT_NEAR(actual.z, expected.z, 1e-6) << what;
}

// A model as the renderer loads it, released at the end of the test.
struct Loaded {
  LoadedRun model;
  explicit Loaded(const std::string& path) {
    FailureContext failure;
    model = ModelLoad(path.c_str(), false, failure);
  }
  ~Loaded() { ModelDestruct(model); }
  // The reference leads into the loaded scene, so it must not be used after this object is gone.
  // Tests keep the Loaded in a named variable for that reason.
  const GrowingArray<Triangle>& triangles() const { return model.scene->triangles; }
};

// The file's coordinates as they are: no turn, scale or mirror, so that the checks can name
// them.
ImportOptions keptOptions() {
  ImportOptions options;
  options.up = ImportUp::Y;
  // With hasScale false the mesh would be brought to the canonical size instead, and the corners
  // would no longer be the numbers written in the fixtures.
  options.hasScale = true;
  options.scale = 1.0;
  options.mirrorX = false;
  return options;
}

// Converts in process and returns the path of the written model.
std::string convert(const std::string& inputPath, const ImportOptions& options) {
  // The model lands beside its input, shape.obj giving shape.obj.txt, so it stays inside the
  // fixture's own temporary directory. Nothing is caught here: an ImportFailure from the
  // conversion ends the test that called.
  const std::string outputPath = inputPath + ".txt";
  ImportWrite(outputPath, ImportConvert(inputPath, options));
  return outputPath;
}

// ---- fixtures: a few triangles each, with known fronts

// A quad facing +z in "red" (diffuse beyond 1, so clamped) and a downward lamp.
const Files OBJ_WITH_MTL = {
    {"shape.obj",
     "mtllib shape.mtl\n"
     "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\n"
     "usemtl red\nf 1 2 3 4\n"
     "usemtl lamp\nf 1 2 5\n"},
    {"shape.mtl",
     "newmtl red\nKd 1.5 0.2 0.1\n"
     "newmtl lamp\nKd 0 0 0\nKe 2 3 4\n"},
};

// The corners run from the origin to +z and then to +x, and (0 0 1) x (1 0 0) = (0 1 0), so the
// front faces +y. With no material named, the triangle must take the default reflectivity.
const Files OBJ_WITHOUT_MTL = {{"plain.obj", "v 0 0 0\nv 0 0 1\nv 1 0 0\nf 1 2 3\n"}};

// A quad facing -z, then a triangle facing +z.
const Files PLY_ASCII = {
    {"shape.ply",
     "ply\nformat ascii 1.0\nelement vertex 4\n"
     "property float x\nproperty float y\nproperty float z\n"
     "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
     "0 0 0\n0 1 0\n1 1 0\n1 0 0\n"
     "4 0 1 2 3\n3 0 3 1\n"},
};

// One triangle facing +z whose corners are red, red and blue; no material.
const Files PLY_COLOURED = {
    {"coloured.ply",
     "ply\nformat ascii 1.0\nelement vertex 3\n"
     "property float x\nproperty float y\nproperty float z\n"
     "property uchar red\nproperty uchar green\nproperty uchar blue\n"
     "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
     "0 0 0 255 0 0\n1 0 0 255 0 0\n0 1 0 0 0 255\n"
     "3 0 1 2\n"},
};

// One facet facing +x, one facing -y.
const Files STL_ASCII = {
    {"shape.stl",
     "solid shape\n"
     "facet normal 1 0 0\n outer loop\n  vertex 0 0 0\n  vertex 0 1 0\n  vertex 0 0 1\n"
     " endloop\nendfacet\n"
     "facet normal 0 -1 0\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 0 1\n"
     " endloop\nendfacet\n"
     "endsolid shape\n"},
};

// One triangle (0 0 0) (1 0 0) (0 1 0), facing +z, placed three times: scaled by 2 under a
// parent moved to x = 10 (so the parent's transform must come last), mirrored in x (the mirror
// turns the winding, which glTF then counts as front), and plain without a material.
const Files GLTF_EMBEDDED = {
    {"shape.gltf", R"({
  "asset": {"version": "2.0"},
  "scene": 0,
  "scenes": [{"nodes": [0, 1, 3]}],
  "nodes": [
    {"translation": [10, 0, 0], "children": [2]},
    {"scale": [-1, 1, 1], "mesh": 1},
    {"scale": [2, 2, 2], "mesh": 0},
    {"mesh": 2}
  ],
  "meshes": [
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 0}]},
    {"primitives": [{"attributes": {"POSITION": 0}, "material": 1}]},
    {"primitives": [{"attributes": {"POSITION": 0}}]}
  ],
  "materials": [
    {"name": "red", "pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.2, 0.1, 1]}},
    {"name": "lamp", "emissiveFactor": [1, 0.5, 0.25],
     "pbrMetallicRoughness": {"baseColorFactor": [0, 0, 0, 1]}}
  ],
  "buffers": [{"byteLength": 36,
    "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],
  "bufferViews": [{"buffer": 0, "byteLength": 36}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                 "min": [0, 0, 0], "max": [1, 1, 0]}]
})"},
};

// What the renderer should hold for one triangle. The normal is compared within a tolerance
// because it is computed from the corners; the two colours must match exactly.
struct ExpectedTriangle {
  Vector3f normal;
  Vector3f reflectivity;
  Vector3f emitivity;
};

// One input format and the triangles it must give. The input must be a key of files, and the
// triangles must stand in the order the converted model has them, since they are compared by
// index. The case only points to its files, so these have to be objects that live as long as the
// tests.
struct FormatCase {
  const char* name;
  const Files* files;
  const char* input;
  std::vector<ExpectedTriangle> triangles;
};

constexpr Vector3f DEFAULT{0.25, 0.5, 0.75};  // the reflectivity set for meshes without material;
                                              // exact at single precision
constexpr double EMISSION_SCALE = 10.0;

// Test names show the case's name, not its bytes.
void PrintTo(const FormatCase& format, std::ostream* out) { *out << format.name; }

class ImportFormats : public testing::TestWithParam<FormatCase> {};

// Takes each format the whole way: fixture on disk, conversion, written text, renderer's reader. A
// wrong winding shows up as a reversed normal, and a material given to the wrong triangle as a
// wrong colour at that index.
TEST_P(ImportFormats, TrianglesKeepTheirFrontsAndMaterials) {
  const FormatCase& format = GetParam();
  ImportOptions options = keptOptions();
  options.reflectivity = DEFAULT;
  options.emissionScale = EMISSION_SCALE;
  const Loaded loaded(convert(writeFixture(*format.files, format.input), options));

  // An assertion rather than an expectation, because the loop below indexes the loaded triangles
  // by the expected count.
  ASSERT_EQ(loaded.triangles().size(), format.triangles.size());
  for (size_t i = 0; i < format.triangles.size(); ++i) {
    const Triangle& triangle = loaded.triangles()[i];
    const ExpectedTriangle& expected = format.triangles[i];
    const std::string what = "triangle " + std::to_string(i);
    expectNear(TriangleNormal(triangle), expected.normal, what + " normal");
    expectVector(triangle.reflectivity, expected.reflectivity, what + " reflectivity");
    expectVector(triangle.emitivity, expected.emitivity, what + " emitivity");
  }
}

// The expected numbers follow from the fixtures. In the OBJ case the quad becomes two triangles,
// red 1.5 is clamped to 1, and the lamp's emission 2 3 4 times EMISSION_SCALE gives 20 30 40. The
// lamp's corners (0 0 0) (1 0 0) (0 0 1) face -y. In the coloured PLY two of three corners are red
// and one is blue, hence 2/3 and 1/3. The glTF lamp's 1 0.5 0.25 becomes 10 5 2.5. In the cases
// without a material, DEFAULT must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Formats, ImportFormats,
    testing::Values(
        FormatCase{"ObjWithMtl",
                   &OBJ_WITH_MTL,
                   "shape.obj",
                   {{{0, 0, 1}, {1, 0.2f, 0.1f}, ZERO},
                    {{0, 0, 1}, {1, 0.2f, 0.1f}, ZERO},
                    {{0, -1, 0}, ZERO, {20, 30, 40}}}},
        FormatCase{"ObjWithoutMtl", &OBJ_WITHOUT_MTL, "plain.obj", {{{0, 1, 0}, DEFAULT, ZERO}}},
        FormatCase{
            "PlyAscii",
            &PLY_ASCII,
            "shape.ply",
            {{{0, 0, -1}, DEFAULT, ZERO}, {{0, 0, -1}, DEFAULT, ZERO}, {{0, 0, 1}, DEFAULT, ZERO}}},
        // Vertex colours, averaged over the corners, replace the default reflectivity.
        FormatCase{"PlyVertexColours",
                   &PLY_COLOURED,
                   "coloured.ply",
                   {{{0, 0, 1}, {static_cast<float>(2.0 / 3), 0, static_cast<float>(1.0 / 3)}, ZERO}}},
        FormatCase{"StlAscii",
                   &STL_ASCII,
                   "shape.stl",
                   {{{1, 0, 0}, DEFAULT, ZERO}, {{0, -1, 0}, DEFAULT, ZERO}}},
        FormatCase{"GltfEmbedded",
                   &GLTF_EMBEDDED,
                   "shape.gltf",
                   {{{0, 0, 1}, {0.8f, 0.2f, 0.1f}, ZERO},
                    {{0, 0, 1}, ZERO, {10, 5, 2.5}},
                    {{0, 0, 1}, DEFAULT, ZERO}}}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// The scene lists nodes 0, 1 and 3, and node 0 has no mesh but a child, node 2. The child's
// triangle therefore comes first, then the mirrored one, then the plain one.
TEST(ImportGeometry, NodeTransformsApplyFromTheParentDown) {
  const Loaded loaded(convert(writeFixture(GLTF_EMBEDDED, "shape.gltf"), keptOptions()));
  ASSERT_EQ(loaded.triangles().size(), 3u);
  const Triangle& scaledThenMoved = loaded.triangles()[0];
  expectVector(scaledThenMoved.vertices[0], {10, 0, 0}, "v0");
  // The child's scale comes first and the parent's move second: x = 1 becomes 2, then 12. Applied
  // the other way round it would be (1 + 10) * 2 = 22.
  expectVector(scaledThenMoved.vertices[1], {12, 0, 0}, "v1");
  expectVector(scaledThenMoved.vertices[2], {10, 2, 0}, "v2");
  // Mirrored: the same corners, the last two swapped so the front stays in front.
  const Triangle& mirrored = loaded.triangles()[1];
  // The scale of -1 sends (1 0 0) to (-1 0 0). In the old order (0 0 0) (-1 0 0) (0 1 0) the
  // triangle would face -z; with the last two corners exchanged it faces +z again.
  expectVector(mirrored.vertices[0], {0, 0, 0}, "mirrored v0");
  expectVector(mirrored.vertices[1], {0, 1, 0}, "mirrored v1");
  expectVector(mirrored.vertices[2], {-1, 0, 0}, "mirrored v2");
}

// One choice of up axis, mirror and scale, with the places where the STL fixture's two normals and
// one of its corners must end up. A scale changes the corner but leaves the normals at unit
// length.
struct FrameCase {
  const char* name;
  ImportUp up;
  bool mirrorX;
  double scale;            // 0: the default, to the canonical size
  Vector3f normals[2];     // of the STL fixture's facets, +x and -y as given
  Vector3f secondVertex1;  // (1 0 0) as given
};

void PrintTo(const FrameCase& frame, std::ostream* out) { *out << frame.name; }

class ImportFrames : public testing::TestWithParam<FrameCase> {};

// Each facet's normal is recomputed from the converted corners. A mirror that moved the corners
// without also turning the winding would therefore give a normal of the opposite sign and fail
// here.
TEST_P(ImportFrames, UpAxisScaleAndMirrorKeepFrontsInFront) {
  const FrameCase& frame = GetParam();
  ImportOptions options;
  options.up = frame.up;
  options.mirrorX = frame.mirrorX;
  // A case with scale 0 leaves hasScale false and options.scale alone, so the importer picks the
  // scale itself.
  options.hasScale = frame.scale > 0;
  if (options.hasScale) options.scale = frame.scale;
  const Loaded loaded(convert(writeFixture(STL_ASCII, "shape.stl"), options));
  ASSERT_EQ(loaded.triangles().size(), 2u);
  expectNear(TriangleNormal(loaded.triangles()[0]), frame.normals[0], "first normal");
  expectNear(TriangleNormal(loaded.triangles()[1]), frame.normals[1], "second normal");
  const Triangle& second = loaded.triangles()[1];
  // Searches all three corners, because a mirror exchanges corners to keep the front and so the
  // index of (1 0 0) is not fixed. The exact comparison works because the expected coordinates,
  // such as 3 and -0.5, are exact in single precision.
  bool found = false;
  for (const Vector3f& v : second.vertices) {
    found = found || (v.x == frame.secondVertex1.x && v.y == frame.secondVertex1.y &&
                      v.z == frame.secondVertex1.z);
  }
  EXPECT_TRUE(found) << "the corner (1 0 0) ends up elsewhere";
}

// With z up, the file's z becomes the model's y and the file's -y becomes +z, so the second normal
// (0 -1 0) turns into (0 0 1) while x stays. With -x up, +x points down: (1 0 0) becomes (0 -1 0),
// and -y becomes -x. MirrorX negates the x of corners and normals alike. In All the corner (1 0 0)
// is mirrored and halved to (-0.5 0 0). Defaults leaves axis and scale to the importer, which
// should act as with z up and enlarge the mesh.
INSTANTIATE_TEST_SUITE_P(
    Frames, ImportFrames,
    testing::Values(
        FrameCase{"AsGiven", ImportUp::Y, false, 1, {{1, 0, 0}, {0, -1, 0}}, {1, 0, 0}},
        FrameCase{"ZUp", ImportUp::Z, false, 1, {{1, 0, 0}, {0, 0, 1}}, {1, 0, 0}},
        FrameCase{"MirrorX", ImportUp::Y, true, 1, {{-1, 0, 0}, {0, -1, 0}}, {-1, 0, 0}},
        FrameCase{"Scaled", ImportUp::Y, false, 3, {{1, 0, 0}, {0, -1, 0}}, {3, 0, 0}},
        FrameCase{"All", ImportUp::Z, true, 0.5, {{-1, 0, 0}, {0, 0, 1}}, {-0.5, 0, 0}},
        // STL is z-up by convention; the unit cube it spans grows to the canonical size.
        FrameCase{"Defaults",
                  ImportUp::Declared,
                  true,
                  0,
                  {{-1, 0, 0}, {0, 0, 1}},
                  {-IMPORT_CANONICAL_SIZE, 0, 0}},
        FrameCase{"NegativeX", ImportUp::NegativeX, false, 1, {{0, -1, 0}, {-1, 0, 0}}, {0, -1, 0}}),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// ---- header, camera and the added ground and light

TEST(ImportHeader, OptionsGoIntoTheHeaderAsGiven) {
  // Up axis and scale stay at their defaults, which turn and enlarge this mesh. The eye and the
  // direction must nevertheless come back as given, because they are stated in the model's
  // coordinates and not in those of the file.
  ImportOptions options;
  options.iterations = 7;
  options.width = 320;
  options.height = 200;
  options.hasEye = true;
  options.eye = {0.1, -2.5, 3};
  options.hasDirection = true;
  options.direction = {0, 0, -2};
  options.angle = 33.3;
  options.sky = {1, 2.5, 0.1};
  options.ground = {0.2, 0.4, 0.6};
  const Loaded loaded(convert(writeFixture(STL_ASCII, "shape.stl"), options));
  EXPECT_EQ(loaded.model.iterations, 7);
  EXPECT_EQ(loaded.model.image->width, 320);
  EXPECT_EQ(loaded.model.image->height, 200);
  // None of the given 0.1, 0.2, 0.4, 0.6 and 33.3 is exact in binary. The written model holds
  // their nearest singles, hence the f on the expected literals here and below.
  expectVector(loaded.model.camera.viewPosition, {0.1f, -2.5f, 3.0f}, "eye");
  // The direction was given with length 2 and is held as a unit vector after loading.
  expectVector(loaded.model.camera.viewDirection, {0, 0, -1}, "direction");
  // The loaded angle is in radians, worked out from the single nearest to 33.3 degrees. The
  // comparison is exact, so the conversion must be done in double from that single, and the digits
  // of the factor matter down to the last.
  EXPECT_EQ(loaded.model.camera.viewAngle, static_cast<double>(33.3f) * 0.017453292519943278);
  expectVector(loaded.model.scene->skyEmission, {1.0f, 2.5f, 0.1f}, "sky");
  expectVector(loaded.model.scene->groundReflection, {0.2f, 0.4f, 0.6f}, "ground");
}

// The mesh of OBJ_WITH_MTL spans the unit cube: centre (0.5 0.5 0.5), radius sqrt(3) / 2.
constexpr Vector3f CENTER{0.5, 0.5, 0.5};
const double RADIUS = std::sqrt(3.0) / 2;

double length(Vector3f v) { return std::sqrt(Vector3fDot(v, v)); }

// No eye or direction is given, so both are the importer's choice. The test fixes what matters
// about that choice: the aim, the side, a moderate height and the distance. It does not fix the
// exact position.
TEST(ImportHeader, DefaultViewFramesTheMeshFromTheFrontSlightlyAbove) {
  ImportOptions options = keptOptions();
  options.width = 300;
  options.height = 400;  // portrait: the horizontal angle is the narrower
  const Loaded loaded(convert(writeFixture(OBJ_WITH_MTL, "shape.obj"), options));
  const Camera& camera = loaded.model.camera;
  const Vector3f toCenter = CENTER - camera.viewPosition;
  // The stored direction has unit length, so the vector from eye to centre has to be brought to
  // length one before the two are compared.
  expectNear(camera.viewDirection, Vector3fUnitized(toCenter), "looks at the centre");
  EXPECT_GT(camera.viewPosition.z, CENTER.z) << "in front";
  EXPECT_GT(camera.viewPosition.y, CENTER.y) << "above";
  // The eye rises less above the centre than it stands in front of it, which keeps the view less
  // than 45 degrees from level.
  EXPECT_LT(camera.viewPosition.y - CENTER.y, camera.viewPosition.z - CENTER.z) << "slightly";
  // The bounding sphere just fits the horizontal angle.
  const double fitting = RADIUS / std::sin(camera.viewAngle / 2);
  // A sphere of radius r touches the sides of a cone of half-angle a at distance r / sin(a). Using
  // the tangent would put the eye too near, and the sphere's edge would be cut off. The tolerance
  // is wider than elsewhere because the eye went through single-precision text.
  EXPECT_NEAR(length(toCenter), fitting, 1e-5);
}

// Giving one of eye and direction leaves the other to be derived from the mesh. The converted
// model is examined directly, without writing it, so the given eye is still in double precision
// and can be compared exactly.
TEST(ImportHeader, AnEyeAloneLooksAtTheMeshAndADirectionAloneBacksOffToFitIt) {
  const std::string input = writeFixture(OBJ_WITH_MTL, "shape.obj");
  ImportOptions eyeOnly = keptOptions();
  eyeOnly.hasEye = true;
  // Level with the mesh's centre and out along +x, so looking at the centre means looking along -x
  // exactly.
  eyeOnly.eye = {5, 0.5, 0.5};
  const ImportModel looking = ImportConvert(input, eyeOnly);
  expectVector(looking.eye, {5, 0.5, 0.5}, "eye");
  expectNear(looking.direction, {-1, 0, 0}, "direction");

  ImportOptions directionOnly = keptOptions();
  directionOnly.hasDirection = true;
  // Straight down and of length 3, so the result also shows that the direction is brought to unit
  // length before the distance is applied.
  directionOnly.direction = {0, -3, 0};
  const ImportModel above = ImportConvert(input, directionOnly);
  expectNear(above.direction, {0, -1, 0}, "direction");
  // Half the 45 degree view angle, carried over to the narrower side of an image whose sides are
  // as 300 to 400. The tangents scale with the sides, not the angles: tan(22.5) = 0.414, times
  // 0.75 = 0.311, which is about 17.3 degrees. The eye then stands 0.866 / sin(17.3) = 2.92 above
  // the centre, at y = 3.42.
  const double halfNarrow = std::atan(std::tan(45.0 / 2 * M_PI / 180) * 300 / 400);
  expectNear(above.eye, {0.5, 0.5 + RADIUS / std::sin(halfNarrow), 0.5}, "eye");
}

// The added triangles follow the mesh's own: indices 0 to 2 are the mesh, 3 and 4 the ground, 5
// and 6 the light. The loops below depend on that order.
TEST(ImportHeader, GroundPlaneFacesUpBelowTheMeshAndLightFacesDownAboveIt) {
  ImportOptions options = keptOptions();
  options.groundPlane = true;
  options.light = true;
  options.ground = {0.5, 0.25, 0.125};
  options.lightEmission = {100, 200, 300};
  options.emissionScale = 0;  // so that only the added light emits
  const Loaded loaded(convert(writeFixture(OBJ_WITH_MTL, "shape.obj"), options));
  const GrowingArray<Triangle>& triangles = loaded.triangles();
  ASSERT_EQ(triangles.size(), 3u + 4u);
  // The fixture's lamp has its emission multiplied by 0 and so no longer counts as an emitter,
  // which leaves the two triangles of the added light.
  EXPECT_EQ(loaded.model.scene->emittersCount, 2);
  for (size_t i = 3; i < 5; ++i) {
    const Triangle& ground = triangles[i];
    expectNear(TriangleNormal(ground), {0, 1, 0}, "ground normal");
    expectVector(ground.reflectivity, {0.5, 0.25, 0.125}, "ground reflectivity");
    expectVector(ground.emitivity, ZERO, "ground emitivity");
    // The fixture's lamp triangle lies in the plane y = 0, the lowest height of the mesh. The
    // ground has to stay strictly below that so the two surfaces do not coincide, yet close enough
    // for the mesh not to seem to float.
    for (const Vector3f& v : ground.vertices) {
      EXPECT_LT(v.y, 0.0);
      EXPECT_GT(v.y, -0.01) << "just below";
    }
    // The mesh is only 1 across, so this area for each half means the ground reaches far beyond it
    // on at least one side.
    EXPECT_GT(TriangleArea(ground), 100.0) << "large";
  }
  for (size_t i = 5; i < 7; ++i) {
    const Triangle& light = triangles[i];
    expectNear(TriangleNormal(light), {0, -1, 0}, "light normal");
    expectVector(light.emitivity, {100, 200, 300}, "light emitivity");
    // The mesh's highest corner is at y = 1, so a light above that cannot cut through it.
    for (const Vector3f& v : light.vertices) EXPECT_GT(v.y, 1.0) << "above";
  }
  // Together the two light triangles make a square centred over the mesh.
  double sumX = 0, sumZ = 0;
  // Two of the square's corners belong to both triangles and are counted twice. They are the ends
  // of a diagonal, whose midpoint is the centre, so the mean of all six is still the centre. For a
  // square from 0 to 1 the x values add up to 3, and 3 / 6 = 0.5.
  for (size_t i = 5; i < 7; ++i) {
    for (const Vector3f& v : triangles[i].vertices) {
      sumX += v.x;
      sumZ += v.z;
    }
  }
  EXPECT_NEAR(sumX / 6, 0.5, 1e-6);
  EXPECT_NEAR(sumZ / 6, 0.5, 1e-6);
}

// The fixture's quad becomes two triangles and its triangle makes three. The limit is inclusive,
// so 3 is accepted with a limit of 3, and the two ground triangles then bring the total to 5.
TEST(ImportHeader, TheTriangleLimitCountsTheAddedGroundAndLight) {
  const std::string input = writeFixture(PLY_ASCII, "shape.ply");
  ImportOptions options;
  options.trianglesMax = 3;
  EXPECT_EQ(ImportConvert(input, options).triangles.size(), 3u);
  options.groundPlane = true;
  try {
    ImportConvert(input, options);
    // Without this line a conversion that accepted the model would leave the try block quietly and
    // the test would pass.
    FAIL() << "5 triangles accepted with a limit of 3";
  } catch (const ImportFailure& failure) {
    EXPECT_EQ(failure.subject, input);
    EXPECT_NE(failure.reason.find("5 triangles"), std::string::npos) << failure.reason;
  }
  // Now the limit lies below the mesh's own three triangles, with nothing added.
  options.trianglesMax = 2;
  options.groundPlane = false;
  EXPECT_THROW(ImportConvert(input, options), ImportFailure);
}

// ---- numbers

TEST(ImportNumbers, ShortestTextOfTheNearestSingle) {
  // Each text is the shortest that reads back as the same single. 1/3 needs eight digits, while
  // 0.1 and 0.7 need one although neither is exact. 16777217 is 2^24 + 1, which a single cannot
  // hold, so it is written as its neighbour 16777216. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.33333334"},
      {16777217.0, "16777216"},
      {1e-7, "1e-07"},
      {3e38, "3e+38"},
      {0.7, "0.7"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(ImportNumberText(value), text) << value;
}

TEST(ImportNumbers, ReadBackAtSinglePrecisionAsTheNearestSingle) {
  // Spread over many magnitudes and both signs; scanned as the renderer scans ("%g" into float).
  uint64_t state = 12345;
  // The fixed starting state gives the same 2000 values in every run, so a failure can be
  // repeated.
  for (int i = 0; i < 2000; ++i) {
    // A linear congruential step; the unsigned product wraps modulo 2^64, which is well defined.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Keeps the upper 53 bits and divides by 2^53, so the result is a double in the range from 0
    // up to but not including 1, with no rounding.
    const double mantissa = static_cast<double>(state >> 11) / 9007199254740992.0;
    // The power runs from 10^-30 to 10^29, so no value comes near the largest single, about
    // 3.4e38, and the cast below cannot overflow.
    const double value = (i % 2 ? -1 : 1) * mantissa * std::pow(10.0, i % 60 - 30);
    float read = 0;
    ASSERT_EQ(std::sscanf(ImportNumberText(value).c_str(), "%g", &read), 1);
    // The reference value is the double rounded once, straight to single. A text that dropped a
    // needed digit would read back as a neighbouring single and fail the exact comparison.
    ASSERT_EQ(read, static_cast<float>(value)) << ImportNumberText(value);
  }
}

// ---- the program: failures, help, and a render of its output

struct FailureCase {
  const char* name;
  Files files;  // the first is the input; none for a missing input
  // Looked for anywhere in the message, so it need not be the whole of it.
  const char* reason;
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class ImportFailures : public testing::TestWithParam<FailureCase> {};

// Runs the real program on an input it cannot use, with an older output already in place. A failed
// import must say why in a single line and must not cost the user the previous model.
TEST_P(ImportFailures, OneLineNamingTheFileStatusOneAndTheOldOutputUntouched) {
  const FailureCase& failure = GetParam();
  const std::string directory = TestTemporaryDirectory();
  for (const auto& [name, content] : failure.files) TestWriteFile(directory + "/" + name, content);
  // Files is a sorted map, so with several files the first is the one whose name sorts lowest, not
  // the one written first. An empty map gives a path that was never created.
  const std::string input =
      directory + "/" + (failure.files.empty() ? "missing.obj" : failure.files.begin()->first);
  const std::string output = directory + "/out.txt";
  TestWriteFile(output, "old");

  const RunResult result = runImport({input, output});
  EXPECT_EQ(result.status, 1);
  const std::string prefix = "penumbrax-import: " + input + ": ";
  // rfind with position 0 can only match at the very start, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(result.text.rfind(prefix, 0), 0u) << result.text;
  EXPECT_NE(result.text.find(failure.reason), std::string::npos) << result.text;
  // The first newline must be the last character. This rules out both a second line and a line
  // left without its end.
  EXPECT_EQ(result.text.find('\n'), result.text.size() - 1) << "one line: " << result.text;
  EXPECT_EQ(TestReadFile(output), "old");
  // The one extra entry is out.txt. A temporary file that survived the failure would raise the
  // count.
  EXPECT_EQ(TestListDirectory(directory).size(), failure.files.size() + 1) << "a file left over";
}

// Two kinds of failure are kept apart: input that the reader refuses, such as an empty STL, and
// input that it reads but that holds no faces, such as an OBJ with only points or lines. Words
// that mean nothing in an OBJ end in the second kind.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ImportFailures,
    testing::Values(
        FailureCase{"Missing", {}, "cannot open"},
        FailureCase{"Unsupported", {{"noise.xyz", "\x01\x02garbage\xff"}}, "cannot read the mesh"},
        FailureCase{"Empty", {{"empty.stl", ""}}, "cannot read the mesh"},
        FailureCase{
            "NoFaces", {{"points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n"}}, "contains no triangles"},
        FailureCase{"NotAMesh", {{"words.obj", "this is not a mesh\n"}}, "contains no triangles"},
        FailureCase{
            "OnlyLines", {{"lines.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n"}}, "contains no triangles"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The message has to name the output here, not the input, because the input is sound and the fault
// lies with the place to write.
TEST(ImportCommandLine, AnUnwritableOutputIsNamedAndLeavesNothing) {
  const std::string input = writeFixture(STL_ASCII, "shape.stl");
  const std::string directory = TestTemporaryDirectory();
  std::filesystem::create_directory(directory + "/folder");
  TestWriteFile(directory + "/folder/inside", "");  // so that renaming onto it fails
  const std::pair<std::string, const char*> cases[] = {
      {directory + "/no/such/dir/out.txt", "cannot create"},  // the temporary file
      {directory + "/folder", "cannot create"},               // a directory is no file to replace
  };
  for (const auto& [output, reason] : cases) {
    const RunResult result = runImport({input, output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.text.rfind("penumbrax-import: " + output + ": " + reason, 0), 0u)
        << result.text;
  }
  // Both cases share the directory, so one listing at the end covers them: no missing directories
  // were created, and neither a model nor a temporary stayed beside the folder.
  EXPECT_EQ(TestListDirectory(directory), std::vector<std::string>{"folder"}) << "a file left over";
}

// ---- saving the output, as the renderer saves its images

// A binary STL of many facets, so that writing the model takes a while.
std::string manyFacets(uint32_t count) {
  // The binary STL layout is an 80-byte header, a 32-bit count and then 50 bytes for each facet.
  // The header is blank so that it does not begin with "solid", the word that opens an ASCII STL.
  // The count is copied in the machine's own byte order, which has to be little-endian to suit the
  // format.
  std::string stl(80, ' ');
  stl.append(reinterpret_cast<const char*>(&count), 4);
  for (uint32_t i = 0; i < count; ++i) {
    // The facets lie on a grid of 1000 to a row at steps of 0.001, so each has a place of its own:
    // facet 2500 starts at x = 0.5, y = 0.002.
    const float x = static_cast<float>(i % 1000) * 0.001f;
    const float y = static_cast<float>(i / 1000) * 0.001f;
    // The normal (0 0 1) comes first, then three corners whose order faces the same way. The two
    // zero bytes appended after them are the attribute field that ends each facet; without them
    // every later facet would be read out of step.
    const float facet[12] = {0, 0, 1, x, y, 0, x + 0.001f, y, 0, x, y + 0.001f, 0};
    stl.append(reinterpret_cast<const char*>(facet), sizeof(facet));
    stl.append(2, '\0');
  }
  return stl;
}

// The order of a directory's entries is not something to rely on, so the names are sorted before
// tests compare them with a fixed list.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names = TestListDirectory(directory);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImportSave, LinksAtTheOutputAreFollowedAndLinksBesideItNeverWrittenThrough) {
  const std::string input = writeFixture(STL_ASCII, "shape.stl");
  const std::string reference = TestTemporaryDirectory() + "/reference.txt";
  // An ordinary run into a plain path provides the text to compare with, so the test need not know
  // the format of a model.
  ASSERT_EQ(runImport({input, reference}).status, 0);
  const std::string expected = TestReadFile(reference);

  // A link planted where a temporary named after the output would go.
  std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/victim", "untouched");
  // The link names its target without a directory, so it resolves to the victim beside it. Opening
  // this name for writing would go through the link and overwrite the victim.
  std::filesystem::create_symlink("victim", directory + "/out.txt.partial");
  RunResult result = runImport({input, directory + "/out.txt"});
  EXPECT_EQ(result.status, 0) << result.text;
  EXPECT_EQ(TestReadFile(directory + "/victim"), "untouched");
  // The link must also still be there: deleting or replacing it would be meddling with a file the
  // importer did not create.
  EXPECT_TRUE(std::filesystem::is_symlink(directory + "/out.txt.partial"));
  EXPECT_FALSE(std::filesystem::is_symlink(directory + "/out.txt"));
  EXPECT_EQ(TestReadFile(directory + "/out.txt"), expected);
  // Lists the whole directory, so a temporary under some other name would be noticed too.
  EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"out.txt", "out.txt.partial", "victim"}));

  // The output itself a link: the file it names gets the model and keeps its mode.
  directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/real.txt", "old");
  // Readable and writable by the owner alone, a mode that a newly created file would not have
  // under the usual umask. Finding it again afterwards shows that it was carried over.
  std::filesystem::permissions(directory + "/real.txt", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);
  std::filesystem::create_symlink("real.txt", directory + "/out.txt");
  result = runImport({input, directory + "/out.txt"});
  EXPECT_EQ(result.status, 0) << result.text;
  // Renaming a finished file onto the link's own path would have replaced the link by a regular
  // file and left real.txt old. The link has to be resolved first.
  EXPECT_TRUE(std::filesystem::is_symlink(directory + "/out.txt"));
  EXPECT_EQ(TestReadFile(directory + "/real.txt"), expected);
  EXPECT_EQ(std::filesystem::status(directory + "/real.txt").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"out.txt", "real.txt"}));
}

// A large model's text is formatted in blocks on several threads: written in their order, the
// blocks are the text of the triangles one after another, byte for byte.
TEST(ImportSave, ALargeModelIsWrittenAsItsTrianglesTextInOrder) {
  // The braces give every field not set below a definite zero value, among them the eye, the sky
  // and the ground, which go into the expected head as well.
  ImportModel model{};
  model.iterations = 7;
  model.width = 40;
  model.height = 30;
  model.direction = {0, 0, -1};
  model.angle = 45;
  for (int i = 0; i < 300000; ++i) {  // beyond what one thread formats alone
    // The coordinates vary in size and number of digits, so the triangles' texts differ in length
    // and a block put in the wrong place or cut short cannot match by chance. Every third triangle
    // emits light.
    const double x = i * 0.001;
    model.triangles.push_back({{{x, 0.5, -x}, {x + 0.25, 1.0 / (i + 1), 2}, {-x, x * x, 0.1}},
                               {(i % 255) / 255.0, 0.5, 1},
                               {0, i % 3 == 0 ? 1.5 : 0.0, 0}});
  }
  std::string expected;
  // The expected text comes from the same head and triangle writers, called one after another. The
  // test therefore judges how the blocks are divided and joined, not how a single number is
  // formatted.
  ModelWriteHead(expected, ModelHead{model.iterations,
                                     {model.width, model.height},
                                     {model.eye, model.direction, model.angle},
                                     {model.sky, model.ground}});
  for (const ImportTriangle& triangle : model.triangles) ModelWriteTriangle(expected, triangle);
  const std::string output = TestTemporaryDirectory() + "/large.txt";
  ImportWrite(output, model);
  // Compares inside EXPECT_TRUE so that a failure does not print two texts of many megabytes, as
  // EXPECT_EQ would.
  EXPECT_TRUE(TestReadFile(output) == expected);
}

// Two imports into one output at once: each writes a temporary of its own, so both succeed and
// the output is one whole model.
TEST(ImportSave, TwoImportsToOneOutputBothSucceedWithOneWholeModel) {
  const std::string input = writeFixture({{"many.stl", manyFacets(20000)}}, "many.stl");
  const std::string reference = TestTemporaryDirectory() + "/reference.txt";
  ASSERT_EQ(runImport({input, reference}).status, 0);
  const std::string expected = TestReadFile(reference);
  // Whether the two runs really overlap depends on timing, so several rounds give them more
  // chances to collide.
  for (int round = 0; round < 3; ++round) {
    const std::string directory = TestTemporaryDirectory();
    const std::string output = directory + "/out.txt";
    RunResult results[2];
    // runImport waits for its program to end, so running two at once takes two threads. Each
    // writes an element of results of its own, and both are joined before either is read, so no
    // lock is needed.
    std::thread first([&] { results[0] = runImport({input, output}); });
    std::thread second([&] { results[1] = runImport({input, output}); });
    first.join();
    second.join();
    for (const RunResult& result : results) EXPECT_EQ(result.status, 0) << result.text;
    // Both runs produce the same model, so whichever replaces the output last, the text must equal
    // the reference. A mixture of two writers or a cut-off file would not.
    EXPECT_TRUE(TestReadFile(output) == expected) << "round " << round;
    EXPECT_EQ(namesIn(directory), std::vector<std::string>{"out.txt"});
  }
}

// Ctrl-C or SIGTERM while the model is written: the temporary goes, one line says so, and the
// status is a failure (ended by the signal).
TEST(ImportSave, InterruptWhileWritingRemovesTheTemporary) {
  // Large enough that writing should still be going on when the signal arrives just after the
  // temporary has appeared.
  const std::string input = writeFixture({{"many.stl", manyFacets(300000)}}, "many.stl");
  for (const int signalNumber : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const std::string directory = TestTemporaryDirectory();
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch must be in place before the program starts; otherwise the temporary could be
    // created unseen and the wait below would run out.
    ASSERT_GE(inotify_add_watch(watch, directory.c_str(), IN_CREATE), 0);
    Launch launch;
    launch.program = PENUMBRAX_IMPORT_BINARY;
    // Started directly rather than through runImport, because the test needs the process id to
    // send the signal to and has to act while the program is running.
    Child child = TestSpawn({input, directory + "/out.txt"}, launch);
    // The directory is empty at first, so the first creation reported is the importer's temporary.
    // The wait ends after 20 seconds if none appears.
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1) << "no temporary was created";
    kill(child.pid, signalNumber);
    close(watch);
    const TestRunResult result = TestFinish(child);
    // The process must have died of the signal itself, not have exited with a number, so that
    // whatever started it can tell an interruption from an ordinary failure.
    EXPECT_EQ(result.signal, signalNumber);
    EXPECT_EQ(result.errors, "penumbrax-import: interrupted\n");
    // Neither the temporary nor an out.txt may exist, so an interrupted import leaves no partial
    // model under the final name.
    EXPECT_EQ(namesIn(directory), std::vector<std::string>{}) << "the temporary stayed";
  }
}

// Writing over the input would destroy the mesh being converted. The three outputs are the same
// path, another spelling of it, and a hard link.
TEST(ImportCommandLine, RefusesAnOutputThatIsTheInputUnderAnyName) {
  const std::string input = writeFixture(OBJ_WITHOUT_MTL, "plain.obj");
  const std::string directory = std::filesystem::path(input).parent_path().string();
  const std::string linked = directory + "/linked.obj";
  // A hard link is a second name for the same file with nothing in its path to show it, so
  // comparing paths, even resolved ones, would miss it. The files themselves have to be compared.
  std::filesystem::create_hard_link(input, linked);
  for (const std::string& output : {input, directory + "/./plain.obj", linked}) {
    const RunResult result = runImport({input, output});
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_EQ(result.text, "penumbrax-import: " + output + ": is the input mesh; refusing to overwrite it\n");
    EXPECT_EQ(TestReadFile(input), OBJ_WITHOUT_MTL.begin()->second);
  }
  // Only the input and its hard link remain.
  EXPECT_EQ(TestListDirectory(directory).size(), 2u) << "a file left over";
}

TEST(ImportCommandLine, NumbersBeyondSinglePrecisionAreRefusedNotWritten) {
  // Vertices near the largest single: scaled down by default, they convert; kept at scale 1,
  // the camera backs off to beyond the range of singles.
  const Files huge = {{"huge.obj", "v 3e38 3e38 0\nv -3e38 3e38 0\nv 0 -3e38 0\nf 1 2 3\n"}};
  const std::string input = writeFixture(huge, "huge.obj");
  const std::string output = input + ".txt";
  const RunResult scaled = runImport({input, output});
  ASSERT_EQ(scaled.status, 0) << scaled.text;
  const std::string model = TestReadFile(output);
  // Looks through the whole text of the model, so an infinite or undefined number is caught in the
  // head as well as in a triangle.
  EXPECT_EQ(model.find("inf"), std::string::npos) << model;
  EXPECT_EQ(model.find("nan"), std::string::npos) << model;
  // The first refused case below uses the same input and so the same output path. It expects no
  // file there, which the successful run would otherwise have left.
  std::filesystem::remove(output);

  // Refused, and nothing written; where an option brings the number in, the line names it.
  const Files lamp = {{"lamp.obj", "mtllib lamp.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl hot\nf 1 2 3\n"},
                      {"lamp.mtl", "newmtl hot\nKd 0 0 0\nKe 1e37 1 1\n"}};
  std::string infinite(80, ' ');  // a binary STL of one facet with an infinite corner
  const uint32_t facets = 1;
  // The normal, then the corners (0 0 0), (1 0 0) and (0 inf 0). The message prints the offending
  // corner, which is why its expected ending starts with "inf 0)".
  const float facet[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, std::numeric_limits<float>::infinity(), 0};
  infinite.append(reinterpret_cast<const char*>(&facets), sizeof facets);
  infinite.append(reinterpret_cast<const char*>(facet), sizeof facet);
  infinite.append(2, '\0');
  // The message is checked in two parts: what follows the file's name, and why ends the line. The
  // offending number printed between them is mostly left open, so the test does not depend on its
  // digits.
  const struct {
    std::string input;
    std::vector<std::string> options;
    std::string what;
    std::string why;
  } refused[] = {
      // Kept at scale 1, the camera backs off to beyond the range of singles.
      {input, {"--scale", "1"}, "the camera's position (",
       ") lies beyond the range of single-precision reals (a smaller --scale brings it in)\n"},
      // 1e37 times the default emission scale of 400.
      {writeFixture(lamp, "lamp.obj"), {}, "an emitivity (",
       ") lies beyond the range of single-precision reals (a smaller --emission-scale brings it "
       "in)\n"},
      {writeFixture({{"infinite.stl", infinite}}, "infinite.stl"), {}, "a vertex (",
       "inf 0) is not a finite number\n"},
  };
  for (const auto& [refusedInput, options, what, why] : refused) {
    std::vector<std::string> arguments = options;
    arguments.push_back(refusedInput);
    arguments.push_back(refusedInput + ".txt");
    const RunResult result = runImport(arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.text.rfind("penumbrax-import: " + refusedInput + ": " + what, 0), 0u) << result.text;
    // The size is compared first because compare throws when its starting position lies beyond the
    // end, and a short text would make the unsigned subtraction wrap round.
    EXPECT_TRUE(result.text.size() >= why.size() &&
                result.text.compare(result.text.size() - why.size(), why.size(), why) == 0)
        << result.text;
    EXPECT_EQ(result.text.find('\n'), result.text.size() - 1) << result.text;
    EXPECT_FALSE(TestFileExists(refusedInput + ".txt"));
  }
}

TEST(ImportCommandLine, TrianglesDroppedForMissingVerticesAreReported) {
  // The header announces two faces and the vertex lines are already included, so a case only has
  // to add its two face lines.
  const char* const plyHeader =
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
      "property float z\nelement face 2\nproperty list uchar int vertex_indices\nend_header\n"
      "0 0 0\n1 0 0\n0 1 0\n";
  // Two faces over three vertices; the second refers to vertex 5.
  const std::string gltf = R"({
  "asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
  "buffers": [
    {"byteLength": 36,
     "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"},
    {"byteLength": 12, "uri": "data:application/octet-stream;base64,AAABAAIAAAABAAUA"}],
  "bufferViews": [{"buffer": 0, "byteLength": 36}, {"buffer": 1, "byteLength": 12}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                 "min": [0, 0, 0], "max": [1, 1, 0]},
                {"bufferView": 1, "componentType": 5123, "count": 6, "type": "SCALAR"}]
})";
  // The mesh has vertices 0 to 2, so the PLY face 0 1 7 has to go while 0 1 2 stays, which gives
  // one dropped and one kept. For glTF only the start of the message is fixed, since what follows
  // is the reader's account.
  const std::pair<Files, const char*> cases[] = {
      {{{"shape.ply", std::string(plyHeader) + "3 0 1 7\n3 0 1 2\n"}},
       "1 triangle refers to vertices the mesh does not have; dropped, 1 kept"},
      {{{"shape.gltf", gltf}}, "the reader dropped faces: "},
  };
  for (const auto& [files, warning] : cases) {
    const std::string input = writeFixture(files, files.begin()->first);
    const RunResult result = runImport({input, input + ".txt"});
    // Dropping some faces is a warning and not a failure: the model is still written and the
    // status is 0. The line has the same form as an error, so the status is what tells them apart.
    EXPECT_EQ(result.status, 0) << result.text;
    EXPECT_EQ(result.text.rfind("penumbrax-import: " + input + ": " + warning, 0), 0u) << result.text;
    EXPECT_EQ(result.text.find('\n'), result.text.size() - 1) << "one line: " << result.text;
  }
}

// The report goes to standard output, so the runs here ask for that stream. It states the choices
// the importer made by itself, which the user would otherwise have to infer from the render.
TEST(ImportCommandLine, SaysWhichUpAxisAndScaleItUsed) {
  const std::string input = writeFixture(STL_ASCII, "shape.stl");
  const RunResult result = runImport({input, input + ".txt"}, true);
  ASSERT_EQ(result.status, 0);
  EXPECT_NE(result.text.find("up axis: +z (the STL convention)"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("x negated"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("scale: 2 (the mesh's largest extent was 1, now 2)"), std::string::npos)
      << result.text;
  // This one option sets axis, mirror and scale together. The report then gives the axis as chosen
  // with --up, although that option was not typed.
  const RunResult kept = runImport({"--keep-coordinates", input, input + ".txt"}, true);
  EXPECT_NE(kept.text.find("up axis: +y (given with --up)"), std::string::npos) << kept.text;
  EXPECT_NE(kept.text.find("x kept"), std::string::npos) << kept.text;
  // The space after the 1 keeps a scale such as 1.5 or 10 from matching.
  EXPECT_NE(kept.text.find("scale: 1 "), std::string::npos) << kept.text;
}

// Formats whose convention is z-up are stood up on +y: a triangle 3 high along the file's z
// becomes the model's height.
TEST(ImportCommandLine, ZUpFormatsStandUp) {
  // Both texts describe the same triangle, (0 0 0) (1 0 0) (0 0 3). All its corners have y = 0 in
  // the file, so if it were left lying its height along the model's y would be 0.
  const std::pair<const char*, std::string> cases[] = {
      {"apex.smd",
       "version 1\nnodes\n0 \"root\" -1\nend\nskeleton\ntime 0\n0 0 0 0 0 0 0\nend\n"
       "triangles\nskin.bmp\n0 0 0 0 0 -1 0 0 0\n0 1 0 0 0 -1 0 1 0\n0 0 0 3 0 -1 0 0 1\n"
       "end\n"},
      {"apex.amf",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<amf unit=\"millimeter\">\n"
       "<object id=\"0\"><mesh><vertices>\n"
       "<vertex><coordinates><x>0</x><y>0</y><z>0</z></coordinates></vertex>\n"
       "<vertex><coordinates><x>1</x><y>0</y><z>0</z></coordinates></vertex>\n"
       "<vertex><coordinates><x>0</x><y>0</y><z>3</z></coordinates></vertex>\n"
       "</vertices><volume><triangle><v1>0</v1><v2>1</v2><v3>2</v3></triangle></volume>"
       "</mesh></object>\n</amf>\n"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    const std::string input = writeFixture({{name, content}}, name);
    // Default options leave the axis to the format and the scale to the importer. The largest
    // extent of 3 is scaled by 2/3 to become 2.
    const ImportModel model = ImportConvert(input, ImportOptions{});
    ASSERT_EQ(model.triangles.size(), 1u);
    // Points into the model, which stays alive to the end of the loop's body.
    const Vector3f* v = model.triangles[0].vertices;
    const double top = std::max(v[0].y, std::max(v[1].y, v[2].y));
    const double bottom = std::min(v[0].y, std::min(v[1].y, v[2].y));
    EXPECT_NEAR(top - bottom, 2.0, 1e-6);  // scaled to 2 across, along the height
    // The text in brackets gives the reason for the choice and may differ between the formats, so
    // only the axis is compared.
    EXPECT_EQ(model.report.upAxis.rfind("+z (", 0), 0u) << model.report.upAxis;
  }
}

// A scale that loses the mesh at single precision is refused; the report names extents and
// scales beyond single precision as they are, never as inf or 0.
TEST(ImportCommandLine, ScalesThatLoseTheMeshAreRefusedAndExtentsReportedAsTheyAre) {
  // The scales refused below are positive and finite, so they pass as arguments and can only be
  // judged against the mesh. 1e-40 lies below the smallest normal single, about 1.2e-38, where
  // digits are lost, and 1e-320 is rounded to zero in single precision.
  const std::string input = writeFixture(STL_ASCII, "shape.stl");  // 1 across
  const struct {
    std::vector<std::string> options;
    const char* text;  // the line on standard error, after the program's name
  } refused[] = {
      {{"--scale", "1e-320"}, "--scale: 1e-320 shrinks the mesh's largest extent of 1 to 1e-320, "
                              "too small for single-precision reals to keep its shape\n"},
      {{"--scale", "1e-40"}, "--scale: 1e-40 shrinks the mesh's largest extent of 1 to 1e-40, "
                             "too small for single-precision reals to keep its shape\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.options[1]);
    const std::string output = TestTemporaryDirectory() + "/out.txt";
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {input, output});
    const RunResult result = runImport(arguments);
    EXPECT_EQ(result.status, 1);
    // The message names the option instead of the input file, since the option is what has to
    // change. The whole text is compared, including the numbers.
    EXPECT_EQ(result.text, std::string("penumbrax-import: ") + c.text);
    EXPECT_FALSE(TestFileExists(output));
  }
  // Tiny, but well within the normal range of singles, so the shape survives and the scale is
  // accepted. The report must not round such a number to 0.
  const RunResult small = runImport({"--scale", "1e-30", input, input + ".txt"}, true);
  EXPECT_EQ(small.status, 0);
  EXPECT_NE(small.text.find("scale: 1e-30 (the mesh's largest extent was 1, now 1e-30)"),
            std::string::npos)
      << small.text;

  // 6e38 across: more than a single holds, though every vertex is one.
  const std::string wide = writeFixture(
      {{"wide.obj", "v -3e38 0 0\nv 3e38 0 0\nv 0 1 0\nf 1 2 3\n"}}, "wide.obj");
  // Eye and direction are given because the camera chosen by default would have to back off beyond
  // the range of singles for a mesh this wide, and the import would be refused for that instead.
  // The extent of 6e38 has to be worked out and reported in double precision.
  const RunResult kept = runImport({"--keep-coordinates", "--eye", "0", "0", "10", "--direction",
                                    "0", "0", "-1", wide, wide + ".txt"},
                                   true);
  EXPECT_EQ(kept.status, 0);
  EXPECT_NE(kept.text.find("scale: 1 (the mesh's largest extent was 6e+38, now 6e+38)"),
            std::string::npos)
      << kept.text;
}

// Standard output as the output takes the model alone, the report going to standard error; an
// output the save could not create is refused before the mesh is read, here a pipe that would
// keep the reader waiting.
TEST(ImportCommandLine, StandardOutputTakesTheModelAloneAndABadOutputIsRefusedFirst) {
  const std::string input = writeFixture(STL_ASCII, "shape.stl");
  const std::string reference = TestTemporaryDirectory() + "/reference.txt";
  ASSERT_EQ(runImport({input, reference}).status, 0);
  // Only standard output is captured here. Equality with the reference therefore shows that
  // neither the report nor anything else is mixed into the model when it is piped on.
  const RunResult piped = runImport({input, "/dev/stdout"}, true);
  EXPECT_EQ(piped.status, 0);
  // Compares as a whole but prints at most the first 200 characters on failure.
  EXPECT_TRUE(piped.text == TestReadFile(reference)) << piped.text.substr(0, 200);

  const std::string directory = TestTemporaryDirectory();
  const std::string silent = directory + "/silent.ply";
  // Nobody ever writes to this pipe, and opening such a pipe for reading normally waits for a
  // writer. An importer that turned to the mesh first would hang instead of reporting the output.
  ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
  const std::string output = directory + "/missing/out.txt";
  const RunResult result = runImport({"--time-limit", "100", silent, output});
  // The message must name the output and carry the system's reason, which shows that the missing
  // directory was found and that reading the mesh never came into it.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.text,
            "penumbrax-import: " + output + ": cannot create: No such file or directory\n");
}

// Calling the program with no arguments at all counts as asking for help: the same text on
// standard output and status 0, not an error.
TEST(ImportCommandLine, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{}}) {
    const RunResult result = runImport(arguments, true);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, IMPORT_USAGE);
  }
}

// The one test that joins both programs: the importer's file goes to the renderer as it is. A tiny
// image and a single iteration keep it quick.
TEST(ImportCommandLine, ConvertsAndTheRendererRendersTheResult) {
  const std::string input = writeFixture(OBJ_WITH_MTL, "shape.obj");
  const std::string output = input + ".txt";
  const RunResult converted =
      runImport({"--size", "8x6", "--iterations", "1", "--ground-plane", "--light", input, output});
  ASSERT_EQ(converted.status, 0) << converted.text;
  // The captured stream is standard error, so an empty text means that the conversion had nothing
  // to warn about.
  EXPECT_EQ(converted.text, "");
  const TestRunResult rendered = TestRunPenumbrax({output});
  EXPECT_EQ(rendered.status, 0) << rendered.output;
  const std::string image = TestReadFile(output + ".ppm");
  EXPECT_EQ(image.rfind("P6\n", 0), 0u);
  // The pixels alone take 8 * 6 * 3 = 144 bytes, and the header comes on top, so a complete image
  // is larger than that.
  EXPECT_GT(image.size(), 8u * 6 * 3);
}

TEST(ImportCommandLine, ParsesEveryOption) {
  // Some arguments are there for their form. "-2" and "+3" have to be read as numbers and not as
  // options, and after "--" a word that starts with a dash is a path, here the output.
  const ImportCommand command = ImportArgumentsParse({"--iterations",
                                                      "12",
                                                      "--size",
                                                      "640x480",
                                                      "--eye",
                                                      "1",
                                                      "-2",
                                                      "+3",
                                                      "--direction",
                                                      "0",
                                                      "0",
                                                      "-1",
                                                      "--angle",
                                                      "60",
                                                      "--sky",
                                                      "1",
                                                      "2",
                                                      "3",
                                                      "--ground",
                                                      "0",
                                                      "0.5",
                                                      "1",
                                                      "--reflectivity",
                                                      "0.1",
                                                      "0.2",
                                                      "0.3",
                                                      "--emission-scale",
                                                      "5",
                                                      "--ground-plane",
                                                      "--light",
                                                      "--light-emission",
                                                      "7",
                                                      "8",
                                                      "9",
                                                      "--up",
                                                      "z",
                                                      "--scale",
                                                      "2.5",
                                                      "--mirror-x",
                                                      "in.obj",
                                                      "--",
                                                      "-out.txt"});
  const ImportOptions& options = command.options;
  EXPECT_FALSE(command.help);
  EXPECT_EQ(command.inputPath, "in.obj");
  EXPECT_EQ(command.outputPath, "-out.txt");
  EXPECT_EQ(options.iterations, 12);
  EXPECT_EQ(options.width, 640);
  EXPECT_EQ(options.height, 480);
  EXPECT_TRUE(options.hasEye);
  expectVector(options.eye, {1, -2, 3}, "eye");
  EXPECT_TRUE(options.hasDirection);
  expectVector(options.direction, {0, 0, -1}, "direction");
  EXPECT_EQ(options.angle, 60);
  expectVector(options.sky, {1, 2, 3}, "sky");
  expectVector(options.ground, {0, 0.5, 1}, "ground");
  // No f on these literals: parsing keeps the numbers in double precision, and they are rounded to
  // singles only when the model is written.
  expectVector(options.reflectivity, {0.1, 0.2, 0.3}, "reflectivity");
  EXPECT_EQ(options.emissionScale, 5);
  EXPECT_TRUE(options.groundPlane);
  EXPECT_TRUE(options.light);
  expectVector(options.lightEmission, {7, 8, 9}, "light emission");
  EXPECT_EQ(options.up, ImportUp::Z);
  EXPECT_EQ(options.scale, 2.5);
  EXPECT_TRUE(options.mirrorX);
}

// Each list of arguments has one fault, and the failure's subject must be the option responsible.
// It is empty when the fault lies with the paths: too few, too many, or an empty one. A number
// with text after it, such as "2nd", is refused as a whole, and an option that runs out of values
// is caught even at the end of the line. In "--triangle-budget a b" the path "a" is taken as the
// value and refused.
TEST(ImportCommandLine, RejectsBadArgumentsNamingTheOption) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--size", "0x10", "a", "b"}, "--size"},
      {{"--size", "640", "a", "b"}, "--size"},
      {{"--size", "4001x10", "a", "b"}, "--size"},
      {{"--iterations", "-1", "a", "b"}, "--iterations"},
      {{"--iterations", "1.5", "a", "b"}, "--iterations"},
      {{"--angle", "5", "a", "b"}, "--angle"},
      {{"--ground", "1.5", "0", "0", "a", "b"}, "--ground"},
      {{"--sky", "-1", "0", "0", "a", "b"}, "--sky"},
      {{"--eye", "1", "2nd", "3", "a", "b"}, "--eye"},
      {{"a", "b", "--eye", "1", "2"}, "--eye"},
      {{"--direction", "0", "0", "0", "a", "b"}, "--direction"},
      {{"--scale", "0", "a", "b"}, "--scale"},
      {{"--up", "w", "a", "b"}, "--up"},
      {{"--sky", "1", "1e39", "1", "a", "b"}, "--sky"},  // an infinity at single precision
      {{"--light-emission", "1", "1", "4e38", "a", "b"}, "--light-emission"},
      {{"--eye", "0", "-3.5e38", "0", "a", "b"}, "--eye"},
      {{"--scale", "1e39", "a", "b"}, "--scale"},
      {{"--time-limit", "0", "a", "b"}, "--time-limit"},
      {{"--memory-limit", "0", "a", "b"}, "--memory-limit"},
      {{"--emission-scale", "nan", "a", "b"}, "--emission-scale"},
      {{"--triangle-budget", "0", "a", "b"}, "--triangle-budget"},
      {{"--triangle-budget", "1e6", "a", "b"}, "--triangle-budget"},
      {{"--triangle-budget", "a", "b"}, "--triangle-budget"},
      {{"--colour", "a", "b"}, "--colour"},
      {{"a"}, ""},
      {{"a", "b", "c"}, ""},
      {{"a", ""}, ""},
      {{"", "b"}, ""},
  };
  for (const auto& [arguments, option] : cases) {
    try {
      ImportArgumentsParse(arguments);
      // Reached only when the arguments were accepted. It adds a failure and lets the loop go on,
      // so one run shows every case that is wrongly accepted.
      ADD_FAILURE() << "accepted " << testing::PrintToString(arguments);
    } catch (const ImportFailure& failure) {
      EXPECT_EQ(failure.subject, option) << testing::PrintToString(arguments);
      EXPECT_FALSE(failure.reason.empty());
    }
  }
}

// Texture detail is on unless --flat asks for the file's triangles as they are; --texture-detail
// wins over --flat, whichever comes first; so does --smooth.
TEST(ImportCommandLine, TextureDetailAndSmoothingAreOnUnlessFlat) {
  // Each row gives the options and the three settings they must lead to. --flat turns off only
  // what was not asked for by name, so "--flat --smooth --texture-detail" leaves both on. This
  // holds in either order, so the outcome cannot simply follow the last option read.
  const struct {
    std::vector<std::string> options;
    bool textureDetail;
    bool smooth;
    // 64 bits wide, as one row asks for 30000000000 triangles, more than 32 bits can hold.
    int64_t budget;
  } cases[] = {
      {{}, true, true, IMPORT_TRIANGLE_BUDGET},
      {{"--flat"}, false, false, IMPORT_TRIANGLE_BUDGET},
      {{"--flat", "--texture-detail"}, true, false, IMPORT_TRIANGLE_BUDGET},
      {{"--texture-detail", "--flat"}, true, false, IMPORT_TRIANGLE_BUDGET},
      {{"--smooth"}, true, true, IMPORT_TRIANGLE_BUDGET},
      {{"--smooth", "--flat"}, false, true, IMPORT_TRIANGLE_BUDGET},
      {{"--flat", "--smooth", "--texture-detail"}, true, true, IMPORT_TRIANGLE_BUDGET},
      {{"--triangle-budget", "16777216"}, true, true, 16777216},
      {{"--triangle-budget", "30000000000"}, true, true, 30000000000},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.options;
    // The two paths are added because the parser refuses a command line without them.
    arguments.insert(arguments.end(), {"in.obj", "out.txt"});
    const ImportCommand command = ImportArgumentsParse(arguments);
    EXPECT_EQ(command.options.textureDetail, c.textureDetail) << testing::PrintToString(arguments);
    EXPECT_EQ(command.options.smooth, c.smooth) << testing::PrintToString(arguments);
    EXPECT_EQ(command.options.triangleBudget, c.budget) << testing::PrintToString(arguments);
  }
}

}  // namespace

// The manual page describes every option of the help text.
TEST(ImportArguments, ManualPageNamesEveryOptionOfTheHelpText) {
  // The call returns the options that the help text has and the page lacks, so a failure prints
  // their names. An option added to the usage text must be added to the manual page as well.
  EXPECT_EQ(TestOptionsMissingFromManPage(IMPORT_USAGE, "penumbrax-import.1"),
            std::vector<std::string>{});
}
