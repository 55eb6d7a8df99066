// Connect and the connect task.
//
// Connect() runs on the application's thread: under mu it refuses a session
// that is already connecting, connected or logged in, logs the connecting
// line, marks the session "CONNECTING" and starts the connect task.
//
// connectSession() is the connect task: dial (directly or through the proxy),
// TLS, TCP tuning, store the stream ("CONNECTED"), Logon, then "LOGGED_IN" and
// the heartbeat and reader tasks. It takes mu only for the short state
// changes, never while dialling, handshaking or logging on.
//
// Teardown: while the stream is being dialled, upgraded or logged on, a stop
// callback closes it, so Shutdown() wakes the task at once. The stream is
// stored in the session only if no stop was requested by then (checked under
// mu, the same lock under which Shutdown() closes stored streams).
//
// An attempt only ever changes the session while the session is still its
// own: the stream is installed only if the status is still "CONNECTING" (a
// Disconnect() during the dial cancels the attempt), and the outcome of the
// Logon is applied only if the session's stream is still the one this attempt
// installed (a Disconnect() during the Logon has already cleared it, and a new
// attempt may have started since).
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "fix/gateway.h"
#include "fix/logger.h"
#include "fix/proxy.h"
#include "fix/tcp_stream.h"
#include "fix/tls_stream.h"

namespace fix {

Error FIXGateway::Connect(const std::string& sessionID) {
  std::shared_ptr<LPSession> session;
  {
    WriterMutexLock lock(&mu);
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return Error::Format("session not found: {}", sessionID);
    session = it->second;
    if (session->Status == kStatusConnecting || session->Status == kStatusConnected ||
        session->Status == kStatusLoggedIn) {
      return Error::Format("session already {}", session->Status);
    }
    if (session->UseProxy) {
      logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}", session->Name, session->Host, session->Port,
           session->ProxyHost, session->ProxyPort);
    } else {
      logf("[FIX] Connecting to {} at {}:{}", session->Name, session->Host, session->Port);
    }
    session->Status = std::string(kStatusConnecting);
  }

  if (!spawnTask([this, session](std::stop_token stop) { connectSession(session, stop); })) {
    // Shutdown() has begun: no task may start any more.
    WriterMutexLock lock(&mu);
    session->Status = std::string(kStatusDisconnected);
    return Error::New("gateway is shut down");
  }
  return Error();
}

void FIXGateway::connectSession(const std::shared_ptr<LPSession>& session, std::stop_token stop) {
  const Timings& t = timings();
  auto markDisconnected = [&] {
    WriterMutexLock lock(&mu);
    // Only while the attempt still owns the session (see the file comment).
    if (session->Status == kStatusConnecting && !session->conn) session->Status = std::string(kStatusDisconnected);
  };

  // 1. Open the stream.
  Result<std::shared_ptr<TcpStream>> dialed = session->UseProxy ? dialViaHTTPProxy(*session, t, stop)
                                                                : dialTCP(session->Host, session->Port,
                                                                          t.connectTimeout, stop);
  if (!dialed) {
    if (!stop.stop_requested()) logf("[FIX] Failed to connect to {}: {}", session->Name, dialed.error());
    markDisconnected();
    return;
  }
  const std::shared_ptr<TcpStream> tcp = *dialed;
  // From here on a stop request closes the TCP stream (and with it any TLS
  // layer above it), which fails the handshake or the Logon at once.
  std::stop_callback closeOnStop(stop, [tcp] { tcp->close(); });

  // 2. TLS.
  StreamPtr stream = tcp;
  if (session->SSL) {
    logf("[FIX] Upgrading connection to TLS for {}", session->Name);
    Result<StreamPtr> tls = upgradeToTLS(tcp, session->Host, deadlineIn(t.tlsHandshakeTimeout));
    if (!tls) {
      if (!stop.stop_requested()) logf("[FIX] TLS handshake failed for {}: {}", session->Name, tls.error());
      tcp->close();
      markDisconnected();
      return;
    }
    logf("[FIX] TLS handshake successful for {}", session->Name);
    stream = *tls;
  } else {
    // 3. Plain TCP (direct or tunnelled) gets the session's TCP settings.
    applyTcpOptimizations(*tcp);
    logf("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  }

  // 4. Store the stream.
  {
    WriterMutexLock lock(&mu);
    if (stop.stop_requested() || session->Status != kStatusConnecting || session->conn) {
      // Shut down, or disconnected (and perhaps reconnected) meanwhile: this
      // attempt is over without a trace in the session.
      stream->close();
      return;
    }
    session->conn = stream;
    session->Status = std::string(kStatusConnected);
  }
  logf("[FIX] TCP connected to {}", session->Name);

  // 5. Logon.
  std::string leftover;
  Error err = sendLogon(session, leftover);
  bool loggedIn = false;
  {
    WriterMutexLock lock(&mu);
    const bool stillOurs = session->conn == stream;
    if (err.ok() && stillOurs && stop.stop_requested()) {
      err = Error::New("gateway is shutting down");
    } else if (err.ok() && !stillOurs) {
      err = Error::New("session disconnected during logon");
    }
    if (err.ok()) {
      session->Status = std::string(kStatusLoggedIn);
      session->LastHeartbeat = std::chrono::system_clock::now();
      loggedIn = true;
    } else if (stillOurs) {
      stream->close();
      session->conn.reset();
      session->Status = std::string(kStatusDisconnected);
    }
  }
  if (!loggedIn) {
    stream->close();
    if (!stop.stop_requested()) logf("[FIX] Logon failed for {}: {}", session->Name, err);
    return;
  }
  logf("[FIX] Logged in to {}", session->Name);

  // 6. The session's tasks: heartbeat first, then the reader with the bytes
  // that followed the Logon answer.
  spawnTask([this, session](std::stop_token st) { heartbeatLoop(session, st); });
  spawnTask([this, session, leftover = std::move(leftover)](std::stop_token st) mutable {
    readMessages(session, std::move(leftover), st);
  });
}

}  // namespace fix
