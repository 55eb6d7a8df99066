// SessionCounterCells: where one session's counts (fix/counters.h) are kept
// while the gateway runs.
//
// Each count is a relaxed atomic, advanced with one addition at the point
// where its event happens (the reader task, the send path, the teardown, the
// connect and reconnect tasks) and read without a lock by read(). Relaxed is
// enough: a count orders nothing else, and a reader only needs whole values.
// The reader task's cells (received, last received) and the send path's
// cells sit on cache lines of their own, so the reader and a sender never
// contend for one line.
//
// Thread safety: every member may be called from any thread; no lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fix/counters.h"
#include "fix/records.h"

namespace fix {

class SessionCounterCells {
 public:
  void received(MessageKind k) { add(received_[index(k)]); }
  void sent(MessageKind k) { add(sent_[index(k)]); }
  void noteReceived(TimePoint at) { lastReceivedNs_.store(unixNanos(at), std::memory_order_relaxed); }
  void gapDetected() { add(gaps_); }
  void resendRequestAnswered() { add(resendRequestsAnswered_); }
  void resent() { add(resent_); }
  void gapFilled() { add(gapFilled_); }
  void loggedOn() { add(logons_); }
  void disconnected(DisconnectCause c) { add(disconnects_[static_cast<size_t>(c)]); }
  void reconnectAttempted() { add(reconnectAttempts_); }
  void resetGaveUp(uint64_t numbers) {
    add(resetsGivingUp_);
    numbersGivenUp_.fetch_add(numbers, std::memory_order_relaxed);
  }
  void storeWrote() { add(storeWrites_); }
  void reservationWaited() { add(reservationWaits_); }
  void fenced() { add(fenced_); }

  // A copy of every count, each read at some moment during the call.
  SessionCounters read(std::string sessionID) const;

 private:
  using Cell = std::atomic<uint64_t>;
  static void add(Cell& c) { c.fetch_add(1, std::memory_order_relaxed); }
  static size_t index(MessageKind k) { return static_cast<size_t>(k); }

  // The reader task's.
  alignas(64) std::array<Cell, kMessageKinds> received_{};
  std::atomic<int64_t> lastReceivedNs_{0};
  // The send path's.
  alignas(64) std::array<Cell, kMessageKinds> sent_{};
  // Rare events.
  alignas(64) Cell gaps_{0};
  Cell resendRequestsAnswered_{0};
  Cell resent_{0};
  Cell gapFilled_{0};
  Cell logons_{0};
  std::array<Cell, kDisconnectCauses> disconnects_{};
  Cell reconnectAttempts_{0};
  Cell resetsGivingUp_{0};
  Cell numbersGivenUp_{0};
  // The sequence store's (its thread, and senders waiting for a reservation).
  Cell storeWrites_{0};
  Cell reservationWaits_{0};
  Cell fenced_{0};
};

}  // namespace fix
