#include "import_texture.h"

// Compiled in and kept private to this file: Assimp exports an stb_image of its own, built for
// fewer formats, which would otherwise stand in for the shared library's.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

// Subdivisions a side: at least a few, so that a triangle over the border of two texels takes
// some of each; about two a texel beyond that, up to SUBDIVISIONS_MAX² samples.
constexpr int SUBDIVISIONS_MIN = 4;
constexpr int SUBDIVISIONS_MAX = 32;

// Decoded sRGB, one entry per byte value.
struct LinearTable {
  double values[256];
};

const LinearTable& linearTable() {
  static const LinearTable table = [] {
    LinearTable made{};
    for (int i = 0; i < 256; ++i) {
      const double encoded = i / 255.0;
      made.values[i] = encoded <= 0.04045 ? encoded / 12.92
                                          : std::pow((encoded + 0.055) / 1.055, 2.4);
    }
    return made;
  }();
  return table;
}

// Takes the RGB of an image that stb_image decoded (or failed to).
bool adopt(stbi_uc* pixels, int width, int height, ImportTexture& texture) {
  if (pixels == nullptr) return false;
  texture.width = width;
  texture.height = height;
  texture.texels.assign(pixels, pixels + static_cast<size_t>(width) * height * 3);
  stbi_image_free(pixels);
  return true;
}

bool loadEmbedded(const aiTexture& embedded, ImportTexture& texture) {
  int width = 0, height = 0, channels = 0;
  if (embedded.mHeight == 0) {  // a compressed file (PNG, JPEG...) of mWidth bytes
    if (embedded.mWidth > static_cast<unsigned>(INT32_MAX)) return false;
    // Decoded first: the sizes it sets are passed on by value.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(embedded.pcData),
                                            static_cast<int>(embedded.mWidth), &width, &height,
                                            &channels, 3);
    return adopt(pixels, width, height, texture);
  }
  texture.width = static_cast<int>(embedded.mWidth);
  texture.height = static_cast<int>(embedded.mHeight);
  texture.texels.resize(static_cast<size_t>(texture.width) * texture.height * 3);
  for (size_t i = 0; i < static_cast<size_t>(texture.width) * texture.height; ++i) {
    texture.texels[3 * i] = embedded.pcData[i].r;
    texture.texels[3 * i + 1] = embedded.pcData[i].g;
    texture.texels[3 * i + 2] = embedded.pcData[i].b;
  }
  return true;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The directory's entries, sorted so that a choice among several is the same on every run.
