// Texture colours: the mean over a triangle, and two textured meshes, made here, converted and
// rendered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "import.h"
#include "import_texture.h"
#include "support/test_support.h"
#include "tools/import_support.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// A PNG file of the texels, top row first.
std::string png(int width, int height, const std::vector<Rgb>& texels) {
  std::string file;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                                   static_cast<size_t>(size));
      },
      &file, width, height, 3, texels.data(), width * 3);
  return file;
}

std::string base64(const std::string& bytes) {
  static const char* const DIGITS =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    text += DIGITS[group >> 18 & 63];
    text += DIGITS[group >> 12 & 63];
    text += i + 1 < bytes.size() ? DIGITS[group >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? DIGITS[group & 63] : '=';
  }
  return text;
}

template <typename T>
void append(std::string& bytes, std::initializer_list<T> values) {
  for (const T value : values) bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

ImportTexture textureOf(int width, int height, const std::vector<Rgb>& texels,
                        aiTextureMapMode wrap = aiTextureMapMode_Wrap) {
  ImportTexture texture;
  texture.width = width;
  texture.height = height;
  for (const Rgb& texel : texels) texture.texels.insert(texture.texels.end(), {texel.r, texel.g, texel.b});
  texture.wrapU = texture.wrapV = wrap;
  return texture;
}

constexpr Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, YELLOW{255, 255, 0};

struct MeanCase {
  const char* name;
  ImportTexture texture;
  aiVector3D corners[3];
  Vector3f mean;
};

TEST(ImportTextureMean, AveragesTheDecodedTexelsUnderTheTriangle) {
  const std::vector<Rgb> redBlue = {RED, BLUE};  // a row: red at u < 0.5, blue beyond
  const MeanCase cases[] = {
      {"left half only", textureOf(2, 1, redBlue), {{0.1f, 0.1f, 0}, {0.4f, 0.1f, 0}, {0.1f, 0.9f, 0}}, {1, 0, 0}},
      {"right half only", textureOf(2, 1, redBlue), {{0.6f, 0.1f, 0}, {0.9f, 0.1f, 0}, {0.6f, 0.9f, 0}}, {0, 0, 1}},
      {"repeated beyond 1", textureOf(2, 1, redBlue), {{1.1f, 0.1f, 0}, {1.4f, 0.1f, 0}, {1.1f, 0.9f, 0}}, {1, 0, 0}},
      {"repeated below 0", textureOf(2, 1, redBlue), {{-0.4f, 0.1f, 0}, {-0.1f, 0.1f, 0}, {-0.4f, 0.9f, 0}}, {0, 0, 1}},
      {"clamped to the edge", textureOf(2, 1, redBlue, aiTextureMapMode_Clamp), {{1.1f, 0.1f, 0}, {1.4f, 0.1f, 0}, {1.1f, 0.9f, 0}}, {0, 0, 1}},
      {"mirrored", textureOf(2, 1, redBlue, aiTextureMapMode_Mirror), {{1.1f, 0.1f, 0}, {1.4f, 0.1f, 0}, {1.1f, 0.9f, 0}}, {0, 0, 1}},
      // v runs upward, rows downward: the top row is red.
      {"upper half is the top row", textureOf(1, 2, {RED, GREEN}), {{0.1f, 0.6f, 0}, {0.9f, 0.6f, 0}, {0.5f, 0.9f, 0}}, {1, 0, 0}},
      {"lower half is the bottom row", textureOf(1, 2, {RED, GREEN}), {{0.1f, 0.1f, 0}, {0.9f, 0.1f, 0}, {0.5f, 0.4f, 0}}, {0, 1, 0}},
      // sRGB 128 is linear 0.2158605.
      {"decoded from sRGB", textureOf(1, 1, {{128, 0, 255}}), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.2158605, 0, 1}},
      // Three quarters of this triangle's area lie at u < 0.5.
      {"split", textureOf(2, 1, redBlue), {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.75, 0, 0.25}},
      // Coordinates that are not numbers take the first texel; whole numbers, as every
      // coordinate this large is, the left edge.
      {"not numbers", textureOf(2, 1, redBlue), {{NAN, 0.1f, 0}, {NAN, 0.1f, 0}, {NAN, 0.9f, 0}}, {1, 0, 0}},
      {"beyond a 64-bit integer", textureOf(2, 1, redBlue), {{1e19f, 0.1f, 0}, {2e19f, 0.1f, 0}, {1e19f, 0.9f, 0}}, {1, 0, 0}},
      {"mirrored, beyond a 64-bit integer", textureOf(2, 1, redBlue, aiTextureMapMode_Mirror), {{1e19f, 0.1f, 0}, {2e19f, 0.1f, 0}, {1e19f, 0.9f, 0}}, {1, 0, 0}},
  };
  for (const MeanCase& c : cases) {
    const Vector3f mean = ImportTextureMean(c.texture, c.corners[0], c.corners[1], c.corners[2]);
    EXPECT_NEAR(mean.x, c.mean.x, 0.02) << c.name;
    EXPECT_NEAR(mean.y, c.mean.y, 0.02) << c.name;
    EXPECT_NEAR(mean.z, c.mean.z, 0.02) << c.name;
  }
}

