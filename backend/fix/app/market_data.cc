// Market data: the MarketDataRequest sender and the handlers of snapshots,
// incremental refreshes and market-data request rejects.
//
// SubscribeMarketData runs on the application's thread. It takes mu for
// reading for the session lookup and the Status / conn reads, and goes through
// sendNumbered, which holds the session's send lock across the allocation
// (under mu for writing, where the mdSubscriptions entry is recorded) and the
// write; mu is never held during the write.
//
// The three handlers run on the reader task of the receiving session. The
// quote handlers take no lock (they read only the fixed ID and Name) and
// offer their records without waiting: a full marketData queue drops them.
// The reject handler takes mu for writing only to remove its MDReqID from
// mdSubscriptions.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/price_text.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {
namespace {

// Calls fn(field) for every piece of `msg` between SOHs, in message order
// (the piece after the last SOH, normally empty, included). Fields are a few
// bytes long: a plain loop finds their ends sooner than a library search
// call per field.
template <typename Fn>
void forEachField(std::string_view msg, Fn&& fn) {
  const char* p = msg.data();
  const char* const end = p + msg.size();
  const char* start = p;
  for (; p != end; ++p) {
    if (*p == kSOH) {
      fn(std::string_view(start, static_cast<size_t>(p - start)));
      start = p + 1;
    }
  }
  fn(std::string_view(start, static_cast<size_t>(end - start)));
}

// The value of `field` when its tag is `tag`. The tags are constants, so
// once inlined the comparison is a few loads.
inline bool fieldValue(std::string_view field, std::string_view tag, std::string_view& value) {
  if (field.size() <= tag.size() || field[tag.size()] != '=' ||
      std::memcmp(field.data(), tag.data(), tag.size()) != 0) {
    return false;
  }
  value = field.substr(tag.size() + 1);
  return true;
}

// MDEntryType (269) and MDUpdateAction (279) values.
constexpr std::string_view kEntryBid = "0";
constexpr std::string_view kEntryOffer = "1";
constexpr std::string_view kActionDelete = "2";

// The field PossDupFlag (43) "Y", without its SOH.
constexpr std::string_view kPossDupYes = "43=Y";

}  // namespace

Result<std::string> GatewayEngine::SubscribeMarketData(const std::string& sessionID, const std::string& symbol) {
  std::shared_ptr<LPSession> session = findSession(sessionID);
  if (!session) return Fail(Error::Format("session not found: {}", sessionID));

  {
    ReaderMutexLock lock(&mu);
    if (session->Status != kStatusLoggedIn) return Fail(Error::Format("session not logged in: {}", session->Status));
  }
  ConnectionPtr attempt;
  {
    ReaderMutexLock lock(&mu);
    ConnectionPtr current = session->attempt.lock();
    if (current && ownsStream(*current)) attempt = std::move(current);
  }
  if (!attempt) return Fail(Error::New("connection not available"));

  // A symbol is copied into the message as it is; an SOH in it would end the
  // Symbol field early and let the caller's text add fields of its own.
  if (symbol.find(kSOH) != std::string::npos) {
    return Fail(Error::New("invalid symbol: contains the field delimiter SOH"));
  }

  const std::string mdReqID = fmt::format("MD_{}_{}", symbol, unixNanos(std::chrono::system_clock::now()));
  // Snapshot and updates (263=1) of the full book (264=0) as incremental
  // refreshes (265=0), for bids and offers of the one symbol.
  std::string fields;
  appendField(fields, tag::MDReqID, mdReqID);
  appendField(fields, tag::SubscriptionRequestType, "1");
  appendField(fields, tag::MarketDepth, "0");
  appendField(fields, tag::MDUpdateType, "0");
  appendField(fields, tag::NoMDEntryTypes, "2");
  appendField(fields, tag::MDEntryType, kEntryBid);
  appendField(fields, tag::MDEntryType, kEntryOffer);
  appendField(fields, tag::NoRelatedSym, "1");
  appendField(fields, tag::Symbol, symbol);

  OutboundSpec spec;
  spec.msgType = kMsgTypeMarketDataRequest;
  spec.fields = fields;
  spec.store = true;
  // Runs inside sendNumbered's hold of mu for writing: the subscription is
  // recorded in the same hold that takes the message's number, unless the
  // attempt has ended meanwhile (its write then fails).
  spec.underMu = [&](int64_t) {
    mu.AssertHeld();
    if (ownsStream(*attempt)) {
      mdSubscriptions[mdReqID] = Subscription{symbol, session->ID};
    }
  };
  const SendOutcome out = sendNumbered(*attempt, spec);
  if (!out.err.ok()) return Fail(Error::Wrap(out.err, "failed to send market data request: {}"));

  logf("[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SeqNum={}", session->Name, mdReqID, symbol,
       out.seqNum);
  return mdReqID;
}

