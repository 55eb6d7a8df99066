// Test support: a gateway with the one session "S1" ("Sess One", GW to LP)
// over a scratch store directory of its own, whose stream is one end of a
// socketpair when the test attaches one.
//
//   class ResendTest : public testing::OneSessionGatewayTest {};
//   TEST_F(ResendTest, X) {
//     attach();                                   // "LOGGED_IN" over a fresh socketpair
//     gw_->handleResendRequest(*attempt_, msg);
//     std::string bytes = bytesWritten();         // everything the gateway wrote
//   }
//
// A handler returns only after its last write, so closing our end afterwards
// and reading the peer to the end gives exactly the bytes written, without
// waiting on time. The directory is removed after the test.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fix/session/engine.h"
#include "fix/transport/tcp_stream.h"

namespace fix::testing {

class OneSessionGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Puts the session in `status` with one end of a fresh socketpair as its
  // stream; with `withStream` false, the attempt and the session have none.
  void attach(std::string_view status = kStatusLoggedIn, bool withStream = true);
  // Closes our end and returns every byte the gateway wrote.
  std::string bytesWritten();
  // The first line of the session's sequence number file.
  std::string seqNumFile() const;

  std::filesystem::path dir_;
  std::unique_ptr<GatewayEngine> gw_;
  std::shared_ptr<LPSession> session_;
  std::shared_ptr<TcpStream> ours_;  // the gateway's end
  std::shared_ptr<TcpStream> peer_;  // the test's end
  ConnectionPtr attempt_;            // the session holds its attempt only weakly
};

}  // namespace fix::testing
