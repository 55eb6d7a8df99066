// The gateway killed (SIGKILL) in the middle of a session and started again
// on its store: a real gateway process (the gold symbol probe, which
// connects YOFX2 from the environment and stays logged on for its first ten
// seconds) against QuickFIX on loopback. No exit handler, destructor or flush
// runs in a killed process, so what the next start finds is exactly what the
// saves had put in the files by then.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "interop_harness.h"
#include "programs.h"

namespace interop {
namespace {

const std::string kProbe = PROBE_BIN;

class CrashTest : public InteropTest {
 protected:
  // The probe as the gateway of the LP's market-data session, on the store
  // directory of this test.
  std::vector<std::string> gatewayEnv() {
    std::vector<std::string> env = e2e::baseEnv();
    env.push_back("YOFX_HOST=127.0.0.1");
    env.push_back(fmt::format("YOFX_PORT={}", lp().port()));
    env.push_back("YOFX_USE_PROXY=false");
    env.push_back("YOFX_SSL=false");
    env.push_back(fmt::format("YOFX_TARGET_COMP_ID={}", kLpCompID));
    env.push_back(fmt::format("YOFX2_SENDER_COMP_ID={}", kMdGatewayCompID));
    env.push_back("YOFX2_PASSWORD=lp-secret");
    env.push_back("FIX_STORE_DIR=" + storeDir());
    return env;
  }

  std::unique_ptr<e2e::Child> startGatewayProcess(int run) {
    return std::make_unique<e2e::Child>(std::vector<std::string>{kProbe}, gatewayEnv(),
                                        fmt::format("{}/gateway{}.stdout", dir(), run),
                                        fmt::format("{}/gateway{}.stderr", dir(), run));
  }

  void kill(e2e::Child& gateway) {
    lp().expectDisconnect(kMdGatewayCompID);
    gateway.signal(SIGKILL);
    ASSERT_TRUE(gateway.wait(10s).has_value());
    ASSERT_TRUE(lp().waitLoggedOff(kMdGatewayCompID, 10s));
  }

  // The highest MsgSeqNum among the messages the LP received from the gateway.
  int highestReceived() {
    int highest = 0;
    for (const std::string& m : lp().received(kMdGatewayCompID)) highest = std::max(highest, std::stoi(fieldOf(m, 34)));
    return highest;
  }
};

// Killed while it answers a stream of TestRequests (each answer a Heartbeat
// with a number of its own, saved before it is written): the Logon of the
// next start carries a number above every number the LP received, so the LP
// takes it (a number it had seen already would be refused as too low).
TEST_F(CrashTest, NextLogonIsAboveEveryNumberTheCounterpartySaw) {
  startLp();
  {
    std::unique_ptr<e2e::Child> gateway = startGatewayProcess(1);
    ASSERT_TRUE(lp().waitLoggedOn(kMdGatewayCompID, 10s)) << "the gateway did not log on; its log:\n"
                                                          << e2e::readFile(dir() + "/gateway1.stderr");
    // Asks far more than it waits for: the kill comes while answers flow.
    constexpr int kAsked = 2000, kAnsweredBeforeKill = 200;
    for (int i = 0; i < kAsked; ++i) {
      ASSERT_TRUE(lp().sendTestRequest(kMdGatewayCompID, fmt::format("T{}", i)));
      if (i % 50 == 49 && ofType(lp().received(kMdGatewayCompID), "0").size() >= kAnsweredBeforeKill) break;
    }
    ASSERT_TRUE(waitUntil([&] { return ofType(lp().received(kMdGatewayCompID), "0").size() >= kAnsweredBeforeKill; }));
    kill(*gateway);
  }
  const int highest = highestReceived();
  ASSERT_GE(highest, 200);

  std::unique_ptr<e2e::Child> gateway = startGatewayProcess(2);
  ASSERT_TRUE(waitUntil([&] { return ofType(lp().received(kMdGatewayCompID), "A").size() == 2; }, 10s))
      << "no second Logon; the gateway's log:\n"
      << e2e::readFile(dir() + "/gateway2.stderr");
  const std::vector<std::string> logons = ofType(lp().received(kMdGatewayCompID), "A");
  ASSERT_EQ(logons.size(), 2u);
  EXPECT_GT(std::stoi(fieldOf(logons.back(), 34)), highest) << "the LP had received up to " << highest;
  EXPECT_TRUE(lp().waitLoggedOn(kMdGatewayCompID, 10s)) << "the LP refused the Logon; the gateway's log:\n"
                                                        << e2e::readFile(dir() + "/gateway2.stderr");
  kill(*gateway);

  // A killed process leaves unread bytes behind: its connection is reset.
  allowPeer("Socket Error: Connection reset by peer");
  // Numbers saved but never written before the kill (at most the one being
  // sent) are a gap for the LP, which asks for them and gets gap fills.
  allowPeer("MsgSeqNum too high");
  allowPeer("Sent ResendRequest");
  allowPeer("ResendRequest for messages");
}

}  // namespace
}  // namespace interop
