#include "fix/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "fix/error.h"
#include "fix/event_queue.h"
#include "fix/session/engine.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

TEST(Logger, PrefixAndLineFeedRules) {
  testing::LogCapture cap;
  logText("formatted");  // line feed added
  logText("already\n");  // none added
  logLine("line");       // always one added
  logLine("ends\n");     // so this one leaves an empty line after it
  logLine("");           // the prefix alone
  logText("\nstarts");   // prefix alone, then the text on the next line
  logf("[FIX] {} {:03d} {:.5f}", "x", 7, 1.1);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 7u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& r : recs) EXPECT_TRUE(std::regex_search(r, prefix)) << r;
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
  setLogFd(previous);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  size_t lines = 0, start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = all.substr(start + 20, end - start - 20);
    ASSERT_EQ(line.size(), 303u) << line;
    const char c = line[3];
    EXPECT_EQ(line.find_first_not_of(c, 3), std::string::npos) << "interleaved: " << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
}

// Sends the log to a fresh file for the test's duration; the file's content
// is read back after the previous descriptor is restored (which writes
// every queued line first).
class LogFile {
 public:
  LogFile() {
    char path[] = "/tmp/logger_test.XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    previous_ = setLogFd(fd_);
  }
  ~LogFile() {
    restore();
    ::unlink(path_.c_str());
  }
  void restore() {
    if (previous_ < 0) return;
    setLogFd(previous_);
    previous_ = -1;
    ::close(fd_);
  }
  // What the file holds now (without restoring anything).
  std::string content() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The records' texts, prefix and line feed taken off.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(content());
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int previous_ = -1;
};

// The writer thread is paused for a scope: only the flush points write.
struct PausedWriter {
  PausedWriter() { detail::pauseLogWriter(true); }
  ~PausedWriter() { detail::pauseLogWriter(false); }
};

TEST(Logger, ALineLoggedBeforeAHandOffPrecedesEveryLineAboutIt) {
  constexpr int kRecords = 20000;
  LogFile file;
  EventQueue<int> queue(64);
  // Every wait is bounded: a consumer that waits in vain gives up and stops
  // the producer's wait for room, so a fault fails the test instead of
  // hanging it.
  std::stop_source gaveUp;
  std::thread consumer([&] {
    for (int i = 0; i < kRecords; ++i) {
      const std::optional<int> v = queue.popFor(std::chrono::seconds(10));
      if (!v) {
        gaveUp.request_stop();
        return;
      }
      logf("took {}", *v);
    }
  });
  for (int i = 0; i < kRecords; ++i) {
    logf("made {}", i);
    if (!queue.push(i, gaveUp.get_token())) break;
  }
  consumer.join();
  file.restore();
  ASSERT_FALSE(gaveUp.stop_requested()) << "the consumer waited in vain for a record";

  // Every "made i" precedes "took i"; each thread's lines keep their order.
  std::vector<int> madeAt(kRecords, -1), tookAt(kRecords, -1);
  int lastMade = -1, lastTook = -1, index = 0;
  for (const std::string& line : file.lines()) {
    int v = 0;
    if (std::sscanf(line.c_str(), "made %d", &v) == 1) {
      ASSERT_EQ(v, lastMade + 1) << line;
      lastMade = v;
      madeAt[size_t(v)] = index;
    } else if (std::sscanf(line.c_str(), "took %d", &v) == 1) {
      ASSERT_EQ(v, lastTook + 1) << line;
      lastTook = v;
      tookAt[size_t(v)] = index;
    }
    ++index;
  }
  ASSERT_EQ(lastMade, kRecords - 1);
  ASSERT_EQ(lastTook, kRecords - 1);
  for (int i = 0; i < kRecords; ++i) ASSERT_LT(madeAt[size_t(i)], tookAt[size_t(i)]) << "record " << i;
}

TEST(Logger, AFullQueueMakesCallersWaitAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const size_t previousLimit = detail::setLogQueueLimit(4096);
  const int previousFd = setLogFd(fds[1]);
  const uint64_t waitsBefore = detail::logStats().waitsForRoom;

  // Nobody reads the pipe yet: once it is full the queue fills, and callers
  // must wait for room.
  constexpr int kThreads = 3, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logf("T{} {} {}", t, i, std::string(80, 'x'));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::logStats().waitsForRoom == waitsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GT(detail::logStats().waitsForRoom, waitsBefore) << "no caller found the queue full";

  std::string all;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, size_t(n));
    }
  });
  for (auto& th : threads) th.join();
  setLogFd(previousFd);
  detail::setLogQueueLimit(previousLimit);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "T%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[size_t(t)]) << "thread " << t << " lost or reordered a line";
    ++next[size_t(t)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[size_t(t)], kLines);
}

TEST(Logger, FlushAndShutdownWriteWhatTheWriterHasNotYet) {
  LogFile file;
  PausedWriter paused;
  logf("queued {}", 1);
  EXPECT_EQ(file.content().find("queued 1"), std::string::npos) << "the writer ran while paused";
  flushLog();
  EXPECT_NE(file.content().find("queued 1"), std::string::npos);

  // A gateway task's last line is out when Shutdown returns.
  char dir[] = "/tmp/logger_test_store.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  {
    GatewayEngine gw(dir, {}, GatewayOptions{});
    std::atomic<bool> logged{false};
    ASSERT_TRUE(gw.spawnTask("test", [&](std::stop_token) {
                    logf("from a task");
                    logged.store(true);
                  }).ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!logged.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(logged.load());
    EXPECT_EQ(file.content().find("from a task"), std::string::npos) << "the writer ran while paused";
    gw.Shutdown();
    EXPECT_NE(file.content().find("from a task"), std::string::npos);
  }
  ::rmdir(dir);
}

// The exit paths run in a child process started afresh (the "threadsafe"
// style re-runs this test's body in a new process), so the logger starts
// there as it does in a program: with its writer thread and handlers.
class LoggerExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The child logs with its writer paused, so only the exit path can write.
void logManyPaused() {
  detail::pauseLogWriter(true);
  for (int i = 0; i < 1000; ++i) logf("line {}", i);
  logLine("last line");
}

TEST_F(LoggerExitTest, EveryQueuedLineIsWrittenOnTheWayOut) {
  EXPECT_EXIT(
      {
        logManyPaused();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "line 999\n.*last line\n");
  EXPECT_EXIT(
      {
        logManyPaused();
        flushLog();  // what a program does before std::_Exit
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(1), "line 999\n.*last line\n");
  EXPECT_EXIT(
      {
        logManyPaused();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "line 999\n.*last line\n");
  EXPECT_EXIT(
      {
        logManyPaused();
        ::raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), "line 999\n.*last line\n");
}

TEST_F(LoggerExitTest, SyncSwitchWritesBeforeTheCallReturns) {
  // SIGKILL gives no chance to write: only a line already written survives.
  EXPECT_EXIT(
      {
        ::setenv("FIX_LOG_SYNC", "true", 1);
        logManyPaused();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "line 999\n.*last line\n");
  EXPECT_EXIT(
      {
        setLogSync(true);
        logManyPaused();
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "last line\n");

  EXPECT_TRUE(logSyncRequested("true"));
  for (const char* v : {"", "TRUE", "1", "true ", "yes"}) EXPECT_FALSE(logSyncRequested(v)) << v;
  EXPECT_FALSE(logSyncRequested(nullptr));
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
