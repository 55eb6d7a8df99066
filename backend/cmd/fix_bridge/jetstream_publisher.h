// Ordered, acknowledged publishing into one JetStream stream, surviving NATS
// server restarts without losing or repeating a message.
//
// Messages are kept, in the order publish() was called, until the stream
// acknowledges them; up to `maxPending` of them may be unacknowledged at a
// time (hasRoom() says whether another fits). Each one goes out at once, with
// a reply subject of its own for the acknowledgement and three headers:
//   Nats-Msg-Id                  "<run id>-<number>": the stream drops a copy
//                                 it has already stored (its duplicate window)
//   Nats-Expected-Stream         the configured stream
//   Nats-Expected-Last-Sequence  the stream sequence the message must follow
// The last one makes the order exact: message k of the pending list is sent
// expecting the stream to end at `committed + k`, where `committed` is the
// stream's last sequence before the oldest pending message. The stream
// refuses a message whose predecessor it did not store, so no message is ever
// stored out of order, and a message it has stored can never be stored again
// at another place. (Hence the rule: the bridge is the only publisher into its
// stream.)
//
// When anything goes wrong -- a refusal, no acknowledgement within
// `ackTimeout`, a failed send, the connection lost or re-established -- the
// publisher recovers: it stops sending, waits until the server answers,
// reads the stream's last sequence L, drops from the front of the pending list
// the L - committed messages the stream holds already (checking that the
// message at L carries the expected Nats-Msg-Id), and sends the rest again in
// order. A stream that no longer exists is created again. Recovery attempts
// back off from 100 ms to 2 s.
//
// Threads: one thread (the bridge's pump) calls every member after Open().
// Nothing calls back into this object from the NATS library's threads: the
// acknowledgements are taken from a synchronous subscription. So it needs no
// lock of its own; the NATS library's objects do their own locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "fix/error.h"
#include "latency_histogram.h"

namespace fixbridge {

struct PublisherOptions {
  std::string url;            // one or more comma-separated NATS URLs
  std::string stream;         // stream name
  std::string subjectPrefix;  // the stream must take "<prefix>.>"
  // Settings of a stream this publisher creates (an existing one is used as
  // it is, once it is seen to take the subjects).
  bool fileStorage = true;
  int64_t maxAgeSeconds = 0;  // 0: no limit
  int64_t maxBytes = 0;       // 0: no limit
  int64_t duplicateWindowSeconds = 120;
  size_t maxPending = 10'000;
  std::chrono::milliseconds ackTimeout{5'000};
  std::chrono::milliseconds requestTimeout{2'000};  // stream queries
  std::string clientName = "fix_bridge";
};

struct PublisherStats {
  uint64_t published = 0;     // messages accepted by publish()
  uint64_t acknowledged = 0;  // messages the stream acknowledged (or was found to hold)
  uint64_t duplicates = 0;    // acknowledgements that said "duplicate"
  uint64_t resent = 0;        // sends after the first of a message
  uint64_t recoveries = 0;
  uint64_t refused = 0;  // messages the stream refused (each starts a recovery)
  uint64_t dropped = 0;  // messages too large for the server (or subjects too long), not published
};

class JetStreamPublisher {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects (waiting for the server as long as it takes) and creates or
  // checks the stream. `stopRequested` is asked about every 50 ms while
  // waiting; when it says yes, Open returns nullptr without an error.
  // Errors: a stream that exists but does not take the subjects, a server
  // that refuses the stream's creation.
  static fix::Result<std::unique_ptr<JetStreamPublisher>> Open(const PublisherOptions& options,
                                                               const std::function<bool()>& stopRequested);
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  size_t pending() const { return pending_.size(); }
  bool hasRoom() const { return pending_.size() < options_.maxPending; }
  // Queues the message and sends it unless a recovery is under way. Always
  // accepted (the caller keeps to hasRoom(), except when draining at stop),
  // except a message larger than the server's maximum payload, which could
  // never be stored, or one whose subject is longer than 1024 bytes: it is
  // dropped with a log line and counted. `arrivedAt`, when set, is when the
  // message's record arrived: its acknowledgement then adds the time since
  // to deliveryLatency().
  void publish(std::string subject, std::string body, std::chrono::system_clock::time_point arrivedAt = {});
  // Takes in the acknowledgements that have arrived, watches for time-outs
  // and a lost connection, and moves a recovery on. Blocks only for a stream
  // query during a recovery (at most requestTimeout).
  void poll();
  // Waits until an acknowledgement arrives or `until` passes, then poll()s.
  void waitForAcks(Clock::time_point until);
  // poll()s and waits until nothing is pending or `until` passes; true when
  // nothing is pending.
  bool flush(Clock::time_point until);

  const PublisherStats& stats() const { return stats_; }
  // Arrival to acknowledgement of the messages published with an arrival
  // time. Any thread may read it.
  const LatencyHistogram& deliveryLatency() const { return latency_; }
  // Whether the connection to NATS is up (the NATS client's own state).
  bool natsConnected() const { return connected(); }
  bool recovering() const { return recovering_; }
  // The stream's last sequence before the oldest pending message.
  uint64_t committed() const { return committed_; }

 private:
  struct Entry {
    std::string subject;
    std::string body;
    Clock::time_point sentAt{};
    uint32_t round = 0;  // recovery round of the last send
    bool sentOnce = false;
    bool acked = false;
    uint64_t seq = 0;                                   // stream sequence, once acknowledged
    std::chrono::system_clock::time_point arrivedAt{};  // zero: not timed
  };

  explicit JetStreamPublisher(PublisherOptions options);
  fix::Error connect(const std::function<bool()>& stopRequested);
  // Creates the stream when it is missing, checks it otherwise; sets
  // committed_. `transient` is set for failures worth trying again.
  fix::Error ensureStream(bool& transient);
  fix::Error createStream(bool& transient);

  std::string msgId(uint64_t n) const;
  void sendUnsent();
  bool send(size_t index);
  void takeAck(natsMsg* msg);
  void handleAck(std::string_view subject, std::string_view body);
  void popAcknowledged();
  void noteDelivered(const Entry& e);
  void watchConnection();
  void startRecovery(const std::string& reason);
  void tryRecover();
  bool connected() const;

  const PublisherOptions options_;
  const std::string runID_;  // distinguishes this process's message IDs
  natsOptions* natsOpts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* acks_ = nullptr;
  natsStatistics* natsStats_ = nullptr;
  std::string inbox_;  // reply subjects are "<inbox>.<round>.<number>"

  std::deque<Entry> pending_;  // unacknowledged, oldest first
  uint64_t firstN_ = 0;        // number of pending_.front()
  size_t sent_ = 0;            // pending_[0, sent_) sent in the current round
  uint64_t committed_ = 0;
  uint32_t round_ = 0;
  bool recovering_ = false;
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{100};
  uint64_t reconnects_ = 0;
  bool wasConnected_ = true;
  std::string lastReason_;
  Clock::time_point lastReasonLogged_{};
  PublisherStats stats_;
  LatencyHistogram latency_;
};

// `url` with any user name and password in it replaced by "***", for logs.
std::string redactURL(std::string_view url);

// Whether the stream subject `filter` takes every subject "<prefix>.<...>".
bool filterCoversPrefix(std::string_view filter, std::string_view prefix);

}  // namespace fixbridge
