// Ordered, acknowledged publishing into one JetStream stream, surviving NATS
// server restarts and the loss of a cluster's stream leader without losing,
// reordering or repeating a message.
//
// Messages are kept, in the order they were handed over, until the stream
// acknowledges them; up to `maxPending` of them may be unacknowledged at a
// time (hasRoom() says whether another fits). Each one goes out at once, with
// a reply subject of its own for the acknowledgement and the headers
//   Nats-Expected-Stream         the configured stream
//   Nats-Expected-Last-Sequence  the stream sequence the message must follow
//   Nats-Msg-Id                  durable messages only: the record's own ID
// Nats-Expected-Last-Sequence makes the order exact: message k of the
// pending list is sent expecting the stream to end at `committed + k`, where
// `committed` is the stream's last sequence before the oldest pending
// message. The stream refuses a message whose predecessor it did not store,
// so no message is stored out of order, and one it has stored can never be
// stored again at another place. (Hence the rule: the bridge is the only
// publisher into its stream.)
//
// Two kinds of message:
//   * durable (publishDurable): a record that must not be lost. Its
//     Nats-Msg-Id is the record's own (record_messages.h), the same when the
//     LP sends its message again after a restart, so the stream answers a
//     second copy within its duplicate window with "duplicate" instead of
//     storing it. Once the stream has it (stored now, found stored by a
//     recovery, or answered as a duplicate) the `onStored` callback gets its
//     Delivery, and only then. A durable message is never dropped: when the
//     stream refuses it, it stays first in line and everything behind it
//     waits; it is tried again with back-off (100 ms doubling to 5 s), one
//     log line naming the refusal, again when the refusal changes or after a
//     minute, and one when it is stored at last. A durable message that may
//     have been stored before (`maybeStored`: the LP sent it again) goes out
//     alone, with nothing else in flight, since a duplicate answer takes no
//     stream sequence and would put the expectations of the messages behind
//     it out by one.
//   * the rest (publish): quotes, rejects and status snapshots, at most once.
//     One the stream refuses is dropped with a log line (at most one line per
//     refusal reason every 10 s) and counted; one larger than the server
//     takes is dropped likewise.
//
// When anything goes wrong -- a refusal, no acknowledgement within
// `ackTimeout`, a failed send, the connection lost or made anew -- the
// publisher recovers: it stops sending, waits until the server answers,
// reads the stream's last sequence L, settles from the front of the pending
// list the L - committed messages the stream holds already (checking that the
// message at L is the pending one expected there), and sends the rest again
// in order: the first alone, the others once it is acknowledged, so a message
// the stream keeps refusing costs one send per try, not one per pending
// message. Back-off: a recovery right after progress (an acknowledgement
// since the previous one) starts at once; each further one without progress
// waits twice as long as the one before, 100 ms up to 5 s. A stream that no
// longer exists is created again.
//
// At start, storedMsgIDs() reads the message IDs of what the stream holds
// under a subject filter (headers only), so the bridge can tell a record it
// stored before a crash from a new one even after the duplicate window.
//
// Delivery latency: every message stored (acknowledged, found stored by a
// recovery, or answered as a duplicate) that carries its record's arrival
// time adds the time from that arrival to deliveryLatency(), a histogram.
//
// Threads: one thread (the bridge's pump) calls every member after Open(),
// and the callback runs on it, inside poll(), waitForAcks() and flush();
// only deliveryLatency() may be read by any thread (its cells are atomics).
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "bridge/publish/latency_histogram.h"
#include "fix/error.h"

