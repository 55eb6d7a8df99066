// A JetStream publish acknowledgement as the publisher reads it: the reply
// subject each message is sent with, and the answer that arrives there.
//
// Reply subjects are "<inbox>.<round>.<entry id>": the publisher's inbox, the
// recovery round the message was sent in, and the message's number in the
// pending list (pending_list.h), so an answer names its message and tells a
// late answer of an earlier round apart.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fixbridge {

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

// "<inbox>.<round>.<id>".
std::string ackSubject(std::string_view inbox, uint32_t round, uint64_t id);
// Round and id of a reply subject under `inbox`; false for any other subject.
bool parseAckSubject(std::string_view subject, std::string_view inbox, uint32_t& round, uint64_t& id);

}  // namespace fixbridge
