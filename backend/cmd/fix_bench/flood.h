// The flood source of the benchmarks (fix_bench, and fix_bridge_bench through
// the library fix_bench_support): a loopback FIX 4.4 acceptor that logs
// the initiator on and, after its first MarketDataRequest, writes a burst of
// pre-built MarketDataSnapshotFullRefresh messages (or ExecutionReports) as
// fast as the socket takes them, followed by an end marker (one for the
// symbol "END").
// Paced (setRate), it writes them at a fixed rate instead: each message when
// its turn comes (the thread sleeps in between; messages whose turn passed
// while it slept go out together in one write), stamped just before that
// write, so a latency never includes time a message waited in the source.
//
// The messages are built once per process (FloodPlan) and written in large
// chunks straight from that buffer, so the source costs the receiver's
// machine almost nothing per message: no engine, no formatting. Each message
// carries the instant its chunk was handed to the kernel, twice:
//   * SendingTime (52) with microseconds, "YYYYMMDD-HH:MM:SS.ffffff" (UTC);
//   * MDReqID (262) as sixteen decimal digits, microseconds since the epoch,
//     so the instant reaches the plain MarketData record and the consumer
//     (in an ExecutionReport: Text (58), which reaches its record the same
//     way).
// Both are fixed-width, so stamping a message is two small copies and a
// CheckSum fix-up from a precomputed byte sum; BodyLength never changes.
//
// Threads: a FloodSource runs one thread (start() .. join()); its results are
// read after join(). A FloodPlan is read by one source at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fix/codec/framer.h"

namespace fixbench {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kBeginString = "FIX.4.4";
inline constexpr std::string_view kFloodSymbol = "EURUSD";
inline constexpr std::string_view kEndSymbol = "END";
inline constexpr std::string_view kSourceCompID = "FLOOD";

// N quotes (or execution reports, each a fill with its own ExecID) and the
// end marker, numbered from `firstSeqNum` on.
class FloodPlan {
 public:
  enum class Kind { kQuotes, kExecutionReports };

  FloodPlan(size_t quotes, std::string_view senderCompID, std::string_view targetCompID, int64_t firstSeqNum,
            Kind kind = Kind::kQuotes);

  size_t quotes() const { return quotes_; }
  Kind kind() const { return kind_; }
  size_t messages() const { return slots_.size(); }  // quotes + end marker
  size_t bytes() const { return data_.size(); }
  int64_t lastSeqNum() const { return firstSeqNum_ + static_cast<int64_t>(slots_.size()) - 1; }
  const char* data() const { return data_.data(); }

  // Index of the first message that starts at or after byte `offset`.
  size_t firstMessageAtOrAfter(size_t offset) const;
  // The first byte of message `i`.
  size_t offsetOf(size_t i) const { return slots_[i].start; }
  // Message `i`, as it was last stamped.
  std::string_view message(size_t i) const {
    const size_t end = i + 1 < slots_.size() ? slots_[i + 1].start : data_.size();
    return std::string_view(data_).substr(slots_[i].start, end - slots_[i].start);
  }
  // Stamps messages [from, to) with `now` (wall clock).
  void stamp(size_t from, size_t to, std::chrono::system_clock::time_point now);

 private:
  struct Slot {
    size_t start;        // first byte of the message
    size_t sendingTime;  // first byte of the 52 value (24 bytes)
    size_t mdReqID;      // first byte of the 262 value (16 bytes); 58 in an execution report
    size_t checksum;     // first byte of the 10 value (3 bytes)
    uint32_t baseSum;    // byte sum before "10=", stamp bytes excluded
  };
  const size_t quotes_;
  const int64_t firstSeqNum_;
  const Kind kind_;
  std::string data_;
  std::vector<Slot> slots_;
};

// The send instant carried in MDReqID: microseconds since the epoch, or -1
// when `mdReqID` is not sixteen digits.
int64_t stampMicros(std::string_view mdReqID);

class FloodSource {
 public:
  enum class Mode {
    kFix,   // Logon handshake, wait for a MarketDataRequest, flood, answer a Logout
    kBare,  // flood right after accepting (the bare socket reader)
  };

  // Listens on 127.0.0.1 on a free port.
  explicit FloodSource(FloodPlan& plan);
  ~FloodSource();
  FloodSource(const FloodSource&) = delete;
  FloodSource& operator=(const FloodSource&) = delete;

  int port() const { return port_; }
  // Messages a second for the next start(); 0 (the default) floods.
  void setRate(double perSecond) { rate_ = perSecond; }
  void start(Mode mode);
  // Asks the thread to end (it also ends by itself when the peer closes).
  void requestStop() { stop_.store(true); }
  void join();

  // After join(), or (atomics) while running.
  bool floodStarted() const { return floodStarted_.load(std::memory_order_acquire); }
  SteadyTime floodStart() const { return floodStart_; }  // valid once floodStarted()
  SteadyTime floodEnd() const { return floodEnd_; }      // all bytes written (after join)
  const std::string& error() const { return error_; }
  // The source thread's id (0 until it runs), so its CPU time can be told apart.
  int tid() const { return tid_.load(); }
  // After join(): the write calls that carried the messages.
  size_t writes() const { return writes_; }

 private:
  void run(Mode mode);
  bool handshake(int fd);
  bool flood(int fd);
  bool paced(int fd);
  // Writes all of [p, p+n) to the non-blocking socket, waiting for room.
  bool sendAll(int fd, const char* p, size_t n);
  void drain(int fd);
  bool sendAdmin(int fd, std::string_view msgType, std::string_view fields);
  bool answerLogon(int fd);
  // A Heartbeat with the TestRequest's TestReqID.
  bool answerTestRequest(int fd, std::string_view testRequest);
  // The next whole message the initiator sent, from what has been read.
  std::optional<std::string_view> nextMessage();

  FloodPlan& plan_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> floodStarted_{false};
  std::atomic<int> tid_{0};
  SteadyTime floodStart_{};
  SteadyTime floodEnd_{};
  double rate_ = 0;
  size_t writes_ = 0;
  std::string error_;
  // What the initiator sent, not yet handled. The initiator sends a few
  // short session messages; this bound is never reached and never checked.
  fix::Framer inbound_{1024 * 1024};
  std::string initiatorCompID_;
  int64_t nextOutSeq_ = 1;
};

}  // namespace fixbench
