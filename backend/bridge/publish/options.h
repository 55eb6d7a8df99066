// The publisher's settings (PublisherOptions) and the headers it gives every
// message. Read by every part of the publisher (publisher.h): the
// connection (nats_connection.h), the stream's administration
// (stream_admin.h) and the sending itself.
//
// Plain data; any thread may read a copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fixbridge {

// Bytes of a message's payload the server counts for the headers the
// publisher adds (with room to spare).
inline constexpr size_t kHeadersRoom = 256;

// The headers: the record's own ID (durable messages only), the stream the
// message is meant for, and the stream sequence it must follow.
inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
inline constexpr const char* kExpectedStreamHeader = "Nats-Expected-Stream";
inline constexpr const char* kExpectedLastSeqHeader = "Nats-Expected-Last-Sequence";

struct PublisherOptions {
  std::string url;     // one or more comma-separated NATS URLs
  std::string stream;  // stream name
  // The stream's subject filters: a stream this publisher creates takes
  // exactly these, an existing one must take every one of them.
  std::vector<std::string> subjects;
  // The bridge's other stream and its subject filters: a stream that takes
  // a subject of them is refused (the bridge keeps its two streams' subjects
  // apart, which JetStream requires of two streams anyway).
  std::string otherStream;
  std::vector<std::string> otherSubjects;
  // Whether the stream must keep every message until it is read (the
  // records that must not be lost). A stream this publisher creates then
  // refuses a message when it is full rather than discarding the oldest,
  // and has no age limit but maxAgeSeconds; an existing one is refused when
  // a limit of it could remove a message (StreamAdmin). Otherwise (quotes)
  // a created stream discards its oldest messages at its limits.
  bool keepEverything = false;
  // Settings of a stream this publisher creates (an existing one is used as
  // it is, once it is seen to fit: above, and messages of `largestMessage`
  // bytes).
  bool fileStorage = true;
  // The age limit, 0: none. With keepEverything, also the one age limit an
  // existing stream may have (or a longer one); `maxAgeSetting` names the
  // setting it comes from in the line that refuses a shorter one.
  int64_t maxAgeSeconds = 0;
  std::string maxAgeSetting;
  int64_t maxBytes = 0;    // 0: no limit
  int64_t maxMsgSize = 0;  // 0: the server's limit
  // 0: the server's default (two minutes, at most the age limit).
  int64_t duplicateWindowSeconds = 120;
  int replicas = 1;
  // The largest message that will be published, body and headers (0: not
  // checked); Open() fails with OpenFailure::kSettings when the server or
  // the stream takes less.
  size_t largestMessage = 0;
  size_t maxPending = 10'000;
  std::chrono::milliseconds ackTimeout{5'000};
  std::chrono::milliseconds requestTimeout{2'000};  // stream queries
  std::string clientName = "fix_bridge";
};

}  // namespace fixbridge
