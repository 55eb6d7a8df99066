// The process's one line logger.
//
// Every line goes to standard error (or to the sink a test installs), prefixed
// with the local date and time "YYYY/MM/DD HH:MM:SS ". Each line is formatted
// into a reused per-thread buffer and leaves in exactly one write, under one
// process-wide lock, so lines of different threads never interleave.
//
//   logText(text)    -- adds a line feed only when `text` does not end in one
//                       (the "formatted print" of the design);
//   logLine(text)    -- always adds a line feed (the "line print");
//   logf(fmt, ...)   -- formats with fmt, then behaves as logText.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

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

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), f, std::forward<Args>(args)...);
  logText(std::string_view(buf.data(), buf.size()));
}

}  // namespace fix
