// fix_bridge_bench: quotes through the gateway into JetStream, beside the
// gateway alone, in the same run on loopback.
//
// It starts its own nats-server (JetStream, file storage, in a scratch
// directory) and, per run:
//   gateway alone     fix_bench's flood source -> a FIXGateway -> a thread
//                     taking the MarketData records from GetMarketData();
//   gateway + bridge  the same flood -> a FIXGateway -> the bridge's pump
//                     (the very code of fix_bridge) -> JetStream.
// Throughput: quotes that reach the end of the path (taken from the queue, or
// stored in the stream), divided by the time from the source's first write to
// the end marker's arrival there (or to the last quote's, when a full gateway
// queue dropped the marker). The bridged flood has no consumer reading the
// stream meanwhile (the main thread looks for the end marker in the stream
// every 2 ms), so the run measures the way into JetStream. A gateway queue
// that fills drops quotes, as it does in production; the drops are reported.
// JetStream's own ceiling, in the same run: a bare asynchronous publisher
// (jetstream_ceiling.h) storing as many messages of the bridge's quote size,
// with the bridge's headers and without, the same number of them in flight
// at most as the bridge keeps (FIX_BRIDGE_MAX_PENDING's default); the
// bridge's share is its rate over the ceiling with headers.
// Then, for latency, the same two paths with the flood source paced (each
// quote sent when its turn comes at a steady rate): from the send instant
// stamped into each quote to the consumer's receipt (an ordered JetStream consumer on a NATS connection of
// its own, in the bridged run).
//
// Usage: fix_bridge_bench [--quick] [--n QUOTES] [--runs R] [--rate QUOTES_PER_S]
//                         [--paced-n QUOTES] [--nats-server PATH] [--dir DIR] [--keep] [--csv FILE]
// The last lines read "bridge / JetStream ceiling: X.XX" and
// "bridge / gateway throughput: X.XX". --csv also writes the results for
// scripts (bench_results.h; scripts/plot_bench.sh draws them): the flood
// throughput of the gateway alone, with the bridge, and of JetStream's
// ceiling with and without the bridge's headers; the two ratios; the paced
// latency curves.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>

#include "bench_results.h"
#include "bench_support.h"
#include "bridge/config/config.h"
#include "bridge/records/messages.h"
#include "bridge/testing/nats_server.h"
#include "flood.h"
#include "jetstream_ceiling.h"
#include "run_once.h"

namespace fixbench {
namespace {

struct Options {
  size_t quotes = 200'000;
  int runs = 3;
  double rate = 2'000;
  size_t pacedQuotes = 10'000;
  std::string natsServer = "nats-server";
  std::string dir;
  bool keep = false;
  std::string csv;      // results file, when wanted
  std::string command;  // as typed, for the results file
};

bool parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--quick") {
      o.quotes = 30'000;
      o.runs = 1;
      o.pacedQuotes = 2'000;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (v != nullptr && a == "--n") {
      o.quotes = std::strtoull(argv[++i], nullptr, 10);
    } else if (v != nullptr && a == "--runs") {
      o.runs = std::atoi(argv[++i]);
    } else if (v != nullptr && a == "--rate") {
      o.rate = std::strtod(argv[++i], nullptr);
    } else if (v != nullptr && a == "--paced-n") {
      o.pacedQuotes = std::strtoull(argv[++i], nullptr, 10);
    } else if (v != nullptr && a == "--nats-server") {
      o.natsServer = argv[++i];
    } else if (v != nullptr && a == "--dir") {
      o.dir = argv[++i];
    } else if (v != nullptr && a == "--csv") {
      o.csv = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: fix_bridge_bench [--quick] [--n QUOTES] [--runs R] [--rate QUOTES_PER_S] "
                 "[--paced-n QUOTES] [--nats-server PATH] [--dir DIR] [--keep] [--csv FILE]\n");
      return false;
    }
  }
  if (o.quotes == 0 || o.runs <= 0 || o.rate <= 0 || o.pacedQuotes == 0) {
    fmt::print(stderr, "fix_bridge_bench: --n, --runs, --rate and --paced-n must be positive\n");
    return false;
  }
  return true;
}

void printResult(std::string_view what, const Result& r, size_t offered, bool latency) {
  if (!r.ok) {
    fmt::print("  {:<34} FAILED: {}\n", what, r.error);
  } else if (!latency) {
    fmt::print("  {:<34} {:>9} quotes/s   {} of {} quotes ({} dropped by a full gateway queue)\n", what,
               withCommas(r.perSec), r.quotes, offered, offered - r.quotes);
  } else {
    fmt::print("  {:<34} latency p50 {:>7} us  p99 {:>7} us  max {:>7} us   ({} of {} quotes)\n", what,
               withCommas(r.p50), withCommas(r.p99), withCommas(r.max), r.quotes, offered);
  }
  std::fflush(stdout);
}

