#include "import.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>
#include <array>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "core/model_format.h"
#include "model/model_writer.h"
#include "platform/machine.h"
#include "platform/platform_save.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/Importer.hpp>
#include <assimp/cimport.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "import_texture.h"

namespace {

// The default view comes from the front (+z, where glTF and most exporters put it) and this
// far above the horizon, so the top of the mesh shows as well.
constexpr double VIEW_ELEVATION_DEGREES = 20.0;
// Ground quad: far enough out that its edge stays below the horizon of the default view, and so
// little below the mesh that a mesh standing at its lowest point seems to stand on it.
constexpr double GROUND_HALF_SIZE = 100.0;  // in bounding radii
constexpr double GROUND_GAP = 0.001;        // in bounding radii
// Light square: side and height above the top of the mesh in bounding radii; out of the default
// view and seen from the mesh at a fixed solid angle whatever the mesh's size.
constexpr double LIGHT_SIDE = 1.0;
constexpr double LIGHT_HEIGHT = 1.0;
// Triangles formatted as one block, about 2 MiB of text, written as one piece.
constexpr size_t WRITE_BLOCK = size_t{1} << 14;
// Triangles below which the text is formatted on one thread: threads' starts and the page
// faults of their buffers cost more than they save on a busy machine.
constexpr size_t WRITE_THREADED_MIN = size_t{1} << 18;

[[noreturn]] void fail(const std::string& subject, const std::string& reason) {
  throw ImportFailure{subject, reason};
}

// Row-major, applied to column vectors, as Assimp keeps node transforms; in double, so that
// composing a deep node tree rounds far less than the final rounding to single precision.
struct Matrix {
  double m[4][4];
};

Matrix matrixFrom(const aiMatrix4x4& a) {
  return {{{a.a1, a.a2, a.a3, a.a4},
           {a.b1, a.b2, a.b3, a.b4},
           {a.c1, a.c2, a.c3, a.c4},
           {a.d1, a.d2, a.d3, a.d4}}};
}

Matrix matrixProduct(const Matrix& a, const Matrix& b) {
  Matrix product{};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a.m[row][k] * b.m[k][column];
      product.m[row][column] = sum;
    }
  }
  return product;
}

Vector3f matrixPoint(const Matrix& t, Vector3f p) {
  const double x = p.x, y = p.y, z = p.z;
  return {t.m[0][0] * x + t.m[0][1] * y + t.m[0][2] * z + t.m[0][3],
          t.m[1][0] * x + t.m[1][1] * y + t.m[1][2] * z + t.m[1][3],
          t.m[2][0] * x + t.m[2][1] * y + t.m[2][2] * z + t.m[2][3]};
}

Vector3f matrixPoint(const Matrix& t, const aiVector3D& p) { return matrixPoint(t, Vector3f{p.x, p.y, p.z}); }

