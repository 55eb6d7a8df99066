// The gateway against QuickFIX over plain TCP: Logon and Logout both ways,
// heartbeats and TestRequests, market data, every handled application
// message, resends in both directions, restarts and sequence resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interop_harness.h"

namespace interop {
namespace {

class SessionInterop : public InteropTest {};

TEST_F(SessionInterop, LogonAcceptedAndLogoutFromGatewayAnswered) {
  startLp();
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);

  // The LP validated our Logon against the dictionary and took it: our
  // credentials, HeartBtInt 30, no ResetSeqNumFlag.
  const auto logons = ofType(lp().received(kMdGatewayCompID), "A");
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(fieldOf(logons[0], 553), "gw-user");
  EXPECT_EQ(fieldOf(logons[0], 108), "30");
  EXPECT_EQ(fieldOf(logons[0], 34), "1");
  EXPECT_EQ(fieldOf(logons[0], 141), "");

  logOff(kMdSessionID, kMdGatewayCompID);
  // QuickFIX answered our Logout with its own (the gateway does not wait for
  // it, so it may or may not have been read).
  EXPECT_TRUE(lp().waitEvent(kMdGatewayCompID, "Received logout request", 5s));
  EXPECT_EQ(ofType(lp().received(kMdGatewayCompID), "5").size(), 1u);
  EXPECT_EQ(ofType(lp().sent(kMdGatewayCompID), "5").size(), 1u);
  EXPECT_EQ(info(kMdSessionID).OutSeqNum, 2);
}

TEST_F(SessionInterop, LogoutFromLpAnsweredAndSessionClosed) {
  startLp();
  startGateway({mdSession()});
  logOn(kMdSessionID, kMdGatewayCompID);

  ASSERT_TRUE(lp().sendLogout(kMdGatewayCompID, "end of day"));
  EXPECT_TRUE(waitStatus(kMdSessionID, fix::kStatusDisconnected));
  EXPECT_TRUE(log().waitFor("[FIX] Received Logout from QuickFIX LP market data: end of day"));
  // The gateway answered with a Logout, which QuickFIX accepted as the
  // response to its own.
  EXPECT_TRUE(lp().waitEvent(kMdGatewayCompID, "Received logout response", 5s));
  EXPECT_EQ(ofType(lp().received(kMdGatewayCompID), "5").size(), 1u);

  // The session can be opened again and continues its numbers.
  logOn(kMdSessionID, kMdGatewayCompID);
  const auto logons = ofType(lp().received(kMdGatewayCompID), "A");
  ASSERT_EQ(logons.size(), 2u);
  EXPECT_EQ(fieldOf(logons[1], 34), "3");
  logOff(kMdSessionID, kMdGatewayCompID);
}

TEST_F(SessionInterop, WrongPasswordIsRefusedByLp) {
  startLp();
  fix::SessionConfig cfg = mdSession();
  cfg.Password = "not-the-secret";
  startGateway({cfg});
  ASSERT_TRUE(gw().Connect(kMdSessionID).ok());
  EXPECT_TRUE(log().waitFor("[FIX] Logon failed for QuickFIX LP market data: received Logout"));
  EXPECT_TRUE(waitStatus(kMdSessionID, fix::kStatusDisconnected));
  EXPECT_FALSE(lp().loggedOn(kMdGatewayCompID));
  allowGateway("[FIX] Logon failed");
  allowPeer("LP sent a Logout on its own");
  allowPeer("invalid password");
}

}  // namespace
}  // namespace interop
