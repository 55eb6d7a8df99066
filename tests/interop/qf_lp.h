// QfLp: a liquidity provider played by QuickFIX, the independent FIX engine
// of the interop tests.
//
// A QfLp is a QuickFIX FIX 4.4 acceptor (plain TCP, or TLS with its SSL
// acceptor) on a loopback port, with a FileStore in a scratch directory and
// the data dictionary FIX44.xml, so that every message the gateway sends is
// validated by QuickFIX itself: framing, header, required fields, fields per
// message type, formats, enumerations and repeating groups. Its application:
//  * accepts a Logon, and refuses one whose Password (554) differs from the
//    configured one when a password is configured;
//  * answers each MarketDataRequest from a table keyed by symbol: a snapshot
//    (W), a snapshot followed by an incremental refresh (X), or a
//    MarketDataRequestReject (Y); unknown symbols are rejected with reason 0;
//    a request whose MDReqID was answered before (a resend) is not answered
//    again;
//  * sends, when the test asks, TestRequests, Logouts, execution reports,
//    order cancel rejects, position reports and acks, trade capture reports
//    and acks, and business message rejects;
//  * moves its own sequence numbers when the test asks (to make the gateway
//    see a gap, or to make itself see one), and can "withhold" messages:
//    number and store them without writing them, so that only a resend
//    delivers them.
//
// Everything QuickFIX logs (incoming, outgoing, events) and every session
// callback is recorded. complaints() reads that record and lists what a test
// must never see: a session-level Reject or a BusinessMessageReject sent by
// the LP, a Logout the LP sent on its own, a sequence problem, a message
// QuickFIX refused, or a disconnect that neither side asked for.
//
// This header is shared by the C++14 translation unit that uses QuickFIX
// (whose headers need C++14) and by the tests; it names no QuickFIX type.
//
// Threads: the test's thread calls every method. QuickFIX calls the
// application and the log from its own connection threads; the recorded
// state is guarded by one mutex inside the implementation.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace interop {

// One FIX session the LP accepts.
struct LpSession {
  std::string lpCompID;       // the LP's SenderCompID: the gateway's TargetCompID
  std::string gatewayCompID;  // the gateway's SenderCompID
  std::string password;       // when not empty, a Logon must carry exactly this 554
};

struct LpOptions {
  std::string dir;             // scratch directory: settings, store
  std::string dataDictionary;  // path of FIX44.xml
  std::vector<LpSession> sessions;
  int port = 0;  // 0: a free loopback port
  // TLS: QuickFIX's SSL acceptor with this certificate and key (PEM files).
  // QuickFIX's acceptor also wants a CA file for the client-CA list it
  // announces; no client certificate is asked for.
  bool tls = false;
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  // QuickFIX's ResetOnLogon: both numbers go back to 1 at every Logon.
  bool resetOnLogon = false;
};

// How the LP answers a MarketDataRequest for one symbol.
struct MdRule {
  enum Kind { kSnapshot, kSnapshotThenIncremental, kReject };
  Kind kind = kSnapshot;
  double bid = 0, ask = 0, bidSize = 0, askSize = 0;
  // kSnapshotThenIncremental: the incremental refresh's new bid.
  double nextBid = 0, nextBidSize = 0;
  char rejectReason = '0';  // kReject: MDReqRejReason (281)
  std::string text;         // kReject: Text (58)
};

struct ExecReportFields {
  std::string orderID, clOrdID, execID, symbol;
  char execType = 'F';
  char ordStatus = '2';
  char side = '1';
  double lastQty = 0, lastPx = 0, leavesQty = 0, cumQty = 0, avgPx = 0;
  std::string text;
};

struct CancelRejectFields {
  std::string orderID, clOrdID, origClOrdID;
  char ordStatus = '0';
  int cxlRejReason = 1;
  std::string text;
};

struct PositionReportFields {
  std::string posMaintRptID, posReqID, account, symbol, clearingDate;
  int posReqResult = 0;
  double longQty = 0, shortQty = 0, settlPrice = 0;
};

struct PositionsAckFields {
  std::string posMaintRptID, posReqID, account, text;
  int totalNumPosReports = 0;
  int posReqResult = 0;
  int posReqStatus = 0;
};

struct TradeReportFields {
  std::string tradeReportID, execID, symbol, tradeDate, transactTime;  // transactTime: YYYYMMDD-HH:MM:SS.sss
  std::string orderID, clOrdID, account;
  char side = '1';
  double lastQty = 0, lastPx = 0;
};