// Negative for a mirroring transform, which turns counter-clockwise faces clockwise.
double matrixDeterminant(const Matrix& t) {
  const auto& m = t.m;
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

struct MeshInstance {
  const aiMesh* mesh;
  Matrix transform;  // from the mesh's space to the scene's
};

// Visits every node with the product of the transforms from the root down, parents first and
// children in file order, until visit returns false.
template <typename Visit>
void walkNodes(const aiScene& scene, Visit visit) {
  std::vector<std::pair<const aiNode*, Matrix>> pending;
  if (scene.mRootNode != nullptr) {
    pending.emplace_back(scene.mRootNode, matrixFrom(scene.mRootNode->mTransformation));
  }
  while (!pending.empty()) {
    const auto [node, transform] = pending.back();
    pending.pop_back();
    if (!visit(*node, transform)) return;
    // Children in reverse so that they come off the stack, and into the model, in file order.
    for (unsigned i = node->mNumChildren; i-- > 0;) {
      const aiNode* child = node->mChildren[i];
      pending.emplace_back(child, matrixProduct(transform, matrixFrom(child->mTransformation)));
    }
  }
}

// Every placement of every mesh in the node tree, with the product of the transforms from the
// root down (a mesh used by two nodes appears twice).
std::vector<MeshInstance> meshInstances(const aiScene& scene) {
  std::vector<MeshInstance> instances;
  walkNodes(scene, [&](const aiNode& node, const Matrix& transform) {
    for (unsigned i = 0; i < node.mNumMeshes; ++i) {
      if (node.mMeshes[i] < scene.mNumMeshes) {
        instances.push_back({scene.mMeshes[node.mMeshes[i]], transform});
      }
    }
    return true;
  });
  return instances;
}

int64_t triangleFaces(const aiMesh& mesh) {
  int64_t count = 0;
  for (unsigned i = 0; i < mesh.mNumFaces; ++i) count += mesh.mFaces[i].mNumIndices == 3;
  return count;
}

// Components that are not numbers become 0 rather than text the renderer cannot read.
Vector3f clampedColour(const aiColor4D& colour, double upper) {
  const auto limit = [upper](double value) {
    return !(value > 0.0) ? 0.0 : (value > upper ? upper : value);
  };
  return {limit(colour.r), limit(colour.g), limit(colour.b)};
}

bool isColour(const aiColor4D& colour, float value) {
  return colour.r == value && colour.g == value && colour.b == value;
}

struct Surface {
  Vector3f reflectivity;
  Vector3f emitivity;
};

// Assimp gives every mesh a material. When the file has none for it, Assimp makes up one without
// a name (or named "DefaultMaterial") whose colour is white, or grey 0.6 for OBJ; such a mesh
// takes the default reflectivity instead.
// A mesh coloured by a texture or by its vertices takes white instead, so that those colours
// show as they are.
Surface surfaceOf(const aiMaterial* material, const ImportOptions& options, bool isColoured) {
  Surface surface{isColoured ? ONE : options.reflectivity, ZERO};
  if (material == nullptr) return surface;
  aiString name;
  const bool unnamed = material->Get(AI_MATKEY_NAME, name) != AI_SUCCESS || name.length == 0 ||
                       std::strcmp(name.C_Str(), AI_DEFAULT_MATERIAL_NAME) == 0;
  aiColor4D diffuse;
  // glTF's base colour where Assimp has it, the diffuse colour otherwise.
  const bool hasDiffuse = material->Get(AI_MATKEY_BASE_COLOR, diffuse) == AI_SUCCESS ||
                          material->Get(AI_MATKEY_COLOR_DIFFUSE, diffuse) == AI_SUCCESS;
  const bool placeholder =
      unnamed && !isColoured && (!hasDiffuse || isColour(diffuse, 1.0f) || isColour(diffuse, 0.6f));
  if (hasDiffuse && !placeholder) surface.reflectivity = clampedColour(diffuse, 1.0);
  aiColor4D emissive;
  if (material->Get(AI_MATKEY_COLOR_EMISSIVE, emissive) == AI_SUCCESS) {
    float intensity = 1.0f;  // glTF's emissive strength, where Assimp reports it
    material->Get(AI_MATKEY_EMISSIVE_INTENSITY, intensity);
    const double factor = static_cast<double>(intensity) * options.emissionScale;
    const Vector3f colour = clampedColour(emissive, std::numeric_limits<double>::infinity());
    surface.emitivity = colour * (factor > 0.0 ? factor : 0.0);
  }
  return surface;
}

// Up axis turned to +y: each a rotation, so windings stay as they are.
Vector3f turned(Vector3f p, ImportUp up) {
  switch (up) {
    case ImportUp::X: return {-p.y, p.x, p.z};
    case ImportUp::NegativeX: return {p.y, -p.x, p.z};
    case ImportUp::NegativeY: return {p.x, -p.y, -p.z};
    case ImportUp::Z: return {p.x, p.z, -p.y};
    case ImportUp::NegativeZ: return {p.x, -p.z, p.y};
    case ImportUp::Declared:
    case ImportUp::Y: break;
  }
  return p;
}

const char* axisText(ImportUp up) {
  switch (up) {
    case ImportUp::X: return "+x";
    case ImportUp::NegativeX: return "-x";
    case ImportUp::NegativeY: return "-y";
    case ImportUp::Z: return "+z";
    case ImportUp::NegativeZ: return "-z";
    case ImportUp::Declared:
    case ImportUp::Y: break;
  }
  return "+y";
}

std::string lowerExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

struct UpAxis {
  ImportUp up;
  std::string why;
};

// The up axis that the file or its format declares. Assimp turns Collada (its up_axis), 3DS and
// IFC to +y itself and keeps FBX's declaration in the metadata; STL, 3MF, AMF, SMD, trueSpace
// and Blender files are z-up by convention, OpenGEX by default; glTF is y-up by definition, and
// OBJ and PLY by custom (docs/import.md has the evidence for each).
UpAxis declaredUp(const aiScene& scene, const std::string& inputPath) {
  int32_t axis = -1, sign = 1;
  if (scene.mMetaData != nullptr && scene.mMetaData->Get("UpAxis", axis) && axis >= 0 &&
      axis <= 2) {
    scene.mMetaData->Get("UpAxisSign", sign);
    const ImportUp axes[2][3] = {{ImportUp::X, ImportUp::Y, ImportUp::Z},
                                 {ImportUp::NegativeX, ImportUp::NegativeY, ImportUp::NegativeZ}};
    return {axes[sign < 0][axis], "declared by the file"};
  }
  const std::string extension = lowerExtension(inputPath);
  if (extension == ".stl") return {ImportUp::Z, "the STL convention"};
  if (extension == ".blend") return {ImportUp::Z, "the Blender convention"};
  if (extension == ".3mf" || extension == ".amf") {
    return {ImportUp::Z, "the convention of this 3D-printing format"};
  }
  if (extension == ".smd") return {ImportUp::Z, "the SMD convention"};
  if (extension == ".cob") return {ImportUp::Z, "the trueSpace convention"};
  if (extension == ".ogex") return {ImportUp::Z, "the OpenGEX default"};
  if (extension == ".gltf" || extension == ".glb") return {ImportUp::Y, "as glTF defines"};
  if (extension == ".dae" || extension == ".zae") {
    return {ImportUp::Y, "as the reader delivers Collada, turned from the file's up_axis"};
  }
  if (extension == ".3ds" || extension == ".ifc") {
    return {ImportUp::Y, "as the reader delivers this z-up format"};
  }
  return {ImportUp::Y, "the usual convention; the format declares none"};
}

Vector3f singleRounded(Vector3f v) {
  return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

bool isFinite(Vector3f v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool isSingle(double value) {
  return std::isfinite(value) && std::isfinite(static_cast<float>(value));
}

bool isSingle(Vector3f v) { return isSingle(v.x) && isSingle(v.y) && isSingle(v.z); }

std::string vectorText(Vector3f v) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "(%g %g %g)", v.x, v.y, v.z);
  return buffer;
}

// The renderer reads every number at single precision: one beyond it would read as an infinity
// (or not at all), so the whole model is refused, naming what overflowed and the option that
// brings it in.
void requireSingle(const std::string& inputPath, Vector3f v, const char* what,
                   const char* option = "--scale") {
  if (!isSingle(v)) {
    fail(inputPath, std::string(what) + " " + vectorText(v) +
                        " lies beyond the range of single-precision reals (a smaller " + option +
                        " brings it in)");
  }
}

std::string cleaned(const char* text) {
  std::string result;
  for (const char* c = text; *c != '\0'; ++c) {
    const bool blank = static_cast<unsigned char>(*c) < ' ';
    if (blank && (result.empty() || result.back() == ' ')) continue;
    result += blank ? ' ' : *c;
  }
  while (!result.empty() && result.back() == ' ') result.pop_back();
  return result.empty() ? "unknown reason" : result;
}

// Assimp's readers drop faces they cannot use with no more than a warning in the log; these
// warnings are kept for the user.
struct ReaderLog {
  std::vector<std::string> dropped;
  aiLogStream stream{};

  static void receive(const char* message, char* user) {
    const std::string text = message;
    if (text.rfind("Warn", 0) != 0 && text.rfind("Error", 0) != 0) return;
    if (text.find("dropped") == std::string::npos && text.find("out of range") == std::string::npos &&
        text.find("out-of-range") == std::string::npos) {
      return;
    }
    const size_t colon = text.find(": ");
    reinterpret_cast<ReaderLog*>(user)->dropped.push_back(
        cleaned(text.c_str() + (colon == std::string::npos ? 0 : colon + 2)));
  }
  ReaderLog() {
    stream.callback = receive;
    stream.user = reinterpret_cast<char*>(this);
    aiAttachLogStream(&stream);
  }
  ~ReaderLog() { aiDetachLogStream(&stream); }
  ReaderLog(const ReaderLog&) = delete;
  ReaderLog& operator=(const ReaderLog&) = delete;
};

// Assimp's own file access, noting each file a reader opens: the mesh, and beside it an MTL,
// a glTF's buffers. (Assimp's interface for this is a class to derive from.)
struct NotingFileSystem : Assimp::DefaultIOSystem {
  std::vector<std::string>* opened = nullptr;

  Assimp::IOStream* Open(const char* file, const char* mode) override {
    Assimp::IOStream* stream = Assimp::DefaultIOSystem::Open(file, mode);
    if (stream != nullptr && std::find(opened->begin(), opened->end(), file) == opened->end()) {
      opened->push_back(file);
    }
    return stream;
  }
};

Vector3f colourOf(const aiColor4D& colour) { return {colour.r, colour.g, colour.b}; }

// A mesh placed by a node, with what colours it.
struct Source {
  const aiMesh* mesh;
  const aiMaterial* material;     // nullptr: none
  const ImportTexture* texture;   // nullptr: none, or unreadable
  const aiVector3D* coordinates;  // the texture's coordinates; nullptr: no texture to apply
  Matrix transform;
};

// The face's vertex indices, reversed under a mirroring transform; false for a point or a line,
// and for a face that refers to a vertex the mesh does not have (counted in dropped).
bool cornersOf(const aiMesh& mesh, unsigned f, bool flipped, unsigned (&indices)[3],
               int64_t& dropped) {
  const aiFace& face = mesh.mFaces[f];
  if (face.mNumIndices != 3) return false;  // points and lines have no surface
  bool isWhole = true;
  for (int k = 0; k < 3; ++k) {
    indices[k] = face.mIndices[flipped && k > 0 ? 3 - k : k];
    isWhole = isWhole && indices[k] < mesh.mNumVertices;
  }
  if (!isWhole) ++dropped;
  return isWhole;
}

// A textured triangle is cut until each part covers at most this many texels, unless the
// triangle budget calls for fewer parts.
constexpr double DETAIL_TEXELS = 4.0;
// Parts a side at most, whatever the texture: a triangle over a whole 8192² texture.
constexpr int DETAIL_PARTS_MAX = 4096;
// A smoothed triangle is cut so that each part turns its normals by at most this much.
constexpr double SMOOTH_DEGREES = 10.0;
// Below this, the normals of a mesh are taken as its faces' own: nothing to smooth.
constexpr double SMOOTH_DEGREES_MIN = 1.0;
// A corner whose normal turns further than this from one of its faces is taken as a crease:
// such normals describe no surface through the face.
constexpr double SMOOTH_DEGREES_MAX = 60.0;
// The share of a group's smooth corners whose turn decides how finely it is cut.
constexpr double SMOOTH_CORNERS = 0.99;
// A file's normal that turns further than this from the one its faces describe is not taken.
constexpr double SMOOTH_AGREE_DEGREES = 5.0;
// Phong tessellation's shape factor: how far points move toward the corners' tangent planes.
// The renderer shades by the triangles' own normals, so what hides the facets is a surface
// whose tangent planes meet across the file's edges: at a half, the curve of an edge between
// two corners whose normals turn by θ leaves each corner within θ³/8 of its tangent plane, as a
// circle's arc does, where the usual 3/4 tilts it by θ/4 and leaves kinks of θ/2.
// Texture detail finer than a pixel does not show: no part is cut smaller than this many
// pixels of the image, seen from the default view (which frames the bounding sphere).
constexpr double PART_PIXELS = 1.0;
// Coarser levels of cutting, tried in turn while the model exceeds the budget.
constexpr int DETAIL_LEVELS = 64;

// Parts a side for a triangle covering that many texels, so that each of the n² covers at most
// texelsPerPart.
int partsPerSide(double texels, double texelsPerPart) {
  if (!(texels > texelsPerPart)) return 1;
  const double side = std::ceil(std::sqrt(texels / texelsPerPart));
  return side >= DETAIL_PARTS_MAX ? DETAIL_PARTS_MAX : static_cast<int>(side);
}

// How finely a mesh's triangles are cut: texels of each textured triangle, and the parts a side
// beyond which a part would be smaller than PART_PIXELS in the default view.
struct CutPlan {
  std::vector<double> texels;  // per face of the mesh; empty when untextured
  std::vector<int> sidesMax;   // per face
};

// Which vertices of the model are smooth, and how far their normals turn from their faces'.
// Meshes that share a position are one group, and the smoothed meshes of a group are all cut
// alike, into as many parts as its most curved face or its most detailed textured face asks, so
// that the curved edges that meshes and faces share meet exactly.
struct SmoothPlan {
  std::vector<size_t> group;  // per mesh: its group, the first mesh of it
  // Per group: the largest turn of a smooth corner's normal from its face's; 0: not smoothed.
  std::vector<double> degrees;
  // Per group: parts a side beyond which its largest smoothed face's parts would cover less
  // than PART_PIXELS in the default view: finer rounding does not show.
  std::vector<int> pixelSides;
  // Per mesh, per vertex: the line of the normal its position has in every face that uses it,
  // in the scene's coordinates, unitized; zero at a crease. Empty for a mesh not smoothed.
  std::vector<std::vector<Vector3f>> normals;
};

double texelsPerPartAt(int level) { return DETAIL_TEXELS * std::ldexp(1.0, level); }

// Parts a side of face f of a mesh that is not smoothed, at level (0: finest; each level halves
// the parts, about).
int detailSides(const CutPlan& plan, unsigned f, int level, bool textureDetail) {
  return textureDetail && !plan.texels.empty()
             ? std::min(partsPerSide(plan.texels[f], texelsPerPartAt(level)), plan.sidesMax[f])
             : 1;
}

bool isSmoothed(const SmoothPlan& smooth, size_t m) {
  return !smooth.normals[m].empty() && smooth.degrees[smooth.group[m]] > 0.0;
}

// Parts a side of every face of each group's smoothed meshes at level, per group: as many as
// its curved faces need, no more than its largest face shows.
std::vector<int> smoothSides(const SmoothPlan& smooth, int level) {
  std::vector<int> sides(smooth.degrees.size(), 1);
  for (size_t g = 0; g < sides.size(); ++g) {
    if (!(smooth.degrees[g] > 0.0)) continue;
    const double turn =
        std::ceil(smooth.degrees[g] / (SMOOTH_DEGREES * std::sqrt(std::ldexp(1.0, level))));
    sides[g] = std::min(turn >= DETAIL_PARTS_MAX ? DETAIL_PARTS_MAX : static_cast<int>(turn),
                        smooth.pixelSides[g]);
  }
  return sides;
}

// Parts a side of face f of a smoothed mesh whose group is cut into coarse: each of those cut
// again, into fine × fine, as far as its texture detail asks.
int smoothedFineSides(const CutPlan& plan, unsigned f, int level, bool textureDetail, int coarse) {
  const int detail = detailSides(plan, f, level, textureDetail);
  return detail > coarse ? (detail + coarse - 1) / coarse : 1;
}

// The finest level at which the model fits the budget; DETAIL_LEVELS when only the uncut mesh
// does (or nothing asks to be cut).
int detailLevel(const std::vector<const aiMesh*>& meshes, const std::vector<CutPlan>& plans,
                const SmoothPlan& smooth, int64_t count, int64_t budget, bool textureDetail) {
  for (int level = 0; level < DETAIL_LEVELS; ++level) {
    int64_t total = count;
    bool isCut = false;
    const std::vector<int> smoothed = smoothSides(smooth, level);
    for (size_t m = 0; m < plans.size() && total <= budget; ++m) {
      const bool isMeshSmoothed = isSmoothed(smooth, m);
      const int coarse = smoothed[smooth.group[m]];
      for (unsigned f = 0; f < meshes[m]->mNumFaces && total <= budget; ++f) {
        if (meshes[m]->mFaces[f].mNumIndices != 3) continue;
        const int64_t side =
            isMeshSmoothed ? coarse * static_cast<int64_t>(smoothedFineSides(plans[m], f, level, textureDetail, coarse))
                           : detailSides(plans[m], f, level, textureDetail);
        total += side * side - 1;
        isCut = isCut || side > 1;
      }
    }
    if (!isCut) return DETAIL_LEVELS;
    if (total <= budget) return level;
  }
  return DETAIL_LEVELS;
}

Vector3f vectorOf(const aiVector3D& v) { return {v.x, v.y, v.z}; }

// The angle between the lines of two unit vectors, in degrees: Phong tessellation projects
// onto the plane across a normal, whichever way the normal points, so a file whose normals
// point inward, or whose faces wind the other way, is smoothed alike.
double degreesBetweenLines(Vector3f a, Vector3f b) {
  const double cosine = std::min(std::fabs(Vector3fDot(a, b)), 1.0);
  return std::acos(cosine) * (180.0 / PI);
}

// Normals turn with a transform's inverse transpose; its cofactors are that times the
// determinant, the same line.
Vector3f normalTurned(const Matrix& t, const aiVector3D& n) {
  const auto& m = t.m;
  const double x = n.x, y = n.y, z = n.z;
  const double c[3][3] = {{m[1][1] * m[2][2] - m[1][2] * m[2][1], m[1][2] * m[2][0] - m[1][0] * m[2][2],
                           m[1][0] * m[2][1] - m[1][1] * m[2][0]},
                          {m[0][2] * m[2][1] - m[0][1] * m[2][2], m[0][0] * m[2][2] - m[0][2] * m[2][0],
                           m[0][1] * m[2][0] - m[0][0] * m[2][1]},
                          {m[0][1] * m[1][2] - m[0][2] * m[1][1], m[0][2] * m[1][0] - m[0][0] * m[1][2],
                           m[0][0] * m[1][1] - m[0][1] * m[1][0]}};
  return {(c[0][0] * x + c[0][1] * y) + c[0][2] * z, (c[1][0] * x + c[1][1] * y) + c[1][2] * z,
          (c[2][0] * x + c[2][1] * y) + c[2][2] * z};
}

// A position of the scene as a key: -0 as 0, so that the two compare as the same point.
struct PositionKey {
  double x, y, z;
  bool operator==(const PositionKey&) const = default;
};

PositionKey positionKey(Vector3f p) { return {p.x + 0.0, p.y + 0.0, p.z + 0.0}; }

struct PositionKeyHash {
  size_t operator()(const PositionKey& k) const {
    uint64_t bits[3];
    std::memcpy(&bits[0], &k.x, 8);
    std::memcpy(&bits[1], &k.y, 8);
    std::memcpy(&bits[2], &k.z, 8);
    uint64_t h = bits[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ bits[1]) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 32) ^ bits[2]) * 0x94D049BB133111EBull;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// Which of the model's vertices are smooth and which normal they take. The faces a modelling
// tool marks smooth share their normals: a position of the scene is smooth when every vertex
// there, in every mesh, has the same normal. Its normal is the file's unless that turns more
// than SMOOTH_AGREE_DEGREES from the one its faces describe (their normals' mean, weighted by
// their angles there, as modelling tools compute it), which then replaces it: some readers
// deliver normals of another surface (Assimp's subdivision of a Blender mesh), and points
// pushed along those would pierce neighbouring surfaces. Then a
// corner whose normal turns further than SMOOTH_DEGREES_MAX from one of its faces is a crease
// in all of them, so that neighbours agree on every shared point.
SmoothPlan planSmoothing(const std::vector<Source>& sources) {
  struct Position {
    Vector3f normal;
    Vector3f faces;  // the faces' normals weighted by their angles, turned toward normal
    bool isSmooth;
    size_t mesh;  // the first mesh with a vertex there
  };
  SmoothPlan plan;
  plan.group.resize(sources.size());
  for (size_t m = 0; m < sources.size(); ++m) plan.group[m] = m;
  const auto groupOf = [&plan](size_t m) {
    while (plan.group[m] != m) m = plan.group[m] = plan.group[plan.group[m]];
    return m;
  };
  constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  std::unordered_map<PositionKey, uint32_t, PositionKeyHash> ids;
  std::vector<Position> positions;
  std::vector<std::vector<uint32_t>> idsOf(sources.size());
  for (size_t m = 0; m < sources.size(); ++m) {
    const aiMesh& mesh = *sources[m].mesh;
    idsOf[m].assign(mesh.mNumVertices, NONE);
    for (unsigned i = 0; i < mesh.mNumVertices; ++i) {
      const Vector3f p = matrixPoint(sources[m].transform, mesh.mVertices[i]);
      // A position that is not a number fails the import later; it has no place here.
      if (!isFinite(p)) continue;
      Vector3f normal = ZERO;
      if (mesh.mNormals != nullptr) {
        normal = Vector3fUnitized(normalTurned(sources[m].transform, mesh.mNormals[i]));
      }
      // A mesh without normals is flat: its positions are creases for the meshes beside it.
      const bool isUsable = isFinite(normal) && !Vector3fIsZero(normal);
      const auto [entry, isNew] =
          ids.try_emplace(positionKey(p), static_cast<uint32_t>(positions.size()));
      if (isNew) {
        positions.push_back({normal, ZERO, isUsable, m});
      } else {
        Position& position = positions[entry->second];
        if (!isUsable || !Vector3fIsSame(position.normal, normal)) position.isSmooth = false;
        // The first mesh of a group stays its name.
        const size_t a = groupOf(position.mesh), b = groupOf(m);
        plan.group[std::max(a, b)] = std::min(a, b);
      }
      idsOf[m][i] = entry->second;
    }
  }
  // An open border (an edge of one face) stays where the file has it: a surface that ends there
  // often meets another one, or hides its inside behind one (the eyes in a head), and a
  // rounded border would part from it. So does an edge of three faces or more.
  std::unordered_map<uint64_t, int> edgeFaces;
  for (size_t m = 0; m < sources.size(); ++m) {
    const aiMesh& mesh = *sources[m].mesh;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      unsigned i[3];
      int64_t ignored = 0;
      if (!cornersOf(mesh, f, false, i, ignored)) continue;
      for (int k = 0; k < 3; ++k) {
        const uint64_t a = idsOf[m][i[k]], b = idsOf[m][i[(k + 1) % 3]];
        if (a == NONE || b == NONE || a == b) continue;
        ++edgeFaces[std::min(a, b) << 32 | std::max(a, b)];
      }
    }
  }
  for (const auto& [edge, faces] : edgeFaces) {
    if (faces == 2) continue;
    positions[edge >> 32].isSmooth = false;
    positions[edge & NONE].isSmooth = false;
  }
  // Visits every whole face of the meshes that have normals with its unit normal, its corners'
  // positions and the angle of each corner.
  const auto forEachFace = [&](auto&& visit) {
    for (size_t m = 0; m < sources.size(); ++m) {
      const aiMesh& mesh = *sources[m].mesh;
      if (mesh.mNormals == nullptr) continue;
      for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
        unsigned i[3];
        int64_t ignored = 0;  // counted when the triangles are made
        if (!cornersOf(mesh, f, false, i, ignored)) continue;
        const uint32_t id[3] = {idsOf[m][i[0]], idsOf[m][i[1]], idsOf[m][i[2]]};
        if (id[0] == NONE || id[1] == NONE || id[2] == NONE) continue;
        const Vector3f p[3] = {matrixPoint(sources[m].transform, mesh.mVertices[i[0]]),
                               matrixPoint(sources[m].transform, mesh.mVertices[i[1]]),
                               matrixPoint(sources[m].transform, mesh.mVertices[i[2]])};
        const Vector3f normal = Vector3fUnitized(Vector3fCross(p[1] - p[0], p[2] - p[1]));
        if (!isFinite(normal) || Vector3fIsZero(normal)) continue;
        visit(m, id, p, normal);
      }
    }
  };
  forEachFace([&](size_t, const uint32_t (&id)[3], const Vector3f (&p)[3], Vector3f normal) {
    for (int k = 0; k < 3; ++k) {
      Position& position = positions[id[k]];
      if (!position.isSmooth) continue;
      const Vector3f toNext = Vector3fUnitized(p[(k + 1) % 3] - p[k]);
      const Vector3f toLast = Vector3fUnitized(p[(k + 2) % 3] - p[k]);
      const double angle = std::acos(std::clamp(Vector3fDot(toNext, toLast), -1.0, 1.0));
      const double side = Vector3fDot(normal, position.normal) < 0.0 ? -angle : angle;
      if (std::isfinite(side)) position.faces = position.faces + normal * side;
    }
  });
  for (Position& position : positions) {
    if (!position.isSmooth) continue;
    const Vector3f faces = Vector3fUnitized(position.faces);
    if (!isFinite(faces) || Vector3fIsZero(faces)) {
      position.isSmooth = false;  // faces that cancel out (a fin seen from both sides)
    } else if (!(degreesBetweenLines(position.normal, faces) <= SMOOTH_AGREE_DEGREES)) {
      position.normal = faces;
    }
  }
  forEachFace([&](size_t, const uint32_t (&id)[3], const Vector3f (&)[3], Vector3f normal) {
    for (const uint32_t k : id) {
      Position& position = positions[k];
      if (position.isSmooth && !(degreesBetweenLines(position.normal, normal) <= SMOOTH_DEGREES_MAX)) {
        position.isSmooth = false;
      }
    }
  });
  for (size_t m = 0; m < sources.size(); ++m) plan.group[m] = groupOf(m);
  plan.normals.resize(sources.size());
  plan.degrees.assign(sources.size(), 0.0);
  std::vector<bool> hasSmoothCorner(sources.size(), false);
  std::vector<std::vector<float>> turns(sources.size());  // per group: of every smooth corner
  forEachFace([&](size_t m, const uint32_t (&id)[3], const Vector3f (&)[3], Vector3f normal) {
    for (const uint32_t k : id) {
      if (!positions[k].isSmooth) continue;
      hasSmoothCorner[m] = true;
      turns[plan.group[m]].push_back(
          static_cast<float>(degreesBetweenLines(positions[k].normal, normal)));
    }
  });
  // Every face of a group is cut alike, so its few most turned corners (where a surface folds,
  // as around a duck's beak) would cut all of it finely: the turn that SMOOTH_CORNERS of them
  // stay within decides.
  for (size_t g = 0; g < turns.size(); ++g) {
    if (turns[g].empty()) continue;
    const auto within = turns[g].begin() + static_cast<ptrdiff_t>(
                                               std::floor(SMOOTH_CORNERS * (turns[g].size() - 1)));
    std::nth_element(turns[g].begin(), within, turns[g].end());
    plan.degrees[g] = *within;
  }
  for (size_t m = 0; m < sources.size(); ++m) {
    if (!hasSmoothCorner[m]) continue;
    plan.normals[m].assign(idsOf[m].size(), ZERO);
    for (size_t i = 0; i < idsOf[m].size(); ++i) {
      const uint32_t id = idsOf[m][i];
      if (id != NONE && positions[id].isSmooth) plan.normals[m][i] = positions[id].normal;
    }
  }
  for (double& degrees : plan.degrees) {
    if (!(degrees >= SMOOTH_DEGREES_MIN)) degrees = 0.0;
  }
  return plan;
}

