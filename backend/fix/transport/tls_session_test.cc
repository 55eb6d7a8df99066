// The TLS check of a session's connection is made against the LP's host, the
// session's Host, also when the session goes through a proxy. A real TLS
// acceptor plays the LP with a certificate from a test CA that the program
// trusts; it records every byte it receives after a handshake.
//
// When the certificate does not name the LP's host, Connect fails in the
// handshake with the TLS failure line, the session ends "DISCONNECTED", no
// Logon is made (no number taken) and the acceptor receives nothing. Through
// a proxy, the refused certificate names the proxy's host instead, and the
// accepted one names only the LP's host: a check made against the proxy's
// host would turn both outcomes round.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/testing/test_pki.h"
#include "fix/testing/tls_server.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TlsEchoServer;

constexpr const char* kProxyUser = "tls-test-user";
constexpr const char* kProxyPassword = "tls-test-pw";

enum class Route { kDirect, kMicrosocks, kTinyproxy };

struct Case {
  const char* what;
  Route route;
  std::string lpHost;                          // the session's Host
  std::string proxyHost;                       // the session's ProxyHost
  std::vector<std::string> dnsNames, ipNames;  // what the LP's certificate names
  std::string tlsError;                        // "" when the handshake must pass
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class TlsSessionTest : public ::testing::TestWithParam<Case> {
 protected:
  // One CA per program, trusted through SSL_CERT_FILE before any thread starts.
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    ca_ = new testing::TestCA("FIX gateway test root");
    const std::string caFile = dir_->path() + "/ca.pem";
    testing::writeTextFile(caFile, ca_->certPem());
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline testing::TestCA* ca_ = nullptr;
};

TEST_P(TlsSessionTest, CertificateIsCheckedAgainstTheLpHost) {
  const Case& c = GetParam();
  TlsEchoServer lp(ca_->issue("lp", c.dnsNames, c.ipNames));

  SessionConfig cfg;
  cfg.ID = "YOFX2";
  cfg.Name = "YOFX Market Data Feed";
  cfg.Host = c.lpHost;
  cfg.Port = lp.port();
  cfg.SenderCompID = "YOFX2";
  cfg.TargetCompID = "YOFX";
  cfg.Username = "YOFX2";
  cfg.Password = "test-only-pw";
  cfg.SSL = true;
  std::unique_ptr<testing::MicrosocksProxy> socks;
  std::unique_ptr<testing::TinyProxyServer> http;
  if (c.route == Route::kMicrosocks) {
    socks = std::make_unique<testing::MicrosocksProxy>(kProxyUser, kProxyPassword);
    ASSERT_TRUE(socks->ok()) << socks->error();
    cfg.ProxyPort = socks->port();
  } else if (c.route == Route::kTinyproxy) {
    http = std::make_unique<testing::TinyProxyServer>(kProxyUser, kProxyPassword, lp.port());
    ASSERT_TRUE(http->ok()) << http->error();
    cfg.ProxyPort = http->port();
  }
  if (c.route != Route::kDirect) {
    cfg.UseProxy = true;
    cfg.ProxyHost = c.proxyHost;
    cfg.ProxyUsername = kProxyUser;
    cfg.ProxyPassword = kProxyPassword;
  }

  // Short waits, but room for a handshake and a proxy dialogue on a busy
  // machine; tinyproxy never answers the SOCKS5 greeting, so that step is
  // cut short there.
  Timings timings = testing::fastTimings();
  timings.tlsHandshakeTimeout = 5s;
  timings.httpProxyTimeout = 5s;
  timings.socks5Timeout = c.route == Route::kTinyproxy ? 300ms : 5s;
  testing::TempDir store;
  LogCapture log;
  std::unique_ptr<GatewayEngine> gw = testing::makeGateway(store.path(), {cfg}, timings);
  ASSERT_TRUE(gw->Connect("YOFX2").ok());

  if (!c.tlsError.empty()) {
    EXPECT_TRUE(log.waitFor("[FIX] TLS handshake failed for YOFX Market Data Feed: " + c.tlsError))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    // The LP's side of the failed handshake.
    EXPECT_TRUE(testing::waitUntil([&] { return lp.failedHandshakes() == 1; }));
    EXPECT_TRUE(testing::waitUntil([&] { return gw->GetDetailedStatus()["YOFX2"].Status == kStatusDisconnected; }));
    EXPECT_EQ(gw->GetDetailedStatus()["YOFX2"].OutSeqNum, 0) << "a Logon was made";
    EXPECT_TRUE(lp.serverNames().empty());
    EXPECT_EQ(lp.received().substr(0, 40), "") << "bytes reached the LP";
    EXPECT_FALSE(log.contains("[FIX] TLS handshake successful"));
    EXPECT_FALSE(log.contains("[FIX] Sending Logon"));
    return;
  }
  // The Logon reaches the LP through the verified stream.
  EXPECT_TRUE(testing::waitUntil([&] { return lp.received().find("\00135=A\001") != std::string::npos; }))
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_TRUE(log.contains("[FIX] TLS handshake successful for YOFX Market Data Feed"));
  EXPECT_EQ(lp.failedHandshakes(), 0);
  gw->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Routes, TlsSessionTest,
    ::testing::Values(
        Case{"DirectCertificateForAnotherName",
             Route::kDirect,
             "localhost",
             "",
             {"fix.example.com"},
             {},
             "tls: certificate verify failed: hostname mismatch for localhost"},
        Case{"DirectCertificateForTheLpHost", Route::kDirect, "localhost", "", {"localhost"}, {}, ""},
        // SOCKS5 carries the LP's address as IPv4 bytes, so the LP's host is
        // an address and the proxy's a name.
        Case{"MicrosocksCertificateForTheProxyHost",
             Route::kMicrosocks,
             "127.0.0.1",
             "localhost",
             {"localhost"},
             {},
             "tls: certificate verify failed: IP address mismatch for 127.0.0.1"},
        Case{"MicrosocksCertificateForTheLpHost", Route::kMicrosocks, "127.0.0.1", "localhost", {}, {"127.0.0.1"}, ""},
        // HTTP CONNECT carries the LP's host name.
        Case{"TinyproxyCertificateForTheProxyHost",
             Route::kTinyproxy,
             "localhost",
             "127.0.0.1",
             {},
             {"127.0.0.1"},
             "tls: certificate verify failed: hostname mismatch for localhost"},
        Case{"TinyproxyCertificateForTheLpHost", Route::kTinyproxy, "localhost", "127.0.0.1", {"localhost"}, {}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace fix
