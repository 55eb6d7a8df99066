#include "fix/transport/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fix/logger.h"

namespace fix {
namespace {

constexpr size_t kMaxCredentialLength = 255;  // one length byte each in RFC 1929
constexpr size_t kProxyResponseBufferSize = 1024;
constexpr size_t kProxyResponseLogCut = 100;

// The four bytes of an IPv4 address written as a dotted quad, or as an IPv6
// literal that maps one (::ffff:a.b.c.d). Anything else: nullopt.
std::optional<std::array<uint8_t, 4>> parseIPv4(const std::string& host) {
  std::array<uint8_t, 4> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4.s_addr, 4);  // already in network order
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), &v6.s6_addr[12], 4);
    return out;
  }
  return std::nullopt;
}

// One read into a zeroed buffer of N bytes: the checks look at the buffer as
// that read left it, so bytes it did not deliver count as zero and bytes past
// N stay in the stream.
template <size_t N>
Result<std::array<uint8_t, N>> readOnce(TcpStream& conn) {
  std::array<uint8_t, N> buf{};
  auto n = conn.read(std::span<char>(reinterpret_cast<char*>(buf.data()), buf.size()));
  if (!n) return Fail(n.error());
  return buf;
}

}  // namespace

std::string base64Encode(std::string_view s) {
  // OpenSSL's block encoder takes an int length: long input goes in chunks
  // whose length is a multiple of three, so that their outputs join.
  constexpr size_t kChunk = 3 * 16384;
  std::string out((s.size() + 2) / 3 * 4 + 1, '\0');  // + 1: the encoder ends with a NUL
  size_t o = 0;
  for (size_t i = 0; i < s.size(); i += kChunk) {
    const size_t n = std::min(kChunk, s.size() - i);
    o +=
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + o),
                                            reinterpret_cast<const unsigned char*>(s.data() + i), static_cast<int>(n)));
  }
  out.resize(o);
  return out;
}

Error attemptSocks5(TcpStream& conn, const SessionConfig& session, const Timings& timings) {
  // One deadline covers the whole dialogue.
  conn.setDeadline(deadlineIn(timings.socks5Timeout));

  static constexpr char kGreeting[] = {0x05, 0x01, 0x02};  // version 5, one method: user name / password
  if (Error e = conn.write(std::string_view(kGreeting, sizeof kGreeting)); !e.ok()) {
    return Error::Wrap(e, "socks5 greeting failed: {}");
  }

  auto method = readOnce<2>(conn);
  if (!method) return Error::Wrap(method.error(), "socks5 auth selection read failed: {}");
  if ((*method)[0] != 0x05 || (*method)[1] != 0x02) {
    return Error::Format("socks5 auth method not supported: [{} {}]", (*method)[0], (*method)[1]);
  }

  // The lengths are single bytes: longer credentials cannot be expressed, and
  // cutting them would send credentials other than the configured ones.
  if (session.ProxyUsername.size() > kMaxCredentialLength || session.ProxyPassword.size() > kMaxCredentialLength) {
    return Error::New("socks5 credentials too long: user name and password must be at most 255 bytes each");
  }
  std::string auth;
  auth.reserve(3 + session.ProxyUsername.size() + session.ProxyPassword.size());
  auth += '\001';
  auth += static_cast<char>(session.ProxyUsername.size());
  auth += session.ProxyUsername;
  auth += static_cast<char>(session.ProxyPassword.size());
  auth += session.ProxyPassword;
  if (Error e = conn.write(auth); !e.ok()) return Error::Wrap(e, "socks5 auth send failed: {}");

  auto authReply = readOnce<2>(conn);
  if (!authReply) return Error::Wrap(authReply.error(), "socks5 auth response failed: {}");
  if ((*authReply)[1] != 0x00) return Error::Format("socks5 auth rejected: status {}", (*authReply)[1]);

  const auto ip = parseIPv4(session.Host);
  if (!ip) return Error::Format("invalid IPv4 address: {}", session.Host);
  // The port travels as two bytes; a value that does not fit would silently
  // name another port.
  if (session.Port < 0 || session.Port > 65535) {
    return Error::Format("socks5 connect: invalid target port {}", session.Port);
  }
  const auto port = static_cast<uint16_t>(session.Port);
  const char request[] = {0x05,
                          0x01,
                          0x00,
                          0x01,
                          static_cast<char>((*ip)[0]),
                          static_cast<char>((*ip)[1]),
                          static_cast<char>((*ip)[2]),
                          static_cast<char>((*ip)[3]),
                          static_cast<char>(port >> 8),
                          static_cast<char>(port & 0xff)};
  if (Error e = conn.write(std::string_view(request, sizeof request)); !e.ok()) {
    return Error::Wrap(e, "socks5 connect send failed: {}");
  }

  auto connectReply = readOnce<10>(conn);
  if (!connectReply) return Error::Wrap(connectReply.error(), "socks5 connect response failed: {}");
  if ((*connectReply)[1] != 0x00) return Error::Format("socks5 connect rejected: status {}", (*connectReply)[1]);

  conn.setDeadline(kNoDeadline);
  return Error();
}

