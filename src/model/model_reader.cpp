#include "model/model_reader.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

// What a scan reads, for the texts that say what was expected.
enum class Token { INTEGER, REAL, VECTOR };

const char* nameOf(Token token) {
  switch (token) {
    case Token::INTEGER: return "an integer";
    case Token::REAL: return "a real";
    case Token::VECTOR: return "a vector";
  }
  return "a value";
}

// ---- texts for standard error

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string fileName(const ModelStream& stream) {
  return quoted(stream.path != nullptr ? stream.path : "the model");
}

// "<file>:<line>:<column>: " for the offset, or "<file>: " where the place is not known.
std::string placeOf(const ModelStream& stream, const ModelScanLocation& location) {
  std::string place = stream.path != nullptr ? stream.path : "model";
  if (location.line > 0) {
    place += ':';
    place += std::to_string(location.line);
    place += ':';
    place += std::to_string(location.column);
  }
  return place + ": ";
}

ModelScanLocation locate(ModelStream& stream, long long offset) {
  return ModelScanLocate(stream, {offset})[0];
}

std::string found(const ModelScanLocation& location) {
  return location.text.empty() ? "the end of the file" : quoted(location.text);
}

[[noreturn]] void raiseAt(ModelStream& stream, FailureContext& failure, int code, long long offset,
                          const std::string& what) {
  const ModelScanLocation location = locate(stream, offset);
  FailureRaise(failure, code, placeOf(stream, location) + what);
}

[[noreturn]] void raiseInvalid(ModelStream& stream, FailureContext& failure, long long offset,
                               const std::string& expected) {
  const ModelScanLocation location = locate(stream, offset);
  FailureRaise(failure, ERROR_READ_INVALID,
               placeOf(stream, location) + "expected " + expected + ", found " + found(location));
}

[[noreturn]] void raiseReadError(ModelStream& stream, FailureContext& failure) {
  const int error = stream.readError;
  FailureRaise(failure, ERROR_READ_IO,
               "cannot read " + fileName(stream) + ": " +
                   (error != 0 ? std::strerror(error) : "read failed"));
}

// ---- the scan check

// Clears both indicators; ERROR_READ_IO when the error indicator was set. Returns whether the
// end-of-file indicator was.
bool takeIndicators(ModelStream& stream, FailureContext& failure) {
  const bool isError = stream.isError;
  const bool isEnd = stream.isEnd;
  stream.isError = false;
  stream.isEnd = false;
  if (isError) raiseReadError(stream, failure);
  return isEnd;
}

// Reports the first indicator that was set, clearing both, then checks the count. The texts name
// the item that was being read when the file ended, or the first one not converted.
void checkScan(ModelStream& stream, FailureContext& failure, int converted, int required,
               Token token) {
  // A scan that fails before its first item reports EOF, a negative count.
  if (converted < 0) converted = 0;
  if (takeIndicators(stream, failure)) {
    const int item = token == Token::VECTOR ? 0 : (converted < required ? converted : required - 1);
    const char* what = nameOf(token);
    raiseAt(stream, failure, ERROR_READ_TRUNCATED, stream.itemStarts[item],
            converted >= required && token != Token::VECTOR
                ? std::string("the file ends right after ") + what + ", which needs a line break after it"
                : std::string("the file ends within ") + what);
  }
  if (converted < required) {
    raiseInvalid(stream, failure, stream.itemStarts[converted],
                 token == Token::INTEGER ? "an integer" : "a real");
  }
}

// A value no image can be made of: not a number, or infinite at single precision.
void checkFinite(ModelStream& stream, FailureContext& failure, float value, int item) {
  if (std::isfinite(value)) return;
  const ModelScanLocation location = locate(stream, stream.itemStarts[item]);
  FailureRaise(failure, ERROR_READ_INVALID,
               placeOf(stream, location) + found(location) +
                   " is not a finite real at single precision");
}

// ---- what the readers limited

std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

void warn(ModelStream& stream, int item, const char* what, std::string read, std::string kept) {
  for (ModelWarning& warning : stream.warnings) {
    if (std::strcmp(warning.what, what) == 0) {
      ++warning.count;
      return;
    }
  }
  stream.warnings.push_back(
      ModelWarning{what, std::move(read), std::move(kept), stream.itemStarts[item], 1});
}

// ---- files that are no model

