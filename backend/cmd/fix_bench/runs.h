// fix_bench's runs: what one run measured (RunResult), the runs of one kind
// (Series), and the runners, one file each:
//   run_source.cc    the flood source against a bare socket reader;
//   run_floor.cc     one sequence-number save and one or two log lines a
//                    message, with no parsing: the gateway's least work;
//   run_gateway.cc   a FIXGateway logged on to the flood source (quotes or
//                    execution reports, acknowledged delivery off or on),
//                    with a consumer taking its records;
//   run_quickfix.cc  a QuickFIX initiator against the same source.
// A runner starts its source, receiver and consumer, waits (bounded) for the
// end marker, stops them and returns the figures, or ok false and the
// reason. With `rate` above 0 the source is paced at that many messages a
// second and the first quarter second is left out of the latency.
//
// Threads: a runner runs on the caller's thread and ends every thread it
// started before it returns.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "flood.h"

namespace fixbench {

struct RunResult {
  bool ok = false;
  std::string error;
  double msgsPerSec = 0;
  double p50us = 0;
  double p99us = 0;
  double p999us = 0;
  size_t records = 0;    // quotes the consumer took
  double cpuUserUs = 0;  // process CPU time per message, user and system
  double cpuSysUs = 0;
  double cpuTotalUs = 0;
  double recvCpuUs = 0;     // CPU time per message of the receiver's own threads
  double writerCpuUs = 0;   // ... of which the logger's writer thread
  double tasksCpuUs = 0;    // ... of which the gateway's tasks (the reader above all)
  double msgsPerWrite = 0;  // messages the source sent per write

  // The latency's percentile curve (bench_results.h).
  std::vector<std::pair<double, double>> curve;
};

// The successful runs of one kind.
struct Series {
  std::vector<RunResult> runs;
  bool empty() const { return runs.empty(); }
  // The figure `field` of every run, in run order.
  std::vector<double> values(double RunResult::* field) const {
    std::vector<double> v;
    for (const RunResult& r : runs) v.push_back(r.*field);
    return v;
  }
  Summary of(double RunResult::* field) const { return summarize(values(field)); }
};

RunResult runSource(FloodPlan& plan);
// `printable`: the log line's message text; `bothLines`: the MarketData line
// too.
RunResult runFloor(size_t messages, const std::string& dir, const std::string& printable, bool bothLines);
// `syncLog`: every log line written before its call returns; `acks`:
// acknowledged delivery, the consumer acknowledging every execution report;
// `store`: the session's numbers kept in an in-memory SequenceStore as well.
RunResult runGateway(FloodPlan& plan, const std::string& dir, bool syncLog, double rate, bool acks = false,
                     bool store = false);
RunResult runQuickFIX(FloodPlan& plan, const std::string& dir, const std::string& dictionary, double rate);

}  // namespace fixbench
