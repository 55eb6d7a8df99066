// QuickFIX initiator for the benchmark (C++14: QuickFIX 1.15's headers use
// dynamic exception specifications).
#include "qf_receiver.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <quickfix/Application.h>
#include <quickfix/Exceptions.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/MessageCracker.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketInitiator.h>
#include <quickfix/fix44/MarketDataRequest.h>
#include <quickfix/fix44/MarketDataSnapshotFullRefresh.h>

namespace fixbench {

// Both the application QuickFIX calls back and the cracker that sorts messages by type. The
// initiator is declared last, so it is destroyed before the factories and settings it was built
// from.
struct QfReceiver::Impl : public FIX::Application, public FIX::MessageCracker {
  QfReceiverOptions options;
  QuoteFn onQuote;
  // Relaxed order is enough: the number stands alone and no other data is published through it.
  std::atomic<long> count{0};

  std::mutex mu;
  std::condition_variable cv;
  bool loggedOn = false;  // guarded by mu

  std::unique_ptr<FIX::SessionSettings> settings;
  std::unique_ptr<FIX::FileStoreFactory> storeFactory;
  std::unique_ptr<FIX::FileLogFactory> logFactory;
  std::unique_ptr<FIX::ThreadedSocketInitiator> initiator;

  // ---- FIX::Application ----------------------------------------------------

  void onCreate(const FIX::SessionID&) override {}

  // Subscribes before raising loggedOn, so a caller released by waitLoggedOn() knows the request
  // has already been handed to the session. It asks for a snapshot plus updates ('1'), full depth
  // (0) and full refreshes (0), for bids ('0') and offers ('1'), because onMessage() handles full
  // snapshots only.
  void onLogon(const FIX::SessionID& id) override {
    FIX44::MarketDataRequest req(FIX::MDReqID("QF_" + options.symbol), FIX::SubscriptionRequestType('1'),
                                 FIX::MarketDepth(0));
    req.set(FIX::MDUpdateType(0));
    FIX44::MarketDataRequest::NoMDEntryTypes types;
    types.set(FIX::MDEntryType('0'));
    req.addGroup(types);
    // addGroup() copied the first entry into the request, so the same object can be refilled for
    // the second.
    types.set(FIX::MDEntryType('1'));
    req.addGroup(types);
    FIX44::MarketDataRequest::NoRelatedSym sym;
    sym.set(FIX::Symbol(options.symbol));
    req.addGroup(sym);
    FIX::Session::sendToTarget(req, id);
    {
      // The lock covers only the flag; notifying after its release lets the woken thread take mu
      // at once.
      std::lock_guard<std::mutex> lock(mu);
      loggedOn = true;
    }
    cv.notify_all();
  }

  // No notification here, since waitLoggedOn() waits only for the flag to become true.
  void onLogout(const FIX::SessionID&) override {
    std::lock_guard<std::mutex> lock(mu);
    loggedOn = false;
  }

