// A loopback FIX 4.4 acceptor for the bridge benchmark's latency runs: like
// fix_bench's flood source (same pre-built, stamped snapshots, see
// ../fix_bench/flood.h) but it writes one message at a time at a steady rate,
// stamping each just before its write, so a quote's latency is measured from
// its own send instant and never includes time spent queued in the source.
//
// It answers the Logon, waits for the first MarketDataRequest, sends the
// plan's quotes and its end marker at `rate` messages a second, then answers
// the initiator's Logout and closes.
//
// Threads: one thread of its own (start() .. join()); error() is read after
// join().
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "fix/codec/framer.h"
#include "flood.h"

namespace fixbench {

class PacedSource {
 public:
  // Listens on 127.0.0.1 on a free port.
  PacedSource(FloodPlan& plan, double rate);
  ~PacedSource();
  PacedSource(const PacedSource&) = delete;
  PacedSource& operator=(const PacedSource&) = delete;

  int port() const { return port_; }
  void start();
  void requestStop() { stop_.store(true); }
  void join();
  const std::string& error() const { return error_; }

 private:
  void run();
  bool sendAll(int fd, std::string_view bytes);
  bool sendAdmin(int fd, std::string_view msgType, std::string_view fields);
  // Reads until a message of type `msgType` arrives (answering TestRequests);
  // false on time-out, stop or a closed connection.
  bool waitFor(int fd, std::string_view msgType, std::chrono::seconds timeout);

  FloodPlan& plan_;
  const double rate_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string error_;
  // What the initiator sent, not yet handled (a few short session messages;
  // the bound is never reached and never checked).
  fix::Framer inbound_{1024 * 1024};
  std::string initiatorCompID_;
  int64_t nextOutSeq_ = 1;
};

}  // namespace fixbench
