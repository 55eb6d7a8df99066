// Cost of one log call on the calling thread.
//
//   BM_Log_ReceivedLine/queued   a "[FIX] Received from" line of a quote
//                                (about 250 bytes), handed to the queue; the
//                                writer thread writes the batches meanwhile
//   BM_Log_ReceivedLine/sync     the same line written before the call
//                                returns (FIX_LOG_SYNC=true)
//   BM_Log_QuoteLine/queued|sync the "[FIX] MarketData from" line, with its
//                                two prices formatted with five decimals
//
// The lines go to a file in a temporary directory under FIX_BENCH_DIR
// (default: the working directory). Run with --benchmark_threads or
// ->Threads() variants to see several threads logging at once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "fix/logger.h"

namespace fix {
namespace {

// A quote as the reader logs it, SOH shown as "|".
constexpr std::string_view kQuote =
    "8=FIX.4.4|9=157|35=W|49=FLOOD|56=GW|34=123456|52=20261201-10:11:12.123456|262=1764583872123456|"
    "55=EURUSD|268=2|269=0|270=1.10123|271=1000000|269=1|270=1.10143|271=1500000|10=123|";

class LogFile {
 public:
  LogFile() {
    const char* base = std::getenv("FIX_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : ".") + "/logger_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    fd_ = ::open((dir_ + "/bench.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    previous_ = setLogFd(fd_);
  }
  ~LogFile() {
    setLogFd(previous_);
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  int fd_ = -1;
  int previous_ = -1;
};

void BM_Log_ReceivedLine(benchmark::State& state) {
  static LogFile* file = nullptr;
  if (state.thread_index() == 0) {
    file = new LogFile;
    setLogSync(state.range(0) != 0);
  }
  for (auto _ : state) logf("[FIX] Received from {}: {}", "YOFX2", kQuote);
  if (state.thread_index() == 0) {
    flushLog();
    setLogSync(false);
    delete file;
  }
  state.SetLabel(state.range(0) != 0 ? "sync" : "queued");
}
BENCHMARK(BM_Log_ReceivedLine)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Log_ReceivedLine)->Arg(0)->Threads(2)->UseRealTime();

void BM_Log_QuoteLine(benchmark::State& state) {
  static LogFile* file = nullptr;
  if (state.thread_index() == 0) {
    file = new LogFile;
    setLogSync(state.range(0) != 0);
  }
  double bid = 1.10123;
  for (auto _ : state) {
    logf("[FIX] MarketData from {}: {} Bid={:.5f} Ask={:.5f}", "YOFX2", "EURUSD", bid, bid + 0.0002);
    bid += 1e-9;
  }
  if (state.thread_index() == 0) {
    flushLog();
    setLogSync(false);
    delete file;
  }
  state.SetLabel(state.range(0) != 0 ? "sync" : "queued");
}
BENCHMARK(BM_Log_QuoteLine)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace fix
