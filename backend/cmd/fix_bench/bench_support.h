// What fix_bench and fix_bridge_bench share besides the flood source
// (flood.h) and the results file (bench_results.h): the gateway's side of a
// run, the scratch directory, the figures' arithmetic and their formatting.
//
//  * benchSession(port): the session both benchmarks log on with: ID and
//    name kSessionID, SenderCompID kReceiverCompID, TargetCompID the flood
//    source's, plain TCP to 127.0.0.1:port.
//  * logOnAndSubscribe(gw): Connect, wait (10 s at most) until logged on,
//    subscribe to the flood's symbol; the reason when a step fails.
//  * ScratchDir: where a run's files go: the directory given (created and
//    kept), or a fresh one named "<program>.XXXXXX" under $TMPDIR (or /tmp),
//    removed with everything in it at the end unless kept.
//  * quantile, summarize: the value at a quantile, and median/min/max.
//  * withCommas: a figure rounded to a whole number, thousands separated by
//    commas ("1,234,567").
//  * loadAverage: the first three fields of /proc/loadavg.
//
// Plain functions and values; one thread each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fix/session/engine.h"

namespace fixbench {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionID = "BENCH";
inline constexpr std::string_view kReceiverCompID = "GW";

fix::SessionConfig benchSession(int port);
// Empty when the session is logged on and subscribed.
std::string logOnAndSubscribe(fix::GatewayEngine& gw);

class ScratchDir {
 public:
  ScratchDir(std::string_view program, const std::string& dir, bool keep);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made (error() says why).
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool remove_ = false;
};

// Opens (truncates) a log file for the gateway's log lines; -1 on failure.
int openLog(const std::string& path);

// The value at quantile q (0..1) of `v`, which is reordered; 0 when empty.
double quantile(std::vector<int64_t>& v, double q);

struct Summary {
  double median = 0, min = 0, max = 0;
};
Summary summarize(std::vector<double> v);

std::string withCommas(double x);
std::string loadAverage();

// Microseconds since the epoch, the unit of the flood's send stamps.
int64_t nowMicros();

double secondsSince(Clock::time_point from, Clock::time_point to);

}  // namespace fixbench
