// The QuickFIX side of the benchmark: a QuickFIX FIX 4.4 initiator (Debian's
// libquickfix-dev) with its FileStore, a FileLog and a data dictionary, that
// sends one MarketDataRequest after its Logon and hands every
// MarketDataSnapshotFullRefresh to a callback as a plain quote.
//
// This header is shared by the C++14 translation unit that uses QuickFIX
// (whose headers need C++14) and by the benchmark; it names no QuickFIX type.
//
// Threads: start(), waitLoggedOn() and stop() are called from one thread.
// The callback runs on QuickFIX's connection thread, one message at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace fixbench {

// What the application takes from one snapshot: the fields of the gateway's
// MarketData record.
struct QfQuote {
  std::string symbol;
  std::string mdReqID;
  double bid = 0;
  double ask = 0;
  double bidSize = 0;
  double askSize = 0;
};

struct QfReceiverOptions {
  std::string dir;             // store and log directories go here
  std::string dataDictionary;  // path of the FIX 4.4 dictionary
  int port = 0;                // the flood source on 127.0.0.1
  std::string senderCompID;
  std::string targetCompID;
  std::string symbol;  // asked for in the MarketDataRequest
};

class QfReceiver {
 public:
  using QuoteFn = std::function<void(QfQuote& quote)>;

  QfReceiver(QfReceiverOptions options, QuoteFn onQuote);
  ~QfReceiver();
  QfReceiver(const QfReceiver&) = delete;
  QfReceiver& operator=(const QfReceiver&) = delete;

  // Starts the initiator. False with *error set when QuickFIX refuses the
  // settings or the dictionary.
  bool start(std::string* error);
  // Waits until the session is logged on (the MarketDataRequest has then
  // been sent) or `timeoutMs` passes.
  bool waitLoggedOn(int timeoutMs);
  // Logs out and stops the initiator.
  void stop();

  // Snapshots handed to the callback so far.
  long handled() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fixbench