// A point of a triangle and what is interpolated there, in the mesh's own coordinates (the
// scene's for a smoothed mesh).
struct Corner {
  Vector3f position{};
  Vector3f normal{};  // zero: none (a crease, or a mesh not smoothed)
  aiVector3D coordinate{};
  Vector3f colour{};
};

// The part of Phong tessellation's displacement that the edge from a to b brings, before its
// weights: Phong tessellation moves the point p = Σ wᵢ pᵢ of the flat triangle to
// p − s Σ wᵢ nᵢ (nᵢ · (p − pᵢ)), which is p + s Σ over the edges of wₐ w_b (n_b (n_b · d) −
// nₐ (nₐ · d)), d = p_b − pₐ. So the point on an edge depends on that edge's corners alone, and
// each edge may take a shape of its own: 1 / (1 + cos θ), θ the turn between its normals, is
// the one whose curve leaves both corners along their tangent planes, as a circle's arc does.
// The renderer shades by the triangles' own normals, so such tangent planes, which the faces
// around a corner share, are what hides the file's facets (the usual fixed 3/4 tilts the curve
// by about θ/4 at each corner, a kink of θ/2 between neighbours). An edge with a crease corner
// (no normal) takes a half, which leaves the smooth corner within θ³/8 of its plane for the
// small turns of a fine mesh.
Vector3f edgeBulge(const Corner& a, const Corner& b) {
  const Vector3f d = b.position - a.position;
  const Vector3f bulge = b.normal * Vector3fDot(b.normal, d) - a.normal * Vector3fDot(a.normal, d);
  const bool isCurved = !Vector3fIsZero(a.normal) && !Vector3fIsZero(b.normal);
  const double shape = isCurved ? 1.0 / (1.0 + std::fabs(Vector3fDot(a.normal, b.normal))) : 0.5;
  return bulge * shape;
}

