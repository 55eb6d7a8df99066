// What a supplied sequence store costs the session's own threads, with a
// store that takes every write at once (the store's round trip is on its own
// thread, not measured here).
//
//   BM_AwaitReserved         a sender's check before it takes a number: the
//                            numbers of one block of 1,000, used one after
//                            the other (the store thread reserves the next
//                            block when half is used; the sender seldom
//                            waits)
//   BM_InboundMoved          the reader's flag after each accepted number
//                            (the store thread writes the newest number
//                            once per storeSaveInterval)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "fix/session/sequence_keeper.h"

namespace fix {
namespace {

class InstantStore final : public SequenceStore {
 public:
  Result<std::optional<SequenceNumbers>> Load() override { return std::optional<SequenceNumbers>(); }
  Error Save(const SequenceNumbers&, SequenceWrite) override { return Error(); }
};

void BM_AwaitReserved(benchmark::State& state) {
  std::atomic<int64_t> in{0};
  SessionCounterCells counters;
  SequenceKeeper keeper(std::make_unique<InstantStore>(), 1000, std::chrono::milliseconds(100), in, counters, {});
  keeper.begin(0, std::nullopt);
  int64_t next = 1;
  const auto far = SequenceKeeper::Clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    if (!keeper.awaitReserved(next, far).ok() || !keeper.mayUse(next)) state.SkipWithError("not reserved");
    ++next;
  }
  state.counters["waits"] = static_cast<double>(counters.read("").ReservationWaits);
}
BENCHMARK(BM_AwaitReserved);

void BM_InboundMoved(benchmark::State& state) {
  std::atomic<int64_t> in{0};
  SessionCounterCells counters;
  SequenceKeeper keeper(std::make_unique<InstantStore>(), 1000, std::chrono::milliseconds(100), in, counters, {});
  keeper.begin(0, 0);
  for (auto _ : state) {
    in.fetch_add(1, std::memory_order_release);
    keeper.inboundMoved();
  }
  state.counters["writes"] = static_cast<double>(counters.read("").StoreWrites);
}
BENCHMARK(BM_InboundMoved);

}  // namespace
}  // namespace fix
