/*
 * Turns the program's arguments into an ImportCommand and supplies the usage text.
 * ImportArgumentsParse walks the arguments once with a Cursor; the helpers that read an option's
 * values advance that same cursor, so the loop resumes at the first argument the option did not
 * take. Values are checked as they are read, and the first bad one ends the parse through fail,
 * which throws ImportFailure. Switches whose effect depends on other switches are only noted in
 * the loop and settled after it, so their order on the command line does not matter. The paths are
 * checked last and only as text: no file is opened here.
 */
#include "import.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "model/model_writer.h"

namespace {

// The format's limits as the texts say them: "1 to 4000", "10 to 160".
const std::string SIZES = "1 to " + std::to_string(IMAGE_SIZE_MAX);
// ModelWriteReal rather than std::to_string, which would print a floating-point bound with six
// decimals.
const std::string ANGLES = ModelWriteReal(VIEW_ANGLE_MIN) + " to " + ModelWriteReal(VIEW_ANGLE_MAX);

}  // namespace

// Built at start-up from SIZES and ANGLES, which must stay defined above it: within one source
// file such strings are initialised in the order they are written. The defaults quoted in the text
// are typed by hand, so a change to one in ImportOptions, or to IMPORT_CANONICAL_SIZE or
// IMPORT_TRIANGLE_BUDGET, has to be repeated here.
const std::string IMPORT_USAGE =
    "usage:\n"
    "  penumbrax-import [options] input.mesh output.txt\n"
    "\n"
    "Converts a mesh that Assimp reads (OBJ with MTL, PLY, STL, glTF 2.0 and more) into a\n"
    "Penumbrax model. Diffuse colours (times the texture and the vertex colours) become\n"
    "reflectivities, emissive colours emitivities.\n"
    "\n"
    "options:\n"
    "  --iterations n          render passes (default 100)\n"
    "  --size WxH              image size in pixels, each " + SIZES + " (default 400x300)\n"
    "  --eye x y z             camera position (default: framing the mesh from the front,\n"
    "                          slightly above)\n"
    "  --direction x y z       viewing direction (default: from the eye toward the mesh)\n"
    "  --angle degrees         horizontal angle of view, " + ANGLES + " (default 45)\n"
    "  --camera file|frame     the file's first camera (glTF, FBX, Collada), or the view\n"
    "                          framing the mesh (the default); without --size the file\n"
    "                          camera's aspect sets the height\n"
    "  --sky r g b             sky emission (default 30 33 36)\n"
    "  --ground r g b          ground reflection, each 0 to 1 (default 0.3 0.3 0.3)\n"
    "  --reflectivity r g b    reflectivity of meshes without a material (default 0.7 0.7 0.7)\n"
    "  --emission-scale s      factor on the materials' emissive colours (default 400)\n"
    "  --ground-plane          add a ground quad just below the mesh, in the ground colour\n"
    "  --light                 add a square area light above the mesh, shining down\n"
    "  --light-emission r g b  emission of that light (default 150 150 150)\n"
    "  --lights file|none      the file's point, spot and area lights as emitting\n"
    "                          triangles, or none of them (the default)\n"
    "  --up AXIS               the mesh's up axis, turned to the renderer's +y: x, y, z, -x, -y,\n"
    "                          -z, or auto (default: the one the format or the file declares)\n"
    "  --scale s               scale the mesh by s > 0 (default: to 2 units across, which\n"
    "                          renders fastest)\n"
    "  --no-mirror-x           keep x as it is; by default x is negated (keeping faces'\n"
    "                          fronts), so that the picture shows right-handed meshes the way\n"
    "                          their own tools do instead of mirrored\n"
    "  --keep-coordinates      the file's coordinates as they are: --up y --scale 1\n"
    "                          --no-mirror-x, unless --up or --scale say otherwise\n"
    "  --texture-detail        cut textured triangles until each covers at most a few texels,\n"
    "                          each taking the texture's colour there (the default)\n"
    "  --smooth                cut and round the faces the file marks smooth (Phong\n"
    "                          tessellation), so that curved surfaces lose their facets\n"
    "                          (the default)\n"
    "  --flat                  the file's triangles as they are, each in its texture's mean\n"
    "                          (--texture-detail or --smooth given too keep those)\n"
    "  --triangle-budget n     the triangles cutting may bring the model to (default 2000000)\n"
    "  --time-limit seconds    for reading the mesh (default 30, and 5 more for each MiB of\n"
    "                          the mesh file)\n"
    "  --memory-limit MiB      for reading the mesh (default: half of the machine's memory)\n"
    "  --help                  this text\n";