std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entry(directory.empty() ? "." : directory, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// relative below directory, each component matched with the case of its letters ignored (the
// first such entry in sorted order where several match).
bool foundIgnoringCase(const std::filesystem::path& directory,
                       const std::filesystem::path& relative, std::filesystem::path& found) {
  std::filesystem::path current = directory;
  for (const std::filesystem::path& component : relative) {
    const std::string name = component.string();
    if (name.empty() || name == "." || name == "..") {
      current /= component;
      continue;
    }
    std::error_code error;
    if (std::filesystem::exists(current / component, error)) {
      current /= component;
      continue;
    }
    const std::string wanted = lowered(name);
    bool isMatched = false;
    for (const std::string& entry : entriesOf(current)) {
      if (lowered(entry) == wanted) {
        current /= entry;
        isMatched = true;
        break;
      }
    }
    if (!isMatched) return false;
  }
  found = current;
  return isFile(found);
}

// The images stb_image reads, by their usual extensions.
bool isImageName(const std::string& name) {
  static const char* const EXTENSIONS[] = {".png", ".jpg", ".jpeg", ".tga", ".bmp", ".psd",
                                           ".gif", ".hdr", ".pic", ".pnm", ".ppm", ".pgm"};
  const std::string extension = lowered(std::filesystem::path(name).extension().string());
  return std::find(std::begin(EXTENSIONS), std::end(EXTENSIONS), extension) !=
         std::end(EXTENSIONS);
}

// An MD2 file's skin beside it: the one image named like the mesh, else the only image there.
bool foundSkin(const std::filesystem::path& meshPath, std::filesystem::path& found,
               std::string& how) {
  const std::filesystem::path directory = meshPath.parent_path();
  const std::string stem = lowered(meshPath.stem().string());
  std::vector<std::string> images, named;
  for (const std::string& entry : entriesOf(directory)) {
    if (!isImageName(entry) || !isFile(directory / entry)) continue;
    images.push_back(entry);
    if (lowered(entry).rfind(stem, 0) == 0) named.push_back(entry);
  }
  if (named.size() == 1) {
    found = directory / named.front();
    how = "the image beside the MD2 mesh named like it";
    return true;
  }
  if (images.size() == 1) {
    found = directory / images.front();
    how = "the only image beside the MD2 mesh";
    return true;
  }
  return false;
}

bool loadFile(const std::string& name, const std::string& meshPath, ImportTexture& texture,
              bool& isFound, std::string& note) {
  const std::string found = ImportTextureFind(name, meshPath, note);
  isFound = !found.empty();
  if (!isFound) return false;
  int width = 0, height = 0, channels = 0;
  texture.source = found;
  stbi_uc* pixels = stbi_load(texture.source.c_str(), &width, &height, &channels, 3);
  return adopt(pixels, width, height, texture);
}

// std::floor for a value known to be below 2^52 in magnitude, inline: without SSE4.1 the
// compiler calls the C library for it, and the texture mean floors twice per sample. Exact
// where a 64-bit integer holds the value.
inline double flooredSmall(double value) {
  const double truncated = static_cast<double>(static_cast<int64_t>(value));
  return truncated > value ? truncated - 1.0 : truncated;
}

// std::floor, the C library's beyond 2^52 (where every double is a whole number anyway).
double floored(double value) {
  return std::fabs(value) < 0x1p52 ? flooredSmall(value) : std::floor(value);
}

// The texture's wrap modes, as the sampling loop tells them apart.
enum class Wrap { Repeat, Clamp, Mirror };

Wrap wrapOf(aiTextureMapMode mode) {
  return mode == aiTextureMapMode_Clamp || mode == aiTextureMapMode_Decal ? Wrap::Clamp
         : mode == aiTextureMapMode_Mirror                                ? Wrap::Mirror
                                                                          : Wrap::Repeat;
}

// Texture coordinate to texel index, with the texture's wrap mode; coordinates that are not
// numbers give texel 0. SMALL: the coordinate is known to be below 2^51 in magnitude (so a
// number, and its floor the short one's), which spares the tests.
template <Wrap MODE, bool SMALL>
inline int texelIndex(double coordinate, int size) {
  if (!SMALL && !std::isfinite(coordinate)) return 0;
  const auto floorOf = [](double value) { return SMALL ? flooredSmall(value) : floored(value); };
  double position;
  if constexpr (MODE == Wrap::Clamp) {
    position = std::clamp(coordinate, 0.0, 1.0);
  } else if constexpr (MODE == Wrap::Mirror) {
    const double period = coordinate - 2.0 * floorOf(coordinate * 0.5);  // in [0, 2)
    position = period <= 1.0 ? period : 2.0 - period;
  } else {
    position = coordinate - floorOf(coordinate);
  }
  // position is within [0, 1] (or -0), so truncating is flooring.
  const int index = static_cast<int>(position * size);
  return index >= size ? size - 1 : index;
}

// Weights of the samples of a triangle cut into n × n parts, per row and column, the products
// with the triangle's sides taken once (the same numbers as per sample).
struct Weights {
  double u[SUBDIVISIONS_MAX], v[SUBDIVISIONS_MAX];
};

// The sum of the samples at a + byB[k][i] + byC[k][j] of the n² parts, in the order of the
// parts: n(n + 1)/2 upright ones, centred at ((i + 1/3)/n, (j + 1/3)/n), and n(n − 1)/2
// inverted ones, centred at ((i + 2/3)/n, (j + 2/3)/n), each upright one followed by the
// inverted one beside it. Specialised by wrap mode, which the loop would otherwise test per
// sample.
template <Wrap U, Wrap V, bool SMALL>
Vector3f sampleSum(const ImportTexture& texture, double au, double av, const Weights (&byB)[2],
                   const Weights (&byC)[2], int n) {
  const double* linear = linearTable().values;
  const uint8_t* texels = texture.texels.data();
  const int width = texture.width, height = texture.height;
  double x = 0.0, y = 0.0, z = 0.0;
  const auto add = [&](double u, double v) {
    const int column = texelIndex<U, SMALL>(u, width);
    // v runs upward and rows downward.
    const int row = height - 1 - texelIndex<V, SMALL>(v, height);
    const uint8_t* texel = texels + (static_cast<size_t>(row) * width + column) * 3;
    x = x + linear[texel[0]];
    y = y + linear[texel[1]];
    z = z + linear[texel[2]];
  };
  for (int i = 0; i < n; ++i) {
    const double upright[2] = {au + byB[0].u[i], av + byB[0].v[i]};
    const double inverted[2] = {au + byB[1].u[i], av + byB[1].v[i]};
    for (int j = 0; i + j < n; ++j) {
      add(upright[0] + byC[0].u[j], upright[1] + byC[0].v[j]);
      if (i + j < n - 1) add(inverted[0] + byC[1].u[j], inverted[1] + byC[1].v[j]);
    }
  }
  return {x, y, z};
}

template <Wrap U, bool SMALL>
Vector3f sampleSumU(const ImportTexture& texture, double au, double av, const Weights (&byB)[2],
                    const Weights (&byC)[2], int n) {
  switch (wrapOf(texture.wrapV)) {
    case Wrap::Clamp: return sampleSum<U, Wrap::Clamp, SMALL>(texture, au, av, byB, byC, n);
    case Wrap::Mirror: return sampleSum<U, Wrap::Mirror, SMALL>(texture, au, av, byB, byC, n);
    default: return sampleSum<U, Wrap::Repeat, SMALL>(texture, au, av, byB, byC, n);
  }
}

template <bool SMALL>
Vector3f sampleSumOf(const ImportTexture& texture, double au, double av, const Weights (&byB)[2],
                     const Weights (&byC)[2], int n) {
  switch (wrapOf(texture.wrapU)) {
    case Wrap::Clamp: return sampleSumU<Wrap::Clamp, SMALL>(texture, au, av, byB, byC, n);
    case Wrap::Mirror: return sampleSumU<Wrap::Mirror, SMALL>(texture, au, av, byB, byC, n);
    default: return sampleSumU<Wrap::Repeat, SMALL>(texture, au, av, byB, byC, n);
  }
}

}  // namespace

