// Runs that fail while loading: the failure line, the detail on standard error, nothing saved.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/failure.h"
#include "support/test_model.h"
#include "support/test_program.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Each case runs the program on a relative name inside its own directory, so the expected messages
// carry the bare 'model.txt' and no scratch path. Both output streams are compared whole, which
// means an extra line on either one fails the case.
TEST(DriverFailure, LoadingFaultsPrintTheirMessageAndSaveNothing) {
  // Cuts the text right after its first "45", the view angle; the 2 keeps both digits. The text
  // must contain "45", and not earlier than the angle: if find returned npos, adding 2 would wrap
  // to 1 and leave a head of one character.
  const std::string head = TestBlackText(1).substr(0, TestBlackText(1).find("45") + 2);
  struct Case {
    const char* name;
    std::string model;  // empty: model.txt is a directory
    const char* message;
    const char* errors;  // the line on standard error, after "penumbrax: "
  };
  const std::vector<Case> cases = {
      {"wrong magic", TestModel().with(&TestModel::magic, "#penumbrax").text(),
       "unrecognised model format", "'model.txt' does not begin with #Penumbrax"},
      {"ends after the view angle", head, "truncated model file",
       "model.txt:4:17: the file ends right after a real, which needs a line break after it"},
      {"square brackets", head + "\n(0 0 0) (0 0 0)\n[0 0 0] (0 1 0) (1 1 0) (1 1 1) (0 0 0)\n",
       "invalid model syntax", "model.txt:6:1: expected '(' to begin a vector, found '[0'"},
      {"not a number", head + "\n(0 0 0) (0 0 0)\n(0 0 0) (0 1 0) (1 1 0) (1 nan 1) (0 0 0)\n",
       "invalid model syntax", "model.txt:6:28: 'nan' is not a finite real at single precision"},
#ifndef _WIN32
      {"a directory", "", "I/O read error", "cannot read 'model.txt': Is a directory"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestTemporaryDirectory();
    // A directory under the model's name gets past opening and fails on reading, hence "I/O read
    // error" here, where a missing file gives "file error".
    if (c.model.empty()) {
      fs::create_directory(directory + "/model.txt");
    } else {
      TestWriteFile(directory + "/model.txt", c.model);
    }
    const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, TestBanner() + TestFailureLine(c.message));
    EXPECT_EQ(result.errors, std::string("penumbrax: ") + c.errors + "\n");
    // Without --output the image goes beside the model under the model's name plus ".ppm", so this
    // is the path that has to stay absent.
    EXPECT_FALSE(TestFileExists(directory + "/model.txt.ppm"));
  }
}