// The point with weights wa, wb, wc (summing to n) on the corners: on the flat triangle, or
// with smoothed, moved by Phong tessellation (edgeBulge) toward the corners' tangent planes (a
// corner without a normal is a crease: an edge between two of them stays straight). Computed
// as the same sums whichever triangle of two asks, so that the points of a shared edge cut
// alike coincide exactly: the weight of the third corner is 0 there, a + b is b + a, and the
// bulge of the edge from b to a is that from a to b.
Corner weighted(const Corner (&c)[3], int wa, int wb, int wc, int n, bool smoothed) {
  if (wa == n) return c[0];
  if (wb == n) return c[1];
  if (wc == n) return c[2];
  const double n1 = n;
  Corner point;
  point.position = ((c[0].position * wa + c[1].position * wb) + c[2].position * wc) * (1.0 / n1);
  if (smoothed) {
    const auto along = [&](int i, int j, int wi, int wj) {
      return wi == 0 || wj == 0 ? ZERO : edgeBulge(c[i], c[j]) * (static_cast<double>(wi) * wj);
    };
    const Vector3f bulge = (along(0, 1, wa, wb) + along(1, 2, wb, wc)) + along(2, 0, wc, wa);
    point.position = point.position + bulge * (1.0 / (n1 * n1));
  }
  const auto along = [&](float a, float b, float c2) {
    return static_cast<float>(((static_cast<double>(a) * wa + static_cast<double>(b) * wb) +
                               static_cast<double>(c2) * wc) / n1);
  };
  point.coordinate = {along(c[0].coordinate.x, c[1].coordinate.x, c[2].coordinate.x),
                      along(c[0].coordinate.y, c[1].coordinate.y, c[2].coordinate.y), 0.0f};
  point.colour = ((c[0].colour * wa + c[1].colour * wb) + c[2].colour * wc) * (1.0 / n1);
  return point;
}

bool isBefore(Vector3f a, Vector3f b) {
  return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
}

// The triangle cut into n × n equal parts, each as it winds: n(n + 1)/2 upright and
// n(n − 1)/2 inverted; n = 1 gives the triangle itself. Smoothed, it is the rounded surface of a
// cut into n / fine parts a side, each cut again into fine × fine for its texture's detail: the
// points inside are on the rounded surface, but those on the triangle's edges between two
// points of the coarser cut lie on the straight line between them (taken from the one that
// comes first, whichever triangle asks), where a neighbour cut coarser, or as finely, meets it.
template <typename Visit>
void forEachPart(const Corner (&c)[3], int n, int fine, bool smoothed, std::vector<Corner>& rows,
                 Visit&& visit) {
  if (n == 1) {
    visit(c);
    return;
  }
  const int coarse = n / fine;
  const auto at = [&](int wb, int wc) {
    const int wa = n - wb - wc;
    if (!smoothed || fine == 1 || (wa != 0 && wb != 0 && wc != 0)) {
      return weighted(c, wa, wb, wc, n, smoothed);
    }
    if (wa % fine == 0 && wb % fine == 0 && wc % fine == 0) {
      return weighted(c, wa / fine, wb / fine, wc / fine, coarse, true);
    }
    // Between two points of the coarser cut on the edge from corner i to corner j.
    const int w[3] = {wa, wb, wc};
    const int i = wa == 0 ? 1 : 0, j = wc == 0 ? 1 : 2;
    const int low = w[j] / fine;
    int wLow[3] = {0, 0, 0}, wHigh[3] = {0, 0, 0};
    wLow[j] = low, wLow[i] = coarse - low;
    wHigh[j] = low + 1, wHigh[i] = coarse - low - 1;
    Corner from = weighted(c, wLow[0], wLow[1], wLow[2], coarse, true);
    Corner to = weighted(c, wHigh[0], wHigh[1], wHigh[2], coarse, true);
    int steps = w[j] - low * fine;  // of fine from `from` toward `to`
    if (isBefore(to.position, from.position)) {
      std::swap(from, to);
      steps = fine - steps;
    }
    Corner point = weighted(c, wa, wb, wc, n, false);  // its texture coordinate and colour
    point.position = from.position + (to.position - from.position) * (static_cast<double>(steps) / fine);
    return point;
  };
  // Each point is shared by up to six parts: found once, in two rows of the cut, i and i + 1.
  rows.resize(2 * static_cast<size_t>(n + 1));
  Corner* row = rows.data();
  Corner* next = row + (n + 1);
  for (int j = 0; j <= n; ++j) row[j] = at(0, j);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; i + 1 + j <= n; ++j) next[j] = at(i + 1, j);
    for (int j = 0; i + j < n; ++j) {
      const Corner upright[3] = {row[j], next[j], row[j + 1]};
      visit(upright);
      if (i + j < n - 1) {
        const Corner inverted[3] = {next[j], next[j + 1], row[j + 1]};
        visit(inverted);
      }
    }
    std::swap(row, next);
  }
}

// A triangle's reflectivity: the surface's times the texture's mean times the mean of its
// corners' colours (each where the mesh has it), clamped to [0, 1], NaN taken as 0.
Vector3f finishedReflectivity(Vector3f surface, Vector3f texture, Vector3f colour,
                              bool isColoured) {
  Vector3f reflectivity = surface * texture;
  if (isColoured) reflectivity = reflectivity * colour;
  reflectivity = Vector3fClamped(reflectivity, ZERO, ONE);
  if (!(reflectivity.x >= 0.0)) reflectivity.x = 0.0;  // NaN
  if (!(reflectivity.y >= 0.0)) reflectivity.y = 0.0;
  if (!(reflectivity.z >= 0.0)) reflectivity.z = 0.0;
  return reflectivity;
}

// A textured triangle of the model whose reflectivity waits for its texture's mean: sampling
// the texture is most of the work of cutting a textured mesh finely, and each triangle's mean
// depends on that triangle alone, so the means of a block of triangles are shared out among
// the cores, every one the same number whichever core finds it.
struct Shading {
  size_t triangle;  // its index in the model
  const ImportTexture* texture;
  aiVector3D coordinates[3];
  Vector3f colour;  // the mean of its corners' colours
  bool isColoured;
};

// Triangles waiting at most, so that the waiting list stays small beside the model.
constexpr size_t SHADING_BLOCK = size_t{1} << 15;
// Texture samples per thread below which another thread is not worth its start: a thread's
// start and the faults of its first pages cost the machine more than a few milliseconds of
// sampling saves.
constexpr int64_t SAMPLES_PER_THREAD = int64_t{1} << 21;

void shadeRange(const std::vector<Shading>& shading, size_t first, size_t end,
                std::vector<ImportTriangle>& triangles) {
  for (size_t k = first; k < end; ++k) {
    const Shading& s = shading[k];
    ImportTriangle& triangle = triangles[s.triangle];
    const Vector3f mean =
        ImportTextureMean(*s.texture, s.coordinates[0], s.coordinates[1], s.coordinates[2]);
    triangle.reflectivity = finishedReflectivity(triangle.reflectivity, mean, s.colour, s.isColoured);
  }
}