namespace {

// The option becomes the failure's subject; it is empty where the complaint is about the paths and
// not about one option.
[[noreturn]] void fail(const std::string& option, const std::string& reason) {
  throw ImportFailure{option, reason};
}

// True only if the whole text is one finite number. std::from_chars takes no leading '+', so one
// is skipped first; it stops at the first character it cannot use, so comparing ptr with last is
// what refuses "1.5m". It also reads "inf" and "nan", which isfinite turns away, and reports 1e999
// as out of range.
bool parsedReal(const std::string& text, double& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const std::from_chars_result result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last && first != last && std::isfinite(value);
}

// As strict as parsedReal about trailing text, but a leading '+' is refused. A number too large
// for int fails instead of wrapping, and a negative one parses, so callers check the range
// themselves.
bool parsedInteger(const std::string& text, int& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  const std::from_chars_result result = std::from_chars(first, last, value);
  return result.ec == std::errc() && result.ptr == last && first != last;
}

// Walks the arguments; each option takes its values from the ones after it.
struct Cursor {
  // Borrowed, not copied: the vector must outlive the cursor and the references valueOf returns.
  const std::vector<std::string>& arguments;
  // Index of the first argument not yet taken.
  size_t next;
};

// Takes the next argument whatever it looks like, so that "--eye -1 0 2" can pass a negative
// number. The price is that an option with its value left out takes the following option as the
// value, and the caller then refuses that text.
const std::string& valueOf(Cursor& cursor, const std::string& option, const char* wanted) {
  if (cursor.next >= cursor.arguments.size()) fail(option, std::string("wants ") + wanted);
  return cursor.arguments[cursor.next++];
}

// isModelValue: the value goes into the model, so it must be finite at single precision too.
double realOf(Cursor& cursor, const std::string& option, const char* wanted, double lower,
              double upper, bool isModelValue = true) {
  const std::string& text = valueOf(cursor, option, wanted);
  double value;
  // Both bounds are inclusive; an option that must exclude its lower bound tests for that after
  // the call.
  if (!parsedReal(text, value) || value < lower || value > upper) {
    fail(option, std::string("wants ") + wanted + ", not '" + text + "'");
  }
  // The renderer reads reals at single precision: a value beyond it would be an infinity there.
  if (isModelValue && !std::isfinite(static_cast<float>(value))) {
    fail(option, "'" + text + "' lies beyond the range of single-precision reals (about 3.4e38)");
  }
  return value;
}

// Reads x, y and z in separate statements because each call moves the cursor on by one, so their
// order is the order on the command line. The bounds hold for each component, and "--eye 1 2
// mesh.obj" fails on "mesh.obj" as the third number.
Vector3f vectorOf(Cursor& cursor, const std::string& option, const char* wanted, double lower,
                  double upper) {
  const double x = realOf(cursor, option, wanted, lower, upper);
  const double y = realOf(cursor, option, wanted, lower, upper);
  const double z = realOf(cursor, option, wanted, lower, upper);
  return {x, y, z};
}

// As a bound it lets every finite double through; values meant for the model still have to pass
// realOf's single-precision test.
constexpr double ANY = std::numeric_limits<double>::max();

}  // namespace