// A mesh given in place of a model: the failure line is the usual syntax one, and one more line says
// which format it looks like and what converts it.
TEST(DriverFailure, MeshFilesAreRecognisedAndTheImporterNamed) {
  // The smallest binary STL with a triangle in it: an 80-byte header, a little-endian count of 1
  // in four bytes, and one 50-byte triangle, 134 bytes in all. The explicit lengths keep the zero
  // bytes, which would otherwise end the literal. A header of 'x' does not start with "solid", so
  // the text form cannot match.
  std::string binaryStl(80, 'x');
  binaryStl += std::string("\x01\0\0\0", 4) + std::string(50, '\0');
  // The rows with nullptr mark the borders of recognition. "velvet" starts with the v of an OBJ
  // vertex and "solidly" with the solid of a text STL, yet neither is a mesh, and in notes.dae.txt
  // only the last extension counts. Either the content or the name can be enough: scene.json is
  // known by its text, while the scene.gltf holding "not json" is known by its name.
  const struct {
    const char* name;
    std::string content;
    // Carries its own article, as in "an OBJ" or "a PLY", because it is placed unchanged between
    // "looks like " and " mesh".
    const char* format;  // nullptr: no mesh
  } cases[] = {
      {"shape.obj", "# exported\n\nmtllib shape.mtl\nv 0 0 0\nf 1 2 3\n", "an OBJ"},
      {"shape.ply", "ply\nformat ascii 1.0\n", "a PLY"},
      {"shape.stl", "solid shape\nfacet normal 0 0 1\n", "an STL"},
      {"binary.stl", binaryStl, "a binary STL"},
      {"scene.gltf", "{\n  \"asset\": {\"version\": \"2.0\"}\n}\n", "a glTF"},
      {"scene.json", "  {\"scenes\": [], \"asset\": {}}", "a glTF"},
      {"scene.glb", std::string("glTF\x02\0\0\0", 8), "a binary glTF (GLB)"},
      {"notes.txt", "velvet and satin\n", nullptr},
      {"solidly.txt", "solidly written\n", nullptr},
      // Known by the name alone: every mesh format Assimp reads, without regard to case.
      {"duck.dae", "<?xml version=\"1.0\"?>\n<COLLADA>\n", "a Collada"},
      {"truck.FBX", std::string("Kaydara FBX Binary  \0", 21), "an FBX"},
      {"suzanne.blend", "BLENDER-v293", "a Blender"},
      {"box.3ds", std::string("\x4d\x4d\x10\0\0\0", 6), "a 3DS"},
      {"wuson.x", "xof 0302txt 0064\n", "a DirectX (.x)"},
      {"wuson.ac", "AC3Db\n", "an AC3D"},
      {"faerie.md2", "IDP2", "a Quake II (MD2)"},
      {"box.lwo", "FORM", "a LightWave (LWO)"},
      {"model.ms3d", "MS3D000000", "a MilkShape 3D"},
      {"cube.off", "OFF\n8 6 0\n", "an OFF"},
      {"house.ifc", "ISO-10303-21;\n", "an IFC"},
      {"plan.dxf", "0\nSECTION\n", "a DXF"},
      {"scene.gltf", "not json", "a glTF"},
      {"robot.mesh.xml", "<mesh>", "an Ogre XML"},
      {"walk.bvh", "HIERARCHY\n", nullptr},  // motion alone, no mesh
      {"notes.dae.txt", "velvet\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is stored under the case's own name, since for many rows the extension is what
    // decides.
    const std::string directory = TestScratchWithModel(c.content, c.name);
    const TestRunResult result = TestRunPenumbrax({c.name}, directory);
    EXPECT_EQ(result.status, 1);
    // Standard output is the same whether or not a mesh was recognised; the difference shows on
    // standard error alone.
    EXPECT_EQ(result.output, TestBanner() + TestFailureLine("unrecognised model format"));
    const std::string name = std::string("'") + c.name + "'";
    EXPECT_EQ(result.errors,
              c.format != nullptr
                  ? "penumbrax: " + name + " looks like " + c.format +
                        " mesh: penumbrax-import converts meshes into models\n"
                  : "penumbrax: " + name + " does not begin with #Penumbrax\n");
  }
}

// The directory is left without the file, so opening itself fails. The reason after the colon is
// the system's wording for a missing file.
TEST(DriverFailure, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string directory = TestTemporaryDirectory();
  const TestRunResult result = TestRunPenumbrax({"missing.txt"}, directory);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, TestBanner() + TestFailureLine("file error"));
  EXPECT_EQ(result.errors, "penumbrax: cannot open 'missing.txt': No such file or directory\n");
}