bool startsWith(const unsigned char* bytes, size_t count, const char* text) {
  const size_t length = std::strlen(text);
  return count >= length && std::memcmp(bytes, text, length) == 0;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// An OBJ file: its first line that is neither empty nor a comment starts with a statement.
bool isObj(const unsigned char* bytes, size_t count) {
  static const char* const STATEMENTS[] = {"v", "vt", "vn", "vp", "f", "l", "p", "o", "g", "s",
                                           "mtllib", "usemtl"};
  size_t at = 0;
  for (;;) {
    while (at < count && isBlank(bytes[at])) ++at;
    if (at == count) return false;
    if (bytes[at] != '#') break;
    while (at < count && bytes[at] != '\n') ++at;
  }
  size_t end = at;
  while (end < count && !isBlank(bytes[end])) ++end;
  if (end == count) return false;
  const std::string word(reinterpret_cast<const char*>(bytes + at), end - at);
  for (const char* statement : STATEMENTS) {
    if (word == statement) return true;
  }
  return false;
}

// The mesh format the first bytes (and the size) of a file show, with its article, or nullptr.
const char* meshFormat(const unsigned char* bytes, size_t count, long long size, const char* path) {
  if (startsWith(bytes, count, "glTF")) return "a binary glTF (GLB)";
  if (startsWith(bytes, count, "ply\n") || startsWith(bytes, count, "ply\r\n")) return "a PLY";
  if (startsWith(bytes, count, "solid") && (count == 5 || isBlank(bytes[5]))) return "an STL";
  if (count >= 84 && size >= 84) {
    const unsigned long long facets = static_cast<unsigned long long>(bytes[80]) |
                                      static_cast<unsigned long long>(bytes[81]) << 8 |
                                      static_cast<unsigned long long>(bytes[82]) << 16 |
                                      static_cast<unsigned long long>(bytes[83]) << 24;
    if (static_cast<unsigned long long>(size) == 84 + 50 * facets) return "a binary STL";
  }
  size_t at = 0;
  while (at < count && isBlank(bytes[at])) ++at;
  if (at < count && bytes[at] == '{') {
    const std::string text(reinterpret_cast<const char*>(bytes), count);
    const size_t length = path != nullptr ? std::strlen(path) : 0;
    const bool isNamedGltf = length >= 5 && std::strcmp(path + length - 5, ".gltf") == 0;
    if (text.find("\"asset\"") != std::string::npos || isNamedGltf) return "a glTF";
  }
  if (isObj(bytes, count)) return "an OBJ";
  return nullptr;
}

// The mesh formats Assimp reads (so penumbrax-import converts them), by file name extension,
// with their articles. Files of motion or cameras alone (.bvh, .csm, .mot, .md5anim,
// .md5camera) hold no mesh and are left out; the longest matching one counts.
struct MeshExtension {
  const char* extension;
  const char* format;
};

constexpr MeshExtension MESH_EXTENSIONS[] = {
    {".3d", "an Unreal"},          {".3ds", "a 3DS"},
    {".3mf", "a 3MF"},             {".ac", "an AC3D"},
    {".ac3d", "an AC3D"},          {".acc", "an AC3D"},
    {".amf", "an AMF"},            {".ase", "an ASE"},
    {".ask", "an ASE"},            {".assbin", "an Assimp binary"},
    {".b3d", "a BlitzBasic 3D"},   {".blend", "a Blender"},
    {".bsp", "a Quake III BSP"},   {".cob", "a trueSpace"},
    {".dae", "a Collada"},         {".dxf", "a DXF"},
    {".enff", "an NFF"},           {".fbx", "an FBX"},
    {".glb", "a binary glTF (GLB)"}, {".gltf", "a glTF"},
    {".hmp", "a 3D GameStudio HMP"}, {".ifc", "an IFC"},
    {".ifczip", "an IFC"},         {".iqm", "an Inter-Quake (IQM)"},
    {".irr", "an Irrlicht"},       {".irrmesh", "an Irrlicht"},
    {".lwo", "a LightWave (LWO)"}, {".lws", "a LightWave scene"},
    {".lxo", "a Modo (LXO)"},      {".md2", "a Quake II (MD2)"},
    {".md3", "a Quake III (MD3)"}, {".md5mesh", "a Doom 3 (MD5)"},
    {".mdc", "a Wolfenstein (MDC)"}, {".mdl", "a Quake or 3D GameStudio (MDL)"},
    {".mesh", "an Ogre"},          {".mesh.xml", "an Ogre XML"},
    {".ms3d", "a MilkShape 3D"},   {".ndo", "a Nendo"},
    {".nff", "an NFF"},            {".obj", "an OBJ"},
    {".off", "an OFF"},            {".ogex", "an OpenGEX"},
    {".pk3", "a Quake III BSP"},   {".ply", "a PLY"},
    {".pmx", "an MMD (PMX)"},      {".prj", "a 3DS"},
    {".q3o", "a Quick3D"},         {".q3s", "a Quick3D"},
    {".raw", "a raw triangle"},    {".scn", "a trueSpace"},
    {".sib", "a Silo (SIB)"},      {".smd", "a Valve SMD"},
    {".step", "an IFC"},           {".stl", "an STL"},
    {".stp", "an IFC"},            {".ter", "a Terragen terrain"},
    {".uc", "an Unreal"},          {".vta", "a Valve SMD"},
    {".x", "a DirectX (.x)"},      {".x3d", "an X3D"},
    {".x3db", "an X3D"},           {".xgl", "an XGL"},
    {".xml", "an XML (Collada, Irrlicht or Ogre)"}, {".zae", "a Collada"},
    {".zgl", "an XGL"},
};

// The mesh format a file's name ends in, without regard to case, or nullptr.
const char* meshFormatNamed(const char* path) {
  if (path == nullptr) return nullptr;
  const size_t length = std::strlen(path);
  const char* found = nullptr;
  size_t foundLength = 0;
  for (const MeshExtension& mesh : MESH_EXTENSIONS) {
    const size_t extensionLength = std::strlen(mesh.extension);
    if (extensionLength > length || extensionLength <= foundLength) continue;
    const char* tail = path + length - extensionLength;
    bool isSame = true;
    for (size_t i = 0; i < extensionLength && isSame; ++i) {
      isSame = std::tolower(static_cast<unsigned char>(tail[i])) == mesh.extension[i];
    }
    if (isSame) {
      found = mesh.format;
      foundLength = extensionLength;
    }
  }
  return found;
}

// Why the magic did not match, in a line that says what to do about it.
std::string formatHint(ModelStream& stream) {
  unsigned char bytes[4096];
  size_t count = 0;
  long long size = -1;
  if (std::fseek(stream.file, 0, SEEK_END) == 0) size = std::ftell(stream.file);
  if (std::fseek(stream.file, 0, SEEK_SET) == 0) count = std::fread(bytes, 1, sizeof(bytes), stream.file);
  stream.next = stream.filled = 0;  // the stream's own blocks no longer match the file position
  const std::string name = fileName(stream);
  const char* mesh = meshFormat(bytes, count, size, stream.path);
  if (mesh == nullptr) mesh = meshFormatNamed(stream.path);
  if (mesh != nullptr) {
    return name + " looks like " + mesh + " mesh: penumbrax-import converts meshes into models";
  }
  const std::string expected = std::string(", where a model begins with ") + MODEL_FORMAT_ID;
  if (startsWith(bytes, count, "\xEF\xBB\xBF")) return name + " begins with a byte-order mark" + expected;
  if (count > 0 && isBlank(bytes[0])) return name + " begins with whitespace" + expected;
  return name + " does not begin with " + MODEL_FORMAT_ID;
}

}  // namespace

