// The LP simulator's symbol table: how it answers a MarketDataRequest for
// each symbol.
//
// A table is text, one rule per line (or per ";"-separated entry, handy in an
// environment variable); "#" starts a comment, blank entries are skipped:
//
//   XAUUSD   quote 2650.10 2650.40          # snapshot, then streamed updates
//   XAUUSD.a quote 2650.10 2650.40 250000   # optional size (default 1000000)
//   XAU/USD  reject Unknown symbol          # MarketDataRequestReject, 58=<text>
//   GLD      reject reason=3 Not entitled   # 281=3 instead of the default 0
//   GLD      reject                         # no Text at all
//   XAU      silent                         # no answer
//   GOLD.x   logout Maintenance window      # the session is logged out
//   *        silent                         # rule for symbols not listed
//
// Symbols are matched byte for byte; a symbol not listed and without a "*"
// rule gets no answer. A later rule for the same symbol replaces the earlier
// one, so the environment can override entries of a file.
//
// Thread safety: a table is built once at start-up and only read afterwards;
// concurrent reads are safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fix/error.h"

namespace lpsim {

struct SymbolRule {
  enum class Kind { kQuote, kReject, kSilent, kLogout };
  Kind kind = Kind::kSilent;
  // kQuote: the snapshot's prices and the size of both sides.
  double bid = 0;
  double ask = 0;
  double size = 1'000'000;
  // kReject: MDReqRejReason (281) and Text (58; absent when empty).
  // kLogout: the Logout's Text (58; absent when empty).
  int reason = 0;
  std::string text;
};

class SymbolTable {
 public:
  // Two gold spellings quoted, one rejected, everything else silent.
  static SymbolTable Defaults();

  // Adds the rules of `text`, replacing rules for the same symbols. On a
  // malformed entry nothing of `text` is applied and the error reads
  // "<origin> entry <n>: <problem>" (entries are counted across lines and
  // ";" separators).
  fix::Error parse(std::string_view text, std::string_view origin);

  // The rule for `symbol`: its own, else the "*" rule, else silent.
  SymbolRule find(std::string_view symbol) const;

  size_t size() const { return rules_.size(); }
  // One line per rule, sorted by symbol, for the start-up log.
  std::vector<std::string> describe() const;

 private:
  std::map<std::string, SymbolRule, std::less<>> rules_;
};

// Parses a whole decimal number or a decimal fraction ("2650.10", "1e6"),
// nothing else; used for prices, sizes and rates.
bool parseDecimal(std::string_view s, double& out);

}  // namespace lpsim
