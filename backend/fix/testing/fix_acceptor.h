// Test support: a scriptable FIX counterparty (acceptor) on loopback, and a
// gateway wired to it with short timings.
//
//   SessionHarness h;                          // acceptor + gateway + session "YOFX2"
//   std::shared_ptr<FixPeer> peer = h.logIn();  // Connect; the Logon is answered
//   peer->send("1", "112=T1\001");              // TestRequest, next MsgSeqNum
//   std::optional<std::string> hb = peer->receiveType("0");
//
// FixAcceptor listens on 127.0.0.1 on a free port and accepts every
// connection; each becomes a FixPeer. A peer frames what the gateway sends
// into a queue (receive / receiveType) and a history, and sends raw bytes or
// messages built with its own SenderCompID, TargetCompID and an
// auto-incrementing MsgSeqNum, which by default goes on across the
// acceptor's connections (AcceptorOptions::firstSeqNum). By default it answers the first Logon of its
// connection at once (AcceptorOptions::autoLogon / onLogon).
//
// Threads: the acceptor runs one accept thread, each peer one reader thread
// (which also sends the automatic Logon answer and runs onLogon). Every
// public member may be called from the test's thread while they run.
// Destroying the acceptor closes and joins every peer.
//
// Locks (all leaf locks of the test code): FixAcceptor::mu_ guards the peer
// list and queue; FixPeer::mu_ guards the received messages, the pause and
// closed flags and the next MsgSeqNum.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fix/session/engine.h"
#include "fix/testing/files.h"
#include "fix/timings.h"
#include "fix/transport/tcp_stream.h"

namespace fix::testing {

using std::chrono::milliseconds;
inline constexpr milliseconds kDefaultWait{3000};

class FixPeer;

struct AcceptorOptions {
  std::string senderCompID = "YOFX";   // 49 of what the acceptor sends
  std::string targetCompID = "YOFX2";  // 56 of what the acceptor sends
  std::string beginString = "FIX.4.4";
  // MsgSeqNum of every connection's first message. Unset: the first
  // connection starts at 1 and each later one goes on from where the
  // previous connection's numbers stood (its next MsgSeqNum), as a
  // counterparty that keeps its numbers across connections does.
  std::optional<int64_t> firstSeqNum;
  // Answer the first Logon of each connection from the peer's reader thread:
  // with onLogon when set, else with logonAnswer(logonAnswerFields).
  bool autoLogon = true;
  std::string logonAnswerFields;  // extra fields, each ending in SOH (e.g. "141=Y\001")
  std::function<void(FixPeer& peer, const std::string& logon)> onLogon;
};

// One accepted connection, seen from the counterparty's side.
class FixPeer {
 public:
  // `firstSeqNum`: the MsgSeqNum of the connection's first message.
  FixPeer(std::shared_ptr<TcpStream> stream, AcceptorOptions options, int64_t firstSeqNum);
  ~FixPeer();
  FixPeer(const FixPeer&) = delete;
  FixPeer& operator=(const FixPeer&) = delete;

  // ---- What the gateway sent -------------------------------------------

  // The next message not yet taken, in arrival order; nullopt on time-out.
  std::optional<std::string> receive(milliseconds timeout = kDefaultWait);
  // The next message of MsgType `msgType`; the messages before it are taken
  // and dropped (history() keeps them).
  std::optional<std::string> receiveType(std::string_view msgType, milliseconds timeout = kDefaultWait);
  // Every message received on this connection, in order.
  std::vector<std::string> history() const;
  // When each message of history() was read off the socket, in the same
  // order. Read as soon as it arrives, so a time here is never earlier than
  // the message's arrival: a lower bound on when the gateway sent it.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;
  // Waits until the gateway's side has closed the connection (or the read
  // failed); true when it has.
  bool waitClosed(milliseconds timeout = kDefaultWait) const;

  // ---- Sending ----------------------------------------------------------

  // A complete message with this peer's comp IDs, SendingTime now, and the
  // next MsgSeqNum (which advances). `fields` follow the header, each ending
  // in SOH. Numbers follow call order, so build messages in separate
  // statements: in `build(a) + build(b)` either may be built first.
  std::string build(std::string_view msgType, std::string_view fields = {});
  // The same with a MsgSeqNum of the caller's; the counter does not move.
  std::string buildWithSeq(std::string_view msgType, int64_t seqNum, std::string_view fields = {}) const;
  // A Logon answer: "98=0", "108=30", then `extraFields`; next MsgSeqNum.
  std::string logonAnswer(std::string_view extraFields = {});
  // build() and write it; false when the write failed.
  bool send(std::string_view msgType, std::string_view fields = {});
  // Writes bytes as they are, in one write (2 s deadline).
  bool sendRaw(std::string_view bytes);

