// Connect and the connect task.
//
// Connect() runs on the application's thread: under mu it refuses a session
// that its sequence store has fenced (fix/sequence_store.h) or that is
// already connecting, connected or logged in, logs the connecting
// line, marks the session "CONNECTING", makes a new attempt the session's
// current one and starts the attempt's connect task. A task that cannot be
// started puts the session back to "DISCONNECTED" and Connect returns why.
//
// connectSession() is the connect task: dial (directly or through the proxy),
// TLS, TCP tuning, store the stream ("CONNECTED"), Logon, then "LOGGED_IN" and
// the heartbeat and reader tasks. It takes mu only for the short state
// changes, never while dialling, handshaking or logging on.
//
// The attempt's stop token is requested by Disconnect() and by Shutdown();
// while the stream is being dialled, tunnelled, upgraded or logged on, a stop
// callback closes it, so either ends the network work at once. A Disconnect()
// that ends the attempt before its stream is stored logs "[FIX] Connection
// attempt to <session> cancelled"; Shutdown() ends it silently.
//
// Every change this task makes to the session happens only while its attempt
// is still the session's current one: a failed dial of an older attempt
// cannot reset a newer attempt's "CONNECTING", and a Logon outcome is applied
// only if the session's stream is still the one this attempt stored.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "fix/logger.h"
#include "fix/session/engine.h"
#include "fix/transport/dial.h"
#include "fix/transport/proxy.h"
#include "fix/transport/tcp_stream.h"
#include "fix/transport/tls_stream.h"

namespace fix {

Error GatewayEngine::Connect(const std::string& sessionID) {
  std::shared_ptr<LPSession> session;
  ConnectionPtr attempt;
  {
    WriterMutexLock lock(&mu);
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return Error::Format("session not found: {}", sessionID);
    session = it->second;
    // Its sequence store failed: its numbers are no longer its own.
    if (session->keeper && session->keeper->fenced()) return session->keeper->refusal();
    if (session->Status == kStatusConnecting || session->Status == kStatusConnected ||
        session->Status == kStatusLoggedIn) {
      return Error::Format("session already {}", session->Status);
    }
    attempt = startAttempt(session);
    // With reconnect on, the session is kept up until Disconnect.
    session->reconnectWanted = supervision_.reconnect;
    session->reconnectDelay = std::chrono::milliseconds(0);
  }

  Error err = spawnTask("connect", [this, attempt](std::stop_token) { connectSession(attempt); });
  if (!err.ok()) {
    // Shutdown() has begun, or the system refused the thread: the attempt
    // never ran.
    WriterMutexLock lock(&mu);
    if (isCurrent(*attempt)) {
      session->Status = std::string(kStatusDisconnected);
      session->reconnectWanted = false;
    }
    return err;
  }
  return Error();
}

ConnectionPtr GatewayEngine::startAttempt(const std::shared_ptr<LPSession>& session) {
  if (session->UseProxy) {
    logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}", session->Name, session->Host, session->Port,
         session->ProxyHost, session->ProxyPort);
  } else {
    logf("[FIX] Connecting to {} at {}:{}", session->Name, session->Host, session->Port);
  }
  session->Status = std::string(kStatusConnecting);
  return beginAttempt(session);
}

