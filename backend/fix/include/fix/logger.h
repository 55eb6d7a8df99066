// The process's one line logger.
//
// Every line goes to standard error (or to the descriptor or sink set below),
// prefixed with the local date and time "YYYY/MM/DD HH:MM:SS " taken when the
// call is made. Each call gives exactly one record:
//
//   logText(text)    -- adds a line feed only when `text` does not end in one;
//   logLine(text)    -- always adds a line feed;
//   logf(fmt, ...)   -- formats with fmt, then behaves as logText;
//   logCompiled(FMT_COMPILE(fmt), ...)
//                    -- the same text as logf with the same format, the
//                       format parsed when the program is built: for lines
//                       logged per message on the quote path.
//
// How a record leaves. A call formats its record at once, straight into a
// reused per-thread buffer behind the prefix, and appends it to one in-memory
// queue shared by every thread; one writer thread writes what the queue holds
// to the descriptor in batches (one write per batch). Records therefore keep
// the order of the calls, across threads too: a line logged before a record
// is handed to another thread is written before any line that thread logs
// about it. Nothing is dropped: a caller that finds the queue full waits
// until there is room (it may write the queued batch itself), and a
// descriptor in non-blocking mode that is full (standard error inherited
// that way) is waited on until it takes bytes again, as a blocking one would
// block. When the process is idle a line reaches the descriptor within about
// a millisecond.
//
// Every queued line is written before:
//   * flushLog() returns (FIXGateway::Shutdown() and the gateway's
//     destruction call it; so do programs before std::_Exit or quick_exit);
//   * the process ends through exit() or a return from main();
//   * the process dies of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM
//     or SIGINT, for each of which the disposition was the default when the
//     logger started: the handler (async-signal-safe, taking no lock) lets a
//     batch that another thread is writing finish, as long as its write
//     moves, writes the queue, restores the default and raises the signal
//     again, so the process still ends as that signal would end it. The
//     signalled thread may be anywhere, inside the logger too: a signal that
//     comes while its own thread writes is acted on when that write is done,
//     and a thread stopped inside the logger's lock leaves the queue whole.
//     Threads that log after the handler began wait in their call until the
//     process ends. Only a reader that takes nothing for 2 s makes the
//     handler give up (writing then would cut a record).
// A line can be lost only when the process is killed by SIGKILL or dies of a
// signal whose handler was not installed, within about a millisecond of the
// call. Setting the environment variable FIX_LOG_SYNC to exactly "true"
// (read once, when the logger first starts) or calling setLogSync(true)
// writes every record before its call returns instead, one write per record.
//
// A LogSink (installed by tests and by programs that collect the lines) is
// always called synchronously, inside the call, under the logger's lock.
//
// A child made by fork() writes synchronously (the writer thread does not
// exist there); the lines queued in the parent stay the parent's.
//
// Thread safety: every function may be called from any thread at any time.
// Lock: the logger's lock is a leaf lock, never held while other code runs,
// except a sink's write().
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "fix/export.h"

namespace fix {

// Receives each complete log record (prefix, text and final line feed).
class FIX_EXPORT LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view record) = 0;
};

// Installs `sink` (nullptr restores the descriptor) and returns the previous
// one. Every record queued before is written to the descriptor first.
FIX_EXPORT LogSink* setLogSink(LogSink* sink);

// Sends all further records to the file descriptor `fd` instead of standard
// error (when no sink is installed). Every record queued before is written
// to the previous descriptor first. Returns the previous descriptor.
FIX_EXPORT int setLogFd(int fd);

// Writes every record logged so far (by any thread) before it returns.
FIX_EXPORT void flushLog();

// true: every record is written before its call returns. Switching on
// writes the queued records first. The environment variable FIX_LOG_SYNC
// gives the initial setting. Returns the previous setting.
FIX_EXPORT bool setLogSync(bool sync);

// Whether `value` (the text of FIX_LOG_SYNC, or nullptr when unset) asks
// for synchronous writing: exactly "true".
FIX_EXPORT bool logSyncRequested(const char* value);

FIX_EXPORT void logText(std::string_view text);
FIX_EXPORT void logLine(std::string_view text);

namespace detail {
// One record being made on the calling thread: the thread's reused buffer,
// already holding the date-and-time prefix, which the text is formatted into
// directly. When that buffer is busy further up the same thread's stack (a
// value being formatted logs in turn), a buffer of its own is used instead.
class FIX_EXPORT LogRecord {
 public:
  LogRecord();
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  using Buffer = fmt::basic_memory_buffer<char, 512>;
  Buffer& out() { return *out_; }
  // Adds the line feed (always, or only when the text does not end in one)
  // and hands the record on.
  void finish(bool forceNewline);

 private:
  Buffer* out_;
  Buffer own_;
  bool usesThreadBuffer_;
  size_t textStart_;
};

// ---- Test and benchmark hooks ----------------------------------------------

// While paused, the writer thread leaves the queue alone; flushLog(), a full
// queue and the other flush points still write it. Lets a test show that a
// flush point, and not the writer thread, wrote a line.
FIX_EXPORT void pauseLogWriter(bool paused);

// The most bytes the queue holds before callers wait (default 1 MiB).
// Returns the previous limit.
FIX_EXPORT size_t setLogQueueLimit(size_t bytes);

struct LogStats {
  uint64_t records = 0;       // records queued
  uint64_t batches = 0;       // batches written from the queue
  uint64_t waitsForRoom = 0;  // calls that found the queue full
};
FIX_EXPORT LogStats logStats();
}  // namespace detail

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  detail::LogRecord record;
  fmt::format_to(fmt::appender(record.out()), f, std::forward<Args>(args)...);
  record.finish(false);
}

template <typename CompiledFormat, typename... Args>
void logCompiled(const CompiledFormat& f, Args&&... args) {
  static_assert(fmt::detail::is_compiled_string<CompiledFormat>::value, "use FMT_COMPILE(\"...\")");
  detail::LogRecord record;
  fmt::format_to(fmt::appender(record.out()), f, std::forward<Args>(args)...);
  record.finish(false);
}

}  // namespace fix