ModelStream ModelOpen(const char* path, FailureContext& failure) {
  // Binary mode on every platform: carriage returns are whitespace to the scanner, and a
  // text-mode stream position is unreliable on Windows for files with bare line feeds.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    FailureRaise(failure, ERROR_FILE, "cannot open " + quoted(path) + ": " + std::strerror(errno));
  }
  ModelStream stream = ModelFromFile(file);
  stream.path = path;
  return stream;
}

ModelStream ModelFromFile(std::FILE* file, bool usesLibraryScanner) {
  ModelStream stream;
  stream.file = file;
  stream.usesLibraryScanner = usesLibraryScanner;
  return stream;
}

void ModelClose(ModelStream& stream, FailureContext& failure) {
  std::FILE* file = stream.file;
  stream.file = nullptr;
  if (std::fclose(file) != 0) {
    FailureRaise(failure, ERROR_FILE, "cannot close " + fileName(stream) + ": " + std::strerror(errno));
  }
}

void ModelReadMagic(ModelStream& stream, FailureContext& failure) {
  // The scan converts nothing; only the scanner's input-failure value counts as too few.
  const int result = ModelScanMagic(stream);
  if (takeIndicators(stream, failure)) {
    const bool isEmpty = std::fseek(stream.file, 0, SEEK_END) == 0 && std::ftell(stream.file) == 0;
    FailureRaise(failure, ERROR_READ_TRUNCATED,
                 fileName(stream) + (isEmpty ? " is empty" : " ends within its first characters") +
                     ", where a model begins with " + MODEL_FORMAT_ID);
  }
  if (result < 0) FailureRaise(failure, ERROR_READ_INVALID);
  const long long position = ModelScanPosition(stream);
  if (position < 0) {
    FailureRaise(failure, ERROR_FILE,
                 "cannot tell the position in " + fileName(stream) + ": " + std::strerror(errno));
  }
  if (position != static_cast<long long>(std::strlen(MODEL_FORMAT_ID))) {
    FailureRaise(failure, ERROR_MODEL_FORMAT, formatHint(stream));
  }
}

