/*
 * Sets up the gateway's half of a benchmark run and turns what was measured into figures. A failed
 * connection, subscription or directory is reported as text, and an empty string means success.
 * StepThread repeats a caller's step on its own thread and signals the end through a promise, so
 * the thread that made it can wait with a time limit.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "fix/support/posix_support.h"
#include "flood.h"

namespace fixbench {

namespace fs = std::filesystem;

fix::SessionConfig benchSession(int port) {
  fix::SessionConfig cfg;
  cfg.ID = std::string(kSessionID);
  cfg.Name = std::string(kSessionID);
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.SenderCompID = std::string(kReceiverCompID);
  cfg.TargetCompID = std::string(kSourceCompID);
  cfg.UseProxy = false;
  cfg.SSL = false;
  return cfg;
}

std::string logOnAndSubscribe(fix::GatewayEngine& gw) {
  const std::string id(kSessionID);
  if (fix::Error err = gw.Connect(id); !err.ok()) return fmt::format("Connect: {}", err);
  const Clock::time_point logonBy = Clock::now() + std::chrono::seconds(10);
  while (gw.GetDetailedStatus()[id].Status != fix::kStatusLoggedIn) {
    if (Clock::now() > logonBy) return "the gateway did not log on within 10 s";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (auto sub = gw.SubscribeMarketData(id, std::string(kFloodSymbol)); !sub) {
    return fmt::format("SubscribeMarketData: {}", sub.error());
  }
  return {};
}

ScratchDir::ScratchDir(std::string_view program, const std::string& dir, bool keep) {
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      error_ = fmt::format("{}: {}", dir, ec.message());
      return;
    }
    path_ = dir;
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  // With TMPDIR unset or empty and the program "fix_bench" this is "/tmp/fix_bench.XXXXXX".
  // mkdtemp writes the chosen name over the X's, so the string must be modifiable.
  std::string tmpl = fmt::format("{}/{}.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", program);
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = fmt::format("mkdtemp: {}", fix::errnoText(errno));
    return;
  }
  path_ = std::move(tmpl);
  // Set only once mkdtemp has succeeded, so the destructor removes nothing when the caller named
  // the directory or none was made.
  remove_ = !keep;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (remove_) fs::remove_all(path_, ec);
}

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

double quantile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  // Rounds to the nearest rank: 5 values at q = 0.5 give 0.5 * 4 + 0.5 = 2.5, so k is 2, the third
  // smallest.
  const auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  const size_t n = v.size();
  // An even count averages the middle two: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

std::string withCommas(double x) {
  const std::string digits = fmt::format("{:.0f}", x);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Wall clock rather than the steady Clock, because the result is compared with stamps the source
// takes from system_clock.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double secondsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

StepThread::StepThread(std::function<bool()> step)
    : thread_([this, step = std::move(step)](std::stop_token st) {
        tid_.store(static_cast<int>(::gettid()));
        while (!st.stop_requested()) {
          if (step()) break;
        }
        ended_.set_value();
      }) {}

bool StepThread::wait(std::chrono::milliseconds timeout) const {
  return endedFuture_.wait_for(timeout) == std::future_status::ready;
}

// A running step is not interrupted, so this blocks until it returns. A second call finds nothing
// to join and does no harm, which lets the destructor call it after an explicit stop.
void StepThread::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fixbench
