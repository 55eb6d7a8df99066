// Connection: one connection attempt of a session, made by one accepted
// Connect() and alive until the last of its tasks has ended.
//
// An attempt owns what belongs to one connection and nothing else:
//  * its stream, once dialled (set by its connect task before the stream is
//    published as the session's `conn` and before any other task of the
//    attempt starts; read-only afterwards);
//  * the inbound framer, which the Logon answer's leftover bytes stay in when
//    the reader task takes it over (owned by one task at a time: the connect
//    task during the Logon, then the reader task);
//  * its cancellation: cancel() (Disconnect, a newer attempt, Shutdown)
//    requests stop on the attempt's token, which ends a dial, a proxy
//    dialogue or a TLS handshake at once;
//  * the inbound gaps still to be asked for, and whether its one gap task
//    runs (gap_queue.h).
// Its tasks (connect, heartbeat, reader, each gap's ResendRequest) hold a
// shared reference to it and act on their own attempt only.
//
// The session knows its current attempt (LPSession::attempt, guarded by the
// gateway lock mu). Every change of the session's Status and conn by a task
// names the attempt it belongs to and happens only while that attempt is
// still the session's current one, so the late teardown of an older attempt
// (a reader waking on a closed stream, a failed heartbeat, a failed dial, a
// gap task) never reaches a newer one. Connect() makes the new attempt
// current and marks the one it replaces superseded.
//
// Thread safety: every member may be called from any thread, except as noted
// for the stream and the framer above.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "fix/codec/framer.h"
#include "fix/session/gap_queue.h"
#include "fix/transport/stream.h"

namespace fix {

struct LPSession;

class Connection {
 public:
  // The most bytes held while an inbound message is incomplete. The largest
  // messages a session receives (full-book snapshots, position and trade
  // reports) are a few kilobytes; 1 MiB is far beyond any of them, yet bounds
  // what a counterparty that never completes a message can make us hold.
  static constexpr size_t kMaxCarryOver = 1024 * 1024;

  // `gatewayStop` is the gateway's stop token: its stop also cancels the
  // attempt. `number` counts the session's attempts from 1. The session
  // (which holds its current attempt) must outlive the attempt's tasks: the
  // gateway joins every task before its sessions go.
  Connection(LPSession& session, uint64_t number, std::stop_token gatewayStop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  LPSession& session() const { return session_; }
  uint64_t number() const { return number_; }

  // Requested by cancel() and by the gateway's Shutdown.
  std::stop_token stopToken() const { return stop_.get_token(); }
  void cancel() { stop_.request_stop(); }
  // True when the attempt was cancelled (by anyone, Shutdown included).
  bool cancelled() const { return stop_.stop_requested(); }
  // True when the gateway is shutting down: the attempt's tasks end silently.
  bool shuttingDown() const { return gatewayStop_.stop_requested(); }

  // Asked by a teardown of the attempt (Disconnect, endAttempt) before it
  // waits for the session's send lock: work that holds that lock across many
  // messages (the answer to a ResendRequest) stops at its next message
  // boundary, so the teardown is not held up behind it.
  void requestEnd() { endRequested_.store(true, std::memory_order_release); }
  bool endRequested() const { return endRequested_.load(std::memory_order_acquire); }

  // True once a newer attempt has become the session's current one.
  bool superseded() const { return superseded_.load(std::memory_order_acquire); }
  void markSuperseded() { superseded_.store(true, std::memory_order_release); }

  // True for the first caller only: an attempt that ended on its own is
  // connected again once, however many of its tasks see its end.
  bool claimReconnect() { return !reconnectClaimed_.exchange(true, std::memory_order_acq_rel); }

  // True for the first caller only: the attempt's end is counted once
  // (fix/counters.h), under the cause the first task to see it saw, however
  // many of its tasks (or the application's Disconnect) see it too. A
  // one-shot flag, not the attempt's state: callable on a const attempt.
  bool claimEndCause() const { return !endCauseClaimed_.exchange(true, std::memory_order_acq_rel); }

  // The attempt's stream: null until the connect task has dialled it.
  const StreamPtr& stream() const { return stream_; }
  void setStream(StreamPtr stream) { stream_ = std::move(stream); }

  Framer& framer() { return framer_; }

  GapQueue& gaps() { return gaps_; }

  // When the attempt last received bytes (the Logon answer, then every read
  // of the reader task); read by the liveness check.
  void noteReceived() {
    lastReceived_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point lastReceived() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastReceived_.load(std::memory_order_relaxed)));
  }

 private:
  struct CancelOnGatewayStop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  LPSession& session_;
  const uint64_t number_;
  const std::stop_token gatewayStop_;
  std::stop_source stop_;
  std::optional<std::stop_callback<CancelOnGatewayStop>> linkToGateway_;
  std::atomic<bool> superseded_{false};
  std::atomic<bool> reconnectClaimed_{false};
  mutable std::atomic<bool> endCauseClaimed_{false};
  std::atomic<std::chrono::steady_clock::rep> lastReceived_{0};
  std::atomic<bool> endRequested_{false};
  StreamPtr stream_;  // see the header comment
  Framer framer_{kMaxCarryOver};
  GapQueue gaps_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace fix
