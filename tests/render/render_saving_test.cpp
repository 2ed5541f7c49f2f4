// The built program's saves where the output is not a plain new file: closed directories,
// failed writes, pipes, devices and links of other users.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_process.h"
#include "support/test_program.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

Launch unprivilegedIn(const std::string& directory) {
  Launch launch = TestLaunchIn(directory);
  launch.isUnprivileged = true;
  return launch;
}

// Whether a read-only directory binds the program: always for an ordinary user; for root only when
// the program can be run as nobody, who must be able to reach it and a world-readable scratch file.
bool canRunUnderDirectoryPermissions() {
  if (geteuid() != 0) return true;
  const std::string directory = TestScratchWithModel(TestBlackText(0));
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(directory + "/model.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
  Launch launch;
  launch.workingDirectory = directory;
  launch.isUnprivileged = true;
  const TestRunResult result = TestRun({"model.txt"}, launch);
  return result.status == 0 && result.output == TestBanner() + "\nfinished\n";
}

TEST(RenderSaving, ReadOnlyDirectoryFailsAfterTheFirstPass) {
  if (!canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "running as root and the program cannot be run as user " << TEST_NOBODY;
  }
  const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
  fs::permissions(directory + "/model.txt", fs::perms::owner_read | fs::perms::group_read |
                                                fs::perms::others_read);
  fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                 fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
  fs::permissions(directory, fs::perms::owner_all);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1) + TestFailureLine("file error"));
  EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
}

// Where no new file can go beside the output, a writable output is written in place, as an
// open-and-truncate would; one that is not writable is left as it is.
TEST(RenderSaving, ReadOnlyDirectoryWithAWritableOutputIsWrittenInPlace) {
  if (!canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "running as root and the program cannot be run as user " << TEST_NOBODY;
  }
  for (const bool isOutputWritable : {true, false}) {
    SCOPED_TRACE(isOutputWritable ? "writable output" : "read-only output");
    const std::string directory = TestScratchWithModel(TestLitText(2, 8, 6));
    const std::string output = directory + "/model.txt.ppm";
    TestWriteFile(output, "old");
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(directory + "/model.txt", readable);
    fs::permissions(output, isOutputWritable ? readable | writable : readable);
    fs::permissions(directory, readable | fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec);
    const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
    fs::permissions(directory, fs::perms::owner_all);
    EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    if (isOutputWritable) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.output, TestBanner() + TestProgressLines(2) + "\nfinished\n");
      EXPECT_EQ(TestReadFile(output).size(), TestPpmHeader(8, 6).size() + 8 * 6 * 3);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1) + TestFailureLine("file error"));
      EXPECT_EQ(result.errors, "penumbrax: cannot create 'model.txt.ppm': Permission denied\n");
      EXPECT_EQ(TestReadFile(output), "old");
    }
  }
}

TEST(RenderSaving, OutputPathThatIsADirectoryIsLeftAlone) {
  const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
  fs::create_directory(directory + "/model.txt.ppm");
  TestWriteFile(directory + "/model.txt.ppm/inside", "kept");
  const TestRunResult result = TestRunPenumbrax({"model.txt"}, directory);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1) + TestFailureLine("file error"));
  EXPECT_EQ(result.errors, "penumbrax: cannot create 'model.txt.ppm': Is a directory\n");
  EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm/inside"}));
  EXPECT_EQ(TestReadFile(directory + "/model.txt.ppm/inside"), "kept");
}

