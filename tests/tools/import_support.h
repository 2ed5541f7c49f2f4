// Helpers for the importer's tests: fixture files, and running the built penumbrax-import.
#pragma once

#include <map>
#include <string>
#include <vector>

using Files = std::map<std::string, std::string>;

// Writes the files into a new directory and returns the path of input there.
std::string writeFixture(const Files& files, const std::string& input);

struct RunResult {
  int status;  // the exit status, or -1 when a signal ended the program
  std::string text;
};

// Runs penumbrax-import; text is its standard error, or its standard output when asked. The
// shell runs prefix first (a ulimit, say).
RunResult runImport(const std::vector<std::string>& arguments, bool standardOutput = false,
                    const std::string& prefix = "");

// The pixels of a binary PPM, row by row from the top, three bytes each; empty when the text
// is not one.
struct Picture {
  int width = 0;
  int height = 0;
  std::string bytes;
};
Picture readPpm(const std::string& text);
