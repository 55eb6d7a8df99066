/*
 * Keeps a session's sequence numbers in a store, so that an outbound number is used only once a
 * mark at or above it has been saved. Senders ask under mu_ and wait on changed_, while one worker
 * thread picks the next job, makes the Save call with mu_ released and publishes the result.
 * Outbound numbers are reserved in blocks, so most sends need no store call, and inbound numbers
 * are written at intervals. The first store failure fences the keeper for good: the worker ends
 * and waiting callers get the cause. begin() overwrites the marks unconditionally, so it belongs
 * before the first request for a number.
 */
#include "fix/session/sequence_keeper.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace fix {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// a + b and a - b for b >= 0, saturating: the numbers come from a file and a
// store, and may sit at either end of the range.
int64_t plus(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }
// With b >= 0, kMin + b and kMax - b cannot overflow, so the comparison is made before the
// arithmetic that could.
int64_t minus(int64_t a, int64_t b) { return a < kMin + b ? kMin : a - b; }

// The text completes the sentence "sequence store failed ..." that fenceLocked() builds.
std::string stepOf(const SequenceWrite why, const SequenceNumbers& n) {
  switch (why) {
    case SequenceWrite::kReserve:
      return fmt::format("reserving outbound numbers up to {}", n.OutSeqNum);
    case SequenceWrite::kInSeqNum:
      return fmt::format("saving InSeqNum {}", n.InSeqNum);
    case SequenceWrite::kReset:
      return "saving the reset of the numbers";
    case SequenceWrite::kLogon:
      return "confirming the numbers before a Logon";
  }
  return "writing";
}

}  // namespace

// A block below 1 is raised to 1, because a block of 0 would never lift requested_ above
// confirmed_ and no reservation would be written. half_ is computed from block_, so block_ must be
// declared before it. The thread starts in the body, when the members that run() reads are
// initialised.
SequenceKeeper::SequenceKeeper(std::unique_ptr<SequenceStore> store, int64_t reservationBlock,
                               std::chrono::milliseconds inInterval, const std::atomic<int64_t>& inSource,
                               SessionCounterCells& counters, FailureHandler onFailure)
    : store_(std::move(store)),
      block_(std::max<int64_t>(reservationBlock, 1)),
      half_(block_ / 2),
      inInterval_(std::max(inInterval, std::chrono::milliseconds(0))),
      inSource_(inSource),
      counters_(counters),
      onFailure_(std::move(onFailure)) {
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "fix-seqstore");
}

SequenceKeeper::~SequenceKeeper() { stop(); }

// Runs on the caller's thread, not the worker. Only an error fences; an empty optional is returned
// as a success. The handler is called after mu_ is released, so it can call back into methods that
// lock it.
Result<std::optional<SequenceNumbers>> SequenceKeeper::load() {
  Result<std::optional<SequenceNumbers>> r = store_->Load();
  if (r) return r;
  Error cause;
  {
    MutexLock lock(&mu_);
    cause = fenceLocked("loading the numbers", r.error());
  }
  if (onFailure_) onFailure_(cause);
  return r;
}

// An empty storedIn compares unequal to every number, so the first flagged InSeqNum is written
// whatever its value.
void SequenceKeeper::begin(int64_t out, std::optional<int64_t> storedIn) {
  MutexLock lock(&mu_);
  storedMark_ = out;
  writtenIn_ = storedIn;
  confirmed_.store(out, std::memory_order_release);
  requested_.store(out, std::memory_order_release);
}

