// Test support: a SequenceStore (fix/sequence_store.h) in memory.
//
//   auto state = std::make_shared<MemorySequenceStores>();
//   HarnessOptions o;
//   o.sequenceStore = state->options(/*reservationBlock=*/10);
//   ...                                   // a second gateway given the same
//                                         // state starts from its records
//   state->record("YOFX2");               // what the store holds
//   state->writes("YOFX2");               // every write taken, in order
//
// The records live in the shared state, not in the stores the gateway opens,
// so a gateway built later (another process, another machine) finds what an
// earlier one wrote. A test can make calls fail (failWhen: the first matching
// call and every later one, as a lost lease does), slow every call down
// (setLatency: a remote store's round trip) or hold them (hold / release: each
// Save waits, before it takes effect, until released; waiting() counts them).
//
// Tests wait for what the store holds with waitUntil (fix_acceptor.h).
//
// Thread safety: every member may be called from any thread. Lock: mu_ (a
// leaf lock of the test code) guards everything; a held Save waits on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fix/sequence_store.h"
#include "fix/testing/fix_acceptor.h"

namespace fix::testing {

class MemorySequenceStores : public std::enable_shared_from_this<MemorySequenceStores> {
 public:
  struct Write {
    SequenceNumbers numbers;
    SequenceWrite why = SequenceWrite::kInSeqNum;
    std::chrono::steady_clock::time_point at;  // when it took effect, just before Save returned
  };
  // A call about to be made: Load has no numbers and `load` true.
  struct Call {
    std::string sessionID;
    bool load = false;
    SequenceNumbers numbers;
    SequenceWrite why = SequenceWrite::kInSeqNum;
  };

  // Options whose `open` gives every session a store on this state.
  SequenceStoreOptions options(int64_t reservationBlock = 1000);

  // What the store holds for the session (nullopt: nothing yet), and
  // presets it.
  std::optional<SequenceNumbers> record(const std::string& sessionID) const;
  void set(const std::string& sessionID, SequenceNumbers numbers);
  // Every write taken for the session, in order.
  std::vector<Write> writes(const std::string& sessionID) const;
  // The highest OutSeqNum of a reservation or reset taken: no outbound
  // number above it may have been used.
  int64_t highestMark(const std::string& sessionID) const;

  // The first call for which `pred` is true fails with `text`, and so does
  // every call after it (the lease is gone).
  void failWhen(std::function<bool(const Call&)> pred, std::string text);
  // Each call waits this long before it takes effect.
  void setLatency(std::chrono::milliseconds latency);
  // While held, every Save waits before it takes effect.
  void hold();
  void release();
  // Saves waiting while held, and the last one that began waiting.
  size_t waiting() const;
  std::optional<Call> lastWaiting() const;

  // The store a gateway opens for one session (SequenceStoreOptions::open).
  Result<std::optional<SequenceNumbers>> load(const std::string& sessionID);
  Error save(const std::string& sessionID, const SequenceNumbers& numbers, SequenceWrite why);

 private:
  Error failureLocked(const Call& call);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, SequenceNumbers> records_;
  std::map<std::string, std::vector<Write>> writes_;
  std::function<bool(const Call&)> failWhen_;
  std::string failText_;
  bool failing_ = false;
  std::chrono::milliseconds latency_{0};
  bool held_ = false;
  size_t waiting_ = 0;
  std::optional<Call> lastWaiting_;
};

}  // namespace fix::testing
