#include "driver/options.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr int THREADS_MAX = 1024;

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

struct OptionRule {
  const char* name;
  void (*apply)(const char* value, Options& options);
  const char* help;  // its lines of the help text's option list
};

// The options that take a value; an argument list starting with one of them is read as options.
constexpr OptionRule RULES[] = {
    {"--threads", applyThreads,
     "  --threads N  render on N threads (default: every hardware thread); the\n"
     "               image is the same on any number of them\n"},
    {"--seed", applySeed,
     "  --seed N     draw every pixel's every iteration from its own random\n"
     "               stream, seeded from N (0 to 2^64 - 1): scales to all cores\n"
     "               and gives the same image on any number of threads, but a\n"
     "               different estimate from the default single stream\n"},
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

// Nothing chosen yet: every hardware thread, the specified stream.
Options defaults() {
  Options options;
  options.plan.threads =
      static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned{THREADS_MAX}));
  return options;
}

// The specified form: only the first one or two arguments are looked at.
Options plainArguments(int argumentCount, char** arguments) {
  Options options = defaults();
  // "-hdri" with nothing after it names no model: the help text says what is missing.
  if (argumentCount < 2 || isHelpRequest(arguments[1]) ||
      (std::strcmp(arguments[1], "-hdri") == 0 && argumentCount < 3)) {
    options.isHelp = true;
    return options;
  }
  options.isHdri = std::strcmp(arguments[1], "-hdri") == 0;
  options.modelPath = options.isHdri ? arguments[2] : arguments[1];
  return options;
}

}  // namespace

std::string OptionsHelp() {
  std::string help = "Options, before the model path:\n";
  for (const OptionRule& rule : RULES) help += rule.help;
  return help;
}

Options OptionsParse(int argumentCount, char** arguments) {
  if (argumentCount < 2 || ruleFor(arguments[1]) == nullptr) {
    return plainArguments(argumentCount, arguments);
  }
  Options options = defaults();
  for (int at = 1; at < argumentCount; ++at) {
    const char* argument = arguments[at];
    if (isHelpRequest(argument)) {
      options.isHelp = true;
      return options;
    }
    if (std::strcmp(argument, "-hdri") == 0) {
      options.isHdri = true;
      continue;
    }
    if (const OptionRule* rule = ruleFor(argument)) {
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
    options.modelPath = argument;  // whatever follows it is ignored, as without options
    return options;
  }
  options.isHelp = true;  // options but no model: the help text says what is missing
  return options;
}
