// The LP simulator's counterparties: the sequence numbers of each one (our
// CompID + theirs), its kept messages (kept_messages.h) and the count of
// execution reports it was sent, kept for the life of the process and, with
// a store directory, in "<ourCompID>-<theirCompID>.seqnums" ("out:in", the
// gateway's format) and "<ourCompID>-<theirCompID>.messages" (created by the
// first kept message). When the numbers load from no file, kept messages
// loaded are no longer resent (their numbers would be taken again). A
// counterparty is held by at most one session at a time.
//
// Lock: mu_ guards the table and the `held` flags; the rest of a held entry
// belongs to the holding session's thread alone (acquire/release under mu_
// hand it over).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fix/store/seqnum_file.h"
#include "fix/support/sync.h"
#include "kept_messages.h"

namespace lpsim {

class SeqRegistry {
 public:
  struct Entry {
    std::atomic<int64_t> out{0};  // last number sent
    std::atomic<int64_t> in{0};   // last number accepted
    std::unique_ptr<fix::SeqNumFile> file;
    KeptMessages kept;
    int64_t reportsSent = 0;             // execution reports numbered for this counterparty in all
    std::set<std::string> faultsPlayed;  // the faults (--fault) played on it, in this process
    bool held = false;                   // guarded by SeqRegistry::mu_
    // Saves both numbers (no-op without a store directory).
    void save() {
      if (file) file->save(out, in).IgnoreError();
    }
  };

  explicit SeqRegistry(std::string storeDir) : storeDir_(std::move(storeDir)) {}

  // The counterparty's entry, loaded from its file on first use; nullptr
  // when another session holds it.
  Entry* acquire(const std::string& ourCompID, const std::string& theirCompID) EXCLUDES(mu_);
  // As acquire, waiting up to `wait` for another session to release it.
  Entry* acquireWithin(const std::string& ourCompID, const std::string& theirCompID, std::chrono::milliseconds wait)
      EXCLUDES(mu_);
  void release(Entry* e) EXCLUDES(mu_);

 private:
  const std::string storeDir_;
  fix::Mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace lpsim