// The threads worth starting for work that would keep one busy for that many units, at
// perUnits a thread: no more than the process may run at once.
size_t threadsFor(int64_t units, int64_t perUnits) {
  const int allowed = MachineAllowedCores();
  const int64_t cores = std::max(1, allowed > 0 ? allowed : MachineHardwareThreads());
  return static_cast<size_t>(std::max<int64_t>(1, std::min(cores, units / perUnits)));
}

// Runs body(first, end) for each share of [bounds[k], bounds[k + 1]), each on a thread of its
// own but the first, which the calling thread takes (as it takes a share whose thread the
// system refuses). What a share throws (out of memory, say) is thrown here once all are done,
// the first share's first.
template <typename Body>
void forShares(const std::vector<size_t>& bounds, const Body& body) {
  const size_t shares = bounds.size() < 2 ? 0 : bounds.size() - 1;
  std::vector<std::exception_ptr> thrown(shares);
  const auto run = [&](size_t share) {
    try {
      body(bounds[share], bounds[share + 1]);
    } catch (...) {
      thrown[share] = std::current_exception();
    }
  };
  std::vector<std::thread> crew;
  for (size_t share = 1; share < shares; ++share) {
    try {
      crew.emplace_back(run, share);
    } catch (const std::exception&) {  // no thread, or no room for it
      run(share);
    }
  }
  if (shares > 0) run(0);
  for (std::thread& thread : crew) thread.join();
  for (const std::exception_ptr& error : thrown) {
    if (error) std::rethrow_exception(error);
  }
}

// Finds the waiting triangles' reflectivities, on as many threads as the work and the cores
// allow, and empties the list.
void shade(std::vector<Shading>& shading, std::vector<ImportTriangle>& triangles) {
  const auto samplesOf = [](const Shading& s) {
    return ImportTextureSamples(*s.texture, s.coordinates[0], s.coordinates[1], s.coordinates[2]);
  };
  int64_t samples = 0;
  for (const Shading& s : shading) samples += samplesOf(s);
  const size_t shares = threadsFor(samples, SAMPLES_PER_THREAD);
  // Shares of about equal samples, so that one of the large triangles does not keep the rest
  // waiting.
  std::vector<size_t> bounds{0};
  int64_t counted = 0;
  for (size_t k = 0; k < shading.size() && bounds.size() < shares; ++k) {
    counted += samplesOf(shading[k]);
    if (counted * static_cast<int64_t>(shares) >= samples * static_cast<int64_t>(bounds.size())) {
      bounds.push_back(k + 1);
    }
  }
  bounds.push_back(shading.size());
  forShares(bounds, [&](size_t first, size_t end) { shadeRange(shading, first, end, triangles); });
  shading.clear();
}

// The file's own camera and lights, in the file's scene coordinates (their nodes' transforms
// applied).
struct FileCamera {
  bool isPresent = false;
  std::string name;
  Vector3f eye{};
  Vector3f direction{};
  double angle = 0.0;   // horizontal, degrees
  double aspect = 0.0;  // width over height; 0: not given
};

enum class FileLightKind { Point, Spot, Area };

struct FileLight {
  FileLightKind kind;
  Vector3f position;
  Vector3f direction;
  Vector3f corners[4];  // an area light's rectangle, counter-clockwise seen from its front
  Vector3f intensity;   // the colour times the intensity the file gives
};

struct FileScene {
  FileCamera camera;
  std::vector<FileLight> lights;
  double metresPerUnit = 1.0;  // the lights' intensities are at a distance of one metre
};

Vector3f matrixVector(const Matrix& t, const aiVector3D& v) {
  const double x = v.x, y = v.y, z = v.z;
  return {t.m[0][0] * x + t.m[0][1] * y + t.m[0][2] * z,
          t.m[1][0] * x + t.m[1][1] * y + t.m[1][2] * z,
          t.m[2][0] * x + t.m[2][1] * y + t.m[2][2] * z};
}

// The transform from the root down to the first node of that name (cameras and lights are
// placed by the node named as they are); none: they are in the scene's coordinates.
Matrix nodeTransform(const aiScene& scene, const aiString& name) {
  Matrix found{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  walkNodes(scene, [&](const aiNode& node, const Matrix& transform) {
    if (node.mName == name) found = transform;
    return !(node.mName == name);
  });
  return found;
}

std::string quotedName(const aiString& name) {
  if (name.length == 0) return "without a name";
  std::string text = cleaned(name.C_Str());
  text.insert(text.begin(), '\'');
  text.push_back('\'');
  return text;
}

// Some versions of Assimp's glTF reader give a camera's horizontal angle as its vertical
// angle times its aspect, others as the angle itself: a small glTF read once says which.
bool isGltfAngleAProduct() {
  static const bool isProduct = [] {
    const char text[] =
        "{\"asset\": {\"version\": \"2.0\"}, \"scene\": 0, \"scenes\": [{\"nodes\": [0, 1]}],"
        " \"nodes\": [{\"mesh\": 0}, {\"camera\": 0}],"
        " \"meshes\": [{\"primitives\": [{\"attributes\": {\"POSITION\": 0}}]}],"
        " \"accessors\": [{\"bufferView\": 0, \"componentType\": 5126, \"count\": 3,"
        " \"type\": \"VEC3\", \"min\": [0, 0, 0], \"max\": [1, 1, 0]}],"
        " \"bufferViews\": [{\"buffer\": 0, \"byteLength\": 36}],"
        " \"buffers\": [{\"byteLength\": 36, \"uri\": \"data:application/octet-stream;base64,"
        "AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA\"}],"
        " \"cameras\": [{\"type\": \"perspective\","
        " \"perspective\": {\"yfov\": 1.0, \"aspectRatio\": 2.0, \"znear\": 0.01}}]}";
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFileFromMemory(text, sizeof text - 1, 0, "gltf");
    // 2 for the product, 2 atan(tan(0.5) 2) = 1.66 for the angle.
    return scene != nullptr && scene->mNumCameras == 1 &&
           std::fabs(scene->mCameras[0]->mHorizontalFOV - 2.0f) < 1e-3f;
  }();
  return isProduct;
}

void readFileScene(const aiScene& scene, const std::string& inputPath, const ImportOptions& options,
                   FileScene& file, ImportReport& report) {
  // glTF places cameras and lights at their nodes' origins, but Assimp's reader copies the
  // node's translation into them as well, where it would count twice.
  const std::string extension = lowerExtension(inputPath);
  const bool isAtNode = extension == ".gltf" || extension == ".glb";
  const auto localPosition = [isAtNode](const aiVector3D& p) {
    return isAtNode ? aiVector3D(0, 0, 0) : p;
  };
  if (options.fileCamera) {
    if (scene.mNumCameras == 0 || scene.mCameras == nullptr) {
      fail(inputPath, "has no camera for --camera file (--camera frame frames the mesh instead)");
    }
    const aiCamera& camera = *scene.mCameras[0];
    const Matrix transform = nodeTransform(scene, camera.mName);
    FileCamera& view = file.camera;
    view.isPresent = true;
    view.name = camera.mName.length == 0 ? std::string("the first") : cleaned(camera.mName.C_Str());
    view.eye = matrixPoint(transform, localPosition(camera.mPosition));
    view.direction = matrixVector(transform, camera.mLookAt);
    // The readers deliver the whole horizontal angle (glTF's from its vertical one and aspect).
    double angle = camera.mHorizontalFOV;
    if (isAtNode && camera.mAspect > 0.0f && isGltfAngleAProduct()) {
      const double vertical = angle / camera.mAspect;
      angle = 2.0 * std::atan(std::tan(vertical * 0.5) * camera.mAspect);
    }
    view.angle = angle * (180.0 / PI);
    view.aspect = camera.mAspect;
    if (!isFinite(view.eye) || !isFinite(view.direction) || Vector3fIsZero(view.direction)) {
      fail(inputPath, "the camera " + quotedName(camera.mName) + " has no finite position and direction");
    }
  }
  if (!options.fileLights) return;
  // glTF is in metres and Assimp scales Collada to metres; FBX keeps its units, which are the
  // file's UnitScaleFactor in centimetres.
  float centimetres = 0.0f;
  if (extension == ".fbx" && scene.mMetaData != nullptr &&
      scene.mMetaData->Get("UnitScaleFactor", centimetres) && centimetres > 0.0f &&
      std::isfinite(centimetres)) {
    file.metresPerUnit = centimetres / 100.0;
  }
  std::vector<std::string> dropped;
  for (unsigned i = 0; i < scene.mNumLights && scene.mLights != nullptr; ++i) {
    const aiLight& light = *scene.mLights[i];
    const Matrix transform = nodeTransform(scene, light.mName);
    FileLight out{};
    out.intensity = clampedColour(
        aiColor4D(light.mColorDiffuse.r, light.mColorDiffuse.g, light.mColorDiffuse.b, 1.0f),
        std::numeric_limits<double>::infinity());
    const aiVector3D position = localPosition(light.mPosition);
    out.position = matrixPoint(transform, position);
    out.direction = matrixVector(transform, light.mDirection);
    switch (light.mType) {
      case aiLightSource_POINT: out.kind = FileLightKind::Point; break;
      case aiLightSource_SPOT: out.kind = FileLightKind::Spot; break;
      case aiLightSource_AREA: {
        out.kind = FileLightKind::Area;
        // Its rectangle in its own space: width along up × direction, height along up.
        const aiVector3D up = light.mUp.SquareLength() > 0 ? aiVector3D(light.mUp).NormalizeSafe()
                                                           : aiVector3D(0, 1, 0);
        const aiVector3D forward = light.mDirection.SquareLength() > 0
                                       ? aiVector3D(light.mDirection).NormalizeSafe()
                                       : aiVector3D(0, 0, -1);
        const aiVector3D side = up ^ forward;
        const float halfWidth = 0.5f * light.mSize.x, halfHeight = 0.5f * light.mSize.y;
        const float signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int k = 0; k < 4; ++k) {
          out.corners[k] = matrixPoint(transform, position + side * (signs[k][0] * halfWidth) +
                                                      up * (signs[k][1] * halfHeight));
        }
        break;
      }
      default:
        dropped.push_back(std::string(light.mType == aiLightSource_DIRECTIONAL ? "directional"
                                      : light.mType == aiLightSource_AMBIENT   ? "ambient"
                                                                               : "unknown") +
                          " light " + quotedName(light.mName));
        continue;
    }
    if (!isFinite(out.position) || !isFinite(out.direction) || !isFinite(out.corners[0]) ||
        !isFinite(out.corners[2])) {
      fail(inputPath, "the light " + quotedName(light.mName) + " has no finite position");
    }
    file.lights.push_back(out);
  }
  for (const std::string& name : dropped) {
    report.warnings.push_back("the " + name + " is not carried: a model has no light from afar");
  }
  if (file.lights.empty()) {
    report.warnings.push_back("has no point, spot or area light for --lights file");
  }
}

