// Ordered, acknowledged publishing into one JetStream stream, surviving NATS
// server restarts and the loss of a cluster's stream leader without losing,
// reordering or repeating a message. The bridge has two, one per stream (the
// records that must not be lost, and the quotes), over one connection.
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
//     Nats-Msg-Id is the record's own (bridge/records/messages.h), the same
//     when the LP sends its message again after a restart, so the stream
//     answers a second copy within its duplicate window with "duplicate"
//     instead of storing it. Once the stream has it (stored now, found stored by a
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
// Opening it creates or checks its stream (stream_admin.h): a stream that
// must keep everything (PublisherOptions::keepEverything) is refused when a
// limit of it could remove a message before a consumer has read it.
//
// At start, storedMsgIDs() reads the message IDs of what the stream holds
// under a subject filter (headers only), so the bridge can tell a record it
// stored before a crash from a new one even after the duplicate window.
//
// Delivery latency: every message stored (acknowledged, found stored by a
// recovery, or answered as a duplicate) that carries its record's arrival
// time adds the time from that arrival to deliveryLatency(), a histogram for
// the durable records and one for the rest.
//
// Threads: one thread (the bridge's pump) calls every member after Open(),
// of every publisher sharing the connection, and the callback runs on it,
// inside poll(), waitForAcks() and flush();
// only deliveryLatency() may be read by any thread (its cells are atomics).
// Nothing calls back into this object from the NATS library's threads: the
// acknowledgements are taken from a synchronous subscription. So it needs no
// lock of its own; the NATS library's objects do their own locking.
//
// Its parts, one responsibility each:
//   publisher.cc          Open(), handing messages over and sending them in order
//   pending_list.h        the pending list and the stream sequence each entry expects
//   acks.cc               acknowledgement intake: answers, refusals, settling, time-outs
//   recovery.cc           the connection watch and the recovery with its back-off
//   stream_admin.h        the stream created or checked, read in a recovery, and the start-up scan
//   nats_connection.h     the connection to NATS and its JetStream context
//   pub_ack.h             the acknowledgement's reply subject and body
//   options.h             PublisherOptions and the headers
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>

#include "bridge/publish/latency_histogram.h"
#include "bridge/publish/nats_connection.h"
#include "bridge/publish/options.h"
#include "bridge/publish/pending_list.h"
#include "bridge/publish/pub_ack.h"
#include "bridge/publish/stream_admin.h"
#include "fix/error.h"

namespace fixbridge {

struct PublisherStats {
  uint64_t published = 0;     // messages accepted by publish() and publishDurable()
  uint64_t acknowledged = 0;  // messages the stream acknowledged (or was found to hold)
  uint64_t duplicates = 0;    // acknowledgements that said "duplicate"
  uint64_t resent = 0;        // sends after the first of a message
  uint64_t recoveries = 0;
  uint64_t refusals = 0;  // answers refusing a message (not counting the ones that only followed another)
  uint64_t dropped = 0;   // messages not durable, refused or too large: not stored
};

enum class OpenFailure {
  kUnusable,  // the stream cannot be used (subjects of another use)
  kSettings,  // the settings ask for what the server refuses, or the stream does not fit them
};

// The sum of two publishers' figures.
PublisherStats operator+(const PublisherStats& a, const PublisherStats& b);

class JetStreamPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  using StoredCallback = std::function<void(const Delivery&)>;

