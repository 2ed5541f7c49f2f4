// The progress line on standard error, shown while it is a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_process.h"
#include "support/test_program.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// ---- progress on standard error

// Everything the terminal holds until every writer has closed it (reads then fail).
std::string drained(int descriptor) {
  std::string text;
  char chunk[4096];
  for (;;) {
    pollfd ready{descriptor, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) break;
    const ssize_t got = read(descriptor, chunk, sizeof(chunk));
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// Whether a line reads "iteration: n of 40", then, but for the first, ", " a rate such as
// "1.32 M samples/s" and ", " a time such as "0:41 left" or, for the last, "done in 0:05",
// perhaps followed by the blanks that cover a longer line before it.
bool isProgressLine(std::string line, bool isLast) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const std::string head = "iteration: ";
  const std::string total = " of 40";
  const std::string rateEnd = " samples/s, ";
  if (line.rfind(head, 0) != 0) return false;
  const size_t digitsEnd = line.find_first_not_of("0123456789", head.size());
  if (digitsEnd == head.size() || digitsEnd == std::string::npos ||
      line.compare(digitsEnd, total.size(), total) != 0) {
    return false;
  }
  const std::string rest = line.substr(digitsEnd + total.size());
  if (rest.empty()) return !isLast;
  const size_t rateAt = rest.find(rateEnd);
  if (rest.rfind(", ", 0) != 0 || rateAt == std::string::npos) return false;
  std::string rate = rest.substr(2, rateAt - 2);
  const std::string unit = rate.size() > 2 ? rate.substr(rate.size() - 2) : "";
  if (unit == " k" || unit == " M") rate.resize(rate.size() - 2);
  const std::string time = rest.substr(rateAt + rateEnd.size());
  const std::string clock = isLast ? (time.rfind("done in ", 0) == 0 ? time.substr(8) : "")
                                   : (time.size() > 5 && time.substr(time.size() - 5) == " left"
                                          ? time.substr(0, time.size() - 5)
                                          : "");
  return !rate.empty() && rate.find_first_not_of("0123456789.") == std::string::npos &&
         !clock.empty() && clock.find_first_not_of("0123456789:") == std::string::npos;
}

// A pseudo-terminal of the given width (0: one that does not say) as the launch's standard
// error; gives its other end, from which the test reads what was shown, or -1.
int openTerminal(Launch& launch, unsigned short columns) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (columns > 0 && ioctl(terminal, TIOCSWINSZ, &size) != 0) return -1;
  launch.standardError = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  return launch.standardError >= 0 ? terminal : -1;
}

// What the terminal was shown, as the lines that each began with a carriage return; empty when
// it does not begin with one.
std::vector<std::string> shownLines(int terminal) {
  const std::string shown = drained(terminal);
  std::vector<std::string> lines;
  if (shown.empty() || shown[0] != '\r') return lines;
  for (size_t at = 0; at < shown.size();) {
    const size_t next = shown.find('\r', at + 1);
    lines.push_back(shown.substr(at + 1, (next == std::string::npos ? shown.size() : next) - at - 1));
    at = next == std::string::npos ? shown.size() : next;
  }
  return lines;
}

// On a terminal: one line per update, each from a carriage return, the last with the time it
// took; standard output exactly as without it. Otherwise nothing at all.
TEST(ProgressOnTerminal, StandardErrorShowsTotalRateAndTimeLeftOnlyOnATerminal) {
  for (const std::vector<std::string>& plan : TEST_PLANS) for (const bool isTerminal : {true, false}) {
    SCOPED_TRACE(::testing::PrintToString(plan) + (isTerminal ? " on a terminal" : " to a pipe"));
    const std::string directory = TestScratchWithModel(TestLitText(40, 30, 20));
    Launch launch = TestLaunchIn(directory);
    const int terminal = isTerminal ? openTerminal(launch, 0) : -1;
    if (isTerminal) {
      ASSERT_GE(terminal, 0);
    }
    Child child = TestSpawn(TestJoined(plan, {"model.txt"}), launch);
    if (isTerminal) close(launch.standardError);
    const TestRunResult result = TestFinish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(40) + "\nfinished\n");
    if (!isTerminal) {
      EXPECT_EQ(result.errors, "");
      continue;
    }
    const std::vector<std::string> lines = shownLines(terminal);
    close(terminal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "iteration: 1 of 40");
    EXPECT_EQ(lines.back().rfind("iteration: 40 of 40, ", 0), 0u) << lines.back();
    EXPECT_TRUE(isProgressLine(lines.back(), true)) << lines.back();
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(isProgressLine(lines[i], false)) << lines[i];
    }
    // "iteration: 10" would run into what the line for 9 left: the line for 10 covers it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("iteration: 10 of 40", 0) == 0;
    }));
  }
}

// A narrow terminal: every line, with the blanks that cover a longer one, leaves the last column
// free, so none wraps and scrolls; what does not fit is left out, the rate first.
TEST(ProgressOnTerminal, LinesKeepWithinANarrowTerminal) {
  const struct {
    unsigned short columns;
    std::string last;  // the end of the last line
  } cases[] = {{40, "iteration: 40 of 40, done in 0:0"}, {20, "iteration: 40 of 40"},
               {12, "iteration: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    const std::string directory = TestScratchWithModel(TestLitText(40, 30, 20));
    Launch launch = TestLaunchIn(directory);
    const int terminal = openTerminal(launch, c.columns);
    ASSERT_GE(terminal, 0);
    Child child = TestSpawn({"--threads", "1", "model.txt"}, launch);
    close(launch.standardError);
    const TestRunResult result = TestFinish(child);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, TestBanner() + TestProgressLines(40) + "\nfinished\n");
    const std::vector<std::string> lines = shownLines(terminal);
    close(terminal);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_LT(line.size(), c.columns) << line;
    EXPECT_EQ(lines.back().substr(0, c.last.size()), c.last);
  }
}

}  // namespace

#endif  // _WIN32