// Reads the mesh into triangles in the file's scene coordinates (node transforms applied,
// mirroring transforms' faces reversed) with their reflectivities and emitivities.
void readMesh(const std::string& inputPath, const ImportOptions& options, int64_t added,
              std::vector<ImportTriangle>& triangles, ImportReport& report, UpAxis& declared,
              FileScene& file) {
  // Assimp's own message for a missing file repeats the name; this one says why.
  std::FILE* probe = std::fopen(inputPath.c_str(), "rb");
  if (probe == nullptr) fail(inputPath, std::string("cannot open: ") + std::strerror(errno));
  std::fclose(probe);
  if (std::filesystem::is_directory(inputPath)) fail(inputPath, "is a directory");

  Assimp::Importer importer;
  auto* files = new NotingFileSystem;
  files->opened = &report.sources;
  importer.SetIOHandler(files);  // the importer owns it from here on
  const ReaderLog log;
  // No winding or handedness processing: faces keep the order the file gives them.
  const aiScene* scene = importer.ReadFile(inputPath, aiProcess_Triangulate);
  if (scene == nullptr) {
    const std::string error = cleaned(importer.GetErrorString());
    if (error.find("bad_alloc") != std::string::npos) throw std::bad_alloc();
    fail(inputPath, "cannot read the mesh: " + error);
  }
  for (const std::string& message : log.dropped) {
    report.warnings.push_back("the reader dropped faces: " + message);
  }
  declared = declaredUp(*scene, inputPath);
  readFileScene(*scene, inputPath, options, file, report);

  const std::vector<MeshInstance> instances = meshInstances(*scene);
  int64_t count = 0;
  for (const MeshInstance& instance : instances) count += triangleFaces(*instance.mesh);
  if (count == 0) fail(inputPath, "contains no triangles");
  if (count + added > options.trianglesMax) {
    fail(inputPath, std::to_string(count + added) + " triangles" +
                        (added > 0 ? " (counting the added ones)" : "") +
                        ", more than a model can hold (" + std::to_string(options.trianglesMax) +
                        ")");
  }

  // Each material's texture is read once, however many meshes use it, in the order the meshes
  // come.
  std::vector<int> textureStates(scene->mNumMaterials, 0);  // 0 not yet, 1 loaded, -1 none
  std::vector<ImportTexture> textures(scene->mNumMaterials);
  std::vector<Source> sources;
  sources.reserve(instances.size());
  for (const MeshInstance& instance : instances) {
    const aiMesh& mesh = *instance.mesh;
    const bool hasMaterial = mesh.mMaterialIndex < scene->mNumMaterials;
    Source source{&mesh, hasMaterial ? scene->mMaterials[mesh.mMaterialIndex] : nullptr, nullptr,
                  nullptr, instance.transform};
    if (hasMaterial) {
      int& state = textureStates[mesh.mMaterialIndex];
      if (state == 0) {
        std::string warning, note;
        state = ImportTextureLoad(*scene, *source.material, inputPath,
                                  textures[mesh.mMaterialIndex], warning, note)
                    ? 1
                    : -1;
        if (!note.empty()) report.warnings.push_back(note);
        if (!warning.empty()) report.warnings.push_back(warning);
        const std::string& file = textures[mesh.mMaterialIndex].source;
        if (!file.empty()) report.sources.push_back(file);
      }
      if (state == 1) source.texture = &textures[mesh.mMaterialIndex];
    }
    if (source.texture != nullptr && source.texture->channel < AI_MAX_NUMBER_OF_TEXTURECOORDS) {
      source.coordinates = mesh.mTextureCoords[source.texture->channel];
    }
    sources.push_back(source);
  }
  // How finely each mesh is cut, within the budget: pixels per unit of area in the default view.
  double pixelsPerArea = 0.0;
  if (options.textureDetail || options.smooth) {
    constexpr double INFINITE = std::numeric_limits<double>::infinity();
    Vector3f lower{INFINITE, INFINITE, INFINITE}, upper = -lower;
    for (const Source& source : sources) {
      for (unsigned i = 0; i < source.mesh->mNumVertices; ++i) {
        const Vector3f p = matrixPoint(source.transform, source.mesh->mVertices[i]);
        lower = {std::min(lower.x, p.x), std::min(lower.y, p.y), std::min(lower.z, p.z)};
        upper = {std::max(upper.x, p.x), std::max(upper.y, p.y), std::max(upper.z, p.z)};
      }
    }
    const Vector3f size = upper - lower;
    const double diameter = std::sqrt(Vector3fDot(size, size));
    const double pixels = std::min(options.width, options.height) / diameter;
    if (std::isfinite(pixels) && diameter > 0.0) pixelsPerArea = pixels * pixels;
  }
  // Parts a side of face f beyond which a part would cover less than PART_PIXELS.
  const auto pixelSides = [pixelsPerArea](const Source& source, const unsigned (&i)[3]) {
    if (!(pixelsPerArea > 0.0)) return DETAIL_PARTS_MAX;
    const aiMesh& mesh = *source.mesh;
    const Vector3f a = matrixPoint(source.transform, mesh.mVertices[i[0]]);
    const Vector3f b = matrixPoint(source.transform, mesh.mVertices[i[1]]);
    const Vector3f c = matrixPoint(source.transform, mesh.mVertices[i[2]]);
    const Vector3f cross = Vector3fCross(b - a, c - b);
    const double pixels = std::sqrt(Vector3fDot(cross, cross)) * 0.5 * pixelsPerArea;
    const double side = std::floor(std::sqrt(pixels / PART_PIXELS));
    return !(side >= 1.0) ? 1 : side >= DETAIL_PARTS_MAX ? DETAIL_PARTS_MAX : static_cast<int>(side);
  };
  std::vector<CutPlan> plans(sources.size());
  std::vector<const aiMesh*> meshes;
  SmoothPlan smooth;
  if (options.smooth) {
    smooth = planSmoothing(sources);
  } else {
    smooth.normals.resize(sources.size());
    smooth.degrees.assign(sources.size(), 0.0);
    for (size_t m = 0; m < sources.size(); ++m) smooth.group.push_back(m);
  }
  smooth.pixelSides.assign(sources.size(), 1);
  for (size_t m = 0; m < sources.size(); ++m) {
    const Source& source = sources[m];
    const aiMesh& mesh = *source.mesh;
    meshes.push_back(&mesh);
    const bool isTextured = source.coordinates != nullptr && options.textureDetail;
    if (isTextured) {
      plans[m].texels.assign(mesh.mNumFaces, 0.0);
      plans[m].sidesMax.assign(mesh.mNumFaces, DETAIL_PARTS_MAX);
    }
    if (!isTextured && smooth.normals[m].empty()) continue;
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      unsigned i[3];
      int64_t ignored = 0;  // counted when the triangles are made
      if (!cornersOf(mesh, f, false, i, ignored)) continue;
      const int sides = pixelSides(source, i);
      int& groupSides = smooth.pixelSides[smooth.group[m]];
      if (!smooth.normals[m].empty()) groupSides = std::max(groupSides, sides);
      if (!isTextured) continue;
      plans[m].sidesMax[f] = sides;
      plans[m].texels[f] = ImportTextureTexels(*source.texture, source.coordinates[i[0]],
                                               source.coordinates[i[1]], source.coordinates[i[2]]);
    }
  }
  const int level =
      detailLevel(meshes, plans, smooth, count,
                  std::min(options.triangleBudget, options.trianglesMax) - added, options.textureDetail);
  const std::vector<int> smoothedSides = smoothSides(smooth, level < DETAIL_LEVELS ? level : 0);

  // Parts a side of face f of mesh m, and of those the parts a side of each smoothed part.
  const auto fineOf = [&](size_t m, unsigned f) {
    return level == DETAIL_LEVELS || !isSmoothed(smooth, m)
               ? 1
               : smoothedFineSides(plans[m], f, level, options.textureDetail,
                                   smoothedSides[smooth.group[m]]);
  };
  const auto partsOf = [&](size_t m, unsigned f) {
    return level == DETAIL_LEVELS   ? 1
           : isSmoothed(smooth, m) ? smoothedSides[smooth.group[m]] * fineOf(m, f)
                                   : detailSides(plans[m], f, level, options.textureDetail);
  };
  // Room for every part at once: a growing array would copy the parts over and over.
  int64_t parts = 0;
  for (size_t m = 0; m < sources.size(); ++m) {
    for (unsigned f = 0; f < sources[m].mesh->mNumFaces; ++f) {
      if (sources[m].mesh->mFaces[f].mNumIndices != 3) continue;
      const int64_t side = partsOf(m, f);
      parts += side * side;
    }
  }
  triangles.reserve(static_cast<size_t>(parts) + 4);  // and the ground quad and the light
  std::vector<Corner> rows;      // forEachPart's points
  std::vector<Shading> shading;  // textured triangles whose colour is still to be found
  shading.reserve(std::min(static_cast<size_t>(parts), SHADING_BLOCK));
  int64_t dropped = 0;
  for (size_t m = 0; m < sources.size(); ++m) {
    const Source& source = sources[m];
    const aiMesh& mesh = *source.mesh;
    const aiColor4D* colours = mesh.mColors[0];
    const Surface surface =
        surfaceOf(source.material, options, source.texture != nullptr || colours != nullptr);
    const bool flipped = matrixDeterminant(source.transform) < 0.0;
    // A smoothed mesh is cut in the scene's coordinates, where its normals are.
    const bool smoothed = level < DETAIL_LEVELS && isSmoothed(smooth, m);
    for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
      unsigned indices[3];
      if (!cornersOf(mesh, f, flipped, indices, dropped)) continue;
      Corner corners[3];
      for (int k = 0; k < 3; ++k) {
        const aiVector3D& given = mesh.mVertices[indices[k]];
        const Vector3f p = matrixPoint(source.transform, given);
        // No scale brings an infinity or a NaN in: the file itself is at fault (its vertex, or
        // the node transforms above it).
        if (!isFinite(p)) {
          const Vector3f file{given.x, given.y, given.z};
          fail(inputPath, "a vertex " + vectorText(isFinite(file) ? p : file) +
                              " is not a finite number");
        }
        corners[k].position = smoothed ? p : vectorOf(given);
        if (smoothed) corners[k].normal = smooth.normals[m][indices[k]];
        if (source.coordinates != nullptr) corners[k].coordinate = source.coordinates[indices[k]];
        if (colours != nullptr) corners[k].colour = colourOf(colours[indices[k]]);
      }
      forEachPart(corners, partsOf(m, f), fineOf(m, f), smoothed, rows, [&](const Corner (&part)[3]) {
        const auto placed = [&](Vector3f p) { return smoothed ? p : matrixPoint(source.transform, p); };
        ImportTriangle triangle{{placed(part[0].position), placed(part[1].position),
                                 placed(part[2].position)},
                                surface.reflectivity,
                                surface.emitivity};
        if (!isFinite(triangle.vertices[0]) || !isFinite(triangle.vertices[1]) ||
            !isFinite(triangle.vertices[2])) {
          fail(inputPath, "a vertex of the smoothed mesh is not a finite number");
        }
        const Vector3f colour =
            colours == nullptr
                ? ONE
                : ((part[0].colour + part[1].colour) + part[2].colour) * (1.0 / 3);
        if (source.coordinates != nullptr) {
          shading.push_back({triangles.size(), source.texture,
                             {part[0].coordinate, part[1].coordinate, part[2].coordinate},
                             colour, colours != nullptr});
        } else {
          triangle.reflectivity = finishedReflectivity(triangle.reflectivity, ONE, colour,
                                                       colours != nullptr);
        }
        triangles.push_back(triangle);
        if (shading.size() >= SHADING_BLOCK) shade(shading, triangles);
      });
    }
  }
  shade(shading, triangles);
  const std::string droppedText =
      std::to_string(dropped) + (dropped == 1 ? " triangle refers" : " triangles refer") +
      " to vertices the mesh does not have";
  if (triangles.empty()) fail(inputPath, "contains no triangles (" + droppedText + ")");
  if (dropped > 0) {
    report.warnings.push_back(droppedText + "; dropped, " + std::to_string(triangles.size()) +
                              " kept");
  }
}

