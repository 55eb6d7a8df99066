// fix_bench: the inbound quote path of the gateway, measured on loopback side
// by side with QuickFIX.
//
// Flood: one run of each kind, repeated --runs times (the receivers
// alternate):
//   source   the flood source against a bare socket reader: what the source
//            itself can deliver, so the receivers are not measured against it;
//   floor    the work every inbound message costs the gateway at the least,
//            with no parsing: one sequence-number save (SeqNumFile, one
//            pwrite) and one or two log lines formatted and handed to the
//            logger, whose writer thread writes them to a file in batches
//            (the gateway logs two lines per quote: "Received from" and
//            "MarketData from"); its CPU is the whole process's, the writer
//            thread's included;
//   gateway  a FIXGateway logged on to the flood source, everything it does
//            per message included (log lines to a file through the logger,
//            validation, sequence check and save, handler, queue), with a
//            consumer thread taking the MarketData records from
//            GetMarketData();
//   gateway, sync log
//            the same with every log line written before its call returns
//            (FIX_LOG_SYNC=true): what the asynchronous logger saves;
//   gateway, acks on
//            the gateway run with acknowledged delivery: the committed
//            number is written once per read instead of once per message;
//   exec reports (, acks on)
//            the same flood as ExecutionReports, taken from
//            GetExecutionReports() (a full queue holds the reader), without
//            and with acknowledged delivery; with it the consumer
//            acknowledges each report as it takes it;
//   QuickFIX a QuickFIX initiator with FileStore, FileLog and a data
//            dictionary, whose application pushes the same plain record into
//            the same kind of bounded queue for a consumer thread.
// Throughput is the messages of the flood divided by the time from the
// source's first write to the consumer taking the end marker. Latency is
// taken per record, from the send instant the source stamped into the
// message to the moment the consumer holds the record; in a flood it mostly
// measures the backlog in the socket buffers.
//
// Paced: the source sends at a fixed rate (--rates, default 10,000 and
// 50,000 a second, for --seconds each), below both engines' ceilings, so the
// same send-to-consumer figure is the engine's own latency: p50, p99 and
// p99.9 per run (the first quarter second of each run left out as warm-up),
// the gateway and QuickFIX alternating.
//
// Receiver CPU is the CPU time of the receiver's own threads per message
// (every thread but the benchmark's main, consumer and source threads); for
// the gateway it is split into its tasks (the reader above all) and the
// logger's writer thread.
//
// Usage: fix_bench [--quick] [--n QUOTES] [--runs R] [--floor-n M]
//                  [--rates R1,R2,...] [--seconds S]
//                  [--only source|floor|gateway|quickfix|flood|paced]
//                  [--dir DIR] [--keep] [--dictionary FILE] [--csv FILE]
//                  [--sequence-store]
// --sequence-store: every gateway run keeps its numbers in an in-memory
// sequence store as well (one that takes each write at once).
// After the summary come "throughput ratio vs QuickFIX: X.XX" and, per rate,
// "paced R/s: p99 gateway / p50 QuickFIX: X.XX". --csv also writes the
// results for scripts (bench_results.h; scripts/plot_bench.sh draws them).
//
// Here: which runs to make, in what order. The runners are in run_*.cc
// (runs.h), the report in report.cc, the command line in options.cc.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench_results.h"
#include "bench_support.h"
#include "fix/codec/codec.h"
#include "flood.h"
#include "options.h"
#include "report.h"
#include "runs.h"

