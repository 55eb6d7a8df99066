#include "fix/logger.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fix/support/sync.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultQueueLimit = 1024 * 1024;
// A queue this full wakes the writer before its period is over.
constexpr size_t kWakeBytes = 64 * 1024;
// The writer writes what has gathered at most this long after it gathered.
constexpr auto kBatchPeriod = std::chrono::milliseconds(1);
// After this many periods without a record the writer waits without a time
// limit, and the next record wakes it.
constexpr int kIdlePeriods = 100;

// The signals whose default action ends the process and whose handler writes
// the queue first (installed only where the disposition is the default).
constexpr int kFlushSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM, SIGINT};

// Writes all of `data` to `fd`. A descriptor in non-blocking mode (standard
// error inherited that way) that is full is waited on until it takes bytes
// again, as a blocking one would block: a record is never cut. Gives up on
// any other error (there is nowhere left to report a failing log write).
// Only async-signal-safe calls.
void writeAll(int fd, const char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Room, or an error that the next write reports.
      pollfd room{fd, POLLOUT, 0};
      ::poll(&room, 1, -1);
      continue;
    }
    return;
  }
}
void writeAll(int fd, std::string_view data) { writeAll(fd, data.data(), data.size()); }

// Writes the "YYYY/MM/DD HH:MM:SS " prefix for the current local time. The
// broken-down time is cached per thread for the current second.
void appendPrefix(detail::LogRecord::Buffer& out) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[21];
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm{};
    ::localtime_r(&now, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  out.append(cached, cached + 20);
}

void onFlushSignal(int sig);

// The queue, the writer thread and the destination of the records.
//
// Records are appended to queue_ under mu_. A batch is taken by swapping
// queue_ out and is written with mu_ released; at most one batch is in
// flight at a time (inFlight_), so batches leave in order. The writer thread
// takes a batch every period; flushLog(), a caller that finds the queue
// full, and the exit and signal paths write the queue themselves.
class Logger {
 public:
  static Logger& instance() {
    // Never destroyed: threads may log while the process exits.
    static Logger* const logger = new Logger();
    return *logger;
  }

  void submit(std::string_view record) EXCLUDES(mu_) {
    bool wake = false;
    {
      MutexLock lock(&mu_);
      if (sink_ != nullptr) {
        sink_->write(record);
        return;
      }
      if (sync_) {
        writeAll(fd_, record);
        return;
      }
      if (!writerStarted_) startWriter();
      if (sync_) {  // the writer thread could not be started
        writeAll(fd_, record);
        return;
      }
      if (queue_.size() + record.size() > limit_ && !queue_.empty()) {
        ++waitsForRoom_;
        do {
          if (inFlight_) {
            wait(batchDone_);
          } else {
            writeBatch();
          }
        } while (queue_.size() + record.size() > limit_ && !queue_.empty());
      }
      queue_.append(record);
      ++records_;
      if (writerWaiting_ && !wakeSent_ && (writerIdle_ || queue_.size() >= kWakeBytes)) {
        wakeSent_ = true;
        wake = true;
      }
    }
    if (wake) wake_.notify_one();
  }

