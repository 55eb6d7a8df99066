// The process's one line logger.
//
// Every line goes to standard error (or to the sink a test installs), prefixed
// with the local date and time "YYYY/MM/DD HH:MM:SS ". Each line is formatted
// straight into a reused per-thread buffer behind its prefix and leaves in
// exactly one write, under one process-wide lock, so lines of different
// threads never interleave.
//
//   logText(text)    -- adds a line feed only when `text` does not end in one
//                       (the "formatted print" of the design);
//   logLine(text)    -- always adds a line feed (the "line print");
//   logf(fmt, ...)   -- formats with fmt, then behaves as logText.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fix {

// Receives each complete log record (prefix, text and final line feed).
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view record) = 0;
};

// Installs `sink` (nullptr restores standard error) and returns the previous
// one. Intended for tests and for programs that log to a file.
LogSink* setLogSink(LogSink* sink);

// Sends all further records to the file descriptor `fd` instead of standard
// error (when no sink is installed). Returns the previous descriptor.
int setLogFd(int fd);

void logText(std::string_view text);
void logLine(std::string_view text);

namespace detail {
// One record being made on the calling thread: the thread's reused buffer,
// already holding the date-and-time prefix, which the text is formatted into
// directly. When that buffer is busy further up the same thread's stack (a
// value being formatted logs in turn), a buffer of its own is used instead.
class LogRecord {
 public:
  LogRecord();
  ~LogRecord();
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  std::string& out() { return *out_; }
  // Adds the line feed (always, or only when the text does not end in one)
  // and writes the record.
  void finish(bool forceNewline);

 private:
  std::string* out_;
  std::string own_;
  bool usesThreadBuffer_;
  size_t textStart_;
};
}  // namespace detail

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  detail::LogRecord record;
  fmt::format_to(std::back_inserter(record.out()), f, std::forward<Args>(args)...);
  record.finish(false);
}

}  // namespace fix
