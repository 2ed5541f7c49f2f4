// Helpers shared by the tests: scratch directories, files, in-memory model streams, running the
// built program, and SHA-256 for golden renders.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "image/image.h"
#include "model/model_reader.h"

// A new empty directory under the system's temporary directory, removed by nobody (tests are
// short-lived and the names are unique).
std::string TestTemporaryDirectory();

void TestWriteFile(const std::string& path, const std::string& content);
std::string TestReadFile(const std::string& path);
bool TestFileExists(const std::string& path);
std::vector<std::string> TestListDirectory(const std::string& directory);

// A new empty file open for binary reading and writing, removed when closed (std::tmpfile where
// that works). nullptr when none can be made.
std::FILE* TestOpenScratch();

// Everything ImageWrite hands to a stream for the image and divider.
std::string TestImageBytes(const Image& image, double divider);

// A read-only stream over the given bytes, for the model readers. Close it with std::fclose.
std::FILE* TestOpenText(const std::string& text);

struct TestRunResult {
  int status;          // the exit status, or -1 when the program did not end normally
  std::string output;  // everything it wrote to standard output
  std::string errors;  // everything it wrote to standard error
  int signal = 0;      // the signal that ended it, or 0
};

// Runs the built penumbrax with the given arguments (each quoted for the shell) from the given
// working directory ("" for the current one).
TestRunResult TestRunPenumbrax(const std::vector<std::string>& arguments,
                               const std::string& workingDirectory = "");

// Runs a program (words[0]) with its arguments, each quoted for the shell, from the given
// working directory ("" for the current one).
TestRunResult TestRunCommand(const std::vector<std::string>& words,
                             const std::string& workingDirectory = "");

// The path of the built program.
std::string TestPenumbraxPath();

// Lower-case hexadecimal SHA-256 of the bytes.
std::string TestSha256(const std::string& bytes);

// A bundled scene's text (scenes/sceneName) with its iteration count and image size replaced,
// so that a full-size scene renders in a moment.
std::string TestResizedScene(const std::string& sceneName, int iterations, int width, int height);

// Renders a model text in a scratch directory with the given options before the model path
// (options may hold "-hdri") and returns the bytes of the image file it leaves, or "" with a
// test failure when the run fails or saves nothing.
std::string TestRenderBytes(const std::string& model, const std::vector<std::string>& options);

// The options a help text lists (the first word of each line that starts with blanks and a
// hyphen) that the manual page docs/man/<page> does not name; the page writes "-" as "\-".
std::vector<std::string> TestOptionsMissingFromManPage(const std::string& help,
                                                       const std::string& page);