int ModelReadInteger(ModelStream& stream, FailureContext& failure) {
  int value = 0;
  checkScan(stream, failure, ModelScanInteger(stream, value), 1, Token::INTEGER);
  return value;
}

void ModelReadIntegerPair(ModelStream& stream, FailureContext& failure, int& first, int& second) {
  first = 0;
  second = 0;
  checkScan(stream, failure, ModelScanIntegerPair(stream, first, second), 2, Token::INTEGER);
}

double ModelReadReal(ModelStream& stream, FailureContext& failure) {
  float value = 0.0f;
  checkScan(stream, failure, ModelScanReal(stream, value), 1, Token::REAL);
  checkFinite(stream, failure, value, 0);
  return static_cast<double>(value);
}

Vector3f Vector3fRead(ModelStream& stream, FailureContext& failure) {
  // The two bracket characters land side by side: a well-formed vector leaves "()".
  char brackets[3] = {0, 0, 0};
  float x = 0.0f, y = 0.0f, z = 0.0f;
  checkScan(stream, failure, ModelScanVector(stream, brackets, x, y, z), 3, Token::VECTOR);
  if (brackets[0] != '(') raiseInvalid(stream, failure, stream.itemStarts[0], "'(' to begin a vector");
  if (brackets[1] != ')') raiseInvalid(stream, failure, stream.itemStarts[4], "')' to end the vector");
  checkFinite(stream, failure, x, 1);
  checkFinite(stream, failure, y, 2);
  checkFinite(stream, failure, z, 3);
  return Vector3f{static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure) {
  const bool isMore = ModelScanLookAhead(stream);
  takeIndicators(stream, failure);  // the end of the file here is the normal end of the list
  return isMore;
}

void ModelWarnClamped(ModelStream& stream, int item, const char* what, int read, int kept) {
  warn(stream, item, what, std::to_string(read), std::to_string(kept));
}

void ModelWarnClamped(ModelStream& stream, int item, const char* what, double read, double kept) {
  warn(stream, item, what, numberText(read), numberText(kept));
}

void ModelWarnClamped(ModelStream& stream, int item, const char* what, Vector3f read,
                      Vector3f kept) {
  const auto text = [](Vector3f v) {
    std::string joined = "(";
    joined += numberText(v.x);
    joined += ' ';
    joined += numberText(v.y);
    joined += ' ';
    joined += numberText(v.z);
    joined += ')';
    return joined;
  };
  warn(stream, item, what, text(read), text(kept));
}

std::vector<std::string> ModelWarningTexts(ModelStream& stream) {
  std::vector<long long> offsets;
  for (const ModelWarning& warning : stream.warnings) offsets.push_back(warning.offset);
  const std::vector<ModelScanLocation> locations = ModelScanLocate(stream, offsets);
  std::vector<std::string> texts;
  for (size_t i = 0; i < stream.warnings.size(); ++i) {
    const ModelWarning& warning = stream.warnings[i];
    std::string text = placeOf(stream, locations[i]) + warning.what + " " + warning.read +
                       " clamped to " + warning.kept;
    if (warning.count > 1) text += ", and " + std::to_string(warning.count - 1) + " more like it";
    texts.push_back(text);
  }
  return texts;
}
