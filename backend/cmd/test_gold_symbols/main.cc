// test_gold_symbols: finds out under which symbol name the YoFX market-data
// session offers gold.
//
// It builds the gateway from the environment, connects "YOFX2", waits a fixed
// ten seconds for the Logon, then sends one MarketDataRequest for each of ten
// spellings of gold, waits up to three seconds for a quote or a reject after
// each, and prints a summary. No arguments, no input; everything goes through
// the gateway's logger (standard error), so the gateway's own "[FIX]" lines
// interleave with the probe's.
//
// Exit status: 0 when the run reaches its summary, whatever the outcomes; 1
// when the session could not be connected or is not logged in after the wait.
// The process ends with std::_Exit: the session is never logged out and the
// gateway is not torn down, so a hung session cannot keep the probe alive.
//
// Threads: everything here runs on the main thread; the gateway's connect,
// reader and heartbeat tasks run beside it. The probe is the only reader of
// the market-data and reject queues.
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "fix/event_queue.h"
#include "fix/gateway.h"
#include "fix/logger.h"

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 10> goldSymbols = {
    "XAUUSD", "XAU/USD", "XAUUSD.a", "GOLD", "GOLD/USD", "GLD", "XAU", "XAUUSD-C", "XAUUSD_C", "XAUUSD-FUT",
};

constexpr auto kLoginWait = 10s;
constexpr auto kAnswerWait = 3s;
constexpr auto kPause = 500ms;

constexpr std::string_view kSessionID = "YOFX2";

constexpr std::string_view kTopBorder = "╔═══════════════════════════════════════════════════════════╗";
constexpr std::string_view kBottomBorder = "╚═══════════════════════════════════════════════════════════╝";

// The outcome of one symbol, or nothing when none was recorded.
std::string outcomeOf(const std::unordered_map<std::string, std::string>& results, std::string_view symbol) {
  auto it = results.find(std::string(symbol));
  return it == results.end() ? std::string() : it->second;
}

[[noreturn]] void finish(int status) {
  // std::_Exit skips the exit-time flush: every queued log line is written
  // first. The gateway's tasks end with the process.
  fix::flushLog();
  std::_Exit(status);
}

}  // namespace

int main() {
  fix::logLine(kTopBorder);
  fix::logLine("║        Testing Gold Symbol Variations on YoFX2           ║");
  fix::logLine(kBottomBorder);

  fix::logLine("\n[1/3] Initializing FIX Gateway...");
  std::unique_ptr<fix::FIXGateway> gw = fix::NewFIXGateway();

  fix::logLine("\n[2/3] Connecting to YoFX2...");
  if (fix::Error err = gw->Connect(std::string(kSessionID)); !err.ok()) {
    fix::logf("❌ Failed to connect: {}", err);
    finish(1);
  }

  fix::logLine("⏳ Waiting for login (10 seconds)...");
  std::this_thread::sleep_for(kLoginWait);

  {
    const auto status = gw->GetDetailedStatus();
    auto it = status.find(std::string(kSessionID));
    if (it == status.end() || it->second.Status != fix::kStatusLoggedIn) {
      fix::logf("❌ Not logged in");
      finish(1);
    }
  }

  fix::logLine("✅ YoFX2 logged in");
  fix::logLine("\n[3/3] Testing gold symbol variations...");
  fix::logLine("     Sending MarketDataRequest for each variation...");
  fix::logLine("");

  std::unordered_map<std::string, std::string> results;
  for (std::string_view sv : goldSymbols) {
    const std::string symbol(sv);
    fix::logf("📊 Testing: {:<15}", symbol);

    fix::Result<std::string> mdReqID = gw->SubscribeMarketData(std::string(kSessionID), symbol);
    if (!mdReqID) {
      fix::logf("   ❌ Subscription error: {}\n", mdReqID.error());
      results[symbol] = fmt::format("ERROR: {}", mdReqID.error().message());
      continue;
    }
    fix::logf("   ⏳ Sent MDReqID: {}", *mdReqID);

    // A quote for another symbol (an earlier subscription keeps streaming) or
    // a reject naming another request is dropped, and the wait goes on until
    // the same deadline: taking it as this symbol's answer would misreport
    // every symbol tried after a quoted one.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
      auto got = fix::waitAny(deadline, gw->GetMarketData(), gw->GetMarketDataRejects());
      if (const auto* quote = std::get_if<fix::MarketData>(&got)) {
        if (quote->Symbol != symbol) continue;
        fix::logf("   ✅ SUCCESS! Bid: {:.2f} Ask: {:.2f}\n", quote->Bid, quote->Ask);
        results[symbol] = "SUCCESS";
        break;
      }
      if (const auto* reject = std::get_if<fix::MarketDataReject>(&got)) {
        if (reject->MDReqID != *mdReqID) continue;
        fix::logf("   ❌ REJECTED: {}\n", reject->Text);
        results[symbol] = "REJECTED: " + reject->Text;
        break;
      }
      fix::logLine("   ⏱️  TIMEOUT (no response)\n");
      results[symbol] = "TIMEOUT";
      break;
    }

    std::this_thread::sleep_for(kPause);
  }

  fix::logLine(kTopBorder);
  fix::logLine("║                    Test Results Summary                   ║");
  fix::logLine(kBottomBorder);

  int successCount = 0;
  for (std::string_view symbol : goldSymbols) {
    const std::string outcome = outcomeOf(results, symbol);
    std::string_view mark = "❌";
    if (outcome == "SUCCESS") {
      mark = "✅";
      ++successCount;
    }
    fix::logf("{:<15} {} {}", symbol, mark, outcome);
  }
  fix::logLine("");

  if (successCount == 0) {
    fix::logLine("⚠️  No gold symbols found on YoFX server");
    fix::logLine("\nPossible reasons:");
    fix::logLine("  • Gold not available on this account");
    fix::logLine("  • Different symbol naming convention");
    fix::logLine("  • Market closed");
    fix::logLine("\nTry these EUR/USD pairs instead:");
    fix::logLine("   EURUSD, EUR/USD, EURUSD.a");
  } else {
    fix::logf("🎉 Found {} working symbol(s)!", successCount);
    fix::logLine("\nTo subscribe to gold:");
    for (std::string_view symbol : goldSymbols) {
      if (outcomeOf(results, symbol) == "SUCCESS") {
        fix::logf("   gateway.SubscribeMarketData(\"YOFX2\", \"{}\")", symbol);
      }
    }
  }

  finish(0);
}
