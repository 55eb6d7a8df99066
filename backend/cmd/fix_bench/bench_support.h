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
//  * StepThread: a thread that runs one step after another until a step
//    says it is done, with a bounded wait for that end (the consumers).
//
// Plain functions and values, one thread each; a StepThread's own thread
// runs only its step, and its other members are called from the thread that
// made it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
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

// Runs `step` on a thread of its own, again and again, until it returns true
// or stop() asks the thread to end.
class StepThread {
 public:
  explicit StepThread(std::function<bool()> step);
  ~StepThread() { stop(); }
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;

  // True once the thread has ended, waiting for that at most `timeout`.
  // What the steps wrote is then visible to the caller.
  bool wait(std::chrono::milliseconds timeout) const;
  // Asks the thread to end after its current step, and joins it.
  void stop();
  // The thread's id, so its CPU time can be told apart (0 until it runs).
  int tid() const { return tid_.load(); }

 private:
  std::promise<void> ended_;
  std::future<void> endedFuture_ = ended_.get_future();
  std::atomic<int> tid_{0};
  std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace fixbench
