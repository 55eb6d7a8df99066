// Where a run's CPU time went: per thread (ThreadTime snapshots of
// /proc/self/task, receiverCpu() for the receiver's own threads) and for the
// whole process (CpuMeter).
//
// Threads: any; the snapshots read the kernel's counters of every thread.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "runs.h"

namespace fixbench {

// The logger's writer thread names itself so.
inline constexpr std::string_view kLogWriterName = "fix-log";

struct ThreadTime {
  int64_t ns = 0;  // time on CPU
  std::string name;
};

// CPU time of every thread of the process, by thread id, from
// /proc/self/task/*/schedstat (time on CPU, nanoseconds) and comm.
std::map<int, ThreadTime> threadCpu();

// The CPU time the receiver's threads (the gateway's tasks and its logger's
// writer, QuickFIX's threads) spent between the two snapshots: every thread
// but the benchmark's own (main, consumer, source).
// The logger's writer thread outlives a gateway run: in a QuickFIX run it is
// left out (`logWriterIsReceivers` false).
void receiverCpu(RunResult& r, const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after,
                 std::initializer_list<int> ownThreads, size_t messages, bool logWriterIsReceivers);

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

}  // namespace fixbench
