// StreamAdmin: the publisher's dealings with its stream as a whole, apart
// from publishing into it.
//
//  * ensure(), at start: creates the stream when it is missing, with the
//    settings of PublisherOptions (its subjects, limits retention, the
//    storage, limits, duplicate window and replicas; a stream that keeps
//    everything refuses messages when full, another discards its oldest),
//    and otherwise checks the existing one: it takes every subject of the
//    publisher and none of the bridge's other stream, messages of
//    `largestMessage` bytes, and, when it must keep everything, no limit of
//    it could remove a message before a consumer has read it
//    (removalLimit()). Either way it tells the stream's last sequence, where
//    the publisher's order starts (pending_list.h).
//  * lastSequence() and messageAt(), for a recovery (publisher.h): where the
//    stream ends now (creating it again when it has gone) and what it holds
//    at a sequence, to tell the publisher's messages from another's.
//  * storedMsgIDs(), the start-up scan: the Nats-Msg-Id of every message the
//    stream holds under a subject filter, read by an ordered, headers-only
//    consumer, so the bridge can tell a record it stored before a crash from
//    a new one even after the duplicate window.
//
// Threads: the publisher's thread alone; it holds no state of its own
// besides the options and the connection, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/publish/nats_connection.h"
#include "bridge/publish/options.h"
#include "fix/error.h"

namespace fixbridge {

class StreamAdmin {
 public:
  StreamAdmin(const PublisherOptions& options, const NatsConnection& connection)
      : options_(options), conn_(connection) {}

  // Why ensure() or create() failed, when they did.
  struct Failure {
    bool transient = false;  // worth trying again (no answer yet, a cluster short of servers)
    bool settings = false;   // the server refuses what the settings ask for, or the stream does not fit them
  };

  // See above: the stream's last sequence. Logs "[BRIDGE] Using stream ..." or
  // "[BRIDGE] Created stream ...". Errors: "stream S does not take the
  // subjects F (its subjects: ...)"; with Failure::settings, "stream S takes
  // subjects of the bridge's other stream ...", "stream S takes messages of
  // at most N bytes; ...", "stream S could remove records before a consumer
  // has read them: ...", "cannot create stream S: ..."; transient, "cannot
  // read stream S: ...".
  fix::Result<uint64_t> ensure(Failure& failure);
  // Creates the stream; its last sequence.
  fix::Result<uint64_t> create(Failure& failure);

  // Where the stream ends now; a stream that has gone is created again
  // (logged), ending at 0. Errors: "Cannot recover: cannot create stream S:
  // ...", "Cannot read stream S: ...".
  fix::Result<uint64_t> lastSequence();

  // What the stream holds at a sequence.
  struct StoredMessage {
    std::string subject;
    std::string data;
    std::optional<std::string> msgID;  // its Nats-Msg-Id, when it has one
  };
  // Nothing when no message is there. Error: "Cannot read message N of
  // stream S: ...".
  fix::Result<std::optional<StoredMessage>> messageAt(uint64_t seq);

  // Every Nats-Msg-Id the stream holds under `filter`, in stream order.
  // Error: "cannot read <filter>: ...".
  fix::Result<std::vector<std::string>> storedMsgIDs(const std::string& filter);

 private:
  std::string overlappingStreams() const;

  const PublisherOptions& options_;
  const NatsConnection& conn_;
};

// Whether every subject `pattern` (a subject filter) matches is matched by
// the stream subject filter `filter` ("fix.>" covers "fix.*.md.*").
bool filterCovers(std::string_view filter, std::string_view pattern);
// Whether some subject matches both subject filters.
bool filtersOverlap(std::string_view a, std::string_view b);

// What in a stream's configuration could remove a message before a consumer
// has read it, as one sentence naming the setting, or nothing: a retention
// other than limits, a per-subject limit (unless a full subject refuses new
// messages), a message-count or byte limit that discards the oldest, an age
// limit shorter than `acceptedMaxAgeSeconds` (0: none accepted), which
// `maxAgeSetting` sets.
std::optional<std::string> removalLimit(const jsStreamConfig& config, int64_t acceptedMaxAgeSeconds,
                                        std::string_view maxAgeSetting);

}  // namespace fixbridge
