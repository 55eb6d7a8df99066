// The gateway against QuickFIX over every way in: plain TCP, TLS (QuickFIX's
// own SSL acceptor with an RSA certificate from a test CA that the gateway
// trusts through SSL_CERT_FILE), through microsocks (SOCKS5 with user name
// and password) and through tinyproxy (HTTP CONNECT with Basic
// authorization), and TLS through each proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fix/testing/proxy_fixtures.h"
#include "interop_harness.h"

namespace interop {
namespace {

enum class Route { kDirect, kSocks5, kHttpConnect };

struct TransportCase {
  const char* name;
  bool tls;
  Route route;
};

class TransportInterop : public InteropTest, public ::testing::WithParamInterface<TransportCase> {
 protected:
  // One CA and LP certificate for all cases (RSA keys take a while to make).
  static const RsaPki& pki() {
    static const fix::testing::ScratchDir dir;
    static const RsaPki made = makeRsaPki(dir.path());
    return made;
  }
};

TEST_P(TransportInterop, LogonQuotesTestRequestLogout) {
  const TransportCase& c = GetParam();
  LpOptions options = lpOptions();
  if (c.tls) {
    const RsaPki& pki = this->pki();
    ASSERT_EQ(pki.error, "");
    options.tls = true;
    options.certFile = pki.certFile;
    options.keyFile = pki.keyFile;
    options.caFile = pki.caFile;
    // The gateway verifies the LP against the platform's default roots,
    // which OpenSSL takes from here.
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  }
  QfLp& lp = startLp(options);
  MdRule quote;
  quote.bid = 2650.5;
  quote.ask = 2651;
  quote.bidSize = quote.askSize = 5;
  lp.setMdRule("XAUUSD", quote);

  fix::SessionConfig cfg = mdSession();
  cfg.SSL = c.tls;
  std::unique_ptr<fix::testing::MicrosocksProxy> socks;
  std::unique_ptr<fix::testing::TinyProxyServer> http;
  if (c.route == Route::kSocks5) {
    socks = std::make_unique<fix::testing::MicrosocksProxy>("proxy-user", "proxy-pass");
    ASSERT_TRUE(socks->ok()) << socks->error();
    cfg.ProxyPort = socks->port();
  } else if (c.route == Route::kHttpConnect) {
    http = std::make_unique<fix::testing::TinyProxyServer>("proxy-user", "proxy-pass", lp.port());
    ASSERT_TRUE(http->ok()) << http->error();
    cfg.ProxyPort = http->port();
  }
  if (c.route != Route::kDirect) {
    cfg.UseProxy = true;
    cfg.ProxyHost = "127.0.0.1";
    cfg.ProxyUsername = "proxy-user";
    cfg.ProxyPassword = "proxy-pass";
  }
  fix::Timings t = testTimings();
  // tinyproxy does not answer a SOCKS5 greeting: the gateway tries SOCKS5
  // first and falls back to HTTP CONNECT when its SOCKS5 dialogue times out.
  t.socks5Timeout = 500ms;
  startGateway({cfg}, t);

  logOn(kMdSessionID, kMdGatewayCompID);
  if (c.tls) {
    EXPECT_TRUE(log().contains("[FIX] TLS handshake successful for QuickFIX LP market data"));
  }
  if (c.route == Route::kSocks5) {
    EXPECT_TRUE(log().contains("[FIX] SOCKS5 tunnel established to 127.0.0.1:"));
  }
  if (c.route == Route::kHttpConnect) {
    EXPECT_TRUE(log().contains("[FIX] HTTP tunnel established through proxy to 127.0.0.1:"));
  }

  auto id = gw().SubscribeMarketData(kMdSessionID, "XAUUSD");
  ASSERT_TRUE(id.has_value());
  auto md = nextRecord(gw().GetMarketData());
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->MDReqID, *id);
  EXPECT_DOUBLE_EQ(md->Bid, 2650.5);
  EXPECT_DOUBLE_EQ(md->Ask, 2651);

  ASSERT_TRUE(lp.sendTestRequest(kMdGatewayCompID, "via-" + std::string(c.name)));
  EXPECT_TRUE(lp.waitReceived(kMdGatewayCompID, {"35=0", "112=via-" + std::string(c.name)}, 5s));
  logOff(kMdSessionID, kMdGatewayCompID);
  EXPECT_TRUE(waitUntil([&] { return lp.nextTargetSeq(kMdGatewayCompID) == info(kMdSessionID).OutSeqNum + 1; }));
}

INSTANTIATE_TEST_SUITE_P(Interop, TransportInterop,
                         ::testing::Values(TransportCase{"PlainTcp", false, Route::kDirect},
                                           TransportCase{"Tls", true, Route::kDirect},
                                           TransportCase{"Socks5", false, Route::kSocks5},
                                           TransportCase{"HttpConnect", false, Route::kHttpConnect},
                                           TransportCase{"TlsViaSocks5", true, Route::kSocks5},
                                           TransportCase{"TlsViaHttpConnect", true, Route::kHttpConnect}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
