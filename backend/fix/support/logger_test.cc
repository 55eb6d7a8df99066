#include "fix/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "fix/error.h"
#include "fix/event_queue.h"
#include "fix/session/engine.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

// Records "T<t> <i> <padding>" as the tests below log them.
constexpr size_t kPadding = 90;
void logNumbered(int thread, int i) { logf("T{} {} {}", thread, i, std::string(kPadding, 'x')); }

// Checks a log text made of such records (each behind its date prefix):
// every record whole, each thread's numbers 0, 1, 2 ... without a gap or a
// repeat. Returns how many records of each thread it holds.
std::map<int, int> numberedLines(const std::string& all) {
  std::map<int, int> next;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "the log ends inside a record: " << all.substr(start, 200);
      break;
    }
    const std::string line = all.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1, used = 0;
    if (line.size() < 20 || std::sscanf(line.c_str() + 20, "T%d %d %n", &t, &i, &used) != 2 ||
        line.size() != 20 + size_t(used) + kPadding ||
        line.find_first_not_of('x', 20 + size_t(used)) != std::string::npos) {
      ADD_FAILURE() << "a torn or foreign record: " << line.substr(0, 200);
      continue;
    }
    if (i != next[t]) {
      ADD_FAILURE() << "thread " << t << ": record " << i << " where " << next[t] << " was due";
      return next;
    }
    ++next[t];
  }
  return next;
}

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

// A descriptor handed over in non-blocking mode (some supervisors do that to
// standard error): a batch larger than the pipe's free space waits until the
// reader has made room; no line is lost or cut.
TEST(Logger, ANonBlockingPipeWaitsForTheReaderInsteadOfCuttingTheBatch) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest a pipe can be
  const int previousFd = setLogFd(fds[1]);

  // About 230 KB while nobody reads: the writer meets a full pipe.
  constexpr int kLines = 2000;
  const uint64_t batchesBefore = detail::logStats().batches;
  for (int i = 0; i < kLines; ++i) logNumbered(0, i);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (detail::logStats().batches == batchesBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer has found the pipe full

  std::string all;
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  });
  setLogFd(previousFd);  // writes what is still queued
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  EXPECT_EQ(numberedLines(all)[0], kLines);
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

// ---- The way out under load, in child processes -----------------------------
//
// Each case below starts this test program again with FIX_LOGGER_TEST_CHILD
// naming a scenario. The child runs it before main(), so its logger starts
// as in any program (writer thread, exit and signal handlers), and the
// scenario ends the process. The child logs to its standard error, a pipe of
// the smallest size that the test begins to read only after a while and then
// slowly, so the writer is still busy when the end comes; what the scenario
// has to report goes to its standard output.
namespace child {

constexpr int kThreads = 4;
constexpr int kLines = 1000;  // per thread: about 115 KB each

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void report(const std::string& text) { [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size()); }

// kThreads threads log numbered records. Not `onAndOn`: kLines each, and
// every call has returned when `end` runs. `onAndOn`: they go on logging
// (past kLines, one record a millisecond) until the process ends, and `end`
// runs once each has logged kLines.
[[noreturn]] void threadsThen(bool onAndOn, const std::function<void()>& end) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, onAndOn, &done] {
      for (int i = 0; onAndOn || i < kLines; ++i) {
        logNumbered(t, i);
        if (i + 1 == kLines) done.fetch_add(1);
        if (i >= kLines) sleepMs(1);  // leaves room for the others to catch up
      }
    });
  }
  if (onAndOn) {
    while (done.load() < kThreads) sleepMs(1);
    for (auto& th : threads) th.detach();
  } else {
    for (auto& th : threads) th.join();
  }
  end();
  std::_Exit(98);  // `end` did not end the process
}

