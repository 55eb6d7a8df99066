// The bridge's settings, read once from environment variables at start.
//
//   FIX_BRIDGE_NATS_URL          NATS server URL(s), comma-separated; user and
//                                password may stand in the URL
//                                (default nats://127.0.0.1:4222)
//   FIX_BRIDGE_SESSIONS          gateway sessions to connect (default YOFX2)
//   FIX_BRIDGE_SYMBOLS           symbols to subscribe after every Logon: SYMBOL
//                                (on every bridged session) or SESSION:SYMBOL
//                                (on that session only); default none
//   FIX_BRIDGE_SUBJECT_PREFIX    first subject token(s) (default fix)
//
// Two streams, each with its own variables (bridge/records/messages.h says
// which subjects go where). The records that must not be lost (execution
// reports, order statuses, trades, positions) go to
//   FIX_BRIDGE_STREAM            its name (default FIX)
//   FIX_BRIDGE_STORAGE           file or memory, when the bridge creates it
//                                (default file)
//   FIX_BRIDGE_MAX_AGE_S         its age limit, 0 = none (default 0): the only
//                                limit that removes records, so given only
//                                here; an existing stream may not have a
//                                shorter one
//   FIX_BRIDGE_MAX_BYTES         its size limit, 0 = none (default 0); a full
//                                stream refuses records (the bridge holds
//                                them) rather than discarding any
//   FIX_BRIDGE_DUPLICATE_WINDOW_S  its duplicate-detection window (default
//                                120); at most the age limit
//   FIX_BRIDGE_MAX_MSG_SIZE      the largest message it takes, 0 = the
//                                server's limit (default 0); else at least
//                                kLargestMessage
//   FIX_BRIDGE_REPLICAS          its copies in a JetStream cluster, 1 to 5
//                                (default 1; three in production survive the
//                                loss of a host)
// the quotes, market-data rejects and status snapshots to
//   FIX_BRIDGE_QUOTE_STREAM      its name (default FIX_BRIDGE_STREAM's and
//                                "_QUOTES")
//   FIX_BRIDGE_QUOTE_STORAGE     as above (default file)
//   FIX_BRIDGE_QUOTE_MAX_AGE_S   its age limit, 0 = none (default 86400)
//   FIX_BRIDGE_QUOTE_MAX_BYTES   its size limit, 0 = none (default
//                                1073741824), the oldest quotes discarded
//   FIX_BRIDGE_QUOTE_MAX_MSG_SIZE  as above (default 0)
//   FIX_BRIDGE_QUOTE_REPLICAS    as above (default 1)
// The storage and limits apply to a stream the bridge creates; an existing
// one is checked instead (bridge/publish/stream_admin.h).
//
//   FIX_BRIDGE_MAX_PENDING       messages handed to NATS but not yet
//                                acknowledged, at most, per stream
//                                (default 10000)
//   FIX_BRIDGE_ACK_TIMEOUT_MS    a publish not acknowledged within this is
//                                published again (default 5000)
//   FIX_BRIDGE_STOP_TIMEOUT_MS   how long a stop waits for the outstanding
//                                acknowledgements (default 10000)
//   FIX_BRIDGE_LIVENESS          true or false: the gateway's liveness
//                                supervision, a TestRequest to a silent LP
//                                and the end of a session that does not
//                                answer it (default true; gateway.h)
//
// Of the gateway's variables, FIX_RESET_SEQ=true is refused: a reset at
// Logon gives up the records the LP has not yet sent again.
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

// One stream's settings, for the stream the bridge creates when it is
// missing.
struct StreamSettings {
  std::string name;
  bool fileStorage = true;
  int64_t maxAgeSeconds = 0;  // 0: none
  int64_t maxBytes = 0;       // 0: none
  int64_t maxMsgSize = 0;     // 0: the server's limit
  int replicas = 1;
};

struct BridgeConfig {
  std::string natsURL = "nats://127.0.0.1:4222";
  std::vector<SessionPlan> sessions;  // in the order given
  std::string subjectPrefix = "fix";
  // The records that must not be lost: nothing but the age limit given
  // removes one, and a full stream refuses rather than discards.
  StreamSettings durable{.name = "FIX"};
  int64_t duplicateWindowSeconds = 120;  // of the durable stream, whose records carry IDs
  // Quotes, rejects and status snapshots: the oldest discarded at the limits.
  StreamSettings quotes{.name = "FIX_QUOTES", .maxAgeSeconds = 86'400, .maxBytes = 1'073'741'824};
  size_t maxPending = 10'000;  // per stream
  std::chrono::milliseconds ackTimeout{5'000};
  std::chrono::milliseconds stopTimeout{10'000};
  bool liveness = true;
};

// The publishers' options for the two streams (bridge/publish/options.h).
PublisherOptions durableStreamOptions(const BridgeConfig& config);
PublisherOptions quoteStreamOptions(const BridgeConfig& config);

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
