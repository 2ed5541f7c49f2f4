// Reading in a child process: damaged files made here must end in one line and status 1 (or a
// model), never in a crash, a hang or a file left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "import.h"
#include "import_isolated.h"
#include "support/test_process.h"
#include "support/test_support.h"
#include "tools/import_support.h"

namespace {

template <typename T>
void append(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A small binary PLY: six vertices with colours, four triangles.
std::string binaryPly() {
  std::string file =
      "ply\nformat binary_little_endian 1.0\nelement vertex 6\n"
      "property float x\nproperty float y\nproperty float z\n"
      "property uchar red\nproperty uchar green\nproperty uchar blue\n"
      "element face 4\nproperty list uchar int vertex_indices\nend_header\n";
  const float vertices[6][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}};
  for (const auto& v : vertices) {
    for (const float c : v) append(file, c);
    file += "\xc8\x64\x32";
  }
  const int faces[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 1, 4}, {1, 5, 4}};
  for (const auto& f : faces) {
    file += '\3';
    for (const int i : f) append(file, i);
  }
  return file;
}

std::string flipped(std::string bytes, size_t at, int bit) {
  bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
  return bytes;
}

// Nodes nested this deep, each the only child of the one before, with one triangle at the
// bottom: the glTF reader descends them recursively.
std::string nestedGltf(int depth) {
  std::string nodes;
  for (int i = 0; i + 1 < depth; ++i) nodes += "{\"children\": [" + std::to_string(i + 1) + "]},";
  nodes += "{\"mesh\": 0}";
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}], "nodes": [)" +
         nodes + R"(],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
  "buffers": [{"byteLength": 36,
    "uri": "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],
  "bufferViews": [{"buffer": 0, "byteLength": 36}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
                 "min": [0, 0, 0], "max": [1, 1, 0]}]})";
}

// Runs the program on the input; whatever the outcome, it ended by itself, wrote at most one
// line, and left only a complete model or nothing.
RunResult expectOneLineOrAModel(const std::string& input, const std::vector<std::string>& options,
                                const std::string& prefix = "") {
  const std::string output = input + ".txt";
  std::vector<std::string> arguments = options;
  arguments.push_back(input);
  arguments.push_back(output);
  const RunResult result = runImport(arguments, false, prefix);
  EXPECT_TRUE(result.status == 0 || result.status == 1) << input << ": " << result.text;
  if (result.status == 1) {
    EXPECT_EQ(result.text.rfind("penumbrax-import: " + input + ": ", 0), 0u) << result.text;
    EXPECT_EQ(result.text.find('\n'), result.text.size() - 1) << "one line: " << result.text;
    EXPECT_FALSE(TestFileExists(output));
  } else if (result.status == 0) {
    EXPECT_EQ(TestReadFile(output).rfind("#Penumbrax", 0), 0u);
  }
  return result;
}

struct DamagedCase {
  const char* name;
  std::string content;
  const char* input;
  std::vector<std::string> options;
  const char* prefix;
  const char* reason;
};

TEST(ImportIsolated, AReaderThatCrashesHangsOrRunsOutOfMemoryEndsInOneLine) {
  std::vector<DamagedCase> cases = {
      // Assimp's glTF reader overflows an 8 MiB stack, the usual default, on nodes this deep.
      {"DeeplyNestedGltf", nestedGltf(30000), "nested.gltf", {}, "ulimit -s 8192",
       "cannot read the mesh: the reader crashed"},
      // Its PLY reader fails an assertion (abort) on one flipped bit of the header, and reads
      // beyond its memory (segmentation fault) on another.
      {"FlippedPlyAborts", flipped(binaryPly(), 51, 0), "aborts.ply", {}, "",
       "cannot read the mesh: the reader crashed"},
      {"FlippedPlySegfaults", flipped(binaryPly(), 70, 0), "faults.ply", {}, "",
       "cannot read the mesh: the reader crashed"},
      // It loops for ever on a binary file cut short.
      {"TruncatedBinaryPly", binaryPly().substr(0, 200), "cut.ply", {"--time-limit", "1"}, "",
       "cannot read the mesh: the reader did not finish within 1 second"},
      // Two billion vertices announced: the reader asks for more memory than the limit.
      {"HugeVertexCount",
       "ply\nformat binary_little_endian 1.0\nelement vertex 2000000000\nproperty float x\n"
       "property float y\nproperty float z\nelement face 1\n"
       "property list uchar int vertex_indices\nend_header\n",
       "huge.ply", {"--memory-limit", "256"}, "",
       "cannot read the mesh: the reader needed more than the memory limit of 256 MiB"},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.options.size() == 2 && c.options[0] == "--memory-limit") {
      ImportOptions limited;
      limited.readMebibytes = 256;
      if (ImportReadMebibytes(limited) == 0) continue;  // no limit under AddressSanitizer
    }
    const std::string input = writeFixture({{c.input, c.content}}, c.input);
    const RunResult result = expectOneLineOrAModel(input, c.options, c.prefix);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.text.find(c.reason), std::string::npos) << result.text;
  }
}

