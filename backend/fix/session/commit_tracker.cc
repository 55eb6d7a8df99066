/*
 * Turns finished messages and acknowledgements, arriving in mixed order, into one committed
 * number. A number with counted records waits in entries_ until settleIfDoneLocked() finds it done
 * and moves it to settled_; one without them goes to settled_ directly, or straight into
 * committed_ when it is next. advanceLocked() then drains settled_ from its low end into
 * committed_. Public methods take mu_ once and use the Locked helpers, which expect it held.
 */
#include "fix/session/commit_tracker.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace fix {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The number after n, saturating (nothing follows the largest number).
int64_t after(int64_t n) { return n == kMax ? kMax : n + 1; }

}  // namespace

void CommitTracker::restart(int64_t committed) {
  MutexLock lock(&mu_);
  restartLocked(committed);
}

CommitTracker::Ticket CommitTracker::begin(int64_t seqNum) {
  MutexLock lock(&mu_);
  return Ticket{seqNum, epoch_};
}

bool CommitTracker::finish(const Ticket& ticket) {
  MutexLock lock(&mu_);
  const int64_t n = ticket.seqNum;
  // Once committed_ is the largest number, every n returns here, so committed_ + 1 below cannot
  // overflow.
  if (ticket.epoch != epoch_ || n <= committed_) return false;
  if (auto it = entries_.find(n); it != entries_.end()) {
    it->second.processed = true;
    settleIfDoneLocked(it);
  } else if (n == committed_ + 1) {
    // The usual case: the next number, with no record owed.
    setCommittedLocked(n);
    // Ranges waiting behind n follow: with 4..10 settled and n = 3, committed_ goes to 3 and then
    // to 10.
    advanceLocked();
    return true;
  } else {
    addSettledLocked(n, n);
  }
  return advanceLocked();
}

bool CommitTracker::expect(int64_t seqNum) {
  MutexLock lock(&mu_);
  if (seqNum <= committed_ || settledLocked(seqNum)) return false;
  ++entries_[seqNum].owed;
  return true;
}

void CommitTracker::abandon(int64_t seqNum) {
  MutexLock lock(&mu_);
  auto it = entries_.find(seqNum);
  if (it == entries_.end() || it->second.owed == 0) return;
  --it->second.owed;
  // owed has dropped, so a stray acknowledgement finds nothing to balance; the flag keeps
  // settleIfDoneLocked() from settling the number at owed == 0.
  it->second.abandoned = true;
}

bool CommitTracker::acknowledge(int64_t seqNum) {
  MutexLock lock(&mu_);
  auto it = entries_.find(seqNum);
  if (it == entries_.end() || it->second.owed == 0) return false;
  --it->second.owed;
  settleIfDoneLocked(it);
  return advanceLocked();
}

bool CommitTracker::markProcessed(int64_t from, int64_t to) {
  MutexLock lock(&mu_);
  if (to <= committed_) return false;
  from = std::max(from, committed_ + 1);
  if (from > to) return false;
  processRangeLocked(from, to);
  return advanceLocked();
}

void CommitTracker::resetTo(int64_t next) {
  MutexLock lock(&mu_);
  const int64_t last = next - 1;  // the last number of the old numbering
  if (last < committed_) {
    // Below what was committed: start over from there.
    restartLocked(last);
    return;
  }
  ++epoch_;
  // Numbers from `next` on belong to the new numbering: what was settled or
  // processed there is forgotten.
  if (auto it = settled_.lower_bound(next); it != settled_.begin()) {
    // Only the range just before `next` can reach across it: 12..20 with next = 15 is cut to
    // 12..14. The erase below drops the ranges starting at 15 or later.
    auto prev = std::prev(it);
    if (prev->second >= next) prev->second = last;
  }
  settled_.erase(settled_.lower_bound(next), settled_.end());
  renumberEntriesLocked(next);
  if (committed_ < last) processRangeLocked(committed_ + 1, last);
  advanceLocked();
}

int64_t CommitTracker::committed() const {
  MutexLock lock(&mu_);
  return committed_;
}

std::vector<SeqRange> CommitTracker::owedFrom(int64_t from) const {
  MutexLock lock(&mu_);
  std::vector<SeqRange> out;
  for (auto it = entries_.lower_bound(from); it != entries_.end(); ++it) {
    // Its records were acknowledged before its message was handled: the entry still waits but owes
    // nothing.
    if (it->second.owed == 0 && !it->second.abandoned) continue;
    const int64_t n = it->first;
    if (!out.empty() && out.back().last != kMax && out.back().last + 1 == n) {
      out.back().last = n;
    } else {
      out.push_back(SeqRange{n, n});
    }
  }
  return out;
}

