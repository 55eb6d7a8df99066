// SequenceKeeper: one session's side of a supplied SequenceStore
// (fix/sequence_store.h): the reservation of outbound numbers, the coalesced
// writes of the inbound number, resets, the write before a Logon, and the
// fence when a call fails.
//
// One thread per keeper, the store thread ("fix-seqstore"), makes every Save():
// it waits for work, takes a snapshot of what is due under mu_, writes it with
// mu_ released, and records the outcome. What is due, first match wins:
//   1. our reset of the numbers (reset()): {reservationBlock, InSeqNum},
//      kReset; until it is written no number of the new numbering is usable;
//   2. a reservation asked for (a sender, or a Logon, needs numbers within
//      half a block of the confirmed mark): {the mark asked for, InSeqNum},
//      kReserve;
//   3. a write asked for by a Logon (confirm()) that no write begun after the
//      ask has covered: the record as it stands, kLogon;
//   4. the inbound number moved (inboundMoved(), inboundReset()) and differs
//      from the one last written: the record with the newest inbound number,
//      kInSeqNum (kReset after a counterparty's reset), at most once per
//      storeSaveInterval unless it is a reset or the keeper is stopping.
// Every write carries both numbers as they stand when it begins; the inbound
// number is read from `inSource` (InSeqNum, or the committed number with
// acknowledged delivery), so the reader only flags that it moved (one atomic
// exchange per message) and never waits for the store.
//
// Senders call awaitReserved() with the session's send lock held (so the next
// number cannot change under them) and without the gateway lock mu: it
// returns at once while the next number is confirmed, asking for the next
// block when half of the current one is used, and otherwise waits for the
// reservation (bounded by the caller's deadline and its attempt's stop).
// Under mu the allocation then checks mayUse(): a number above the confirmed
// mark is never handed out, nor any number once the session is fenced.
//
// Fencing: a failed call sets fenced() (sticky for the keeper's life), wakes
// every waiter, stops the store thread and calls the failure handler once,
// with no lock held (on the store thread; for load(), on its caller's).
//
// Thread safety: every member may be called from any thread, except load()
// and begin(), called once by the gateway's construction before anything
// else. Lock: mu_ is a leaf lock (taken inside the session's sendMu by
// senders, never held across a store call or the failure handler).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "fix/error.h"
#include "fix/sequence_store.h"
#include "fix/session/session_counters.h"
#include "fix/support/sync.h"

namespace fix {

class SequenceKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  using FailureHandler = std::function<void(const Error& cause)>;

  // `inSource` is the inbound number the store is to hold; it and `counters`
  // must outlive the keeper. Starts the store thread.
  SequenceKeeper(std::unique_ptr<SequenceStore> store, int64_t reservationBlock, std::chrono::milliseconds inInterval,
                 const std::atomic<int64_t>& inSource, SessionCounterCells& counters, FailureHandler onFailure);
  // stop().
  ~SequenceKeeper();
  SequenceKeeper(const SequenceKeeper&) = delete;
  SequenceKeeper& operator=(const SequenceKeeper&) = delete;

  // The store's record (Load()). A failure fences the session.
  Result<std::optional<SequenceNumbers>> load() EXCLUDES(mu_);
  // The numbers the session starts from: every outbound number up to `out`
  // counts as used (the store holds it, or gets it with its first write);
  // `storedIn` is the inbound number the store holds, when it holds one.
  void begin(int64_t out, std::optional<int64_t> storedIn) EXCLUDES(mu_);

  // Waits until outbound number `next` is confirmed; asks for the next block
  // when half of the current one is used. Errors: "session fenced: <cause>",
  // "connection not available" (`stop` requested), a time-out error "sequence
  // store has not confirmed outbound number <n> in time".
  Error awaitReserved(int64_t next, Clock::time_point deadline, std::stop_token stop = {}) EXCLUDES(mu_);
  // Before a Logon: a write begun after this call (with outbound number
  // `next` reserved) has been taken by the store. Errors as awaitReserved,
  // the time-out "sequence store has not confirmed the numbers in time".
  Error confirm(int64_t next, Clock::time_point deadline, std::stop_token stop = {}) EXCLUDES(mu_);
  // Whether outbound number n may be handed out now.
  bool mayUse(int64_t n) const {
    return !fenced_.load(std::memory_order_acquire) && n <= confirmed_.load(std::memory_order_acquire);
  }

