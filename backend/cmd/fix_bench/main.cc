// fix_bench: the inbound quote path of the gateway, measured on loopback side
// by side with QuickFIX.
//
// Flood: one run of each kind, repeated --runs times (the receivers
// alternate):
//   source   the flood source against a bare socket reader: what the source
//            itself can deliver, so the receivers are not measured against it;
//   floor    the work every inbound message costs the gateway at the least,
//            with no parsing: one sequence-number save (SeqNumFile, one
//            pwrite) and one or two log lines formatted and handed to the
//            logger, whose writer thread writes them to a file in batches
//            (the gateway logs two lines per quote: "Received from" and
//            "MarketData from"); its CPU is the whole process's, the writer
//            thread's included;
//   gateway  a FIXGateway logged on to the flood source, everything it does
//            per message included (log lines to a file through the logger,
//            validation, sequence check and save, handler, queue), with a
//            consumer thread taking the MarketData records from
//            GetMarketData();
//   gateway, sync log
//            the same with every log line written before its call returns
//            (FIX_LOG_SYNC=true): what the asynchronous logger saves;
//   gateway, acks on
//            the gateway run with acknowledged delivery: the committed
//            number is written once per read instead of once per message;
//   exec reports (, acks on)
//            the same flood as ExecutionReports, taken from
//            GetExecutionReports() (a full queue holds the reader), without
//            and with acknowledged delivery; with it the consumer
//            acknowledges each report as it takes it;
//   QuickFIX a QuickFIX initiator with FileStore, FileLog and a data
//            dictionary, whose application pushes the same plain record into
//            the same kind of bounded queue for a consumer thread.
// Throughput is the messages of the flood divided by the time from the
// source's first write to the consumer taking the end marker. Latency is
// taken per record, from the send instant the source stamped into the
// message to the moment the consumer holds the record; in a flood it mostly
// measures the backlog in the socket buffers.
//
// Paced: the source sends at a fixed rate (--rates, default 10,000 and
// 50,000 a second, for --seconds each), below both engines' ceilings, so the
// same send-to-consumer figure is the engine's own latency: p50, p99 and
// p99.9 per run (the first quarter second of each run left out as warm-up),
// the gateway and QuickFIX alternating.
//
// Receiver CPU is the CPU time of the receiver's own threads per message
// (every thread but the benchmark's main, consumer and source threads); for
// the gateway it is split into its tasks (the reader above all) and the
// logger's writer thread.
//
// Usage: fix_bench [--quick] [--n QUOTES] [--runs R] [--floor-n M]
//                  [--rates R1,R2,...] [--seconds S]
//                  [--only source|floor|gateway|quickfix|flood|paced]
//                  [--dir DIR] [--keep] [--dictionary FILE] [--csv FILE]
// After the summary come "throughput ratio vs QuickFIX: X.XX" and, per rate,
// "paced R/s: p99 gateway / p50 QuickFIX: X.XX". --csv also writes the
// results for scripts (bench_results.h; scripts/plot_bench.sh draws them).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "bench_results.h"
#include "fix/codec/codec.h"
#include "fix/event_queue.h"
#include "fix/logger.h"
#include "fix/records.h"
#include "fix/session/engine.h"
#include "fix/store/seqnum_file.h"
#include "flood.h"
#include "qf_receiver.h"

namespace fixbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::duration;

constexpr std::string_view kSessionID = "BENCH";
constexpr std::string_view kReceiverCompID = "GW";

struct Options {
  size_t quotes = 500'000;
  int runs = 5;
  size_t floorMessages = 300'000;
  std::vector<double> rates = {10'000, 50'000};
  double seconds = 3;
  std::string only;  // empty: everything
  std::string dir;
  bool keep = false;
  std::string dictionary = FIX_BENCH_DICTIONARY;
  std::string csv;      // results file, when wanted
  std::string command;  // as typed, for the results file
};

struct RunResult {
  bool ok = false;
  std::string error;
  double msgsPerSec = 0;
  double p50us = 0;
  double p99us = 0;
  double p999us = 0;
  size_t records = 0;    // quotes the consumer took
  double cpuUserUs = 0;  // process CPU time per message, user and system
  double cpuSysUs = 0;
  double cpuTotalUs = 0;
  double recvCpuUs = 0;     // CPU time per message of the receiver's own threads
  double writerCpuUs = 0;   // ... of which the logger's writer thread
  double tasksCpuUs = 0;    // ... of which the gateway's tasks (the reader above all)
  double msgsPerWrite = 0;  // messages the source sent per write

