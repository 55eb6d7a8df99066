// quotes: connects one session, subscribes one symbol, prints the quotes of
// a few seconds and the sessions' status as JSON.
//
//   quotes [SESSION [SYMBOL]]      (defaults: YOFX2 XAUUSD)
//
// The session's settings come from the environment (YOFX_HOST, YOFX_PORT ...).
// Exit status 0 when at least one quote arrived.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include <fix/gateway.h>
#include <fix/status_json.h>

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const std::string session = argc > 1 ? argv[1] : "YOFX2";
  const std::string symbol = argc > 2 ? argv[2] : "XAUUSD";

  std::unique_ptr<fix::FIXGateway> gw = fix::NewFIXGateway();  // settings from the environment
  if (fix::Error err = gw->Connect(session); !err.ok()) {
    std::fprintf(stderr, "connect: %s\n", std::string(err.message()).c_str());
    return 1;
  }

  // The Logon runs in the background: wait for it.
  const auto loginBy = std::chrono::steady_clock::now() + 15s;
  while (gw->GetDetailedStatus().at(session).Status != fix::kStatusLoggedIn) {
    if (std::chrono::steady_clock::now() > loginBy) {
      std::fprintf(stderr, "not logged in: %s\n", fix::statusToJSON(gw->GetDetailedStatus()).c_str());
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }

  fix::Result<std::string> mdReqID = gw->SubscribeMarketData(session, symbol);
  if (!mdReqID) {
    std::fprintf(stderr, "subscribe: %s\n", std::string(mdReqID.error().message()).c_str());
    return 1;
  }

  // Quotes and rejects arrive on two queues; wait on both at once.
  int quotes = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto got = fix::waitAny(until, gw->GetMarketData(), gw->GetMarketDataRejects());
    if (const auto* q = std::get_if<fix::MarketData>(&got)) {
      ++quotes;
      std::printf("%s %s bid %.5f ask %.5f\n", q->SessionID.c_str(), q->Symbol.c_str(), q->Bid, q->Ask);
    } else if (const auto* r = std::get_if<fix::MarketDataReject>(&got)) {
      std::printf("rejected %s: %s\n", r->MDReqID.c_str(), r->Text.c_str());
    } else {
      break;  // the deadline passed
    }
  }

  std::printf("%s\n", fix::statusToJSON(gw->GetDetailedStatus()).c_str());
  gw->Disconnect(session).IgnoreError();  // Logout, close
  return quotes > 0 ? 0 : 1;
}