std::string ImportTextureFind(const std::string& name, const std::string& meshPath,
                              std::string& note) {
  note.clear();
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const std::filesystem::path given(relative);
  const std::filesystem::path directory = std::filesystem::path(meshPath).parent_path();
  const std::filesystem::path named = given.is_absolute() ? given : directory / given;
  if (isFile(named)) return named.string();
  std::filesystem::path found;
  std::string how;
  if (isFile(directory / given.filename())) {
    found = directory / given.filename();
    how = "its file name beside the mesh";
  } else if (!given.is_absolute() && foundIgnoringCase(directory, given, found)) {
    how = "its name with the case of the letters ignored";
  } else if (foundIgnoringCase(directory, given.filename(), found)) {
    how = "its file name beside the mesh, with the case of the letters ignored";
  } else if (lowered(std::filesystem::path(meshPath).extension().string()) != ".md2" ||
             !foundSkin(meshPath, found, how)) {
    return "";
  }
  note = "the texture '" + name + "' is not there as named; using '" + found.string() + "' (" +
         how + ")";
  return found.string();
}

bool ImportTextureLoad(const aiScene& scene, const aiMaterial& material,
                       const std::string& meshPath, ImportTexture& texture, std::string& warning,
                       std::string& note) {
  warning.clear();
  note.clear();
  for (const aiTextureType type : {aiTextureType_BASE_COLOR, aiTextureType_DIFFUSE}) {
    aiString path;
    unsigned channel = 0;
    aiTextureMapMode modes[2] = {aiTextureMapMode_Wrap, aiTextureMapMode_Wrap};
    if (material.GetTexture(type, 0, &path, nullptr, &channel, nullptr, nullptr, modes) !=
        AI_SUCCESS) {
      continue;
    }
    texture = ImportTexture{};
    texture.wrapU = modes[0];
    texture.wrapV = modes[1];
    texture.channel = channel;
    const aiTexture* embedded = scene.GetEmbeddedTexture(path.C_Str());
    bool isFound = true;
    const bool loaded = embedded != nullptr
                            ? loadEmbedded(*embedded, texture)
                            : loadFile(path.C_Str(), meshPath, texture, isFound, note);
    if (loaded && texture.width > 0 && texture.height > 0) return true;
    // stb_image keeps its last reason, which may be an earlier texture's.
    const char* why = !isFound ? "not found" : (loaded ? "empty" : stbi_failure_reason());
    warning = std::string("cannot read the texture '") + path.C_Str() + "' (" +
              (why != nullptr ? why : "unreadable") +
              "); its triangles take the material's colour alone";
    return false;
  }
  return false;
}