// Up axis, scale and mirror, in this order, on the mesh's triangles.
void orient(std::vector<ImportTriangle>& triangles, const ImportOptions& options,
            const UpAxis& declared, ImportReport& report) {
  const ImportUp up = options.up == ImportUp::Declared ? declared.up : options.up;
  report.upAxis = std::string(axisText(up)) + " (" +
                  (options.up == ImportUp::Declared ? declared.why : "given with --up") + ")";
  Vector3f lower = turned(triangles.front().vertices[0], up), upper = lower;
  for (ImportTriangle& triangle : triangles) {
    for (Vector3f& p : triangle.vertices) {
      p = turned(p, up);
      lower = {std::min(lower.x, p.x), std::min(lower.y, p.y), std::min(lower.z, p.z)};
      upper = {std::max(upper.x, p.x), std::max(upper.y, p.y), std::max(upper.z, p.z)};
    }
  }
  const Vector3f size = upper - lower;
  report.extent = std::max(size.x, std::max(size.y, size.z));
  report.scale = options.hasScale          ? options.scale
                 : report.extent > 0.0 ? IMPORT_CANONICAL_SIZE / report.extent
                                       : 1.0;
  report.mirrored = options.mirrorX;
  constexpr double INFINITE = std::numeric_limits<double>::infinity();
  Vector3f scaledLower{INFINITE, INFINITE, INFINITE}, scaledUpper = -scaledLower;
  for (ImportTriangle& triangle : triangles) {
    for (Vector3f& p : triangle.vertices) {
      p = p * report.scale;
      const Vector3f single = singleRounded(p);
      scaledLower = {std::min(scaledLower.x, single.x), std::min(scaledLower.y, single.y),
                     std::min(scaledLower.z, single.z)};
      scaledUpper = {std::max(scaledUpper.x, single.x), std::max(scaledUpper.y, single.y),
                     std::max(scaledUpper.z, single.z)};
      if (options.mirrorX) p.x = -p.x;
    }
    // Mirroring turns counter-clockwise faces clockwise: swapping two corners turns them back.
    if (options.mirrorX) std::swap(triangle.vertices[1], triangle.vertices[2]);
  }
  // A scale so small that the renderer's single-precision reals lose the mesh's shape; one so
  // large that they overflow is refused with the vertex that does.
  const Vector3f scaledSize = scaledUpper - scaledLower;
  const double scaledExtent = std::max(scaledSize.x, std::max(scaledSize.y, scaledSize.z));
  if (options.hasScale && report.scale != 1.0 && report.extent > 0.0 &&
      std::isfinite(scaledExtent) && !(scaledExtent >= std::numeric_limits<float>::min())) {
    fail("--scale", ImportReportNumberText(report.scale) + " shrinks the mesh's largest extent of " +
                        ImportReportNumberText(report.extent) + " to " +
                        ImportReportNumberText(report.extent * report.scale) +
                        ", too small for single-precision reals to keep its shape");
  }
}

double length(Vector3f v) { return std::sqrt(Vector3fDot(v, v)); }

// Two triangles over the rectangle x0..x1, z0..z1 at height y, facing up or down.
void addQuad(std::vector<ImportTriangle>& triangles, double x0, double x1, double y, double z0,
             double z1, bool facingUp, Vector3f reflectivity, Vector3f emitivity) {
  const Vector3f a{x0, y, z0}, b{x0, y, z1}, c{x1, y, z1}, d{x1, y, z0};
  if (facingUp) {
    triangles.push_back({{a, b, c}, reflectivity, emitivity});
    triangles.push_back({{a, c, d}, reflectivity, emitivity});
  } else {
    triangles.push_back({{a, c, b}, reflectivity, emitivity});
    triangles.push_back({{a, d, c}, reflectivity, emitivity});
  }
}

// A point or direction of the file's scene as the mesh's vertices are placed: the up axis
// turned, scaled (points only), x negated when mirrored.
Vector3f oriented(Vector3f p, ImportUp up, double scale, bool mirrorX) {
  Vector3f q = turned(p, up) * scale;
  if (mirrorX) q.x = -q.x;
  return q;
}

// A point light's sphere and a spot's disc, in bounding radii of the mesh: small enough to pass
// for a point in the picture, large enough that the renderer finds it without much noise.
constexpr double FILE_LIGHT_RADIUS = 0.02;
constexpr int DISC_SIDES = 32;

double triangleArea(const ImportTriangle& t) {
  return length(Vector3fCross(t.vertices[1] - t.vertices[0], t.vertices[2] - t.vertices[0])) * 0.5;
}

// A triangle whose front (counter-clockwise side) faces along facing.
ImportTriangle facingTriangle(Vector3f a, Vector3f b, Vector3f c, Vector3f facing) {
  if (Vector3fDot(Vector3fCross(b - a, c - a), facing) < 0.0) std::swap(b, c);
  return {{a, b, c}, ZERO, ZERO};
}

// The triangles standing for a light, still without their emitivity.
std::vector<ImportTriangle> lightShape(const FileLight& light, Vector3f position, Vector3f facing,
                                       const Vector3f (&corners)[4], double radius) {
  std::vector<ImportTriangle> shape;
  if (light.kind == FileLightKind::Point) {
    const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
    const double s = radius / std::sqrt(1.0 + phi * phi);
    const Vector3f points[12] = {{-1, phi, 0}, {1, phi, 0},  {-1, -phi, 0}, {1, -phi, 0},
                                 {0, -1, phi}, {0, 1, phi},  {0, -1, -phi}, {0, 1, -phi},
                                 {phi, 0, -1}, {phi, 0, 1},  {-phi, 0, -1}, {-phi, 0, 1}};
    const int faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                              {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                              {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                              {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (const auto& face : faces) {
      const Vector3f a = points[face[0]], b = points[face[1]], c = points[face[2]];
      shape.push_back(facingTriangle(position + a * s, position + b * s, position + c * s,
                                     (a + b) + c));
    }
  } else if (light.kind == FileLightKind::Spot) {
    // Two directions across the spot's, for the disc's rim.
    const Vector3f helper = std::fabs(facing.x) < 0.9 ? Vector3f{1, 0, 0} : Vector3f{0, 1, 0};
    const Vector3f across = Vector3fUnitized(Vector3fCross(facing, helper));
    const Vector3f other = Vector3fCross(facing, across);
    for (int k = 0; k < DISC_SIDES; ++k) {
      const double a0 = 2.0 * PI * k / DISC_SIDES, a1 = 2.0 * PI * (k + 1) / DISC_SIDES;
      const Vector3f p0 = position + (across * std::cos(a0) + other * std::sin(a0)) * radius;
      const Vector3f p1 = position + (across * std::cos(a1) + other * std::sin(a1)) * radius;
      shape.push_back(facingTriangle(position, p0, p1, facing));
    }
  } else {
    shape.push_back(facingTriangle(corners[0], corners[1], corners[2], facing));
    shape.push_back(facingTriangle(corners[0], corners[2], corners[3], facing));
  }
  return shape;
}

void writeChunk(PlatformSave& save, std::string& text, const std::string& path) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), save.file) != text.size()) {
    const int error = errno;
    PlatformSaveAbandon(save);
    fail(path,
         std::string("cannot write: ") + (error != 0 ? std::strerror(error) : "write failed"));
  }
  text.clear();
}

}  // namespace

std::string ImportNumberText(double value) { return ModelWriteReal(value); }

