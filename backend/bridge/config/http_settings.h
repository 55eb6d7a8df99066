// The settings of the bridge's operator endpoints beyond their address
// (listen_address.h), read once at start like the other settings:
//
//   FIX_BRIDGE_HTTP_TOKEN        a bearer token every endpoint but the probes
//                                (/livez, /readyz, /healthz) requires
//   FIX_BRIDGE_HTTP_TOKEN_FILE   a file holding the token (its first line);
//                                at most one of the two
//   FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN  true: serve an address other than
//                                loopback without a token, on purpose
//                                (default false: the bridge refuses to start)
//   FIX_BRIDGE_HTTP_TLS_CERT     a PEM certificate (chain) file: the endpoints
//   FIX_BRIDGE_HTTP_TLS_KEY      speak TLS with it and its PEM key file; both
//                                or neither
//   FIX_BRIDGE_SHOW_ACCOUNT      true: /status and the page show the sessions'
//                                trading account (default false)
//
// Loopback: 127.0.0.0/8, ::1 and the name "localhost"; any other name counts
// as reachable from elsewhere. The token is never part of an error text.
//
// Pure functions over their arguments; any thread may call them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/config/config.h"
#include "bridge/config/listen_address.h"
#include "fix/error.h"

namespace fixbridge {

struct HttpSettings {
  std::string token;  // empty: none
  bool allowNoToken = false;
  std::string tlsCertificate;  // PEM text read from FIX_BRIDGE_HTTP_TLS_CERT; empty: plain HTTP
  std::string tlsKey;          // PEM text read from FIX_BRIDGE_HTTP_TLS_KEY
  bool showAccount = false;
};

// Reads a whole file; an error names the problem.
using FileReader = std::function<fix::Result<std::string>(const std::string& path)>;
fix::Result<std::string> readWholeFile(const std::string& path);

// The settings from `env`, files read with `read`. Errors read "<VARIABLE>:
// <problem>".
fix::Result<HttpSettings> httpSettingsFrom(const EnvLookup& env, const FileReader& read = readWholeFile);

bool isLoopbackHost(std::string_view host);

// Whether the endpoints may be served on `address` with `settings`: an
// address other than loopback needs a token, or FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN
// set on purpose. The error says how to allow it.
fix::Error checkHttpExposure(const ListenAddress& address, const HttpSettings& settings);

}  // namespace fixbridge