// Two squares side by side facing +z, x from -1 to 0 and from 0 to 1, whose texture
// coordinates lie in the left and in the right half of a two-texel texture.
const std::string TEXTURED_OBJ =
    "mtllib squares.mtl\n"
    "v -1 0 0\nv 0 0 0\nv 0 1 0\nv -1 1 0\nv 1 0 0\nv 1 1 0\n"
    "vt 0.05 0.1\nvt 0.45 0.1\nvt 0.45 0.9\nvt 0.05 0.9\n"
    "vt 0.55 0.1\nvt 0.95 0.1\nvt 0.95 0.9\nvt 0.55 0.9\n"
    "usemtl painted\n"
    "f 1/1 2/2 3/3 4/4\n"
    "f 2/5 5/6 6/7 3/8\n";

// The same squares in glTF, with the texture embedded.
std::string texturedGltf(const std::string& image) {
  std::string buffer;
  append<float>(buffer, {-1, 0, 0, 0, 0, 0, 0, 1, 0, -1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  append<float>(buffer, {0.05f, 0.9f, 0.45f, 0.9f, 0.45f, 0.1f, 0.05f, 0.1f,  // glTF's v runs down
                         0.55f, 0.9f, 0.95f, 0.9f, 0.95f, 0.1f, 0.55f, 0.1f});
  append<uint16_t>(buffer, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7});
  return R"({
  "asset": {"version": "2.0"},
  "scene": 0,
  "scenes": [{"nodes": [0]}],
  "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2,
                              "material": 0}]}],
  "materials": [{"name": "painted", "pbrMetallicRoughness": {
      "baseColorFactor": [0.5, 1, 1, 1], "baseColorTexture": {"index": 0}}}],
  "textures": [{"source": 0}],
  "images": [{"uri": "data:image/png;base64,)" +
         base64(image) + R"("}],
  "buffers": [{"byteLength": 184, "uri": "data:application/octet-stream;base64,)" +
         base64(buffer) + R"("}],
  "bufferViews": [{"buffer": 0, "byteLength": 96}, {"buffer": 0, "byteOffset": 96, "byteLength": 64},
                  {"buffer": 0, "byteOffset": 160, "byteLength": 24}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 8, "type": "VEC3", "min": [-1, 0, 0], "max": [1, 1, 0]},
    {"bufferView": 1, "componentType": 5126, "count": 8, "type": "VEC2"},
    {"bufferView": 2, "componentType": 5123, "count": 12, "type": "SCALAR"}]
})";
}

struct TexturedCase {
  const char* name;
  Files files;
  const char* input;
  Vector3f left, right;  // the reflectivities of the squares at -x and at +x in the file
};

// The mean of a 3 × 3 block of pixels around (column, row), rows from the top.
Vector3f blockMean(const Picture& picture, int column, int row) {
  Vector3f sum = ZERO;
  for (int y = row - 1; y <= row + 1; ++y) {
    for (int x = column - 1; x <= column + 1; ++x) {
      const unsigned char* pixel =
          reinterpret_cast<const unsigned char*>(&picture.bytes[(static_cast<size_t>(y) * picture.width + x) * 3]);
      sum = sum + Vector3f{static_cast<double>(pixel[0]), static_cast<double>(pixel[1]), static_cast<double>(pixel[2])};
    }
  }
  return sum * (1.0 / 9);
}

// Which channel stands out: 0 red, 1 green, 2 blue, -1 none by a clear margin.
int dominant(Vector3f colour) {
  const double channels[3] = {colour.x, colour.y, colour.z};
  for (int i = 0; i < 3; ++i) {
    if (channels[i] > 2 * channels[(i + 1) % 3] + 10 && channels[i] > 2 * channels[(i + 2) % 3] + 10) return i;
  }
  return -1;
}

int dominant(Vector3f colour, bool isYellow) {
  if (!isYellow) return dominant(colour);
  return colour.x > 2 * colour.z + 10 && colour.y > 2 * colour.z + 10 ? 3 : -1;
}

