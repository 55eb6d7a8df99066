// The reader task and the dispatcher.
//
// readMessages() is the one reader of an attempt's stream once its Logon has
// been accepted. Its framer already holds the bytes that followed the Logon
// answer; it reads chunks of up to 8192 bytes straight into the framer and
// hands each complete message to processMessage(), one at a time, in arrival
// order. The framer searches only the bytes that arrived since its last
// "not yet", and holds at most Connection::kMaxCarryOver bytes of an
// unfinished message: past that the session ends.
//
// The task ends silently when, at the top of a pass, the session is no longer
// logged in on its attempt's stream (or a newer attempt has replaced it), or
// when the gateway shuts down (Shutdown closes the stream; no Logout). A read
// that merely timed out loops; any other read error is logged and ends the
// attempt (endAttempt), unless a newer attempt has replaced it meanwhile.
// Messages of one read are all dispatched, also after an inbound Logout in
// that read, but none once a newer attempt has taken over the session's
// inbound numbers, and (with acknowledged delivery) none after a message
// whose number is too low without PossDupFlag, which ends the attempt with a
// Logout instead of being handled.
//
// With acknowledged delivery, each message accepted by the sequence check is
// marked processed in the session's commit tracker once its handler has
// returned (its durable records are counted as they are queued), and the
// committed number is saved once per batch of messages read together, not
// per message.
//
// Locks: mu for reading around the status test, for writing around the
// LastHeartbeat update; the session's inboundMu around each message's
// sequence step; never one of them while reading, while a handler runs or
// while calling endAttempt(). A handler that waits for room in a full queue
// holds up this session's reading until a record is taken or the gateway
// shuts down.
#include <array>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/session/engine.h"

namespace fix {
namespace {

constexpr size_t kReadChunk = 8192;

}  // namespace

void GatewayEngine::readMessages(const ConnectionPtr& attempt) {
  LPSession& session = attempt->session();
  testPoint(TestPoint::kReaderStarted, *attempt);
  const StreamPtr& conn = attempt->stream();
  Framer& framer = attempt->framer();
  bool first = true;

  for (;;) {
    if (attempt->shuttingDown()) return;
    {
      ReaderMutexLock lock(&mu);
      if (!ownsStream(*attempt) || session.Status != kStatusLoggedIn) return;
    }

    if (first) {
      // The bytes that followed the Logon answer come first, as if read.
      first = false;
    } else {
      testPoint(TestPoint::kReaderReading, *attempt);
      conn->setReadDeadline(deadlineIn(timings().readDeadline));
      Result<size_t> n = conn->read(framer.prepare(kReadChunk));
      if (!n) {
        if (n.error().isTimeout()) continue;
        if (attempt->shuttingDown()) return;
        testPoint(TestPoint::kReaderReadFailed, *attempt);
        {
          // A newer attempt owns the session now: nothing here is left to
          // tear down, and nothing to report about a stream already closed.
          // (Taking mu also waits for a Disconnect that closed the stream to
          // finish, so its lines come first.)
          ReaderMutexLock lock(&mu);
          if (!isCurrent(*attempt)) return;
        }
        logf("[FIX] Read error for {}: {}", session.Name, n.error());
        if (!attempt->endRequested()) countEnd(*attempt, DisconnectCause::kReadError);
        endAttempt(*attempt);
        return;
      }
      framer.commit(*n);
      session.counters.noteReceived(std::chrono::system_clock::now());
      if (supervision_.liveness) attempt->noteReceived();
    }

    bool refused = false;
    while (std::optional<std::string_view> msg = framer.next()) {
      // A handler may have been waiting on a full queue when the gateway
      // shut down, or when a newer attempt took the session over.
      if (attempt->shuttingDown() || attempt->superseded()) break;
      // A message the session refused ended the attempt: nothing after it
      // is handled.
      if (!processMessage(attempt, *msg)) {
        refused = true;
        break;
      }
    }
    if (acknowledgedDelivery_) saveCommitted(session);
    if (refused || attempt->shuttingDown() || attempt->superseded()) return;
    if (framer.overflowed()) {
      logf("[FIX] Incomplete message from {} exceeds {} bytes, disconnecting", session.Name, framer.maxCarryOver());
      countEnd(*attempt, DisconnectCause::kOversizedMessage);
      endAttempt(*attempt);
      return;
    }
  }
}

// ---- Dispatch -----------------------------------------------------------

namespace {

// What a handler of the dispatch table gets: the attempt whose reader read
// the message, and the message.
struct Inbound {
  GatewayEngine& gw;
  const Connection& attempt;
  LPSession& session;
  std::string_view msg;
  int64_t msgSeqNum;  // as the sequence step read it; 0 when it has none
};

using Action = void (*)(const Inbound&);

struct Route {
  std::string_view msgType;
  Action act;
};

void onHeartbeat(const Inbound& in) {
  {
    WriterMutexLock lock(&in.gw.mu);
    if (in.gw.isCurrent(in.attempt)) in.session.LastHeartbeat = std::chrono::system_clock::now();
  }
  logf("[FIX] Received Heartbeat from {}", in.session.Name);
}

void onTestRequest(const Inbound& in) {
  const std::string_view testReqID = extractTag(in.msg, tag::TestReqID);
  logf("[FIX] Received TestRequest from {}: TestReqID={}", in.session.Name, testReqID);
  in.gw.sendHeartbeat(in.attempt, testReqID).IgnoreError();
}

void onReject(const Inbound& in) {
  logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", in.session.Name, extractTag(in.msg, tag::RefSeqNum),
       extractTag(in.msg, tag::Text));
}

void onLogout(const Inbound& in) {
  logf("[FIX] Received Logout from {}: {}", in.session.Name, extractTag(in.msg, tag::Text));
  GatewayEngine::countEnd(in.attempt, DisconnectCause::kCounterpartyLogout);
  in.gw.endAttempt(in.attempt);
}

void onBusinessReject(const Inbound& in) {
  logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", in.session.Name,
       extractTag(in.msg, tag::RefMsgType), extractTag(in.msg, tag::BusinessRejectReason),
       extractTag(in.msg, tag::Text));
}