  void flush() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    drain();
  }

  LogSink* setSink(LogSink* sink) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    drain();
    LogSink* prev = sink_;
    sink_ = sink;
    return prev;
  }

  int setFd(int fd) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    drain();
    const int prev = fd_;
    fd_ = fd;
    return prev;
  }

  bool setSync(bool sync) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    drain();
    const bool prev = sync_;
    sync_ = sync;
    return prev;
  }

  void pause(bool paused) EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      paused_ = paused;
    }
    wake_.notify_one();
  }

  size_t setLimit(size_t bytes) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    const size_t prev = limit_;
    limit_ = bytes;
    return prev;
  }

  detail::LogStats stats() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return detail::LogStats{records_, batches_, waitsForRoom_};
  }

  // A normal exit: the queue is written, and lines logged later (by other
  // threads, or by static destructors) are written before their calls return.
  void atExit() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    drain();
    sync_ = true;
  }

  // From a signal handler: only async-signal-safe calls. Waits a bounded time
  // for the lock and for a batch in flight, writes the queue, and keeps the
  // lock: the process is about to end, and other threads' records wait.
  void flushFromSignal() NO_THREAD_SAFETY_ANALYSIS {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) return;
    constexpr int kTries = 2000;  // 100 us apart: 200 ms at most
    for (int i = 0; i < kTries; ++i) {
      if (mu_.TryLock()) {
        if (!inFlight_ || i + 1 == kTries) {
          writeAll(fd_, queue_.data(), queue_.size());
          queue_.clear();
          sync_ = true;
          return;
        }
        mu_.Unlock();
      }
      const struct timespec pause = {0, 100'000};
      ::nanosleep(&pause, nullptr);
    }
  }

  // fork(): the child has no writer thread; it writes synchronously and
  // leaves the parent's queued lines to the parent. mu_ is held across the
  // fork (taken before, released on both sides), which the analysis cannot
  // follow through the three hooks.
  void beforeFork() NO_THREAD_SAFETY_ANALYSIS { mu_.Lock(); }
  void afterForkParent() NO_THREAD_SAFETY_ANALYSIS { mu_.Unlock(); }
  void afterForkChild() NO_THREAD_SAFETY_ANALYSIS {
    queue_.clear();
    inFlight_ = false;
    writerWaiting_ = false;
    sync_ = true;
    mu_.Unlock();
  }

 private:
  Logger() {
    const char* env = ::getenv("FIX_LOG_SYNC");
    MutexLock lock(&mu_);
    sync_ = logSyncRequested(env);
  }

  // cv.wait with mu_ held on entry and on return.
  void wait(std::condition_variable& cv) REQUIRES(mu_) {
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    cv.wait(lk);
    lk.release();
  }
  void waitUntil(std::condition_variable& cv, Clock::time_point deadline) REQUIRES(mu_) {
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    cv.wait_until(lk, deadline);
    lk.release();
  }

  // Takes the queue as one batch and writes it with mu_ released.
  // REQUIRES: !inFlight_ and a non-empty queue.
  void writeBatch() REQUIRES(mu_) {
    std::string batch = std::move(queue_);
    queue_ = std::move(spare_);
    queue_.clear();
    inFlight_ = true;
    const int fd = fd_;
    ++batches_;
    mu_.Unlock();
    writeAll(fd, batch);
    batch.clear();
    mu_.Lock();
    spare_ = std::move(batch);
    inFlight_ = false;
    batchDone_.notify_all();
  }

  // Writes everything queued, after the batch in flight, with mu_ held.
  void drain() REQUIRES(mu_) {
    while (inFlight_) wait(batchDone_);
    if (!queue_.empty()) {
      writeAll(fd_, queue_);
      queue_.clear();
      ++batches_;
    }
    batchDone_.notify_all();
  }

  void startWriter() REQUIRES(mu_) {
    writerStarted_ = true;
    // The handlers and hooks that write the queue where the writer cannot.
    static std::once_flag hooks;
    std::call_once(hooks, [] {
      std::atexit([] { Logger::instance().atExit(); });
      ::pthread_atfork([] { Logger::instance().beforeFork(); }, [] { Logger::instance().afterForkParent(); },
                       [] { Logger::instance().afterForkChild(); });
      for (int sig : kFlushSignals) {
        struct sigaction old{};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa{};
        sa.sa_handler = onFlushSignal;
        sigemptyset(&sa.sa_mask);
        // The default is back on entry, and the signal raised again inside
        // the handler ends the process at once.
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(sig, &sa, nullptr);
      }
    });
    // The writer takes no asynchronous signal, so a handler never
    // interrupts a batch in flight on the writer's own thread.
    sigset_t all, previous;
    sigfillset(&all);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGPIPE}) sigdelset(&all, sig);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      std::thread([this] { writerLoop(); }).detach();
    } catch (const std::system_error&) {
      sync_ = true;  // no thread: every record is written by its call
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void writerLoop() EXCLUDES(mu_) {
    ::pthread_setname_np(::pthread_self(), "fix-log");
    MutexLock lock(&mu_);
    int idle = 0;
    for (;;) {
      const bool ready = !queue_.empty() && !inFlight_ && !paused_ && !sync_;
      if (ready) {
        idle = 0;
        writeBatch();
        // Gather the next batch for a period, unless it is already large.
        if (queue_.size() >= kWakeBytes) continue;
      } else if (queue_.empty() && idle < kIdlePeriods) {
        ++idle;
      }
      writerIdle_ = idle >= kIdlePeriods || paused_ || sync_;
      writerWaiting_ = true;
      wakeSent_ = false;
      if (writerIdle_) {
        wait(wake_);
      } else {
        waitUntil(wake_, Clock::now() + kBatchPeriod);
      }
      writerWaiting_ = false;
      if (!queue_.empty()) idle = 0;
    }
  }

  Mutex mu_;
  std::condition_variable wake_;       // the writer waits here
  std::condition_variable batchDone_;  // callers waiting for the batch in flight
  std::string queue_ GUARDED_BY(mu_);  // records not yet taken, in call order
  std::string spare_ GUARDED_BY(mu_);  // the last batch's buffer, for the next queue
  bool inFlight_ GUARDED_BY(mu_) = false;
  int fd_ GUARDED_BY(mu_) = STDERR_FILENO;
  LogSink* sink_ GUARDED_BY(mu_) = nullptr;
  bool sync_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  size_t limit_ GUARDED_BY(mu_) = kDefaultQueueLimit;
  bool writerStarted_ GUARDED_BY(mu_) = false;
  bool writerWaiting_ GUARDED_BY(mu_) = false;  // the writer is in a wait on wake_
  bool writerIdle_ GUARDED_BY(mu_) = false;     // ... without a time limit
  bool wakeSent_ GUARDED_BY(mu_) = false;       // ... and has been woken already
  uint64_t records_ GUARDED_BY(mu_) = 0;
  uint64_t batches_ GUARDED_BY(mu_) = 0;
  uint64_t waitsForRoom_ GUARDED_BY(mu_) = 0;
};

