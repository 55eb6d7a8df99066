/*
 * Moves gaps from the threads that find them to a single sending task, with the queue and running_
 * changing together under mu_.
 */
#include "fix/session/gap_queue.h"

#include <algorithm>

namespace fix {

bool GapQueue::add(Gap gap) {
  MutexLock lock(&mu_);
  if (pending_.size() >= kMaxPending) {
    Gap& last = pending_.back();
    // Only the end moves, which relies on gaps arriving in ascending order.
    last.endSeqNo = std::max(last.endSeqNo, gap.endSeqNo);
  } else {
    pending_.push_back(gap);
  }
  if (running_) return false;
  running_ = true;
  return true;
}

std::optional<GapQueue::Gap> GapQueue::next() {
  MutexLock lock(&mu_);
  if (pending_.empty()) {
    running_ = false;
    return std::nullopt;
  }
  Gap gap = pending_.front();
  pending_.pop_front();
  return gap;
}

void GapQueue::abandon() {
  MutexLock lock(&mu_);
  pending_.clear();
  running_ = false;
}

size_t GapQueue::pendingForTest() const {
  MutexLock lock(&mu_);
  return pending_.size();
}

}  // namespace fix
