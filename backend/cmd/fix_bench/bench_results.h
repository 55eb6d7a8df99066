// The benchmarks' results as a file for scripts (scripts/plot_bench.sh draws
// them): comma-separated values, one figure per line under the header
// "section,series,x,value", after comment lines ("# ...") naming the program,
// the date, the command and the machine.
//
//   section     "throughput": x is "median", "min" or "max" and value
//               messages a second over the runs; "cpu": x "median", value
//               microseconds of CPU a message; "latency": x a percentile
//               (0 to 100) and value microseconds; "ratio": x "median",
//               value one median over another (fix_bridge_bench: the
//               bridge's share of JetStream's ceiling, and of the gateway).
//   series      what was measured ("gateway", "QuickFIX", "gateway 10000/s",
//               ...); never holds a comma.
//
// Latency curves follow HdrHistogram's percentile distribution: percentiles
// 1 - 2^(-k/2) (0, 29.3, 50, 64.6, 75, ... 99.9 ...) as far as the samples
// reach, then 100 (the maximum).
//
// Pure functions and a plain writer; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fixbench {

// (percentile, value) points of `samples`, which is sorted in place.
std::vector<std::pair<double, double>> percentileCurve(std::vector<int64_t>& samples);
// The point-by-point median of several runs' curves (of the same samples'
// count, so of the same percentiles; the shortest bounds the result).
std::vector<std::pair<double, double>> medianCurve(const std::vector<std::vector<std::pair<double, double>>>& curves);

// The command line as typed, the program's own path cut to its name.
std::string commandLine(int argc, char** argv);

class ResultsFile {
 public:
  // `program` and its command line for the header.
  ResultsFile(std::string_view program, std::string_view command);
  void add(std::string_view section, std::string_view series, std::string_view x, double value);
  void addThroughput(std::string_view series, const std::vector<double>& perRun);
  void addCurve(std::string_view series, const std::vector<std::pair<double, double>>& curve);
  // Writes the file; false (with the reason on stderr) when it cannot.
  bool write(const std::string& path) const;

 private:
  std::string header_;
  std::string rows_;
};

}  // namespace fixbench