void onFlushSignal(int sig) {
  const int savedErrno = errno;
  Logger::instance().flushFromSignal();
  errno = savedErrno;
  // SA_RESETHAND restored the default action, SA_NODEFER lets it act now.
  ::raise(sig);
}

// The thread's record buffer and whether a record is being made in it.
thread_local detail::LogRecord::Buffer tRecord;
thread_local bool tRecordBusy = false;

void emit(std::string_view text, bool forceNewline) {
  detail::LogRecord record;
  record.out().append(text.data(), text.data() + text.size());
  record.finish(forceNewline);
}

}  // namespace

namespace detail {

LogRecord::LogRecord() : usesThreadBuffer_(!tRecordBusy) {
  if (usesThreadBuffer_) {
    tRecordBusy = true;
    out_ = &tRecord;
    out_->clear();
  } else {
    out_ = &own_;
  }
  appendPrefix(*out_);
  textStart_ = out_->size();
}

LogRecord::~LogRecord() {
  if (usesThreadBuffer_) tRecordBusy = false;
}

void LogRecord::finish(bool forceNewline) {
  Buffer& out = *out_;
  if (forceNewline || out.size() == textStart_ || out[out.size() - 1] != '\n') out.push_back('\n');
  Logger::instance().submit(std::string_view(out.data(), out.size()));
}

void pauseLogWriter(bool paused) { Logger::instance().pause(paused); }
size_t setLogQueueLimit(size_t bytes) { return Logger::instance().setLimit(bytes); }
LogStats logStats() { return Logger::instance().stats(); }

}  // namespace detail

LogSink* setLogSink(LogSink* sink) { return Logger::instance().setSink(sink); }
int setLogFd(int fd) { return Logger::instance().setFd(fd); }
void flushLog() { Logger::instance().flush(); }
bool setLogSync(bool sync) { return Logger::instance().setSync(sync); }
bool logSyncRequested(const char* value) { return value != nullptr && ::strcmp(value, "true") == 0; }

void logText(std::string_view text) { emit(text, false); }
void logLine(std::string_view text) { emit(text, true); }

}  // namespace fix
