#include "fix/logger.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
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

// The fatal-signal handler waits for other threads inside the logger only
// while their writes move: after this long without a byte written it gives
// up (a reader that no longer reads holds everything up).
constexpr int kSignalStallMs = 2000;

// Bytes written to the descriptor so far, by any thread: how the signal
// handler sees that a write of another thread is still moving.
std::atomic<uint64_t> gBytesWritten{0};

// Writes all of `data` to `fd`. A descriptor in non-blocking mode (standard
// error inherited that way) that is full is waited on until it takes bytes
// again, as a blocking one would block: a record is never cut. `stallMs`
// (negative: none) bounds that wait; false when it ran out. Gives up on any
// other error (there is nowhere left to report a failing log write). Only
// async-signal-safe calls.
bool writeAll(int fd, const char* p, size_t left, int stallMs = -1) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n > 0) {
      gBytesWritten.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Room, or an error that the next write reports.
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, stallMs) == 0) return false;
      continue;
    }
    return false;
  }
  return true;
}
bool writeAll(int fd, std::string_view data, int stallMs = -1) {
  return writeAll(fd, data.data(), data.size(), stallMs);
}

// Milliseconds on the monotonic clock (async-signal-safe).
int64_t monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// Per-thread state the fatal-signal handler reads (initial-exec, so that its
// reads are plain loads):
//   tHoldsLoggerLock  the thread holds the logger's lock;
//   tWriting          the thread is writing to the descriptor (a write and
//                     its bookkeeping, see WriteScope);
//   tHeldSignal       a flush signal that came meanwhile, handled after it;
//   tFlushing         the thread runs the handler's flush.
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t tHoldsLoggerLock = 0;
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t tWriting = 0;
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t tHeldSignal = 0;
[[gnu::tls_model("initial-exec")]] thread_local volatile sig_atomic_t tFlushing = 0;

// Writes the queue for a fatal signal and ends the process with it.
void finishFatalSignal(int sig);

// A write to the descriptor and its bookkeeping, on this thread: a flush
// signal that comes meanwhile is only noted by the handler and acted on at
// the end of the scope, so the handler never finds a record half written,
// or written but still queued, on its own thread. `writing` tells the other
// threads' handlers that a write is under way.
class WriteScope {
 public:
  explicit WriteScope(std::atomic<bool>& writing) : writing_(writing) {
    tWriting = 1;
    writing_.store(true, std::memory_order_seq_cst);
  }
  ~WriteScope() {
    writing_.store(false, std::memory_order_seq_cst);
    tWriting = 0;
    if (const int sig = tHeldSignal) {
      tHeldSignal = 0;
      finishFatalSignal(sig);
    }
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  std::atomic<bool>& writing_;
};

// The queued records: whole records, appended under the logger's lock.
// What it holds is also published for the fatal-signal handler, which may
// run on a thread stopped anywhere inside an append: the length is
// published only after the bytes are in place, and a larger buffer only once
// it holds the old bytes (the old one is freed after that).
class RecordQueue {
 public:
  RecordQueue() = default;
  ~RecordQueue() { delete[] buf_; }
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  std::string_view view() const { return {buf_, size_}; }