  // Connects (waiting for the server as long as it takes) and creates or
  // checks the stream. `stopRequested` is asked about every 50 ms while
  // waiting; when it says yes, Open returns nullptr without an error.
  // Errors: a stream that exists but does not take the subjects
  // (kUnusable); a server or stream taking smaller messages than
  // `largestMessage`, a server that refuses the stream's settings, a stream
  // that takes subjects of the other stream or could remove what it must
  // keep (kSettings).
  static fix::Result<std::unique_ptr<JetStreamPublisher>> Open(const PublisherOptions& options,
                                                               const std::function<bool()>& stopRequested,
                                                               OpenFailure* failure = nullptr);
  // The same over `connection`, connected already (NatsConnection::connect
  // with the same options' url), which other publishers may share.
  static fix::Result<std::unique_ptr<JetStreamPublisher>> Open(std::shared_ptr<NatsConnection> connection,
                                                               const PublisherOptions& options,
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
  fix::Result<std::vector<std::string>> storedMsgIDs(const std::string& filter) { return admin_.storedMsgIDs(filter); }

  const PublisherStats& stats() const { return stats_; }
  // Arrival to acknowledgement of the messages published with an arrival
  // time. Any thread may read it.
  const LatencyHistogram& deliveryLatency(LatencyClass c) const {
    return c == LatencyClass::kDurable ? durableLatency_ : latency_;
  }
  const std::string& stream() const { return options_.stream; }
  // Whether the connection to NATS is up (the NATS client's own state).
  bool natsConnected() const { return conn_->connected(); }
  bool recovering() const { return recovering_; }
  // The stream's last sequence before the oldest pending message.
  uint64_t committed() const { return pending_.committed(); }
  // Since when the first pending message, a durable one, has been refused
  // (nothing when it is not).
  std::optional<Clock::time_point> blockedSince() const { return blockedSince_; }
  // The durable messages still pending, oldest first.
  std::vector<Delivery> pendingDeliveries() const { return pending_.deliveries(); }
  // How many of the pending messages are durable (without copying them).
  size_t pendingDurable() const { return pending_.durable(); }
  // The first pending message's delivery when it is a durable one (the one
  // a refusal holds up: blockedSince()); null otherwise. Valid until the
  // next call that settles messages.
  const Delivery* firstPendingDelivery() const { return pending_.frontDelivery(); }

 private:
  static constexpr std::chrono::milliseconds kMinBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{5'000};
  static constexpr std::chrono::seconds kRepeatLogEvery{10};
  static constexpr std::chrono::seconds kRepeatBlockedEvery{60};

  JetStreamPublisher(std::shared_ptr<NatsConnection> connection, PublisherOptions options);

  // The pending list and its order (publisher.cc).
  void enqueue(PendingEntry e);
  void sendUnsent();
  bool send(size_t index);

  // Acknowledgement intake (acks.cc).
  void takeAck(natsMsg* msg);
  void handleAck(std::string_view subject, std::string_view body);
  void refused(PendingEntry& e, std::string_view why);
  void settleFront();
  void stored(PendingEntry& e);

  // Recovery (recovery.cc).
  void watchConnection();
  void startRecovery(const std::string& reason);
  void tryRecover();
  // Logs `line` unless the line logged last had the same `key` and was
  // logged less than `every` ago. The key is the line without its changing
  // figures (the back-off, the count of waiting messages).
  void logOnce(const std::string& key, const std::string& line, std::chrono::seconds every);

  const PublisherOptions options_;
  const std::shared_ptr<NatsConnection> conn_;  // shared with the other publisher
  StreamAdmin admin_{options_, *conn_};
  natsSubscription* acks_ = nullptr;
  std::string inbox_;  // reply subjects are "<inbox>.<round>.<entry id>" (pub_ack.h)
  StoredCallback onStored_;

  PendingList pending_;  // unsettled, oldest first
  uint32_t round_ = 0;

  // The recovery's state.
  bool recovering_ = false;
  bool probing_ = false;  // after a recovery: only the first message goes out until it is settled
  bool progress_ = true;  // a message was settled since the last recovery began
  Clock::time_point nextAttempt_{};
  std::chrono::milliseconds backoff_{100};
  std::optional<Clock::time_point> blockedSince_;
  uint64_t blockedTries_ = 0;
  uint64_t reconnects_ = 0;
  bool wasConnected_ = true;
  std::string lastLineKey_;
  Clock::time_point lastLineAt_{};

  std::string lastDropReason_;
  Clock::time_point lastDropLogged_{};
  PublisherStats stats_;
  LatencyHistogram latency_;         // quotes and rejects
  LatencyHistogram durableLatency_;  // durable records
};

}  // namespace fixbridge
