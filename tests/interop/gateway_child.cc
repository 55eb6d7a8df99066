// interop_gateway_child: one gateway session with acknowledged delivery, run
// as a child process by the restart test, which kills it with SIGKILL (so
// nothing is written at the end) and starts it again on the same store.
//
// Usage: interop_gateway_child STORE_DIR PORT SESSION_ID SENDER_COMP_ID TARGET_COMP_ID [HOLD_PREFIX]
//
// It loads the session's numbers from STORE_DIR, connects to 127.0.0.1:PORT
// and prints "LOGGED_IN" once logged in. Then, for every execution report it
// takes, it prints one line "ER <MsgSeqNum> <PossDupFlag 0|1> <ExecID>" and
// acknowledges the record, unless its ExecID starts with HOLD_PREFIX (the
// application "loses" it). Standard output is flushed after each line; the
// gateway's log goes to standard error. It runs until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/session/engine.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: interop_gateway_child STORE_DIR PORT SESSION_ID SENDER_COMP_ID TARGET_COMP_ID "
                 "[HOLD_PREFIX]\n");
    return 2;
  }
  const std::string storeDir = argv[1];
  fix::SessionConfig cfg;
  cfg.ID = argv[3];
  cfg.Name = cfg.ID;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::atoi(argv[2]);
  cfg.SenderCompID = argv[4];
  cfg.TargetCompID = argv[5];
  const std::string hold = argc > 6 ? argv[6] : "";

  fix::GatewayOptions options;
  options.acknowledgedDelivery = true;
  fix::GatewayEngine gw(storeDir, std::vector<fix::SessionConfig>{cfg}, options);
  gw.loadSequenceNumbers(*gw.findSession(cfg.ID));
  if (fix::Error err = gw.Connect(cfg.ID); !err.ok()) {
    fmt::print(stderr, "Connect: {}\n", err.message());
    return 1;
  }
  const auto logonBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gw.GetDetailedStatus()[cfg.ID].Status != fix::kStatusLoggedIn) {
    if (std::chrono::steady_clock::now() > logonBy) {
      fmt::print(stderr, "not logged in within 10 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fmt::print("LOGGED_IN\n");
  std::fflush(stdout);

  for (;;) {
    std::optional<fix::ExecutionReport> er = gw.GetExecutionReports().popFor(std::chrono::milliseconds(100));
    if (!er) continue;
    fmt::print("ER {} {} {}\n", er->MsgSeqNum, er->PossDupFlag ? 1 : 0, er->LPOrderID);
    std::fflush(stdout);
    if (hold.empty() || std::string_view(er->LPOrderID).substr(0, hold.size()) != hold) {
      gw.Acknowledge(*er).IgnoreError();
    }
  }
}
