/*
 * Builds the importer tests' surroundings: fixtures go to disk, the importer runs under a shell
 * that popen starts, and a picture file's text is taken apart into pixels. The pipe carries one of
 * the program's two output streams, and the other is discarded. A run therefore yields one text
 * and one status.
 */
#include "tools/import_support.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

std::string writeFixture(const Files& files, const std::string& input) {
  const std::string directory = TestTemporaryDirectory();
  for (const auto& [name, content] : files) TestWriteFile(directory + "/" + name, content);
  return directory + "/" + input;
}

namespace {

std::string quoted(const std::string& text) {
  std::string result = "'";
  // Single quotes stop the shell from expanding anything, so only a quote itself needs care: it
  // closes, adds an escaped quote and reopens, turning it's into 'it'\''s'.
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace

RunResult runImport(const std::vector<std::string>& arguments, bool standardOutput,
                    const std::string& prefix) {
  std::string command = prefix.empty() ? "" : prefix + "; ";
  command += "exec " + quoted(PENUMBRAX_IMPORT_BINARY);
  for (const std::string& argument : arguments) {
    command += ' ';
    command += quoted(argument);
  }
  // Order matters: standard error must join the pipe before standard output goes to /dev/null, or
  // both would be lost.
  command += standardOutput ? " 2>/dev/null" : " 2>&1 >/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  RunResult result{-1, {}};
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.text.append(chunk, got);
  const int status = pclose(pipe);
  // The shell reports a program that a signal ended as 128 + the signal.
  result.status = WIFEXITED(status) && WEXITSTATUS(status) < 128 ? WEXITSTATUS(status) : -1;
  return result;
}

Picture readPpm(const std::string& text) {
  std::istringstream in(text);
  std::string magic, comment;
  Picture picture;
  int maximum = 0;
  in >> magic;
  if (magic != "P6") return {};
  in >> std::ws;
  if (in.peek() == '#') std::getline(in, comment);
  in >> picture.width >> picture.height >> maximum;
  // Takes exactly one byte after the maximum, because the first pixel may itself look like white
  // space.
  in.get();
  const size_t size = static_cast<size_t>(picture.width) * picture.height * 3;
  picture.bytes = text.substr(static_cast<size_t>(in.tellg()));
  if (!in || maximum != 255 || picture.bytes.size() != size) return {};
  return picture;
}