int run(const Options& o) {
  const ScratchDir scratch("fix_bridge_bench", o.dir, o.keep);
  if (scratch.path().empty()) {
    fmt::print(stderr, "fix_bridge_bench: {}\n", scratch.error());
    return 1;
  }
  const std::string& base = scratch.path();
  bool failed = false;
  double ratio = 0;
  double share = 0;
  {
    fixbridge::NatsServerProcess nats(o.natsServer, base);
    if (!nats.error().empty()) {
      fmt::print(stderr, "fix_bridge_bench: {}\n", nats.error());
      return 1;
    }
    fmt::print(
        "fix_bridge_bench: {} quotes per flood run, {} run(s); paced: {} quotes at {}/s; "
        "JetStream file storage in {}; load average {}\n",
        withCommas(static_cast<double>(o.quotes)), o.runs, withCommas(static_cast<double>(o.pacedQuotes)),
        withCommas(o.rate), base, loadAverage());
    std::fflush(stdout);

    FloodPlan flood(o.quotes, kSourceCompID, kReceiverCompID, 2);
    // A quote's body as the bridge publishes it, for the ceiling.
    fix::MarketData sample;
    sample.Symbol = std::string(kFloodSymbol);
    sample.Bid = 1.08412;
    sample.Ask = 1.08415;
    sample.BidSize = 1'000'000;
    sample.AskSize = 1'000'000;
    sample.SessionID = std::string(kSessionID);
    sample.MsgSeqNum = 123'456;
    sample.Timestamp = std::chrono::system_clock::now();
    const std::string quoteBody = fixbridge::toJSON(sample);
    const std::string ceilingSubject = fmt::format("ref.{}.md.{}", kSessionID, kFloodSymbol);
    const size_t window = fixbridge::BridgeConfig{}.maxPending;
    std::vector<double> alone, bridged, ceilingHeaders, ceilingBare;
    for (int i = 1; i <= o.runs; ++i) {
      fmt::print("run {}/{} (flood)\n", i, o.runs);
      const Result a = runOnce(flood, fmt::format("{}/run{}-alone", base, i), nullptr, 0);
      printResult("gateway alone", a, o.quotes, false);
      const Result b = runOnce(flood, fmt::format("{}/run{}-bridge", base, i), &nats.url(), 0);
      printResult("gateway + bridge -> JetStream", b, o.quotes, false);
      const CeilingResult ch =
          jetStreamCeiling(nats.url(), "CEILING", ceilingSubject, quoteBody, o.quotes, window, true);
      const CeilingResult cb =
          jetStreamCeiling(nats.url(), "CEILING", ceilingSubject, quoteBody, o.quotes, window, false);
      for (const auto& [what, c] :
           {std::pair{"JetStream ceiling, bridge headers", &ch}, std::pair{"JetStream ceiling, no headers", &cb}}) {
        if (c->ok) {
          fmt::print("  {:<34} {:>9} msg/s      ({} messages of {} bytes)\n", what, withCommas(c->perSec), o.quotes,
                     quoteBody.size());
        } else {
          fmt::print("  {:<34} FAILED: {}\n", what, c->error);
        }
      }
      std::fflush(stdout);
      failed = failed || !a.ok || !b.ok || !ch.ok || !cb.ok;
      if (a.ok) alone.push_back(a.perSec);
      if (b.ok) bridged.push_back(b.perSec);
      if (ch.ok) ceilingHeaders.push_back(ch.perSec);
      if (cb.ok) ceilingBare.push_back(cb.perSec);
    }
    fmt::print("paced, {} quotes at {}/s\n", o.pacedQuotes, withCommas(o.rate));
    FloodPlan paced(o.pacedQuotes, kSourceCompID, kReceiverCompID, 2);
    const Result pa = runOnce(paced, base + "/paced-alone", nullptr, o.rate);
    printResult("gateway alone (to the queue)", pa, o.pacedQuotes, true);
    const Result pb = runOnce(paced, base + "/paced-bridge", &nats.url(), o.rate);
    printResult("gateway + bridge (to a consumer)", pb, o.pacedQuotes, true);
    failed = failed || !pa.ok || !pb.ok;

    const double ma = summarize(alone).median, mb = summarize(bridged).median;
    const double mh = summarize(ceilingHeaders).median, mn = summarize(ceilingBare).median;
    ratio = ma > 0 ? mb / ma : 0;
    share = mh > 0 ? mb / mh : 0;
    if (!o.csv.empty()) {
      ResultsFile results("fix_bridge_bench", o.command);
      results.addThroughput("gateway alone", alone);
      results.addThroughput("gateway + bridge", bridged);
      results.addThroughput("JetStream ceiling (headers)", ceilingHeaders);
      results.addThroughput("JetStream ceiling (bare)", ceilingBare);
      results.add("ratio", "bridge / JetStream ceiling", "median", share);
      results.add("ratio", "bridge / gateway", "median", ratio);
      results.addCurve(fmt::format("gateway alone {:.0f}/s", o.rate), pa.curve);
      results.addCurve(fmt::format("gateway + bridge {:.0f}/s", o.rate), pb.curve);
      failed = !results.write(o.csv) || failed;
    }
    fmt::print(
        "\nmedian over {} run(s): gateway alone {} quotes/s, gateway + bridge {} quotes/s; JetStream ceiling {} msg/s "
        "with the bridge's headers, {} msg/s without\n",
        o.runs, withCommas(ma), withCommas(mb), withCommas(mh), withCommas(mn));
  }
  fmt::print("bridge / JetStream ceiling: {:.2f}\n", share);
  fmt::print("bridge / gateway throughput: {:.2f}\n", ratio);
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace fixbench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  fixbench::Options o;
  if (!fixbench::parseArgs(argc, argv, o)) return 2;
  o.command = fixbench::commandLine(argc, argv);
  const int status = fixbench::run(o);
  (void)nats_CloseAndWait(2'000);
  return status;
}