  // The latency's percentile curve (bench_results.h).
  std::vector<std::pair<double, double>> curve;
};

// The logger's writer thread names itself so.
constexpr std::string_view kLogWriterName = "fix-log";

struct ThreadTime {
  int64_t ns = 0;  // time on CPU
  std::string name;
};

// CPU time of every thread of the process, by thread id, from
// /proc/self/task/*/schedstat (time on CPU, nanoseconds) and comm.
std::map<int, ThreadTime> threadCpu() {
  std::map<int, ThreadTime> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    ThreadTime t;
    if (!(in >> t.ns)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    out[std::atoi(entry.path().filename().c_str())] = t;
  }
  return out;
}

// The CPU time the receiver's threads (the gateway's tasks and its logger's
// writer, QuickFIX's threads) spent between the two snapshots: every thread
// but the benchmark's own (main, consumer, source).
// The logger's writer thread outlives a gateway run: in a QuickFIX run it is
// left out (`logWriterIsReceivers` false).
void receiverCpu(RunResult& r, const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                 std::initializer_list<int> ownThreads, size_t messages, bool logWriterIsReceivers) {
  int64_t all = 0, writer = 0;
  for (const auto& [tid, t] : after) {
    if (std::find(ownThreads.begin(), ownThreads.end(), tid) != ownThreads.end()) continue;
    if (!logWriterIsReceivers && t.name == kLogWriterName) continue;
    const auto it = before.find(tid);
    const int64_t ns = t.ns - (it == before.end() ? 0 : it->second.ns);
    all += ns;
    if (t.name == kLogWriterName) writer += ns;
  }
  const auto perMsg = [&](int64_t ns) { return static_cast<double>(ns) / 1e3 / static_cast<double>(messages); };
  r.recvCpuUs = perMsg(all);
  r.writerCpuUs = perMsg(writer);
  r.tasksCpuUs = perMsg(all - writer);
}

// Process CPU time (all threads: source, receiver, consumer), for the cost
// per message next to the rates, which depend on what else the machine runs.
class CpuMeter {
 public:
  CpuMeter() { ::getrusage(RUSAGE_SELF, &start_); }
  void finish(RunResult& r, size_t messages) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    auto us = [](const timeval& a, const timeval& b) {
      return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 + static_cast<double>(b.tv_usec - a.tv_usec);
    };
    r.cpuUserUs = us(start_.ru_utime, end.ru_utime) / static_cast<double>(messages);
    r.cpuSysUs = us(start_.ru_stime, end.ru_stime) / static_cast<double>(messages);
    r.cpuTotalUs = r.cpuUserUs + r.cpuSysUs;
  }

 private:
  rusage start_{};
};

// ---- Small helpers -----------------------------------------------------------

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double secondsSince(Clock::time_point from, Clock::time_point to) { return duration<double>(to - from).count(); }

// The value at quantile q (0..1) of `v`, which is reordered.
double quantile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  const auto k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]);
}

