// fix_bridge_bench's reference: how fast JetStream itself stores messages on
// this machine, measured in the same run as the bridge.
//
// A bare asynchronous publisher on one NATS connection: `count` messages of
// `body` to `subject`, each with a reply subject of its own, at most
// `window` unacknowledged at a time (the bridge's FIX_BRIDGE_MAX_PENDING),
// into a fresh stream. With `bridgeHeaders` each message carries the headers
// the bridge gives a quote (Nats-Expected-Stream and a pipelined
// Nats-Expected-Last-Sequence); without, none. The figure is messages
// acknowledged per second, from the first send to the last acknowledgement.
//
// Threads: the caller's only.
#pragma once

#include <cstddef>
#include <string>

namespace fixbench {

struct CeilingResult {
  bool ok = false;
  std::string error;
  double perSec = 0;
};

CeilingResult jetStreamCeiling(const std::string& natsURL, const std::string& stream, const std::string& subject,
                               const std::string& body, size_t count, size_t window, bool bridgeHeaders);

}  // namespace fixbench
