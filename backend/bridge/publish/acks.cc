// JetStreamPublisher: acknowledgement intake. The answers are taken from the
// synchronous subscription on the pump's own thread; each one marks its
// entry acknowledged (stored now or before) or refused, and the settled
// entries leave the pending list from the front, in order, reporting their
// deliveries. A time-out, a lost answer or a refusal starts a recovery
// (recovery.cc).
#include <algorithm>

#include <fmt/format.h>

#include "bridge/publish/publisher.h"
#include "fix/logger.h"

namespace fixbridge {
namespace {

using namespace std::chrono_literals;

std::string durationText(std::chrono::milliseconds d) {
  return d < 10s ? fmt::format("{} ms", d.count()) : fmt::format("{} s", d.count() / 1000);
}

}  // namespace

void JetStreamPublisher::poll() {
  if (acks_ == nullptr) return;
  watchConnection();
  for (;;) {
    natsMsg* m = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&m, acks_, 0);
    if (s == NATS_OK) {
      takeAck(m);
    } else if (s == NATS_NO_RESPONDERS) {
      if (!recovering_) startRecovery("JetStream did not answer a publish (no responders)");
    } else if (s == NATS_SLOW_CONSUMER) {
      if (!recovering_) startRecovery("Acknowledgements were lost (slow consumer)");
    } else {
      break;
    }
  }
  settleFront();
  const Clock::time_point now = Clock::now();
  if (!recovering_ && pending_.sent() > 0 && now - pending_.front().sentAt > options_.ackTimeout) {
    startRecovery(fmt::format("No acknowledgement within {} ms", options_.ackTimeout.count()));
  }
  if (recovering_ && now >= nextAttempt_) tryRecover();
  if (!recovering_) sendUnsent();
}

void JetStreamPublisher::waitForAcks(Clock::time_point until) {
  if (acks_ == nullptr) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (recovering_)
    left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now()));
  natsMsg* m = nullptr;
  const natsStatus s = natsSubscription_NextMsg(&m, acks_, std::max<int64_t>(left.count(), 0));
  if (s == NATS_OK) {
    takeAck(m);
  } else if (s == NATS_NO_RESPONDERS && !recovering_) {
    startRecovery("JetStream did not answer a publish (no responders)");
  }
  poll();
}

bool JetStreamPublisher::flush(Clock::time_point until) {
  for (;;) {
    poll();
    if (pending_.empty()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    waitForAcks(std::min(until, now + 50ms));
  }
}

void JetStreamPublisher::takeAck(natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  handleAck(subject != nullptr ? subject : "",
            data != nullptr && len > 0 ? std::string_view(data, static_cast<size_t>(len)) : std::string_view());
  natsMsg_Destroy(msg);
}

void JetStreamPublisher::handleAck(std::string_view subject, std::string_view body) {
  uint32_t round = 0;
  uint64_t id = 0;
  if (!parseAckSubject(subject, inbox_, round, id)) return;
  PendingEntry* e = pending_.find(id);
  if (e == nullptr || e->acked || e->dropped) return;  // settled already

  const PubAck ack = parsePubAck(body);
  if (ack.ok) {
    // Stored, now or earlier: whatever round it was sent in.
    e->acked = true;
    e->seq = ack.seq;
    e->duplicate = ack.duplicate;
    if (ack.duplicate) ++stats_.duplicates;
    return;
  }
  if (round != round_ || recovering_) return;  // an earlier round's failure: recovered from already
  const std::string why = ack.errCode != 0 ? fmt::format("{} (error {})", ack.error, ack.errCode) : ack.error;
  if (ack.errCode == JSStreamWrongLastSequenceErr) {
    // Not a refusal of this message: one before it is not in the stream.
    startRecovery(fmt::format("The stream is not where a message for {} expected it: {}", e->subject, why));
    return;
  }
  refused(*e, why);
}

void JetStreamPublisher::refused(PendingEntry& e, std::string_view why) {
  ++stats_.refusals;
  const Clock::time_point now = Clock::now();
  if (!e.delivery) {
    // At most once: a quote or status the stream refuses is not tried again.
    e.dropped = true;
    ++stats_.dropped;
    if (why != lastDropReason_ || now - lastDropLogged_ >= kRepeatLogEvery) {
      fix::logf(
          "[BRIDGE] The stream refused a message for {}: {}; dropped, as it is not a record that must be kept "
          "({} dropped so far)",
          e.subject, why, stats_.dropped);
      lastDropReason_ = std::string(why);
      lastDropLogged_ = now;
    }
    progress_ = true;   // the line moves on
    startRecovery("");  // the messages sent behind it expected it in the stream
    return;
  }
  if (!blockedSince_) blockedSince_ = now;
  ++blockedTries_;
  startRecovery("");
  logOnce(
      fmt::format("{}\n{}", e.delivery->msgID, why),
      fmt::format("[BRIDGE] The stream refused {} ({} of {}, MsgSeqNum {}): {}; it is kept and the {} "
                  "message(s) behind it wait; trying again in {}",
                  e.delivery->msgID, e.subject, e.delivery->sessionID, e.delivery->msgSeqNum, why, pending_.behind(e),
                  durationText(std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - now))),
      kRepeatBlockedEvery);
}

void JetStreamPublisher::stored(PendingEntry& e) {
  ++stats_.acknowledged;
  if (e.arrivedAt.time_since_epoch().count() != 0) {
    (e.delivery ? durableLatency_ : latency_).observe(std::chrono::system_clock::now() - e.arrivedAt);
  }
  progress_ = true;
  probing_ = false;
  if (blockedSince_) {
    fix::logf("[BRIDGE] Stored {} after {} refusal(s) in {}; the messages behind it go on",
              e.delivery ? e.delivery->msgID : e.subject, blockedTries_,
              durationText(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *blockedSince_)));
    blockedSince_.reset();
    blockedTries_ = 0;
  }
  if (e.delivery && onStored_) onStored_(*e.delivery);
}

void JetStreamPublisher::settleFront() {
  while (!pending_.empty() && (pending_.front().acked || pending_.front().dropped)) {
    PendingEntry& e = pending_.front();
    if (e.acked) {
      // A duplicate answer takes no sequence: the stream still ends where it did.
      if (!e.duplicate) pending_.setCommitted(e.seq);
      stored(e);
    }
    pending_.popFront();
  }
}

}  // namespace fixbridge