  void toAdmin(FIX::Message&, const FIX::SessionID&) override {}
  void toApp(FIX::Message&, const FIX::SessionID&) throw(FIX::DoNotSend) override {}
  void fromAdmin(const FIX::Message&, const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                                   FIX::IncorrectTagValue, FIX::RejectLogon) override {}
  void fromApp(const FIX::Message& message,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat, FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override {
    // Picks the onMessage() overload for the message type. A type without an override here ends in
    // UnsupportedMessageType, which the exception specification therefore has to list.
    crack(message, id);
  }

  // ---- FIX::MessageCracker -------------------------------------------------

  void onMessage(const FIX44::MarketDataSnapshotFullRefresh& m, const FIX::SessionID&) override {
    // Fields are read with getIfSet(), so an absent one leaves the default in the quote instead of
    // throwing FieldNotFound.
    QfQuote q;
    FIX::Symbol symbol;
    if (m.getIfSet(symbol)) q.symbol = symbol.getValue();
    FIX::MDReqID mdReqID;
    if (m.getIfSet(mdReqID)) q.mdReqID = mdReqID.getValue();

    // The last entry of each side wins, as in the gateway.
    FIX::NoMDEntries entries;
    if (m.getIfSet(entries)) {
      FIX44::MarketDataSnapshotFullRefresh::NoMDEntries group;
      FIX::MDEntryType type;
      FIX::MDEntryPx px;
      FIX::MDEntrySize size;
      // QuickFIX numbers group entries from 1, hence the inclusive upper bound.
      for (int i = 1; i <= entries.getValue(); ++i) {
        m.getGroup(static_cast<unsigned>(i), group);
        if (!group.getIfSet(type)) continue;
        // px and size outlive the iteration, so an entry lacking one must yield 0 explicitly or it
        // would inherit the previous entry's number.
        const double p = group.getIfSet(px) ? static_cast<double>(px.getValue()) : 0.0;
        const double s = group.getIfSet(size) ? static_cast<double>(size.getValue()) : 0.0;
        // Entries that are neither bid nor offer are passed over. With bids of 1.10 and then 1.12
        // in one snapshot, q.bid ends as 1.12.
        if (type.getValue() == '0') {
          q.bid = p;
          q.bidSize = s;
        } else if (type.getValue() == '1') {
          q.ask = p;
          q.askSize = s;
        }
      }
    }
    count.fetch_add(1, std::memory_order_relaxed);
    // Runs on QuickFIX's connection thread, so a callback that blocks also holds up reading. The
    // quote is a local passed by reference, which the callback may move from.
    onQuote(q);
  }
};

QfReceiver::QfReceiver(QfReceiverOptions options, QuoteFn onQuote) : impl_(new Impl) {
  impl_->options = std::move(options);
  impl_->onQuote = std::move(onQuote);
}

// Ends QuickFIX's threads while Impl, which they call into, still exists.
QfReceiver::~QfReceiver() { stop(); }

// Builds settings, factories and initiator in dependency order, then starts connecting. Success
// means only that the initiator is running; the logon comes later and is awaited with
// waitLoggedOn().
bool QfReceiver::start(std::string* error) {
  const QfReceiverOptions& o = impl_->options;
  try {
    impl_->settings.reset(new FIX::SessionSettings());
    FIX::Dictionary defaults;
    defaults.setString("ConnectionType", "initiator");
    defaults.setString("SocketConnectHost", "127.0.0.1");
    defaults.setInt("SocketConnectPort", o.port);
    defaults.setInt("HeartBtInt", 30);
    // Retries after one second, so an early failed connect costs the run little time.
    defaults.setInt("ReconnectInterval", 1);
    defaults.setString("FileStorePath", o.dir + "/store");
    defaults.setString("FileLogPath", o.dir + "/log");
    // Equal start and end times make the session run around the clock, so no scheduled end falls
    // inside a run.
    defaults.setString("StartTime", "00:00:00");
    defaults.setString("EndTime", "00:00:00");
    defaults.setString("UseDataDictionary", "Y");
    defaults.setString("DataDictionary", o.dataDictionary);
    defaults.setString("ResetOnLogon", "N");
    defaults.setString("ResetOnLogout", "N");
    defaults.setString("ResetOnDisconnect", "N");
    impl_->settings->set(defaults);
    FIX::Dictionary session;
    session.setString("BeginString", "FIX.4.4");
    session.setString("SenderCompID", o.senderCompID);
    session.setString("TargetCompID", o.targetCompID);
    // The session entry holds just its identity; everything else comes from the defaults set
    // above.
    impl_->settings->set(FIX::SessionID("FIX.4.4", o.senderCompID, o.targetCompID), session);

    impl_->storeFactory.reset(new FIX::FileStoreFactory(*impl_->settings));
    impl_->logFactory.reset(new FIX::FileLogFactory(*impl_->settings));
    impl_->initiator.reset(
        new FIX::ThreadedSocketInitiator(*impl_, *impl_->storeFactory, *impl_->settings, *impl_->logFactory));
    impl_->initiator->start();
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    // With the initiator gone, a later stop() or the destructor returns at once.
    impl_->initiator.reset();
    return false;
  }
  return true;
}

// Returns at once if the logon has already happened, and false if the time runs out first. The
// predicate also absorbs spurious wakeups.
bool QfReceiver::waitLoggedOn(int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return impl_->loggedOn; });
}

// An empty initiator marks the stopped state, so repeated calls, or the destructor after an
// explicit stop, do nothing. The initiator goes before the factories because it uses them while it
// lives.
void QfReceiver::stop() {
  if (!impl_->initiator) return;
  try {
    impl_->initiator->stop();
  } catch (const std::exception&) {
    // Nothing to do: the initiator is gone either way.
  }
  impl_->initiator.reset();
  impl_->logFactory.reset();
  impl_->storeFactory.reset();
}

long QfReceiver::handled() const { return impl_->count.load(std::memory_order_relaxed); }

}  // namespace fixbench
