// Proxy tunnels: a session whose UseProxy is set reaches its counterparty
// through the configured proxy.
//
// dialViaHTTPProxy() dials the proxy and first asks for a SOCKS5 tunnel
// (RFC 1928) with user name / password authentication (RFC 1929). When any
// step of that dialogue fails it closes that connection, dials the proxy
// again and asks for an HTTP/1.1 CONNECT tunnel with Basic proxy
// authorization. The tunnel it returns is a plain TCP stream to the target
// with no deadline set; the caller adds TLS and the TCP settings as for a
// direct connection.
//
// Threads: the connect task of a session calls these; they take no lock,
// touch no shared state, and the connections they open belong to the caller.
// The proxy credentials are never logged.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "fix/error.h"
#include "fix/timings.h"
#include "fix/transport/session_config.h"
#include "fix/transport/tcp_stream.h"

namespace fix {

// Standard Base64 (RFC 4648: alphabet ending in '+' and '/', '=' padding, no
// line breaks). "" encodes to "".
std::string base64Encode(std::string_view s);

// Runs the SOCKS5 dialogue on `conn`, an open connection to the proxy, asking
// for a tunnel to session.Host:session.Port (an IPv4 address). The whole
// dialogue is bounded by timings.socks5Timeout; on success the deadlines are
// cleared. On failure the connection is left open for the caller to close.
// Errors (<cause> is the inner error's message, <n> a decimal byte):
// "socks5 greeting failed: <cause>", "socks5 auth selection read failed:
// <cause>", "socks5 auth method not supported: [<n> <n>]", "socks5 credentials
// too long: ...", "socks5 auth send failed: <cause>", "socks5 auth response
// failed: <cause>", "socks5 auth rejected: status <n>", "invalid IPv4 address:
// <host>", "socks5 connect send failed: <cause>", "socks5 connect response
// failed: <cause>", "socks5 connect rejected: status <n>".
Error attemptSocks5(TcpStream& conn, const SessionConfig& session, const Timings& timings);

// Opens a tunnel to the session's target through its proxy (SOCKS5, then
// HTTP CONNECT on a fresh connection). Every proxy connection it opened and
// does not return is closed. A stop request ends the dials and the proxy
// dialogues at once (their connection is closed). The proxy's name is looked
// up with `resolver` (resolver.h), within each dial's time-out. Errors:
// "failed to connect to proxy: <cause>", "failed to reconnect to proxy:
// <cause>", "failed to send CONNECT request: <cause>", "failed to read proxy
// response: <cause>", "proxy connection failed: <answer>" (the proxy's whole
// answer).
Result<std::shared_ptr<TcpStream>> dialViaHTTPProxy(const SessionConfig& session, const Timings& timings,
                                                    std::stop_token stop = {}, const ResolverOptions& resolver = {});

// dialViaHTTPProxy with the proxy connections made by `dialProxy` (called
// once for SOCKS5 and once more for the fallback) instead of by dialTCP to
// ProxyHost:ProxyPort. Lets the proxy fuzzer hold the dialogue in memory.
using ProxyDialer = std::function<Result<std::shared_ptr<TcpStream>>()>;
Result<std::shared_ptr<TcpStream>> tunnelThroughProxy(const SessionConfig& session, const Timings& timings,
                                                      std::stop_token stop, const ProxyDialer& dialProxy);

}  // namespace fix