// The signalled thread is inside the logger: the main thread runs `body`,
// which takes it there; another thread waits until `isInside` says so, a
// little longer (the main thread is blocked on the full pipe by then),
// reports `queued()`, the number of records whose calls have returned, and
// sends SIGTERM to the main thread. Neither check takes the logger's lock.
[[noreturn]] void signalledInside(const std::function<void()>& body, const std::function<bool()>& isInside,
                                  const std::function<uint64_t()>& queued) {
  const pthread_t target = ::pthread_self();
  std::thread([&] {
    while (!isInside()) sleepMs(1);
    sleepMs(100);
    report(fmt::format("queued {}\n", queued()));
    ::pthread_kill(target, SIGTERM);
  }).detach();
  body();
  sleepMs(10'000);
  std::_Exit(98);
}

void run(std::string_view scenario) {
  if (scenario == "exit") threadsThen(false, [] { std::exit(0); });
  if (scenario == "sigterm") threadsThen(false, [] { ::raise(SIGTERM); });
  if (scenario == "exit-while-logging") threadsThen(true, [] { std::exit(0); });
  if (scenario == "sigterm-while-logging") threadsThen(true, [] { ::kill(::getpid(), SIGTERM); });
  if (scenario == "signal-while-writing-own-batch") {
    // The writer is paused and the queue small: the main thread finds the
    // queue full and writes the batch itself, with the logger's lock
    // released, blocked on the pipe.
    detail::pauseLogWriter(true);
    detail::setLogQueueLimit(16 * 1024);
    std::atomic<uint64_t> records{0};
    signalledInside(
        [&] {
          for (int i = 0;; ++i) {
            logNumbered(0, i);
            records.store(uint64_t(i) + 1);
          }
        },
        [] { return detail::logStats().waitsForRoom > 0; }, [&] { return records.load(); });
  }
  if (scenario == "signal-while-flushing") {
    // flushLog() writes the queue holding the logger's lock, blocked on the pipe.
    std::atomic<bool> flushing{false};
    signalledInside(
        [&] {
          detail::pauseLogWriter(true);
          for (int i = 0; i < kLines; ++i) logNumbered(0, i);
          flushing.store(true);
          flushLog();
        },
        [&] { return flushing.load(); }, [] { return uint64_t(kLines); });
  }
  std::_Exit(97);  // no such scenario
}

const bool kRunsAsChild = [] {
  const char* scenario = std::getenv("FIX_LOGGER_TEST_CHILD");
  if (scenario != nullptr) run(scenario);
  return false;
}();

}  // namespace child

struct ChildEnd {
  int status = 0;      // as waitpid reports it
  std::string log;     // its standard error
  std::string output;  // its standard output
};

// Runs `scenario` in a child (see above); starts reading its standard error
// after 300 ms, then 4 KiB every 5 ms at most (about 800 KB a second).
ChildEnd runChild(const char* scenario) {
  int err[2], out[2];
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(err[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string("FIX_LOGGER_TEST_CHILD=") + scenario);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ::close(out[1]);

  ChildEnd end;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  for (;;) {
    pollfd p{err[0], POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      ADD_FAILURE() << "the child neither ended nor logged for 20 s";
      ::kill(pid, SIGKILL);
    }
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    end.log.append(buf, size_t(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) end.output.append(buf, size_t(n));
  ::close(err[0]);
  ::close(out[0]);
  EXPECT_EQ(::waitpid(pid, &end.status, 0), pid);
  return end;
}

bool killedBy(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Several threads log to a slow pipe, then the process ends by exit() or by
// SIGTERM while the writer is still busy: every record of every thread
// arrives, whole and in order.
TEST(LoggerUnderLoad, ExitAndSigtermWhileTheWriterIsBusyLoseNothing) {
  for (const char* scenario : {"exit", "sigterm"}) {
    SCOPED_TRACE(scenario);
    const ChildEnd end = runChild(scenario);
    if (std::string_view(scenario) == "exit") {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    } else {
      EXPECT_TRUE(killedBy(end.status, SIGTERM)) << end.status;
    }
    const std::map<int, int> counts = numberedLines(end.log);
    for (int t = 0; t < child::kThreads; ++t) EXPECT_EQ(counts.count(t) ? counts.at(t) : 0, child::kLines) << t;
  }
}

// As above while the threads are still logging when the end comes: each
// thread's records that arrive are whole and in order, and there are at
// least as many as it had logged when the end began.
TEST(LoggerUnderLoad, ExitAndSigtermWhileThreadsStillLogLeaveWholeRecordsInOrder) {
  for (const char* scenario : {"exit-while-logging", "sigterm-while-logging"}) {
    SCOPED_TRACE(scenario);
    const ChildEnd end = runChild(scenario);
    if (std::string_view(scenario) == "exit-while-logging") {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.status;
    } else {
      EXPECT_TRUE(killedBy(end.status, SIGTERM)) << end.status;
    }
    const std::map<int, int> counts = numberedLines(end.log);
    for (int t = 0; t < child::kThreads; ++t) EXPECT_GE(counts.count(t) ? counts.at(t) : 0, child::kLines) << t;
  }
}

// A fatal signal reaches a thread that is itself inside the logger: writing
// the batch it took from a full queue (the logger's lock released), or
// writing the queue for flushLog() (holding the lock). The batch is finished
// and every queued record written, none twice, before the process ends.
TEST(LoggerUnderLoad, AFatalSignalToAThreadInsideTheLoggerWritesEveryRecord) {
  for (const char* scenario : {"signal-while-writing-own-batch", "signal-while-flushing"}) {
    SCOPED_TRACE(scenario);
    const ChildEnd end = runChild(scenario);
    EXPECT_TRUE(killedBy(end.status, SIGTERM)) << end.status;
    int queued = -1;
    ASSERT_EQ(std::sscanf(end.output.c_str(), "queued %d", &queued), 1) << end.output;
    const std::map<int, int> counts = numberedLines(end.log);
    const int got = counts.count(0) ? counts.at(0) : 0;
    // The record of a call still waiting for room may be written or not.
    EXPECT_GE(got, queued);
    EXPECT_LE(got, queued + 1);
  }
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
