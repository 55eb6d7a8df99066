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
  std::string url;            // one or more comma-separated NATS URLs
  std::string stream;         // stream name
  std::string subjectPrefix;  // the stream must take "<prefix>.>"
  // Settings of a stream this publisher creates (an existing one is used as
  // it is, once it is seen to take the subjects and messages of
  // `largestMessage` bytes).
  bool fileStorage = true;
  int64_t maxAgeSeconds = 0;  // 0: no limit
  int64_t maxBytes = 0;       // 0: no limit
  int64_t maxMsgSize = 0;     // 0: the server's limit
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
