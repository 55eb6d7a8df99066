// The dial of a connection attempt: the session's stream to its counterparty,
// directly or through its proxy, and never to a host that is not configured.
//
// A session whose Host is empty (or whose ProxyHost is empty while UseProxy
// is set) is refused before anything is dialled: a lookup of an empty name
// would stand the local machine in for it, and whatever listens there at
// that port would be offered the Logon's user name and password, or the
// proxy credentials. The refusal names the session and the setting to give.
//
// Threads: called on an attempt's connect task; reads only the session's
// fixed settings, takes no lock.
#pragma once

#include <memory>
#include <stop_token>

#include "fix/error.h"
#include "fix/timings.h"
#include "fix/transport/resolver.h"
#include "fix/transport/session_config.h"
#include "fix/transport/tcp_stream.h"

namespace fix {

// No error when the session has every host it dials; otherwise
// "no host configured for ID (VARIABLE)" or, with UseProxy set,
// "no proxy host configured for ID (VARIABLE)". Without a variable name
// (a session made in code): "no host configured for ID".
Error checkHostConfigured(const SessionConfig& session);

// checkHostConfigured, then the stream: through dialViaHTTPProxy when
// UseProxy is set, else a direct dialTCP to Host:Port within the connect
// time-out. A stop request ends the lookup, the dial or the proxy dialogue.
Result<std::shared_ptr<TcpStream>> dialSession(const SessionConfig& session, const Timings& timings,
                                               std::stop_token stop, const ResolverOptions& resolver);

}  // namespace fix
