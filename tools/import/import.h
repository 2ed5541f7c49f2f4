// penumbrax-import: turns a mesh that Assimp can read into a Penumbrax model, with a header that
// frames the mesh and, on request, a ground quad and an area light, so that it renders as is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_values.h"

// The renderer reads no more triangles than this; the importer refuses to write more.
inline constexpr int64_t IMPORT_TRIANGLES_MAX = MODEL_TRIANGLES_MAX;

// The triangles that cutting textured triangles (ImportOptions::textureDetail) and rounding
// smooth ones (ImportOptions::smooth) may bring the model to, by default: a few million, which
// renders within a few times the uncut mesh's time (docs/import.md, "Cost of the detail").
inline constexpr int64_t IMPORT_TRIANGLE_BUDGET = 2000000;

// Which mesh axis points up; the renderer's up is +y. Declared: the one the format or the file
// declares (Y where neither says).
enum class ImportUp { Declared, X, Y, Z, NegativeX, NegativeY, NegativeZ };

// The largest extent of the mesh after scaling, unless --scale says otherwise: measured with
// the renderer (bench/import_scale.py), small and dense meshes alike render near their fastest
// at this size, with little memory; much smaller ones defeat the octree's finest cells.
inline constexpr double IMPORT_CANONICAL_SIZE = 2.0;

struct ImportOptions {
  int iterations = 100;
  int width = 400;
  int height = 300;
  bool hasEye = false;
  Vector3f eye{};
  bool hasDirection = false;
  Vector3f direction{};
  double angle = 45.0;  // horizontal, degrees
  bool hasAngle = false;
  bool hasSize = false;
  // The file's first camera instead of the framing view; --eye, --direction, --angle and
  // --size still win where given, and without --size the height follows the camera's aspect.
  bool fileCamera = false;
  // The file's point, spot and area lights as emitting triangles (docs/import.md, "The file's
  // camera and lights").
  bool fileLights = false;
  // The renderer's tone mapping is Ward's, made for real-world luminances: at an overcast
  // sky's level a typical mesh comes out mid-grey with room above for its lit tops, where a
  // daylight sky's thousands blow them out (measured with bench/import_exposure.py).
  Vector3f sky{30.0, 33.0, 36.0};
  Vector3f ground{0.3, 0.3, 0.3};
  Vector3f reflectivity{0.7, 0.7, 0.7};  // for meshes without a material of their own
  // Materials' emissive colours are mostly within [0, 1]: a lamp a dozen times the sky.
  double emissionScale = 400.0;
  bool groundPlane = false;
  bool light = false;
  Vector3f lightEmission{150.0, 150.0, 150.0};  // shadows and modelling, tops not blown out
  ImportUp up = ImportUp::Declared;
  bool hasScale = false;  // otherwise the mesh is scaled to IMPORT_CANONICAL_SIZE
  double scale = 1.0;
  // Negates x: the renderer's camera has right = cross(up, direction), so a right-handed mesh
  // shows as its own tools show it only mirrored.
  bool mirrorX = true;
  // A triangle carries one colour, so textured triangles are cut into n × n equal parts, each
  // covering at most a few texels and no less than a pixel of the default view, as far as
  // triangleBudget allows; each part takes the texture's mean over it.
  bool textureDetail = true;
  // Where the file gives its faces shared vertex normals (marks them smooth), the mesh is cut
  // too and its points moved by Phong tessellation, so that curved surfaces lose their facets;
  // as far as triangleBudget allows, and no finer than a pixel of the default view.
  bool smooth = true;
  int64_t triangleBudget = IMPORT_TRIANGLE_BUDGET;
  int64_t trianglesMax = IMPORT_TRIANGLES_MAX;  // lowered by the tests
  // The reader runs in a child process under these limits (see import_isolated.h).
  double readSeconds = 0.0;  // 0: by the mesh file's size (ImportReadSeconds)
  int64_t readMebibytes = 0;  // 0: half of the machine's memory
};

// The model's triangle record; vertices counter-clockwise seen from the front.
using ImportTriangle = ModelTriangle;

// What the conversion did to the mesh, for the user.
struct ImportReport {
  std::string upAxis;      // "+z (the STL convention)", for instance
  bool mirrored = false;   // x negated
  double scale = 1.0;      // applied after turning the up axis to +y
  double extent = 0.0;     // the mesh's largest extent before scaling
  std::vector<std::string> warnings;  // each one line for standard error: dropped faces, textures
  std::vector<std::string> sources;   // every file the reader opened: the mesh, its MTL, its
                                      // buffers and textures
  std::string camera;      // the file's camera in use, by name ("" when none is)
  int64_t lights = 0;      // the file's lights turned into emitting triangles
  int64_t lightTriangles = 0;
};

struct ImportModel {
  int iterations;
  int width;
  int height;
  Vector3f eye;
  Vector3f direction;
  double angle;
  Vector3f sky;
  Vector3f ground;
  std::vector<ImportTriangle> triangles;
  ImportReport report;
};

// Why an import failed: the file concerned (or the option) and the reason, for one line on
// standard error.
struct ImportFailure {
  std::string subject;
  std::string reason;
};

// Reads the mesh and builds the whole model from it and the options, in this process. Throws
// ImportFailure; every number of the model is finite at single precision.
ImportModel ImportConvert(const std::string& inputPath, const ImportOptions& options);

// Refuses an output that is the input itself (under any name), which the final rename would
// replace. Throws ImportFailure.
void ImportCheckPaths(const std::string& inputPath, const std::string& outputPath);

// Refuses an output that is one of the files the model was read from (report.sources: an MTL,
// a texture), which the save would replace. Throws ImportFailure.
void ImportCheckSources(const std::string& outputPath, const ImportReport& report);

// Saves the model as the renderer saves its images (PlatformSaveBegin): into a temporary file
// created exclusively beside the output, or the file its links name, then renamed into place
// with the old file's mode, so a failed or interrupted write leaves no partial model. Throws
// ImportFailure.
void ImportWrite(const std::string& outputPath, const ImportModel& model);

// The shortest text that reads back, at single precision, as the float nearest to value.
std::string ImportNumberText(double value);

// For what the importer reports: ImportNumberText where the value is a normal single (or 0),
// else the shortest text of the double itself, so that a mesh 6e38 across is not said to be
// inf across, nor a scale of 1e-40 to be 0.
std::string ImportReportNumberText(double value);

// ---- command line

struct ImportCommand {
  bool help = false;
  ImportOptions options;
  std::string inputPath;
  std::string outputPath;
};

// Parses the arguments after the program name. Throws ImportFailure naming the bad option.
ImportCommand ImportArgumentsParse(const std::vector<std::string>& arguments);

extern const std::string IMPORT_USAGE;
