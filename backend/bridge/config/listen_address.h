// Where the bridge serves its operator endpoints (FIX_BRIDGE_HTTP_ADDR): a
// host and a port, read once at start like the other settings (config.h),
// and given to the monitor's HTTP server (bridge/monitor/http_server.h).
//
// Pure functions over their arguments; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fix/error.h"

namespace fixbridge {

// Where to listen: a host name or IP address and a port (0: any free one).
struct ListenAddress {
  std::string host;
  int port = 0;
  // "host:port", an IPv6 address in brackets ("[::1]:9464").
  std::string text() const;
};

// "host:port" or "[IPv6]:port", port 0 to 65535. Errors name the problem.
fix::Result<ListenAddress> parseListenAddress(std::string_view text);

// FIX_BRIDGE_HTTP_ADDR: unset gives the default 127.0.0.1:9464, the empty
// text switches the server off (nothing), anything else must parse.
// `value` is the variable's value, null when unset.
fix::Result<std::optional<ListenAddress>> httpAddressFrom(const char* value);
inline constexpr std::string_view kDefaultHttpAddress = "127.0.0.1:9464";

}  // namespace fixbridge
