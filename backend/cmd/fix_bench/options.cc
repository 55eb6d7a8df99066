/*
 * Turns the command line into an Options in a single pass, then applies the --quick preset, then
 * the numbers given explicitly, and last checks ranges and the --only name. Text, switches and
 * rates go into the Options as they are met, while counts and seconds wait in optionals until the
 * whole line has been read. A refusal prints its reason or the usage to stderr, and the Options
 * may by then be partly filled.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace fixbench {
namespace {

constexpr const char* kUsage =
    "usage: fix_bench [--quick] [--n QUOTES] [--runs R] [--floor-n M] [--rates R1,R2,...] [--seconds S]\n"
    "                 [--only source|floor|gateway|quickfix|flood|paced] [--dir DIR] [--keep]\n"
    "                 [--dictionary FILE] [--csv FILE] [--sequence-store]\n";

bool parseRates(std::string_view v, std::vector<double>& out) {
  out.clear();
  while (!v.empty()) {
    const size_t comma = v.find(',');
    // strtod needs a terminated string, which a view into the list is not. Without a comma, substr
    // up to npos takes all that is left.
    const std::string item(v.substr(0, comma));
    char* end = nullptr;
    const double r = std::strtod(item.c_str(), &end);
    // The end check refuses trailing text such as "100x", and !(r > 0) also catches NaN, which r
    // <= 0 would let through.
    if (item.empty() || end == nullptr || *end != '\0' || !(r > 0)) return false;
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

bool parseArgs(int argc, char** argv, Options& o) {
  bool quick = false;
  std::optional<size_t> quotes, floorMessages;
  std::optional<int> runs;
  std::optional<double> seconds;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Steps i past the value, so the loop does not read it as an option of its own.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--quick") {
      quick = true;
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--sequence-store") {
      o.sequenceStore = true;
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
  // Applied after the loop so that position does not matter: "--n 1000 --quick" and "--quick --n
  // 1000" both give 1,000 quotes and 2 runs.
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
  // Text without a leading number, as in "--n abc", was converted to 0 and is refused here.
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

}  // namespace fixbench
