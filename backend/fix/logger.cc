#include "fix/logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

namespace fix {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
LogSink* gSink = nullptr;  // guarded by logMutex()
int gFd = STDERR_FILENO;   // guarded by logMutex()

// Writes the "YYYY/MM/DD HH:MM:SS " prefix for the current local time. The
// broken-down time is cached per thread for the current second.
void appendPrefix(std::string& out) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[21];
  const time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    ::localtime_r(&now, &tm);
    fmt::format_to_n(cached, sizeof cached, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  out.append(cached, 20);
}

// Writes one complete record to the sink or the descriptor.
void writeRecord(std::string_view record) {
  std::lock_guard<std::mutex> lock(logMutex());
  if (gSink != nullptr) {
    gSink->write(record);
    return;
  }
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t n = ::write(gFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log write
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The thread's record buffer and whether a record is being made in it.
thread_local std::string tRecord;
thread_local bool tRecordBusy = false;

void emit(std::string_view text, bool forceNewline) {
  detail::LogRecord record;
  record.out().append(text);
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
  std::string& out = *out_;
  if (forceNewline || out.size() == textStart_ || out.back() != '\n') out.push_back('\n');
  writeRecord(out);
}

}  // namespace detail

LogSink* setLogSink(LogSink* sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogSink* prev = gSink;
  gSink = sink;
  return prev;
}

int setLogFd(int fd) {
  std::lock_guard<std::mutex> lock(logMutex());
  const int prev = gFd;
  gFd = fd;
  return prev;
}

void logText(std::string_view text) { emit(text, false); }
void logLine(std::string_view text) { emit(text, true); }

}  // namespace fix