TEST(ImportTextured, TrianglesTakeTheTextureUnderThemAndRenderInTheirColoursUnmirrored) {
  const TexturedCase cases[] = {
      {"ObjMtlPng",
       {{"squares.obj", TEXTURED_OBJ},
        {"squares.mtl", "newmtl painted\nKd 0.5 0.5 0.5\nmap_Kd stripes.png\n"},
        {"stripes.png", png(2, 1, {BLUE, YELLOW})}},
       "squares.obj",
       {0, 0, 0.5},
       {0.5, 0.5, 0}},
      {"GltfEmbeddedPng",
       {{"squares.gltf", texturedGltf(png(2, 1, {RED, GREEN}))}},
       "squares.gltf",
       {0.5, 0, 0},
       {0, 1, 0}},
  };
  for (const TexturedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeFixture(c.files, c.input);
    // In the file's own coordinates, the squares keep their sides; the product of the
    // material's colour and the texture is exact for texels of 0 and 255.
    ImportOptions kept;
    kept.up = ImportUp::Y;
    kept.hasScale = true;
    kept.mirrorX = false;
    const ImportModel model = ImportConvert(input, kept);
    ASSERT_EQ(model.triangles.size(), 4u);
    EXPECT_TRUE(model.report.warnings.empty()) << model.report.warnings.front();
    for (const ImportTriangle& triangle : model.triangles) {
      const double x = (triangle.vertices[0].x + triangle.vertices[1].x) + triangle.vertices[2].x;
      const Vector3f expected = x < 0 ? c.left : c.right;
      EXPECT_NEAR(triangle.reflectivity.x, expected.x, 1e-9) << x;
      EXPECT_NEAR(triangle.reflectivity.y, expected.y, 1e-9) << x;
      EXPECT_NEAR(triangle.reflectivity.z, expected.z, 1e-9) << x;
    }

    // Converted by the program with its defaults and rendered, the picture shows the file's -x
    // on the left, as the mesh's own tools show it.
    const std::string output = input + ".txt";
    const RunResult converted = runImport({"--size", "40x30", "--iterations", "4", input, output});
    ASSERT_EQ(converted.status, 0) << converted.text;
    ASSERT_EQ(TestRunPenumbrax({output}).status, 0);
    const Picture picture = readPpm(TestReadFile(output + ".ppm"));
    ASSERT_EQ(picture.width, 40);
    const bool isYellow = c.right.x > 0 && c.right.y > 0;
    const int leftChannel = c.left.x > 0 ? 0 : (c.left.y > 0 ? 1 : 2);
    const int rightChannel = isYellow ? 3 : (c.right.x > 0 ? 0 : (c.right.y > 0 ? 1 : 2));
    EXPECT_EQ(dominant(blockMean(picture, 12, 15), leftChannel == 3), leftChannel);
    EXPECT_EQ(dominant(blockMean(picture, 28, 15), isYellow), rightChannel);
  }
}

}  // namespace

