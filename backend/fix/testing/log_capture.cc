/*
 * Installs itself as the log sink and puts the former sink back at the end, so nested captures
 * must end in reverse order. Searches run on a copy of the records taken under the mutex, so
 * logging threads wait only for the copy.
 */
#include "fix/testing/log_capture.h"

#include <unistd.h>

#include <thread>

namespace fix::testing {

LogCapture::LogCapture(bool echo) : echo_(echo), previous_(setLogSink(this)) {}
LogCapture::~LogCapture() { setLogSink(previous_); }

void LogCapture::write(std::string_view record) {
  if (echo_) {
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, record.data(), record.size());
  }
  std::lock_guard<std::mutex> lock(mu_);
  records_.emplace_back(record);
}

std::vector<std::string> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const std::string& r : records()) {
    std::string_view v(r);
    // The prefix is 10 + 1 + 8 + 1 = 20 bytes, so a 24-byte record ending in "abc\n" yields "abc".
    if (v.size() >= 20) v.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    out.emplace_back(v);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t LogCapture::count(std::string_view text) const {
  size_t n = 0;
  for (const std::string& l : lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searching before checking the deadline gives even a zero timeout one look.
  for (;;) {
    if (contains(text)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace fix::testing