// A --output the first save could not create is refused before the first pass, with the
// failure that save would give; beside the model the first save says so, as ever (above).
TEST(RenderSaving, AnOutputTheFirstSaveCouldNotCreateIsRefusedBeforeThePass) {
  const std::string longName = std::string(252, 'n') + ".ppm";  // 256 bytes, one past the limit
  const struct {
    const char* name;
    std::string output;
    const char* reason;
  } cases[] = {
      {"a missing directory", "missing/out.ppm", "No such file or directory"},
      {"a file as its directory", "model.txt/out.ppm", "Not a directory"},
      {"a name past the limit", longName, "File name too long"},
      {"a directory", "sub.ppm", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestScratchWithModel(TestLitText(2, 8, 6));
    fs::create_directory(directory + "/sub.ppm");
    const TestRunResult result =
        TestRunPenumbrax({"--output", c.output, "model.txt"}, directory);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, TestBanner() + TestFailureLine("file error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot create '" + c.output + "': " + c.reason + "\n");
    EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
  }
  // Nothing to render, nothing to save: no complaint.
  const std::string directory = TestScratchWithModel(TestBlackText(0));
  const TestRunResult result =
      TestRunPenumbrax({"--output", "missing/out.ppm", "model.txt"}, directory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, TestBanner() + "\nfinished\n");
}

TEST(RenderSaving, FailedWriteKeepsWhatTheOutputHeldBefore) {
  constexpr long LIMIT = 1000;  // cuts the save short within its pixel bytes
  for (const bool hasEarlierSave : {false, true}) {
    SCOPED_TRACE(hasEarlierSave ? "after an earlier run's save" : "before any save");
    const std::string directory = TestScratchWithModel(TestLitText(2, 40, 30));
    std::string earlier;
    if (hasEarlierSave) {
      ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
      earlier = TestReadFile(directory + "/model.txt.ppm");
      ASSERT_EQ(earlier.size(), TestPpmHeader(40, 30).size() + 40 * 30 * 3);
      ASSERT_GT(earlier.size(), static_cast<size_t>(LIMIT));
    }
    const TestRunResult result = TestRun({"model.txt"}, TestFileSizeLimitedIn(directory, LIMIT));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1) + TestFailureLine("I/O write error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot write 'model.txt.ppm': File too large\n");
    if (hasEarlierSave) {
      EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
      EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == earlier) << "the earlier save changed";
    } else {
      EXPECT_EQ(TestFilesBelow(directory), std::vector<std::string>{"model.txt"});
    }
  }
}

// Outputs that are not files. A link to /dev/stdout takes the saves on whatever standard output
// is, a pipe or the shell's file, without renaming over that file or making one named after it;
// a named pipe nobody reads is passed over, with one note, and the run goes on.
TEST(RenderSaving, StandardOutputAndNamedPipesAsOutputs) {
  const std::string image = TestPpmHeader(8, 6);
  // A link to /dev/stdout leads nowhere from here: the names alone.
  const auto namesIn = [](const std::string& directory) {
    std::vector<std::string> names = TestListDirectory(directory);
    std::sort(names.begin(), names.end());
    return names;
  };
  // The text the program writes, with every saved image taken out of it.
  const auto withoutImages = [&](std::string text, int& images) {
    images = 0;
    for (size_t at; (at = text.find(image)) != std::string::npos; ++images) {
      text.erase(at, image.size() + 8 * 6 * 3);
    }
    return text;
  };
  {
    SCOPED_TRACE("standard output a pipe");
    const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
    fs::create_symlink("/dev/stdout", directory + "/so.ppm");
    const TestRunResult result =
        TestRunPenumbrax({"--threads", "1", "--output", "so.ppm", "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    int images = 0;
    EXPECT_EQ(withoutImages(result.output, images), TestBanner() + TestProgressLines(3) + "\nfinished\n");
    EXPECT_EQ(images, 3);
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"model.txt", "so.ppm"}));
  }
  {
    SCOPED_TRACE("standard output a file");
    const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
    fs::create_symlink("/dev/stdout", directory + "/so.ppm");
    const TestRunResult result = TestRunCommand(
        {"/bin/sh", "-c", "exec \"$0\" --threads 1 --output so.ppm model.txt >file.out",
         TestPenumbraxPath()},
        directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(fs::is_symlink(directory + "/so.ppm"));
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"file.out", "model.txt", "so.ppm"}));
    // Each save truncates the shell's file and writes from its start; the progress text goes on
    // at standard output's own place in it.
    EXPECT_EQ(TestReadFile(directory + "/file.out").rfind(image, 0), 0u);
  }
  {
    SCOPED_TRACE("a named pipe nobody reads");
    const std::string directory = TestScratchWithModel(TestLitText(3, 8, 6));
    ASSERT_EQ(mkfifo((directory + "/pipe.ppm").c_str(), 0600), 0);
    const TestRunResult result =
        TestRunPenumbrax({"--output", "pipe.ppm", "model.txt"}, directory);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(3) + "\nfinished\n");
    EXPECT_EQ(result.errors, "penumbrax: nobody reads 'pipe.ppm' (a named pipe), so its saves are "
                             "skipped until someone does\n");
    EXPECT_TRUE(fs::is_fifo(directory + "/pipe.ppm"));
    EXPECT_EQ(namesIn(directory), (std::vector<std::string>{"model.txt", "pipe.ppm"}));
  }
}