  void append(std::string_view record) {
    if (record.empty()) return;
    if (record.size() > cap_ - size_) grow(size_ + record.size());
    std::memcpy(buf_ + size_, record.data(), record.size());
    size_ += record.size();
    publishedSize_.store(size_, std::memory_order_release);
  }
  void clear() {
    size_ = 0;
    publishedSize_.store(0, std::memory_order_release);
  }
  // Exchanges the contents (buffers included) of two queues; no allocation.
  void swap(RecordQueue& other) {
    std::swap(buf_, other.buf_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
    publishedData_.store(buf_, std::memory_order_release);
    publishedSize_.store(size_, std::memory_order_release);
    other.publishedData_.store(other.buf_, std::memory_order_release);
    other.publishedSize_.store(other.size_, std::memory_order_release);
  }

  // For the signal handler: the last whole state.
  std::string_view published() const {
    return {publishedData_.load(std::memory_order_acquire), publishedSize_.load(std::memory_order_acquire)};
  }

 private:
  void grow(size_t needed) {
    const size_t cap = std::max({needed, 2 * cap_, size_t{4096}});
    char* bigger = new char[cap];
    if (size_ > 0) std::memcpy(bigger, buf_, size_);
    publishedData_.store(bigger, std::memory_order_release);
    char* old = buf_;
    buf_ = bigger;
    cap_ = cap;
    delete[] old;
  }

  char* buf_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  std::atomic<const char*> publishedData_{nullptr};
  std::atomic<size_t> publishedSize_{0};
};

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
//
// The fatal-signal handler takes no lock. It announces itself (dying_),
// waits until no other thread is inside mu_ (inside_) or writing (writing_),
// then writes the queue as last published. A thread that takes mu_ after
// the announcement stops there for good. A signal that comes while its
// thread writes waits for the end of that write (WriteScope), so the handler
// never meets a batch half written on its own thread.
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
      Held lock(this);
      if (sink_ != nullptr) {
        sink_->write(record);
        return;
      }
      if (sync_) {
        writeHeld(record);
        return;
      }
      if (!writerStarted_) startWriter();
      if (sync_) {  // the writer thread could not be started
        writeHeld(record);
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
    Held lock(this);
    drain();
  }

  LogSink* setSink(LogSink* sink) EXCLUDES(mu_) {
    Held lock(this);
    drain();
    LogSink* prev = sink_;
    sink_ = sink;
    return prev;
  }

  int setFd(int fd) EXCLUDES(mu_) {
    Held lock(this);
    drain();
    const int prev = fd_;
    fd_ = fd;
    return prev;
  }

  bool setSync(bool sync) EXCLUDES(mu_) {
    Held lock(this);
    drain();
    const bool prev = sync_;
    sync_ = sync;
    return prev;
  }

  void pause(bool paused) EXCLUDES(mu_) {
    {
      Held lock(this);
      paused_ = paused;
    }
    wake_.notify_one();
  }

  size_t setLimit(size_t bytes) EXCLUDES(mu_) {
    Held lock(this);
    const size_t prev = limit_;
    limit_ = bytes;
    return prev;
  }

  detail::LogStats stats() EXCLUDES(mu_) {
    Held lock(this);
    return detail::LogStats{records_, batches_, waitsForRoom_};
  }

  // A normal exit: the queue is written, and lines logged later (by other
  // threads, or by static destructors) are written before their calls return.
  void atExit() EXCLUDES(mu_) {
    Held lock(this);
    drain();
    sync_ = true;
  }