namespace {

// A texture that cannot be read leaves its triangles in the material's colour, with one warning
// each naming the texture and why; the reason of one never passes to the next.
TEST(ImportTextured, UnreadableTexturesAreNamedAndTheirTrianglesKeepTheMaterialsColour) {
  const Files files = {
      {"squares.obj", TEXTURED_OBJ.substr(0, TEXTURED_OBJ.find("f 2/5")) + "usemtl lost\nf 2/5 5/6 6/7 3/8\n"},
      {"squares.mtl",
       "newmtl painted\nKd 0.5 0.5 0.5\nmap_Kd broken.png\n"
       "newmtl lost\nKd 0.25 0.5 1\nmap_Kd nowhere.png\n"},
      {"broken.png", "this is no image"},
  };
  const std::string input = writeFixture(files, "squares.obj");
  ImportOptions kept;
  kept.up = ImportUp::Y;
  kept.hasScale = true;
  kept.mirrorX = false;
  const ImportModel model = ImportConvert(input, kept);
  EXPECT_EQ(model.report.warnings,
            (std::vector<std::string>{
                "cannot read the texture 'broken.png' (unknown image type); its triangles take "
                "the material's colour alone",
                "cannot read the texture 'nowhere.png' (not found); its triangles take the "
                "material's colour alone"}));
  ASSERT_EQ(model.triangles.size(), 4u);
  for (const ImportTriangle& triangle : model.triangles) {
    const double x = (triangle.vertices[0].x + triangle.vertices[1].x) + triangle.vertices[2].x;
    const Vector3f expected = x < 0 ? Vector3f{0.5, 0.5, 0.5} : Vector3f{0.25, 0.5, 1};
    EXPECT_NEAR(triangle.reflectivity.x, expected.x, 1e-7) << x;
    EXPECT_NEAR(triangle.reflectivity.y, expected.y, 1e-7) << x;
    EXPECT_NEAR(triangle.reflectivity.z, expected.z, 1e-7) << x;
  }
}

// The files the mesh was read from beside it, its MTL and its textures (read or not), are never
// replaced by the model, under any name.
TEST(ImportTextured, AnOutputThatIsOneOfTheMeshsOwnFilesIsRefused) {
  const Files files = {
      {"squares.obj", TEXTURED_OBJ},
      {"squares.mtl", "newmtl painted\nKd 0.5 0.5 0.5\nmap_Kd stripes.png\n"},
      {"stripes.png", png(2, 1, {BLUE, YELLOW})},
  };
  const struct {
    const char* output;  // in the fixture's directory
    const char* link;    // nullptr, or the target of a symbolic link made at output
    const char* source;  // the file it would replace
  } cases[] = {
      {"squares.mtl", nullptr, "squares.mtl"},
      {"./stripes.png", nullptr, "stripes.png"},
      {"model.txt", "stripes.png", "stripes.png"},
      {"other.txt", "squares.mtl", "squares.mtl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string input = writeFixture(files, "squares.obj");
    const std::string directory = std::filesystem::path(input).parent_path().string();
    if (c.link != nullptr) std::filesystem::create_symlink(c.link, directory + "/" + c.output);
    const std::string output = directory + "/" + c.output;
    const RunResult result = runImport({input, output});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.text.find("penumbrax-import: " + output + ": is '"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find(std::string(c.source) + "', which the mesh was read from; "
                               "refusing to overwrite it\n"),
              std::string::npos)
        << result.text;
    for (const auto& [name, content] : files) {
      EXPECT_TRUE(TestReadFile(directory + "/" + name) == content) << name << " changed";
    }
    EXPECT_EQ(TestListDirectory(directory).size(), files.size() + (c.link != nullptr ? 1 : 0));
  }
}

}  // namespace

namespace {

// Where a texture named in a mesh is looked for: the name as written, relative to the mesh, its
// file name alone beside the mesh, the same with the case ignored, and an MD2 file's skin.
TEST(ImportTextureFind, LooksBesideTheMeshByNameThenIgnoringCaseAndSaysWhichFileItTook) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // made beside the mesh (directories as "maps/")
    const char* mesh;
    std::string wanted;  // "{other}" stands for a file outside the mesh's directory
    const char* found;   // relative to the mesh's directory; empty: none
    const char* how;     // in the note; empty: no note
  } cases[] = {
      {"relative to the mesh", {"tex.png"}, "m.obj", "tex.png", "tex.png", ""},
      {"in a directory beside it", {"maps/", "maps/tex.png"}, "m.obj", "maps/tex.png", "maps/tex.png", ""},
      {"with backslashes", {"maps/", "maps/tex.png"}, "m.obj", "maps\\tex.png", "maps/tex.png", ""},
      {"absolute, as written", {}, "m.obj", "{other}", "{other}", ""},
      {"a Windows path", {"tex.png"}, "m.obj", "D:\\art\\maps\\tex.png", "tex.png", "(its file name beside the mesh)"},
      {"an absolute path elsewhere", {"tex.png"}, "m.obj", "/nowhere/at/all/tex.png", "tex.png", "(its file name beside the mesh)"},
      {"a directory that is not here", {"tex.png"}, "m.obj", "maps/tex.png", "tex.png", "(its file name beside the mesh)"},
      {"another case", {"test.png"}, "m.obj", "TEST.PNG", "test.png", "(its name with the case of the letters ignored)"},
      {"another case in a directory", {"maps/", "maps/tex.png"}, "m.obj", "Maps/Tex.PNG", "maps/tex.png", "(its name with the case of the letters ignored)"},
      {"another case and another directory", {"tex.png"}, "m.obj", "C:\\Maps\\TEX.png", "tex.png", "(its file name beside the mesh, with the case of the letters ignored)"},
      {"the exact name before another case", {"test.png", "TEST.PNG"}, "m.obj", "TEST.PNG", "TEST.PNG", ""},
      {"missing", {"other.png"}, "m.obj", "tex.png", "", ""},
      {"no lone image for other formats", {"skin.png"}, "m.obj", "tex.png", "", ""},
      {"the MD2 skin named like the mesh", {"faerie2.bmp", "sydney.bmp"}, "faerie.md2", "dummy.pcx", "faerie2.bmp", "(the image beside the MD2 mesh named like it)"},
      {"the only image beside an MD2", {"skin.png", "notes.txt"}, "a.MD2", "", "skin.png", "(the only image beside the MD2 mesh)"},
      {"two images beside an MD2", {"one.png", "two.png"}, "a.md2", "skin.pcx", "", ""},
      {"the MD2 skin as named", {"skin.pcx", "a.png"}, "a.md2", "skin.pcx", "skin.pcx", ""},
  };
  const std::string other = TestTemporaryDirectory() + "/elsewhere.png";
  TestWriteFile(other, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestTemporaryDirectory();
    for (const std::string& file : c.files) {
      if (file.back() == '/') {
        std::filesystem::create_directory(directory + "/" + file);
      } else {
        TestWriteFile(directory + "/" + file, "x");
      }
    }
    const std::string wanted = c.wanted == "{other}" ? other : c.wanted;
    const std::string expected = std::string(c.found) == "{other}" ? other
                                 : *c.found == '\0'                 ? ""
                                                                    : directory + "/" + c.found;
    std::string note = "stale";
    const std::string found = ImportTextureFind(wanted, directory + "/" + c.mesh, note);
    EXPECT_EQ(found, expected);
    if (*c.how == '\0') {
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(note, "the texture '" + wanted + "' is not there as named; using '" + expected +
                          "' " + c.how);
    }
  }
}