bool CommitTracker::claimSave() {
  MutexLock lock(&mu_);
  if (saving_ || committed_ == saved_) return false;
  saving_ = true;
  claimed_ = committed_;
  return true;
}

void CommitTracker::saveDone(bool saved) {
  MutexLock lock(&mu_);
  saving_ = false;
  // Takes the number seen at the claim, not the current one: claimed at 8 and moved to 9
  // meanwhile, saved_ becomes 8 and the next claim succeeds.
  if (saved) saved_ = claimed_;
}

size_t CommitTracker::pendingForTest() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

size_t CommitTracker::settledRangesForTest() const {
  MutexLock lock(&mu_);
  return settled_.size();
}

bool CommitTracker::settledLocked(int64_t seqNum) const {
  auto it = settled_.upper_bound(seqNum);
  if (it == settled_.begin()) return false;
  return std::prev(it)->second >= seqNum;
}

void CommitTracker::addSettledLocked(int64_t from, int64_t to) {
  auto it = settled_.upper_bound(from);
  if (it != settled_.begin()) {
    auto prev = std::prev(it);
    if (after(prev->second) >= from) {
      from = prev->first;
      to = std::max(to, prev->second);
      settled_.erase(prev);
    }
  }
  // Absorbs later ranges that overlap or touch. Adding 15 to 13..14 and 16..20 takes from = 13
  // above and to = 20 here, leaving 13..20.
  while (it != settled_.end() && it->first <= after(to)) {
    to = std::max(to, it->second);
    it = settled_.erase(it);
  }
  settled_.emplace_hint(it, from, to);
}

void CommitTracker::settleIfDoneLocked(std::map<int64_t, Entry>::iterator it) {
  const Entry& e = it->second;
  if (!e.processed || e.owed != 0 || e.abandoned) return;
  // Copied first because the erase destroys the node behind `it` and `e`; callers must not use the
  // iterator afterwards.
  const int64_t n = it->first;
  entries_.erase(it);
  addSettledLocked(n, n);
}

bool CommitTracker::advanceLocked() {
  bool moved = false;
  while (!settled_.empty() && committed_ != kMax) {
    auto first = settled_.begin();
    if (first->first > committed_ + 1) break;
    if (first->second > committed_) {
      committed_ = first->second;
      moved = true;
    }
    settled_.erase(first);
  }
  if (moved) committedNumber_.store(committed_, std::memory_order_release);
  return moved;
}

void CommitTracker::restartLocked(int64_t committed) {
  ++epoch_;
  setCommittedLocked(committed);
  settled_.clear();
  entries_.erase(entries_.begin(), entries_.upper_bound(committed));
  renumberEntriesLocked(std::numeric_limits<int64_t>::min());
}

void CommitTracker::renumberEntriesLocked(int64_t from) {
  // Counted records stay owed: their acknowledgements come by number.
  for (auto it = entries_.lower_bound(from); it != entries_.end();) {
    // An abandoned number with nothing owed goes too, so the same number can settle in the new
    // numbering.
    if (it->second.owed == 0) {
      it = entries_.erase(it);
    } else {
      it->second.processed = false;
      it->second.abandoned = false;
      ++it;
    }
  }
}

void CommitTracker::setCommittedLocked(int64_t committed) {
  committed_ = committed;
  committedNumber_.store(committed, std::memory_order_release);
}

// Splits the range around entries: 11..19 with 12 still owed settles 11 and 13..19 and just marks
// 12. committed_ is left alone, so callers follow with advanceLocked().
void CommitTracker::processRangeLocked(int64_t from, int64_t to) {
  int64_t cursor = from;  // the first number not yet marked
  bool pastEnd = false;   // the largest number has been marked
  auto it = entries_.lower_bound(from);
  while (it != entries_.end() && it->first <= to) {
    const int64_t n = it->first;
    if (n > cursor) addSettledLocked(cursor, n - 1);
    if (n == kMax) {
      // n + 1 would overflow here; the flag stops the tail step from using the old cursor.
      pastEnd = true;
    } else {
      cursor = n + 1;
    }
    it->second.processed = true;
    // Taken before the call below, which may erase `it`.
    auto next = std::next(it);
    settleIfDoneLocked(it);
    it = next;
  }
  if (!pastEnd && cursor <= to) addSettledLocked(cursor, to);
}

}  // namespace fix