struct TradeRequestAckFields {
  std::string tradeRequestID, text;
  int tradeRequestType = 0;
  int totNumTradeReports = 0;
  int tradeRequestResult = 0;
  int tradeRequestStatus = 0;
};

struct BusinessRejectFields {
  std::string refMsgType, refID, text;
  int reason = 0;
};

class QfLp {
 public:
  explicit QfLp(LpOptions options);
  ~QfLp();  // stops the acceptor (no Logout is sent)
  QfLp(const QfLp&) = delete;
  QfLp& operator=(const QfLp&) = delete;

  // Writes the settings and starts the acceptor. Returns an error text, or
  // "" on success. Without a port in the options, a free one is picked; when
  // another program takes it before the acceptor binds it, another one is
  // picked and the start retried. start() after stop() starts it again on
  // the same port with the same store, so the numbers continue.
  std::string start();
  void stop();
  int port() const;

  // The market-data table.
  void setMdRule(const std::string& symbol, const MdRule& rule);

  // Waits until the session with this gateway CompID is logged on / has
  // logged off (or has been disconnected) and no connection holds it any more.
  bool waitLoggedOn(const std::string& gatewayCompID, std::chrono::milliseconds timeout);
  bool waitLoggedOff(const std::string& gatewayCompID, std::chrono::milliseconds timeout);
  bool loggedOn(const std::string& gatewayCompID);

  // Commands. Each returns false when the session is unknown or the message
  // could not be handed to QuickFIX (for example: not logged on).
  bool sendTestRequest(const std::string& gatewayCompID, const std::string& testReqID);
  // The LP initiates the Logout (QuickFIX then waits for the gateway's).
  bool sendLogout(const std::string& gatewayCompID, const std::string& text);
  bool sendExecutionReport(const std::string& gatewayCompID, const ExecReportFields& config);
  bool sendOrderCancelReject(const std::string& gatewayCompID, const CancelRejectFields& config);
  bool sendPositionReport(const std::string& gatewayCompID, const PositionReportFields& config);
  bool sendRequestForPositionsAck(const std::string& gatewayCompID, const PositionsAckFields& config);
  bool sendTradeCaptureReport(const std::string& gatewayCompID, const TradeReportFields& config);
  bool sendTradeCaptureReportRequestAck(const std::string& gatewayCompID, const TradeRequestAckFields& config);
  bool sendBusinessMessageReject(const std::string& gatewayCompID, const BusinessRejectFields& config);

  // While withholding, the application messages above are numbered and
  // stored but not written: the gateway sees the gap at the next message
  // that is written and gets the withheld ones only by asking for a resend.
  void setWithholding(const std::string& gatewayCompID, bool on);

  // The LP's own numbers (QuickFIX's "next" numbers), readable and settable
  // while running or stopped.
  int nextSenderSeq(const std::string& gatewayCompID);
  int nextTargetSeq(const std::string& gatewayCompID);
  void setNextSenderSeq(const std::string& gatewayCompID, int seq);
  void setNextTargetSeq(const std::string& gatewayCompID, int seq);

  // What the LP received from / sent to the gateway (raw, SOH-delimited),
  // QuickFIX's event lines, and everything as one printable log.
  std::vector<std::string> received(const std::string& gatewayCompID);
  std::vector<std::string> sent(const std::string& gatewayCompID);
  std::vector<std::string> events(const std::string& gatewayCompID);
  std::string transcript();

  // Waits until a received message contains every one of `fields` (each a
  // "tag=value" text, matched as a whole field).
  bool waitReceived(const std::string& gatewayCompID, const std::vector<std::string>& fields,
                    std::chrono::milliseconds timeout);
  bool waitEvent(const std::string& gatewayCompID, const std::string& text, std::chrono::milliseconds timeout);

  // What the LP objected to, one line each (empty: nothing). A line that
  // contains one of the `allowed` texts is left out: trouble the test
  // provoked on purpose (for example "MsgSeqNum too high" when the test made
  // the LP lose messages).
  std::vector<std::string> complaints(const std::vector<std::string>& allowed = {});

  // Marks the next disconnect of this session as one the test asked for (a
  // Logout from the gateway is recognised by itself).
  void expectDisconnect(const std::string& gatewayCompID);

  struct Impl;

 private:
  std::string startOnce();

  std::unique_ptr<Impl> impl_;
};

// Field helpers for tests: the value of the first field with this tag ("" if
// none), and every message in `msgs` of one MsgType.
std::string fieldOf(const std::string& msg, int tag);
std::vector<std::string> ofType(const std::vector<std::string>& msgs, const std::string& msgType);

}  // namespace interop
