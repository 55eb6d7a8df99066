// What is particular to TLS streams: certificate verification by name or
// address, the server name sent, and the handshake's deadline and its end by
// a close. The stream contract itself is checked for TCP and TLS alike in
// stream_contract_test.cc.
#include "fix/transport/tls_stream.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fix/testing/loopback.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/testing/test_pki.h"
#include "fix/testing/tls_server.h"
#include "fix/transport/tcp_stream.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::IssuedCert;
using testing::TestCA;
using testing::TlsEchoServer;

// One test CA for the whole program, trusted through SSL_CERT_FILE (set
// before any thread starts, so the default verify paths find it).
class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    ca_ = new TestCA("FIX gateway test root");
    const std::string caFile = dir_->path() + "/ca.pem";
    testing::writeTextFile(caFile, ca_->certPem());
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  static Result<StreamPtr> connect(const std::string& host, int port, std::chrono::milliseconds handshake = 5s,
                                   std::shared_ptr<TcpStream>* tcpOut = nullptr) {
    auto tcp = dialTCP(host, port, 2s);
    if (!tcp) return Fail(tcp.error());
    if (tcpOut != nullptr) *tcpOut = *tcp;
    auto tls = upgradeToTLS(*tcp, host, deadlineIn(handshake));
    if (!tls) (*tcp)->close();  // the caller's duty on failure
    return tls;
  }

  static std::string echo(Stream& s, const std::string& msg) {
    if (Error e = s.write(msg); !e.ok()) return "write failed: " + std::string(e.message());
    std::string got;
    std::array<char, 4096> buf{};
    while (got.size() < msg.size()) {
      auto r = s.read(buf);
      if (!r) return "read failed: " + std::string(r.error().message());
      got.append(buf.data(), *r);
    }
    return got;
  }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline TestCA* ca_ = nullptr;
};

TEST_F(TlsStreamTest, VerifiedPeerByNameWithSNIAndByAddressWithout) {
  struct Case {
    std::string host;
    std::vector<std::string> dns, ips;
    std::string wantSNI;
  };
  const Case cases[] = {
      {"localhost", {"localhost"}, {}, "localhost"},
      {"127.0.0.1", {}, {"127.0.0.1"}, ""},
      {"127.0.0.1", {"localhost"}, {"127.0.0.1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TlsEchoServer server(ca_->issue("server", c.dns, c.ips));
    std::shared_ptr<TcpStream> tcp;
    auto tls = connect(c.host, server.port(), 5s, &tcp);
    ASSERT_TRUE(tls.has_value()) << tls.error().message();
    // The handshake deadline is cleared again.
    EXPECT_EQ(tcp->readDeadline(), kNoDeadline);
    EXPECT_EQ(tcp->writeDeadline(), kNoDeadline);
    EXPECT_EQ(echo(**tls, "8=FIX.4.4\0019=5\00135=0\001"), "8=FIX.4.4\0019=5\00135=0\001");
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{c.wantSNI});
    (*tls)->close();
    EXPECT_TRUE(tcp->closed());  // closing the TLS layer closes the stream beneath
  }
}

TEST_F(TlsStreamTest, UntrustedMismatchedOrExpiredCertificatesAreRefused) {
  TestCA stranger("some other root");
  struct Case {
    const char* what;
    IssuedCert cert;
    std::string host;
    std::string wantError;
  };
  const Case cases[] = {
      {"untrusted CA", stranger.issue("server", {"localhost"}, {}), "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"name mismatch", ca_->issue("server", {"fix.example.com"}, {}), "localhost",
       "tls: certificate verify failed: hostname mismatch for localhost"},
      {"address mismatch", ca_->issue("server", {"localhost"}, {"127.0.0.2"}), "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch for 127.0.0.1"},
      {"expired", ca_->issue("server", {"localhost"}, {}, /*expired=*/true), "localhost",
       "tls: certificate verify failed: certificate has expired"},
      // The name must be among the subject alternative names; a matching
      // common name alone does not count.
      {"common name only", ca_->issue("localhost", {}, {}), "localhost",
       "tls: certificate verify failed: hostname mismatch for localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsEchoServer server(c.cert);
    std::shared_ptr<TcpStream> tcp;
    auto tcpConn = dialTCP(c.host, server.port(), 2s);
    ASSERT_TRUE(tcpConn.has_value());
    auto tls = upgradeToTLS(*tcpConn, c.host, deadlineIn(5s));
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().message(), c.wantError);
    EXPECT_FALSE(tls.error().isTimeout());
    EXPECT_FALSE((*tcpConn)->closed());  // left to the caller
    (*tcpConn)->close();
  }
}

TEST_F(TlsStreamTest, SilentPeerFailsAtTheHandshakeDeadline) {
  testing::NoReplyListener silent;
  auto tcp = dialTCP("127.0.0.1", silent.port(), 2s);
  ASSERT_TRUE(tcp.has_value());
  const auto start = Clock::now();
  auto tls = upgradeToTLS(*tcp, "127.0.0.1", deadlineIn(200ms));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().isTimeout()) << tls.error().message();
  EXPECT_NE(tls.error().message().find("i/o timeout"), std::string_view::npos);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE((*tcp)->closed());
}

TEST_F(TlsStreamTest, CloseOfTheStreamEndsAHandshakeAtOnce) {
  testing::NoReplyListener silent;
  auto tcp = dialTCP("127.0.0.1", silent.port(), 2s);
  ASSERT_TRUE(tcp.has_value());
  auto pending = std::async(std::launch::async, [&] { return upgradeToTLS(*tcp, "127.0.0.1", deadlineIn(10s)); });
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  (*tcp)->close();
  // Only the close can end the handshake this early: its own deadline is 10 s.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the close did not end the handshake";
  auto tls = pending.get();
  ASSERT_FALSE(tls.has_value());
  EXPECT_FALSE(tls.error().isTimeout());
  EXPECT_NE(tls.error().message().find("use of closed network connection"), std::string_view::npos);
}

}  // namespace
}  // namespace fix
