// fix_bench's QuickFIX run: a QuickFIX initiator against the flood source,
// with the gateway runs' consumer (runs.h).
#include "runs.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "consumer.h"
#include "qf_receiver.h"
#include "receiver_cpu.h"

namespace fixbench {

namespace fs = std::filesystem;

// Mirrors the gateway run, with the same source, record type and consumer, so that the two
// engines' figures can be compared.
RunResult runQuickFIX(FloodPlan& plan, const std::string& dir, const std::string& dictionary, double rate) {
  RunResult r;
  fs::create_directories(dir);
  FloodSource src(plan);
  if (!src.error().empty()) {
    r.error = src.error();
    return r;
  }
  src.setRate(rate);
  src.start(FloodSource::Mode::kFix);

  // Declared before the receiver whose callback captures it by reference, so it is destroyed after
  // the receiver.
  fix::EventQueue<fix::MarketData> queue(fix::kMarketDataCapacity);
  QfReceiverOptions o;
  o.dir = dir;
  o.dataDictionary = dictionary;
  o.port = src.port();
  o.senderCompID = std::string(kReceiverCompID);
  o.targetCompID = std::string(kSourceCompID);
  o.symbol = std::string(kFloodSymbol);
  const std::string sessionID(kSessionID);
  QfReceiver qf(o, [&](QfQuote& q) {
    fix::MarketData md;
    md.Symbol = std::move(q.symbol);
    md.Bid = q.bid;
    md.Ask = q.ask;
    md.BidSize = q.bidSize;
    md.AskSize = q.askSize;
    md.MDReqID = std::move(q.mdReqID);
    md.SessionID = sessionID;
    // Stamped when the callback has the quote, just before it is queued.
    md.Timestamp = std::chrono::system_clock::now();
    (void)queue.tryPush(std::move(md));  // a full queue drops, as the gateway's does
  });

  const auto expected = static_cast<long>(plan.messages());
  // The end is judged by the messages QuickFIX handled, not by the records taken, so quotes
  // dropped at a full queue cannot keep the run waiting.
  Consumer<fix::MarketData> consumer(queue, plan.quotes(), [&] { return qf.handled() >= expected; });
  consumer.start();

  // Ends every thread before returning. The source is asked to stop first because it may still be
  // sending when a run is given up.
  auto fail = [&](std::string why) {
    consumer.stop();
    src.requestStop();
    qf.stop();
    src.join();
    r.error = std::move(why);
    return r;
  };

  const CpuMeter cpu;
  const std::map<int, ThreadTime> threadsBefore = threadCpu();
  std::string err;
  if (!qf.start(&err)) return fail(fmt::format("QuickFIX: {}", err));
  if (!qf.waitLoggedOn(10'000)) return fail("QuickFIX did not log on within 10 s");
  if (!consumer.wait(runTimeout(plan))) return fail("the flood did not arrive in time");
  // Taken while the receiver's threads still run, since an ended thread has no CPU time left to
  // read. The caller, consumer and source threads are listed to keep them apart from the
  // receiver's.
  receiverCpu(r, threadsBefore, threadCpu(), {static_cast<int>(::gettid()), consumer.tid(), src.tid()}, plan.messages(),
              false);
  consumer.stop();
  cpu.finish(r, plan.messages());
  qf.stop();
  src.join();

  finishRun(r, plan, src, consumer, rate);
  return r;
}

}  // namespace fixbench
