/*
 * Reduces benchmark samples to percentile curves and medians, and collects them as comma-separated
 * rows. percentileCurve handles one run and medianCurve merges several; ResultsFile takes its
 * header when constructed, gathers rows in memory in the order they are added, and touches the
 * output path only in write.
 */
#include "bench_results.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fix/support/posix_support.h"

namespace fixbench {

std::vector<std::pair<double, double>> percentileCurve(std::vector<int64_t>& samples) {
  std::vector<std::pair<double, double>> curve;
  if (samples.empty()) return curve;
  std::sort(samples.begin(), samples.end());
  const auto n = static_cast<double>(samples.size());
  // Nearest rank, counted from 1: of 10 samples, p = 50 gives k = 5 and so index 4, and p = 0
  // takes the first. The min guards against rounding past the end.
  auto at = [&](double p) {
    const auto k = static_cast<size_t>(std::ceil(p / 100 * n));
    return static_cast<double>(samples[std::min(samples.size() - 1, k == 0 ? 0 : k - 1)]);
  };
  // Half the remaining distance every second step, while the samples still
  // tell one percentile from the next.
  for (int k = 0;; ++k) {
    const double tail = std::pow(2.0, -k / 2.0);
    // Stops once less than one sample lies beyond the percentile. Four samples give 0, 29.3, 50,
    // 64.6 and 75, then the 100 added below.
    if (tail * n < 1) break;
    const double p = 100 * (1 - tail);
    curve.emplace_back(p, at(p));
  }
  curve.emplace_back(100.0, static_cast<double>(samples.back()));
  return curve;
}

std::vector<std::pair<double, double>> medianCurve(const std::vector<std::vector<std::pair<double, double>>>& curves) {
  std::vector<std::pair<double, double>> out;
  if (curves.empty()) return out;
  size_t len = curves.front().size();
  for (const auto& c : curves) len = std::min(len, c.size());
  for (size_t i = 0; i < len; ++i) {
    std::vector<double> v;
    for (const auto& c : curves) v.push_back(c[i].second);
    std::sort(v.begin(), v.end());
    const size_t m = v.size();
    // The last point is each run's maximum, wherever its percentile lies.
    const double p = i + 1 == len ? 100.0 : curves.front()[i].first;
    // With an even number of runs, the mean of the two middle values.
    out.emplace_back(p, m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2);
  }
  return out;
}

std::string commandLine(int argc, char** argv) {
  std::string command;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i == 0) a = a.substr(a.rfind('/') == std::string_view::npos ? 0 : a.rfind('/') + 1);
    command += fmt::format("{}{}", i == 0 ? "" : " ", a);
  }
  return command;
}

ResultsFile::ResultsFile(std::string_view program, std::string_view command) {
  std::string load;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) load = buf;
    std::fclose(f);
    // Keeps the text before the third space, the three load averages: "0.10 0.20 0.30 1/234 567"
    // becomes "0.10 0.20 0.30".
    load = load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  header_ =
      fmt::format("# {} results\n# date: {:%Y-%m-%dT%H:%M:%SZ}\n# command: {}\n# machine: {} cpus, load average {}\n",
                  program, fmt::gmtime(now), command, std::thread::hardware_concurrency(), load);
}

// Nothing is quoted, so a comma in any of the texts would shift the columns.
void ResultsFile::add(std::string_view section, std::string_view series, std::string_view x, double value) {
  fmt::format_to(std::back_inserter(rows_), "{},{},{},{:.3f}\n", section, series, x, value);
}

void ResultsFile::addThroughput(std::string_view series, const std::vector<double>& perRun) {
  // front() and back() below need at least one run.
  if (perRun.empty()) return;
  std::vector<double> v = perRun;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  add("throughput", series, "median", n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  add("throughput", series, "min", v.front());
  add("throughput", series, "max", v.back());
}

void ResultsFile::addCurve(std::string_view series, const std::vector<std::pair<double, double>>& curve) {
  // "{}" prints the shortest text that reads back as the same double, so percentiles close to 100
  // stay distinct.
  for (const auto& [p, value] : curve) add("latency", series, fmt::format("{}", p), value);
}

bool ResultsFile::write(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  out << header_ << "section,series,x,value\n" << rows_;
  // Closing flushes the buffer, so a full disk may show only now; the stream is tested afterwards,
  // which also catches a failed open.
  out.close();
  if (!out) {
    fmt::print(stderr, "cannot write {}: {}\n", path, fix::errnoText(errno));
    return false;
  }
  return true;
}

}  // namespace fixbench