  // Our reset of both numbers (ResetSeqNumFlag): the new numbering's first
  // block is reserved by the reset's own write, which every sender waits for.
  void reset() EXCLUDES(mu_);
  // The inbound number moved (one atomic exchange; the store thread is woken
  // only when it had nothing to write).
  void inboundMoved() {
    if (!inDirty_.exchange(true, std::memory_order_acq_rel)) wake();
  }
  // The counterparty reset the inbound number: written at once, as kReset.
  void inboundReset() {
    if (!inReset_.exchange(true, std::memory_order_acq_rel)) wake();
  }

  bool fenced() const { return fenced_.load(std::memory_order_acquire); }
  // "session fenced: <cause>" once fenced; no error before.
  Error refusal() const EXCLUDES(mu_);

  // Writes what is still due (the inbound number, without waiting for the
  // interval) unless fenced, then ends the store thread. Idempotent.
  void stop() EXCLUDES(mu_);

  // For tests: the highest confirmed mark of the current numbering.
  int64_t confirmedForTest() const { return confirmed_.load(std::memory_order_acquire); }

 private:
  struct Job {
    SequenceWrite why = SequenceWrite::kInSeqNum;
    SequenceNumbers numbers;
  };

  void run() EXCLUDES(mu_);
  // The write due now, if any; otherwise sets `wakeAt` when one falls due
  // at a known time (the interval).
  std::optional<Job> nextJobLocked(Clock::time_point now, std::optional<Clock::time_point>& wakeAt) REQUIRES(mu_);
  // Asks for the reservation that covers `next` when fewer than half a block
  // remain and none covering it is on its way.
  void askLocked(int64_t next) REQUIRES(mu_);
  // Sets the fence with its cause (the failure handler is the caller's to
  // call, without mu_).
  Error fenceLocked(std::string_view step, const Error& err) REQUIRES(mu_);
  void waitLocked(std::optional<Clock::time_point> until) REQUIRES(mu_);
  void wake() EXCLUDES(mu_);

  const std::unique_ptr<SequenceStore> store_;  // called by one thread at a time (see the header comment)
  const int64_t block_;
  const int64_t half_;  // a block is asked for once fewer than this many numbers remain
  const Clock::duration inInterval_;
  const std::atomic<int64_t>& inSource_;
  SessionCounterCells& counters_;
  const FailureHandler onFailure_;

  mutable Mutex mu_;
  // Woken on every change: the store thread waits for work, senders and
  // Logons for their confirmation.
  std::condition_variable_any changed_;
  // Atomics written under mu_ and read without it by the fast paths and the
  // waits' predicates.
  std::atomic<int64_t> confirmed_{0};                 // outbound numbers up to it are usable (this numbering)
  std::atomic<int64_t> requested_{0};                 // the highest mark asked for
  std::atomic<bool> fenced_{false};                   // sticky
  std::atomic<uint64_t> confirmsDone_{0};             // Logon asks covered by a write taken
  std::atomic<bool> inDirty_{false};                  // set by inboundMoved(), taken by the store thread
  std::atomic<bool> inReset_{false};                  // set by inboundReset(), taken by the store thread
  Error cause_ GUARDED_BY(mu_);                       // the fence's cause
  int64_t storedMark_ GUARDED_BY(mu_) = 0;            // the mark the store holds (or gets with its first write)
  std::optional<int64_t> writtenIn_ GUARDED_BY(mu_);  // the inbound number the store holds
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // our resets: a reservation begun before one confirms nothing after
  bool resetPending_ GUARDED_BY(mu_) = false;
  uint64_t confirmsAsked_ GUARDED_BY(mu_) = 0;
  Clock::time_point lastInWrite_ GUARDED_BY(mu_){};
  bool stopping_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // started by the constructor, joined by stop()
};

}  // namespace fix