double ImportTextureTexels(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                           const aiVector3D& c) {
  const double ab[2] = {static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y};
  const double ac[2] = {static_cast<double>(c.x) - a.x, static_cast<double>(c.y) - a.y};
  // Area in texels = |cross| / 2 × width × height.
  const double texels = std::fabs(ab[0] * ac[1] - ab[1] * ac[0]) * 0.5 * texture.width *
                        texture.height;
  return std::isfinite(texels) ? texels : 0.0;
}

namespace {

// Parts a side of the regular subdivision whose centres the mean samples.
int subdivisions(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                 const aiVector3D& c) {
  const double perSide = std::ceil(2.0 * std::sqrt(ImportTextureTexels(texture, a, b, c)));
  return !(perSide >= SUBDIVISIONS_MIN) ? SUBDIVISIONS_MIN  // NaN too
         : perSide > SUBDIVISIONS_MAX  ? SUBDIVISIONS_MAX
                                       : static_cast<int>(perSide);
}

}  // namespace


int ImportTextureSamples(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                         const aiVector3D& c) {
  const int n = subdivisions(texture, a, b, c);
  return n * n;
}

Vector3f ImportTextureMean(const ImportTexture& texture, const aiVector3D& a, const aiVector3D& b,
                           const aiVector3D& c) {
  const double ab[2] = {static_cast<double>(b.x) - a.x, static_cast<double>(b.y) - a.y};
  const double ac[2] = {static_cast<double>(c.x) - a.x, static_cast<double>(c.y) - a.y};
  const int n = subdivisions(texture, a, b, c);
  Weights byB[2], byC[2];  // [0]: upright parts' centres, (i + 1/3)/n; [1]: inverted, (i + 2/3)/n
  for (int i = 0; i < n; ++i) {
    const double weights[2] = {(i + 1.0 / 3) / n, (i + 2.0 / 3) / n};
    for (int k = 0; k < 2; ++k) {
      byB[k].u[i] = weights[k] * ab[0];
      byB[k].v[i] = weights[k] * ab[1];
      byC[k].u[i] = weights[k] * ac[0];
      byC[k].v[i] = weights[k] * ac[1];
    }
  }
  const double au = a.x, av = a.y;
  // Every sample's coordinate is a corner's plus parts of the two sides, so below 2^51 where
  // these add up to less than 2^50 (false for infinities and NaNs).
  const bool isSmall = std::fabs(au) + std::fabs(ab[0]) + std::fabs(ac[0]) < 0x1p50 &&
                       std::fabs(av) + std::fabs(ab[1]) + std::fabs(ac[1]) < 0x1p50;
  const Vector3f sum = isSmall ? sampleSumOf<true>(texture, au, av, byB, byC, n)
                               : sampleSumOf<false>(texture, au, av, byB, byC, n);
  return sum * (1.0 / (n * n));
}