Result<std::shared_ptr<TcpStream>> dialViaHTTPProxy(const SessionConfig& session, const Timings& timings,
                                                    std::stop_token stop, const ResolverOptions& resolver) {
  return tunnelThroughProxy(session, timings, stop, [&] {
    return dialTCP(session.ProxyHost, session.ProxyPort, timings.connectTimeout, stop, resolver,
                   DialPacing::of(timings));
  });
}

Result<std::shared_ptr<TcpStream>> tunnelThroughProxy(const SessionConfig& session, const Timings& timings,
                                                      std::stop_token stop, const ProxyDialer& dialProxy) {
  const std::string proxyAddr = fmt::format("{}:{}", session.ProxyHost, session.ProxyPort);
  const std::string targetAddr = fmt::format("{}:{}", session.Host, session.Port);
  logf("[FIX] Connecting to proxy {}", proxyAddr);

  auto conn = dialProxy();
  if (!conn) return Fail(Error::Wrap(conn.error(), "failed to connect to proxy: {}"));

  logf("[FIX] Attempting SOCKS5 handshake to tunnel to {}", targetAddr);
  Error socksErr;
  {
    // A stop request closes the connection, which ends the dialogue at once.
    std::stop_callback closeOnStop(stop, [c = *conn] { c->close(); });
    socksErr = attemptSocks5(**conn, session, timings);
  }
  if (socksErr.ok() && !stop.stop_requested()) {
    logf("[FIX] SOCKS5 tunnel established to {}", targetAddr);
    return conn;
  }
  (*conn)->close();
  if (stop.stop_requested()) return Fail(Error::Format("dial tcp {}: operation was canceled", proxyAddr));
  logf("[FIX] SOCKS5 failed ({}), falling back to HTTP CONNECT", socksErr);

  conn = dialProxy();
  if (!conn) return Fail(Error::Wrap(conn.error(), "failed to reconnect to proxy: {}"));
  TcpStream& c = **conn;
  std::stop_callback closeOnStop(stop, [c = *conn] { c->close(); });

  const std::string credentials = base64Encode(session.ProxyUsername + ":" + session.ProxyPassword);
  const std::string request = fmt::format(
      "CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: Basic {}\r\nUser-Agent: QAV-FIX-Gateway/1.0\r\n\r\n",
      targetAddr, targetAddr, credentials);
  logf("[FIX] Sending HTTP CONNECT request to tunnel to {}", targetAddr);

  c.setWriteDeadline(deadlineIn(timings.httpProxyTimeout));
  if (Error e = c.write(request); !e.ok()) {
    c.close();
    return Fail(Error::Wrap(e, "failed to send CONNECT request: {}"));
  }

  c.setReadDeadline(deadlineIn(timings.httpProxyTimeout));
  std::array<char, kProxyResponseBufferSize> buf{};
  auto n = c.read(buf);
  if (!n) {
    c.close();
    return Fail(Error::Wrap(n.error(), "failed to read proxy response: {}"));
  }
  const std::string_view response(buf.data(), *n);
  logf("[FIX] Proxy response: {}", response.substr(0, kProxyResponseLogCut));

  // Bytes 10..12 of "HTTP/1.1 200 ..." are the status code; nothing else is looked at.
  if (response.size() >= 12 && response.substr(9, 3) == "200" && !stop.stop_requested()) {
    c.setDeadline(kNoDeadline);
    logf("[FIX] HTTP tunnel established through proxy to {}", targetAddr);
    return conn;
  }
  c.close();
  return Fail(Error::Format("proxy connection failed: {}", response));
}

}  // namespace fix