// With a block of 100 and 100 confirmed, numbers up to 50 return without the lock. Number 51 takes
// the lock and asks for 200, but returns at once since it is confirmed. Number 52 is back on the
// short path, because requested_ is now above confirmed_. Only a number above 100 has to wait.
Error SequenceKeeper::awaitReserved(int64_t next, Clock::time_point deadline, std::stop_token stop) {
  // The common case takes no lock: the number is confirmed and either more
  // than half a block remains or the next block is on its way.
  if (!fenced_.load(std::memory_order_acquire)) {
    const int64_t c = confirmed_.load(std::memory_order_acquire);
    if (next <= c && (next <= minus(c, half_) || requested_.load(std::memory_order_acquire) > c)) return Error();
  }
  MutexLock lock(&mu_);
  if (fenced_.load(std::memory_order_acquire)) return Error::Format("session fenced: {}", cause_);
  askLocked(next);
  if (next <= confirmed_.load(std::memory_order_acquire)) return Error();
  counters_.reservationWaited();
  {
    // mu_ is already held, so the unique_lock adopts it for the wait, and release() hands it back
    // still locked. Without release() both guards would unlock it.
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    changed_.wait_until(lk, stop, deadline, [&] {
      return fenced_.load(std::memory_order_acquire) || confirmed_.load(std::memory_order_acquire) >= next;
    });
    lk.release();
  }
  // The fence is checked first, then success, so a number confirmed just as a stop or the deadline
  // arrives still counts.
  if (fenced_.load(std::memory_order_acquire)) return Error::Format("session fenced: {}", cause_);
  if (confirmed_.load(std::memory_order_acquire) >= next) return Error();
  if (stop.stop_requested()) return Error::New("connection not available");
  return Error::Timeout(fmt::format("sequence store has not confirmed outbound number {} in time", next));
}

Error SequenceKeeper::confirm(int64_t next, Clock::time_point deadline, std::stop_token stop) {
  MutexLock lock(&mu_);
  if (fenced_.load(std::memory_order_acquire)) return Error::Format("session fenced: {}", cause_);
  askLocked(next);
  // The ticket is met only by a write that begins after this point. If a write starts with 2 asks
  // made and a third arrives during it, confirmsDone_ becomes 2 and the third caller waits for
  // another write.
  const uint64_t ticket = ++confirmsAsked_;
  changed_.notify_all();
  {
    std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
    changed_.wait_until(lk, stop, deadline, [&] {
      return fenced_.load(std::memory_order_acquire) || confirmsDone_.load(std::memory_order_acquire) >= ticket;
    });
    lk.release();
  }
  if (fenced_.load(std::memory_order_acquire)) return Error::Format("session fenced: {}", cause_);
  if (confirmsDone_.load(std::memory_order_acquire) >= ticket) return Error();
  if (stop.stop_requested()) return Error::New("connection not available");
  return Error::Timeout("sequence store has not confirmed the numbers in time");
}

// Dropping confirmed_ to 0 makes senders wait until the reset itself is saved. The new generation
// keeps a write already under way from confirming old numbers in the new numbering.
void SequenceKeeper::reset() {
  MutexLock lock(&mu_);
  ++generation_;
  resetPending_ = true;
  confirmed_.store(0, std::memory_order_release);
  requested_.store(0, std::memory_order_release);
  changed_.notify_all();
}

Error SequenceKeeper::refusal() const {
  MutexLock lock(&mu_);
  if (!fenced_.load(std::memory_order_acquire)) return Error();
  return Error::Format("session fenced: {}", cause_);
}

