/*
 * Turns rule text into a map from symbol to answer and looks answers up in it. parse() cuts the
 * text into entries, takes words off each with nextWord() and checks them; finished rules wait in
 * a local list and reach rules_ only after the last entry has passed. find() and describe() only
 * read that map.
 */
#include "symbol_table.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace lpsim {
namespace {

// "\n" is absent because parse() has already cut entries there; "\r" counts as blank so that a
// CRLF line end does not stick to the last word.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first blank-separated word of `s`.
std::string_view nextWord(std::string_view& s) {
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !isBlank(s[end])) ++end;
  std::string_view word = s.substr(0, end);
  // The remainder is trimmed too, so callers can test rest.empty() for "nothing more follows".
  // With no word left the result is empty, which is how a missing word shows.
  s = trim(s.substr(end));
  return word;
}

// A symbol must be printable ASCII without "=" (it goes into a FIX field).
bool validSymbol(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // Bytes above 0x7f fail whether char is signed (negative, so below ' ') or unsigned (above
    // '~').
    if (c <= ' ' || c > '~' || c == '=') return false;
  }
  return true;
}

const char* kindName(SymbolRule::Kind k) {
  switch (k) {
    case SymbolRule::Kind::kQuote:
      return "quote";
    case SymbolRule::Kind::kReject:
      return "reject";
    case SymbolRule::Kind::kLogout:
      return "logout";
    case SymbolRule::Kind::kSilent:
      break;
  }
  return "silent";
}

}  // namespace

bool parseDecimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must use up the whole text: "2650.10x" stops at the x and fails. from_chars also
  // accepts "inf" and "nan", which isfinite turns away. `out` is written only on success.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

SymbolTable SymbolTable::Defaults() {
  SymbolTable t;
  fix::Error err = t.parse(
      "XAUUSD quote 2650.10 2650.40\n"
      "GOLD quote 2650.15 2650.45\n"
      "XAU/USD reject Unknown symbol\n",
      "built-in table");
  err.IgnoreError();  // the text above is known to parse
  return t;
}

fix::Error SymbolTable::parse(std::string_view text, std::string_view origin) {
  std::vector<std::pair<std::string, SymbolRule>> parsed;
  size_t entryNo = 0;
  // Blank and comment entries are counted too, so in "a\n\nb" the b is entry 3. The <= allows a
  // last empty entry after a trailing separator; pos then passes size() and the loop ends.
  for (size_t pos = 0; pos <= text.size();) {
    ++entryNo;
    size_t cut = text.find_first_of("\n;", pos);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view entry = text.substr(pos, cut - pos);
    pos = cut + 1;
    if (const size_t hash = entry.find('#'); hash != std::string_view::npos) entry = entry.substr(0, hash);
    entry = trim(entry);
    if (entry.empty()) continue;
    auto fail = [&](std::string_view problem) {
      return fix::Error::Format("{} entry {}: {}", origin, entryNo, problem);
    };

    std::string_view rest = entry;
    const std::string_view symbol = nextWord(rest);
    const std::string_view kind = nextWord(rest);
    if (!validSymbol(symbol)) return fail(fmt::format("invalid symbol \"{}\"", symbol));

    SymbolRule rule;
    if (kind == "quote") {
      rule.kind = SymbolRule::Kind::kQuote;
      const std::string_view bid = nextWord(rest);
      const std::string_view ask = nextWord(rest);
      const std::string_view size = nextWord(rest);
      if (!rest.empty()) return fail("too many words after quote");
      if (!parseDecimal(bid, rule.bid) || !parseDecimal(ask, rule.ask) || rule.bid <= 0 || rule.ask <= 0) {
        return fail("quote needs a positive bid and ask, e.g. \"XAUUSD quote 2650.10 2650.40\"");
      }
      if (rule.bid > rule.ask) return fail("bid above ask");
      // Without a third word rule.size keeps its default.
      if (!size.empty() && (!parseDecimal(size, rule.size) || rule.size <= 0)) {
        return fail("size must be a positive number");
      }
    } else if (kind == "reject" || kind == "logout") {
      rule.kind = kind == "reject" ? SymbolRule::Kind::kReject : SymbolRule::Kind::kLogout;
      // Works on a copy, so text that does not begin with "reason=" stays whole in `rest`. For
      // "reason=3 Not entitled", code is "3" and `rest` becomes "Not entitled".
      std::string_view first = rest;
      const std::string_view word = nextWord(first);
      if (rule.kind == SymbolRule::Kind::kReject && word.starts_with("reason=")) {
        const std::string_view code = word.substr(7);
        auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), rule.reason);
        if (code.empty() || ec != std::errc() || ptr != code.data() + code.size() || rule.reason < 0) {
          return fail("reason must be a whole number, e.g. reason=0");
        }
        rest = first;
      }
      // A control character such as SOH (0x01) would end the FIX field early. The unsigned cast
      // lets bytes from 0x80 up, such as UTF-8 text, pass.
      for (char c : rest) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("text holds a control character");
      }
      rule.text = std::string(rest);
    } else if (kind == "silent") {
      rule.kind = SymbolRule::Kind::kSilent;
      if (!rest.empty()) return fail("nothing may follow silent");
    } else {
      return fail(fmt::format("unknown answer \"{}\" (quote, reject, silent or logout)", kind));
    }
    parsed.emplace_back(std::string(symbol), std::move(rule));
  }
  // Applied in text order, so the last of several rules for one symbol wins.
  for (auto& [symbol, rule] : parsed) rules_.insert_or_assign(symbol, std::move(rule));
  return fix::Error();
}

SymbolRule SymbolTable::find(std::string_view symbol) const {
  if (auto it = rules_.find(symbol); it != rules_.end()) return it->second;
  if (auto it = rules_.find(std::string_view("*")); it != rules_.end()) return it->second;
  // A default-built rule has kind kSilent.
  return SymbolRule{};
}

std::vector<std::string> SymbolTable::describe() const {
  std::vector<std::string> out;
  for (const auto& [symbol, rule] : rules_) {
    std::string line = fmt::format("{} {}", symbol, kindName(rule.kind));
    if (rule.kind == SymbolRule::Kind::kQuote) line += fmt::format(" {} {} (size {})", rule.bid, rule.ask, rule.size);
    if (rule.kind == SymbolRule::Kind::kReject) line += fmt::format(" reason={}", rule.reason);
    if (!rule.text.empty()) line += fmt::format(" \"{}\"", rule.text);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace lpsim
