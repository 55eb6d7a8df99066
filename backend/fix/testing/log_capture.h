// Test support: captures the gateway's log lines.
//
// While a LogCapture lives, every log record goes to it instead of standard
// error (and, with echo on, to standard error as well). lines() returns the
// records without their date-and-time prefix and without the final line
// feed; waitFor() polls until a line containing a text appears.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fix/logger.h"

namespace fix::testing {

class LogCapture : public LogSink {
 public:
  explicit LogCapture(bool echo = false);
  ~LogCapture() override;

  void write(std::string_view record) override;

  std::vector<std::string> lines() const;
  // Whole records, prefix included, exactly as written.
  std::vector<std::string> records() const;
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;
  // Waits until some line contains `text`; false on time-out.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  const bool echo_;
  LogSink* previous_;
  mutable std::mutex mu_;
  std::vector<std::string> records_;  // guarded by mu_
};

}  // namespace fix::testing
