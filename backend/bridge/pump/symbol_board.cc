/*
 * Keeps a bounded table of the latest state per session and symbol, filled by subscriptions,
 * quotes and rejects and copied out whole for display. The writers take the lock and go through
 * entry(), which finds or creates the row or refuses when the table is full. subscribed() also
 * records which symbol a request ID belongs to, and reject() uses that to find the row.
 */
#include "bridge/pump/symbol_board.h"

#include <chrono>

namespace fixbridge {
namespace {

std::string cut(std::string text) {
  if (text.size() > SymbolBoard::kMaxText) text.resize(SymbolBoard::kMaxText);
  return text;
}

}  // namespace

// The caller holds mu_ and must use the pointer under that same lock. Null comes back only for a
// new pair once kMaxSymbols rows exist; known pairs keep updating. The key holds the full symbol
// and only the displayed copy is cut.
SymbolState* SymbolBoard::entry(const std::string& session, const std::string& symbol) {
  const auto key = std::make_pair(session, symbol);
  auto it = symbols_.find(key);
  if (it != symbols_.end()) return &it->second;
  if (symbols_.size() >= kMaxSymbols) return nullptr;
  SymbolState& s = symbols_[key];
  s.session = session;
  s.symbol = cut(symbol);
  return &s;
}

void SymbolBoard::subscribed(const std::string& session, const std::string& symbol, const std::string& mdReqID) {
  fix::MutexLock lock(&mu_);
  SymbolState* s = entry(session, symbol);
  if (s == nullptr) return;
  s->mdReqID = cut(mdReqID);
  s->subscribeError.clear();
  // Keyed by the uncut ID, since reject() looks it up as received. Several requests may point to
  // one symbol, hence the larger bound of 4 * 256 = 1024; beyond it no more are noted.
  if (byRequest_.size() < 4 * kMaxSymbols) byRequest_[{session, mdReqID}] = symbol;
}

void SymbolBoard::notSubscribed(const std::string& session, const std::string& symbol, const std::string& why) {
  fix::MutexLock lock(&mu_);
  if (SymbolState* s = entry(session, symbol)) s->subscribeError = cut(why);
}

void SymbolBoard::quote(const fix::MarketData& r) {
  fix::MutexLock lock(&mu_);
  SymbolState* s = entry(r.SessionID, r.Symbol);
  if (s == nullptr) return;
  ++s->quotes;
  // A refresh's record carries one side; a snapshot's both.
  if (r.Bid > 0) s->bid = r.Bid;
  // A side that is absent or zero leaves the last known price in place.
  if (r.Ask > 0) s->ask = r.Ask;
  s->lastQuote = fix::isZero(r.Timestamp) ? std::chrono::system_clock::now() : r.Timestamp;
}

void SymbolBoard::reject(const fix::MarketDataReject& r) {
  fix::MutexLock lock(&mu_);
  const auto named = byRequest_.find({r.SessionID, r.MDReqID});
  // A reject of a request the board does not know shows under its MDReqID.
  SymbolState* s = entry(r.SessionID, named != byRequest_.end() ? named->second : "MDReqID " + r.MDReqID);
  if (s == nullptr) return;
  // Reason "8" with text "unknown" gives "8: unknown", reason "8" alone gives "reason 8", and
  // without a reason the text stands alone.
  s->rejectText = cut(r.Reason.empty() ? r.Text : r.Text.empty() ? "reason " + r.Reason : r.Reason + ": " + r.Text);
  s->lastReject = std::chrono::system_clock::now();
}

std::vector<SymbolState> SymbolBoard::snapshot() const {
  fix::MutexLock lock(&mu_);
  std::vector<SymbolState> out;
  out.reserve(symbols_.size());
  for (const auto& [key, s] : symbols_) out.push_back(s);
  return out;
}

}  // namespace fixbridge
