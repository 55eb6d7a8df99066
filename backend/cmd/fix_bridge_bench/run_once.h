// One run of fix_bridge_bench (main.cc): fix_bench's flood source (flood.h)
// feeding a FIXGateway, its quotes taken either from the gateway's queue (the
// gateway alone) or by the bridge's pump into JetStream (the gateway +
// bridge: the very code of fix_bridge), flooded or paced.
//
// runOnce(plan, dir, natsURL, pacedRate):
//   * natsURL null: a thread takes the MarketData records from
//     GetMarketData(); else a Bridge publishes them into a fresh stream on
//     that server, with acknowledged delivery on as fix_bridge runs it;
//   * pacedRate 0: the flood, measured as quotes per second from the
//     source's first write to the end marker's arrival (in the queue, or in
//     the stream, watched for every 2 ms without a consumer); above 0: the
//     paced quotes, each one's latency from its send stamp to the consumer
//     (an ordered JetStream consumer on a connection of its own, bridged).
// The gateway's log and store go to `dir`.
//
// Threads: runOnce runs on the caller's thread and starts and ends its own
// (the source, a consumer, the gateway's tasks, the bridge's pump).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "flood.h"

namespace fixbench {

struct Result {
  bool ok = false;
  std::string error;
  size_t quotes = 0;                 // quotes that reached the consumer
  double perSec = 0;                 // quotes / seconds
  double p50 = 0, p99 = 0, max = 0;  // latency, microseconds

  // The latency's percentile curve (bench_results.h).
  std::vector<std::pair<double, double>> curve;
};

Result runOnce(FloodPlan& plan, const std::string& dir, const std::string* natsURL, double pacedRate);

}  // namespace fixbench