std::string ImportReportNumberText(double value) {
  const double magnitude = std::fabs(value);
  if (value == 0.0 || (magnitude >= std::numeric_limits<float>::min() &&
                       magnitude <= std::numeric_limits<float>::max())) {
    return ImportNumberText(value);
  }
  // The shorter of the exact shortest text and seven digits: "1e-320" and "6e+38", where the
  // other would be "9.999889e-321" and "6.0000000109955115e+38".
  char shortest[32];
  char sevenDigits[32];
  const char* shortestEnd = std::to_chars(shortest, shortest + sizeof shortest, value).ptr;
  const char* sevenEnd =
      std::to_chars(sevenDigits, sevenDigits + sizeof sevenDigits, value, std::chars_format::general, 7)
          .ptr;
  const std::string exact(shortest, static_cast<size_t>(shortestEnd - shortest));
  const std::string rounded(sevenDigits, static_cast<size_t>(sevenEnd - sevenDigits));
  return exact.size() <= rounded.size() ? exact : rounded;
}

ImportModel ImportConvert(const std::string& inputPath, const ImportOptions& options) {
  const int64_t added = (options.groundPlane ? 2 : 0) + (options.light ? 2 : 0);
  ImportModel model{options.iterations, options.width, options.height, {}, {},
                    options.angle,      options.sky,   options.ground, {},  {}};
  UpAxis declared{ImportUp::Y, ""};
  FileScene file;
  readMesh(inputPath, options, added, model.triangles, model.report, declared, file);
  orient(model.triangles, options, declared, model.report);
  for (const ImportTriangle& triangle : model.triangles) {
    for (const Vector3f& p : triangle.vertices) requireSingle(inputPath, p, "a vertex");
    requireSingle(inputPath, triangle.emitivity, "an emitivity", "--emission-scale");
  }

  Vector3f lower = model.triangles.front().vertices[0], upper = lower;
  for (const ImportTriangle& triangle : model.triangles) {
    for (const Vector3f& p : triangle.vertices) {
      lower = {std::min(lower.x, p.x), std::min(lower.y, p.y), std::min(lower.z, p.z)};
      upper = {std::max(upper.x, p.x), std::max(upper.y, p.y), std::max(upper.z, p.z)};
    }
  }
  const Vector3f center = (lower + upper) * 0.5;
  double radius = length(upper - lower) * 0.5;
  if (!(radius > 0.0)) radius = 1.0;  // all vertices in one point: any frame will do

  // Far enough that the bounding sphere fits the narrower of the two angles of view.
  const double halfWidth = std::tan(options.angle * (PI / 180.0) * 0.5);
  const double halfNarrow =
      std::atan(halfWidth * std::min(1.0, static_cast<double>(options.height) / options.width));
  const double distance = radius / std::sin(halfNarrow);
  const double elevation = VIEW_ELEVATION_DEGREES * (PI / 180.0);
  const Vector3f defaultDirection{0.0, -std::sin(elevation), -std::cos(elevation)};
  if (options.hasEye) {
    model.eye = options.eye;
    const Vector3f toCenter = Vector3fUnitized(center - options.eye);
    model.direction = options.hasDirection       ? Vector3fUnitized(options.direction)
                      : Vector3fIsZero(toCenter) ? defaultDirection
                                                 : toCenter;
  } else {
    model.direction = options.hasDirection ? Vector3fUnitized(options.direction) : defaultDirection;
    model.eye = center - model.direction * distance;
  }

  const ImportUp up = options.up == ImportUp::Declared ? declared.up : options.up;
  const double scale = model.report.scale;
  if (file.camera.isPresent) {
    const FileCamera& camera = file.camera;
    model.report.camera = camera.name;
    if (!options.hasEye) model.eye = oriented(camera.eye, up, scale, options.mirrorX);
    if (!options.hasDirection) {
      model.direction = Vector3fUnitized(oriented(camera.direction, up, 1.0, options.mirrorX));
    }
    if (!options.hasAngle) {
      const double angle = std::isfinite(camera.angle) ? camera.angle : 0.0;
      model.angle = std::min(std::max(angle, VIEW_ANGLE_MIN), VIEW_ANGLE_MAX);
      if (model.angle != camera.angle) {
        model.report.warnings.push_back("the camera's angle of view of " +
                                        ImportReportNumberText(camera.angle) + " degrees is " +
                                        ImportNumberText(model.angle) + " in the model");
      }
    }
    if (!options.hasSize && std::isfinite(camera.aspect) && camera.aspect > 0.0) {
      const double height = std::round(model.width / camera.aspect);
      model.height = static_cast<int>(std::min(std::max(height, 1.0), static_cast<double>(IMAGE_SIZE_MAX)));
    }
  }
  // Radiances from areas in the file's metres: an emitter's power grows with the square of
  // the scale, so the picture is the same at any --scale.
  const double fileArea = (file.metresPerUnit * file.metresPerUnit) / (scale * scale);
  for (const FileLight& light : file.lights) {
    const Vector3f position = oriented(light.position, up, scale, options.mirrorX);
    Vector3f facing = oriented(light.direction, up, 1.0, options.mirrorX);
    Vector3f corners[4];
    for (int k = 0; k < 4; ++k) corners[k] = oriented(light.corners[k], up, scale, options.mirrorX);
    FileLight shaped = light;
    // An area light of no size: a disc as a spot's, which gives the same light straight ahead.
    if (light.kind == FileLightKind::Area &&
        Vector3fIsZero(Vector3fCross(corners[1] - corners[0], corners[2] - corners[0]))) {
      shaped.kind = FileLightKind::Spot;
    }
    if (Vector3fIsZero(facing)) facing = {0.0, -1.0, 0.0};
    facing = Vector3fUnitized(facing);
    std::vector<ImportTriangle> shape =
        lightShape(shaped, position, facing, corners, FILE_LIGHT_RADIUS * radius);
    double area = 0.0;
    for (const ImportTriangle& triangle : shape) area += triangleArea(triangle);
    if (!(area > 0.0)) continue;
    // The file's colour is an intensity: what the light gives at unit distance. A point light
    // sends 4π times it in all, which its sphere's surface emits; a spot's disc and an area
    // light give it straight ahead.
    const double factor =
        (shaped.kind == FileLightKind::Point ? 4.0 : 1.0) / (area * fileArea) * options.emissionScale;
    for (ImportTriangle& triangle : shape) {
      triangle.emitivity = light.intensity * factor;
      requireSingle(inputPath, triangle.emitivity, "a light's emitivity", "--emission-scale");
      for (const Vector3f& p : triangle.vertices) requireSingle(inputPath, p, "a corner of a light");
      model.triangles.push_back(triangle);
    }
    ++model.report.lights;
    model.report.lightTriangles += static_cast<int64_t>(shape.size());
  }
  const int64_t total = static_cast<int64_t>(model.triangles.size()) + added;
  if (total > options.trianglesMax) {
    fail(inputPath, std::to_string(total) +
                        " triangles (counting the lights), more than a model can hold (" +
                        std::to_string(options.trianglesMax) + ")");
  }
  if (options.groundPlane) {
    const double half = GROUND_HALF_SIZE * radius;
    addQuad(model.triangles, center.x - half, center.x + half, lower.y - GROUND_GAP * radius,
            center.z - half, center.z + half, true, options.ground, ZERO);
  }
  if (options.light) {
    const double half = LIGHT_SIDE * radius * 0.5;
    addQuad(model.triangles, center.x - half, center.x + half, upper.y + LIGHT_HEIGHT * radius,
            center.z - half, center.z + half, false, ZERO, options.lightEmission);
  }
  requireSingle(inputPath, model.eye, "the camera's position");
  requireSingle(inputPath, model.direction, "the camera's direction");
  for (size_t i = model.triangles.size() - static_cast<size_t>(added); i < model.triangles.size();
       ++i) {
    for (const Vector3f& p : model.triangles[i].vertices) {
      requireSingle(inputPath, p, i + 2 >= model.triangles.size() && options.light
                                      ? "a corner of the light"
                                      : "a corner of the ground quad");
    }
  }
  return model;
}

void ImportCheckPaths(const std::string& inputPath, const std::string& outputPath) {
  std::error_code error;
  if (std::filesystem::equivalent(inputPath, outputPath, error)) {
    fail(outputPath, "is the input mesh; refusing to overwrite it");
  }
}

void ImportCheckSources(const std::string& outputPath, const ImportReport& report) {
  for (const std::string& source : report.sources) {
    if (PlatformIsSameFile(outputPath, source)) {
      fail(outputPath, "is '" + source + "', which the mesh was read from; refusing to overwrite it");
    }
  }
}

void ImportWrite(const std::string& outputPath, const ImportModel& model) {
  // The renderer's save: a temporary beside the output (links followed), renamed into place.
  PlatformSave save;
  if (!PlatformSaveBegin(outputPath, save)) {
    fail(outputPath, std::string("cannot ") + save.failedAction + ": " + save.reason);
  }
  // The renderer's next save may find a reader; this one is the only one.
  if (save.isSkipped) fail(outputPath, "cannot write: nobody reads it (a named pipe)");

  std::string head;
  ModelWriteHead(head, ModelHead{model.iterations,
                                 {model.width, model.height},
                                 {model.eye, model.direction, model.angle},
                                 {model.sky, model.ground}});
  writeChunk(save, head, outputPath);
  // The text is formatted in blocks, each into a buffer reused from block to block; a large
  // model's blocks side by side on the cores, written in their order.
  const std::vector<ImportTriangle>& triangles = model.triangles;
  const size_t shares = triangles.size() < WRITE_THREADED_MIN
                            ? 1
                            : threadsFor(static_cast<int64_t>(triangles.size()), WRITE_BLOCK);
  std::vector<std::string> texts(shares);
  for (size_t first = 0; first < triangles.size(); first += shares * WRITE_BLOCK) {
    std::vector<size_t> bounds;
    for (size_t k = 0; k <= shares; ++k) {
      bounds.push_back(std::min(first + k * WRITE_BLOCK, triangles.size()));
    }
    forShares(bounds, [&](size_t begin, size_t end) {
      std::string& text = texts[(begin - first) / WRITE_BLOCK];
      for (size_t i = begin; i < end; ++i) ModelWriteTriangle(text, triangles[i]);
    });
    for (std::string& text : texts) writeChunk(save, text, outputPath);
  }
  if (!PlatformSaveCommit(save)) {
    fail(outputPath, std::string("cannot ") + save.failedAction + ": " + save.reason);
  }
}