namespace fixbench {
namespace {

namespace fs = std::filesystem;

int run(const Options& o) {
  const bool all = o.only.empty();
  const bool flood = all || o.only != "paced";
  const bool paced = all || o.only == "paced" || o.only == "gateway" || o.only == "quickfix";
  const bool wantGateway = all || o.only == "gateway" || o.only == "flood" || o.only == "paced";
  const bool wantQuickfix = all || o.only == "quickfix" || o.only == "flood" || o.only == "paced";
  const bool wantSource = all || o.only == "source" || o.only == "flood";
  const bool wantFloor = all || o.only == "floor" || o.only == "flood";
  if (wantQuickfix && !fs::exists(o.dictionary)) {
    fmt::print(stderr, "fix_bench: data dictionary {} not found (use --dictionary)\n", o.dictionary);
    return 1;
  }

  const ScratchDir scratch("fix_bench", o.dir, o.keep);
  if (scratch.path().empty()) {
    fmt::print(stderr, "fix_bench: {}\n", scratch.error());
    return 1;
  }
  const std::string& base = scratch.path();

  fmt::print("fix_bench: flood of {} quotes per run (+ end marker), {} run(s) per measurement, receivers alternating\n",
             withCommas(static_cast<double>(o.quotes)), o.runs);
  fmt::print("fix_bench: scratch directory {}, load average {}\n", base, loadAverage());
  if (o.sequenceStore) fmt::print("fix_bench: gateway runs keep their numbers in an in-memory sequence store too\n");
  std::fflush(stdout);

  bool failed = false;
  auto record = [&](Series& series, const RunResult& r, std::string_view name, int i, bool receiver, size_t quotes) {
    printRun(i, o.runs, name, r, receiver);
    if (!r.ok) {
      failed = true;
      return;
    }
    series.runs.push_back(r);
    if (receiver && r.records != quotes) {
      fmt::print("          {}: the consumer took {} of {} quotes (full queue drops)\n", name, r.records, quotes);
    }
  };

  // ---- Flood
  Measurements m;
  m.flood = flood;
  m.paced = paced;
  if (flood) {
    const Clock::time_point buildStart = Clock::now();
    FloodPlan plan(o.quotes, kSourceCompID, kReceiverCompID, 2);
    plan.stamp(0, 1, std::chrono::system_clock::now());
    const std::string printable = fix::formatFIXMessage(plan.message(0));
    fmt::print("fix_bench: flood of {} messages, {} bytes ({:.0f} bytes a message), built in {:.2f} s\n",
               plan.messages(), withCommas(static_cast<double>(plan.bytes())),
               static_cast<double>(plan.bytes()) / static_cast<double>(plan.messages()),
               secondsSince(buildStart, Clock::now()));
    std::fflush(stdout);
    FloodPlan execPlan(wantGateway ? o.quotes : 0, kSourceCompID, kReceiverCompID, 2,
                       FloodPlan::Kind::kExecutionReports);
    const size_t q = plan.quotes();
    for (int i = 1; i <= o.runs; ++i) {
      const std::string runDir = fmt::format("{}/run{}", base, i);
      if (wantSource) record(m.source, runSource(plan), "source -> bare reader", i, false, q);
      if (wantFloor) {
        record(m.floor1, runFloor(o.floorMessages, runDir + "/floor", printable, false), "floor (1 log line)", i, false,
               q);
        record(m.floor2, runFloor(o.floorMessages, runDir + "/floor2", printable, true), "floor (2 log lines)", i,
               false, q);
      }
      if (wantGateway) {
        record(m.gateway, runGateway(plan, runDir + "/gateway", false, 0, false, o.sequenceStore), "gateway", i, true,
               q);
        record(m.gatewaySync, runGateway(plan, runDir + "/gateway-sync", true, 0, false, o.sequenceStore),
               "gateway, sync log", i, true, q);
        record(m.gatewayAcks, runGateway(plan, runDir + "/gateway-acks", false, 0, true, o.sequenceStore),
               "gateway, acks on", i, true, q);
        record(m.execReports, runGateway(execPlan, runDir + "/exec", false, 0, false, o.sequenceStore), "exec reports",
               i, true, q);
        record(m.execReportsAcks, runGateway(execPlan, runDir + "/exec-acks", false, 0, true, o.sequenceStore),
               "exec reports, acks on", i, true, q);
      }
      if (wantQuickfix) {
        record(m.quickfix, runQuickFIX(plan, runDir + "/quickfix", o.dictionary, 0), "QuickFIX", i, true, q);
      }
      if (!o.keep) fs::remove_all(runDir);
    }
  }

  // ---- Paced
  if (paced) {
    for (double rate : o.rates) {
      PacedSeries ps;
      ps.rate = rate;
      const auto quotes = static_cast<size_t>(rate * o.seconds);
      FloodPlan plan(std::max<size_t>(quotes, 1), kSourceCompID, kReceiverCompID, 2);
      fmt::print("fix_bench: paced at {}/s for {} s: {} quotes per run\n", withCommas(rate), o.seconds,
                 withCommas(static_cast<double>(plan.quotes())));
      std::fflush(stdout);
      for (int i = 1; i <= o.runs; ++i) {
        const std::string runDir = fmt::format("{}/paced{}-{}", base, static_cast<long>(rate), i);
        if (wantGateway) {
          record(ps.gateway, runGateway(plan, runDir + "/gateway", false, rate, false, o.sequenceStore),
                 fmt::format("gateway @ {}/s", withCommas(rate)), i, true, plan.quotes());
        }
        if (wantQuickfix) {
          record(ps.quickfix, runQuickFIX(plan, runDir + "/quickfix", o.dictionary, rate),
                 fmt::format("QuickFIX @ {}/s", withCommas(rate)), i, true, plan.quotes());
        }
        if (!o.keep) fs::remove_all(runDir);
      }
      m.pacedSeries.push_back(std::move(ps));
    }
  }

  printSummary(o, m);
  if (!writeResults(o, m)) failed = true;
  printRatios(m);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace fixbench

int main(int argc, char** argv) {
  fixbench::Options o;
  if (!fixbench::parseArgs(argc, argv, o)) return 2;
  o.command = fixbench::commandLine(argc, argv);
  return fixbench::run(o);
}