// An output that resolves to the model, under any spelling or through any link, is refused
// before anything renders, and the model keeps its bytes.
TEST(DriverFailure, AnOutputThatIsTheModelIsRefusedBeforeRendering) {
  struct Case {
    const char* name;
    const char* model;                                       // its name in the scratch directory
    // The links are made in list order, and a target may not exist yet: out.ppm points to sub/hop
    // before that link is there. A target is relative to the directory holding the link, which is
    // why sub/hop says ../model.txt.
    std::vector<std::pair<std::string, std::string>> links;  // symbolic: name, target text
    const char* hardLink;                                    // nullptr: none
    std::vector<std::string> arguments;
    // The path as given or derived, not as resolved: "./scene.ppm" keeps its "./" in the message.
    const char* output;  // as the program names it on standard error
  };
  const std::vector<Case> cases = {
      {"the model's own name as --output", "scene.ppm", {}, nullptr,
       {"--output", "scene.ppm", "scene.ppm"}, "scene.ppm"},
      {"a ./ spelling of it", "scene.ppm", {}, nullptr,
       {"--output", "./scene.ppm", "scene.ppm"}, "./scene.ppm"},
      {"a ../ spelling of it", "scene.ppm", {}, nullptr,
       {"--output", "sub/../scene.ppm", "scene.ppm"}, "sub/../scene.ppm"},
#ifndef _WIN32
      {"a link to the model", "model.txt", {{"out.ppm", "model.txt"}}, nullptr,
       {"--output", "out.ppm", "model.txt"}, "out.ppm"},
      {"a link to a link to the model", "model.txt",
       {{"out.ppm", "sub/hop"}, {"sub/hop", "../model.txt"}}, nullptr,
       {"--output", "out.ppm", "model.txt"}, "out.ppm"},
      {"the output beside the model a link to it", "model.txt",
       {{"model.txt.ppm", "model.txt"}}, nullptr, {"model.txt"}, "model.txt.ppm"},
      {"the -hdri output beside the model a link to it", "model.txt",
       {{"model.txt.rgbe", "model.txt"}}, nullptr, {"-hdri", "model.txt"}, "model.txt.rgbe"},
      {"the output beside the model a hard link to it", "model.txt", {}, "model.txt.ppm",
       {"model.txt"}, "model.txt.ppm"},
      {"a hard link to it as --output", "model.txt", {}, "sub/copy.hdr",
       {"--output", "sub/copy.hdr", "model.txt"}, "sub/copy.hdr"},
#endif
  };
  const std::string model = TestLitText(2, 8, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestScratchWithModel(model, c.model);
    // Needed by every case that goes through sub: "sub/../scene.ppm" resolves on POSIX systems
    // only if sub exists, and the links placed in it need their parent.
    fs::create_directory(directory + "/sub");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, directory + "/" + link);
    // A hard link has no target to follow, so comparing resolved paths would not reveal that both
    // names are one file.
    if (c.hardLink != nullptr) {
      fs::create_hard_link(directory + "/" + c.model, directory + "/" + c.hardLink);
    }
    // Listed after the links are made and before the run, so the comparison at the end sees only
    // what the program itself added or removed.
    const std::vector<std::string> before = TestFilesBelow(directory);
    const TestRunResult result = TestRunPenumbrax(c.arguments, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, TestBanner() + TestFailureLine("file error"));
    // The model path is the last argument in every row, so back() gives the name the message
    // quotes.
    EXPECT_EQ(result.errors, std::string("penumbrax: cannot save to '") + c.output +
                                 "': it is the model '" + c.arguments.back() +
                                 "' itself, which the image would replace\n");
    // Comparing inside EXPECT_TRUE prints the short note on a mismatch instead of both model
    // texts.
    EXPECT_TRUE(TestReadFile(directory + "/" + c.model) == model) << "the model changed";
    EXPECT_EQ(TestFilesBelow(directory), before);
  }
  // Nothing renders, so nothing would be saved: the run goes on as before.
  const std::string directory = TestScratchWithModel(TestBlackText(0), "scene.ppm");
  // The same clash of names as in the first case, but with success expected: the refusal depends
  // on there being an image to save, not on the paths alone.
  const TestRunResult result = TestRunPenumbrax({"--output", "scene.ppm", "scene.ppm"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, TestBanner() + "\nfinished\n");
}

// Values beyond the format's limits are clamped as before, and each kind is named once on
// standard error; standard output keeps its usual texts.
TEST(DriverFailure, EveryCodeHasItsMessageAndOthersAreUnspecified) {
  // The codes 2 and 129 lie right after known ones, so the lookup must match exactly and not by
  // range. Zero and negative codes get the fallback text too.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "unrecognised model format"},
      {128, "file error"},
      {256, "I/O read error"},
      {257, "truncated model file"},
      {258, "invalid model syntax"},
      {384, "I/O write error"},
      {512, "storage allocation error"},
      {0, "(unspecified error)"},
      {2, "(unspecified error)"},
      {129, "(unspecified error)"},
      {-1, "(unspecified error)"},
  };
  // There is no trace in this loop, so the streamed code tells which row failed.
  for (const auto& [code, message] : cases) EXPECT_EQ(FailureMessage(code), message) << code;
}

}  // namespace
