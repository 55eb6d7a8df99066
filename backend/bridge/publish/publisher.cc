// JetStreamPublisher: Open(), and the pending list's way out: messages handed
// over, numbered and sent in order, each expecting its place in the stream.
// The acknowledgements come in through acks.cc, the recoveries run in
// recovery.cc.
#include "bridge/publish/publisher.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "fix/logger.h"

namespace fixbridge {
namespace {

using namespace std::chrono_literals;

// Far below the server's limit on a protocol line, which also holds the reply
// subject and the sizes.
constexpr size_t kMaxSubjectBytes = 1024;

}  // namespace

// A field added to PublisherStats must be added here too, or the sum shows it as 0.
PublisherStats operator+(const PublisherStats& a, const PublisherStats& b) {
  return PublisherStats{.published = a.published + b.published,
                        .acknowledged = a.acknowledged + b.acknowledged,
                        .duplicates = a.duplicates + b.duplicates,
                        .resent = a.resent + b.resent,
                        .recoveries = a.recoveries + b.recoveries,
                        .refusals = a.refusals + b.refusals,
                        .dropped = a.dropped + b.dropped};
}

// admin_ holds on to options_ and conn_, so both must stay declared before it in the class.
JetStreamPublisher::JetStreamPublisher(std::shared_ptr<NatsConnection> connection, PublisherOptions options)
    : options_(std::move(options)), conn_(std::move(connection)) {}

JetStreamPublisher::~JetStreamPublisher() {
  // Before the connection (which this publisher may be the last to hold) goes.
  if (acks_ != nullptr) {
    (void)natsSubscription_Unsubscribe(acks_);
    natsSubscription_Destroy(acks_);
  }
}

fix::Result<std::unique_ptr<JetStreamPublisher>> JetStreamPublisher::Open(const PublisherOptions& options,
                                                                          const std::function<bool()>& stopRequested,
                                                                          OpenFailure* failure) {
  auto fail = [&](OpenFailure kind, fix::Error e) {
    if (failure != nullptr) *failure = kind;
    return fix::Fail(std::move(e));
  };
  auto connection = std::make_shared<NatsConnection>();
  if (fix::Error e = connection->connect(options, stopRequested); !e.ok()) return fail(OpenFailure::kUnusable, e);
  // Null without an error means stopped, so callers must test the pointer as well as the result.
  if (!connection->connected()) return std::unique_ptr<JetStreamPublisher>();  // stopped while waiting
  return Open(std::move(connection), options, stopRequested, failure);
}

fix::Result<std::unique_ptr<JetStreamPublisher>> JetStreamPublisher::Open(std::shared_ptr<NatsConnection> connection,
                                                                          const PublisherOptions& options,
                                                                          const std::function<bool()>& stopRequested,
                                                                          OpenFailure* failure) {
  auto fail = [&](OpenFailure kind, fix::Error e) {
    if (failure != nullptr) *failure = kind;
    return fix::Fail(std::move(e));
  };
  // The constructor is private, so make_unique cannot reach it. From here on each early return
  // destroys p, which ends the subscription if there is one.
  std::unique_ptr<JetStreamPublisher> p(new JetStreamPublisher(std::move(connection), options));
  const size_t needed = options.largestMessage;
  const int64_t maxPayload = p->conn_->maxPayload();
  // largestMessage includes the headers already, so kHeadersRoom is not added as it is in
  // publish(). A limit of 0 means unknown and skips the check.
  if (options.largestMessage > 0 && maxPayload > 0 && static_cast<int64_t>(needed) > maxPayload) {
    return fail(OpenFailure::kSettings,
                fix::Error::Format("the NATS server takes messages of at most {} bytes; the bridge's records take up "
                                   "to {} bytes with their headers (the server's max_payload)",
                                   maxPayload, needed));
  }

  Clock::time_point lastLog{};
  for (;;) {
    StreamAdmin::Failure why;
    const fix::Result<uint64_t> last = p->admin_.ensure(why);
    if (last) {
      // The base of all expectations: if the stream ends at 41, the first message is sent
      // expecting 41 and is stored as 42.
      p->pending_.setCommitted(*last);
      break;
    }
    // Only a transient failure is tried again; any other ends Open(), with `settings` choosing the
    // kind reported.
    if (!why.transient) return fail(why.settings ? OpenFailure::kSettings : OpenFailure::kUnusable, last.error());
    if (Clock::now() - lastLog >= kRepeatLogEvery) {
      fix::logf("[BRIDGE] Cannot use the stream yet: {}; trying again", last.error());
      lastLog = Clock::now();
    }
    // Waits 250 ms between tries in five steps, so a stop is noticed within about 50 ms.
    for (int i = 0; i < 5; ++i) {
      if (stopRequested()) return std::unique_ptr<JetStreamPublisher>();
      std::this_thread::sleep_for(50ms);
    }
  }

  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) {
    p->inbox_ = inbox;
    natsInbox_Destroy(inbox);
    // The ">" matches the round and the id, so one subscription takes the answers to every message
    // of this publisher.
    s = natsConnection_SubscribeSync(&p->acks_, p->conn_->nc(), (p->inbox_ + ".>").c_str());
  }
  // Never more acknowledgements in flight than messages pending; the margin
  // covers late ones from earlier rounds.
  if (s == NATS_OK) {
    // With the default maxPending of 10,000 this allows 41,024 messages, or 256 MiB of them.
    s = natsSubscription_SetPendingLimits(p->acks_, static_cast<int>(options.maxPending) * 4 + 1024, 256 * 1024 * 1024);
  }
  // The starting count: reconnections the shared connection made before now are not news to this
  // publisher.
  if (s == NATS_OK) p->reconnects_ = p->conn_->reconnects(0);
  if (s != NATS_OK) {
    return fail(OpenFailure::kUnusable,
                fix::Error::Format("cannot subscribe to acknowledgements: {}", natsErrorText(s)));
  }
  p->watchConnection();
  return p;
}

