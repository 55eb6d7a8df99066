// NatsConnection: the bridge's one connection to NATS and its JetStream
// context, shared by the publishers of its two streams (publisher.h).
//
// connect() hands the client library the whole server list (a cluster; the
// library's single-URL setting takes one server only), in the order given,
// with the settings the publisher relies on: reconnect for ever, 250 ms
// apart; a ping every 5 s, two unanswered ones count as a lost connection;
// a first connection that fails is tried again like a lost one. It then waits
// until the connection is up, asking `stopRequested` every 50 ms, and makes
// the JetStream context whose requests wait `requestTimeout`. The library
// reconnects by itself afterwards; connected() and reconnects() let each
// publisher see that it did (the recovery, publisher.h), and
// logStateChange() says so once, however many publishers share it.
//
// URLs go into log lines and errors through redactURL() only, so a user name
// or password in them is never shown.
//
// Threads: one thread (the publishers') calls every member; the NATS
// library's objects do their own locking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nats/nats.h>

#include "bridge/publish/options.h"
#include "fix/error.h"

namespace fixbridge {

class NatsConnection {
 public:
  NatsConnection() = default;
  ~NatsConnection();
  NatsConnection(const NatsConnection&) = delete;
  NatsConnection& operator=(const NatsConnection&) = delete;

  // Connects to options.url as options.clientName (see above). Logs
  // "[BRIDGE] Waiting for NATS at <url>" when the server does not answer at
  // once and "[BRIDGE] Connected to NATS at <url>". No error, and not
  // connected(), when stopped while waiting. Errors: "NATS settings for
  // <url>: ...", "cannot connect to NATS at <url>: ...", "JetStream context:
  // ...".
  fix::Error connect(const PublisherOptions& options, const std::function<bool()>& stopRequested);
  // Whether the connection is up (the NATS client's own state).
  bool connected() const;
  // Reconnections the client has made; `known` when it cannot tell.
  uint64_t reconnects(uint64_t known);
  // Logs "[BRIDGE] Lost the connection to NATS; reconnecting" when the
  // connection is down and was up at the last call (or at connect()), and
  // "[BRIDGE] Reconnected to NATS at <url>" the other way round.
  void logStateChange();
  // The server's largest payload; 0 before connect().
  int64_t maxPayload() const;

  natsConnection* nc() const { return nc_; }
  jsCtx* js() const { return js_; }

 private:
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  natsStatistics* stats_ = nullptr;
  std::string url_;       // redacted
  bool loggedUp_ = true;  // the state logStateChange() said last
};

// The library's last error text for this thread without its "(file:line): "
// prefix, after the status's own text.
std::string natsErrorText(natsStatus s);

// `url` with any user name and password in it replaced by "***", for logs.
std::string redactURL(std::string_view url);

}  // namespace fixbridge
