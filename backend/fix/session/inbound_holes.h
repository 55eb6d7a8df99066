// InboundHoles: the inbound numbers of one session that have not arrived and
// are still to be asked for, kept under acknowledged delivery (with it off,
// a gap is asked for once, by the attempt that found it).
//
// A hole opens where the inbound number jumps over numbers not received: a
// gap found by the sequence check (the numbers between the expected one and
// the one received, or below a gap fill numbered above the expected one), and
// the numbers that a gap fill without a usable MsgSeqNum of its own moves the
// expected number over (which of them it stands for is unknown). A number
// closes when a message carrying it is accepted (a copy sent again with
// PossDupFlag) or a gap fill covers it. Every hole is given up by a reset of
// the numbers, ours or the counterparty's (the reset logs and counts them).
//
// Holes belong to the session, not to an attempt: a ResendRequest cut short
// by a dropped connection leaves its numbers open, and after every Logon each
// hole still open is asked for again. The commit tracker, which never moves
// the committed number past a number not yet processed, holds it below the
// lowest hole meanwhile.
//
// Memory: ranges, never one entry per number, and at most kMaxRanges of them.
// A hole that would make one more is joined to the highest one (the numbers
// received between the two are then asked for too, and come back as copies);
// a fill that would split a range while the set is full leaves the range
// whole (the filled number is asked for once more).
//
// Thread safety: none of its own. The session's inboundMu guards it
// (LPSession::holes): the task that owns the session's inbound numbers
// changes it (the connect task during the Logon, then the reader), and the
// Logon reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fix/session/seq_range.h"

namespace fix {

class InboundHoles {
 public:
  static constexpr size_t kMaxRanges = 1024;

  // The numbers first..last (both included) did not arrive. Nothing when
  // last < first.
  void open(int64_t first, int64_t last);
  // The numbers first..last arrived or were covered by a gap fill.
  void fill(int64_t first, int64_t last);
  // Every open hole, lowest first.
  std::vector<SeqRange> ranges() const;
  bool empty() const { return ranges_.empty(); }
  size_t rangeCount() const { return ranges_.size(); }
  void clear() { ranges_.clear(); }

 private:
  // first -> last, both included; neither overlapping nor touching.
  std::map<int64_t, int64_t> ranges_;
};

}  // namespace fix