  // From a signal handler: only async-signal-safe calls, no lock. Waits until
  // no other thread is inside mu_ or writing, as long as their writes move
  // (a batch in flight is finished by its own thread), and writes the queue
  // as last published: whole records, also when this thread was stopped
  // inside mu_. Threads that log afterwards stop in the logger, and the
  // process is about to end.
  void flushFromSignal() NO_THREAD_SAFETY_ANALYSIS {
    static std::atomic<bool> once{false};
    if (once.exchange(true)) {
      // A fault inside the flush on this thread ends the process now;
      // another thread's flush ends it once it is done.
      if (tFlushing) return;
      for (;;) ::pause();
    }
    tFlushing = 1;
    dying_.store(true, std::memory_order_seq_cst);
    const bool mine = tHoldsLoggerLock != 0;  // this thread holds mu_, stopped inside
    uint64_t seen = gBytesWritten.load(std::memory_order_relaxed);
    int64_t lastMove = monotonicMs();
    while ((!mine && inside_.load(std::memory_order_seq_cst)) || writing_.load(std::memory_order_seq_cst)) {
      const timespec pause = {0, 100'000};
      ::nanosleep(&pause, nullptr);
      const uint64_t now = gBytesWritten.load(std::memory_order_relaxed);
      if (now != seen) {
        seen = now;
        lastMove = monotonicMs();
      } else if (monotonicMs() - lastMove > kSignalStallMs) {
        return;  // stuck: writing now would cut the record being written
      }
    }
    writeAll(fd_, queue_.published(), kSignalStallMs);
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
    writing_.store(false);
    writerWaiting_ = false;
    sync_ = true;
    mu_.Unlock();
  }

 private:
  // mu_ held for a scope (see enter()).
  class SCOPED_CAPABILITY Held {
   public:
    explicit Held(Logger* logger) ACQUIRE(logger->mu_) : logger_(logger) {
      logger_->mu_.Lock();
      logger_->enter();
    }
    ~Held() RELEASE() {
      logger_->leave();
      logger_->mu_.Unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Logger* const logger_;
  };

  // Just after mu_ is taken: this thread is inside, unless the signal
  // handler has announced itself (it then may be writing the queue): this
  // thread then stops here for good, with mu_ held, and the process ends.
  // The stores and loads of inside_ and dying_ are sequentially consistent:
  // one of the two sides always sees the other.
  void enter() REQUIRES(mu_) {
    inside_.store(true, std::memory_order_seq_cst);
    tHoldsLoggerLock = 1;
    if (dying_.load(std::memory_order_seq_cst)) {
      leave();
      for (;;) ::pause();
    }
  }
  // Just before mu_ is released.
  void leave() REQUIRES(mu_) {
    tHoldsLoggerLock = 0;
    inside_.store(false, std::memory_order_release);
  }

  Logger() {
    const char* env = ::getenv("FIX_LOG_SYNC");
    Held lock(this);
    sync_ = logSyncRequested(env);
  }

  // cv.wait with mu_ held on entry and on return.
  void wait(std::condition_variable& cv) REQUIRES(mu_) {
    leave();
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    cv.wait(lk);
    lk.release();
    enter();
  }
  void waitUntil(std::condition_variable& cv, Clock::time_point deadline) REQUIRES(mu_) {
    leave();
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    cv.wait_until(lk, deadline);
    lk.release();
    enter();
  }

  // Writes one record with mu_ held (synchronous mode).
  void writeHeld(std::string_view record) REQUIRES(mu_) {
    WriteScope writing(writing_);
    writeAll(fd_, record);
  }

  // Takes the queue as one batch and writes it with mu_ released.
  // REQUIRES: !inFlight_ and a non-empty queue.
  void writeBatch() REQUIRES(mu_) {
    RecordQueue batch;
    {
      WriteScope writing(writing_);
      batch.swap(queue_);
      queue_.swap(spare_);
      inFlight_ = true;
      const int fd = fd_;
      ++batches_;
      leave();
      mu_.Unlock();
      writeAll(fd, batch.view());
    }
    mu_.Lock();
    enter();
    batch.clear();
    spare_.swap(batch);
    inFlight_ = false;
    batchDone_.notify_all();
  }

  // Writes everything queued, after the batch in flight, with mu_ held.
  void drain() REQUIRES(mu_) {
    while (inFlight_) wait(batchDone_);
    if (!queue_.empty()) {
      WriteScope writing(writing_);
      writeAll(fd_, queue_.view());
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
    Held lock(this);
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
  RecordQueue queue_ GUARDED_BY(mu_);  // records not yet taken, in call order
  RecordQueue spare_ GUARDED_BY(mu_);  // the last batch's buffer, for the next queue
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
  // For the signal handler (atomic, read without mu_):
  std::atomic<bool> dying_{false};    // the handler has begun
  std::atomic<bool> inside_{false};   // a thread holds mu_ (between enter and leave)
  std::atomic<bool> writing_{false};  // a write to the descriptor is under way
};

void finishFatalSignal(int sig) {
  const int savedErrno = errno;
  Logger::instance().flushFromSignal();
  errno = savedErrno;
  // SA_RESETHAND restored the default action, SA_NODEFER lets it act now.
  ::raise(sig);
}

void onFlushSignal(int sig) {
  if (tWriting) {
    tHeldSignal = sig;  // acted on once the write is done (WriteScope)
    return;
  }
  finishFatalSignal(sig);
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