void GatewayEngine::handleMarketDataSnapshot(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  MarketData md;
  md.SessionID = session.ID;
  md.MsgSeqNum = msgSeqNum;
  md.Timestamp = std::chrono::system_clock::now();

  // One walk over the fields. Symbol and MDReqID are the values of the first
  // field with their tag, as extractTag finds them: the walk visits every
  // field start (0 and each byte after an SOH) in order. For the entries, the
  // last one of each side wins; a price or size that is not a number sets its
  // side's field to 0. PossDupFlag is set by a whole field "43=Y" followed by
  // an SOH anywhere in the message, as containsTag finds it.
  const char* const msgEnd = msg.data() + msg.size();
  std::string_view symbol, mdReqID;
  bool haveSymbol = false, haveMDReqID = false;
  std::string_view entryType;
  forEachField(msg, [&](std::string_view field) {
    std::string_view value;
    if (fieldValue(field, tag::MDEntryType, value)) {
      entryType = value;
    } else if (fieldValue(field, tag::MDEntryPx, value)) {
      double price = 0;
      scanPrice(value, price);
      if (entryType == kEntryBid) {
        md.Bid = price;
      } else if (entryType == kEntryOffer) {
        md.Ask = price;
      }
    } else if (fieldValue(field, tag::MDEntrySize, value)) {
      double size = 0;
      scanPrice(value, size);
      if (entryType == kEntryBid) {
        md.BidSize = size;
      } else if (entryType == kEntryOffer) {
        md.AskSize = size;
      }
    } else if (!haveSymbol && fieldValue(field, tag::Symbol, value)) {
      symbol = value;
      haveSymbol = true;
    } else if (!haveMDReqID && fieldValue(field, tag::MDReqID, value)) {
      mdReqID = value;
      haveMDReqID = true;
    } else if (field.size() == kPossDupYes.size() && field.data() + field.size() != msgEnd && field == kPossDupYes) {
      md.PossDupFlag = true;
    }
  });
  md.Symbol = std::string(symbol);
  md.MDReqID = std::string(mdReqID);

  // One line per quote: the format is compiled, and Fixed{x, 5} is "{:.5f}"
  // to the byte without the general formatter's cost.
  logCompiled(FMT_COMPILE("[FIX] MarketData from {}: {} Bid={} Ask={}"), session.Name, symbol, Fixed{md.Bid, 5},
              Fixed{md.Ask, 5});
  // `symbol` points into `msg`, which outlives the record moved away here.
  if (!marketData.tryPush(std::move(md))) logf("[FIX] MarketData channel full, dropping quote for {}", symbol);
}

void GatewayEngine::handleMarketDataIncremental(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  const TimePoint now = std::chrono::system_clock::now();
  // Every record of the message says whether it was sent again.
  const bool possDup = containsTag(msg, tag::PossDupFlag, "Y");

  // Carried across the entries of the message, never reset between them.
  std::string_view symbol;
  std::string_view entryType;
  std::string_view updateAction;
  double price = 0;
  double size = 0;
  uint32_t recordIndex = 0;  // the records made so far from this message

  forEachField(msg, [&](std::string_view field) {
    std::string_view value;
    if (fieldValue(field, tag::Symbol, value)) {
      symbol = value;
    } else if (fieldValue(field, tag::MDUpdateAction, value)) {
      updateAction = value;
    } else if (fieldValue(field, tag::MDEntryType, value)) {
      entryType = value;
    } else if (fieldValue(field, tag::MDEntryPx, value)) {
      scanPrice(value, price);
    } else if (fieldValue(field, tag::MDEntrySize, value)) {
      scanPrice(value, size);
      // One record per entry, made at its size field, one side only.
      if (symbol.empty() || !(price > 0) || updateAction == kActionDelete) return;
      MarketData md;
      md.Symbol = std::string(symbol);
      md.SessionID = session.ID;
      md.MsgSeqNum = msgSeqNum;
      md.PossDupFlag = possDup;
      md.Timestamp = now;
      md.RecordIndex = recordIndex++;
      if (entryType == kEntryBid) {
        md.Bid = price;
        md.BidSize = size;
      } else if (entryType == kEntryOffer) {
        md.Ask = price;
        md.AskSize = size;
      }
      // A full queue drops the quote without a log line.
      (void)marketData.tryPush(std::move(md));
    }
  });
}

void GatewayEngine::handleMarketDataReject(LPSession& session, std::string_view msg, int64_t msgSeqNum) {
  MarketDataReject rej;
  rej.MDReqID = std::string(extractTag(msg, tag::MDReqID));
  rej.Reason = std::string(extractTag(msg, tag::MDReqRejReason));
  rej.Text = std::string(extractTag(msg, tag::Text));
  rej.SessionID = session.ID;
  rej.MsgSeqNum = msgSeqNum;
  rej.PossDupFlag = containsTag(msg, tag::PossDupFlag, "Y");

  logf("[FIX] MarketDataReject from {}: MDReqID={}, Reason={}, Text={}", session.Name, rej.MDReqID, rej.Reason,
       rej.Text);
  {
    WriterMutexLock lock(&mu);
    mdSubscriptions.erase(rej.MDReqID);
  }
  // A full queue drops the reject without a log line.
  (void)mdRejects.tryPush(std::move(rej));
}

}  // namespace fix