// A mesh made on another machine names its texture by that machine's path: the program finds it
// beside the mesh, says so on standard error, and the colours come from it.
TEST(ImportTextured, ATextureNamedByAnotherMachinesPathIsFoundBesideTheMesh) {
  const Files files = {
      {"squares.obj", TEXTURED_OBJ},
      {"squares.mtl", "newmtl painted\nKd 0.5 0.5 0.5\nmap_Kd C:\\Users\\art\\Stripes.PNG\n"},
      {"stripes.png", png(2, 1, {BLUE, YELLOW})},
  };
  const std::string input = writeFixture(files, "squares.obj");
  const std::string directory = std::filesystem::path(input).parent_path().string();
  const RunResult result = runImport({"--size", "40x30", "--iterations", "0", input, input + ".txt"});
  ASSERT_EQ(result.status, 0) << result.text;
  EXPECT_EQ(result.text, "penumbrax-import: " + input +
                             ": the texture 'C:\\Users\\art\\Stripes.PNG' is not there as named; "
                             "using '" + directory + "/stripes.png' (its file name beside the "
                             "mesh, with the case of the letters ignored)\n");
  ImportOptions kept;
  kept.up = ImportUp::Y;
  kept.hasScale = true;
  kept.mirrorX = false;
  const ImportModel model = ImportConvert(input, kept);
  ASSERT_FALSE(model.triangles.empty());
  for (const ImportTriangle& triangle : model.triangles) {
    const double x = (triangle.vertices[0].x + triangle.vertices[1].x) + triangle.vertices[2].x;
    EXPECT_NEAR(triangle.reflectivity.z, x < 0 ? 0.5 : 0.0, 1e-9) << x;
  }
}

}  // namespace

