#include "render/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/about.h"
#include "support/test_support.h"

#include "platform/platform_save.h"
#include "support/test_process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <thread>
#endif

namespace {

namespace fs = std::filesystem;

// A 1 × 1 picture of sum (1, 1, 1) saved with divider 1: log-mean luminance 1, bytes 72 72 72.
Image grey() {
  Image image;
  image.width = 1;
  image.height = 1;
  image.pixels = {Vector3f{1.0, 1.0, 1.0}};
  return image;
}

const std::string GREY_PPM = std::string("P6\n# ") + URL + "\n\n1 1\n255\n" + "\x48\x48\x48";

int saveFailure(const Image& image, const std::string& outputPath) {
  FailureContext failure;
  try {
    RenderSave(image, 1.0, outputPath, failure);
  } catch (const Failure& raised) {
    return raised.code;
  }
  return 0;
}

std::vector<std::string> sortedNames(const std::string& directory) {
  std::vector<std::string> names = TestListDirectory(directory);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RenderSave, ReplacesTheWholeOutputAndLeavesNothingElse) {
  const std::string directory = TestTemporaryDirectory();
  const std::string output = directory + "/out.ppm";
  TestWriteFile(output, std::string(10000, 'x'));  // longer than the save
  ASSERT_EQ(saveFailure(grey(), output), 0);
  EXPECT_EQ(TestReadFile(output), GREY_PPM);
  EXPECT_EQ(sortedNames(directory), std::vector<std::string>{"out.ppm"});
}

TEST(RenderSave, FileErrorWhenTheOutputCannotBeCreatedOrReplaced) {
  const std::string directory = TestTemporaryDirectory();
  EXPECT_EQ(saveFailure(grey(), directory + "/missing/out.ppm"), ERROR_FILE);

  fs::create_directory(directory + "/out.ppm");
  EXPECT_EQ(saveFailure(grey(), directory + "/out.ppm"), ERROR_FILE);
  EXPECT_TRUE(fs::is_directory(directory + "/out.ppm"));
  EXPECT_EQ(sortedNames(directory), std::vector<std::string>{"out.ppm"});
}

TEST(RenderSave, TemporaryNamesAreShortUnpredictableAndBesideTheTarget) {
  const std::string directory = TestTemporaryDirectory();
  // The longest name a directory holds, 255 bytes: a temporary named after it would not fit.
  const std::string output = directory + "/" + std::string(251, 'n') + ".ppm";
  std::vector<std::string> names;
  for (int save = 0; save < 2; ++save) {
    PlatformSave opened;
    ASSERT_TRUE(PlatformSaveBegin(output, opened)) << PlatformSaveFailure(opened);
    const std::string name = fs::path(opened.temporaryPath).filename().string();
    EXPECT_EQ(fs::path(opened.temporaryPath).parent_path(), fs::path(directory));
    EXPECT_EQ(name.rfind(PLATFORM_TEMPORARY_PREFIX, 0), 0u) << name;
    EXPECT_LE(name.size(), 32u) << name;
    EXPECT_TRUE(TestFileExists(opened.temporaryPath));
    names.push_back(name);
    PlatformSaveAbandon(opened);
    EXPECT_FALSE(TestFileExists(opened.temporaryPath));
  }
  EXPECT_NE(names[0], names[1]);
  ASSERT_EQ(saveFailure(grey(), output), 0);
  EXPECT_EQ(TestReadFile(output), GREY_PPM);
  EXPECT_EQ(sortedNames(directory).size(), 1u);
}

#ifndef _WIN32

// Whoever can create files beside the output cannot make a save fail or write through a link by
// planting names in advance: here at every name a temporary made of the output path, the process
// id and an attempt number could have.
TEST(RenderSave, NamesPlantedInAdvanceNeitherStopNorRedirectASave) {
  const std::string directory = TestTemporaryDirectory();
  const std::string output = directory + "/out.ppm";
  const std::string victim = directory + "/victim";
  TestWriteFile(victim, "untouched");
  const std::string prefix = output + "." + std::to_string(getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::create_symlink(victim, prefix + std::to_string(attempt) + ".tmp");
  }
  ASSERT_EQ(saveFailure(grey(), output), 0);
  EXPECT_EQ(TestReadFile(output), GREY_PPM);
  EXPECT_EQ(TestReadFile(victim), "untouched");
  EXPECT_EQ(sortedNames(directory).size(), 102u);
}

// A symbolic link as output is followed, as writing in place would: the file it names is
// replaced, with the temporary beside that file, and the link stays a link.
TEST(RenderSave, FollowsSymbolicLinksToTheFileTheyName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its target text
    const char* target;                                      // relative to the scratch directory
    bool targetExists;
  };
  const std::vector<Case> cases = {
      {"relative link into another directory", {{"a/out.ppm", "../b/real.ppm"}}, "b/real.ppm", true},
      {"link to a link", {{"a/out.ppm", "hop"}, {"a/hop", "../b/real.ppm"}}, "b/real.ppm", true},
      {"dangling link", {{"a/out.ppm", "../b/new.ppm"}}, "b/new.ppm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestTemporaryDirectory();
    fs::create_directory(directory + "/a");
    fs::create_directory(directory + "/b");
    if (c.targetExists) TestWriteFile(directory + "/" + c.target, "old");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, directory + "/" + link);
    ASSERT_EQ(saveFailure(grey(), directory + "/a/out.ppm"), 0);
    EXPECT_EQ(TestReadFile(directory + "/" + c.target), GREY_PPM);
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(directory + "/" + link)) << link;
      EXPECT_EQ(fs::read_symlink(directory + "/" + link), target);
    }
    EXPECT_EQ(sortedNames(directory + "/a").size(), c.links.size()) << "a temporary left";
    EXPECT_EQ(sortedNames(directory + "/b").size(), 1u) << "a temporary left";
  }
  const std::string directory = TestTemporaryDirectory();
  fs::create_symlink("loop", directory + "/loop");
  EXPECT_EQ(saveFailure(grey(), directory + "/loop"), ERROR_FILE);
}

