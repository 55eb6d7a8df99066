// Test support: a session driven by hand over one end of a socketpair.
//
//   StreamPair pair = makeStreamPair();
//   ConnectionPtr attempt = attachStream(*gw, session, pair.ours);  // "LOGGED_IN"
//   gw->handleResendRequest(*attempt, msg);
//   std::string bytes = readAll(*pair.peer);  // what the gateway wrote
//
// attachStream makes `stream` the session's stream as a new attempt of the
// gateway (the current one, owning the inbound numbers) in `status`, without
// starting any task, as a test of one operation needs it. A null stream gives
// an attempt without a stream and a session without `conn`. The session holds
// its attempt only weakly (its tasks hold it): keep the returned attempt for
// as long as the test uses the session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fix/session/engine.h"
#include "fix/transport/tcp_stream.h"

namespace fix::testing {

struct StreamPair {
  std::shared_ptr<TcpStream> ours;  // the gateway's end
  std::shared_ptr<TcpStream> peer;  // the test's end
};

// A connected pair of local stream sockets. Aborts the test on failure.
StreamPair makeStreamPair();

ConnectionPtr attachStream(GatewayEngine& gw, const std::shared_ptr<LPSession>& session, StreamPtr stream,
                           std::string_view status = kStatusLoggedIn);

// Clears the session's stream, as a disconnect does (no Logout is sent).
void detachStream(GatewayEngine& gw, const std::shared_ptr<LPSession>& session);

// Every byte `peer` receives until the other end closes or `timeout` passes.
std::string readAll(Stream& peer, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the attempt's reader task (readMessages) on a thread of its own until
// it ends, at most `timeout`. A reader still running then is a test failure:
// its stream is closed, which ends every correct reader, and false returned;
// one that does not end even then aborts the program instead of hanging it.
bool runReaderTask(GatewayEngine& gw, const ConnectionPtr& attempt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace fix::testing
