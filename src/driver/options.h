// The command line. Without options it is `penumbrax [-hdri] modelFilePathName`, read exactly as
// it always was. A list that starts with an option is read as options up to the first other
// argument, which is the model path; -hdri may come among them. What follows the model path is
// ignored, but an option there is refused: it would be lost without a word. Each option is one
// row of a table in options.cpp, so new ones join there.
#pragma once

#include <cstdint>
#include <string>

#include "render/render_plan.h"
#include "image/image.h"

struct Options {
  bool isHelp = false;               // print the help text and end with status 0
  bool isVersion = false;            // print OptionsVersion() and end with status 0
  std::string problem;               // not empty: a bad option, said in one line; end with status 1
  bool isHdri = false;
  const char* modelPath = nullptr;   // an argument; never null unless isHelp or a problem
  const char* outputPath = nullptr;  // --output; null: the model path with ".ppm" or ".rgbe"
  ImageFormat format = IMAGE_PPM;    // from --output's extension, else RGBE with isHdri
  int iterations = -1;               // --iterations, at least 0; -1 keeps the model's
  int width = 0;                     // --size, each 1 to IMAGE_SIZE_MAX; 0 keeps the model's
  int height = 0;
  RenderPlan plan;                   // every hardware thread unless --threads says otherwise
  bool isThreadsChosen = false;      // --threads was given
  bool isDenoised = false;           // --denoise: every save denoised
};

// Reads the arguments (arguments[0] is the program's name).
Options OptionsParse(int argumentCount, char** arguments);

// The option list printed after the help text's example, one entry per option.
std::string OptionsHelp();

// The name of the program's option nearest to word by edit distance (an adjacent transposition
// counts as one edit); the first in the help text's order among equals.
std::string OptionsNearest(const std::string& word);

// For a model path that cannot be opened: when it begins with "--" and names no file, what to
// add to the reason (it is not a known option, and the nearest one is ...); else empty.
std::string OptionsNoteForMissingModel(const char* modelPath);

// The --version text: title, date and home page, then which optional parts this build and
// processor have (PNG and OpenEXR output, the wide leaf kernels), one per line.
std::string OptionsVersion();
