// StreamAdmin: the publisher's dealings with its stream as a whole, apart
// from publishing into it.
//
//  * ensure(), at start: creates the stream when it is missing (with the
//    settings of PublisherOptions: the subjects "<prefix>.>", limits
//    retention, the oldest messages discarded first, the storage, limits,
//    duplicate window and replicas), and otherwise checks that the existing
//    one takes the subjects and messages of `largestMessage` bytes. Either
//    way it tells the stream's last sequence, where the publisher's order
//    starts (pending_list.h).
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
    bool settings = false;   // the server refuses what the settings ask for
  };

  // See above: the stream's last sequence. Logs "[BRIDGE] Using stream ..." or
  // "[BRIDGE] Created stream ...". Errors: "stream S does not take the
  // subjects P.> (its subjects: ...)", "stream S takes messages of at most N
  // bytes; ...", "cannot read stream S: ...", "cannot create stream S: ...".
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
  const PublisherOptions& options_;
  const NatsConnection& conn_;
};

// Whether the stream subject `filter` takes every subject "<prefix>.<...>".
bool filterCoversPrefix(std::string_view filter, std::string_view prefix);

}  // namespace fixbridge