// What is not a regular file is written directly, as an in-place write would: a device takes
// the bytes (or refuses them, failing the write), a pipe passes them on.
TEST(RenderSave, WritesDevicesAndPipesDirectly) {
  const std::string directory = TestTemporaryDirectory();
  fs::create_symlink("/dev/null", directory + "/null.ppm");
  EXPECT_EQ(saveFailure(grey(), directory + "/null.ppm"), 0);
  EXPECT_TRUE(fs::is_symlink(directory + "/null.ppm"));
  if (fs::exists("/dev/full")) {
    fs::create_symlink("/dev/full", directory + "/full.ppm");
    EXPECT_EQ(saveFailure(grey(), directory + "/full.ppm"), ERROR_WRITE_IO);
    EXPECT_EQ(saveFailure(grey(), "/dev/full"), ERROR_WRITE_IO);
  }
  // A pipe with a reader takes each save whole; one nobody reads is passed over at once,
  // nothing opened and nothing waited for, and the next save finds the reader that came.
  const std::string fifo = directory + "/pipe.ppm";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(saveFailure(grey(), fifo), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(saveFailure(grey(), fifo), 0);
  EXPECT_EQ(saveFailure(grey(), fifo), 0);
  const std::string errors = testing::internal::GetCapturedStderr();
  std::string received(3 * GREY_PPM.size(), '\0');
  EXPECT_EQ(read(reader, received.data(), received.size()),
            static_cast<ssize_t>(2 * GREY_PPM.size()));
  close(reader);
  received.resize(2 * GREY_PPM.size());
  EXPECT_EQ(received, GREY_PPM + GREY_PPM);
  EXPECT_EQ(errors, "penumbrax: nobody reads '" + fifo +
                        "' (a named pipe), so its saves are skipped until someone does\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(sortedNames(directory).size(), fs::exists("/dev/full") ? 3u : 2u) << "a temporary left";
}

// The replacement keeps the old file's mode and owner; a new file gets the usual mode.
TEST(RenderSave, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  const mode_t mask = umask(022);
  umask(mask);
  for (const mode_t mode : {0600, 0640, 0604, 0664, 0755}) {
    SCOPED_TRACE(std::to_string(mode));
    const std::string output = TestTemporaryDirectory() + "/out.ppm";
    TestWriteFile(output, "old");
    ASSERT_EQ(chmod(output.c_str(), mode), 0);
    ASSERT_EQ(saveFailure(grey(), output), 0);
    struct stat status {};
    ASSERT_EQ(stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_EQ(TestReadFile(output), GREY_PPM);
  }
  const std::string fresh = TestTemporaryDirectory() + "/new.ppm";
  ASSERT_EQ(saveFailure(grey(), fresh), 0);
  struct stat status {};
  ASSERT_EQ(stat(fresh.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666 & ~mask);

  if (geteuid() == 0) {  // only root can give a file away
    const std::string owned = TestTemporaryDirectory() + "/owned.ppm";
    TestWriteFile(owned, "old");
    ASSERT_EQ(chown(owned.c_str(), TEST_NOBODY, TEST_NOBODY), 0);
    ASSERT_EQ(saveFailure(grey(), owned), 0);
    ASSERT_EQ(stat(owned.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, TEST_NOBODY);
    EXPECT_EQ(status.st_gid, TEST_NOBODY);
  }
}

#endif  // _WIN32

}  // namespace
