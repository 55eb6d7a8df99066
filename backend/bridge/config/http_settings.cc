/*
 * Reads the operator endpoints' token, switches and TLS files into HttpSettings, and decides
 * whether an address may be served with them. httpSettingsFrom gets file contents through the
 * reader it is given and stops at the first problem. It does not look at the listen address, so
 * checkHttpExposure has to be called with its result before anything is served.
 */
#include "bridge/config/http_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace fixbridge {
namespace {

fix::Result<bool> flag(const EnvLookup& env, const char* name) {
  const std::optional<std::string> v = env(name);
  // Unset counts as false, but "TRUE" or "1" is an error, so a misspelt switch is not silently
  // taken as off.
  if (!v || *v == "false") return false;
  if (*v == "true") return true;
  return fix::Fail(fix::Error::Format("{}: true or false, not \"{}\"", name, *v));
}

}  // namespace

fix::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fix::Fail(fix::Error::Format("cannot read {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file sets the failbit of `text`, yet str() still gives the empty string; it is left
  // to the caller to judge.
  text << in.rdbuf();
  return text.str();
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

fix::Result<HttpSettings> httpSettingsFrom(const EnvLookup& env, const FileReader& read) {
  HttpSettings s;
  const std::optional<std::string> token = env("FIX_BRIDGE_HTTP_TOKEN");
  const std::optional<std::string> tokenFile = env("FIX_BRIDGE_HTTP_TOKEN_FILE");
  if (token && tokenFile) {
    return fix::Fail(fix::Error::Format(
        "FIX_BRIDGE_HTTP_TOKEN_FILE: FIX_BRIDGE_HTTP_TOKEN is set too; give the token one way only"));
  }
  if (token) s.token = *token;
  if (tokenFile) {
    fix::Result<std::string> text = read(*tokenFile);
    if (!text) return fix::Fail(fix::Error::Wrap(text.error(), "FIX_BRIDGE_HTTP_TOKEN_FILE: {}"));
    // Without a line break find gives npos and substr takes the whole text. The next line drops
    // the '\r' of a file with CRLF line ends.
    s.token = text->substr(0, text->find('\n'));
    if (!s.token.empty() && s.token.back() == '\r') s.token.pop_back();
    // An empty token means "no token" elsewhere, so accepting an empty file would switch the guard
    // off unnoticed.
    if (s.token.empty()) {
      return fix::Fail(
          fix::Error::Format("FIX_BRIDGE_HTTP_TOKEN_FILE: {} holds no token on its first line", *tokenFile));
    }
  }
  for (char c : s.token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return fix::Fail(fix::Error::Format("{}: the token holds a blank or a control character",
                                          tokenFile ? "FIX_BRIDGE_HTTP_TOKEN_FILE" : "FIX_BRIDGE_HTTP_TOKEN"));
    }
  }
  fix::Result<bool> allow = flag(env, "FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN");
  if (!allow) return fix::Fail(allow.error());
  s.allowNoToken = *allow;
  fix::Result<bool> account = flag(env, "FIX_BRIDGE_SHOW_ACCOUNT");
  if (!account) return fix::Fail(account.error());
  s.showAccount = *account;

  const std::optional<std::string> cert = env("FIX_BRIDGE_HTTP_TLS_CERT");
  const std::optional<std::string> key = env("FIX_BRIDGE_HTTP_TLS_KEY");
  // True when exactly one of the two is set; the error then starts with the missing one.
  if (cert.has_value() != key.has_value()) {
    return fix::Fail(fix::Error::Format("{}: TLS needs FIX_BRIDGE_HTTP_TLS_CERT and FIX_BRIDGE_HTTP_TLS_KEY together",
                                        cert ? "FIX_BRIDGE_HTTP_TLS_KEY" : "FIX_BRIDGE_HTTP_TLS_CERT"));
  }
  if (cert) {
    fix::Result<std::string> c = read(*cert);
    if (!c) return fix::Fail(fix::Error::Wrap(c.error(), "FIX_BRIDGE_HTTP_TLS_CERT: {}"));
    if (c->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fix::Fail(fix::Error::Format("FIX_BRIDGE_HTTP_TLS_CERT: {} holds no PEM certificate", *cert));
    }
    fix::Result<std::string> k = read(*key);
    if (!k) return fix::Fail(fix::Error::Wrap(k.error(), "FIX_BRIDGE_HTTP_TLS_KEY: {}"));
    // Two searches, because the words between them vary: "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE
    // KEY" and "BEGIN EC PRIVATE KEY" all pass. The key's body is not parsed here.
    if (k->find("-----BEGIN ") == std::string::npos || k->find("PRIVATE KEY-----") == std::string::npos) {
      return fix::Fail(fix::Error::Format("FIX_BRIDGE_HTTP_TLS_KEY: {} holds no PEM private key", *key));
    }
    s.tlsCertificate = std::move(*c);
    s.tlsKey = std::move(*k);
  }
  return s;
}

fix::Error checkHttpExposure(const ListenAddress& address, const HttpSettings& settings) {
  // Any one of the three is enough, so a loopback address needs no token.
  if (!settings.token.empty() || settings.allowNoToken || isLoopbackHost(address.host)) return fix::Error();
  return fix::Error::Format(
      "FIX_BRIDGE_HTTP_ADDR: {} is reachable from other machines and no token guards the endpoints; set "
      "FIX_BRIDGE_HTTP_TOKEN or FIX_BRIDGE_HTTP_TOKEN_FILE, or set FIX_BRIDGE_HTTP_ALLOW_NO_TOKEN=true to serve it "
      "without a token on purpose",
      address.text());
}

}  // namespace fixbridge
