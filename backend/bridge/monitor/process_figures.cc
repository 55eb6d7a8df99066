/*
 * Reads the process's own figures from /proc and the system's limits, and holds the version set at
 * build time. Each source is read on its own, so a failure in one leaves its figures at 0 and does
 * not stop the others.
 */
#include "bridge/monitor/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef FIX_BRIDGE_VERSION
#define FIX_BRIDGE_VERSION "unknown"
#endif

namespace fixbridge {
namespace {

// Reads to the end of the stream and does not ask for a size first, since files in /proc usually
// report 0. A file that cannot be opened gives an empty string.
std::string readAll(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The boot time (Unix seconds) from /proc/stat's "btime" line; 0 when absent.
double bootTime() {
  std::istringstream in(readAll("/proc/stat"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  const std::string stat = readAll("/proc/self/stat");
  // The command name (in parentheses) may hold blanks: count from after it.
  const size_t close = stat.rfind(')');
  // The last parenthesis is the right one, because the name itself may contain some. Index i below
  // is field i + 3 of the file.
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is the state, field 3 of the file
    for (std::string t; in >> t;) fields.push_back(t);
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    if (fields.size() > 21 && ticks > 0) {
      // User plus system time in clock ticks: 250 and 50 ticks at 100 a second are 3 s.
      f.cpuSeconds = (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) / ticks;
      const double boot = bootTime();
      // The start is counted in ticks since boot, so without a boot time it stays 0 and is not
      // shown as a date near 1970.
      if (boot > 0) f.startTimeSeconds = boot + std::strtod(fields[19].c_str(), nullptr) / ticks;
      f.virtualBytes = std::strtoull(fields[20].c_str(), nullptr, 10);
      // Resident memory is given in pages, unlike the virtual size, which is in bytes already.
      f.residentBytes = static_cast<uint64_t>(std::strtod(fields[21].c_str(), nullptr) * page);
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The guard keeps an empty listing from wrapping the unsigned count around.
    f.openFds = n > 0 ? n - 1 : 0;  // not counting the directory's own descriptor
  }
  rlimit lim{};
  // An unlimited setting leaves the figure at 0.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) f.maxFds = lim.rlim_cur;
  return f;
}

std::string_view buildVersion() { return FIX_BRIDGE_VERSION; }

}  // namespace fixbridge