namespace fixbridge {

// Bytes of a message's payload the server counts for the headers the
// publisher adds (with room to spare).
inline constexpr size_t kHeadersRoom = 256;

struct PublisherOptions {
  std::string url;            // one or more comma-separated NATS URLs
  std::string stream;         // stream name
  std::string subjectPrefix;  // the stream must take "<prefix>.>"
  // Settings of a stream this publisher creates (an existing one is used as
  // it is, once it is seen to take the subjects and messages of
  // `largestMessage` bytes).
  bool fileStorage = true;
  int64_t maxAgeSeconds = 0;  // 0: no limit
  int64_t maxBytes = 0;       // 0: no limit
  int64_t maxMsgSize = 0;     // 0: the server's limit
  int64_t duplicateWindowSeconds = 120;
  int replicas = 1;
  // The largest message that will be published, body and headers (0: not
  // checked); Open() fails with OpenFailure::kSettings when the server or
  // the stream takes less.
  size_t largestMessage = 0;
  size_t maxPending = 10'000;
  std::chrono::milliseconds ackTimeout{5'000};
  std::chrono::milliseconds requestTimeout{2'000};  // stream queries
  std::string clientName = "fix_bridge";
};

struct PublisherStats {
  uint64_t published = 0;     // messages accepted by publish() and publishDurable()
  uint64_t acknowledged = 0;  // messages the stream acknowledged (or was found to hold)
  uint64_t duplicates = 0;    // acknowledgements that said "duplicate"
  uint64_t resent = 0;        // sends after the first of a message
  uint64_t recoveries = 0;
  uint64_t refusals = 0;  // answers refusing a message (not counting the ones that only followed another)
  uint64_t dropped = 0;   // messages not durable, refused or too large: not stored
};

// A durable message's record: whom to acknowledge once the stream has it.
struct Delivery {
  std::string sessionID;
  int64_t msgSeqNum = 0;
  std::string msgID;
  std::chrono::system_clock::time_point arrival{};  // when the gateway made the record
};

enum class OpenFailure {
  kUnusable,  // the stream cannot be used (subjects of another use)
  kSettings,  // the settings ask for what the server refuses
};

class JetStreamPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  using StoredCallback = std::function<void(const Delivery&)>;

  // Connects (waiting for the server as long as it takes) and creates or
  // checks the stream. `stopRequested` is asked about every 50 ms while
  // waiting; when it says yes, Open returns nullptr without an error.
  // Errors: a stream that exists but does not take the subjects
  // (kUnusable); a server or stream taking smaller messages than
  // `largestMessage`, a server that refuses the stream's settings
  // (kSettings).
  static fix::Result<std::unique_ptr<JetStreamPublisher>> Open(const PublisherOptions& options,
                                                               const std::function<bool()>& stopRequested,
                                                               OpenFailure* failure = nullptr);
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  void setOnStored(StoredCallback cb) { onStored_ = std::move(cb); }

  size_t pending() const { return pending_.size(); }
  bool hasRoom() const { return pending_.size() < options_.maxPending; }
  // Queues the message and sends it unless a recovery is under way. Always
  // accepted (the caller keeps to hasRoom(), except when draining at stop),
  // except one larger than the server's maximum payload or with a subject
  // longer than 1024 bytes: dropped with a log line and counted.
  // `arrivedAt`, when set, is when the message's record arrived: its
  // acknowledgement then adds the time since to deliveryLatency().
  void publish(std::string subject, std::string body, std::chrono::system_clock::time_point arrivedAt = {});
  // The same for a durable message (above); never dropped. Timed from the
  // delivery's arrival.
  void publishDurable(std::string subject, std::string body, Delivery delivery, bool maybeStored);
  // Takes in the acknowledgements that have arrived, watches for time-outs
  // and a lost connection, and moves a recovery on. Blocks only for a stream
  // query during a recovery (at most requestTimeout).
  void poll();
  // Waits until an acknowledgement arrives or `until` passes, then poll()s.
  void waitForAcks(Clock::time_point until);
  // poll()s and waits until nothing is pending or `until` passes; true when
  // nothing is pending.
  bool flush(Clock::time_point until);

  // Every Nats-Msg-Id the stream holds under `filter`, in stream order.
  fix::Result<std::vector<std::string>> storedMsgIDs(const std::string& filter);

  const PublisherStats& stats() const { return stats_; }
  // Arrival to acknowledgement of the messages published with an arrival
  // time. Any thread may read it.
  const LatencyHistogram& deliveryLatency() const { return latency_; }
  // Whether the connection to NATS is up (the NATS client's own state).
  bool natsConnected() const { return connected(); }
  bool recovering() const { return recovering_; }
  // The stream's last sequence before the oldest pending message.
  uint64_t committed() const { return committed_; }
  // Since when the first pending message, a durable one, has been refused
  // (nothing when it is not).
  std::optional<Clock::time_point> blockedSince() const { return blockedSince_; }
  // The durable messages still pending, oldest first.
  std::vector<Delivery> pendingDeliveries() const;
  // How many of the pending messages are durable (without copying them).
  size_t pendingDurable() const { return pendingDurable_; }
  // The first pending message's delivery when it is a durable one (the one
  // a refusal holds up: blockedSince()); null otherwise. Valid until the
  // next call that settles messages.
  const Delivery* firstPendingDelivery() const {
    return pending_.empty() || !pending_.front().delivery ? nullptr : &*pending_.front().delivery;
  }

 private:
  struct Entry {
    uint64_t id = 0;  // this publisher's number of the message, in its reply subject
    std::string subject;
    std::string body;
    std::optional<Delivery> delivery;  // set for a durable message
    bool solo = false;                 // goes out with nothing else in flight
    Clock::time_point sentAt{};
    bool sentOnce = false;
    bool acked = false;
    bool duplicate = false;
    bool dropped = false;                               // refused, not durable: leaves the list unstored
    uint64_t seq = 0;                                   // stream sequence, once acknowledged
    std::chrono::system_clock::time_point arrivedAt{};  // its record's arrival; zero: not timed
  };

  explicit JetStreamPublisher(PublisherOptions options);
  fix::Error connect(const std::function<bool()>& stopRequested);
  // Creates the stream when it is missing, checks it otherwise; sets
  // committed_. `transient` is set for failures worth trying again,
  // `settings` for the server refusing what the settings ask for.
  fix::Error ensureStream(bool& transient, bool& settings);
  fix::Error createStream(bool& transient, bool& settings);

  void enqueue(Entry e);
  void sendUnsent();
  bool send(size_t index);
  Entry* findEntry(uint64_t id);
  void takeAck(natsMsg* msg);
  void handleAck(std::string_view subject, std::string_view body);
  void refused(Entry& e, std::string_view why);
  void settleFront();
  void stored(Entry& e);
  void watchConnection();
  void startRecovery(const std::string& reason);
  void tryRecover();
  bool connected() const;
  // Logs `line` unless it is the line logged last and that was less than
  // `every` ago.
  void logOnce(const std::string& line, std::chrono::seconds every);

  const PublisherOptions options_;
  natsOptions* natsOpts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsSubscription* acks_ = nullptr;
  natsStatistics* natsStats_ = nullptr;
  std::string inbox_;  // reply subjects are "<inbox>.<round>.<entry id>"
  StoredCallback onStored_;

  std::deque<Entry> pending_;  // unsettled, oldest first, ids increasing
  size_t pendingDurable_ = 0;  // entries of pending_ with a delivery
  uint64_t nextID_ = 1;
  size_t sent_ = 0;  // pending_[0, sent_) sent in the current round
  uint64_t committed_ = 0;
  uint32_t round_ = 0;
  bool recovering_ = false;
  bool probing_ = false;  // after a recovery: only the first message goes out until it is settled
  bool progress_ = true;  // a message was settled since the last recovery began
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{100};
  std::optional<Clock::time_point> blockedSince_;
  uint64_t blockedTries_ = 0;
  uint64_t reconnects_ = 0;
  bool wasConnected_ = true;
  std::string lastLine_;
  Clock::time_point lastLineAt_{};
  std::string lastDropReason_;
  Clock::time_point lastDropLogged_{};
  PublisherStats stats_;
  LatencyHistogram latency_;
};

// `url` with any user name and password in it replaced by "***", for logs.
std::string redactURL(std::string_view url);

// Whether the stream subject `filter` takes every subject "<prefix>.<...>".
bool filterCoversPrefix(std::string_view filter, std::string_view prefix);

// A JetStream publish acknowledgement: {"stream":"S","seq":N} with
// "duplicate":true when the message was stored before, or {"error":{...}}.
// Blanks between the tokens are allowed, as JSON allows them.
struct PubAck {
  bool ok = false;
  uint64_t seq = 0;
  bool duplicate = false;
  int errCode = 0;  // JetStream's err_code of a refusal
  std::string error;
};
PubAck parsePubAck(std::string_view body);

}  // namespace fixbridge