struct Summary {
  double median = 0, min = 0, max = 0;
};
Summary summarize(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  const size_t n = v.size();
  s.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

std::string withCommas(double x) {
  std::string digits = fmt::format("{:.0f}", x);
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

// ---- The consumer ---------------------------------------------------------------

// The send stamp a record carries (see flood.h).
std::string_view stampOf(const fix::MarketData& r) { return r.MDReqID; }
std::string_view stampOf(const fix::ExecutionReport& r) { return r.Text; }

// Takes records (MarketData, or ExecutionReports) from a queue until the end
// marker (or, should the marker have been dropped by a full queue, until the
// receiver reports every message handled and the queue is empty). Records
// each record's latency, in the order the records arrive. `onRecord` runs for
// every record taken, the end marker included (the acknowledging consumer).
template <typename T>
class Consumer {
 public:
  Consumer(fix::EventQueue<T>& q, size_t expected, std::function<bool()> allHandled,
           std::function<void(const T&)> onRecord = {})
      : q_(q), allHandled_(std::move(allHandled)), onRecord_(std::move(onRecord)) {
    latencies_.reserve(expected);
  }

  void start() {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  // Waits until the consumer is done or `timeout` passes; true when done.
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  Clock::time_point endAt() const { return endAt_; }
  int tid() const { return tid_.load(); }
  std::vector<int64_t>& latencies() { return latencies_; }
  bool sawEnd() const { return sawEnd_; }

 private:
  void run(std::stop_token st) {
    tid_.store(static_cast<int>(::gettid()));
    while (!st.stop_requested()) {
      std::optional<T> md = q_.popFor(std::chrono::milliseconds(20));
      if (!md) {
        if (allHandled_() && q_.size() == 0) {
          finish(false);
          return;
        }
        continue;
      }
      const int64_t nowUs =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      if (onRecord_) onRecord_(*md);
      if (md->Symbol == kEndSymbol) {
        finish(true);
        return;
      }
      const int64_t sent = stampMicros(stampOf(*md));
      if (sent >= 0) latencies_.push_back(nowUs - sent);
    }
  }
  void finish(bool sawEnd) {
    endAt_ = Clock::now();
    sawEnd_ = sawEnd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  fix::EventQueue<T>& q_;
  std::function<bool()> allHandled_;
  std::function<void(const T&)> onRecord_;
  std::vector<int64_t> latencies_;  // written by the consumer thread only
  Clock::time_point endAt_{};
  bool sawEnd_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::atomic<int> tid_{0};
  std::jthread thread_;
};

std::chrono::seconds runTimeout(const FloodPlan& plan) {
  // Generous: a receiver at 10,000 messages a second still finishes.
  return std::chrono::seconds(30 + plan.messages() / 10'000);
}

// The latency quantiles, leaving out the first `warmup` quotes.
template <typename T>
void fillLatency(RunResult& r, Consumer<T>& c, size_t warmup) {
  std::vector<int64_t>& lat = c.latencies();
  r.records = lat.size();
  lat.erase(lat.begin(), lat.begin() + static_cast<std::ptrdiff_t>(std::min(warmup, lat.size())));
  r.p50us = quantile(lat, 0.50);
  r.p99us = quantile(lat, 0.99);
  r.p999us = quantile(lat, 0.999);
  r.curve = percentileCurve(lat);
}

// Paced runs leave their first quarter second out of the quantiles.
size_t warmupOf(double rate) { return rate > 0 ? static_cast<size_t>(rate / 4) : 0; }

// ---- source -> bare socket reader ----------------------------------------------

RunResult runSource(FloodPlan& plan) {
  RunResult r;
  const CpuMeter cpu;
  FloodSource src(plan);
  if (!src.error().empty()) {
    r.error = src.error();
    return r;
  }
  src.start(FloodSource::Mode::kBare);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(src.port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = fmt::format("connect: {}", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return r;
  }
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  while (got < plan.bytes()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  const Clock::time_point end = Clock::now();
  ::close(fd);
  src.join();
  if (got < plan.bytes()) {
    r.error = fmt::format("bare reader got {} of {} bytes{}{}", got, plan.bytes(), src.error().empty() ? "" : ": ",
                          src.error());
    return r;
  }
  r.ok = true;
  r.msgsPerSec = static_cast<double>(plan.messages()) / secondsSince(src.floodStart(), end);
  cpu.finish(r, plan.messages());
  return r;
}

// ---- floor: one sequence-number save and log line(s) per message -----------------

RunResult runFloor(size_t messages, const std::string& dir, const std::string& printable, bool bothLines) {
  RunResult r;
  fs::create_directories(dir);
  const int logFd = openLog(dir + "/floor.log");
  if (logFd < 0) {
    r.error = fmt::format("open floor log: {}", std::strerror(errno));
    return r;
  }
  fix::SeqNumFile file(dir + "/FLOOR.seqnums");
  std::atomic<int64_t> out{1};
  std::atomic<int64_t> in{1};
  const int prevFd = fix::setLogFd(logFd);
  const CpuMeter cpu;
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < messages; ++i) {
    in.store(static_cast<int64_t>(i) + 2);
    file.save(out, in).IgnoreError();
    fix::logf("[FIX] Received from {}: {}", kSessionID, printable);
    if (bothLines) {
      fix::logf("[FIX] MarketData from {}: {} Bid={:.5f} Ask={:.5f}", kSessionID, kFloodSymbol, 1.10000 + i * 1e-9,
                1.10020);
    }
  }
  fix::flushLog();  // the lines are written, not only queued, within the time
  const Clock::time_point t1 = Clock::now();
  fix::setLogFd(prevFd);
  ::close(logFd);
  r.ok = true;
  r.msgsPerSec = static_cast<double>(messages) / secondsSince(t0, t1);
  cpu.finish(r, messages);
  return r;
}

// ---- gateway ----------------------------------------------------------------------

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

template <typename T>
RunResult runGatewayOf(FloodPlan& plan, const std::string& dir, bool syncLog, double rate, bool acks) {
  RunResult r;
  fs::create_directories(dir + "/store");
  const int logFd = openLog(dir + "/gateway.log");
  if (logFd < 0) {
    r.error = fmt::format("open gateway log: {}", std::strerror(errno));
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

  fix::SessionConfig cfg;
  cfg.ID = std::string(kSessionID);
  cfg.Name = std::string(kSessionID);
  cfg.Host = "127.0.0.1";
  cfg.Port = src.port();
  cfg.SenderCompID = std::string(kReceiverCompID);
  cfg.TargetCompID = std::string(kSourceCompID);
  cfg.UseProxy = false;
  cfg.SSL = false;

  const std::map<int, ThreadTime> threadsBefore = threadCpu();
  const bool prevSync = fix::setLogSync(syncLog);
  const int prevFd = fix::setLogFd(logFd);
  const CpuMeter cpu;
  fix::GatewayOptions options;
  options.acknowledgedDelivery = acks;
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

  if (fix::Error err = gw->Connect(std::string(kSessionID)); !err.ok()) {
    return fail(fmt::format("Connect: {}", err));
  }
  const Clock::time_point logonBy = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (gw->GetDetailedStatus()[std::string(kSessionID)].Status == fix::kStatusLoggedIn) break;
    if (Clock::now() > logonBy) return fail("the gateway did not log on within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (auto sub = gw->SubscribeMarketData(std::string(kSessionID), std::string(kFloodSymbol)); !sub) {
    return fail(fmt::format("SubscribeMarketData: {}", sub.error()));
  }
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

  if (!src.floodStarted()) {
    r.error = "the source never flooded";
    return r;
  }
  r.ok = true;
  r.msgsPerSec = static_cast<double>(plan.messages()) / secondsSince(src.floodStart(), consumer.endAt());
  r.msgsPerWrite = static_cast<double>(plan.messages()) / static_cast<double>(std::max<size_t>(1, src.writes()));
  fillLatency(r, consumer, warmupOf(rate));
  return r;
}

RunResult runGateway(FloodPlan& plan, const std::string& dir, bool syncLog, double rate, bool acks = false) {
  return plan.kind() == FloodPlan::Kind::kQuotes ? runGatewayOf<fix::MarketData>(plan, dir, syncLog, rate, acks)
                                                 : runGatewayOf<fix::ExecutionReport>(plan, dir, syncLog, rate, acks);
}

// ---- QuickFIX ---------------------------------------------------------------------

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
    md.Timestamp = std::chrono::system_clock::now();
    (void)queue.tryPush(std::move(md));  // a full queue drops, as the gateway's does
  });

  const auto expected = static_cast<long>(plan.messages());
  Consumer<fix::MarketData> consumer(queue, plan.quotes(), [&] { return qf.handled() >= expected; });
  consumer.start();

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
  receiverCpu(r, threadsBefore, threadCpu(), {static_cast<int>(::gettid()), consumer.tid(), src.tid()}, plan.messages(),
              false);
  consumer.stop();
  cpu.finish(r, plan.messages());
  qf.stop();
  src.join();

  if (!src.floodStarted()) {
    r.error = "the source never flooded";
    return r;
  }
  r.ok = true;
  r.msgsPerSec = static_cast<double>(plan.messages()) / secondsSince(src.floodStart(), consumer.endAt());
  r.msgsPerWrite = static_cast<double>(plan.messages()) / static_cast<double>(std::max<size_t>(1, src.writes()));
  fillLatency(r, consumer, warmupOf(rate));
  return r;
}

// ---- Driver -------------------------------------------------------------------------

constexpr const char* kUsage =
    "usage: fix_bench [--quick] [--n QUOTES] [--runs R] [--floor-n M] [--rates R1,R2,...] [--seconds S]\n"
    "                 [--only source|floor|gateway|quickfix|flood|paced] [--dir DIR] [--keep]\n"
    "                 [--dictionary FILE] [--csv FILE]\n";

bool parseRates(std::string_view v, std::vector<double>& out) {
  out.clear();
  while (!v.empty()) {
    const size_t comma = v.find(',');
    const std::string item(v.substr(0, comma));
    char* end = nullptr;
    const double r = std::strtod(item.c_str(), &end);
    if (item.empty() || end == nullptr || *end != '\0' || !(r > 0)) return false;
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  bool quick = false;
  std::optional<size_t> quotes, floorMessages;
  std::optional<int> runs;
  std::optional<double> seconds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--quick") {
      quick = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--n" || a == "--runs" || a == "--floor-n" || a == "--only" || a == "--dir" ||
               a == "--dictionary" || a == "--rates" || a == "--seconds" || a == "--csv") {
      const char* v = value();
      if (v == nullptr) {
        fmt::print(stderr, "fix_bench: {} needs a value\n", a);
        return false;
      }
      if (a == "--n") quotes = std::strtoull(v, nullptr, 10);
      if (a == "--floor-n") floorMessages = std::strtoull(v, nullptr, 10);
      if (a == "--runs") runs = std::atoi(v);
      if (a == "--seconds") seconds = std::strtod(v, nullptr);
      if (a == "--only") o.only = v;
      if (a == "--dir") o.dir = v;
      if (a == "--dictionary") o.dictionary = v;
      if (a == "--csv") o.csv = v;
      if (a == "--rates" && !parseRates(v, o.rates)) {
        fmt::print(stderr, "fix_bench: --rates takes positive numbers separated by commas\n");
        return false;
      }
    } else {
      fmt::print(stderr, "{}", kUsage);
      return false;
    }
  }
  if (quick) {
    o.quotes = 50'000;
    o.runs = 2;
    o.floorMessages = 50'000;
    o.seconds = 1;
  }
  if (quotes) o.quotes = *quotes;
  if (floorMessages) o.floorMessages = *floorMessages;
  if (runs) o.runs = *runs;
  if (seconds) o.seconds = *seconds;
  if (o.quotes == 0 || o.runs <= 0 || o.floorMessages == 0 || !(o.seconds > 0)) {
    fmt::print(stderr, "fix_bench: --n, --runs, --floor-n and --seconds must be positive\n");
    return false;
  }
  static const std::vector<std::string> kOnly = {"", "source", "floor", "gateway", "quickfix", "flood", "paced"};
  if (std::find(kOnly.begin(), kOnly.end(), o.only) == kOnly.end()) {
    fmt::print(stderr, "fix_bench: --only takes source, floor, gateway, quickfix, flood or paced\n");
    return false;
  }
  return true;
}

void printRun(int run, int runs, std::string_view what, const RunResult& r, bool receiver) {
  if (!r.ok) {
    fmt::print("run {}/{}  {:<24} FAILED: {}\n", run, runs, what, r.error);
  } else if (receiver) {
    fmt::print(
        "run {}/{}  {:<24} {:>11} msg/s   receiver cpu {:5.2f} us/msg (log writer {:4.2f})   latency p50 {:>9} us  "
        "p99 {:>9} us  p99.9 {:>9} us\n",
        run, runs, what, withCommas(r.msgsPerSec), r.recvCpuUs, r.writerCpuUs, withCommas(r.p50us), withCommas(r.p99us),
        withCommas(r.p999us));
  } else {
    fmt::print("run {}/{}  {:<24} {:>11} msg/s   cpu {:5.2f}+{:5.2f} us/msg\n", run, runs, what,
               withCommas(r.msgsPerSec), r.cpuUserUs, r.cpuSysUs);
  }
  std::fflush(stdout);
}

std::string range(const Summary& s, std::string_view unit) {
  return fmt::format("{:>11} {} [{} .. {}]", withCommas(s.median), unit, withCommas(s.min), withCommas(s.max));
}

// The successful runs of one kind.
struct Series {
  std::vector<RunResult> runs;
  bool empty() const { return runs.empty(); }
  Summary of(double RunResult::* field) const {
    std::vector<double> v;
    for (const RunResult& r : runs) v.push_back(r.*field);
    return summarize(std::move(v));
  }
};

int run(const Options& o) {
  const bool all = o.only.empty();
  const bool flood = all || o.only != "paced";
  const bool paced = all || o.only == "paced" || o.only == "gateway" || o.only == "quickfix";
  const bool wantGateway = all || o.only == "gateway" || o.only == "flood" || o.only == "paced";
  const bool wantQuickfix = all || o.only == "quickfix" || o.only == "flood" || o.only == "paced";
  const bool wantSource = all || o.only == "source" || o.only == "flood";
  const bool wantFloor = all || o.only == "floor" || o.only == "flood";
  if (wantQuickfix && !fs::exists(o.dictionary)) {
    fmt::print(stderr, "fix_bench: data dictionary {} not found (use --dictionary)\n", o.dictionary);
    return 1;
  }

  std::string base = o.dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fix_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      fmt::print(stderr, "fix_bench: mkdtemp: {}\n", std::strerror(errno));
      return 1;
    }
    base = tmpl;
  } else {
    fs::create_directories(base);
  }

  fmt::print("fix_bench: flood of {} quotes per run (+ end marker), {} run(s) per measurement, receivers alternating\n",
             withCommas(static_cast<double>(o.quotes)), o.runs);
  fmt::print("fix_bench: scratch directory {}, load average {}\n", base, loadAverage());
  std::fflush(stdout);

  bool failed = false;
  auto record = [&](Series& series, const RunResult& r, std::string_view name, int i, bool receiver, size_t quotes) {
    printRun(i, o.runs, name, r, receiver);
    if (!r.ok) {
      failed = true;
      return;
    }
    series.runs.push_back(r);
    if (receiver && r.records != quotes) {
      fmt::print("          {}: the consumer took {} of {} quotes (full queue drops)\n", name, r.records, quotes);
    }
  };

  // ---- Flood
  Series source, floor1, floor2, gateway, gatewaySync, quickfix;
  Series gatewayAcks, execReports, execReportsAcks;  // acknowledged delivery on; execution reports
  if (flood) {
    const Clock::time_point buildStart = Clock::now();
    FloodPlan plan(o.quotes, kSourceCompID, kReceiverCompID, 2);
    plan.stamp(0, 1, std::chrono::system_clock::now());
    const std::string printable = fix::formatFIXMessage(plan.message(0));
    fmt::print("fix_bench: flood of {} messages, {} bytes ({:.0f} bytes a message), built in {:.2f} s\n",
               plan.messages(), withCommas(static_cast<double>(plan.bytes())),
               static_cast<double>(plan.bytes()) / static_cast<double>(plan.messages()),
               secondsSince(buildStart, Clock::now()));
    std::fflush(stdout);
    FloodPlan execPlan(wantGateway ? o.quotes : 0, kSourceCompID, kReceiverCompID, 2,
                       FloodPlan::Kind::kExecutionReports);
    const size_t q = plan.quotes();
    for (int i = 1; i <= o.runs; ++i) {
      const std::string runDir = fmt::format("{}/run{}", base, i);
      if (wantSource) record(source, runSource(plan), "source -> bare reader", i, false, q);
      if (wantFloor) {
        record(floor1, runFloor(o.floorMessages, runDir + "/floor", printable, false), "floor (1 log line)", i, false,
               q);
        record(floor2, runFloor(o.floorMessages, runDir + "/floor2", printable, true), "floor (2 log lines)", i, false,
               q);
      }
      if (wantGateway) {
        record(gateway, runGateway(plan, runDir + "/gateway", false, 0), "gateway", i, true, q);
        record(gatewaySync, runGateway(plan, runDir + "/gateway-sync", true, 0), "gateway, sync log", i, true, q);
        record(gatewayAcks, runGateway(plan, runDir + "/gateway-acks", false, 0, true), "gateway, acks on", i, true, q);
        record(execReports, runGateway(execPlan, runDir + "/exec", false, 0), "exec reports", i, true, q);
        record(execReportsAcks, runGateway(execPlan, runDir + "/exec-acks", false, 0, true), "exec reports, acks on", i,
               true, q);
      }
      if (wantQuickfix) {
        record(quickfix, runQuickFIX(plan, runDir + "/quickfix", o.dictionary, 0), "QuickFIX", i, true, q);
      }
      if (!o.keep) fs::remove_all(runDir);
    }
  }

  // ---- Paced
  struct PacedSeries {
    double rate = 0;
    Series gateway, quickfix;
  };
  std::vector<PacedSeries> pacedSeries;
  if (paced) {
    for (double rate : o.rates) {
      PacedSeries ps;
      ps.rate = rate;
      const auto quotes = static_cast<size_t>(rate * o.seconds);
      FloodPlan plan(std::max<size_t>(quotes, 1), kSourceCompID, kReceiverCompID, 2);
      fmt::print("fix_bench: paced at {}/s for {} s: {} quotes per run\n", withCommas(rate), o.seconds,
                 withCommas(static_cast<double>(plan.quotes())));
      std::fflush(stdout);
      for (int i = 1; i <= o.runs; ++i) {
        const std::string runDir = fmt::format("{}/paced{}-{}", base, static_cast<long>(rate), i);
        if (wantGateway) {
          record(ps.gateway, runGateway(plan, runDir + "/gateway", false, rate),
                 fmt::format("gateway @ {}/s", withCommas(rate)), i, true, plan.quotes());
        }
        if (wantQuickfix) {
          record(ps.quickfix, runQuickFIX(plan, runDir + "/quickfix", o.dictionary, rate),
                 fmt::format("QuickFIX @ {}/s", withCommas(rate)), i, true, plan.quotes());
        }
        if (!o.keep) fs::remove_all(runDir);
      }
      pacedSeries.push_back(std::move(ps));
    }
  }

  // ---- Summary
  fmt::print("\nmedian [min .. max] over {} run(s); load average {}\n", o.runs, loadAverage());
  if (flood) {
    fmt::print("flood (cpu: process CPU time per message; for the receivers, that of their own threads only,\n");
    fmt::print("       and for the gateway also split into its tasks / the logger's writer thread)\n");
    auto rateLine = [&](std::string_view label, const Series& series, double RunResult::* cpu) {
      if (series.empty()) return;
      fmt::print("  {:<33} {}   cpu {:.2f} us/msg", label, range(series.of(&RunResult::msgsPerSec), "msg/s"),
                 series.of(cpu).median);
      if (&series != &source && &series != &floor1 && &series != &floor2 && &series != &quickfix) {
        fmt::print(" ({:.2f} tasks / {:.2f} log writer)", series.of(&RunResult::tasksCpuUs).median,
                   series.of(&RunResult::writerCpuUs).median);
      }
      fmt::print("\n");
    };
    rateLine("source -> bare socket reader", source, &RunResult::cpuTotalUs);
    rateLine("floor: seqnum save + 1 log line", floor1, &RunResult::cpuTotalUs);
    rateLine("floor: seqnum save + 2 log lines", floor2, &RunResult::cpuTotalUs);
    const std::vector<std::pair<const Series*, std::string_view>> receivers = {
        {&gateway, "gateway   throughput"},        {&quickfix, "QuickFIX  throughput"},
        {&gatewaySync, "sync log  throughput"},    {&gatewayAcks, "acks on   throughput"},
        {&execReports, "exec reports throughput"}, {&execReportsAcks, "exec reports, acks on"},
    };
    for (const auto& [series, label] : receivers) {
      if (series->empty()) continue;
      rateLine(label, *series, &RunResult::recvCpuUs);
      fmt::print("  {:<33} {}\n", "          latency p50", range(series->of(&RunResult::p50us), "us"));
      fmt::print("  {:<33} {}\n", "          latency p99", range(series->of(&RunResult::p99us), "us"));
    }
    // Acknowledged delivery against without: quotes (nothing to acknowledge;
    // the committed number saved once per read), and execution reports
    // acknowledged one by one by the consumer.
    auto ratio = [](const Series& on, const Series& off) {
      return on.of(&RunResult::msgsPerSec).median / off.of(&RunResult::msgsPerSec).median;
    };
    if (!gatewayAcks.empty() && !gateway.empty()) {
      fmt::print("  quotes, acks on / off             {:.2f}\n", ratio(gatewayAcks, gateway));
    }
    if (!execReportsAcks.empty() && !execReports.empty()) {
      fmt::print("  exec reports, acks on / off       {:.2f}\n", ratio(execReportsAcks, execReports));
    }
    const double gw = gateway.empty() ? 0 : gateway.of(&RunResult::msgsPerSec).median;
    if (!gateway.empty() && !floor1.empty()) {
      fmt::print("  gateway / floor (1 log line)      {:.2f}\n", gw / floor1.of(&RunResult::msgsPerSec).median);
      fmt::print("  gateway / floor (2 log lines)     {:.2f}\n", gw / floor2.of(&RunResult::msgsPerSec).median);
    }
    if (!gatewaySync.empty() && !quickfix.empty()) {
      fmt::print("  sync-log gateway / QuickFIX       {:.2f}\n",
                 gatewaySync.of(&RunResult::msgsPerSec).median / quickfix.of(&RunResult::msgsPerSec).median);
    }
    if (!gateway.empty() && !quickfix.empty()) {
      fmt::print("  QuickFIX / gateway receiver cpu   {:.2f}\n",
                 quickfix.of(&RunResult::recvCpuUs).median / gateway.of(&RunResult::recvCpuUs).median);
    }
  }
  if (paced) {
    fmt::print("paced: latency from the source's send stamp to the consumer holding the record, in us,\n");
    fmt::print("       first quarter second of each run left out; receiver cpu per message (its tasks alone)\n");
    for (const PacedSeries& ps : pacedSeries) {
      for (const auto* series : {&ps.gateway, &ps.quickfix}) {
        if (series->empty()) continue;
        fmt::print("  {:>7}/s {:<9} p50 {}  p99 {}  p99.9 {}   cpu {:.2f} us/msg ({:.2f})   {:.2f} msg/write\n",
                   withCommas(ps.rate), series == &ps.gateway ? "gateway" : "QuickFIX",
                   range(series->of(&RunResult::p50us), "us"), range(series->of(&RunResult::p99us), "us"),
                   range(series->of(&RunResult::p999us), "us"), series->of(&RunResult::recvCpuUs).median,
                   series->of(&RunResult::tasksCpuUs).median, series->of(&RunResult::msgsPerWrite).median);
      }
    }
  }
  if (!o.keep && o.dir.empty()) fs::remove_all(base);

  if (!o.csv.empty()) {
    ResultsFile results("fix_bench", o.command);
    auto perRun = [](const Series& s, double RunResult::* field) {
      std::vector<double> v;
      for (const RunResult& r : s.runs) v.push_back(r.*field);
      return v;
    };
    const std::pair<std::string_view, const Series*> flooded[] = {{"source", &source},
                                                                  {"floor (1 log line)", &floor1},
                                                                  {"floor (2 log lines)", &floor2},
                                                                  {"gateway", &gateway},
                                                                  {"gateway sync log", &gatewaySync},
                                                                  {"gateway acks on", &gatewayAcks},
                                                                  {"exec reports", &execReports},
                                                                  {"exec reports acks on", &execReportsAcks},
                                                                  {"QuickFIX", &quickfix}};
    for (const auto& [name, series] : flooded) {
      results.addThroughput(name, perRun(*series, &RunResult::msgsPerSec));
      if (!series->empty()) {
        const bool receiver = series != &source && series != &floor1 && series != &floor2;
        results.add("cpu", name, "median",
                    series->of(receiver ? &RunResult::recvCpuUs : &RunResult::cpuTotalUs).median);
      }
    }
    for (const PacedSeries& ps : pacedSeries) {
      for (const auto& [engine, series] : {std::pair{"gateway", &ps.gateway}, std::pair{"QuickFIX", &ps.quickfix}}) {
        std::vector<std::vector<std::pair<double, double>>> curves;
        for (const RunResult& r : series->runs) curves.push_back(r.curve);
        results.addCurve(fmt::format("{} {:.0f}/s", engine, ps.rate), medianCurve(curves));
      }
    }
    if (!results.write(o.csv)) failed = true;
  }

  const double gw = gateway.empty() ? 0 : gateway.of(&RunResult::msgsPerSec).median;
  const double qf = quickfix.empty() ? 0 : quickfix.of(&RunResult::msgsPerSec).median;
  if (flood) fmt::print("throughput ratio vs QuickFIX: {:.2f}\n", gw > 0 && qf > 0 ? gw / qf : 0.0);
  for (const PacedSeries& ps : pacedSeries) {
    const double gp99 = ps.gateway.empty() ? 0 : ps.gateway.of(&RunResult::p99us).median;
    const double qp50 = ps.quickfix.empty() ? 0 : ps.quickfix.of(&RunResult::p50us).median;
    fmt::print("paced {:.0f}/s: p99 gateway / p50 QuickFIX: {:.2f}\n", ps.rate,
               gp99 > 0 && qp50 > 0 ? gp99 / qp50 : 0.0);
  }
  std::fflush(stdout);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace fixbench

int main(int argc, char** argv) {
  fixbench::Options o;
  if (!fixbench::parseArgs(argc, argv, o)) return 2;
  o.command = fixbench::commandLine(argc, argv);
  return fixbench::run(o);
}
