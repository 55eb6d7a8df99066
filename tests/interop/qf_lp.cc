// The QuickFIX side of the interop tests: see qf_lp.h.
//
// Built as C++14: QuickFIX 1.15's headers carry dynamic exception
// specifications, which C++17 removed, and the library was built that way.
// Only std types cross into the tests' code.

#include "qf_lp.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// QuickFIX's interfaces are declared with dynamic exception specifications,
// which its overriders must repeat; they are deprecated since C++11.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated"
#include <quickfix/Application.h>
#include <quickfix/Exceptions.h>
#include <quickfix/FileStore.h>
#include <quickfix/Log.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSSLSocketAcceptor.h>
#include <quickfix/ThreadedSocketAcceptor.h>
#include <quickfix/fix44/BusinessMessageReject.h>
#include <quickfix/fix44/ExecutionReport.h>
#include <quickfix/fix44/Logout.h>
#include <quickfix/fix44/MarketDataIncrementalRefresh.h>
#include <quickfix/fix44/MarketDataRequest.h>
#include <quickfix/fix44/MarketDataRequestReject.h>
#include <quickfix/fix44/MarketDataSnapshotFullRefresh.h>
#include <quickfix/fix44/OrderCancelReject.h>
#include <quickfix/fix44/PositionReport.h>
#include <quickfix/fix44/RequestForPositionsAck.h>
#include <quickfix/fix44/TestRequest.h>
#include <quickfix/fix44/TradeCaptureReport.h>
#include <quickfix/fix44/TradeCaptureReportRequestAck.h>

#include "fix/support/thread_annotations.h"

namespace interop {
namespace {

// Runs a QuickFIX FIX 4.4 acceptor inside the test process and keeps a record of the traffic, so
// that a test can steer the LP and check what it saw. QuickFIX calls Impl as its application and
// its log factory, from its own threads; the log, logon and logout callbacks update the
// SessionRecord of the gateway CompID under mu and then wake cv. The wait methods sleep on cv
// until a predicate over those records holds, and complaints() sums up what went wrong. Sends must
// happen with mu free, because QuickFIX logs the message during the send and the log callback
// takes mu. Sequence numbers and sent messages live in file stores under options.dir, so they
// outlast stop() and a later start().
const char kSOH = '\001';

// A std::mutex the thread-safety analysis can see (this file cannot use
// fix/sync.h, which needs C++17).
class CAPABILITY("mutex") LpMutex {
 public:
  // The lower-case names lock() and unlock() are what std::condition_variable_any calls on the
  // object it is given, so waitFor() can pass an LpMutex to it directly.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for one scope. It cannot be copied, since two owners would unlock the same mutex
// twice.
class SCOPED_CAPABILITY LpLock {
 public:
  explicit LpLock(LpMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~LpLock() RELEASE() { mu_->unlock(); }
  LpLock(const LpLock&) = delete;
  LpLock& operator=(const LpLock&) = delete;

 private:
  LpMutex* const mu_;
};

// Takes the message by value, so the raw text in the records keeps its SOH separators and
// hasField() still works on it.
std::string printable(std::string s) {
  std::replace(s.begin(), s.end(), kSOH, '|');
  return s;
}

// Matches one whole "tag=value" field. The closing SOH keeps "35=A" from matching "35=AE", and the
// SOH in front (or the start of the message) keeps "35=5" from matching inside "135=5".
bool hasField(const std::string& msg, const std::string& field) {
  const std::string needle = field + kSOH;
  if (msg.compare(0, needle.size(), needle) == 0) return true;
  return msg.find(kSOH + needle) != std::string::npos;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// UTC time as FIX text with milliseconds, the same precision as TimestampPrecision in settings().
std::string nowUtc() {
  FIX::UtcTimeStamp now;
  return FIX::UtcTimeStampConvertor::convert(now, 3);
}

// Binds a socket to port 0 so that the kernel chooses a free loopback port, reads the number back
// and closes the socket again. Returns 0 when a step fails. The port is not reserved after the
// close, which is why start() is ready to try again.
int pickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // Still 0 if bind or getsockname failed; the port comes back in network byte order, hence the
  // ntohs above.
  return port;
}

}  // namespace

// What the LP saw of one session.
struct SessionRecord {
  // Filled only for the sessions named in LpOptions. A record that came into being through a
  // lookup of some other name keeps an empty lpCompID, and findSession() tells the two apart by
  // that.
  LpSession config;
  std::vector<std::string> received;  // raw, as QuickFIX logged them
  std::vector<std::string> sent;
  std::vector<std::string> events;
  std::vector<std::string> problems;  // found while running (disconnects)
  // Set by onLogon() and cleared by onLogout(); the waits for logon and logoff look at nothing
  // else in the record.
  bool loggedOn = false;
  bool gatewayLogoutSeen = false;  // since the last Logon
  bool lpLogoutCommanded = false;  // since the last Logon
  // Disconnects without a Logout that the test has announced and that have not happened yet.
  // onLogout() uses up one for each.
  int expectedDisconnects = 0;
  // While set, sendApp() stores messages instead of writing them.
  bool withholding = false;
};

// One object plays both QuickFIX roles, so the callbacks and the logs share a single set of
// records and one mutex.
struct QfLp::Impl : public FIX::Application, public FIX::LogFactory {
  explicit Impl(LpOptions o) : options(std::move(o)) {
    for (const LpSession& s : options.sessions) {
      LpLock lock(&mu);
      records[s.gatewayCompID].config = s;
    }
  }

  // ---- FIX::LogFactory ---------------------------------------------------

