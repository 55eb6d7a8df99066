/*
 * Gives each test a new gateway with one session over an emptied scratch directory, and on request
 * puts a socketpair under that session. attach() has to come before bytesWritten(), which closes
 * one end of the pair and drains the other.
 */
#include "fix/testing/gateway_fixture.h"

#include <unistd.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "fix/testing/session_stream.h"

namespace fix::testing {

void OneSessionGatewayTest::SetUp() {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  dir_ = std::filesystem::temp_directory_path() /
         fmt::format("{}_{}_{}", unit.current_test_info()->test_suite_name(), ::getpid(), unit.random_seed());
  // Tests of one suite in the same process get the same path, so sequence numbers left there would
  // leak into the next gateway.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  SessionConfig cfg;
  cfg.ID = "S1";
  cfg.Name = "Sess One";
  cfg.SenderCompID = "GW";
  cfg.TargetCompID = "LP";
  gw_ = std::make_unique<GatewayEngine>(dir_.string(), std::vector<SessionConfig>{cfg}, GatewayOptions{});
  session_ = gw_->findSession("S1");
  ASSERT_NE(session_, nullptr);
}

void OneSessionGatewayTest::TearDown() {
  // The gateway stores in dir_, so it goes before the directory does.
  gw_.reset();
  std::filesystem::remove_all(dir_);
}

void OneSessionGatewayTest::attach(std::string_view status, bool withStream) {
  StreamPair pair = makeStreamPair();
  ours_ = pair.ours;
  peer_ = pair.peer;
  attempt_ = attachStream(*gw_, session_, withStream ? ours_ : nullptr, status);
}

std::string OneSessionGatewayTest::bytesWritten() {
  ours_->close();
  return readAll(*peer_);
}

std::string OneSessionGatewayTest::seqNumFile() const {
  std::ifstream in(dir_ / "S1.seqnums");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace fix::testing
