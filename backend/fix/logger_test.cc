/*
 * Checks log output as whole records and errors by their text and timeout state. Most logger tests
 * collect records through LogCapture and cut off the timestamp prefix before comparing. The
 * threaded test instead points the logger at a pipe, collects the bytes on a second thread and
 * splits them into lines once all writers are done. A formatter specialised between the two
 * namespace blocks lets one test log from inside another log call.
 */
#include "fix/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "fix/error.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

TEST(Logger, PrefixAndLineFeedRules) {
  testing::LogCapture cap;
  logText("formatted");       // line feed added
  logText("already\n");       // none added
  logLine("line");            // always one added
  logLine("ends\n");          // so this one leaves an empty line after it
  logLine("");                // the prefix alone
  logText("\nstarts");        // prefix alone, then the text on the next line
  logf("[FIX] {} {:03d} {:.5f}", "x", 7, 1.1);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 7u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& r : recs) EXPECT_TRUE(std::regex_search(r, prefix)) << r;
  // The prefix is 20 characters: a 10-character date, a space, an 8-character time and a space.
  auto body = [&](size_t i) { return recs[i].substr(20); };
  EXPECT_EQ(body(0), "formatted\n");
  EXPECT_EQ(body(1), "already\n");
  EXPECT_EQ(body(2), "line\n");
  EXPECT_EQ(body(3), "ends\n\n");
  EXPECT_EQ(body(4), "\n");
  EXPECT_EQ(body(5), "\nstarts\n");
  EXPECT_EQ(body(6), "[FIX] x 007 1.10000\n");
}

// A value whose formatting logs a line of its own.
struct LogsWhenFormatted {};

}  // namespace
}  // namespace fix

template <>
struct fmt::formatter<fix::LogsWhenFormatted> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const fix::LogsWhenFormatted&, Ctx& ctx) const {
    // Runs while the outer logf() is still formatting its arguments, so this record comes out
    // before the outer one.
    fix::logf("inner {}", 1);
    return fmt::formatter<std::string_view>::format("value", ctx);
  }
};

namespace fix {
namespace {

TEST(Logger, AValueThatLogsWhileBeingFormattedLeavesBothLinesWhole) {
  testing::LogCapture cap;
  logf("outer {} end", LogsWhenFormatted{});
  logf("after");
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].substr(20), "inner 1\n");
  EXPECT_EQ(recs[1].substr(20), "outer value end\n");
  EXPECT_EQ(recs[2].substr(20), "after\n");
}

TEST(Logger, LinesOfManyThreadsNeverInterleaveOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int previous = setLogFd(fds[1]);
  constexpr int kThreads = 4, kLines = 200;
  std::thread drain;
  std::string all;
  // Must read while the writers run: 800 lines of 324 bytes are 259200 bytes, and once a pipe is
  // full its writers block, so the joins below would hang.
  drain = std::thread([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, size_t(n));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(300, char('a' + t));
      for (int i = 0; i < kLines; ++i) logf("T{} {}", t, payload);
    });
  }
  for (auto& th : threads) th.join();
  // The logger leaves the pipe before its write end closes; that close gives the drain thread end
  // of file, without which its join would wait forever.
  setLogFd(previous);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  size_t lines = 0, start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(start + 20, end - start - 20);
    // "T0 " takes 3 characters and the payload 300; the payload letter therefore starts at index
    // 3.
    ASSERT_EQ(line.size(), 303u) << line;
    const char c = line[3];
    EXPECT_EQ(line.find_first_not_of(c, 3), std::string::npos) << "interleaved: " << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

TEST(Error, WrapsTextAndKeepsTheTimeoutBit) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(Error::Wrap(ok, "outer: {}").ok());

  Error t = Error::Timeout("read tcp a->b: i/o timeout");
  Error w = Error::Wrap(t, "failed to read logon response: {}");
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(w.isTimeout());
  EXPECT_EQ(w.message(), "failed to read logon response: read tcp a->b: i/o timeout");

  Error plain = Error::Format("session not found: {}", "X");
  EXPECT_FALSE(plain.isTimeout());
  EXPECT_EQ(fmt::format("[{}]", plain), "[session not found: X]");
}

}  // namespace
}  // namespace fix
