// penumbrax-import with the file's own camera and lights (--camera file, --lights file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "import.h"
#include "import_isolated.h"
#include "support/test_support.h"
#include "tools/import_support.h"

namespace {

// One triangle (0 0 0) (1 0 0) (0 1 0) facing +z, 1 across, so the default scale is 2.
const char* const TRIANGLE_BUFFER = "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA";

struct GltfParts {
  bool camera = true;
  double yfov = 0.7;
  double aspect = 2.0;
  bool lights = true;
};

// A glTF with the triangle, a camera at (0.5 0.5 3) turned 90 degrees about y (so looking
// along -x), a point light at (0.25 2 0.5) of colour (1 0.5 0.25) and intensity 3, a spot at
// (0 3 0) turned to look straight down, and a directional light.
std::string gltf(const GltfParts& parts) {
  std::string nodes = "{\"mesh\": 0}";
  std::vector<int> roots = {0};
  if (parts.camera) {
    nodes += ", {\"name\": \"view\", \"camera\": 0, \"translation\": [0.5, 0.5, 3],"
             " \"rotation\": [0, 0.70710678, 0, 0.70710678]}";
    roots.push_back(static_cast<int>(roots.size()));
  }
  if (parts.lights) {
    const char* const lightNodes[] = {
        "{\"name\": \"lamp\", \"translation\": [0.25, 2, 0.5],"
        " \"extensions\": {\"KHR_lights_punctual\": {\"light\": 0}}}",
        "{\"name\": \"spot\", \"translation\": [0, 3, 0], \"rotation\": [-0.70710678, 0, 0, 0.70710678],"
        " \"extensions\": {\"KHR_lights_punctual\": {\"light\": 1}}}",
        "{\"name\": \"sun\", \"extensions\": {\"KHR_lights_punctual\": {\"light\": 2}}}"};
    for (const char* node : lightNodes) {
      nodes += std::string(", ") + node;
      roots.push_back(static_cast<int>(roots.size()));
    }
  }
  std::string rootText;
  for (int root : roots) rootText += (rootText.empty() ? "" : ", ") + std::to_string(root);
  std::string text =
      "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [" + rootText +
      "]}],\n\"nodes\": [" + nodes +
      "],\n\"meshes\": [{\"primitives\": [{\"attributes\": {\"POSITION\": 0}}]}],\n"
      "\"accessors\": [{\"bufferView\": 0, \"componentType\": 5126, \"count\": 3, \"type\": \"VEC3\","
      " \"min\": [0, 0, 0], \"max\": [1, 1, 0]}],\n"
      "\"bufferViews\": [{\"buffer\": 0, \"byteLength\": 36}],\n"
      "\"buffers\": [{\"byteLength\": 36, \"uri\": \"data:application/octet-stream;base64," +
      TRIANGLE_BUFFER + "\"}]";
  if (parts.camera) {
    text += ",\n\"cameras\": [{\"type\": \"perspective\", \"perspective\": {\"yfov\": " +
            std::to_string(parts.yfov) + ", \"aspectRatio\": " + std::to_string(parts.aspect) +
            ", \"znear\": 0.01}}]";
  }
  if (parts.lights) {
    text +=
        ",\n\"extensionsUsed\": [\"KHR_lights_punctual\"],\n"
        "\"extensions\": {\"KHR_lights_punctual\": {\"lights\": ["
        "{\"type\": \"point\", \"color\": [1, 0.5, 0.25], \"intensity\": 3},"
        "{\"type\": \"spot\", \"color\": [1, 1, 1], \"intensity\": 2,"
        " \"spot\": {\"innerConeAngle\": 0.2, \"outerConeAngle\": 0.5}},"
        "{\"type\": \"directional\", \"color\": [1, 1, 1], \"intensity\": 1}]}}";
  }
  return text + "}\n";
}

// The same scene in Collada, z-up: the camera at (1 -5 2) turned 90 degrees about x (so looking
// along +y, the file's forward) with a horizontal angle from 40 degrees vertical at aspect 2,
// and a point light of colour 2 at (0 0 4).
const char* const COLLADA =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
    "<asset><up_axis>Z_UP</up_axis></asset>\n"
    "<library_cameras><camera id=\"cam\" name=\"cam\"><optics><technique_common><perspective>"
    "<yfov>40</yfov><aspect_ratio>2</aspect_ratio><znear>0.1</znear><zfar>100</zfar>"
    "</perspective></technique_common></optics></camera></library_cameras>\n"
    "<library_lights><light id=\"lamp\" name=\"lamp\"><technique_common><point>"
    "<color>2 2 2</color></point></technique_common></light></library_lights>\n"
    "<library_geometries><geometry id=\"tri\"><mesh>"
    "<source id=\"p\"><float_array id=\"pa\" count=\"9\">0 0 0 1 0 0 0 1 0</float_array>"
    "<technique_common><accessor source=\"#pa\" count=\"3\" stride=\"3\"><param name=\"X\" "
    "type=\"float\"/><param name=\"Y\" type=\"float\"/><param name=\"Z\" type=\"float\"/>"
    "</accessor></technique_common></source>"
    "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
    "<triangles count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/><p>0 1 2</p>"
    "</triangles></mesh></geometry></library_geometries>\n"
    "<library_visual_scenes><visual_scene id=\"s\">"
    "<node id=\"t\" name=\"t\"><instance_geometry url=\"#tri\"/></node>"
    "<node id=\"c\" name=\"c\"><translate>1 -5 2</translate><rotate>1 0 0 90</rotate>"
    "<instance_camera url=\"#cam\"/></node>"
    "<node id=\"l\" name=\"l\"><translate>0 0 4</translate><instance_light url=\"#lamp\"/></node>"
    "</visual_scene></library_visual_scenes>\n"
    "<scene><instance_visual_scene url=\"#s\"/></scene>\n"
    "</COLLADA>\n";

double degrees(double radians) { return radians * 180.0 / M_PI; }

// The whole horizontal angle for a vertical one and an aspect.
double horizontal(double verticalRadians, double aspect) {
  return degrees(2.0 * std::atan(std::tan(verticalRadians / 2.0) * aspect));
}

void expectNear(Vector3f actual, Vector3f expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
  EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
  EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

bool hasWarning(const ImportReport& report, const std::string& part) {
  return std::any_of(report.warnings.begin(), report.warnings.end(),
                     [&](const std::string& warning) { return warning.find(part) != std::string::npos; });
}

ImportOptions withFile(const std::function<void(ImportOptions&)>& change) {
  ImportOptions options;
  options.fileCamera = true;
  options.fileLights = true;
  change(options);
  return options;
}

void keepCoordinates(ImportOptions& options) {
  options.up = ImportUp::Y;
  options.hasScale = true;
  options.scale = 1.0;
  options.mirrorX = false;
}

double triangleArea(const ImportTriangle& t) {
  const Vector3f normal = Vector3fCross(t.vertices[1] - t.vertices[0], t.vertices[2] - t.vertices[0]);
  return std::sqrt(Vector3fDot(normal, normal)) / 2.0;
}

Vector3f triangleCentre(const ImportTriangle& t) {
  return ((t.vertices[0] + t.vertices[1]) + t.vertices[2]) * (1.0 / 3);
}

Vector3f triangleFacing(const ImportTriangle& t) {
  return Vector3fUnitized(Vector3fCross(t.vertices[1] - t.vertices[0], t.vertices[2] - t.vertices[0]));
}

struct CameraCase {
  const char* name;
  std::string file;  // "scene.gltf" or "scene.dae"
  std::string text;
  std::function<void(ImportOptions&)> change;
  Vector3f eye;
  Vector3f direction;
  double angle;  // degrees
  int width;
  int height;
  const char* warning;  // "clamped": the angle is said to be clamped
};

}  // namespace

// Each case read through the child process, as the program reads it.
TEST(ImportScene, TheFileCameraIsTurnedScaledAndMirroredAsTheMesh) {
  const double angle = horizontal(0.7, 2.0);
  const CameraCase cases[] = {
      // The triangle is 1 across, so scaled by 2; x is negated.
      {"Defaults", "scene.gltf", gltf({}), [](ImportOptions&) {}, {-1, 1, 6}, {1, 0, 0}, angle,
       400, 200, ""},
      {"KeptCoordinates", "scene.gltf", gltf({}), keepCoordinates, {0.5, 0.5, 3}, {-1, 0, 0}, angle,
       400, 200, ""},
      // (x y z) turned to (x z -y), then scaled and mirrored.
      {"UpZ", "scene.gltf", gltf({}), [](ImportOptions& o) { o.up = ImportUp::Z; }, {-1, 6, -1},
       {1, 0, 0}, angle, 400, 200, ""},
      {"OptionsWin", "scene.gltf", gltf({}),
       [](ImportOptions& o) {
         o.hasEye = true, o.eye = {1, 2, 3};
         o.hasAngle = true, o.angle = 30;
         o.hasSize = true, o.width = 300, o.height = 300;
       },
       {1, 2, 3}, {1, 0, 0}, 30, 300, 300, ""},
      {"WideAngleClamped", "scene.gltf", gltf({.yfov = 2.5}), [](ImportOptions&) {}, {-1, 1, 6},
       {1, 0, 0}, 160, 400, 200, "clamped"},
      // The reader stands the z-up file up: (x y z) becomes (x z -y), the mesh then 1 across.
      {"ColladaZUp", "scene.dae", COLLADA, [](ImportOptions&) {}, {-2, 4, 10}, {0, 0, -1},
       horizontal(40.0 * M_PI / 180.0, 2.0), 400, 200, ""},
  };
  for (const CameraCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeFixture({{c.file, c.text}}, c.file);
    const ImportModel model = ImportConvertIsolated(input, withFile(c.change));
    expectNear(model.eye, c.eye, 1e-5, "eye");
    expectNear(model.direction, c.direction, 1e-6, "direction");
    EXPECT_NEAR(model.angle, c.angle, 1e-4);
    EXPECT_EQ(model.width, c.width);
    EXPECT_EQ(model.height, c.height);
    EXPECT_EQ(hasWarning(model.report, "angle of view"), std::string(c.warning) == "clamped");
    EXPECT_FALSE(model.report.camera.empty());
  }
}

// Emitters in the file's units: the power of an emitter (π × radiance × area) grows with the
// square of the scale, so the lit picture does not change with --scale.
TEST(ImportScene, PointAndSpotLightsBecomeEmittersOfTheLightsPower) {
  struct LightCase {
    const char* name;
    std::string file;
    std::string text;
    std::function<void(ImportOptions&)> change;
    double scale;
    Vector3f pointColour;  // colour times intensity
    Vector3f pointAt;
    int spots;
  };
  const LightCase cases[] = {
      {"Defaults", "scene.gltf", gltf({}), [](ImportOptions&) {}, 2.0, {3, 1.5, 0.75},
       {-0.5, 4, 1}, 1},
      {"KeptCoordinates", "scene.gltf", gltf({}), keepCoordinates, 1.0, {3, 1.5, 0.75},
       {0.25, 2, 0.5}, 1},
      {"ColladaZUp", "scene.dae", COLLADA, keepCoordinates, 1.0, {2, 2, 2}, {0, 4, 0}, 0},
  };
  for (const LightCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeFixture({{c.file, c.text}}, c.file);
    ImportOptions options = withFile(c.change);
    options.emissionScale = 10.0;
    const ImportModel model = ImportConvertIsolated(input, options);
    EXPECT_EQ(model.report.lights, 1 + c.spots);
    EXPECT_EQ(model.report.lightTriangles, 20 + 32 * c.spots);
    ASSERT_EQ(model.triangles.size(), 1u + 20u + 32u * c.spots);
    EXPECT_TRUE(Vector3fIsZero(model.triangles[0].emitivity)) << "the mesh emits nothing";
    // The point light: an icosahedron about its place, every face outward, sending 4π times
    // its intensity in all.
    Vector3f power{}, centre{};
    for (size_t i = 1; i <= 20; ++i) {
      const ImportTriangle& t = model.triangles[i];
      power = power + t.emitivity * (M_PI * triangleArea(t));
      centre = centre + triangleCentre(t) * (1.0 / 20);
    }
    expectNear(centre, c.pointAt, 1e-5, "the sphere's centre");
    for (size_t i = 1; i <= 20; ++i) {
      const ImportTriangle& t = model.triangles[i];
      EXPECT_GT(Vector3fDot(triangleFacing(t), triangleCentre(t) - c.pointAt), 0.0) << "outward";
    }
    expectNear(power, c.pointColour * (4 * M_PI * c.scale * c.scale * 10.0), 1e-2, "power");
    // The spot: a disc facing down (its node turns -z to -y) whose straight-ahead intensity,
    // radiance × area, is the spot's own.
    if (c.spots == 0) continue;
    Vector3f intensity{};
    for (size_t i = 21; i < model.triangles.size(); ++i) {
      const ImportTriangle& t = model.triangles[i];
      expectNear(triangleFacing(t), {0, -1, 0}, 1e-6, "the spot's disc faces its way");
      EXPECT_NEAR(triangleCentre(t).y, 3 * c.scale, 1e-5);
      intensity = intensity + t.emitivity * triangleArea(t);
    }
    expectNear(intensity, Vector3f{2, 2, 2} * (c.scale * c.scale * 10.0), 1e-3, "intensity");
    EXPECT_TRUE(hasWarning(model.report, "directional light 'sun' is not carried"));
  }
  // The triangle limit counts the lights' triangles with the added ground's.
  const std::string input = writeFixture({{"scene.gltf", gltf({})}}, "scene.gltf");
  ImportOptions options = withFile([](ImportOptions& o) { o.groundPlane = true; });
  options.trianglesMax = 1 + 52 + 2;
  EXPECT_EQ(ImportConvert(input, options).triangles.size(), 55u);
  options.trianglesMax = 54;
  EXPECT_THROW(ImportConvert(input, options), ImportFailure);
}

TEST(ImportScene, WhatTheFileLacksAndWhatTheDefaultsLeaveAlone) {
  struct RunCase {
    const char* name;
    GltfParts parts;
    std::vector<std::string> options;
    int status;
    const char* text;  // in the one line on standard error
  };
  const RunCase cases[] = {
      {"NoCamera", {.camera = false}, {"--camera", "file"}, 1, "has no camera for --camera file"},
      {"NoLights", {.lights = false}, {"--lights", "file"}, 0, "has no point, spot or area light"},
      {"BadCameraChoice", {}, {"--camera", "sideways"}, 1, "wants 'file' or 'frame'"},
      {"BadLightsChoice", {}, {"--lights", "all"}, 1, "wants 'file' or 'none'"},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeFixture({{"scene.gltf", gltf(c.parts)}}, "scene.gltf");
    std::vector<std::string> arguments = c.options;
    arguments.push_back(input);
    arguments.push_back(input + ".txt");
    const RunResult result = runImport(arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.text.find(c.text), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find('\n'), result.text.size() - 1) << "one line: " << result.text;
  }
  // Without the options, and with the defaults named, the file's camera and lights change no
  // byte of the model.
  const std::string bare = writeFixture({{"bare.gltf", gltf({.camera = false, .lights = false})}},
                                        "bare.gltf");
  ASSERT_EQ(runImport({bare, bare + ".txt"}).status, 0);
  const std::string expected = TestReadFile(bare + ".txt");
  const std::string full = writeFixture({{"scene.gltf", gltf({})}}, "scene.gltf");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--camera", "frame", "--lights", "none"}}) {
    std::vector<std::string> arguments = options;
    arguments.push_back(full);
    arguments.push_back(full + ".txt");
    const RunResult result = runImport(arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "") << "nothing on standard error";
    EXPECT_EQ(TestReadFile(full + ".txt"), expected);
  }
}
