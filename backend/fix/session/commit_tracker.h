// CommitTracker: one session's committed inbound number under acknowledged
// delivery (GatewayOptions::acknowledgedDelivery).
//
// The committed number is the highest N such that every inbound number up to
// N is settled. A number is settled when
//   * it has been processed: a message carrying it was accepted by the
//     sequence check and handled to the end (finish()), or a gap fill or a
//     reset-mode SequenceReset covered it (markProcessed(), resetTo()); and
//   * every durable record made from it (ExecutionReport, OrderStatus,
//     TradeCapture, Position) that was counted by expect() has been
//     acknowledged by the application (acknowledge()), and none of them was
//     lost on the way to its queue (abandon()).
// A number that makes no durable record settles as soon as it is processed.
// The committed number is what the session writes to its sequence-number file
// as InSeqNum, so it never runs ahead of what the application holds: a
// restart asks the counterparty again for everything above it.
//
// Rules for the edge cases (the tests show each):
//  * Gaps: a number never processed holds the committed number below it, for
//    as long as it stays missing (a gap that is never answered holds it until
//    the process ends; the next start asks for it again). Numbers above the
//    hole that settle meanwhile are kept as ranges, so a permanent hole costs
//    no memory per later message.
//  * A number at or below the committed number, or above it but already
//    settled, is done: handling it again (a resent message, the same number
//    delivered twice) changes nothing, its records are not counted
//    (expect() returns false) and acknowledging them does nothing.
//  * A number not yet settled counts every record made from it, whichever
//    delivery made it: the number settles once as many acknowledgements as
//    counted records have arrived. Acknowledgements are counts per number;
//    which record of the number is acknowledged does not matter.
//  * An acknowledgement may arrive before the message that made the record
//    has been handled to the end (the reader pushes, the application takes
//    and acknowledges at once): the number then settles at finish().
//  * An acknowledgement for a number that is owed nothing (unknown, already
//    settled, at or below the committed number, 0 or negative) does nothing.
//  * abandon(): a counted record could not be queued (the gateway is
//    stopping). The number never settles in this process, so it is asked for
//    again after the restart.
//  * finish() belongs to the numbering it began in (its Ticket). restart()
//    and resetTo() start a new numbering: a message of the old one that ends
//    afterwards (a reader of an older attempt still busy with it) does not
//    mark a number of the new one as processed. Counted records are kept
//    across them: their acknowledgements arrive by number, so they are
//    balanced against the same numbers of the new numbering instead of
//    letting a new message settle early.
//
// No thread of its own: the session's reader (and the connect task during
// the Logon) calls begin(), finish(), markProcessed(), resetTo() and
// restart(); handlers on the reader call expect() and abandon(); the
// application's threads call acknowledge(); any thread may save.
//
// Saving: claimSave() / saveDone() let the thread that moved the committed
// number write it without waiting for another thread's save: a claim
// succeeds when the number differs from the last one saved and no other save
// is in progress; the thread that holds the claim saves again (claims again)
// when the number moved while it saved. See GatewayEngine::saveCommitted.
//
// Lock: mu_ guards everything but committedNumber_ (an atomic that mirrors
// the committed number for the sequence-number file, written under mu_). It
// is a leaf lock: nothing else is taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "fix/session/seq_range.h"
#include "fix/support/sync.h"

namespace fix {

class CommitTracker {
 public:
  // A message being handled: its number and the numbering it began in.
  struct Ticket {
    int64_t seqNum = 0;
    uint64_t epoch = 0;
  };

  explicit CommitTracker(int64_t committed = 0)
      : committed_(committed), saved_(committed), committedNumber_(committed) {}
  CommitTracker(const CommitTracker&) = delete;
  CommitTracker& operator=(const CommitTracker&) = delete;

  // A new numbering whose committed number is `committed` (the number loaded
  // at start, a reset of both numbers, the counterparty's reset at Logon).
  // Processed numbers above it are forgotten; counted records stay owed.
  void restart(int64_t committed) EXCLUDES(mu_);

  // The message numbered seqNum, accepted by the sequence check, is being
  // handled. Pass the ticket to finish() when it has been handled.
  Ticket begin(int64_t seqNum) EXCLUDES(mu_);
  // The message of `ticket` has been handled: every record it makes has
  // been counted (and queued or abandoned). Returns whether the committed
  // number moved.
  bool finish(const Ticket& ticket) EXCLUDES(mu_);