namespace {

// The file's own coordinates: no turn, scale or mirror.
ImportOptions keptCoordinates() {
  ImportOptions kept;
  kept.up = ImportUp::Y;
  kept.hasScale = true;
  kept.mirrorX = false;
  return kept;
}

// A unit square in two triangles, u = x and v = y, under a 4 × 4 texture red at u < 0.5 and
// blue beyond; corners moved off the plane when isBent, so that no cut point is a round number.
std::string squareObj(bool isBent) {
  return std::string("mtllib square.mtl\n") +
         (isBent ? "v 0.1 0.2 0.3\nv 1.3 0.1 0.7\nv 0.9 1.1 0.2\nv 0.05 0.95 0.6\n"
                 : "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n") +
         "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nusemtl painted\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
}

struct Edge {
  Vector3f from, to;
};

// Whether the triangles close up: every edge inside the square is met once in each direction,
// and only the square's own four sides are met once.
bool isWatertight(const std::vector<ImportTriangle>& triangles, size_t sides) {
  std::vector<Edge> edges;
  for (const ImportTriangle& t : triangles) {
    for (int k = 0; k < 3; ++k) edges.push_back({t.vertices[k], t.vertices[(k + 1) % 3]});
  }
  size_t unmatched = 0;
  for (const Edge& e : edges) {
    const bool isMatched = std::any_of(edges.begin(), edges.end(), [&](const Edge& o) {
      return Vector3fIsSame(o.from, e.to) && Vector3fIsSame(o.to, e.from);
    });
    unmatched += !isMatched;
  }
  return unmatched == sides;
}

// Textured triangles are cut into equal parts, each taking the texture under it, keeping their
// fronts and closing up without cracks, as far as the triangle budget allows.
TEST(ImportTextureDetail, TexturedTrianglesAreCutWithinTheBudgetEachPartInItsColour) {
  const struct {
    const char* name;
    bool isBent;
    bool textureDetail;
    int64_t budget;
    int pixels;  // the image's width and height
    size_t triangles;
  } cases[] = {
      // Each triangle covers 8 texels: cut in 2 × 2 parts of 2.
      {"cut", false, true, IMPORT_TRIANGLE_BUDGET, 300, 8},
      {"cut, bent", true, true, IMPORT_TRIANGLE_BUDGET, 300, 8},
      {"within a budget just large enough", false, true, 8, 300, 8},
      {"over the budget: as the file has them", false, true, 7, 300, 2},
      // The square's diagonal spans the image: at 5 × 5 pixels each part still covers more than
      // one, at 2 × 2 a quarter.
      {"parts of a pixel", false, true, IMPORT_TRIANGLE_BUDGET, 5, 8},
      {"parts below a pixel: as the file has them", false, true, IMPORT_TRIANGLE_BUDGET, 2, 2},
      {"flat", false, false, IMPORT_TRIANGLE_BUDGET, 300, 2},
  };
  std::vector<Rgb> halves;
  for (int i = 0; i < 16; ++i) halves.push_back(i % 4 < 2 ? RED : BLUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input =
        writeFixture({{"square.obj", squareObj(c.isBent)},
                      {"square.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd halves.png\n"},
                      {"halves.png", png(4, 4, halves)}},
                     "square.obj");
    ImportOptions kept = keptCoordinates();
    kept.textureDetail = c.textureDetail;
    kept.triangleBudget = c.budget;
    kept.width = kept.height = c.pixels;
    const ImportModel model = ImportConvert(input, kept);
    ASSERT_EQ(model.triangles.size(), c.triangles);
    EXPECT_TRUE(isWatertight(model.triangles, c.triangles == 2 ? 4 : 8));
    const Vector3f fileNormal{0, 0, 1};  // the bent square's faces too lean toward +z
    double area = 0.0;
    for (const ImportTriangle& t : model.triangles) {
      const Vector3f normal =
          Vector3fCross(t.vertices[1] - t.vertices[0], t.vertices[2] - t.vertices[1]);
      EXPECT_GT(Vector3fDot(normal, fileNormal), 0.0);  // front stays front
      area += std::sqrt(Vector3fDot(normal, normal)) * 0.5;
      if (c.isBent || c.triangles == 2) continue;
      // Every part lies within one half of the texture and takes its colour exactly.
      const double u = ((t.vertices[0].x + t.vertices[1].x) + t.vertices[2].x) / 3;
      const Vector3f expected = u < 0.5 ? Vector3f{1, 0, 0} : Vector3f{0, 0, 1};
      EXPECT_EQ(t.reflectivity.x, expected.x) << u;
      EXPECT_EQ(t.reflectivity.z, expected.z) << u;
    }
    if (!c.isBent) {
      EXPECT_NEAR(area, 1.0, 1e-12);
    }
  }
}

// Cut into many parts, the textured triangles' colours are found in blocks shared out among
// the cores: each part still takes the colour under it. 2048 × 1024 texels, left half red and
// right half blue; at 257 × 257 pixels each triangle is cut into 128 × 128 parts of 64 texels
// (at least two pixels each), each sampled 16 × 16 times: enough samples for several threads.
TEST(ImportTextureDetail, ManyPartsEachTakeTheirOwnColour) {
  constexpr int WIDTH = 2048, HEIGHT = 1024;
  std::vector<Rgb> halves;
  for (int i = 0; i < WIDTH * HEIGHT; ++i) halves.push_back(i % WIDTH < WIDTH / 2 ? RED : BLUE);
  const std::string input =
      writeFixture({{"square.obj", squareObj(false)},
                    {"square.mtl", "newmtl painted\nKd 1 1 1\nmap_Kd halves.png\n"},
                    {"halves.png", png(WIDTH, HEIGHT, halves)}},
                   "square.obj");
  ImportOptions kept = keptCoordinates();
  kept.width = kept.height = 257;
  const ImportModel model = ImportConvert(input, kept);
  ASSERT_EQ(model.triangles.size(), size_t{2 * 128 * 128});
  int wrong = 0;
  for (const ImportTriangle& t : model.triangles) {
    const double u = ((t.vertices[0].x + t.vertices[1].x) + t.vertices[2].x) / 3;
    const Vector3f expected = u < 0.5 ? Vector3f{1, 0, 0} : Vector3f{0, 0, 1};
    wrong += t.reflectivity.x != expected.x || t.reflectivity.y != 0.0 ||
             t.reflectivity.z != expected.z;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// An octahedron around the origin, its faces cut in four with the new corners on the unit
// sphere when subdivided, whose vertex normals point away from the centre as a sphere's do (times
// normalSign). Its lower apex lies lowerApex below the centre, its lower half is a mesh of its
// own (a second material) unless oneMesh, and without lower it ends at its equator.
struct Ball {
  bool subdivided = false;
  double normalSign = 1.0;
  double lowerApex = 1.0;
  bool lower = true;
  bool oneMesh = true;
  bool facetNormals = false;  // each face carries its own normal instead (a hard-edged solid)
  // The file's normals turned by this many degrees about y, away from the sphere's, as some
  // readers deliver another surface's normals.
  double normalsTurned = 0.0;
  // A second ball beside it, subdivided where this one is not, as an object of its own.
  bool withNeighbour = false;
  // Under a 64 × 96 texture seen from +z (u, v = x, y, halved and moved to [0, 1]): each face
  // covers 768 texels.
  bool textured = false;
};

// The ball moved along x, its vertices and normals numbered from after those of earlier balls.
std::string ballObj(const Ball& ball, double offset = 0.0, size_t vertices = 0, size_t normals = 0) {
  std::vector<Vector3f> points = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  std::vector<std::array<int, 3>> faces = {{0, 2, 4}, {2, 1, 4}, {1, 2, 5}, {0, 5, 2},
                                           {1, 3, 4}, {3, 0, 4}, {3, 1, 5}, {0, 3, 5}};
  if (ball.subdivided) {
    const auto middle = [&](int a, int b) {
      const Vector3f p = Vector3fUnitized(points[a] + points[b]);
      for (size_t i = 0; i < points.size(); ++i) {
        if (Vector3fIsSame(points[i], p)) return static_cast<int>(i);
      }
      points.push_back(p);
      return static_cast<int>(points.size() - 1);
    };
    std::vector<std::array<int, 3>> cut;
    for (const auto& [a, b, c] : faces) {
      const int ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
      cut.insert(cut.end(), {{a, ab, ca}, {ab, b, bc}, {ca, bc, c}, {ab, bc, ca}});
    }
    faces = cut;
  }
  std::string obj;
  const double turn = ball.normalsTurned * (PI / 180.0), s = ball.normalSign;
  const auto triple = [&obj](const char* kind, Vector3f v) {
    obj += kind;
    for (const double value : {v.x, v.y, v.z}) {
      obj += ' ';
      obj += std::to_string(value);
    }
    obj += '\n';
  };
  for (const Vector3f& p : points) {
    triple("v", {p.x + offset, p.y < 0.0 ? p.y * ball.lowerApex : p.y, p.z});
  }
  for (const Vector3f& p : points) {
    if (!ball.textured) continue;
    obj += "vt ";
    obj += std::to_string(0.5 + 0.5 * p.x);
    obj += ' ';
    obj += std::to_string(0.5 + 0.5 * p.y);
    obj += '\n';
  }
  for (const Vector3f& p : points) {
    triple("vn", Vector3f{std::cos(turn) * p.x + std::sin(turn) * p.z, p.y,
                          std::cos(turn) * p.z - std::sin(turn) * p.x} * s);
  }
  for (const auto& [a, b, c] : faces) triple("vn", (points[a] + points[b]) + points[c]);
  std::string lowerFaces;
  for (size_t i = 0; i < faces.size(); ++i) {
    std::array<int, 3> f = faces[i];
    const Vector3f centre = (points[f[0]] + points[f[1]]) + points[f[2]];
    const Vector3f normal = Vector3fCross(points[f[1]] - points[f[0]], points[f[2]] - points[f[1]]);
    if (Vector3fDot(normal, centre) < 0.0) std::swap(f[1], f[2]);
    std::string line = "f";
    for (const int v : f) {
      line += ' ';
      line += std::to_string(vertices + v + 1);
      line += '/';
      if (ball.textured) line += std::to_string(vertices + v + 1);
      line += '/';
      line += std::to_string(normals + (ball.facetNormals ? points.size() + i + 1 : v + 1));
    }
    line += '\n';
    if (centre.y >= 0.0) {
      obj += line;
    } else if (ball.lower) {
      lowerFaces += line;
    }
  }
  if (!ball.oneMesh) obj.insert(0, "mtllib shape.mtl\nusemtl upper\n"), obj += "usemtl lower\n";
  if (ball.textured) obj.insert(0, "mtllib shape.mtl\nusemtl painted\n");
  obj += lowerFaces;
  if (ball.withNeighbour) {
    Ball neighbour;
    neighbour.subdivided = !ball.subdivided;
    obj += "o neighbour\n" +
           ballObj(neighbour, 3.0, points.size(), points.size() + faces.size());
  }
  return obj;
}

Vector3f unitNormal(const ImportTriangle& t) {
  return Vector3fUnitized(Vector3fCross(t.vertices[1] - t.vertices[0], t.vertices[2] - t.vertices[1]));
}

// The largest turn, in degrees, between a triangle's normal and the direction from the centre
// to its centroid, where a ball's surface faces: the renderer shades by the triangles' own
// normals, so this is what shows of the facets.
double largestTilt(const std::vector<ImportTriangle>& triangles) {
  double largest = 0.0;
  for (const ImportTriangle& t : triangles) {
    const Vector3f centroid = Vector3fUnitized((t.vertices[0] + t.vertices[1]) + t.vertices[2]);
    const double cosine = std::clamp(Vector3fDot(unitNormal(t), centroid), -1.0, 1.0);
    largest = std::max(largest, std::acos(cosine) * (180.0 / PI));
  }
  return largest;
}

// Smoothing rounds faces that share their vertices' normals toward the surface those normals
// describe: without cracks, also between meshes cut alike, with fronts kept, with tangent planes
// that meet across the file's edges (no facets), whichever way the normals point and even where
// the file's normals are another surface's; faces with their own normals, open borders and
// faces smaller than a pixel stay as they are.
TEST(ImportSmooth, FacesSharingNormalsAreRoundedWithoutCracksOrFacets) {
  const struct {
    const char* name;
    Ball shape;
    bool smooth;
    int pixels;  // the image's width and height
    size_t triangles;
    double tiltMax;  // degrees; 0: not a ball
  } cases[] = {
      // The normals turn by 54.7° from the faces': cut into 6 × 6 parts of under 10° each. A
      // fixed shape of 3/4 leaves a tilt of 17.5°, one of a half 23.4°.
      {"shared normals", {}, true, 300, 8 * 36, 16.0},
      {"normals pointing inward", {.normalSign = -1.0}, true, 300, 8 * 36, 16.0},
      {"normals of another surface", {.normalsTurned = 25.0}, true, 300, 8 * 36, 16.0},
      // The lower half's faces turn by 48°, the upper's by 54.7°: both are cut into 6 × 6.
      {"two meshes, one taller", {.lowerApex = 2.0, .oneMesh = false}, true, 300, 8 * 36, 0.0},
      {"open at the equator", {.lower = false}, true, 300, 4 * 36, 0.0},
      // Its texture asks for 14 × 14 parts of 4 texels: each of the 6 × 6 rounded parts is cut
      // again into 3 × 3, and neighbours meet exactly between the rounded parts' points.
      {"textured", {.textured = true}, true, 300, 8 * 324, 18.0},
      // Each ball is cut as it asks: 6 × 6 and 4 × 4 parts.
      {"two balls apart", {.withNeighbour = true}, true, 300, 8 * 36 + 32 * 16, 0.0},
      // The normals turn by up to 35° from the faces': 4 × 4 parts. A fixed shape of 3/4 or of
      // a half leaves 6.2° or 6.3°.
      {"subdivided", {.subdivided = true}, true, 300, 32 * 16, 5.0},
      {"not asked", {}, false, 300, 8, 0.0},
      {"a normal per face", {.facetNormals = true}, true, 300, 8, 0.0},
      // Every face covers less than 6 pixels: parts of a pixel would not show.
      {"faces of a few pixels", {}, true, 3, 8, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = writeFixture(
        {{"shape.obj", ballObj(c.shape)},
         {"shape.mtl", "newmtl upper\nKd 1 1 1\nnewmtl lower\nKd 1 1 1\nnewmtl painted\nKd 1 1 1\n"
                       "map_Kd grey.png\n"},
         {"grey.png", png(64, 96, std::vector<Rgb>(64 * 96, Rgb{128, 128, 128}))}},
        "shape.obj");
    ImportOptions kept = keptCoordinates();
    kept.smooth = c.smooth;
    kept.width = kept.height = c.pixels;
    const ImportModel model = ImportConvert(input, kept);
    ASSERT_EQ(model.triangles.size(), c.triangles);
    if (c.triangles == 8) continue;
    EXPECT_TRUE(isWatertight(model.triangles, c.shape.lower ? 0 : 4 * 6));
    double nearest = 2.0;
    for (const ImportTriangle& t : model.triangles) {
      Vector3f centroid = ((t.vertices[0] + t.vertices[1]) + t.vertices[2]) * (1.0 / 3);
      const Vector3f centre = centroid.x > 1.5 ? Vector3f{3, 0, 0} : ZERO;  // of its ball
      centroid = centroid - centre;
      EXPECT_GT(Vector3fDot(unitNormal(t), centroid), 0.0);  // fronts still face outward
      for (const Vector3f& corner : t.vertices) {
        const Vector3f p = corner - centre;
        const double radius = std::sqrt(Vector3fDot(p, p));
        if (!c.shape.lower && p.y == 0.0) {
          EXPECT_DOUBLE_EQ(std::fabs(p.x) + std::fabs(p.z), 1.0);  // on the flat border
        }
        if (c.shape.lowerApex == 1.0) {
          EXPECT_LE(radius, 1.07);  // a curve as a circle's bulges a little beyond it
        }
        nearest = std::min(nearest, radius);
      }
    }
    if (c.tiltMax > 0.0) {
      // The flat ball comes as near as 1/√3 = 0.577 to its centre; rounded, much less so.
      EXPECT_GT(nearest, 0.95);
      EXPECT_LT(largestTilt(model.triangles), c.tiltMax);
    }
  }
}

}  // namespace
