// fix_bench's floor run: one sequence-number save and one or two log lines a
// message (runs.h).
#include "runs.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "fix/logger.h"
#include "fix/store/seqnum_file.h"
#include "fix/support/posix_support.h"
#include "receiver_cpu.h"

namespace fixbench {

namespace fs = std::filesystem;

// Times the loop on the caller's thread with the process-wide log descriptor pointed at this run's
// own file, and puts the former descriptor back before returning.
RunResult runFloor(size_t messages, const std::string& dir, const std::string& printable, bool bothLines) {
  RunResult r;
  fs::create_directories(dir);
  const int logFd = openLog(dir + "/floor.log");
  if (logFd < 0) {
    r.error = fmt::format("open floor log: {}", fix::errnoText(errno));
    return r;
  }
  fix::SeqNumFile file(dir + "/FLOOR.seqnums");
  std::atomic<int64_t> out{1};
  std::atomic<int64_t> in{1};
  const int prevFd = fix::setLogFd(logFd);
  const CpuMeter cpu;
  const Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < messages; ++i) {
    // The stored number moves with every message, 2 for the first and 3 for the second, so
    // successive saves carry different values.
    in.store(static_cast<int64_t>(i) + 2);
    file.save(out, in).IgnoreError();
    fix::logf("[FIX] Received from {}: {}", kSessionID, printable);
    if (bothLines) {
      // The bid creeps up so slowly that 10,000 messages add 0.00001, one step of the last printed
      // digit.
      fix::logf("[FIX] MarketData from {}: {} Bid={:.5f} Ask={:.5f}", kSessionID, kFloodSymbol, 1.10000 + i * 1e-9,
                1.10020);
    }
  }
  fix::flushLog();  // the lines are written, not only queued, within the time
  const Clock::time_point t1 = Clock::now();
  // The logger must be pointed away from this file before the descriptor is closed.
  fix::setLogFd(prevFd);
  ::close(logFd);
  r.ok = true;
  r.msgsPerSec = static_cast<double>(messages) / secondsSince(t0, t1);
  cpu.finish(r, messages);
  return r;
}

}  // namespace fixbench
