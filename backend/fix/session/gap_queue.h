// GapQueue: the inbound gaps of one attempt whose ResendRequests are still to
// be sent, and whether the one task that sends them is running.
//
// The sequence check (on the attempt's reader, or its connect task during the
// Logon) add()s each gap it finds; the first gap while no task runs tells the
// caller to start one. That task takes the gaps with next(), oldest first,
// and sends one ResendRequest for each, exactly as if each gap had its own
// task; when next() finds the queue empty the task ends, and the next gap
// starts a new one. So a counterparty that opens a gap with every message
// while the ResendRequests cannot go out (the stream is full, or the send
// lock is held) costs queued entries, not threads. At most kMaxPending gaps
// wait: beyond that a new gap is joined to the last one waiting (the
// ResendRequest then also asks for the numbers received between them, which
// come back as possible duplicates), so memory stays bounded too.
//
// Thread safety: every member may be called from any thread. Lock: mu_, a
// leaf lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "fix/support/sync.h"

namespace fix {

class GapQueue {
 public:
  static constexpr size_t kMaxPending = 1024;

  // The missing inbound numbers beginSeqNo..endSeqNo, both included.
  struct Gap {
    int64_t beginSeqNo = 0;
    int64_t endSeqNo = 0;
    bool operator==(const Gap&) const = default;
  };

  // Queues a gap. Returns true when no task is running: the caller must
  // start one (and call abandon() if it cannot).
  bool add(Gap gap) EXCLUDES(mu_);
  // The oldest gap waiting, or nothing: then the caller (the task) ends.
  std::optional<Gap> next() EXCLUDES(mu_);
  // The task ends early (its attempt was cancelled) or could not be
  // started: the waiting gaps are dropped. (With acknowledged delivery
  // their numbers stay the session's holes, inbound_holes.h, and the next
  // Logon asks for them again.)
  void abandon() EXCLUDES(mu_);

  size_t pendingForTest() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::deque<Gap> pending_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

}  // namespace fix
