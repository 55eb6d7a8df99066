/*
 * Reads per-thread CPU counters from /proc and turns the difference of two snapshots into
 * microseconds per message. Take the second snapshot while the receiver's threads still run, since
 * only threads present in it are counted.
 */
#include "receiver_cpu.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fixbench {

namespace fs = std::filesystem;

std::map<int, ThreadTime> threadCpu() {
  std::map<int, ThreadTime> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(entry.path() / "schedstat");
    ThreadTime t;
    // A thread may end between the listing and this read; it is then left out.
    if (!(in >> t.ns)) continue;
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, t.name);
    out[std::atoi(entry.path().filename().c_str())] = t;
  }
  return out;
}

void receiverCpu(RunResult& r, const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                 std::initializer_list<int> ownThreads, size_t messages, bool logWriterIsReceivers) {
  int64_t all = 0, writer = 0;
  for (const auto& [tid, t] : after) {
    if (std::find(ownThreads.begin(), ownThreads.end(), tid) != ownThreads.end()) continue;
    if (!logWriterIsReceivers && t.name == kLogWriterName) continue;
    // A thread missing from the first snapshot started in between, so its whole time counts.
    const auto it = before.find(tid);
    const int64_t ns = t.ns - (it == before.end() ? 0 : it->second.ns);
    all += ns;
    if (t.name == kLogWriterName) writer += ns;
  }
  // For example, 500,000,000 ns over 500,000 messages is 1 us each.
  const auto perMsg = [&](int64_t ns) { return static_cast<double>(ns) / 1e3 / static_cast<double>(messages); };
  r.recvCpuUs = perMsg(all);
  r.writerCpuUs = perMsg(writer);
  r.tasksCpuUs = perMsg(all - writer);
}

}  // namespace fixbench