void JetStreamPublisher::publish(std::string subject, std::string body,
                                 std::chrono::system_clock::time_point arrivedAt) {
  // A message the server would never take would hold up every later one.
  const int64_t maxPayload = conn_->maxPayload();
  if (maxPayload > 0 && static_cast<int64_t>(body.size() + kHeadersRoom) > maxPayload) {
    // Dropped before enqueue(), so the message gets no id, takes no place in the expected
    // sequences and does not count as published.
    ++stats_.dropped;
    fix::logf("[BRIDGE] Dropping a message for {}: {} bytes, more than the NATS server takes ({} bytes)", subject,
              body.size(), maxPayload);
    return;
  }
  if (subject.size() > kMaxSubjectBytes) {
    ++stats_.dropped;
    fix::logf("[BRIDGE] Dropping a message: its subject is {} bytes long, more than {}", subject.size(),
              kMaxSubjectBytes);
    return;
  }
  PendingEntry e;
  e.subject = std::move(subject);
  e.body = std::move(body);
  e.arrivedAt = arrivedAt;
  enqueue(std::move(e));
}

// Has no size check, because a durable message is never dropped; its size is checked ahead,
// through largestMessage in Open().
void JetStreamPublisher::publishDurable(std::string subject, std::string body, Delivery delivery, bool maybeStored) {
  PendingEntry e;
  e.subject = std::move(subject);
  e.body = std::move(body);
  e.arrivedAt = delivery.arrival;
  e.delivery = std::move(delivery);
  e.solo = maybeStored;
  enqueue(std::move(e));
}

void JetStreamPublisher::enqueue(PendingEntry e) {
  pending_.push(std::move(e));
  ++stats_.published;
  // During a recovery the message is only queued, behind those that have to go out again first.
  if (!recovering_) sendUnsent();
}

void JetStreamPublisher::sendUnsent() {
  while (!recovering_ && pending_.sent() < pending_.size()) {
    const size_t next = pending_.sent();
    // An index above 0 means earlier messages are still in flight. With A, S, B pending and S
    // solo, A goes out and S waits; once A is settled, S is at index 0 and goes, and B waits until
    // S has left the front.
    if (next > 0 && (probing_ || pending_.at(next).solo || pending_.front().solo)) return;
    // A failed send is not marked as sent, and it has started a recovery, which takes over the
    // sending.
    if (!send(next)) return;
    pending_.markSent();
  }
}

bool JetStreamPublisher::send(size_t index) {
  PendingEntry& e = pending_.at(index);
  const std::string reply = ackSubject(inbox_, round_, e.id);
  // With committed() at 41, index 2 expects 43 and is to be stored as 44. This holds only while
  // the entries before it each take one sequence, hence the solo rule in sendUnsent().
  const uint64_t expected = pending_.expectedLast(index);
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, e.subject.c_str(), reply.c_str(), e.body.data(), static_cast<int>(e.body.size()));
  if (s == NATS_OK && e.delivery) s = natsMsgHeader_Set(m, kMsgIdHeader, e.delivery->msgID.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kExpectedStreamHeader, options_.stream.c_str());
  // 0 cannot be expected: the first message into an empty stream goes
  // without; the next one's expectation still pins the order.
  if (s == NATS_OK && expected > 0) {
    // The largest 64-bit number has 20 digits, so it fits with the closing zero, for which the
    // last byte is kept free.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits - 1, expected);
    *end = '\0';
    s = natsMsgHeader_Set(m, kExpectedLastSeqHeader, digits);
  }
  // Success means only that the client library took the message; whether the stream stored it is
  // known from the acknowledgement.
  if (s == NATS_OK) s = natsConnection_PublishMsg(conn_->nc(), m);
  // The message still belongs to this function after publishing, so it is released on success and
  // failure alike.
  natsMsg_Destroy(m);
  if (s != NATS_OK) {
    startRecovery(fmt::format("Cannot publish to {}: {}", e.subject, natsErrorText(s)));
    return false;
  }
  // Tested before it is set, so the first send does not count as a resend.
  if (e.sentOnce) ++stats_.resent;
  e.sentOnce = true;
  // Renewed at each send, so the wait for an acknowledgement is measured from the latest one.
  e.sentAt = Clock::now();
  return true;
}

}  // namespace fixbridge