// A repeated option simply overwrites its earlier value, so the last one wins. Asking for help
// does not stop the walk: a bad option beside --help still throws.
ImportCommand ImportArgumentsParse(const std::vector<std::string>& arguments) {
  ImportCommand command;
  ImportOptions& options = command.options;
  std::vector<std::string> paths;
  Cursor cursor{arguments, 0};
  bool optionsEnded = false;
  bool isUpGiven = false;
  bool keepsCoordinates = false;
  bool isFlat = false;
  bool isDetailGiven = false;
  bool isSmoothGiven = false;
  if (arguments.empty()) command.help = true;
  while (cursor.next < arguments.size()) {
    const std::string& argument = arguments[cursor.next++];
    // An empty argument and a lone "-" count as paths. optionsEnded is tested first, so after "--"
    // even "-mesh.obj", or a second "--", is a path.
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      paths.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--help" || argument == "-h" || argument == "-?") {
      command.help = true;
    } else if (argument == "--iterations") {
      const std::string& text = valueOf(cursor, argument, "a whole number of at least 0");
      if (!parsedInteger(text, options.iterations) || options.iterations < 0) {
        fail(argument, "wants a whole number of at least 0, not '" + text + "'");
      }
    } else if (argument == "--size") {
      const std::string wanted = "WxH, each from " + SIZES;
      const std::string& text = valueOf(cursor, argument, wanted.c_str());
      // "400x300" splits at index 3 into "400" and "300"; in "400x300x2" the second part is
      // "300x2", which parsedInteger refuses. The npos test must come first, since npos + 1 wraps
      // to 0 and would read the whole text as the height.
      const size_t x = text.find('x');
      if (x == std::string::npos || !parsedInteger(text.substr(0, x), options.width) ||
          !parsedInteger(text.substr(x + 1), options.height) || options.width < 1 ||
          options.width > IMAGE_SIZE_MAX || options.height < 1 || options.height > IMAGE_SIZE_MAX) {
        fail(argument, std::string("wants ") + wanted + ", not '" + text + "'");
      }
      // Tells a size that was asked for from the default one, even when both are 400x300; without
      // it the file camera's aspect may set the height.
      options.hasSize = true;
    } else if (argument == "--camera") {
      const std::string& text = valueOf(cursor, argument, "'file' or 'frame'");
      if (text != "file" && text != "frame") fail(argument, "wants 'file' or 'frame', not '" + text + "'");
      options.fileCamera = text == "file";
    } else if (argument == "--lights") {
      const std::string& text = valueOf(cursor, argument, "'file' or 'none'");
      if (text != "file" && text != "none") fail(argument, "wants 'file' or 'none', not '" + text + "'");
      options.fileLights = text == "file";
    } else if (argument == "--eye") {
      options.eye = vectorOf(cursor, argument, "three numbers", -ANY, ANY);
      options.hasEye = true;
    } else if (argument == "--direction") {
      options.direction = vectorOf(cursor, argument, "three numbers", -ANY, ANY);
      if (Vector3fIsZero(options.direction)) fail(argument, "must not be the zero vector");
      options.hasDirection = true;
    } else if (argument == "--angle") {
      // The temporary string behind c_str() lives until the end of this full statement, so the
      // pointer is valid throughout the call.
      options.angle = realOf(cursor, argument, ("degrees from " + ANGLES).c_str(), VIEW_ANGLE_MIN,
                             VIEW_ANGLE_MAX);
      options.hasAngle = true;
    } else if (argument == "--sky") {
      options.sky = vectorOf(cursor, argument, "three numbers of at least 0", 0.0, ANY);
    } else if (argument == "--ground") {
      options.ground = vectorOf(cursor, argument, "three numbers from 0 to 1", 0.0, 1.0);
    } else if (argument == "--reflectivity") {
      options.reflectivity = vectorOf(cursor, argument, "three numbers from 0 to 1", 0.0, 1.0);
    } else if (argument == "--emission-scale") {
      options.emissionScale = realOf(cursor, argument, "a number of at least 0", 0.0, ANY);
    } else if (argument == "--ground-plane") {
      options.groundPlane = true;
    } else if (argument == "--light") {
      options.light = true;
    } else if (argument == "--light-emission") {
      options.lightEmission = vectorOf(cursor, argument, "three numbers of at least 0", 0.0, ANY);
    } else if (argument == "--up") {
      const char* wanted = "x, y, z, -x, -y, -z or auto";
      const std::string& axis = valueOf(cursor, argument, wanted);
      const std::pair<const char*, ImportUp> axes[] = {
          {"auto", ImportUp::Declared}, {"x", ImportUp::X},          {"y", ImportUp::Y},
          {"z", ImportUp::Z},           {"+x", ImportUp::X},         {"+y", ImportUp::Y},
          {"+z", ImportUp::Z},          {"-x", ImportUp::NegativeX}, {"-y", ImportUp::NegativeY},
          {"-z", ImportUp::NegativeZ}};
      bool known = false;
      for (const auto& [name, up] : axes) {
        if (axis == name) options.up = up, known = true;
      }
      if (!known) fail(argument, std::string("wants ") + wanted + ", not '" + axis + "'");
      // Set for "auto" too, so "--keep-coordinates --up auto" keeps the declared axis instead of
      // forcing y.
      isUpGiven = true;
    } else if (argument == "--scale") {
      options.scale = realOf(cursor, argument, "a number above 0", 0.0, ANY);
      // realOf's lower bound lets 0 through, hence this separate test.
      if (!(options.scale > 0.0)) fail(argument, "wants a number above 0, not 0");
      options.hasScale = true;
    } else if (argument == "--mirror-x") {
      options.mirrorX = true;  // the default now; kept for the scripts that ask for it
    } else if (argument == "--no-mirror-x") {
      options.mirrorX = false;
    } else if (argument == "--keep-coordinates") {
      keepsCoordinates = true;
    } else if (argument == "--texture-detail") {
      isDetailGiven = true;
    } else if (argument == "--smooth") {
      isSmoothGiven = true;
    } else if (argument == "--flat") {
      isFlat = true;
    } else if (argument == "--triangle-budget") {
      const std::string& text = valueOf(cursor, argument, "a whole number of at least 1");
      const char* last = text.data() + text.size();
      // Parsed here and not by parsedInteger, which fills an int: the budget is 64 bits wide, so
      // 3000000000 is accepted.
      const std::from_chars_result result = std::from_chars(text.data(), last, options.triangleBudget);
      if (result.ec != std::errc() || result.ptr != last || text.empty() ||
          options.triangleBudget < 1) {
        fail(argument, "wants a whole number of at least 1, not '" + text + "'");
      }
    } else if (argument == "--time-limit") {
      // Beyond a century it is no limit at all.
      options.readSeconds = realOf(cursor, argument, "seconds above 0", 0.0, ANY, false);
      // In ImportOptions a 0 means a limit chosen by the file's size, so a typed 0 must not get
      // that far. The same holds for --memory-limit, where 0 stands for half of the memory.
      if (!(options.readSeconds > 0.0)) fail(argument, "wants seconds above 0, not 0");
    } else if (argument == "--memory-limit") {
      const std::string& text = valueOf(cursor, argument, "a whole number of MiB above 0");
      int mebibytes = 0;
      if (!parsedInteger(text, mebibytes) || mebibytes <= 0) {
        fail(argument, "wants a whole number of MiB above 0, not '" + text + "'");
      }
      options.readMebibytes = mebibytes;
    } else {
      fail(argument, "unknown option (try --help)");
    }
  }
  // Waits for the end of the loop to know whether --up or --scale was given anywhere. "--scale 3
  // --keep-coordinates" thus yields up y, scale 3 and no mirroring, while a --mirror-x beside it
  // is overridden.
  if (keepsCoordinates) {
    options.mirrorX = false;
    if (!isUpGiven) options.up = ImportUp::Y;
    // hasScale has to be set along with the scale, or the mesh would still be resized to
    // IMPORT_CANONICAL_SIZE.
    if (!options.hasScale) options.scale = 1.0, options.hasScale = true;
  }
  // Both are on unless --flat is given, and naming one brings back that one alone: "--flat
  // --smooth" rounds the mesh but leaves textured triangles uncut, in either order.
  options.textureDetail = isDetailGiven || !isFlat;
  options.smooth = isSmoothGiven || !isFlat;
  // Comes before the path checks so that --help, or an empty command line, needs no paths; both
  // paths are then left empty.
  if (command.help) return command;
  if (paths.size() != 2) {
    fail("", "wants an input mesh and an output model (try --help)");
  }
  if (paths[0].empty() || paths[1].empty()) {
    fail("", std::string("wants the name of ") + (paths[0].empty() ? "an input mesh" : "an output model") +
                 ", not an empty one");
  }
  command.inputPath = paths[0];
  command.outputPath = paths[1];
  return command;
}
