/*
 * Opens a session's stream by one of two routes after checking its host settings. Both routes get
 * the same stop token and resolver.
 */
#include "fix/transport/dial.h"

#include <string>
#include <string_view>

#include "fix/transport/proxy.h"

namespace fix {
namespace {

Error missing(std::string_view what, const SessionConfig& session, const std::string& variable) {
  // Without a variable name the brackets are left out too, instead of ending the text in "()".
  if (variable.empty()) return Error::Format("no {} configured for {}", what, session.ID);
  return Error::Format("no {} configured for {} ({})", what, session.ID, variable);
}

}  // namespace

Error checkHostConfigured(const SessionConfig& session) {
  if (session.Host.empty()) return missing("host", session, session.HostVariable);
  // ProxyHost matters only with UseProxy set. Host is tested first, so with both empty the error
  // names Host.
  if (session.UseProxy && session.ProxyHost.empty()) return missing("proxy host", session, session.ProxyHostVariable);
  return Error();
}

Result<std::shared_ptr<TcpStream>> dialSession(const SessionConfig& session, const Timings& timings,
                                               std::stop_token stop, const ResolverOptions& resolver) {
  if (Error err = checkHostConfigured(session); !err.ok()) return Fail(err);
  if (session.UseProxy) return dialViaHTTPProxy(session, timings, stop, resolver);
  // The direct route takes only the connect time-out and the pacing from `timings`; the proxy
  // route gets the whole set.
  return dialTCP(session.Host, session.Port, timings.connectTimeout, stop, resolver, DialPacing::of(timings));
}

}  // namespace fix