void SequenceKeeper::stop() {
  {
    MutexLock lock(&mu_);
    // A second call returns here without waiting for the join.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// Taking mu_ closes the gap between the worker finding no job and starting to wait; a notification
// sent in that gap would be lost.
void SequenceKeeper::wake() {
  MutexLock lock(&mu_);
  changed_.notify_all();
}

void SequenceKeeper::askLocked(int64_t next) {
  const int64_t c = confirmed_.load(std::memory_order_acquire);
  if (next <= minus(c, half_)) return;  // more than half a block remains
  const int64_t r = requested_.load(std::memory_order_acquire);
  if (r > c && r >= next) return;  // a block covering `next` is on its way
  // Counting from next - 1 covers a number far past the mark: with 500 confirmed, a block of 100
  // and next 900, the request is 999.
  requested_.store(plus(std::max(c, minus(next, 1)), block_), std::memory_order_release);
  changed_.notify_all();
}

Error SequenceKeeper::fenceLocked(std::string_view step, const Error& err) {
  cause_ = Error::Format("sequence store failed {}: {}", step, err);
  fenced_.store(true, std::memory_order_release);
  changed_.notify_all();
  return cause_;
}

// There is no predicate: after any wake-up, run() looks for a job again.
void SequenceKeeper::waitLocked(std::optional<Clock::time_point> until) {
  std::unique_lock<std::mutex> lk(mu_.native(), std::adopt_lock);
  if (until) {
    changed_.wait_until(lk, *until);
  } else {
    changed_.wait(lk);
  }
  lk.release();
}

std::optional<SequenceKeeper::Job> SequenceKeeper::nextJobLocked(Clock::time_point now,
                                                                 std::optional<Clock::time_point>& wakeAt) {
  wakeAt.reset();
  // The reset goes first, since a reservation would keep the old, higher mark through storedMark_.
  // Its single write also reserves the first block, so with a block of 100 numbers 1 to 100 are
  // confirmed with it.
  if (resetPending_) {
    return Job{SequenceWrite::kReset, {block_, inSource_.load(std::memory_order_acquire)}};
  }
  if (requested_.load(std::memory_order_acquire) > confirmed_.load(std::memory_order_acquire)) {
    // Never below what the store holds: only a reset lowers the mark.
    const int64_t mark = std::max(requested_.load(std::memory_order_acquire), storedMark_);
    return Job{SequenceWrite::kReserve, {mark, inSource_.load(std::memory_order_acquire)}};
  }
  if (confirmsAsked_ > confirmsDone_.load(std::memory_order_acquire)) {
    return Job{SequenceWrite::kLogon, {storedMark_, inSource_.load(std::memory_order_acquire)}};
  }
  const bool reset = inReset_.load(std::memory_order_acquire);
  if (!reset && !inDirty_.load(std::memory_order_acquire)) return std::nullopt;
  // Stopping skips the interval, so the last inbound number is written before the thread ends.
  if (!reset && !stopping_ && now < lastInWrite_ + inInterval_) {
    wakeAt = lastInWrite_ + inInterval_;
    return std::nullopt;
  }
  // Taken before the number is read: a move after this read flags again.
  inReset_.exchange(false, std::memory_order_acq_rel);
  inDirty_.exchange(false, std::memory_order_acq_rel);
  const int64_t in = inSource_.load(std::memory_order_acquire);
  // Reservations and Logon writes carry InSeqNum too, so the flagged number may already be in the
  // store.
  if (writtenIn_ == in) return std::nullopt;
  return Job{reset ? SequenceWrite::kReset : SequenceWrite::kInSeqNum, {storedMark_, in}};
}

void SequenceKeeper::run() {
  mu_.Lock();
  for (;;) {
    if (fenced_.load(std::memory_order_acquire)) break;
    std::optional<Clock::time_point> wakeAt;
    const std::optional<Job> job = nextJobLocked(Clock::now(), wakeAt);
    if (!job) {
      if (stopping_ && !wakeAt) break;
      waitLocked(wakeAt);
      continue;
    }
    const uint64_t generation = generation_;
    const uint64_t covers = confirmsAsked_;  // Logon asks made before this write begins
    // An inbound reset also uses kReset but leaves the outbound mark alone, so the reason by
    // itself does not show that this write answers reset().
    const bool ownReset = job->why == SequenceWrite::kReset && resetPending_;

    // The store call, with no lock held: it may take a remote round trip.
    mu_.Unlock();
    Error err = store_->Save(job->numbers, job->why);
    mu_.Lock();

    if (!err.ok()) {
      const Error cause = fenceLocked(stepOf(job->why, job->numbers), err);
      mu_.Unlock();
      if (onFailure_) onFailure_(cause);
      return;
    }
    counters_.storeWrote();
    // Recorded even for a write that a reset has overtaken, because this is what the store now
    // holds.
    storedMark_ = job->numbers.OutSeqNum;
    writtenIn_ = job->numbers.InSeqNum;
    if (job->why == SequenceWrite::kInSeqNum || job->why == SequenceWrite::kReset) lastInWrite_ = Clock::now();
    // A write begun before a reset reserved numbers of the old numbering:
    // the store holds them, but they confirm nothing in the new one.
    if (generation == generation_) {
      // If reset() was called again during the write, the generations differ, the flag stays set
      // and the reset is written once more.
      if (ownReset) resetPending_ = false;
      if (ownReset || job->why == SequenceWrite::kReserve) {
        confirmed_.store(std::max(confirmed_.load(std::memory_order_acquire), job->numbers.OutSeqNum),
                         std::memory_order_release);
        // Keeps requested_ from falling below confirmed_, as after a reset that confirmed a block
        // nobody had asked for.
        if (requested_.load(std::memory_order_acquire) < job->numbers.OutSeqNum) {
          requested_.store(job->numbers.OutSeqNum, std::memory_order_release);
        }
      }
    }
    confirmsDone_.store(std::max(confirmsDone_.load(std::memory_order_acquire), covers), std::memory_order_release);
    changed_.notify_all();
  }
  mu_.Unlock();
}

}  // namespace fix