void GatewayEngine::connectSession(const ConnectionPtr& attempt) {
  LPSession& session = attempt->session();
  const Timings& t = timings();
  const std::stop_token stop = attempt->stopToken();

  // The attempt ended before its stream was stored: say why (a Disconnect
  // cancelled it, or the network failed), unless the gateway is shutting
  // down, and put the session back to "DISCONNECTED" if it is still this
  // attempt's.
  auto failBeforeStored = [&](auto logFailure) {
    const bool failed = !attempt->shuttingDown() && !attempt->cancelled();
    if (failed) countEnd(*attempt, DisconnectCause::kConnectFailed);
    if (attempt->shuttingDown()) {
      // silent
    } else if (attempt->cancelled()) {
      logf("[FIX] Connection attempt to {} cancelled", session.Name);
    } else {
      logFailure();
    }
    {
      WriterMutexLock lock(&mu);
      if (isCurrent(*attempt) && session.Status == kStatusConnecting && !session.conn) {
        session.Status = std::string(kStatusDisconnected);
      }
    }
    if (failed) scheduleReconnect(attempt);
  };

  // 1. Open the stream (never to a host that is not configured).
  Result<std::shared_ptr<TcpStream>> dialed = dialSession(session, t, stop, resolver());
  if (!dialed) {
    failBeforeStored([&] { logf("[FIX] Failed to connect to {}: {}", session.Name, dialed.error()); });
    return;
  }
  const std::shared_ptr<TcpStream> tcp = *dialed;
  // From here on a stop request closes the TCP stream (and with it any TLS
  // layer above it), which fails the handshake or the Logon at once.
  std::stop_callback closeOnStop(stop, [tcp] { tcp->close(); });

  // 2. TLS.
  StreamPtr stream = tcp;
  if (session.SSL) {
    logf("[FIX] Upgrading connection to TLS for {}", session.Name);
    Result<StreamPtr> tls = upgradeToTLS(tcp, session.Host, deadlineIn(t.tlsHandshakeTimeout));
    if (!tls) {
      tcp->close();
      failBeforeStored([&] { logf("[FIX] TLS handshake failed for {}: {}", session.Name, tls.error()); });
      return;
    }
    logf("[FIX] TLS handshake successful for {}", session.Name);
    stream = *tls;
  } else {
    // 3. Plain TCP (direct or tunnelled) gets the session's TCP settings.
    applyTcpOptimizations(*tcp);
    logf("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  }
  testPoint(TestPoint::kConnectDialled, *attempt);

  // 4. Store the stream, unless the attempt was cancelled meanwhile.
  attempt->setStream(stream);
  bool stored = false;
  {
    WriterMutexLock lock(&mu);
    if (!stop.stop_requested() && isCurrent(*attempt) && session.Status == kStatusConnecting && !session.conn) {
      session.conn = stream;
      session.Status = std::string(kStatusConnected);
      stored = true;
    }
  }
  if (!stored) {
    stream->close();
    failBeforeStored([] {});
    return;
  }
  logf("[FIX] TCP connected to {}", session.Name);

  // 5. Logon.
  Error err = sendLogon(attempt);
  testPoint(TestPoint::kLogonDone, *attempt);
  bool loggedIn = false;
  bool failedOnItsOwn = false;
  {
    WriterMutexLock lock(&mu);
    const bool stillOurs = ownsStream(*attempt);
    if (err.ok() && stillOurs && attempt->shuttingDown()) {
      err = Error::New("gateway is shutting down");
    } else if (err.ok() && !stillOurs) {
      err = Error::New("session disconnected during logon");
    }
    if (err.ok()) {
      session.Status = std::string(kStatusLoggedIn);
      session.LastHeartbeat = std::chrono::system_clock::now();
      session.reconnectDelay = std::chrono::milliseconds(0);
      attempt->noteReceived();
      // Counted with the status change, so whoever sees LOGGED_IN sees
      // the Logon counted too.
      session.counters.loggedOn();
      loggedIn = true;
    } else if (stillOurs) {
      stream->close();
      session.conn.reset();
      session.Status = std::string(kStatusDisconnected);
    }
    failedOnItsOwn = !err.ok() && stillOurs;
  }
  if (failedOnItsOwn) countEnd(*attempt, DisconnectCause::kLogonFailed);
  if (!loggedIn) {
    stream->close();
    if (!attempt->shuttingDown()) logf("[FIX] Logon failed for {}: {}", session.Name, err);
    if (failedOnItsOwn) scheduleReconnect(attempt);
    return;
  }
  logf("[FIX] Logged in to {}", session.Name);

  // 6. The attempt's tasks: heartbeat first, then the reader, which starts
  // with the bytes that followed the Logon answer (they stay in the
  // attempt's framer). A task that cannot be started ends the attempt.
  Error started = spawnTask("heartbeat", [this, attempt](std::stop_token) { heartbeatLoop(attempt); });
  // The application's Logon callback runs before the reader starts, so what
  // it sends (a subscription) goes out before anything more is read.
  if (started.ok() && options_.onLogon) options_.onLogon(session.ID);
  if (started.ok()) started = spawnTask("reader", [this, attempt](std::stop_token) { readMessages(attempt); });
  if (!started.ok() && !attempt->shuttingDown()) {
    logf("[FIX] Ending session {}: {}", session.Name, started);
    countEnd(*attempt, DisconnectCause::kTaskFailed);
    endAttempt(*attempt);
  }
}

}  // namespace fix
