// Test support: FIX text written with "|" standing for the SOH delimiter.
//
//   soh("35=0|34=2|") == "35=0\00134=2\001"
//
// Header only, so that benchmarks use it without the test library.
#pragma once

#include <string>
#include <string_view>

#include "fix/codec/codec.h"

namespace fix::testing {

inline std::string soh(std::string_view pipe) {
  std::string out(pipe);
  for (char& c : out) {
    if (c == '|') c = kSOH;
  }
  return out;
}

}  // namespace fix::testing
