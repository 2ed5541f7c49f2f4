#include "driver/options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/about.h"
#include "image/image_exr.h"
#include "image/image_png.h"
#include "platform/machine.h"
#include "scene/spatial_index_leaf_wide.h"

namespace {

constexpr int THREADS_MAX = 1024;
constexpr double TIME_LIMIT_MAX = 1e9;  // seconds, some thirty years

// Reads a whole number of at most max, in decimal or, after "0x", hexadecimal digits; false on
// anything else, an empty text or a value past max included.
bool readWholeNumber(const char* text, uint64_t max, uint64_t& value) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return false;
  value = 0;
  for (; *text != '\0'; ++text) {
    int digit;
    if (*text >= '0' && *text <= '9') {
      digit = *text - '0';
    } else if (base == 16 && *text >= 'a' && *text <= 'f') {
      digit = *text - 'a' + 10;
    } else if (base == 16 && *text >= 'A' && *text <= 'F') {
      digit = *text - 'A' + 10;
    } else {
      return false;
    }
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

// Reads a signed whole number within [INT32_MIN, INT32_MAX]: an optional "-", then as
// readWholeNumber (decimal, or 0x and hexadecimal when isHexAllowed).
bool readInteger(const char* text, bool isHexAllowed, int& value) {
  const bool isNegative = text[0] == '-';
  if (isNegative) ++text;
  if (!isHexAllowed && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return false;
  const uint64_t largest = isNegative ? uint64_t{INT32_MAX} + 1 : uint64_t{INT32_MAX};
  uint64_t magnitude = 0;
  if (!readWholeNumber(text, largest, magnitude)) return false;
  const int64_t signedValue = static_cast<int64_t>(magnitude);
  value = static_cast<int>(isNegative ? -signedValue : signedValue);
  return true;
}

std::string quoted(const char* text) { return std::string("\"") + text + "\""; }

// Each reads its value into the options, or says in problem what is wrong with it.
void applyThreads(const char* value, Options& options) {
  uint64_t threads = 0;
  if (!readWholeNumber(value, THREADS_MAX, threads) || threads == 0) {
    options.problem = "--threads takes a number of threads from 1 to " +
                      std::to_string(THREADS_MAX) + ", not " + quoted(value);
    return;
  }
  options.plan.threads = static_cast<int>(threads);
  options.isThreadsChosen = true;
}

void applySeed(const char* value, Options& options) {
  uint64_t seed = 0;
  if (!readWholeNumber(value, UINT64_MAX, seed)) {
    options.problem = "--seed takes a whole number from 0 to 18446744073709551615 (or 0x and "
                      "hexadecimal digits), not " + quoted(value);
    return;
  }
  options.plan.isSeeded = true;
  options.plan.seed = seed;
}

// Only the seeded mode has a choice: the single stream's order is the exact image.
void applySampler(const char* value, Options& options) {
  if (std::strcmp(value, "random") == 0) {
    options.plan.sampler = SAMPLER_RANDOM;
  } else if (std::strcmp(value, "sobol") == 0) {
    options.plan.sampler = SAMPLER_SOBOL;
  } else {
    options.problem = "--sampler takes random or sobol, not " + quoted(value);
  }
}

// The model's own limit: a negative count renders nothing.
void applyIterations(const char* value, Options& options) {
  int iterations = 0;
  if (!readInteger(value, true, iterations)) {
    options.problem = "--iterations takes a whole number of iterations, not " + quoted(value);
    return;
  }
  options.iterations = iterations < 0 ? 0 : iterations;
}

// WIDTHxHEIGHT in decimal, each limited as the model's size is.
void applySize(const char* value, Options& options) {
  const char* separator = std::strchr(value, 'x');
  int width = 0;
  int height = 0;
  if (separator == nullptr ||
      !readInteger(std::string(value, separator).c_str(), false, width) ||
      !readInteger(separator + 1, false, height)) {
    options.problem = "--size takes a width and a height as WIDTHxHEIGHT (such as 640x480), not " +
                      quoted(value);
    return;
  }
  options.width = ImageLimitedSide(width);
  options.height = ImageLimitedSide(height);
}

// Seconds as decimal digits with an optional fraction: 600, 1.5, .25.
void applyTimeLimit(const char* value, Options& options) {
  bool hasDigit = false;
  bool hasPoint = false;
  bool isWellFormed = value[0] != '\0';
  for (const char* c = value; *c != '\0' && isWellFormed; ++c) {
    if (*c >= '0' && *c <= '9') {
      hasDigit = true;
    } else if (*c == '.' && !hasPoint) {
      hasPoint = true;
    } else {
      isWellFormed = false;
    }
  }
  const double seconds = isWellFormed && hasDigit ? std::strtod(value, nullptr) : -1.0;
  if (!(seconds >= 0.0 && seconds <= TIME_LIMIT_MAX)) {
    options.problem = "--time-limit takes a number of seconds from 0 to 1000000000 (such as 600 "
                      "or 1.5), not " + quoted(value);
    return;
  }
  options.plan.timeLimit = seconds;
}

struct OutputForm {
  const char* extension;  // compared without regard to case
  ImageFormat format;
  bool (*isAvailable)();
  const char* library;  // what the build lacks when it is not available
};

bool always() { return true; }

constexpr OutputForm OUTPUT_FORMS[] = {
    {".ppm", IMAGE_PPM, always, nullptr},
    {".rgbe", IMAGE_RGBE, always, nullptr},
    {".hdr", IMAGE_RGBE, always, nullptr},  // the name other programs give RGBE files
    {".png", IMAGE_PNG, ImagePngIsAvailable, "libpng"},
    {".exr", IMAGE_EXR, ImageExrIsAvailable, "OpenEXR"},
};

bool isUnmapped(ImageFormat format) { return format == IMAGE_RGBE || format == IMAGE_EXR; }

bool hasExtension(const char* path, const char* extension) {
  const size_t length = std::strlen(path);
  const size_t extensionLength = std::strlen(extension);
  if (length < extensionLength) return false;
  const char* tail = path + length - extensionLength;
  for (size_t i = 0; i < extensionLength; ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != extension[i]) return false;
  }
  return true;
}

void applyOutput(const char* value, Options& options) {
  for (const OutputForm& form : OUTPUT_FORMS) {
    if (!hasExtension(value, form.extension)) continue;
    if (!form.isAvailable()) {
      options.problem = std::string("this penumbrax was built without ") + form.library +
                        ", so it cannot write " + quoted(value);
      return;
    }
    options.outputPath = value;
    options.format = form.format;
    return;
  }
  options.problem = "--output takes a file name ending in .ppm, .png, .rgbe, .hdr or .exr, not " +
                    quoted(value);
}

struct OptionRule {
  const char* name;
  void (*apply)(const char* value, Options& options);
  const char* help;  // its lines of the help text's option list
  bool isFlag = false;  // takes no value: apply gets none
};

void applyDenoise(const char*, Options& options) { options.isDenoised = true; }

// The options (all but the flags take a value); an argument list starting with one of them is
// read as options.
constexpr OptionRule RULES[] = {
    {"--output", applyOutput,
     "  --output PATH        save the image to PATH instead of beside the model, in\n"
     "                       the form its extension names: .ppm, .png (8-bit,\n"
     "                       tone-mapped), .rgbe or .hdr (Radiance RGBE), .exr\n"
     "                       (32-bit float OpenEXR); .png and .exr only where the\n"
     "                       program was built with libpng and OpenEXR\n"},
    {"--iterations", applyIterations,
     "  --iterations N       render N iterations instead of the model's count\n"},
    {"--size", applySize,
     "  --size WIDTHxHEIGHT  render at this size instead of the model's (each\n"
     "                       1 to 4000)\n"},
    {"--time-limit", applyTimeLimit,
     "  --time-limit SECONDS stop after the iteration that ends past SECONDS of\n"
     "                       rendering, and save it as the last one\n"},
    {"--threads", applyThreads,
     "  --threads N          render on N threads (default: every hardware thread);\n"
     "                       the image is the same on any number of them\n"},
    {"--seed", applySeed,
     "  --seed N             draw every pixel's every iteration from its own random\n"
     "                       stream, seeded from N (0 to 2^64 - 1): scales to all\n"
     "                       cores and gives the same image on any number of\n"
     "                       threads, but a different estimate from the default\n"
     "                       single stream\n"},
    {"--denoise", applyDenoise,
     "  --denoise            save the mean denoised: filtered, guided by what the\n"
     "                       camera rays hit first (colour, facing, distance) and\n"
     "                       by each pixel's noise\n",
     true},
    {"--sampler", applySampler,
     "  --sampler NAME       with --seed: random (the default) draws every sample\n"
     "                       independently; sobol spreads each pixel's samples\n"
     "                       evenly (scrambled Sobol'), for less noise in as many\n"
     "                       iterations\n"},
};

const OptionRule* ruleFor(const char* argument) {
  for (const OptionRule& rule : RULES) {
    if (std::strcmp(argument, rule.name) == 0) return &rule;
  }
  return nullptr;
}

bool isHelpRequest(const char* argument) {
  return std::strcmp(argument, "-?") == 0 || std::strcmp(argument, "--help") == 0;
}

constexpr const char* VERSION_OPTION = "--version";

// The words that make a list start as options: the options with a value, and --version.
bool isOptionWord(const char* argument) {
  return ruleFor(argument) != nullptr || std::strcmp(argument, VERSION_OPTION) == 0;
}

// What follows the model path is ignored, as it always was, except the options: one of them
// there would be silently lost, and the run would not be the one asked for.
void refuseOptionsAfter(int modelAt, int argumentCount, char** arguments, Options& options) {
  if (!options.problem.empty()) return;  // the first problem is the one said
  for (int at = modelAt + 1; at < argumentCount; ++at) {
    if (!isOptionWord(arguments[at])) continue;
    options.problem = std::string(arguments[at]) + " must come before the model path";
    options.modelPath = nullptr;
    return;
  }
}

// Edit distance with adjacent transpositions counting as one edit, as typing slips go.
size_t editDistance(const std::string& from, const std::string& to) {
  std::vector<std::vector<size_t>> d(from.size() + 1, std::vector<size_t>(to.size() + 1));
  for (size_t i = 0; i <= from.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= to.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= from.size(); ++i) {
    for (size_t j = 1; j <= to.size(); ++j) {
      const size_t substitution = d[i - 1][j - 1] + (from[i - 1] == to[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, substitution});
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[from.size()][to.size()];
}

// Every option a user may write: the table's, then the two that end the run with a text.
std::vector<const char*> optionNames() {
  std::vector<const char*> names;
  for (const OptionRule& rule : RULES) names.push_back(rule.name);
  names.push_back("--help");
  names.push_back(VERSION_OPTION);
  return names;
}

// -hdri chooses the unmapped form of the file beside the model; with --output the extension
// chooses, and a tone-mapped one with -hdri is a contradiction.
void settleFormat(Options& options) {
  if (options.outputPath == nullptr) {
    options.format = options.isHdri ? IMAGE_RGBE : IMAGE_PPM;
  } else if (options.isHdri && !isUnmapped(options.format)) {
    options.problem = "-hdri asks for an unmapped image, but --output " +
                      quoted(options.outputPath) +
                      " names a tone-mapped one (use .rgbe, .hdr or .exr)";
  }
}

void settleSampler(Options& options) {
  if (options.problem.empty() && options.plan.sampler == SAMPLER_SOBOL && !options.plan.isSeeded) {
    options.problem = "--sampler sobol needs --seed N: without a seed the image is the single "
                      "stream's, drawn in its one order";
  }
}

// Nothing chosen yet: every hardware thread, the single stream.
Options defaults() {
  Options options;
  options.plan.threads = std::clamp(MachineHardwareThreads(), 1, THREADS_MAX);
  return options;
}

// The plain form: only the first one or two arguments are looked at.
Options plainArguments(int argumentCount, char** arguments) {
  Options options = defaults();
  // "-hdri" with nothing after it names no model: the help text says what is missing.
  if (argumentCount < 2 || isHelpRequest(arguments[1]) ||
      (std::strcmp(arguments[1], "-hdri") == 0 && argumentCount < 3)) {
    options.isHelp = true;
    return options;
  }
  options.isHdri = std::strcmp(arguments[1], "-hdri") == 0;
  const int modelAt = options.isHdri ? 2 : 1;
  options.modelPath = arguments[modelAt];
  settleFormat(options);
  refuseOptionsAfter(modelAt, argumentCount, arguments, options);
  return options;
}

}  // namespace

std::string OptionsHelp() {
  std::string help = "Options, before the model path:\n";
  for (const OptionRule& rule : RULES) help += rule.help;
  help +=
      "  -hdri                save the unmapped form (RGBE beside the model)\n"
      "  --version            print the version and what this build can do, then end\n"
      "While standard error is a terminal, it shows the progress: iteration n of N,\n"
      "samples per second and the time left.\n";
  return help;
}

Options OptionsParse(int argumentCount, char** arguments) {
  if (argumentCount < 2 || !isOptionWord(arguments[1])) {
    return plainArguments(argumentCount, arguments);
  }
  Options options = defaults();
  for (int at = 1; at < argumentCount; ++at) {
    const char* argument = arguments[at];
    if (isHelpRequest(argument)) {
      options.isHelp = true;
      return options;
    }
    if (std::strcmp(argument, VERSION_OPTION) == 0) {
      options.isVersion = true;
      return options;
    }
    if (std::strcmp(argument, "-hdri") == 0) {
      options.isHdri = true;
      continue;
    }
    if (const OptionRule* rule = ruleFor(argument)) {
      if (rule->isFlag) {
        rule->apply(nullptr, options);
        continue;
      }
      if (at + 1 >= argumentCount) {
        options.problem = std::string(argument) + " needs a value after it";
        return options;
      }
      rule->apply(arguments[++at], options);
      if (!options.problem.empty()) return options;
      continue;
    }
    if (std::strncmp(argument, "--", 2) == 0) {
      options.problem = "unknown option " + quoted(argument) + " (see --help)";
      return options;
    }
    options.modelPath = argument;  // whatever else follows it is ignored, as without options
    settleFormat(options);
    settleSampler(options);
    if (!options.problem.empty()) options.modelPath = nullptr;
    refuseOptionsAfter(at, argumentCount, arguments, options);
    return options;
  }
  options.isHelp = true;  // options but no model: the help text says what is missing
  return options;
}

std::string OptionsNearest(const std::string& word) {
  const char* nearest = nullptr;
  size_t nearestDistance = 0;
  for (const char* name : optionNames()) {
    const size_t distance = editDistance(word, name);
    if (nearest == nullptr || distance < nearestDistance) {
      nearest = name;
      nearestDistance = distance;
    }
  }
  return nearest;
}

std::string OptionsNoteForMissingModel(const char* modelPath) {
  const std::string path = modelPath;
  if (path.size() <= 2 || path.compare(0, 2, "--") != 0) return "";
  std::error_code error;
  if (std::filesystem::status(path, error).type() != std::filesystem::file_type::not_found) {
    return "";
  }
  // A list that starts with -hdri is read the plain way, so an option after it is the model.
  const std::string nearest = OptionsNearest(path);
  if (nearest == path) return path + " is an option: options go before -hdri";
  return path + " is not a known option (the nearest is " + nearest + ")";
}

std::string OptionsVersion() {
  std::string text = std::string(TITLE) + ", " + DATE + "\n" + URL + "\n";
  text += std::string("PNG output (libpng): ") + (ImagePngIsAvailable() ? "yes" : "no") + "\n";
  text += std::string("OpenEXR output: ") + (ImageExrIsAvailable() ? "yes" : "no") + "\n";
  text += "wide leaf kernels (AVX2, four triangles at a time): ";
  if (!SpatialIndexLeafWideBuilt()) {
    text += "not in this build\n";
  } else if (SpatialIndexLeafWide8Available()) {
    text += "built, in use on this processor, eight at a time with AVX-512\n";
  } else if (SpatialIndexLeafWideAvailable()) {
    text += "built, in use on this processor\n";
  } else {
    text += "built, unused: this processor lacks AVX2\n";
  }
  return text;
}
