// A back end that reconnects at once after each Disconnect, using only the
// gateway's application interface (settings from the environment), against
// the LP simulator: every accepted Connect logs in.
//
// FIX_RECONNECT_CYCLES sets the number of cycles (default 500).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fix/gateway.h"
#include "programs.h"

namespace {

using namespace std::chrono_literals;

const std::string kSimulator = SIMULATOR_BIN;

// The session's status word; waits while it is CONNECTING or CONNECTED.
std::string settledStatus(fix::FIXGateway& gw, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string status = gw.GetDetailedStatus()["YOFX2"].Status;
    if (status == "LOGGED_IN" || status == "DISCONNECTED") return status;
    if (std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(ReconnectE2E, EveryImmediateReconnectLogsIn) {
  e2e::TempDir dir;
  e2e::Simulator sim(kSimulator, dir.path(), {"--store", dir.file("sim"), "--rate", "0"});
  const char* cyclesText = ::getenv("FIX_RECONNECT_CYCLES");
  const int cycles = cyclesText != nullptr ? std::stoi(cyclesText) : 500;

  // The deployment settings of the YoFX sessions, as an operator gives them.
  ::setenv("FIX_STORE_DIR", dir.file("gw").c_str(), 1);
  ::setenv("YOFX_HOST", "127.0.0.1", 1);
  ::setenv("YOFX_PORT", std::to_string(sim.port()).c_str(), 1);
  ::setenv("YOFX_USE_PROXY", "false", 1);
  ::setenv("YOFX2_PASSWORD", "e2e-only", 1);
  std::unique_ptr<fix::FIXGateway> gw = fix::NewFIXGateway();

  int accepted = 0, lost = 0;
  std::string firstLoss;
  for (int i = 0; i < cycles; ++i) {
    if (fix::Error err = gw->Connect("YOFX2"); !err.ok()) {
      ADD_FAILURE() << "cycle " << i << ": Connect refused: " << err.message();
      break;
    }
    ++accepted;
    const std::string status = settledStatus(*gw, 15s);
    if (status != "LOGGED_IN") {
      ++lost;
      if (firstLoss.empty()) firstLoss = fmt::format("cycle {}: {}", i, status);
      // A lost attempt must still leave the session connectable.
      if (status != "DISCONNECTED") {
        ASSERT_EQ(settledStatus(*gw, 15s), "DISCONNECTED");
      }
    }
    ASSERT_TRUE(gw->Disconnect("YOFX2").ok());
  }
  gw->Shutdown();
  EXPECT_EQ(lost, 0) << lost << " of " << accepted << " accepted Connect calls never logged in; first: " << firstLoss;
  RecordProperty("cycles", accepted);
  RecordProperty("lost", lost);
  fmt::print("reconnect cycles: {} accepted, {} lost\n", accepted, lost);
}

}  // namespace