  // One durable record made from message seqNum is about to be queued.
  // Returns true when it is counted: seqNum is not yet settled, so the
  // number now waits for one more acknowledgement. Call before the record
  // can reach the application.
  bool expect(int64_t seqNum) EXCLUDES(mu_);
  // A record counted by expect() could not be queued: the number will not
  // settle in this process.
  void abandon(int64_t seqNum) EXCLUDES(mu_);
  // The application acknowledged one record of message seqNum. Returns
  // whether the committed number moved.
  bool acknowledge(int64_t seqNum) EXCLUDES(mu_);

  // A SequenceReset-GapFill covered the numbers from..to (both included):
  // each is processed. Returns whether the committed number moved.
  bool markProcessed(int64_t from, int64_t to) EXCLUDES(mu_);
  // A reset-mode SequenceReset: the counterparty's next number is `next`.
  // Every number below it is processed (those still owed acknowledgements
  // keep waiting for them); a `next` at or below the committed number lowers
  // it to next - 1. A new numbering begins either way.
  void resetTo(int64_t next) EXCLUDES(mu_);

  int64_t committed() const EXCLUDES(mu_);
  // The numbers from `from` on with records still owed: counted and not yet
  // acknowledged, or lost on the way to their queue (abandon()). A reset
  // that starts a new numbering gives them up: their acknowledgements still
  // count, by number, but a restart would no longer ask for them again.
  // Lowest first, consecutive numbers joined.
  std::vector<SeqRange> owedFrom(int64_t from) const EXCLUDES(mu_);
  // The committed number for the sequence-number file's save, which reads it
  // inside its own lock.
  const std::atomic<int64_t>& committedNumber() const { return committedNumber_; }

  // The save gate (see the header comment). claimSave() returns true when
  // the caller must save now; it must then call saveDone() with whether the
  // save succeeded, and claim again.
  bool claimSave() EXCLUDES(mu_);
  void saveDone(bool saved) EXCLUDES(mu_);

  // For tests: numbers not yet settled that have an entry (counted records,
  // or processed and still owed), and ranges of settled numbers above the
  // committed one.
  size_t pendingForTest() const EXCLUDES(mu_);
  size_t settledRangesForTest() const EXCLUDES(mu_);

 private:
  // A number above the committed one that has counted records.
  struct Entry {
    int64_t owed = 0;        // counted records not yet acknowledged
    bool processed = false;  // its message has been handled
    bool abandoned = false;  // a counted record never reached its queue
  };

  bool settledLocked(int64_t seqNum) const REQUIRES(mu_);
  // Adds [from, to] (no number of which has an entry) to the settled ranges.
  void addSettledLocked(int64_t from, int64_t to) REQUIRES(mu_);
  // Moves the entry to the settled ranges when it is settled.
  void settleIfDoneLocked(std::map<int64_t, Entry>::iterator it) REQUIRES(mu_);
  // Moves the committed number over the settled ranges that follow it.
  // Returns whether it moved.
  bool advanceLocked() REQUIRES(mu_);
  void setCommittedLocked(int64_t committed) REQUIRES(mu_);
  // A new numbering from `committed` (restart()).
  void restartLocked(int64_t committed) REQUIRES(mu_);
  // Entries from `from` on belong to a new numbering: those still owed
  // acknowledgements wait for them as unprocessed; the rest go.
  void renumberEntriesLocked(int64_t from) REQUIRES(mu_);
  // Marks [from, to] processed (from above the committed number).
  void processRangeLocked(int64_t from, int64_t to) REQUIRES(mu_);

  mutable Mutex mu_;
  int64_t committed_ GUARDED_BY(mu_);
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  // Numbers above committed_ with counted records. Disjoint from settled_.
  std::map<int64_t, Entry> entries_ GUARDED_BY(mu_);
  // Settled numbers above committed_ + 1, as ranges: first -> last, both
  // included, neither overlapping nor touching one another.
  std::map<int64_t, int64_t> settled_ GUARDED_BY(mu_);
  // The save gate.
  bool saving_ GUARDED_BY(mu_) = false;
  int64_t claimed_ GUARDED_BY(mu_) = 0;
  int64_t saved_ GUARDED_BY(mu_);

  std::atomic<int64_t> committedNumber_;
};

}  // namespace fix
