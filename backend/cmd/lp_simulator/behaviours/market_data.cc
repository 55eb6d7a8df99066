// The LP's market data: each MarketDataRequest (35=V) is answered from the
// symbol table (symbol_table.h), symbol by symbol:
//   quote   a snapshot (W) of both sides and then, for 263=1, incremental
//           refreshes (X) at Settings::rate per second (the mid walking by
//           small random steps within 1% of the table's, the spread kept)
//           until an unsubscribe (263=2), a Logout or the end of the
//           connection; at most 100 subscriptions (then a reject, 281=2);
//   reject  a MarketDataRequestReject (Y) with the rule's reason and Text;
//   silent  nothing;
//   logout  a Logout with the rule's Text that ends the session (to try how
//           a client takes an LP's logout).
// A request without MDReqID gets a BusinessMessageReject (380=5); one with
// another SubscriptionRequestType, no symbol or an MDReqID already streaming
// a reject (281=4, 0, 1). The closing lines name each subscription still
// streaming with the count of its updates.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "behaviours/behaviour.h"
#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"

namespace lpsim {
namespace {

constexpr size_t kMaxSubscriptions = 100;
// SubscriptionRequestType (263) values.
constexpr std::string_view kSnapshotOnly = "0";
constexpr std::string_view kSubscribe = "1";
constexpr std::string_view kUnsubscribe = "2";
// MDEntryType (269) values.
constexpr std::string_view kBid = "0";
constexpr std::string_view kOffer = "1";
// BusinessRejectReason (380) value.
constexpr int kConditionallyRequiredFieldMissing = 5;

// Prices go out with at most five decimals and no trailing zeros.
std::string formatPrice(double v) {
  std::string s = fmt::format("{:.5f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Every value of `tag` in `msg`, in message order (fields counted only where
// they begin).
std::vector<std::string_view> allValues(std::string_view msg, std::string_view tag) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find(fix::kSOH, pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view field = msg.substr(pos, end - pos);
    if (field.size() > tag.size() && field.starts_with(tag) && field[tag.size()] == '=') {
      out.push_back(field.substr(tag.size() + 1));
    }
    pos = end + 1;
  }
  return out;
}

// One side of a snapshot: MDEntryType, MDEntryPx, MDEntrySize.
void appendSnapshotEntry(std::string& out, std::string_view side, double px, double size) {
  fix::appendField(out, fix::tag::MDEntryType, side);
  fix::appendField(out, fix::tag::MDEntryPx, formatPrice(px));
  fix::appendField(out, fix::tag::MDEntrySize, formatPrice(size));
}

// One side of an incremental refresh: a change (MDUpdateAction 1) of the
// side's price and size.
void appendIncrementalEntry(std::string& out, std::string_view side, std::string_view symbol, double px, double size) {
  fix::appendField(out, fix::tag::MDUpdateAction, "1");
  fix::appendField(out, fix::tag::MDEntryType, side);
  fix::appendField(out, fix::tag::Symbol, symbol);
  fix::appendField(out, fix::tag::MDEntryPx, formatPrice(px));
  fix::appendField(out, fix::tag::MDEntrySize, formatPrice(size));
}

struct Subscription {
  std::string mdReqID;
  std::string symbol;
  double bid = 0, ask = 0, size = 0;
  double base = 0;  // the table's mid price; the walk stays within 1% of it
  uint64_t rng = 0;
  Clock::time_point next;
  int64_t updates = 0;
};

class MarketData final : public Behaviour {
 public:
  explicit MarketData(SessionPort& session) : session_(session), settings_(session.settings()) {}

  bool answers(std::string_view msgType) const override { return msgType == fix::kMsgTypeMarketDataRequest; }

  std::string onMessage(std::string_view, const std::string& msg) override { return onMarketDataRequest(msg); }

  std::optional<Clock::time_point> nextDue() const override {
    std::optional<Clock::time_point> t;
    for (const Subscription& s : subs_) t = t ? std::min(*t, s.next) : s.next;
    return t;
  }

  // The quote stream.
  std::string runDue(Clock::time_point now) override {
    for (Subscription& s : subs_) {
      if (now < s.next) continue;
      if (!sendIncremental(s)) return session_.failure();
      s.next += periodOf();
      if (s.next < now) s.next = now + periodOf();  // fell behind: no burst
    }
    return "";
  }

  void onClose() override {
    for (const Subscription& s : subs_) {
      fix::logf("[SIM] {}: stopped quoting {} (MDReqID={}, {} updates sent)", session_.label(), s.symbol, s.mdReqID,
                s.updates);
    }
  }

 private:
  Clock::duration periodOf() const {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.rate));
  }

  // Returns why the session ends, or "".
  std::string mdReject(std::string_view mdReqID, int reason, std::string_view text) {
    std::string fields;
    fix::appendField(fields, fix::tag::MDReqID, mdReqID);
    fix::appendField(fields, fix::tag::MDReqRejReason, reason);
    if (!text.empty()) fix::appendField(fields, fix::tag::Text, text);
    return session_.sent(session_.send(fix::kMsgTypeMarketDataRequestReject, fields));
  }

