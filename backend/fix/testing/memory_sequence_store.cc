/*
 * Keeps sequence numbers in memory and lets a test delay, block or fail the gateway's store calls.
 * options() supplies a factory whose stores forward each Load and Save to one shared state, so a
 * store opened later for the same session finds what an earlier one saved. A save passes through
 * the latency, then the hold, then the failure check, and is recorded only after all three; a load
 * meets just the failure check.
 */
#include "fix/testing/memory_sequence_store.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace fix::testing {
namespace {

class MemoryStore final : public SequenceStore {
 public:
  MemoryStore(std::shared_ptr<MemorySequenceStores> state, std::string sessionID)
      : state_(std::move(state)), sessionID_(std::move(sessionID)) {}
  Result<std::optional<SequenceNumbers>> Load() override { return state_->load(sessionID_); }
  Error Save(const SequenceNumbers& numbers, SequenceWrite why) override {
    return state_->save(sessionID_, numbers, why);
  }

 private:
  const std::shared_ptr<MemorySequenceStores> state_;
  const std::string sessionID_;
};

}  // namespace

SequenceStoreOptions MemorySequenceStores::options(int64_t reservationBlock) {
  SequenceStoreOptions o;
  o.reservationBlock = reservationBlock;
  // The factory and its stores share ownership of this state, so it outlives the test's own
  // pointer if need be. The object must already be held by a shared_ptr, or shared_from_this()
  // throws.
  o.open = [self = shared_from_this()](const std::string& sessionID) -> std::unique_ptr<SequenceStore> {
    return std::make_unique<MemoryStore>(self, sessionID);
  };
  return o;
}

std::optional<SequenceNumbers> MemorySequenceStores::record(const std::string& sessionID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(sessionID);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void MemorySequenceStores::set(const std::string& sessionID, SequenceNumbers numbers) {
  std::lock_guard<std::mutex> lock(mu_);
  // Seeds the record directly: no failure check applies and writes() does not show it.
  records_[sessionID] = numbers;
}

std::vector<MemorySequenceStores::Write> MemorySequenceStores::writes(const std::string& sessionID) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = writes_.find(sessionID);
  return it == writes_.end() ? std::vector<Write>{} : it->second;
}

int64_t MemorySequenceStores::highestMark(const std::string& sessionID) const {
  int64_t mark = 0;
  for (const Write& w : writes(sessionID)) {
    // Other kinds of write don't count: a reserve at 100, a kInSeqNum write at 150 and a reset to
    // 1 give 100. Without a reserve or reset the result is 0.
    if (w.why == SequenceWrite::kReserve || w.why == SequenceWrite::kReset) mark = std::max(mark, w.numbers.OutSeqNum);
  }
  return mark;
}

// The predicate later runs with mu_ held, so it must not call back into this object.
void MemorySequenceStores::failWhen(std::function<bool(const Call&)> pred, std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  failWhen_ = std::move(pred);
  failText_ = std::move(text);
}

void MemorySequenceStores::setLatency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> lock(mu_);
  latency_ = latency;
}

void MemorySequenceStores::hold() {
  std::lock_guard<std::mutex> lock(mu_);
  held_ = true;
}

void MemorySequenceStores::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

size_t MemorySequenceStores::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

std::optional<MemorySequenceStores::Call> MemorySequenceStores::lastWaiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps its value after release(), so use waiting() to tell whether a save is blocked now.
  return lastWaiting_;
}

Error MemorySequenceStores::failureLocked(const Call& call) {
  // Failure latches: if the predicate matches the third save, later loads and saves of every
  // session fail too, without asking it again.
  if (!failing_ && failWhen_ && failWhen_(call)) failing_ = true;
  return failing_ ? Error::New(failText_) : Error();
}

Result<std::optional<SequenceNumbers>> MemorySequenceStores::load(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = failureLocked(Call{sessionID, true, {}, SequenceWrite::kInSeqNum}); !err.ok()) return Fail(err);
  auto it = records_.find(sessionID);
  // A session without a record is a successful load of an empty optional, distinct from a failed
  // load.
  if (it == records_.end()) return std::optional<SequenceNumbers>();
  return std::optional<SequenceNumbers>(it->second);
}

Error MemorySequenceStores::save(const std::string& sessionID, const SequenceNumbers& numbers, SequenceWrite why) {
  const Call call{sessionID, false, numbers, why};
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied out so that the sleep runs without mu_ and other calls can proceed meanwhile.
    latency = latency_;
  }
  // A remote store's round trip (not an ordering of the test's events).
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  std::unique_lock<std::mutex> lock(mu_);
  if (held_) {
    ++waiting_;
    lastWaiting_ = call;
    // The wait gives up mu_, which lets the test call waiting(), failWhen() and release() while
    // the save is blocked.
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
  }
  // Checked after the hold, so a failure set up during it hits the blocked save. A failed save
  // changes neither the record nor the write list.
  if (Error err = failureLocked(call); !err.ok()) return err;
  records_[sessionID] = numbers;
  writes_[sessionID].push_back(Write{numbers, why, std::chrono::steady_clock::now()});
  return Error();
}

}  // namespace fix::testing