  class SessionLog : public FIX::Log {
   public:
    // The key is the gateway's CompID, which from the LP's side is the TargetCompID. The Impl is
    // not owned and has to outlive the log.
    SessionLog(Impl* impl, std::string key) : impl_(impl), key_(std::move(key)) {}
    void clear() override {}
    void backup() override {}
    void onIncoming(const std::string& s) override { impl_->onIncoming(key_, s); }
    void onOutgoing(const std::string& s) override { impl_->onOutgoing(key_, s); }
    void onEvent(const std::string& s) override { impl_->onEvent(key_, s); }

   private:
    Impl* const impl_;
    const std::string key_;
  };

  // The log that belongs to no session. Its events are kept under a key of their own, which
  // transcript() prints as "(global)".
  FIX::Log* create() override { return new SessionLog(this, ""); }
  FIX::Log* create(const FIX::SessionID& id) override { return new SessionLog(this, id.getTargetCompID().getString()); }
  // QuickFIX hands back each log it got from create(), which made it with new.
  void destroy(FIX::Log* log) override { delete log; }

  // Records the raw message and notes a Logout (35=5) from the gateway. onOutgoing() and
  // onLogout() rely on that flag to tell an answer or an orderly end from trouble.
  void onIncoming(const std::string& key, const std::string& s) EXCLUDES(mu) {
    {
      LpLock lock(&mu);
      SessionRecord& r = records[key];
      r.received.push_back(s);
      if (hasField(s, "35=5")) r.gatewayLogoutSeen = true;
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into a
    // mutex that is still held.
    cv.notify_all();
  }
  void onOutgoing(const std::string& key, const std::string& s) EXCLUDES(mu) {
    {
      LpLock lock(&mu);
      SessionRecord& r = records[key];
      r.sent.push_back(s);
      // A Logout from the LP is expected as the answer to the gateway's own or after sendLogout().
      // Any other means that QuickFIX ended the session by itself, for example over a sequence
      // number it could not accept.
      if (hasField(s, "35=5") && !r.gatewayLogoutSeen && !r.lpLogoutCommanded) {
        r.problems.push_back("LP sent a Logout on its own: " + printable(s));
      }
    }
    cv.notify_all();
  }
  void onEvent(const std::string& key, const std::string& s) EXCLUDES(mu) {
    {
      LpLock lock(&mu);
      records[key].events.push_back(s);
    }
    cv.notify_all();
  }

  // ---- FIX::Application --------------------------------------------------

  void onCreate(const FIX::SessionID&) override {}

  // Both Logout flags describe the current connection only, so they start afresh here; one left
  // over would excuse a later disconnect.
  void onLogon(const FIX::SessionID& id) override EXCLUDES(mu) {
    {
      LpLock lock(&mu);
      SessionRecord& r = records[id.getTargetCompID().getString()];
      r.loggedOn = true;
      r.gatewayLogoutSeen = false;
      r.lpLogoutCommanded = false;
    }
    cv.notify_all();
  }

  // Sorts the end of a session into three cases: a Logout was seen or commanded, the test
  // announced the disconnect, or it is a problem. With one call of expectDisconnect() and two bare
  // drops, the first lowers the count from 1 to 0 and the second is recorded as a problem. An
  // orderly Logout leaves the count as it is.
  void onLogout(const FIX::SessionID& id) override EXCLUDES(mu) {
    {
      LpLock lock(&mu);
      SessionRecord& r = records[id.getTargetCompID().getString()];
      r.loggedOn = false;
      if (r.gatewayLogoutSeen || r.lpLogoutCommanded) {
        // an orderly Logout from one side or the other
      } else if (r.expectedDisconnects > 0) {
        --r.expectedDisconnects;
      } else {
        r.problems.push_back("unexpected disconnect (no Logout from either side)");
      }
      r.gatewayLogoutSeen = false;
      r.lpLogoutCommanded = false;
    }
    cv.notify_all();
  }

  // Outgoing messages are recorded through SessionLog, so these two hooks neither alter nor hold
  // back a message.
  void toAdmin(FIX::Message&, const FIX::SessionID&) override {}
  void toApp(FIX::Message&, const FIX::SessionID&) throw(FIX::DoNotSend) override {}

  // Checks the password of a Logon and lets other admin messages pass. A session configured
  // without a password accepts any Logon; otherwise a missing Password field is refused just like
  // a wrong one. QuickFIX turns the RejectLogon exception into the refusal of the session.
  void fromAdmin(const FIX::Message& msg, const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                                          FIX::IncorrectTagValue,
                                                                          FIX::RejectLogon) override EXCLUDES(mu) {
    FIX::MsgType type;
    msg.getHeader().getField(type);
    if (type.getValue() != FIX::MsgType_Logon) return;
    std::string want;
    {
      LpLock lock(&mu);
      // Copied under the lock, so that the comparison and the throw happen with mu free.
      want = records[id.getTargetCompID().getString()].config.password;
    }
    if (want.empty()) return;
    FIX::Password got;
    if (!msg.isSetField(got) || msg.getField(got).getString() != want) throw FIX::RejectLogon("invalid password");
  }

  // Answers market data requests, one answer per symbol; other application messages are only
  // recorded by the log, and the test replies to them through the send methods. A request without
  // MDReqID makes getField throw FieldNotFound, which QuickFIX handles.
  void fromApp(const FIX::Message& msg,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override EXCLUDES(mu) {
    FIX::MsgType type;
    msg.getHeader().getField(type);
    if (type.getValue() != FIX::MsgType_MarketDataRequest) return;
    FIX::MDReqID reqID;
    msg.getField(reqID);
    // A request that comes again (resent with PossDupFlag Y after the LP lost
    // track) is answered only if it was not answered the first time.
    {
      LpLock lock(&mu);
      // insert() returns false in second when the ID is already there, so the check and the entry
      // are one step under the lock. The set belongs to Impl and therefore still knows the ID
      // after stop() and start().
      if (!answeredMdReqIDs.insert(reqID.getValue()).second) return;
    }
    FIX::NoRelatedSym count;
    msg.getField(count);
    // QuickFIX numbers the entries of a repeating group from 1, not from 0.
    for (int i = 1; i <= count.getValue(); ++i) {
      FIX44::MarketDataRequest::NoRelatedSym group;
      msg.getGroup(i, group);
      FIX::Symbol symbol;
      group.get(symbol);
      answerMarketData(id, reqID.getValue(), symbol.getValue());
    }
  }

  // Looks up the rule for the symbol and sends a reject, a snapshot, or a snapshot followed by one
  // incremental change. A symbol without a rule is rejected, so a test has to call setMdRule()
  // before the gateway subscribes. A request for two symbols of which one is unknown gets one
  // snapshot and one reject, both with the same MDReqID.
  void answerMarketData(const FIX::SessionID& id, const std::string& reqID, const std::string& symbol) EXCLUDES(mu) {
    MdRule rule;
    bool known = false;
    {
      // The rule is copied and the lock dropped before anything is sent: sendToTarget() leads to
      // onOutgoing() on this same thread, and locking the non-recursive mu a second time would
      // deadlock.
      LpLock lock(&mu);
      std::map<std::string, MdRule>::const_iterator it = mdRules.find(symbol);
      if (it != mdRules.end()) {
        rule = it->second;
        known = true;
      }
    }
    if (!known) {
      rule.kind = MdRule::kReject;
      rule.rejectReason = '0';
      rule.text = "Unknown symbol";
    }
    if (rule.kind == MdRule::kReject) {
      FIX44::MarketDataRequestReject reject;
      reject.set(FIX::MDReqID(reqID));
      reject.set(FIX::MDReqRejReason(rule.rejectReason));
      if (!rule.text.empty()) reject.set(FIX::Text(rule.text));
      FIX::Session::sendToTarget(reject, id);
      return;
    }
    // The snapshot has two entries, bid first and then offer. With the rule bid 2650.5, ask 2651
    // and both sizes 5 it carries 2650.5 x 5 and 2651 x 5.
    FIX44::MarketDataSnapshotFullRefresh snap;
    snap.set(FIX::MDReqID(reqID));
    snap.set(FIX::Symbol(symbol));
    FIX44::MarketDataSnapshotFullRefresh::NoMDEntries bid;
    bid.set(FIX::MDEntryType(FIX::MDEntryType_BID));
    bid.set(FIX::MDEntryPx(rule.bid));
    bid.set(FIX::MDEntrySize(rule.bidSize));
    snap.addGroup(bid);
    FIX44::MarketDataSnapshotFullRefresh::NoMDEntries offer;
    offer.set(FIX::MDEntryType(FIX::MDEntryType_OFFER));
    offer.set(FIX::MDEntryPx(rule.ask));
    offer.set(FIX::MDEntrySize(rule.askSize));
    snap.addGroup(offer);
    FIX::Session::sendToTarget(snap, id);
    if (rule.kind != MdRule::kSnapshotThenIncremental) return;
    // The change touches the bid alone, so the gateway should end up with nextBid beside the ask
    // from the snapshot. It goes out after the snapshot because it changes an entry that the
    // snapshot introduced.
    FIX44::MarketDataIncrementalRefresh inc;
    inc.set(FIX::MDReqID(reqID));
    FIX44::MarketDataIncrementalRefresh::NoMDEntries change;
    change.set(FIX::MDUpdateAction(FIX::MDUpdateAction_CHANGE));
    change.set(FIX::MDEntryType(FIX::MDEntryType_BID));
    change.set(FIX::Symbol(symbol));
    change.set(FIX::MDEntryPx(rule.nextBid));
    change.set(FIX::MDEntrySize(rule.nextBidSize));
    inc.addGroup(change);
    FIX::Session::sendToTarget(inc, id);
  }

  // ---- Commands ------------------------------------------------------------

  bool findSession(const std::string& gw, FIX::SessionID* out) EXCLUDES(mu) {
    // Looks with find() and not with operator[], so asking for an unknown name adds no record. The
    // test for an empty lpCompID also turns away records that other methods created by their
    // lookups. `out` is written only on success.
    LpLock lock(&mu);
    std::map<std::string, SessionRecord>::const_iterator it = records.find(gw);
    if (it == records.end() || it->second.config.lpCompID.empty()) return false;
    *out = FIX::SessionID("FIX.4.4", it->second.config.lpCompID, gw);
    return true;
  }

  // Sends an application message, or numbers and stores it without writing
  // it while the session is withholding.
  bool sendApp(const std::string& gw, FIX::Message& msg) EXCLUDES(mu) {
    // Returns false when the session is not configured, when no acceptor holds it, or, in the
    // normal path, when it is not logged on. Withholding does not need a logon: the message then
    // just takes its number and waits in the store.
    FIX::SessionID id;
    if (!findSession(gw, &id)) return false;
    FIX::Session* session = FIX::Session::lookupSession(id);
    if (session == nullptr) return false;
    bool withhold;
    {
      LpLock lock(&mu);
      withhold = records[gw].withholding;
    }
    if (!withhold) {
      if (!session->isLoggedOn()) return false;
      return FIX::Session::sendToTarget(msg, id);
    }
    // The normal path leaves the header to QuickFIX. Here nothing is sent, so the fields have to
    // be set by hand to make the stored text a complete message that can be resent later.
    FIX::Header& header = msg.getHeader();
    header.setField(FIX::BeginString(id.getBeginString()));
    header.setField(FIX::SenderCompID(id.getSenderCompID()));
    header.setField(FIX::TargetCompID(id.getTargetCompID()));
    // The withheld message uses up a real number. If the next one is 7, the message is stored as 7
    // and the counter moves to 8; the next message that is written carries 8, and the gateway
    // finds 7 missing and can ask for it.
    const int seq = session->getExpectedSenderNum();
    header.setField(FIX::MsgSeqNum(seq));
    header.setField(FIX::SendingTime(FIX::UtcTimeStamp(), 3));
    const std::string raw = msg.toString();
    // SessionState (behind getStore) serialises store access with the
    // session's own thread.
    const_cast<FIX::MessageStore*>(session->getStore())->set(seq, raw);
    session->setNextSenderMsgSeqNum(seq + 1);
    {
      LpLock lock(&mu);
      // Leaves a trace for transcript(). The wording must stay clear of the phrases in kTroubles,
      // or complaints() would report each withheld message.
      records[gw].events.push_back("test: withheld message " + std::to_string(seq));
    }
    return true;
  }

  // Session-level messages pay no heed to withholding; they go out at once or, without a logon,
  // not at all.
  bool sendAdmin(const std::string& gw, FIX::Message& msg) {
    FIX::SessionID id;
    if (!findSession(gw, &id)) return false;
    FIX::Session* session = FIX::Session::lookupSession(id);
    if (session == nullptr || !session->isLoggedOn()) return false;
    return FIX::Session::sendToTarget(msg, id);
  }

  // Builds the acceptor's configuration anew for each start, with the port chosen at that moment.
  // Validation is switched on throughout, so that QuickFIX objects to malformed messages from the
  // gateway instead of letting them pass.
  FIX::SessionSettings settings() const {
    FIX::SessionSettings s;
    FIX::Dictionary defaults;
    defaults.setString("ConnectionType", "acceptor");
    defaults.setInt("SocketAcceptPort", port);
    // Lets a restarted LP bind its old port again while connections from the previous run still
    // linger in the kernel.
    defaults.setString("SocketReuseAddress", "Y");
    // The same directory that withStore() opens while the acceptor is down; the two have to agree,
    // or changed sequence numbers would not reach the session.
    defaults.setString("FileStorePath", options.dir + "/store");
    // Equal start and end times give a session that is open around the clock, so the tests do not
    // depend on the hour they run at.
    defaults.setString("StartTime", "00:00:00");
    defaults.setString("EndTime", "00:00:00");
    defaults.setString("UseDataDictionary", "Y");
    defaults.setString("DataDictionary", options.dataDictionary);
    defaults.setString("ValidateUserDefinedFields", "Y");
    defaults.setString("ValidateFieldsOutOfOrder", "Y");
    defaults.setString("ValidateFieldsHaveValues", "Y");
    defaults.setString("ValidateLengthAndChecksum", "Y");
    defaults.setString("AllowUnknownMsgFields", "N");
    defaults.setString("CheckCompID", "Y");
    defaults.setString("CheckLatency", "Y");
    defaults.setInt("MaxLatency", 120);
    defaults.setString("ResetOnLogon", options.resetOnLogon ? "Y" : "N");
    // Sequence numbers survive a Logout and a lost connection, which the tests of resending and of
    // restarts need. Only a Logon may reset them, and only if resetOnLogon is set.
    defaults.setString("ResetOnLogout", "N");
    defaults.setString("ResetOnDisconnect", "N");
    defaults.setString("PersistMessages", "Y");
    defaults.setInt("TimestampPrecision", 3);
    if (options.tls) {
      defaults.setString("ServerCertificateFile", options.certFile);
      defaults.setString("ServerCertificateKeyFile", options.keyFile);
      defaults.setString("CertificationAuthoritiesFile", options.caFile);
      // Level 0 means that the acceptor does not verify a certificate of the client; the check of
      // certificates in these tests is the gateway's.
      defaults.setString("CertificateVerifyLevel", "0");
    }
    // The defaults go in before the sessions, whose own dictionaries hold just the identity and
    // take the rest from here.
    s.set(defaults);
    for (const LpSession& sess : options.sessions) {
      FIX::Dictionary d;
      d.setString("BeginString", "FIX.4.4");
      d.setString("SenderCompID", sess.lpCompID);
      d.setString("TargetCompID", sess.gatewayCompID);
      s.set(FIX::SessionID("FIX.4.4", sess.lpCompID, sess.gatewayCompID), d);
    }
    return s;
  }

  // Runs `fn` on the session's state whether the acceptor runs or not: on
  // the live session when there is one, else on a FileStore of its own.
  template <typename Fn>
  int withStore(const std::string& gw, Fn fn) {
    FIX::SessionID id;
    if (!findSession(gw, &id)) return -1;
    if (FIX::Session* session = FIX::Session::lookupSession(id)) {
      return fn(static_cast<FIX::MessageStore*>(const_cast<FIX::MessageStore*>(session->getStore())));
    }
    FIX::FileStore store(options.dir + "/store", id);
    return fn(static_cast<FIX::MessageStore*>(&store));
  }

  // Calls `pred` with mu held, so a predicate may read the records but must not lock mu or call a
  // method that does. A condition that already holds returns at once, even with a timeout of zero.
  bool waitFor(std::chrono::milliseconds timeout, const std::function<bool()>& pred) EXCLUDES(mu) {
    // A fixed deadline, so that the many wake-ups by unrelated messages do not lengthen the wait.
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    LpLock lock(&mu);
    while (!pred()) {
      // The wait gives mu up while it sleeps and takes it back before it returns. On timeout the
      // predicate gets a last look, since the change may have come just at the deadline.
      if (cv.wait_until(mu, deadline) == std::cv_status::timeout) return pred();
    }
    return true;
  }

  // Waits until no connection holds the session any more, so that a new
  // connection is taken at once (QuickFIX otherwise lets it wait, in steps
  // of a second, for the old one to let go).
  bool waitReleased(const std::string& gw, std::chrono::milliseconds timeout) {
    FIX::SessionID id;
    if (!findSession(gw, &id)) return false;
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
    // QuickFIX has no callback for this moment, so it is polled every 10 ms. With a timeout of
    // zero the state is still looked at once.
    while (FIX::Session::isSessionRegistered(id)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Never changed after construction, so it is read without the lock.
  const LpOptions options;
  int port = 0;  // set by start() on the test's thread before QuickFIX runs
  // Declared before the acceptor and so destroyed after it: the sessions inside the acceptor use
  // stores that come from this factory.
  std::unique_ptr<FIX::FileStoreFactory> storeFactory;
  std::unique_ptr<FIX::Acceptor> acceptor;

  LpMutex mu;
  std::condition_variable_any cv;                               // signalled on every change of `records`
  std::map<std::string, SessionRecord> records GUARDED_BY(mu);  // by gateway CompID; "" holds global events
  std::map<std::string, MdRule> mdRules GUARDED_BY(mu);
  // Shared by all sessions, so an MDReqID counts as answered whichever session it came in on.
  std::set<std::string> answeredMdReqIDs GUARDED_BY(mu);
};

// A configured port of 0 stands for "pick one", which start() does.
QfLp::QfLp(LpOptions options) : impl_(new Impl(std::move(options))) { impl_->port = impl_->options.port; }

// The acceptor has to go before Impl's members are destroyed. The records and mu are declared
// after it and would be destroyed first, while QuickFIX's threads could still call back into them.
QfLp::~QfLp() { stop(); }

// Returns an empty string on success and the error text otherwise. Calling it while the acceptor
// runs changes nothing.
std::string QfLp::start() {
  if (impl_->acceptor) return "";
  // A port picked here was free a moment ago; another program may take it
  // before QuickFIX binds it. A first start then tries other ports; a
  // restart keeps its port (the gateway is configured with it).
  const bool portPicked = impl_->port == 0;
  std::string error;
  // Up to 20 ports when the port is picked here, but a single attempt when it is given or kept
  // from an earlier start.
  for (int attempt = 0; attempt < (portPicked ? 20 : 1); ++attempt) {
    if (portPicked) impl_->port = pickFreePort();
    if (impl_->port == 0) return "no free loopback port";
    error = startOnce();
    if (error.empty()) return "";
    if (error.find("bind") == std::string::npos) break;  // not a port taken meanwhile
  }
  // Back to 0 after a failure, so that a later start() picks again and does not take the failed
  // port for one the gateway already knows.
  if (portPicked) impl_->port = 0;
  return error;
}

// One attempt with the current port. On an exception it drops both objects, the acceptor first, so
// that start() can try again from a clean state and does not mistake a failed acceptor for a
// running one.
std::string QfLp::startOnce() {
  try {
    const FIX::SessionSettings settings = impl_->settings();
    impl_->storeFactory.reset(new FIX::FileStoreFactory(settings));
    if (impl_->options.tls) {
      // Impl is passed twice, first as the application and last as the log factory.
      impl_->acceptor.reset(new FIX::ThreadedSSLSocketAcceptor(*impl_, *impl_->storeFactory, settings, *impl_));
    } else {
      impl_->acceptor.reset(new FIX::ThreadedSocketAcceptor(*impl_, *impl_->storeFactory, settings, *impl_));
    }
    impl_->acceptor->start();
  } catch (const std::exception& e) {
    impl_->acceptor.reset();
    impl_->storeFactory.reset();
    return std::string("QuickFIX acceptor: ") + e.what();
  }
  return "";
}

// Does nothing when the acceptor is not running, so the destructor may follow an explicit stop().
// The port, the records and the files stay for a restart.
void QfLp::stop() {
  if (!impl_->acceptor) return;
  try {
    // The argument forces the stop: QuickFIX does not wait for the sessions to finish their
    // Logout. Exceptions are swallowed because this also runs in the destructor, where one that
    // escaped would end the process.
    impl_->acceptor->stop(true);
  } catch (const std::exception&) {
  }
  // The acceptor goes before the factory, as its sessions still need the factory to give their
  // stores back.
  impl_->acceptor.reset();
  impl_->storeFactory.reset();
}

// Stays 0 until start() has picked a port, unless the options name one; a gateway is therefore
// configured after the start.
int QfLp::port() const { return impl_->port; }

// Replaces an earlier rule for the symbol and applies from the next request on; nothing is sent to
// existing subscribers.
void QfLp::setMdRule(const std::string& symbol, const MdRule& rule) {
  LpLock lock(&impl_->mu);
  impl_->mdRules[symbol] = rule;
}

// The analysis cannot see that waitFor() holds mu around the predicate, hence the annotation on
// the lambda. The same holds for the other waits.
bool QfLp::waitLoggedOn(const std::string& gw, std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  return impl->waitFor(timeout, [impl, &gw]() NO_THREAD_SAFETY_ANALYSIS { return impl->records[gw].loggedOn; });
}

// Waits in two stages: first for the logoff, then for the connection to let go of the session, so
// that the gateway can reconnect at once. Both share one timeout: if the logoff takes 1200 ms of
// 5000, 3800 ms remain for the second stage.
bool QfLp::waitLoggedOff(const std::string& gw, std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  if (!impl->waitFor(timeout, [impl, &gw]() NO_THREAD_SAFETY_ANALYSIS { return !impl->records[gw].loggedOn; })) {
    return false;
  }
  const std::chrono::milliseconds left =
      timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The first stage may use up the whole timeout or slightly more; a negative rest becomes zero
  // and still allows one look.
  return impl->waitReleased(gw, std::max(left, std::chrono::milliseconds(0)));
}

bool QfLp::loggedOn(const std::string& gw) {
  LpLock lock(&impl_->mu);
  return impl_->records[gw].loggedOn;
}

// The gateway should answer with a Heartbeat that carries the same TestReqID, which a test can
// look for with waitReceived() as 35=0 and 112=<id>.
bool QfLp::sendTestRequest(const std::string& gw, const std::string& testReqID) {
  FIX44::TestRequest msg;
  msg.set(FIX::TestReqID(testReqID));
  return impl_->sendAdmin(gw, msg);
}

bool QfLp::sendLogout(const std::string& gw, const std::string& text) {
  FIX::SessionID id;
  if (!impl_->findSession(gw, &id)) return false;
  FIX::Session* session = FIX::Session::lookupSession(id);
  if (session == nullptr || !session->isLoggedOn()) return false;
  {
    LpLock lock(&impl_->mu);
    // Set before logout() is called, because the session's thread may send the Logout right away
    // and onOutgoing() would then report it as the LP's own doing.
    impl_->records[gw].lpLogoutCommanded = true;
  }
  // QuickFIX sends the Logout from the session's own thread and then waits
  // for the answer; logon() makes the session accept the next Logon again.
  session->logout(text);
  const bool done = waitLoggedOff(gw, std::chrono::seconds(10));
  // Called even if the wait timed out; otherwise the session would stay disabled and refuse later
  // Logons.
  session->logon();
  return done;
}

// Empty strings are left out, so a test can also send a report without a ClOrdID. LastQty and
// LastPx are left out when they are 0, which means that an explicit zero cannot be sent; the
// remaining quantities and AvgPx are sent even when zero.
bool QfLp::sendExecutionReport(const std::string& gw, const ExecReportFields& s) {
  FIX44::ExecutionReport msg;
  msg.set(FIX::OrderID(s.orderID));
  if (!s.clOrdID.empty()) msg.set(FIX::ClOrdID(s.clOrdID));
  msg.set(FIX::ExecID(s.execID));
  msg.set(FIX::ExecType(s.execType));
  msg.set(FIX::OrdStatus(s.ordStatus));
  msg.set(FIX::Symbol(s.symbol));
  msg.set(FIX::Side(s.side));
  if (s.lastQty != 0) msg.set(FIX::LastQty(s.lastQty));
  if (s.lastPx != 0) msg.set(FIX::LastPx(s.lastPx));
  msg.set(FIX::LeavesQty(s.leavesQty));
  msg.set(FIX::CumQty(s.cumQty));
  msg.set(FIX::AvgPx(s.avgPx));
  msg.set(FIX::TransactTime(FIX::UtcTimeStamp(), 3));
  if (!s.text.empty()) msg.set(FIX::Text(s.text));
  return impl_->sendApp(gw, msg);
}

// Answers a cancel request in every case; CxlRejResponseTo is fixed and not taken from the fields.
bool QfLp::sendOrderCancelReject(const std::string& gw, const CancelRejectFields& s) {
  FIX44::OrderCancelReject msg;
  msg.set(FIX::OrderID(s.orderID));
  msg.set(FIX::ClOrdID(s.clOrdID));
  msg.set(FIX::OrigClOrdID(s.origClOrdID));
  msg.set(FIX::OrdStatus(s.ordStatus));
  msg.set(FIX::CxlRejResponseTo(FIX::CxlRejResponseTo_ORDER_CANCEL_REQUEST));
  msg.set(FIX::CxlRejReason(s.cxlRejReason));
  if (!s.text.empty()) msg.set(FIX::Text(s.text));
  return impl_->sendApp(gw, msg);
}

// The one settlPrice serves as both the current and the prior settlement price, and the party
// group is the same in each report.
bool QfLp::sendPositionReport(const std::string& gw, const PositionReportFields& s) {
  FIX44::PositionReport msg;
  msg.set(FIX::PosMaintRptID(s.posMaintRptID));
  if (!s.posReqID.empty()) msg.set(FIX::PosReqID(s.posReqID));
  msg.set(FIX::PosReqResult(s.posReqResult));
  msg.set(FIX::ClearingBusinessDate(s.clearingDate));
  FIX44::PositionReport::NoPartyIDs party;
  party.set(FIX::PartyID("LP"));
  party.set(FIX::PartyIDSource('D'));
  party.set(FIX::PartyRole(1));
  msg.addGroup(party);
  msg.set(FIX::Account(s.account));
  msg.set(FIX::AccountType(FIX::AccountType_ACCOUNT_IS_CARRIED_ON_CUSTOMER_SIDE_OF_BOOKS));
  if (!s.symbol.empty()) msg.set(FIX::Symbol(s.symbol));
  msg.set(FIX::SettlPrice(s.settlPrice));
  msg.set(FIX::SettlPriceType(FIX::SettlPriceType_FINAL));
  msg.set(FIX::PriorSettlPrice(s.settlPrice));
  // A report that says no positions were found carries no position group, so its long and short
  // quantities are not sent.
  if (s.posReqResult != FIX::PosReqResult_NO_POSITIONS_FOUND_THAT_MATCH_CRITERIA) {
    FIX44::PositionReport::NoPositions pos;
    pos.set(FIX::PosType("TQ"));
    pos.set(FIX::LongQty(s.longQty));
    pos.set(FIX::ShortQty(s.shortQty));
    msg.addGroup(pos);
  }
  return impl_->sendApp(gw, msg);
}

// Sends the acknowledgement alone. The position reports it announces in TotalNumPosReports have to
// be sent by the test with sendPositionReport().
bool QfLp::sendRequestForPositionsAck(const std::string& gw, const PositionsAckFields& s) {
  FIX44::RequestForPositionsAck msg;
  msg.set(FIX::PosMaintRptID(s.posMaintRptID));
  if (!s.posReqID.empty()) msg.set(FIX::PosReqID(s.posReqID));
  msg.set(FIX::TotalNumPosReports(s.totalNumPosReports));
  msg.set(FIX::PosReqResult(s.posReqResult));
  msg.set(FIX::PosReqStatus(s.posReqStatus));
  FIX44::RequestForPositionsAck::NoPartyIDs party;
  party.set(FIX::PartyID("LP"));
  party.set(FIX::PartyIDSource('D'));
  party.set(FIX::PartyRole(1));
  msg.addGroup(party);
  msg.set(FIX::Account(s.account));
  msg.set(FIX::AccountType(FIX::AccountType_ACCOUNT_IS_CARRIED_ON_CUSTOMER_SIDE_OF_BOOKS));
  if (!s.text.empty()) msg.set(FIX::Text(s.text));
  return impl_->sendApp(gw, msg);
}

// Sends a new report with exactly one side, which holds the order IDs and the account.
bool QfLp::sendTradeCaptureReport(const std::string& gw, const TradeReportFields& s) {
  FIX44::TradeCaptureReport msg;
  msg.set(FIX::TradeReportID(s.tradeReportID));
  msg.set(FIX::TradeReportTransType(FIX::TradeReportTransType_NEW));
  if (!s.execID.empty()) msg.set(FIX::ExecID(s.execID));
  msg.set(FIX::PreviouslyReported(false));
  msg.set(FIX::Symbol(s.symbol));
  msg.set(FIX::LastQty(s.lastQty));
  msg.set(FIX::LastPx(s.lastPx));
  msg.set(FIX::TradeDate(s.tradeDate));
  // Set by tag as plain text, so a time given by the test goes out as written; without one the
  // current time is used.
  msg.setField(FIX::FIELD::TransactTime, s.transactTime.empty() ? nowUtc() : s.transactTime);
  FIX44::TradeCaptureReport::NoSides side;
  side.set(FIX::Side(s.side));
  side.set(FIX::OrderID(s.orderID));
  if (!s.clOrdID.empty()) side.set(FIX::ClOrdID(s.clOrdID));
  if (!s.account.empty()) side.set(FIX::Account(s.account));
  msg.addGroup(side);
  return impl_->sendApp(gw, msg);
}

bool QfLp::sendTradeCaptureReportRequestAck(const std::string& gw, const TradeRequestAckFields& s) {
  FIX44::TradeCaptureReportRequestAck msg;
  msg.set(FIX::TradeRequestID(s.tradeRequestID));
  msg.set(FIX::TradeRequestType(s.tradeRequestType));
  msg.set(FIX::TotNumTradeReports(s.totNumTradeReports));
  msg.set(FIX::TradeRequestResult(s.tradeRequestResult));
  msg.set(FIX::TradeRequestStatus(s.tradeRequestStatus));
  if (!s.text.empty()) msg.set(FIX::Text(s.text));
  return impl_->sendApp(gw, msg);
}

// The message also shows up in complaints() as one the LP sent, so a test that sends it on purpose
// has to allow for it there.
bool QfLp::sendBusinessMessageReject(const std::string& gw, const BusinessRejectFields& s) {
  FIX44::BusinessMessageReject msg;
  msg.set(FIX::RefMsgType(s.refMsgType));
  if (!s.refID.empty()) msg.set(FIX::BusinessRejectRefID(s.refID));
  msg.set(FIX::BusinessRejectReason(s.reason));
  if (!s.text.empty()) msg.set(FIX::Text(s.text));
  return impl_->sendApp(gw, msg);
}

// Acts on later sendApp() calls only. Market data answers, test requests and QuickFIX's own
// session messages still go out. Switching it off sends nothing that was withheld; the gateway has
// to ask for it.
void QfLp::setWithholding(const std::string& gw, bool on) {
  LpLock lock(&impl_->mu);
  impl_->records[gw].withholding = on;
}

// This getter and the next work with the acceptor up or down and return -1 for a session that is
// not configured.
int QfLp::nextSenderSeq(const std::string& gw) {
  return impl_->withStore(gw, [](FIX::MessageStore* s) { return s->getNextSenderMsgSeqNum(); });
}
int QfLp::nextTargetSeq(const std::string& gw) {
  return impl_->withStore(gw, [](FIX::MessageStore* s) { return s->getNextTargetMsgSeqNum(); });
}
// Makes the LP number its next message `seq`. If the gateway expects 10 and this sets 12, the
// gateway sees 10 and 11 missing. The lambda returns 0 only because withStore() wants an int.
void QfLp::setNextSenderSeq(const std::string& gw, int seq) {
  impl_->withStore(gw, [seq](FIX::MessageStore* s) {
    s->setNextSenderMsgSeqNum(seq);
    return 0;
  });
}
// Changes what the LP expects from the gateway. With a number below the gateway's next one, the LP
// sees a gap and asks for a resend.
void QfLp::setNextTargetSeq(const std::string& gw, int seq) {
  impl_->withStore(gw, [seq](FIX::MessageStore* s) {
    s->setNextTargetMsgSeqNum(seq);
    return 0;
  });
}

// Returns a copy made under the lock, so the test can go through it while QuickFIX's threads keep
// adding messages. The same goes for sent() and events().
std::vector<std::string> QfLp::received(const std::string& gw) {
  LpLock lock(&impl_->mu);
  return impl_->records[gw].received;
}
std::vector<std::string> QfLp::sent(const std::string& gw) {
  LpLock lock(&impl_->mu);
  return impl_->records[gw].sent;
}
std::vector<std::string> QfLp::events(const std::string& gw) {
  LpLock lock(&impl_->mu);
  return impl_->records[gw].events;
}

// Meant for reading after a failed test. Within a session the lines are grouped by kind, so the
// order between an event and a message cannot be read from it.
std::string QfLp::transcript() {
  LpLock lock(&impl_->mu);
  std::ostringstream out;
  for (std::map<std::string, SessionRecord>::const_iterator it = impl_->records.begin(); it != impl_->records.end();
       ++it) {
    const SessionRecord& r = it->second;
    out << "--- LP session with " << (it->first.empty() ? "(global)" : it->first) << "\n";
    for (size_t i = 0; i < r.events.size(); ++i) out << "  event: " << r.events[i] << "\n";
    for (size_t i = 0; i < r.received.size(); ++i) out << "  in:    " << printable(r.received[i]) << "\n";
    for (size_t i = 0; i < r.sent.size(); ++i) out << "  out:   " << printable(r.sent[i]) << "\n";
    for (size_t i = 0; i < r.problems.size(); ++i) out << "  problem: " << r.problems[i] << "\n";
  }
  return out.str();
}

// Waits for a single message that has all the fields. The whole history counts, including messages
// that came before the call, so a test needs a value of its own to find the right one:
// "112=via-Tls" does not match a message with "112=via-TlsViaSocks5", since hasField() compares
// whole fields.
bool QfLp::waitReceived(const std::string& gw, const std::vector<std::string>& fields,
                        std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  return impl->waitFor(timeout, [impl, &gw, &fields]() NO_THREAD_SAFETY_ANALYSIS {
    const std::vector<std::string>& msgs = impl->records[gw].received;
    for (size_t i = 0; i < msgs.size(); ++i) {
      bool all = true;
      for (size_t j = 0; j < fields.size() && all; ++j) all = hasField(msgs[i], fields[j]);
      if (all) return true;
    }
    return false;
  });
}

// Matches any part of an event's text, and events from before the call count as well.
bool QfLp::waitEvent(const std::string& gw, const std::string& text, std::chrono::milliseconds timeout) {
  Impl* impl = impl_.get();
  return impl->waitFor(timeout, [impl, &gw, &text]() NO_THREAD_SAFETY_ANALYSIS {
    const std::vector<std::string>& ev = impl->records[gw].events;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (contains(ev[i], text)) return true;
    }
    return false;
  });
}

// Collects the rejects the LP sent, suspicious events and recorded problems for all sessions, then
// drops the lines that contain one of the `allowed` texts. An empty result means nothing was
// found. The phrases below are matched with their case, which is why some stand there twice.
std::vector<std::string> QfLp::complaints(const std::vector<std::string>& allowed) {
  // Event texts of QuickFIX's Session that mean the LP found fault with the
  // gateway or lost track of the session.
  static const char* const kTroubles[] = {
      "too high",
      "too low",
      "Rejected",
      "reject",
      "Invalid",
      "invalid",
      "Incorrect",
      "Timed out",
      "timed out",
      "Error",
      "error",
      "Required",
      "not defined",
      "Sent ResendRequest",
      "Connection reset",
      "Logon state is not valid",
      "Received logon response before sending request",
      "ResendRequest for messages",
  };
  LpLock lock(&impl_->mu);
  std::vector<std::string> out;
  for (std::map<std::string, SessionRecord>::const_iterator it = impl_->records.begin(); it != impl_->records.end();
       ++it) {
    const std::string who = it->first.empty() ? "LP" : "LP session with " + it->first;
    const SessionRecord& r = it->second;
    for (size_t i = 0; i < r.sent.size(); ++i) {
      const std::string& m = r.sent[i];
      // Rejects are taken from the sent messages and not from events, so the line shows the whole
      // message with the reason in it.
      if (hasField(m, "35=3")) out.push_back(who + " sent a session-level Reject: " + printable(m));
      if (hasField(m, "35=j")) out.push_back(who + " sent a BusinessMessageReject: " + printable(m));
    }
    for (size_t i = 0; i < r.events.size(); ++i) {
      const std::string& e = r.events[i];
      bool trouble = false;
      // Stops at the first phrase that fits, so an event with several of them is reported once.
      for (size_t k = 0; k < sizeof(kTroubles) / sizeof(kTroubles[0]) && !trouble; ++k)
        trouble = contains(e, kTroubles[k]);
      if (trouble) out.push_back(who + " event: " + e);
    }
    for (size_t i = 0; i < r.problems.size(); ++i) out.push_back(who + ": " + r.problems[i]);
  }
  std::vector<std::string> kept;
  for (size_t i = 0; i < out.size(); ++i) {
    bool ok = false;
    // Compared with the finished line, including its prefix. An allowed text should be narrow: the
    // gateway's CompID, for example, would hide every complaint about that session.
    for (size_t k = 0; k < allowed.size() && !ok; ++k) ok = contains(out[i], allowed[k]);
    if (!ok) kept.push_back(out[i]);
  }
  return kept;
}

// Call it before the connection is cut, once per expected drop; onLogout() has already judged the
// disconnect if it comes later.
void QfLp::expectDisconnect(const std::string& gw) {
  LpLock lock(&impl_->mu);
  ++impl_->records[gw].expectedDisconnects;
}

// Returns the value of the first field with this tag, or an empty string if there is none. It
// steps from one field start to the next, so tag 5 is not found inside "35=".
std::string fieldOf(const std::string& msg, int tag) {
  const std::string key = std::to_string(tag) + "=";
  size_t pos = 0;
  while (pos < msg.size()) {
    if (msg.compare(pos, key.size(), key) == 0) {
      const size_t end = msg.find(kSOH, pos);
      // With SOH shown as |, tag 112 in "35=0|112=abc|" starts at 5, its key has 4 characters and
      // the SOH is at 12, so the value has 12 - 5 - 4 = 3 characters. A last field without SOH
      // runs to the end of the message.
      return msg.substr(pos + key.size(), end == std::string::npos ? std::string::npos : end - pos - key.size());
    }
    const size_t next = msg.find(kSOH, pos);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return "";
}

// Keeps the order of the messages. The type must match in full, so "A" does not pick up "AE".
std::vector<std::string> ofType(const std::vector<std::string>& msgs, const std::string& msgType) {
  std::vector<std::string> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (hasField(msgs[i], "35=" + msgType)) out.push_back(msgs[i]);
  }
  return out;
}

}  // namespace interop

#pragma GCC diagnostic pop
