/*
 * Hands the sequence numbers and kept messages of a CompID pair to one session at a time. The
 * first acquire of a pair creates its entry and loads any stored state; the entry then stays in
 * the map, so the numbers go on after a reconnect. The lock covers the map and the held flags, and
 * whoever acquires an entry must release it.
 */
#include "seq_registry.h"

#include <thread>

#include <fmt/format.h>

#include "fix/support/posix_support.h"

namespace lpsim {

SeqRegistry::Entry* SeqRegistry::acquire(const std::string& ourCompID, const std::string& theirCompID) {
  const std::string key = fmt::format("{}-{}", ourCompID, theirCompID);
  fix::MutexLock lock(&mu_);
  std::unique_ptr<Entry>& e = entries_[key];
  if (!e) {
    e = std::make_unique<Entry>();
    if (!storeDir_.empty()) {
      fix::makeDirs(storeDir_);
      e->file = std::make_unique<fix::SeqNumFile>(storeDir_ + "/" + key + ".seqnums");
      const fix::SeqNumLoad loaded = e->file->load();
      if (loaded.outcome == fix::SeqNumLoad::Outcome::kLoaded) {
        e->out = loaded.out;
        e->in = loaded.in;
      }
      e->kept.attachFile(storeDir_ + "/" + key + ".messages");
      // Without loaded numbers the numbering starts over, and old messages would be resent under
      // numbers that now mean something else. They still count in keptInAll, so the reports go on
      // where they stopped.
      if (loaded.outcome != fix::SeqNumLoad::Outcome::kLoaded) e->kept.reset();
      e->reportsSent = e->kept.keptInAll();
    }
  }
  if (e->held) return nullptr;
  e->held = true;
  return e.get();
}

SeqRegistry::Entry* SeqRegistry::acquireWithin(const std::string& ourCompID, const std::string& theirCompID,
                                               std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (Entry* e = acquire(ourCompID, theirCompID)) return e;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    // Sleeps without the lock, so that release can get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void SeqRegistry::release(Entry* e) {
  fix::MutexLock lock(&mu_);
  e->held = false;
}

}  // namespace lpsim
