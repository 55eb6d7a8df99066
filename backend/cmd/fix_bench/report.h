// fix_bench's report: a line for each run as it ends, then the summary of
// every kind of run (median [min .. max]) with the ratios between them, the
// results file for scripts (--csv, bench_results.h), and the closing lines
// "throughput ratio vs QuickFIX: X.XX" and, per rate,
// "paced R/s: p99 gateway / p50 QuickFIX: X.XX".
//
// Plain functions writing to stdout; one thread.
#pragma once

#include <string_view>
#include <vector>

#include "options.h"
#include "runs.h"

namespace fixbench {

// The paced runs at one rate.
struct PacedSeries {
  double rate = 0;
  Series gateway, quickfix;
};

// Everything measured; a series is empty when its kind did not run.
struct Measurements {
  bool flood = false;  // the flood ran
  Series source, floor1, floor2, gateway, gatewaySync, quickfix;
  Series gatewayAcks, execReports, execReportsAcks;  // acknowledged delivery on; execution reports
  bool paced = false;                                // the paced runs ran
  std::vector<PacedSeries> pacedSeries;
};

void printRun(int run, int runs, std::string_view what, const RunResult& r, bool receiver);
void printSummary(const Options& o, const Measurements& m);
// False when the file could not be written (the reason is on stderr).
bool writeResults(const Options& o, const Measurements& m);
void printRatios(const Measurements& m);

}  // namespace fixbench
