/*
 * Explains why a file did not open with the model's own first characters, and names the remedy
 * where there is one. ModelHint takes the file's size, rewinds, and compares the first 4096 bytes
 * with the marks of known mesh formats; if none fits, it goes by the ending of the file name. A
 * mesh is answered with a pointer to penumbrax-import. Otherwise a byte-order mark or leading
 * whitespace is named as the cause, and a plain statement that the opening characters are absent
 * comes last.
 */
#include "model/model_hint.h"

#include <cctype>
#include <cstring>

#include "core/model_format.h"

namespace {

// The bytes are raw file data with no terminating zero, so the length is tested before memcmp; a
// file shorter than text is no match.
bool startsWith(const unsigned char* bytes, size_t count, const char* text) {
  const size_t length = std::strlen(text);
  return count >= length && std::memcmp(bytes, text, length) == 0;
}

// Spelled out so that the answer does not depend on the locale, as isspace would.
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// An OBJ file: its first line that is neither empty nor a comment starts with a statement.
bool isObj(const unsigned char* bytes, size_t count) {
  static const char* const STATEMENTS[] = {"v", "vt", "vn", "vp", "f", "l", "p", "o", "g", "s",
                                           "mtllib", "usemtl"};
  size_t at = 0;
  for (;;) {
    while (at < count && isBlank(bytes[at])) ++at;
    if (at == count) return false;
    // A model's own first line also starts with '#', so a miswritten one is passed over as a
    // comment. With "#penumbrax" and then "100" on the next line, the word tested is "100", which
    // is no statement, so the file is not taken for an OBJ.
    if (bytes[at] != '#') break;
    while (at < count && bytes[at] != '\n') ++at;
  }
  size_t end = at;
  while (end < count && !isBlank(bytes[end])) ++end;
  // A word that reaches the end of the bytes may be cut short, so it is not judged; whitespace has
  // to follow it.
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
  // The word must stand alone: "solid cube" counts, "solidify" does not. Testing count == 5 first
  // keeps bytes[5] from being read when the file ends there.
  if (startsWith(bytes, count, "solid") && (count == 5 || isBlank(bytes[5]))) return "an STL";
  if (count >= 84 && size >= 84) {
    // A binary STL has no signature, so its size is the evidence: 80 bytes of header, a
    // little-endian facet count, then 50 bytes a facet. A count of 12 calls for 84 + 50 × 12 = 684
    // bytes. Widening before the shifts keeps bytes[83] out of an int's sign bit.
    const unsigned long long facets = static_cast<unsigned long long>(bytes[80]) |
                                      static_cast<unsigned long long>(bytes[81]) << 8 |
                                      static_cast<unsigned long long>(bytes[82]) << 16 |
                                      static_cast<unsigned long long>(bytes[83]) << 24;
    if (static_cast<unsigned long long>(size) == 84 + 50 * facets) return "a binary STL";
  }
  size_t at = 0;
  while (at < count && isBlank(bytes[at])) ++at;
  // An opening brace could begin any JSON text, so the "asset" key within the bytes read or the
  // .gltf ending has to support it.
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

// Extensions must be written in lower case, since only the path's letters are lowered before
// comparing. The order of the rows does not matter.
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
    // The first test keeps tail from pointing before the path; the second skips what cannot beat
    // the match so far. For "a.mesh.xml", ".mesh.xml" matches with 9 characters, so ".xml" with 4
    // is passed over.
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

}  // namespace

std::string ModelHint(ModelStream& stream, const std::string& name) {
  unsigned char bytes[4096];
  size_t count = 0;
  // Stays -1 when the size cannot be found, which rules out the binary STL test and leaves the
  // others.
  long long size = -1;
  if (std::fseek(stream.file, 0, SEEK_END) == 0) size = std::ftell(stream.file);
  // If the rewind fails, count stays 0 and the name is all that can show a mesh.
  if (std::fseek(stream.file, 0, SEEK_SET) == 0) count = std::fread(bytes, 1, sizeof(bytes), stream.file);
  stream.next = stream.filled = 0;  // the stream's own blocks no longer match the file position
  const char* mesh = meshFormat(bytes, count, size, stream.path);
  // Contents outrank the name: a PLY saved as "cube.obj" is reported as a PLY.
  if (mesh == nullptr) mesh = meshFormatNamed(stream.path);
  if (mesh != nullptr) {
    return name + " looks like " + mesh + " mesh: penumbrax-import converts meshes into models";
  }
  const std::string expected = std::string(", where a model begins with ") + MODEL_FORMAT_ID;
  if (startsWith(bytes, count, "\xEF\xBB\xBF")) return name + " begins with a byte-order mark" + expected;
  // count is tested first because bytes is uninitialised where nothing was read.
  if (count > 0 && isBlank(bytes[0])) return name + " begins with whitespace" + expected;
  return name + " does not begin with " + MODEL_FORMAT_ID;
}