  // Returns why the session ends, or "".
  std::string onMarketDataRequest(const std::string& msg) {
    const std::string& label = session_.label();
    const std::string mdReqID(fix::extractTag(msg, fix::tag::MDReqID));
    const std::string_view type = fix::extractTag(msg, fix::tag::SubscriptionRequestType);
    if (mdReqID.empty()) {
      return session_.businessReject(msg, kConditionallyRequiredFieldMissing, "MDReqID (262) missing");
    }
    if (type == kUnsubscribe) {
      std::erase_if(subs_, [&](const Subscription& s) {
        if (s.mdReqID != mdReqID) return false;
        fix::logf("[SIM] {}: stopped quoting {} (MDReqID={}, {} updates sent)", label, s.symbol, s.mdReqID, s.updates);
        return true;
      });
      return "";
    }
    // MDReqRejReason (281): 0 unknown symbol, 1 duplicate MDReqID, 2 too
    // many subscriptions (below), 4 unsupported SubscriptionRequestType.
    if (type != kSnapshotOnly && type != kSubscribe) return mdReject(mdReqID, 4, "Unsupported SubscriptionRequestType");
    const std::vector<std::string_view> symbols = allValues(msg, fix::tag::Symbol);
    if (symbols.empty()) return mdReject(mdReqID, 0, "No symbol in request");
    const bool streaming = type == kSubscribe;
    if (streaming && std::any_of(subs_.begin(), subs_.end(), [&](const auto& s) { return s.mdReqID == mdReqID; })) {
      return mdReject(mdReqID, 1, "Duplicate MDReqID");
    }
    for (std::string_view symbol : symbols) {
      const SymbolRule rule = settings_.symbols.find(symbol);
      switch (rule.kind) {
        case SymbolRule::Kind::kSilent:
          fix::logf("[SIM] {}: no answer for {} (MDReqID={})", label, symbol, mdReqID);
          break;
        case SymbolRule::Kind::kReject:
          fix::logf("[SIM] {}: rejecting {} (MDReqID={}): {}", label, symbol, mdReqID, rule.text);
          if (std::string end = mdReject(mdReqID, rule.reason, rule.text); !end.empty()) return end;
          break;
        case SymbolRule::Kind::kLogout:
          fix::logf("[SIM] {}: logging out on the request for {} (MDReqID={})", label, symbol, mdReqID);
          session_.logoutAndLinger(rule.text);
          return fmt::format("logged out on the request for {}", symbol);
        case SymbolRule::Kind::kQuote: {
          if (streaming && subs_.size() >= kMaxSubscriptions) {
            if (std::string end = mdReject(mdReqID, 2, "Too many subscriptions"); !end.empty()) return end;
            break;
          }
          fix::logf("[SIM] {}: quoting {} (MDReqID={}) {}/{}", label, symbol, mdReqID, formatPrice(rule.bid),
                    formatPrice(rule.ask));
          std::string fields;
          fix::appendField(fields, fix::tag::MDReqID, mdReqID);
          fix::appendField(fields, fix::tag::Symbol, symbol);
          fix::appendField(fields, fix::tag::NoMDEntries, 2);
          appendSnapshotEntry(fields, kBid, rule.bid, rule.size);
          appendSnapshotEntry(fields, kOffer, rule.ask, rule.size);
          if (!session_.send(fix::kMsgTypeMarketDataSnapshot, fields)) return session_.failure();
          if (streaming && settings_.rate > 0) {
            Subscription s{mdReqID,
                           std::string(symbol),
                           rule.bid,
                           rule.ask,
                           rule.size,
                           (rule.bid + rule.ask) / 2,
                           std::hash<std::string>{}(mdReqID) | 1,
                           Clock::now() + periodOf()};
            subs_.push_back(std::move(s));
          }
          break;
        }
      }
    }
    return "";
  }

  // One refresh of both sides: the mid takes a small random step, the spread
  // stays as in the table.
  bool sendIncremental(Subscription& s) {
    s.rng ^= s.rng << 13;
    s.rng ^= s.rng >> 7;
    s.rng ^= s.rng << 17;
    const double unit = static_cast<double>(s.rng % 2001) / 1000.0 - 1.0;  // -1 .. 1
    const double spread = s.ask - s.bid;
    double mid = (s.bid + s.ask) / 2 + unit * s.base * 0.0002;
    mid = std::clamp(mid, s.base * 0.99, s.base * 1.01);
    s.bid = std::max(mid - spread / 2, 0.00001);
    s.ask = s.bid + spread;
    ++s.updates;
    std::string fields;
    fix::appendField(fields, fix::tag::MDReqID, s.mdReqID);
    fix::appendField(fields, fix::tag::NoMDEntries, 2);
    appendIncrementalEntry(fields, kBid, s.symbol, s.bid, s.size);
    appendIncrementalEntry(fields, kOffer, s.symbol, s.ask, s.size);
    return session_.send(fix::kMsgTypeMarketDataIncremental, fields);
  }

  SessionPort& session_;
  const Settings& settings_;
  std::vector<Subscription> subs_;
};

}  // namespace

std::unique_ptr<Behaviour> makeMarketData(SessionPort& session) { return std::make_unique<MarketData>(session); }

}  // namespace lpsim
