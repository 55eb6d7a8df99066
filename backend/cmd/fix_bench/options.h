// fix_bench's command line: the options and their parsing.
//
// fix_bench [--quick] [--n QUOTES] [--runs R] [--floor-n M] [--rates R1,R2,...]
//           [--seconds S] [--only source|floor|gateway|quickfix|flood|paced]
//           [--dir DIR] [--keep] [--dictionary FILE] [--csv FILE]
//           [--sequence-store]
// --quick: 50,000 quotes, 2 runs, 50,000 floor messages, 1 s per rate;
// values given beside it win. Counts, runs and seconds must be positive.
// --sequence-store: every gateway run keeps its numbers in an in-memory
// SequenceStore as well (fix/sequence_store.h) that takes each write at once:
// the cost of the gateway's own side of a supplied store.
//
// Pure functions; one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fixbench {

struct Options {
  size_t quotes = 500'000;
  int runs = 5;
  size_t floorMessages = 300'000;
  std::vector<double> rates = {10'000, 50'000};
  double seconds = 3;
  std::string only;  // empty: everything
  std::string dir;
  bool keep = false;
  std::string dictionary = FIX_BENCH_DICTIONARY;
  std::string csv;  // results file, when wanted
  bool sequenceStore = false;
  std::string command;  // as typed, for the results file
};

// False (with the reason or the usage on stderr) when the command line is
// not one fix_bench takes.
bool parseArgs(int argc, char** argv, Options& o);

}  // namespace fixbench
