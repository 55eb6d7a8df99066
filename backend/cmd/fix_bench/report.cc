/*
 * Prints a benchmark's figures as text and saves them for scripts. A line is printed for each run
 * as it ends; the later functions work on the collected series and reduce each to a median before
 * comparing it with another. Pointers to RunResult members select the figure, so one piece of
 * formatting serves throughput, CPU time and latency alike. Kinds that did not run are empty
 * series, and the code tests for them before it prints or divides. Nothing here changes the
 * measurements, and some choices depend on a series' address inside them.
 */
#include "report.h"

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bench_results.h"
#include "bench_support.h"

namespace fixbench {
namespace {

// Pads only the median, to 11 columns, so medians line up under one another while the minimum and
// maximum take the width they need.
std::string range(const Summary& s, std::string_view unit) {
  return fmt::format("{:>11} {} [{} .. {}]", withCommas(s.median), unit, withCommas(s.min), withCommas(s.max));
}

}  // namespace

// A failed run prints its error and no figures, since the rest of its RunResult may still hold
// zeros. For the others, `receiver` chooses between the receiver's own CPU time with latencies and
// the whole process's user and system time.
void printRun(int run, int runs, std::string_view what, const RunResult& r, bool receiver) {
  if (!r.ok) {
    fmt::print("run {}/{}  {:<24} FAILED: {}\n", run, runs, what, r.error);
  } else if (receiver) {
    fmt::print(
        "run {}/{}  {:<24} {:>11} msg/s   receiver cpu {:5.2f} us/msg (log writer {:4.2f})   latency p50 {:>9} us  "
        "p99 {:>9} us  p99.9 {:>9} us\n",
        run, runs, what, withCommas(r.msgsPerSec), r.recvCpuUs, r.writerCpuUs, withCommas(r.p50us), withCommas(r.p99us),
        withCommas(r.p999us));
  } else {
    fmt::print("run {}/{}  {:<24} {:>11} msg/s   cpu {:5.2f}+{:5.2f} us/msg\n", run, runs, what,
               withCommas(r.msgsPerSec), r.cpuUserUs, r.cpuSysUs);
  }
  // Output to a pipe or file is block buffered, so without the flush a line could stay unseen
  // until long after its run ended.
  std::fflush(stdout);
}

// Prints the flood part and the paced part independently, each under its own flag. Inside a part,
// lines for empty series are left out, and a ratio line needs runs on both of its sides.
void printSummary(const Options& o, const Measurements& m) {
  fmt::print("\nmedian [min .. max] over {} run(s); load average {}\n", o.runs, loadAverage());
  if (m.flood) {
    fmt::print("flood (cpu: process CPU time per message; for the receivers, that of their own threads only,\n");
    fmt::print("       and for the gateway also split into its tasks / the logger's writer thread)\n");
    // `cpu` names the RunResult member to show, because the source and floor runs are judged by
    // process CPU and the receivers by that of their own threads. The line is put together in
    // pieces and ended by the last print.
    auto rateLine = [&](std::string_view label, const Series& series, double RunResult::* cpu) {
      if (series.empty()) return;
      fmt::print("  {:<33} {}   cpu {:.2f} us/msg", label, range(series.of(&RunResult::msgsPerSec), "msg/s"),
                 series.of(cpu).median);
      // The series is recognised by its address, so callers must pass the member of `m` itself. A
      // copy of m.quickfix, for example, would match none of these and would get the split into
      // tasks and log writer.
      if (&series != &m.source && &series != &m.floor1 && &series != &m.floor2 && &series != &m.quickfix) {
        fmt::print(" ({:.2f} tasks / {:.2f} log writer)", series.of(&RunResult::tasksCpuUs).median,
                   series.of(&RunResult::writerCpuUs).median);
      }
      fmt::print("\n");
    };
    rateLine("source -> bare socket reader", m.source, &RunResult::cpuTotalUs);
    rateLine("floor: seqnum save + 1 log line", m.floor1, &RunResult::cpuTotalUs);
    rateLine("floor: seqnum save + 2 log lines", m.floor2, &RunResult::cpuTotalUs);
    // The order here is the order of the printed lines. The entries point into `m` rather than
    // copying, which keeps the address test in rateLine working.
    const std::vector<std::pair<const Series*, std::string_view>> receivers = {
        {&m.gateway, "gateway   throughput"},        {&m.quickfix, "QuickFIX  throughput"},
        {&m.gatewaySync, "sync log  throughput"},    {&m.gatewayAcks, "acks on   throughput"},
        {&m.execReports, "exec reports throughput"}, {&m.execReportsAcks, "exec reports, acks on"},
    };
    for (const auto& [series, label] : receivers) {
      if (series->empty()) continue;
      rateLine(label, *series, &RunResult::recvCpuUs);
      fmt::print("  {:<33} {}\n", "          latency p50", range(series->of(&RunResult::p50us), "us"));
      fmt::print("  {:<33} {}\n", "          latency p99", range(series->of(&RunResult::p99us), "us"));
    }
    // Acknowledged delivery against without: quotes (nothing to acknowledge;
    // the committed number saved once per read), and execution reports
    // acknowledged one by one by the consumer.
    auto ratio = [](const Series& on, const Series& off) {
      // Divides one median by the other instead of pairing runs, so the two series may differ in
      // length. Medians of 900,000 with acknowledgements and 1,000,000 without print as 0.90.
      return on.of(&RunResult::msgsPerSec).median / off.of(&RunResult::msgsPerSec).median;
    };
    if (!m.gatewayAcks.empty() && !m.gateway.empty()) {
      fmt::print("  quotes, acks on / off             {:.2f}\n", ratio(m.gatewayAcks, m.gateway));
    }
    if (!m.execReportsAcks.empty() && !m.execReports.empty()) {
      fmt::print("  exec reports, acks on / off       {:.2f}\n", ratio(m.execReportsAcks, m.execReports));
    }
    // The zero for an empty gateway series is never printed, since the lines using `gw` test for
    // that series again.
    const double gw = m.gateway.empty() ? 0 : m.gateway.of(&RunResult::msgsPerSec).median;
    if (!m.gateway.empty() && !m.floor1.empty()) {
      fmt::print("  gateway / floor (1 log line)      {:.2f}\n", gw / m.floor1.of(&RunResult::msgsPerSec).median);
      fmt::print("  gateway / floor (2 log lines)     {:.2f}\n", gw / m.floor2.of(&RunResult::msgsPerSec).median);
    }
    if (!m.gatewaySync.empty() && !m.quickfix.empty()) {
      fmt::print("  sync-log gateway / QuickFIX       {:.2f}\n",
                 m.gatewaySync.of(&RunResult::msgsPerSec).median / m.quickfix.of(&RunResult::msgsPerSec).median);
    }
    if (!m.gateway.empty() && !m.quickfix.empty()) {
      // The gateway is the divisor here, unlike in the throughput ratios above: 3.00 means
      // QuickFIX spent three times the gateway's CPU time per message.
      fmt::print("  QuickFIX / gateway receiver cpu   {:.2f}\n",
                 m.quickfix.of(&RunResult::recvCpuUs).median / m.gateway.of(&RunResult::recvCpuUs).median);
    }
  }
  if (m.paced) {
    fmt::print("paced: latency from the source's send stamp to the consumer holding the record, in us,\n");
    fmt::print("       first quarter second of each run left out; receiver cpu per message (its tasks alone)\n");
    for (const PacedSeries& ps : m.pacedSeries) {
      // Walks pointers to the two members so that the comparison with &ps.gateway below can pick
      // the engine's name.
      for (const auto* series : {&ps.gateway, &ps.quickfix}) {
        if (series->empty()) continue;
        // The parenthesised CPU figure is the tasks' part of the one before it. Each column takes
        // its own median over the runs, so a printed line need not match any single run.
        fmt::print("  {:>7}/s {:<9} p50 {}  p99 {}  p99.9 {}   cpu {:.2f} us/msg ({:.2f})   {:.2f} msg/write\n",
                   withCommas(ps.rate), series == &ps.gateway ? "gateway" : "QuickFIX",
                   range(series->of(&RunResult::p50us), "us"), range(series->of(&RunResult::p99us), "us"),
                   range(series->of(&RunResult::p999us), "us"), series->of(&RunResult::recvCpuUs).median,
                   series->of(&RunResult::tasksCpuUs).median, series->of(&RunResult::msgsPerWrite).median);
      }
    }
  }
}

// An empty path means no file was asked for, which counts as success. Otherwise the result is that
// of the final write, after all rows have been gathered.
bool writeResults(const Options& o, const Measurements& m) {
  if (o.csv.empty()) return true;
  ResultsFile results("fix_bench", o.command);
  const std::pair<std::string_view, const Series*> flooded[] = {{"source", &m.source},
                                                                {"floor (1 log line)", &m.floor1},
                                                                {"floor (2 log lines)", &m.floor2},
                                                                {"gateway", &m.gateway},
                                                                {"gateway sync log", &m.gatewaySync},
                                                                {"gateway acks on", &m.gatewayAcks},
                                                                {"exec reports", &m.execReports},
                                                                {"exec reports acks on", &m.execReportsAcks},
                                                                {"QuickFIX", &m.quickfix}};
  // Throughput is handed over even for an empty series, as an empty list; only the CPU row needs a
  // median and so needs at least one run.
  for (const auto& [name, series] : flooded) {
    results.addThroughput(name, series->values(&RunResult::msgsPerSec));
    if (!series->empty()) {
      // Picks the same CPU figure as the printed summary: process time for the source and floors,
      // the receiver's own threads for the rest. Comparing addresses works because the table
      // points into `m`.
      const bool receiver = series != &m.source && series != &m.floor1 && series != &m.floor2;
      results.add("cpu", name, "median", series->of(receiver ? &RunResult::recvCpuUs : &RunResult::cpuTotalUs).median);
    }
  }
  for (const PacedSeries& ps : m.pacedSeries) {
    for (const auto& [engine, series] : {std::pair{"gateway", &ps.gateway}, std::pair{"QuickFIX", &ps.quickfix}}) {
      // Collects one latency curve per run and merges them into a single curve per engine and
      // rate. The rate is rounded to a whole number in the name, so 20000 gives "gateway 20000/s".
      std::vector<std::vector<std::pair<double, double>>> curves;
      for (const RunResult& r : series->runs) curves.push_back(r.curve);
      results.addCurve(fmt::format("{} {:.0f}/s", engine, ps.rate), medianCurve(curves));
    }
  }
  return results.write(o.csv);
}

// Prints its lines even when one side is missing, with 0.00 as the ratio, so a reader of the
// output finds the same lines whatever succeeded.
void printRatios(const Measurements& m) {
  const double gw = m.gateway.empty() ? 0 : m.gateway.of(&RunResult::msgsPerSec).median;
  const double qf = m.quickfix.empty() ? 0 : m.quickfix.of(&RunResult::msgsPerSec).median;
  // Zero medians mark a side without runs, and testing both avoids dividing by them. With 800,000
  // for the gateway and 400,000 for QuickFIX the ratio is 2.00.
  if (m.flood) fmt::print("throughput ratio vs QuickFIX: {:.2f}\n", gw > 0 && qf > 0 ? gw / qf : 0.0);
  for (const PacedSeries& ps : m.pacedSeries) {
    // Sets the gateway's slow tail against QuickFIX's typical case: 30 us over 60 us gives 0.50,
    // and a value below 1 means that even the gateway's p99 is under QuickFIX's median.
    const double gp99 = ps.gateway.empty() ? 0 : ps.gateway.of(&RunResult::p99us).median;
    const double qp50 = ps.quickfix.empty() ? 0 : ps.quickfix.of(&RunResult::p50us).median;
    fmt::print("paced {:.0f}/s: p99 gateway / p50 QuickFIX: {:.2f}\n", ps.rate,
               gp99 > 0 && qp50 > 0 ? gp99 / qp50 : 0.0);
  }
  std::fflush(stdout);
}

}  // namespace fixbench
