// JetStreamPublisher: the recovery. Anything that leaves the stream's order
// in doubt (a refusal, a time-out, a failed send, the connection lost or made
// anew) stops the sending; once the back-off has passed and the server
// answers, the stream's last sequence says how many of the pending messages
// it holds already (the one at that sequence is checked to be ours), those
// are settled, and the rest go out again in a new round, the first alone
// until it is acknowledged.
#include <algorithm>

#include <fmt/format.h>

#include "bridge/publish/publisher.h"
#include "fix/logger.h"

namespace fixbridge {

void JetStreamPublisher::watchConnection() {
  conn_->logStateChange();
  const bool up = conn_->connected();
  const uint64_t reconnects = conn_->reconnects(reconnects_);
  if (!up && wasConnected_ && !recovering_) startRecovery("The connection to NATS was lost");
  if (reconnects != reconnects_) {
    reconnects_ = reconnects;
    if (!recovering_) startRecovery("The connection to NATS was made anew");
  }
  wasConnected_ = up;
}

void JetStreamPublisher::startRecovery(const std::string& reason) {
  recovering_ = true;
  ++round_;
  pending_.newRound();
  ++stats_.recoveries;
  const Clock::time_point now = Clock::now();
  if (progress_) {
    backoff_ = kMinBackoff;
    nextAttempt_ = now;
  } else {
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }
  progress_ = false;
  if (!reason.empty()) {
    logOnce(reason,
            fmt::format("[BRIDGE] {}; {} message(s) for stream {} not acknowledged yet go out again in order once "
                        "the stream answers",
                        reason, pending_.size(), options_.stream),
            kRepeatLogEvery);
  }
}

void JetStreamPublisher::tryRecover() {
  const Clock::time_point now = Clock::now();
  auto later = [&](const fix::Error& why) {
    logOnce(std::string(why.message()), fmt::format("[BRIDGE] {}; trying again", why), kRepeatLogEvery);
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  };
  if (!conn_->connected()) {
    nextAttempt_ = now + kMinBackoff;
    return;
  }

  const fix::Result<uint64_t> streamEnd = admin_.lastSequence();
  if (!streamEnd) return later(streamEnd.error());
  const uint64_t last = *streamEnd;

  // Settled entries (acknowledged, dropped) first, so that the pending list
  // maps one to one onto the sequences after its committed sequence.
  settleFront();
  pending_.eraseDropped();
  const uint64_t committed = pending_.committed();
  size_t held = 0;
  if (last < committed) {
    fix::logf("[BRIDGE] Stream {} now ends at sequence {}, before {}: it was emptied or made anew", options_.stream,
              last, committed);
  } else if (last > committed) {
    const uint64_t ahead = last - committed;
    bool ours = ahead <= pending_.size();
    if (ours) {
      // The stream stores our messages only in order, so the message at
      // `last` must be the pending entry ahead - 1; look before settling.
      const fix::Result<std::optional<StreamAdmin::StoredMessage>> there = admin_.messageAt(last);
      if (!there) return later(there.error());
      if (*there) {
        const PendingEntry& want = pending_.at(static_cast<size_t>(ahead - 1));
        const StreamAdmin::StoredMessage& m = **there;
        ours = want.delivery ? m.msgID && want.delivery->msgID == *m.msgID
                             : !m.msgID && want.subject == m.subject && want.body == m.data;
      }
    }
    if (ours) {
      held = static_cast<size_t>(ahead);
    } else {
      fix::logf(
          "[BRIDGE] Stream {} holds messages of another publisher (its last sequence is {}); the pending "
          "messages follow them, durable ones already stored within the duplicate window are dropped by the stream",
          options_.stream, last);
    }
  }
  for (size_t i = 0; i < held; ++i) {
    stored(pending_.front());
    pending_.popFront();
  }
  pending_.setCommitted(last);
  recovering_ = false;
  probing_ = !pending_.empty();
  pending_.newRound();
  // While a durable message is refused, its line says it all.
  if (!blockedSince_) {
    fix::logf("[BRIDGE] Stream {} answers at sequence {} ({} of the pending messages stored); sending the other {}",
              options_.stream, last, held, pending_.size());
  }
}

void JetStreamPublisher::logOnce(const std::string& key, const std::string& line, std::chrono::seconds every) {
  const Clock::time_point now = Clock::now();
  if (key == lastLineKey_ && now - lastLineAt_ < every) return;
  fix::logLine(line);
  lastLineKey_ = key;
  lastLineAt_ = now;
}

}  // namespace fixbridge
