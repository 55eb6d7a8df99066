/*
 * Measures a publish rate by keeping a window of messages in flight on one connection and counting
 * their acknowledgements. Setup creates the stream and one wildcard inbox subscription before
 * anything is sent; the loop then alternates between filling the window and taking one
 * acknowledgement. Every return goes through the done lambda, which also deletes the stream. A
 * stream left under the same name is deleted before the new one is made, so its contents are lost.
 */
#include "jetstream_ceiling.h"

#include <charconv>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <nats/nats.h>

#include "bridge/publish/pub_ack.h"

namespace fixbench {

CeilingResult jetStreamCeiling(const std::string& natsURL, const std::string& stream, const std::string& subject,
                               const std::string& body, size_t count, size_t window, bool bridgeHeaders) {
  using Clock = std::chrono::steady_clock;
  CeilingResult r;
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* acks = nullptr;
  // Releases whatever exists so far, in reverse order of creation, so it works from any stage of
  // the setup. An empty error text means success.
  auto done = [&](std::string error) {
    if (acks != nullptr) natsSubscription_Destroy(acks);
    if (js != nullptr) {
      (void)js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
      jsCtx_Destroy(js);
    }
    if (nc != nullptr) natsConnection_Destroy(nc);
    r.error = std::move(error);
    r.ok = r.error.empty();
    return r;
  };
  if (natsConnection_ConnectTo(&nc, natsURL.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js, nc, nullptr) != NATS_OK) {
    return done("cannot connect to nats-server");
  }
  (void)js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
  // The filter keeps the first token only: "ref.S1.md.X" gives "ref.>". The subject needs at least
  // one dot, as "ref.>" does not match plain "ref".
  const std::string filter = subject.substr(0, subject.find('.')) + ".>";
  const char* subjects[] = {filter.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  if (js_AddStream(nullptr, js, &cfg, nullptr, nullptr) != NATS_OK) return done("cannot create the stream");
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return done("no inbox");
  const std::string prefix = inbox;
  natsInbox_Destroy(inbox);
  // One subscription catches the replies to prefix.0, prefix.1 and so on. The pending limits are
  // lifted so that a burst of acknowledgements is not dropped.
  if (natsConnection_SubscribeSync(&acks, nc, (prefix + ".>").c_str()) != NATS_OK ||
      natsSubscription_SetPendingLimits(acks, -1, -1) != NATS_OK) {
    return done("cannot subscribe to acknowledgements");
  }

  size_t sent = 0, acked = 0;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastAck = start;
  while (acked < count) {
    // With a window of 2, messages 0 and 1 go out, and message 2 waits for an acknowledgement. A
    // window of 0 would send nothing and end in the time-out below.
    while (sent < count && sent - acked < window) {
      const std::string reply = fmt::format("{}.{}", prefix, sent);
      natsMsg* m = nullptr;
      natsStatus s = natsMsg_Create(&m, subject.c_str(), reply.c_str(), body.data(), static_cast<int>(body.size()));
      if (s == NATS_OK && bridgeHeaders) {
        s = natsMsgHeader_Set(m, "Nats-Expected-Stream", stream.c_str());
        // Sequences in the fresh stream start at 1, so message index 5 expects 5 as the last one
        // and is stored as 6. The value comes from sent, not acked, so the check does not hold up
        // the window.
        if (s == NATS_OK && sent > 0) {
          char digits[24];
          const auto [end, ec] = std::to_chars(digits, digits + sizeof digits - 1, sent);
          *end = '\0';
          s = natsMsgHeader_Set(m, "Nats-Expected-Last-Sequence", digits);
        }
      }
      if (s == NATS_OK) s = natsConnection_PublishMsg(nc, m);
      natsMsg_Destroy(m);
      if (s != NATS_OK) return done(fmt::format("publish: {}", natsStatus_GetText(s)));
      ++sent;
    }
    natsMsg* ack = nullptr;
    if (natsSubscription_NextMsg(&ack, acks, 10'000) != NATS_OK) return done("no acknowledgement within 10 s");
    // The view points into the message's own data, so parsing has to come before the destroy.
    const fixbridge::PubAck a =
        fixbridge::parsePubAck(std::string_view(natsMsg_GetData(ack), static_cast<size_t>(natsMsg_GetDataLength(ack))));
    natsMsg_Destroy(ack);
    if (!a.ok) return done(fmt::format("refused: {}", a.error));
    ++acked;
    lastAck = Clock::now();
  }
  r.perSec = static_cast<double>(count) / std::chrono::duration<double>(lastAck - start).count();
  return done("");
}

}  // namespace fixbench
