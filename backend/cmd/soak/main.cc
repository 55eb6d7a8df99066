// fix_soak: pushes a million quotes through one logged-on session and reports
// what that costs in memory and threads.
//
// A loopback acceptor (the test support's FixAcceptor) logs the session on and
// then floods MarketDataSnapshotFullRefresh messages as fast as the gateway
// reads them; a consumer thread drains GetMarketData(). Every gateway log line
// is formatted and written as in production, but to /dev/null; the lines that
// report dropped quotes or faults are counted. The store directory is a fresh
// temporary one. Production timings throughout.
//
// Reported: the process's peak resident memory (VmHWM) and resident memory
// (VmRSS) before, during and after, the thread count before, while logged on
// and after the Disconnect, the gateway's running tasks, throughput, and how
// many quotes the application received or the full queue dropped.
//
// Heartbeats-only mode (FIX_SOAK_HEARTBEATS=N): instead of quotes, the
// acceptor sends N TestRequests, each answered by a Heartbeat, the traffic of
// a long quiet session compressed; the acceptor discards what it reads. It
// reports resident memory as the heartbeats go out, the entries of the
// session's in-memory resend store and the size of its journal: a session
// that sends only session-level messages must keep none of them in memory.
//
// Environment: FIX_SOAK_QUOTES overrides the number of quotes (default
// 1000000); FIX_SOAK_HEARTBEATS selects the heartbeats-only mode. Exit status
// 1 when quotes went missing, a fault was logged while the quotes flowed, a
// heartbeat was kept in the resend store, or a thread outlived the session.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "VmHWM:     12345 kB" -> 12345.
long statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// Writes every record to /dev/null, as the logger would to standard error,
// and counts the ones that matter here.
class CountingSink : public fix::LogSink {
 public:
  CountingSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~CountingSink() override { ::close(fd_); }
  void write(std::string_view record) override {
    [[maybe_unused]] ssize_t n = ::write(fd_, record.data(), record.size());
    lines_.fetch_add(1, std::memory_order_relaxed);
    if (record.find("channel full") != std::string_view::npos) dropped_.fetch_add(1, std::memory_order_relaxed);
    if (record.find("error") != std::string_view::npos || record.find("failed") != std::string_view::npos) {
      faults_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  long lines() const { return lines_.load(); }
  long dropped() const { return dropped_.load(); }
  long faults() const { return faults_.load(); }

 private:
  const int fd_;
  std::atomic<long> lines_{0}, dropped_{0}, faults_{0};
};

void report(std::string_view when) {
  std::printf("  %-28s VmRSS %7ld KiB   VmHWM %7ld KiB   threads %d\n", std::string(when).c_str(), statusKiB("VmRSS:"),
              statusKiB("VmHWM:"), threadCount());
}

long envCount(const char* key, long fallback) {
  const char* v = std::getenv(key);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The heartbeats-only run on a logged-on session; returns the exit status.
int heartbeatsOnly(fix::GatewayEngine& gw, fix::testing::FixPeer& peer, long heartbeats) {
  std::shared_ptr<fix::LPSession> session = gw.findSession("YOFX2");
  // The acceptor's own reader would keep every Heartbeat it frames; this one
  // reads and drops them.
  peer.stopReading();
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    while (!stop.load(std::memory_order_relaxed)) {
      peer.stream().setReadDeadline(fix::deadlineIn(100ms));
      fix::Result<size_t> n = peer.stream().read(buf);
      if (!n && !n.error().isTimeout()) break;
    }
  });

  const int64_t firstOut = session->OutSeqNum.load();
  std::printf("  resend store before: %zu entries\n", session->msgStore.size());
  peer.stream().setWriteDeadline(fix::kNoDeadline);
  const auto started = Clock::now();
  constexpr int kBatch = 256;
  std::string batch;
  long nextReport = heartbeats / 4;
  int rc = 0;
  for (long i = 0; i < heartbeats;) {
    batch.clear();
    for (int k = 0; k < kBatch && i < heartbeats; ++k, ++i) {
      std::string fields;
      fix::appendField(fields, fix::tag::TestReqID, fmt::format("T{}", i));
      batch += peer.build(fix::kMsgTypeTestRequest, fields);
    }
    if (fix::Error err = peer.stream().write(batch); !err.ok()) {
      std::fprintf(stderr, "fix_soak: TestRequest write failed: %s\n", std::string(err.message()).c_str());
      rc = 1;
      break;
    }
    if (i >= nextReport) {
      fix::testing::waitUntil([&] { return session->OutSeqNum.load() >= firstOut + i; }, 60s);
      report(fmt::format("after {} heartbeats", i));
      nextReport += heartbeats / 4;
    }
  }
  const bool allAnswered =
      fix::testing::waitUntil([&] { return session->OutSeqNum.load() >= firstOut + heartbeats; }, 300s);
  const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  stop.store(true);
  drain.join();

  struct stat st{};
  const long journalBytes =
      ::stat(session->msgStore.journalPath().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
  const size_t kept = session->msgStore.size();
  std::printf("\n  heartbeats answered %s (%ld) in %.1f s; resend store after: %zu entries; journal %ld bytes\n",
              allAnswered ? "all" : "NOT all", session->OutSeqNum.load() - firstOut, elapsed, kept, journalBytes);
  if (!allAnswered || kept != 0) rc = 1;
  return rc;
}

}  // namespace

int main() {
  const long quotes = envCount("FIX_SOAK_QUOTES", 1'000'000L);
  const long heartbeats = envCount("FIX_SOAK_HEARTBEATS", 0);

  if (heartbeats > 0) {
    std::printf("fix_soak: %ld heartbeats (answers to TestRequests) and nothing else through one session\n",
                heartbeats);
  } else {
    std::printf("fix_soak: %ld quotes through one session\n", quotes);
  }
  const int threadsBefore = threadCount();
  report("before");

  CountingSink sink;
  fix::setLogSink(&sink);

  int rc = 0;
  {
    fix::testing::TempDir store;
    fix::testing::FixAcceptor acceptor;
    auto gw = fix::testing::makeGateway(store.path(), {fix::testing::sessionFor(acceptor)}, fix::Timings{});
    if (!gw->Connect("YOFX2").ok()) return 1;
    std::shared_ptr<fix::testing::FixPeer> peer = acceptor.waitForPeer(10s);
    if (!peer || !fix::testing::waitUntil(
                     [&] { return gw->GetDetailedStatus().at("YOFX2").Status == fix::kStatusLoggedIn; }, 10s)) {
      std::fprintf(stderr, "fix_soak: the session did not log on\n");
      return 1;
    }
    const int threadsLoggedOn = threadCount();
    report("logged on");

    if (heartbeats > 0) {
      rc = heartbeatsOnly(*gw, *peer, heartbeats);
      if (!gw->Disconnect("YOFX2").ok()) rc = 1;
      fix::testing::waitUntil([&] { return gw->runningTasks() == 0; }, 60s);
      std::printf("  threads: before %d, logged on %d; gateway tasks left after Disconnect %zu\n", threadsBefore,
                  threadsLoggedOn, gw->runningTasks());
      if (gw->runningTasks() != 0) rc = 1;
    } else {
      std::atomic<long> received{0};
      std::atomic<bool> stop{false};
      std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (gw->GetMarketData().popFor(50ms)) received.fetch_add(1, std::memory_order_relaxed);
        }
        while (gw->GetMarketData().tryPop()) received.fetch_add(1, std::memory_order_relaxed);
      });

