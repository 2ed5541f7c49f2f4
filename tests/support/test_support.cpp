/*
 * Gives tests scratch files, runs of the built program and ways to check what it produced. A
 * render passes through TestRenderBytes, which saves the model in a fresh directory, then
 * TestRunPenumbrax, which puts the program's path first, then TestRunCommand, which builds one
 * shell line and collects output, errors and status. Setup failures throw, while unexpected scene
 * headers and render results are recorded as GoogleTest failures and the helper carries on.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#endif

namespace {

#ifdef _WIN32
// cmd.exe changes the drive only when asked to.
constexpr const char* CHANGE_DIRECTORY = "cd /d ";
#else
constexpr const char* CHANGE_DIRECTORY = "cd ";
#endif

// Single quotes stop a POSIX shell from expanding anything between them, but cannot hold a single
// quote. Each one therefore closes the quoting, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'. An empty argument becomes '' and so still counts as a word.
std::string shellQuoted(const std::string& argument) {
#ifdef _WIN32
  return "\"" + argument + "\"";
#else
  std::string quoted = "'";
  for (char c : argument) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
#endif
}

}  // namespace

std::string TestTemporaryDirectory() {
  // Static, so later calls continue one random sequence instead of reseeding.
  static std::mt19937_64 generator{std::random_device{}()};
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("penumbrax-test-" + std::to_string(generator()));
    // create_directory returns false when the directory already exists, so a taken name only costs
    // an attempt. Creating is itself the test, which leaves no gap for another process between a
    // check and the creation. Other errors, such as an unwritable parent, throw at once.
    if (std::filesystem::create_directory(candidate)) return candidate.string();
  }
  throw std::runtime_error("no temporary directory");
}

void TestWriteFile(const std::string& path, const std::string& content) {
  // Binary mode keeps Windows from writing "\n" as "\r\n", so the file holds exactly the given
  // bytes.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // This also catches a failed open, because writing to an unopened stream sets its error state.
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string TestReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  // For an empty file this insertion sets the fail bit on content, but str() still returns "".
  content << file.rdbuf();
  return content.str();
}

bool TestFileExists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> TestListDirectory(const std::string& directory) {
  std::vector<std::string> names;
  // The iteration order is unspecified, so a caller that compares whole lists must sort them
  // first. Subdirectories are listed too, but not their contents.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::FILE* TestOpenScratch() {
#ifdef _WIN32
  // tmpfile() puts its file in the root of the current drive, often not writable, under names
  // that collide between test programs running at once.
  static const std::string directory = TestTemporaryDirectory();
  static int created = 0;
  const std::string path = directory + "\\scratch-" + std::to_string(created++);
  return std::fopen(path.c_str(), "w+bD");  // D: removed when closed
#else
  return std::tmpfile();
#endif
}

std::string TestImageBytes(const Image& image, double divider) {
  std::FILE* file = TestOpenScratch();
  if (file == nullptr) throw std::runtime_error("no temporary file");
  FailureContext failure;
  try {
    ImageWrite(image, divider, file, failure);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  // C requires a reposition or flush between writing and reading the same stream, and reading has
  // to start at the first byte.
  std::rewind(file);
  std::string bytes;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) bytes.append(chunk, got);
  std::fclose(file);
  return bytes;
}

std::FILE* TestOpenText(const std::string& text) {
  // A real file, so that every stream operation (position, push-back) behaves as on disk.
  std::FILE* file = TestOpenScratch();
  if (file == nullptr) throw std::runtime_error("no temporary file");
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    throw std::runtime_error("cannot fill temporary file");
  }
  std::rewind(file);
  return file;
}

std::string TestPenumbraxPath() {
  // Made absolute once, while the current directory is the one the tests started in: on Windows
  // a path such as /build/penumbrax.exe names a different file on every drive.
  static const std::string path = std::filesystem::absolute(PENUMBRAX_BINARY).string();
  return path;
}

// The program's path is absolute, so it still resolves after the shell has changed to
// workingDirectory.
TestRunResult TestRunPenumbrax(const std::vector<std::string>& arguments,
                               const std::string& workingDirectory) {
  std::vector<std::string> words{TestPenumbraxPath()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return TestRunCommand(words, workingDirectory);
}

TestRunResult TestRunCommand(const std::vector<std::string>& words,
                             const std::string& workingDirectory) {
  std::string command;
  if (!workingDirectory.empty()) {
    command += CHANGE_DIRECTORY;
    command += shellQuoted(workingDirectory);
    // With && a failed cd stops the line, so the program never runs in the wrong directory.
    command += " && ";
  }
  for (size_t at = 0; at < words.size(); ++at) {
    if (at > 0) command += ' ';
    command += shellQuoted(words[at]);
  }
  static const std::string errorsDirectory = TestTemporaryDirectory();
  static int runs = 0;
  // popen hands back only one stream, so standard error goes to a file, numbered so that each run
  // has its own.
  const std::string errorsPath = errorsDirectory + "/errors-" + std::to_string(runs++) + ".txt";
  command += " 2>" + shellQuoted(errorsPath);
#ifdef _WIN32
  // cmd.exe /c drops the first and the last quote of a command that begins with one.
  command = "\"" + command + "\"";
#endif
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  TestRunResult result{-1, {}, {}};
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.output.append(chunk, got);
  // pclose waits for the shell, so it comes after reading to the end; closing sooner would break
  // the pipe under a program still writing.
  const int status = pclose(pipe);
#ifdef _WIN32
  result.status = status;
#else
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
#endif
  // The file is absent when the cd failed, since the shell then never reached the redirection;
  // errors stays empty.
  if (std::filesystem::exists(errorsPath)) {
    result.errors = TestReadFile(errorsPath);
    std::filesystem::remove(errorsPath);
  }
#ifdef _WIN32
  // Standard error is a text stream there, as standard output is; read both as text.
  for (size_t at = result.errors.find("\r\n"); at != std::string::npos;
       at = result.errors.find("\r\n", at))
    result.errors.erase(at, 1);
#endif
  return result;
}

// Pads the message to whole 64-byte blocks, then mixes each block into the eight words of h. The
// arithmetic relies on uint32_t wrapping modulo 2^32.
std::string TestSha256(const std::string& bytes) {
  static const uint32_t K[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message = bytes;
  // Taken before padding lengthens the message, and widened before multiplying so that a 32-bit
  // size_t cannot overflow.
  const uint64_t bitLength = static_cast<uint64_t>(bytes.size()) * 8;
  // The marker byte is added even when the length already fits. "abc" takes the marker, 52 zeros
  // and 8 length bytes, 64 in all; 56 bytes leave no room for the length, so they grow to 128, two
  // blocks.
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int i = 7; i >= 0; --i) message += static_cast<char>((bitLength >> (8 * i)) & 0xff);
  // n must stay within 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25.
  const auto rotate = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        // The cast keeps bytes from 0x80 up from being sign-extended over the higher bits. The
        // first byte ends up highest: "abc" and its marker give 0x61626380.
        w[i] = (w[i] << 8) | static_cast<unsigned char>(message[block + 4 * i + j]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
      const uint32_t choose = (e & f) ^ (~e & g);
      const uint32_t t1 = k + s1 + choose + K[i] + w[i];
      const uint32_t s0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + majority;
      // Shifted from the last word to the first, so each takes its neighbour's old value; e must
      // read d before d is replaced.
      k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
  }
  // Each snprintf writes eight digits and a NUL that the next one overwrites; the last NUL lands
  // at index 64.
  char hex[65];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
  return std::string(hex, 64);
}

std::string TestResizedScene(const std::string& sceneName, int iterations, int width, int height) {
  const std::string text =
      TestReadFile(std::string(PENUMBRAX_SOURCE_DIR) + "/scenes/" + sceneName);
  // The header: the magic, the iteration count, the width and the height, as whitespace-separated
  // tokens; everything after them stays as it is.
  std::istringstream tokens(text);
  std::string magic, count, oldWidth, oldHeight;
  tokens >> magic >> count >> oldWidth >> oldHeight;
  EXPECT_EQ(magic, "#Penumbrax") << sceneName;
  EXPECT_FALSE(oldHeight.empty()) << sceneName;
  // This is the offset just past the old height, so the copied rest brings its own leading
  // whitespace and needs no separator.
  const std::streampos rest = tokens.tellg();
  return "#Penumbrax\n\n" + std::to_string(iterations) + "\n\n" + std::to_string(width) + " " +
         std::to_string(height) + text.substr(static_cast<size_t>(rest));
}

std::string TestRenderBytes(const std::string& model, const std::vector<std::string>& options) {
  const std::string directory = TestTemporaryDirectory();
  TestWriteFile(directory + "/model.txt", model);
  std::vector<std::string> arguments = options;
  // The bare name works because the program runs inside directory, and the image is then looked
  // for beside the model.
  arguments.push_back("model.txt");
  const TestRunResult run = TestRunPenumbrax(arguments, directory);
  // EXPECT rather than ASSERT, which cannot be used in a function returning a value; the cleanup
  // below still runs.
  EXPECT_EQ(run.status, 0) << run.output;
  const bool isHdri = std::find(options.begin(), options.end(), "-hdri") != options.end();
  const std::string output = directory + (isHdri ? "/model.txt.rgbe" : "/model.txt.ppm");
  std::string bytes;
  if (TestFileExists(output)) {
    bytes = TestReadFile(output);
  } else {
    ADD_FAILURE() << "no image written: " << output;
  }
  std::filesystem::remove_all(directory);
  return bytes;
}

// For the line "  -hdri, text" the word is "-hdri,", trimmed to "-hdri" and searched for as
// "\-hdri".
std::vector<std::string> TestOptionsMissingFromManPage(const std::string& help,
                                                       const std::string& page) {
  const std::string manual = TestReadFile(std::string(PENUMBRAX_SOURCE_DIR) + "/docs/man/" + page);
  std::vector<std::string> missing;
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(at, end - at);
    // Advanced before the continue below, or a skipped line would be read for ever.
    at = end + 1;
    const size_t start = line.find_first_not_of(' ');
    if (start == 0 || start == std::string::npos || line[start] != '-') continue;
    // When the option ends the line, find gives npos and substr stops at the line's end.
    std::string option = line.substr(start, line.find(' ', start) - start);
    while (!option.empty() && std::strchr(",.;:)", option.back()) != nullptr) option.pop_back();
    std::string troff;
    for (const char c : option) troff += c == '-' ? std::string("\\-") : std::string(1, c);
    if (manual.find(troff) == std::string::npos) missing.push_back(option);
  }
  return missing;
}
