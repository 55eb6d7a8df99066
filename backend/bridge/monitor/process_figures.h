// The process's own figures, as Prometheus's standard process_* metrics name
// them: start time, CPU time, memory, open descriptors and their limit; and
// the build's version. Read from /proc (Linux).
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

namespace fixbridge {

struct ProcessFigures {
  double startTimeSeconds = 0;  // Unix time the process started
  double cpuSeconds = 0;        // user and system CPU time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;  // the soft limit
};

// This process's figures now; a figure that cannot be read stays 0.
ProcessFigures readProcessFigures();

// The version of this build ("0.1.0", with the commit it was configured at
// when known: "0.1.0+g1a2b3c4").
std::string_view buildVersion();

}  // namespace fixbridge