// Links in a sticky directory, such as /tmp, are followed only when they belong to the caller or
// to the directory's owner: nobody can plant one there that turns a save onto another's file.
TEST(RenderSaving, LinksOfOtherUsersInStickyDirectoriesAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links away";
  constexpr uid_t OTHER = 4242;
  struct Case {
    const char* name;
    uid_t linkOwner;
    uid_t directoryOwner;
    bool isOutputGiven;  // --output, else the output beside the model (a link planted there)
    bool isFollowed;
  };
  const std::vector<Case> cases = {
      {"another's link as --output", OTHER, 0, true, false},
      {"another's link beside the model", OTHER, 0, false, false},
      {"the caller's own link", 0, 0, true, true},
      {"the directory owner's link", OTHER, OTHER, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = TestScratchWithModel(TestLitText(2, 8, 6));
    const std::string sticky = directory + "/sticky";
    const std::string closed = directory + "/closed";
    fs::create_directory(sticky);
    fs::create_directory(closed);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(sticky.c_str(), c.directoryOwner, c.directoryOwner), 0);
    ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
    TestWriteFile(closed + "/secret", "secret");
    ASSERT_EQ(chmod((closed + "/secret").c_str(), 0600), 0);
    if (!c.isOutputGiven) TestWriteFile(sticky + "/model.txt", TestLitText(2, 8, 6));
    const std::string link = c.isOutputGiven ? "sticky/out.ppm" : "sticky/model.txt.ppm";
    fs::create_symlink("../closed/secret", directory + "/" + link);
    ASSERT_EQ(lchown((directory + "/" + link).c_str(), c.linkOwner, c.linkOwner), 0);
    const std::vector<std::string> arguments =
        c.isOutputGiven ? std::vector<std::string>{"--output", link, "model.txt"}
                        : std::vector<std::string>{"sticky/model.txt"};
    const TestRunResult result = TestRunPenumbrax(arguments, directory);
    EXPECT_TRUE(fs::is_symlink(directory + "/" + link));
    if (c.isFollowed) {
      EXPECT_EQ(result.status, 0) << result.errors;
      EXPECT_EQ(TestReadFile(closed + "/secret").rfind(TestPpmHeader(8, 6), 0), 0u);
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, TestBanner() + (c.isOutputGiven ? "" : TestProgressLines(1)) +
                                 TestFailureLine("file error"));
    EXPECT_EQ(result.errors, "penumbrax: cannot follow '" + link + "': the link '" + link +
                                 "' belongs to another user (4242) in a sticky directory, so it "
                                 "is not followed\n");
    EXPECT_EQ(TestReadFile(closed + "/secret"), "secret");
    EXPECT_EQ(TestFilesBelow(closed), std::vector<std::string>{"secret"});
  }
}

// Another user's writable output in a sticky directory cannot be renamed over: it is written in
// place, as where the directory takes no new file, and keeps its owner.
TEST(RenderSaving, AnotherUsersWritableOutputInAStickyDirectoryIsWrittenInPlace) {
  if (geteuid() != 0 || !canRunUnderDirectoryPermissions()) {
    GTEST_SKIP() << "needs root, and the program run as user " << TEST_NOBODY;
  }
  constexpr uid_t OTHER = 4242;
  const std::string directory = TestScratchWithModel(TestLitText(2, 8, 6));
  ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
  ASSERT_EQ(chmod((directory + "/model.txt").c_str(), 0644), 0);
  const std::string output = directory + "/model.txt.ppm";
  TestWriteFile(output, "old");
  ASSERT_EQ(chown(output.c_str(), OTHER, OTHER), 0);
  ASSERT_EQ(chmod(output.c_str(), 0666), 0);
  const TestRunResult result = TestRun({"model.txt"}, unprivilegedIn(directory));
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.output, TestBanner() + TestProgressLines(2) + "\nfinished\n");
  EXPECT_EQ(TestReadFile(output).size(), TestPpmHeader(8, 6).size() + 8 * 6 * 3);
  struct stat status {};
  ASSERT_EQ(stat(output.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, OTHER);
  EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
}

// A file-size limit with the signal's default action: the save that passes the limit ends the
// run by SIGXFSZ, and its temporary is gone; the earlier run's image stays.

}  // namespace

#endif  // _WIN32