// An application handler of the gateway, taking the session and the message
// (and, for those that make records, its MsgSeqNum).
template <void (GatewayEngine::*Handler)(LPSession&, std::string_view)>
void toHandler(const Inbound& in) {
  (in.gw.*Handler)(in.session, in.msg);
}
template <void (GatewayEngine::*Handler)(LPSession&, std::string_view, int64_t)>
void toRecordHandler(const Inbound& in) {
  (in.gw.*Handler)(in.session, in.msg, in.msgSeqNum);
}

// Every MsgType the gateway acts on. SequenceReset ("4") is not here: its
// handler changes the inbound number and runs in processMessage's sequence
// step. Anything else is logged only.
constexpr std::array kRoutes = {
    Route{kMsgTypeHeartbeat, onHeartbeat},
    Route{kMsgTypeTestRequest, onTestRequest},
    Route{kMsgTypeResendRequest, [](const Inbound& in) { in.gw.handleResendRequest(in.attempt, in.msg); }},
    Route{kMsgTypeReject, onReject},
    Route{kMsgTypeLogout, onLogout},
    Route{kMsgTypeExecutionReport, toRecordHandler<&GatewayEngine::handleExecutionReport>},
    Route{kMsgTypeOrderCancelReject, toHandler<&GatewayEngine::handleOrderCancelReject>},
    Route{kMsgTypeMarketDataSnapshot, toRecordHandler<&GatewayEngine::handleMarketDataSnapshot>},
    Route{kMsgTypeMarketDataIncremental, toRecordHandler<&GatewayEngine::handleMarketDataIncremental>},
    Route{kMsgTypeMarketDataRequestReject, toRecordHandler<&GatewayEngine::handleMarketDataReject>},
    Route{kMsgTypeBusinessMessageReject, onBusinessReject},
    Route{kMsgTypeTradeCaptureReport, toRecordHandler<&GatewayEngine::handleTradeCaptureReport>},
    Route{kMsgTypeRequestForPositionsAck, toHandler<&GatewayEngine::handleRequestForPositionsAck>},
    Route{kMsgTypePositionReport, toRecordHandler<&GatewayEngine::handlePositionReport>},
    Route{kMsgTypeTradeCaptureReportAck, toHandler<&GatewayEngine::handleTradeCaptureReportAck>},
};

Action findRoute(std::string_view msgType) {
  for (const Route& r : kRoutes) {
    if (r.msgType == msgType) return r.act;
  }
  return nullptr;
}

}  // namespace

bool GatewayEngine::processMessage(const ConnectionPtr& attempt, std::string_view msg) {
  LPSession& session = attempt->session();
  logf("[FIX] Received from {}: {}", session.Name, formatFIXMessage(msg));

  if (Error err = validateMessage(msg); !err.ok()) {
    logf("[FIX] Message validation error for {}: {}", session.Name, err);
  }

  const std::string_view msgType = extractTag(msg, tag::MsgType);
  session.counters.received(messageKindOf(msgType));
  SeqCheck seq;
  std::optional<CommitTracker::Ticket> processing;
  {
    // The sequence step: the inbound numbers belong to one attempt at a time.
    MutexLock inbound(&session.inboundMu);
    if (session.inboundOwner != attempt->number()) return true;
    if (msgType == kMsgTypeSequenceReset) {
      // SequenceReset numbers are handled by handleSequenceReset alone.
      handleSequenceReset(attempt, msg);
      return true;
    }
    seq = validateAndUpdateInSeq(attempt, msg);
    if (!seq.err.ok()) logf("[FIX] Sequence error for {}: {}", session.Name, seq.err);
    // Only a number the check accepted is processed by handling it: a too
    // low number without PossDupFlag fills no gap.
    if (acknowledgedDelivery_ && seq.accepted) processing = session.commits.begin(seq.seqNum);
  }
  // With acknowledged delivery a number too low without PossDupFlag is not
  // handled: its records would be owed nothing, and a crash before they are
  // stored would lose them for good. The session answers with a Logout.
  if (acknowledgedDelivery_ && seq.tooLow) {
    refuseTooLow(*attempt, seq.err);
    return false;
  }

  if (const Action act = findRoute(msgType)) {
    act(Inbound{*this, *attempt, session, msg, seq.seqNum});
  } else {
    logf("[FIX] Received message type {} from {}", msgType, session.Name);
  }
  if (processing) session.commits.finish(*processing);
  return true;
}

}  // namespace fix