  int64_t nextSeqNum() const;
  void setNextSeqNum(int64_t n);

  // ---- Behaviour --------------------------------------------------------

  // Stops reading the socket (the gateway's writes pile up in the socket
  // buffers and eventually block); resumeReading() reads on.
  void stopReading();
  void resumeReading();
  // Closes the connection; the gateway's reader sees the end of the stream.
  void close();

  TcpStream& stream() { return *stream_; }

 private:
  void readLoop();

  const std::shared_ptr<TcpStream> stream_;
  const AcceptorOptions options_;
  // Guarded by mu_; changed_ is notified on every change.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<std::string> pending_;
  std::vector<std::string> history_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  int64_t nextSeq_;
  bool paused_ = false;
  bool closed_ = false;         // the read side has ended
  bool stopping_ = false;       // close() or the destructor has begun
  bool logonAnswered_ = false;  // reader thread only
  std::thread reader_;
};

class FixAcceptor {
 public:
  explicit FixAcceptor(AcceptorOptions options = {});
  ~FixAcceptor();
  FixAcceptor(const FixAcceptor&) = delete;
  FixAcceptor& operator=(const FixAcceptor&) = delete;

  int port() const { return port_; }
  const AcceptorOptions& options() const { return options_; }

  // The next accepted connection not yet taken; nullptr on time-out.
  std::shared_ptr<FixPeer> waitForPeer(milliseconds timeout = kDefaultWait);
  // Number of connections accepted so far.
  size_t accepted() const;

 private:
  void acceptLoop();

  const AcceptorOptions options_;
  int listenFd_ = -1;
  int port_ = 0;
  // Guarded by mu_; changed_ is notified on every change.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FixPeer>> all_;
  std::deque<std::shared_ptr<FixPeer>> fresh_;
  bool stopping_ = false;
  std::thread acceptor_;
};

// A listener whose accept queue is full: a dial to port() gets no answer
// (the kernel drops the SYN), so the dial hangs until its time-out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

// Short timings: connect / TLS / proxy 1 s, Logon read 1 s, writes 500 ms,
// Logout 300 ms, read deadline 300 ms, heartbeat 200 ms, liveness margin 40 ms.
Timings fastTimings();

// A session named like YOFX2 ("YOFX2", "YOFX Market Data Feed") that dials
// `acceptor` directly over plain TCP, with the comp IDs it expects, user
// "YOFX2" and a test password.
SessionConfig sessionFor(const FixAcceptor& acceptor, std::string id = "YOFX2");

// A gateway over `sessions` that stores in `storeDir`.
std::unique_ptr<GatewayEngine> makeGateway(const std::string& storeDir, std::vector<SessionConfig> sessions,
                                           const Timings& timings = fastTimings(),
                                           std::function<void(TestPoint, const Connection&)> testHook = {},
                                           std::optional<Supervision> supervision = {},
                                           bool acknowledgedDelivery = false, SequenceStoreOptions sequenceStore = {});

// Polls `pred` until it is true or `timeout` passes.
bool waitUntil(const std::function<bool()>& pred, milliseconds timeout = kDefaultWait);

// An acceptor, a gateway with one session pointing at it, and a temp store.
struct HarnessOptions {
  AcceptorOptions acceptor;
  Timings timings = fastTimings();
  std::function<void(SessionConfig&)> configure;               // adjusts the session before the gateway is built
  std::function<void(TestPoint, const Connection&)> testHook;  // EngineOptions::testHook
  std::optional<Supervision> supervision;                      // GatewayOptions::supervision
  bool acknowledgedDelivery = false;                           // GatewayOptions::acknowledgedDelivery
  SequenceStoreOptions sequenceStore;                          // GatewayOptions::sequenceStore
};

class SessionHarness {
 public:
  explicit SessionHarness(HarnessOptions options = {});
  ~SessionHarness();

  // Connect(), take the accepted connection and wait for "LOGGED_IN". A
  // failure is reported to GoogleTest and yields nullptr.
  std::shared_ptr<FixPeer> logIn();

  std::string status();
  bool waitForStatus(std::string_view status, milliseconds timeout = kDefaultWait);
  // The session's entry of GetDetailedStatus().
  SessionInfo info();
  StreamPtr conn();

  TempDir dir;
  FixAcceptor acceptor;
  std::unique_ptr<GatewayEngine> gw;
  std::shared_ptr<LPSession> session;
};

}  // namespace fix::testing