      // The flood: batches of quotes, each batch in one write that waits as
      // long as the gateway needs to read it.
      peer->stream().setWriteDeadline(fix::kNoDeadline);
      const int64_t firstSeq = peer->nextSeqNum();
      const auto started = Clock::now();
      constexpr int kBatch = 256;
      std::string batch;
      long nextReport = quotes / 4;
      for (long i = 0; i < quotes;) {
        batch.clear();
        for (int k = 0; k < kBatch && i < quotes; ++k, ++i) {
          const double bid = 2650.0 + static_cast<double>(i % 1000) / 100.0;
          std::string fields;
          fix::appendField(fields, fix::tag::MDReqID, "MD_XAUUSD");
          fix::appendField(fields, fix::tag::Symbol, "XAUUSD");
          fix::appendField(fields, fix::tag::NoMDEntries, 2);
          fix::appendField(fields, fix::tag::MDEntryType, "0");  // bid
          fix::appendField(fields, fix::tag::MDEntryPx, fmt::format("{:.2f}", bid));
          fix::appendField(fields, fix::tag::MDEntrySize, 100);
          fix::appendField(fields, fix::tag::MDEntryType, "1");  // offer
          fix::appendField(fields, fix::tag::MDEntryPx, fmt::format("{:.2f}", bid + 0.3));
          fix::appendField(fields, fix::tag::MDEntrySize, 100);
          batch += peer->build(fix::kMsgTypeMarketDataSnapshot, fields);
        }
        if (fix::Error err = peer->stream().write(batch); !err.ok()) {
          std::fprintf(stderr, "fix_soak: flood write failed: %s\n", std::string(err.message()).c_str());
          rc = 1;
          break;
        }
        if (i >= nextReport) {
          report(fmt::format("after {} quotes sent", i));
          nextReport += quotes / 4;
        }
      }
      const int64_t lastSeq = firstSeq + quotes - 1;
      const bool allRead =
          fix::testing::waitUntil([&] { return gw->findSession("YOFX2")->InSeqNum.load() >= lastSeq; }, 300s);
      const auto elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      stop.store(true);
      consumer.join();
      report("all quotes handled");
      // Counted before the Disconnect, whose close the reader reports as a read
      // error on purpose.
      const long faults = sink.faults();

      if (!gw->Disconnect("YOFX2").ok()) rc = 1;
      fix::testing::waitUntil([&] { return gw->runningTasks() == 0; }, 60s);
      const size_t tasksLeft = gw->runningTasks();
      peer.reset();
      gw.reset();  // joins what is left, closes the store files

      std::printf("\n  quotes sent %ld, handled %s in %.1f s (%.0f quotes/s)\n", quotes, allRead ? "all" : "NOT all",
                  elapsed, static_cast<double>(quotes) / elapsed);
      std::printf("  received by the application %ld, dropped on a full queue %ld, log lines %ld, faults logged %ld\n",
                  received.load(), sink.dropped(), sink.lines(), faults);
      std::printf("  threads: before %d, logged on %d; gateway tasks left after Disconnect %zu\n", threadsBefore,
                  threadsLoggedOn, tasksLeft);
      if (!allRead || received.load() + sink.dropped() != quotes || faults != 0 || tasksLeft != 0) rc = 1;
    }
  }
  fix::setLogSink(nullptr);
  report("after (gateway gone)");
  std::printf("  threads after: %d (before: %d)\n", threadCount(), threadsBefore);
  if (threadCount() != threadsBefore) rc = 1;
  return rc;
}
