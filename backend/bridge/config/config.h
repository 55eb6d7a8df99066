// The bridge's settings, read once from environment variables at start.
//
//   FIX_BRIDGE_NATS_URL          NATS server URL(s), comma-separated; user and
//                                password may stand in the URL
//                                (default nats://127.0.0.1:4222)
//   FIX_BRIDGE_SESSIONS          gateway sessions to connect (default YOFX2)
//   FIX_BRIDGE_SYMBOLS           symbols to subscribe after every Logon: SYMBOL
//                                (on every bridged session) or SESSION:SYMBOL
//                                (on that session only); default none
//   FIX_BRIDGE_STREAM            JetStream stream name (default FIX)
//   FIX_BRIDGE_SUBJECT_PREFIX    first subject token(s) (default fix)
//   FIX_BRIDGE_STORAGE           file or memory, for a stream the bridge
//                                creates (default file)
//   FIX_BRIDGE_MAX_AGE_S         age limit of a created stream (default 86400)
//   FIX_BRIDGE_MAX_BYTES         size limit of a created stream, 0 = none
//                                (default 1073741824)
//   FIX_BRIDGE_DUPLICATE_WINDOW_S  duplicate-detection window of a created
//                                stream (default 120); at most the age limit
//   FIX_BRIDGE_MAX_MSG_SIZE      largest message a created stream takes, 0 =
//                                the server's limit (default 0); else at
//                                least kLargestMessage
//   FIX_BRIDGE_REPLICAS          copies of a created stream in a JetStream
//                                cluster, 1 to 5 (default 1)
//   FIX_BRIDGE_MAX_PENDING       messages handed to NATS but not yet
//                                acknowledged, at most (default 10000)
//   FIX_BRIDGE_ACK_TIMEOUT_MS    a publish not acknowledged within this is
//                                published again (default 5000)
//   FIX_BRIDGE_STOP_TIMEOUT_MS   how long a stop waits for the outstanding
//                                acknowledgements (default 10000)
//   FIX_BRIDGE_LIVENESS          true or false: the gateway's liveness
//                                supervision, a TestRequest to a silent LP
//                                and the end of a session that does not
//                                answer it (default true; gateway.h)
//
// As for the gateway's own variables, a variable set to the empty string
// counts as unset. Unlike them, a value that cannot be used is an error that
// stops the program at start, naming the variable; so is a combination the
// server would refuse (an age limit below the duplicate window, a stream
// limit below the largest message).
//
// Pure functions over their arguments; any thread may call them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/publish/options.h"
#include "bridge/records/messages.h"
#include "fix/error.h"

namespace fixbridge {

// The largest message body the bridge publishes (bridge/records/messages.h),
// and the room its headers take: what the server and the stream must take.
inline constexpr size_t kLargestMessage = kMaxRecordBytes + kHeadersRoom;

struct SessionPlan {
  std::string id;                    // gateway session ID
  std::vector<std::string> symbols;  // subscribed after every Logon, in this order
};

struct BridgeConfig {
  std::string natsURL = "nats://127.0.0.1:4222";
  std::vector<SessionPlan> sessions;  // in the order given
  std::string stream = "FIX";
  std::string subjectPrefix = "fix";
  bool fileStorage = true;
  int64_t maxAgeSeconds = 86'400;
  int64_t maxBytes = 1'073'741'824;
  int64_t duplicateWindowSeconds = 120;
  int64_t maxMsgSize = 0;
  int replicas = 1;
  size_t maxPending = 10'000;
  std::chrono::milliseconds ackTimeout{5'000};
  std::chrono::milliseconds stopTimeout{10'000};
  bool liveness = true;
};

// Looks a variable up; nothing when it is unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process's environment.
std::optional<std::string> processEnv(const char* name);

// The settings from `env`. Errors read "<VARIABLE>: <problem>".
fix::Result<BridgeConfig> bridgeConfigFrom(const EnvLookup& env);

// A stream name JetStream accepts: printable ASCII without blanks, ".", "*",
// ">", "/" or "\\", at most 255 bytes.
bool validStreamName(std::string_view name);
// A subject without wildcards: dot-separated tokens, none empty, no blanks
// or control characters.
bool validLiteralSubject(std::string_view subject);

}  // namespace fixbridge