// Without --time-limit the reader has half a minute and five seconds a mebibyte of the mesh
// file; --time-limit, up to no limit at all, decides alone.
TEST(ImportIsolated, TheTimeLimitGrowsWithTheFileUnlessGiven) {
  const struct {
    const char* given;  // nullptr: none
    uint64_t bytes;
    double seconds;
  } cases[] = {
      {nullptr, 0, 30.0},
      {nullptr, 156, 30.0 + 5.0 * 156 / (1 << 20)},
      {nullptr, 1u << 20, 35.0},
      {nullptr, 100u << 20, 530.0},
      {"2", 100u << 20, 2.0},
      {"1e300", 0, 1e300},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"in.ply", "out.txt"};
    if (c.given != nullptr) arguments.insert(arguments.begin(), {"--time-limit", c.given});
    const ImportOptions options = ImportArgumentsParse(arguments).options;
    EXPECT_EQ(ImportReadSeconds(options, c.bytes), c.seconds) << c.bytes << " bytes";
  }
}

TEST(ImportIsolated, AnInputThatNeverDeliversIsGivenUpAfterTheTimeLimit) {
  // Opening a pipe with no writer waits for ever.
  const std::string directory = TestTemporaryDirectory();
  const std::string input = directory + "/silent.ply";
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  const RunResult result = expectOneLineOrAModel(input, {"--time-limit", "0.5"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.text.find("did not finish within 0.5 seconds"), std::string::npos)
      << result.text;
}

// The live processes whose command line names the text.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read whole: the arguments are separated by NULs. A zombie's is empty, and a process may
    // be gone by now.
    const int file = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;
    std::string arguments;
    char chunk[4096];
    ssize_t got;
    while ((got = read(file, chunk, sizeof chunk)) > 0) arguments.append(chunk, static_cast<size_t>(got));
    close(file);
    if (arguments.find(text) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// Waits, up to seconds, until the processes naming the text number count.
std::vector<pid_t> awaitProcessesNaming(const std::string& text, size_t count, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<pid_t> found = processesNaming(text);
  while (found.size() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    found = processesNaming(text);
  }
  return found;
}

TEST(ImportIsolated, TheReaderEndsWithTheProgramWhenASignalReachesTheProgramAlone) {
  for (const int signalNumber : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    const std::string directory = TestTemporaryDirectory();
    const std::string input = directory + "/silent.ply";  // the reader waits on it for ever
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    Launch launch;
    launch.program = PENUMBRAX_IMPORT_BINARY;
    Child child = TestSpawn({input, directory + "/out.txt"}, launch);
    const bool started = awaitProcessesNaming(input, 2, 20).size() == 2;  // program and reader
    EXPECT_TRUE(started) << "the reader did not start";
    kill(child.pid, signalNumber);
    EXPECT_EQ(TestFinish(child).signal, signalNumber);
    const std::vector<pid_t> left = awaitProcessesNaming(input, 0, 20);
    EXPECT_TRUE(left.empty()) << "the reader outlived the program";
    for (const pid_t stray : left) kill(stray, SIGKILL);
  }
}

TEST(ImportIsolated, TruncatedAndBitFlippedCopiesNeverCrashTheProgram) {
  const std::string original = binaryPly();
  const std::string directory = TestTemporaryDirectory();
  std::vector<std::string> inputs;
  const auto add = [&](const std::string& name, const std::string& content) {
    inputs.push_back(directory + "/" + name + ".ply");
    TestWriteFile(inputs.back(), content);
  };
  for (size_t size = 0; size < original.size(); size += 23) add("cut" + std::to_string(size), original.substr(0, size));
  // One bit in each byte, turning, in the header, letters and digits into others, and in the
  // data, counts and indices into wild ones.
  for (size_t i = 0; i < original.size(); i += 5) {
    add("flip" + std::to_string(i), flipped(original, i, static_cast<int>(i % 8)));
  }
  // In parallel: every hang costs the time limit.
  std::vector<std::future<void>> runs;
  for (const std::string& input : inputs) {
    runs.push_back(std::async(std::launch::async, [input] {
      expectOneLineOrAModel(input, {"--time-limit", "2", "--memory-limit", "1024"});
    }));
    if (runs.size() == 16) {
      for (auto& run : runs) run.get();
      runs.clear();
    }
  }
  for (auto& run : runs) run.get();
}

}  // namespace
