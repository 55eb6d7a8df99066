/*
 * Converts between "host:port" text and a ListenAddress, keeping IPv6 hosts without brackets
 * inside the struct and with them in text.
 */
#include "bridge/config/listen_address.h"

#include <charconv>

#include <fmt/format.h>

namespace fixbridge {

std::string ListenAddress::text() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

fix::Result<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress a;
  std::string_view portText;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" is refused without reading past the end. In
    // "[::1]:9464" the bracket closes at 4, the host is "::1" and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fix::Fail(fix::Error::Format("'{}' is not [IPv6 address]:port", text));
    }
    a.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
  } else {
    // The last colon splits, so "::1:9464" gives the host "::1", which the check below refuses for
    // want of brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fix::Fail(fix::Error::Format("'{}' is not host:port", text));
    a.host = std::string(text.substr(0, colon));
    if (a.host.find(':') != std::string::npos) {
      return fix::Fail(fix::Error::Format("'{}': write an IPv6 address in brackets, [address]:port", text));
    }
    portText = text.substr(colon + 1);
  }
  if (a.host.empty()) return fix::Fail(fix::Error::Format("'{}' names no host", text));
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so only the comparison of `end`
  // refuses "80x".
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return fix::Fail(fix::Error::Format("'{}' has no port from 0 to 65535", text));
  }
  a.port = port;
  return a;
}

fix::Result<std::optional<ListenAddress>> httpAddressFrom(const char* value) {
  if (value == nullptr) value = kDefaultHttpAddress.data();
  // Needs the raw getenv value: processEnv reports empty as unset, which would lose the "off"
  // setting.
  if (*value == '\0') return std::optional<ListenAddress>();
  fix::Result<ListenAddress> a = parseListenAddress(value);
  if (!a) return fix::Fail(fix::Error::Wrap(a.error(), "FIX_BRIDGE_HTTP_ADDR: {}"));
  return std::optional<ListenAddress>(*a);
}

}  // namespace fixbridge
