// fix_bench's gateway runs: a FIXGateway logged on to the flood source, and
// a consumer taking its records (runs.h).
#include "runs.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "consumer.h"
#include "fix/logger.h"
#include "fix/session/engine.h"
#include "fix/support/posix_support.h"
#include "receiver_cpu.h"

namespace fixbench {

namespace {

namespace fs = std::filesystem;

// A gateway run: quotes (the MarketData queue) or execution reports, with or
// without acknowledged delivery; with it, the consumer acknowledges every
// execution report it takes (quotes are owed nothing).
template <typename T>
fix::EventQueue<T>& recordsOf(fix::GatewayEngine& gw);
template <>
fix::EventQueue<fix::MarketData>& recordsOf(fix::GatewayEngine& gw) {
  return gw.GetMarketData();
}
template <>
fix::EventQueue<fix::ExecutionReport>& recordsOf(fix::GatewayEngine& gw) {
  return gw.GetExecutionReports();
}

// A SequenceStore that holds nothing and takes every write at once
// (--sequence-store): what the gateway's own side of a supplied store costs,
// without a remote store's round trip.
class InstantStore final : public fix::SequenceStore {
 public:
  fix::Result<std::optional<fix::SequenceNumbers>> Load() override { return std::optional<fix::SequenceNumbers>(); }
  fix::Error Save(const fix::SequenceNumbers&, fix::SequenceWrite) override { return fix::Error(); }
};

template <typename T>
RunResult runGatewayOf(FloodPlan& plan, const std::string& dir, bool syncLog, double rate, bool acks, bool store) {
  RunResult r;
  fs::create_directories(dir + "/store");
  const int logFd = openLog(dir + "/gateway.log");
  if (logFd < 0) {
    r.error = fmt::format("open gateway log: {}", fix::errnoText(errno));
    return r;
  }
  FloodSource src(plan);
  if (!src.error().empty()) {
    ::close(logFd);
    r.error = src.error();
    return r;
  }
  src.setRate(rate);
  src.start(FloodSource::Mode::kFix);

  const fix::SessionConfig cfg = benchSession(src.port());

  const std::map<int, ThreadTime> threadsBefore = threadCpu();
  const bool prevSync = fix::setLogSync(syncLog);
  const int prevFd = fix::setLogFd(logFd);
  const CpuMeter cpu;
  fix::GatewayOptions options;
  options.acknowledgedDelivery = acks;
  if (store) {
    options.sequenceStore.open = [](const std::string&) -> std::unique_ptr<fix::SequenceStore> {
      return std::make_unique<InstantStore>();
    };
  }
  auto gw = std::make_unique<fix::GatewayEngine>(dir + "/store", std::vector<fix::SessionConfig>{cfg}, options);
  std::shared_ptr<fix::LPSession> session = gw->findSession(kSessionID);
  gw->loadSequenceNumbers(*session);

  const int64_t lastSeq = plan.lastSeqNum();
  std::function<void(const T&)> acknowledge;
  if (acks) acknowledge = [&gw](const T& rec) { gw->Acknowledge(rec).IgnoreError(); };
  Consumer<T> consumer(
      recordsOf<T>(*gw), plan.quotes(), [&] { return session->InSeqNum.load() >= lastSeq; }, acknowledge);
  consumer.start();

  auto fail = [&](std::string why) {
    consumer.stop();
    src.requestStop();
    gw.reset();
    src.join();
    fix::setLogFd(prevFd);
    fix::setLogSync(prevSync);
    ::close(logFd);
    r.error = std::move(why);
    return r;
  };

  if (std::string why = logOnAndSubscribe(*gw); !why.empty()) return fail(std::move(why));
  if (!consumer.wait(runTimeout(plan))) return fail("the flood did not arrive in time");
  receiverCpu(r, threadsBefore, threadCpu(), {static_cast<int>(::gettid()), consumer.tid(), src.tid()}, plan.messages(),
              true);
  consumer.stop();
  cpu.finish(r, plan.messages());
  gw->Disconnect(std::string(kSessionID)).IgnoreError();
  gw.reset();
  src.join();
  fix::setLogFd(prevFd);
  fix::setLogSync(prevSync);
  ::close(logFd);

  finishRun(r, plan, src, consumer, rate);
  return r;
}

}  // namespace

RunResult runGateway(FloodPlan& plan, const std::string& dir, bool syncLog, double rate, bool acks, bool store) {
  return plan.kind() == FloodPlan::Kind::kQuotes
             ? runGatewayOf<fix::MarketData>(plan, dir, syncLog, rate, acks, store)
             : runGatewayOf<fix::ExecutionReport>(plan, dir, syncLog, rate, acks, store);
}

}  // namespace fixbench
