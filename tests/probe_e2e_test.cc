// The gold symbol probe run as a program against the LP simulator (and a
// silent listener), its whole transcript compared line by line.
//
// How transcripts are compared: every line is taken from the probe's
// standard error; the date-and-time prefix is masked as "<ts> " (lines
// without it, the second halves of texts that begin with a line feed, are
// kept as they are) and the digits of MDReqIDs as "<ns>". The gateway's own
// "[FIX] " lines are taken out of the probe's transcript and checked on their
// own: they come from the gateway's connect and reader threads, so where they
// fall between the probe's lines, and how many "Received from" lines the
// streamed quotes produce, depends on timing; the probe's lines come from one
// thread in a fixed order and are compared exactly.
//
// Each run waits the probe's fixed ten seconds for the Logon, and every
// symbol without an answer costs 3.5 s, so the tables below keep silent
// symbols few.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/testing/loopback.h"
#include "programs.h"

namespace {

using e2e::Child;
using e2e::Simulator;
using e2e::TempDir;
using namespace std::chrono_literals;

const std::string kProbe = PROBE_BIN;
const std::string kSimulator = SIMULATOR_BIN;

struct Transcript {
  std::vector<std::string> probe;    // masked, gateway lines taken out
  std::vector<std::string> gateway;  // "[FIX] ..." without the prefix
  std::string raw;
};

Transcript parseTranscript(const std::string& raw) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex kMDReqID(R"((MD_\S*_)\d+$)");
  Transcript t;
  t.raw = raw;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      std::string text = m.suffix();
      if (text.starts_with("[FIX] ")) {
        t.gateway.push_back(std::move(text));
        continue;
      }
      line = "<ts> " + std::regex_replace(text, kMDReqID, "$1<ns>");
    }
    t.probe.push_back(std::move(line));
  }
  return t;
}

// Compares line by line and names the first difference; the whole raw
// transcript is printed on failure.
void expectTranscript(const Transcript& t, const std::vector<std::string>& expected) {
  SCOPED_TRACE("probe output:\n" + t.raw);
  for (size_t i = 0; i < std::max(t.probe.size(), expected.size()); ++i) {
    const std::string got = i < t.probe.size() ? t.probe[i] : "<missing>";
    const std::string want = i < expected.size() ? expected[i] : "<none>";
    if (got != want) {
      ADD_FAILURE() << "line " << i + 1 << " differs\n  got:  \"" << got << "\"\n  want: \"" << want << "\"";
      return;
    }
  }
}

// True when `wanted` occur in `lines` in this order (others may lie between).
::testing::AssertionResult containsInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& l : lines) {
    if (next < wanted.size() && l == wanted[next]) ++next;
  }
  if (next == wanted.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return ::testing::AssertionFailure() << "missing (in order): \"" << wanted[next] << "\"\nin:\n" << all;
}

bool anyContains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
}

struct ProbeRun {
  int status = -1;
  Transcript transcript;
};

// Runs the probe against 127.0.0.1:port with the given store and password.
ProbeRun runProbe(const TempDir& dir, std::string_view name, int port, const std::string& storeDir,
                  std::string_view password) {
  std::vector<std::string> env = e2e::baseEnv();
  env.push_back("YOFX_HOST=127.0.0.1");
  env.push_back(fmt::format("YOFX_PORT={}", port));
  env.push_back("YOFX_USE_PROXY=false");
  env.push_back("YOFX_SSL=false");
  env.push_back("FIX_STORE_DIR=" + storeDir);
  env.push_back(fmt::format("YOFX2_PASSWORD={}", password));
  const std::string errPath = dir.file(fmt::format("{}.stderr", name));
  Child probe({kProbe}, env, dir.file(fmt::format("{}.stdout", name)), errPath);
  ProbeRun run;
  // 10 s for the Logon, at most 3.5 s per symbol, and room for slow builds.
  const std::optional<int> status = probe.wait(120s);
  run.status = status.value_or(-1);
  run.transcript = parseTranscript(e2e::readFile(errPath));
  return run;
}

const std::vector<std::string> kBanner = {
    "<ts> ╔═══════════════════════════════════════════════════════════╗",
    "<ts> ║        Testing Gold Symbol Variations on YoFX2           ║",
    "<ts> ╚═══════════════════════════════════════════════════════════╝",
    "<ts> ",
    "[1/3] Initializing FIX Gateway...",
    "<ts> ",
    "[2/3] Connecting to YoFX2...",
    "<ts> ⏳ Waiting for login (10 seconds)...",
};

const std::vector<std::string> kLoggedIn = {
    "<ts> ✅ YoFX2 logged in",
    "<ts> ",
    "[3/3] Testing gold symbol variations...",
    "<ts>      Sending MarketDataRequest for each variation...",
    "<ts> ",
};

const std::vector<std::string> kSummaryBanner = {
    "<ts> ╔═══════════════════════════════════════════════════════════╗",
    "<ts> ║                    Test Results Summary                   ║",
    "<ts> ╚═══════════════════════════════════════════════════════════╝",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::string_view kPassword = "e2e-sim-pass";

// Every kind of answer: quotes (one from the environment, which overrides
// the file), rejects with and without a Text, and two silent symbols while
// four quote streams run at 10 updates a second. Then a second run on the
// same store directory, against a restarted simulator that kept its own
// numbers, continues both sides' sequence numbers.
TEST(ProbeE2E, TranscriptAndSequenceContinuity) {
  TempDir dir;
  const std::string store = dir.file("fixstore");
  e2e::writeFile(dir.file("symbols.txt"),
                 "# the probe's table\n"
                 "XAUUSD    quote 2650.10 2650.40\n"
                 "XAU/USD   reject Unknown symbol\n"
                 "XAUUSD.a  reject reason=3 Not entitled to XAUUSD.a\n"
                 "GOLD      quote 1.5 2.25\n"
                 "GOLD/USD  reject\n"
                 "GLD       silent\n"
                 "XAU       reject overridden below\n"
                 "XAUUSD-C  reject Use XAUUSD\n"
                 "XAUUSD_C  quote 2649.50 2650.75\n");
  const std::vector<std::string> simEnv = {"LP_SIM_SYMBOLS=XAU quote 2650.2 2650.3",
                                           fmt::format("LP_SIM_PASSWORD={}", kPassword)};
  int firstOut = 0, firstIn = 0;
  {
    Simulator sim(kSimulator, dir.path(),
                  {"--symbols", dir.file("symbols.txt"), "--rate", "10", "--store", dir.file("sim")}, simEnv, "sim1");
    const ProbeRun run = runProbe(dir, "run1", sim.port(), store, kPassword);
    EXPECT_EQ(run.status, 0);
    expectTranscript(run.transcript, concat({kBanner,
                                             kLoggedIn,
                                             {
                                                 "<ts> 📊 Testing: XAUUSD         ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAUUSD_<ns>",
                                                 "<ts>    ✅ SUCCESS! Bid: 2650.10 Ask: 2650.40",
                                                 "<ts> 📊 Testing: XAU/USD        ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAU/USD_<ns>",
                                                 "<ts>    ❌ REJECTED: Unknown symbol",
                                                 "<ts> 📊 Testing: XAUUSD.a       ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAUUSD.a_<ns>",
                                                 "<ts>    ❌ REJECTED: Not entitled to XAUUSD.a",
                                                 "<ts> 📊 Testing: GOLD           ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_GOLD_<ns>",
                                                 "<ts>    ✅ SUCCESS! Bid: 1.50 Ask: 2.25",
                                                 "<ts> 📊 Testing: GOLD/USD       ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_GOLD/USD_<ns>",
                                                 "<ts>    ❌ REJECTED: ",
                                                 "<ts> 📊 Testing: GLD            ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_GLD_<ns>",
                                                 "<ts>    ⏱️  TIMEOUT (no response)",
                                                 "",
                                                 "<ts> 📊 Testing: XAU            ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAU_<ns>",
                                                 "<ts>    ✅ SUCCESS! Bid: 2650.20 Ask: 2650.30",
                                                 "<ts> 📊 Testing: XAUUSD-C       ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAUUSD-C_<ns>",
                                                 "<ts>    ❌ REJECTED: Use XAUUSD",
                                                 "<ts> 📊 Testing: XAUUSD_C       ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAUUSD_C_<ns>",
                                                 "<ts>    ✅ SUCCESS! Bid: 2649.50 Ask: 2650.75",
                                                 "<ts> 📊 Testing: XAUUSD-FUT     ",
                                                 "<ts>    ⏳ Sent MDReqID: MD_XAUUSD-FUT_<ns>",
                                                 "<ts>    ⏱️  TIMEOUT (no response)",
                                                 "",
                                             },
                                             kSummaryBanner,
                                             {
                                                 "<ts> XAUUSD          ✅ SUCCESS",
                                                 "<ts> XAU/USD         ❌ REJECTED: Unknown symbol",
                                                 "<ts> XAUUSD.a        ❌ REJECTED: Not entitled to XAUUSD.a",
                                                 "<ts> GOLD            ✅ SUCCESS",
                                                 "<ts> GOLD/USD        ❌ REJECTED: ",
                                                 "<ts> GLD             ❌ TIMEOUT",
                                                 "<ts> XAU             ✅ SUCCESS",
                                                 "<ts> XAUUSD-C        ❌ REJECTED: Use XAUUSD",
                                                 "<ts> XAUUSD_C        ✅ SUCCESS",
                                                 "<ts> XAUUSD-FUT      ❌ TIMEOUT",
                                                 "<ts> ",
                                                 "<ts> 🎉 Found 4 working symbol(s)!",
                                                 "<ts> ",
                                                 "To subscribe to gold:",
                                                 "<ts>    gateway.SubscribeMarketData(\"YOFX2\", \"XAUUSD\")",
                                                 "<ts>    gateway.SubscribeMarketData(\"YOFX2\", \"GOLD\")",
                                                 "<ts>    gateway.SubscribeMarketData(\"YOFX2\", \"XAU\")",
                                                 "<ts>    gateway.SubscribeMarketData(\"YOFX2\", \"XAUUSD_C\")",
                                             }}));

    const auto& fixLines = run.transcript.gateway;
    EXPECT_TRUE(containsInOrder(
        fixLines, {
                      "[FIX] No stored sequence numbers for YOFX2, starting fresh",
                      fmt::format("[FIX] Connecting to YOFX Market Data Feed at 127.0.0.1:{}", sim.port()),
                      "[FIX] TCP connected to YOFX Market Data Feed",
                      "[FIX] Sending Logon to YOFX Market Data Feed: SenderCompID=YOFX2, TargetCompID=YOFX, "
                      "User=YOFX2, SeqNum=1, ResetSeqNum=false",
                      "[FIX] Logged in to YOFX Market Data Feed",
                  }));
    // The simulator speaks clean FIX: nothing for the gateway to complain about.
    for (std::string_view complaint : {"validation error", "Sequence error", "Sequence gap", "Warning"}) {
      EXPECT_FALSE(anyContains(fixLines, complaint)) << complaint << "\n" << run.transcript.raw;
    }
    // The password travels in the Logon only; nobody logs it.
    EXPECT_EQ(run.transcript.raw.find(kPassword), std::string::npos);
    EXPECT_EQ(sim.log().find(kPassword), std::string::npos);

    const std::string seqnums = e2e::readFile(store + "/YOFX2.seqnums");
    ASSERT_EQ(std::sscanf(seqnums.c_str(), "%d:%d", &firstOut, &firstIn), 2) << seqnums;
    EXPECT_GE(firstOut, 11) << "a Logon and ten MarketDataRequests";
    EXPECT_EQ(sim.stop(), 0);
  }

  // Second run: the gateway restores its numbers from the store directory
  // and the simulator (restarted on its own store) takes the Logon in order.
  Simulator sim(kSimulator, dir.path(), {"--store", dir.file("sim"), "--rate", "10"},
                {"LP_SIM_SYMBOLS=XAUUSD quote 2650.10 2650.40; * reject No such symbol",
                 fmt::format("LP_SIM_PASSWORD={}", kPassword)},
                "sim2");
  const ProbeRun run = runProbe(dir, "run2", sim.port(), store, kPassword);
  EXPECT_EQ(run.status, 0);
  const int logonSeq = firstOut + 1;
  EXPECT_TRUE(containsInOrder(
      run.transcript.gateway,
      {
          fmt::format("[FIX] Loaded sequence numbers for YOFX2: Out={}, In={}", firstOut, firstIn),
          fmt::format("[FIX] Sending Logon to YOFX Market Data Feed: SenderCompID=YOFX2, TargetCompID=YOFX, "
                      "User=YOFX2, SeqNum={}, ResetSeqNum=false",
                      logonSeq),
          "[FIX] Logged in to YOFX Market Data Feed",
      }));
  EXPECT_TRUE(containsInOrder(run.transcript.probe, {
                                                        "<ts> ✅ YoFX2 logged in",
                                                        "<ts> XAUUSD          ✅ SUCCESS",
                                                        "<ts> XAU/USD         ❌ REJECTED: No such symbol",
                                                        "<ts> XAUUSD-FUT      ❌ REJECTED: No such symbol",
                                                        "<ts> 🎉 Found 1 working symbol(s)!",
                                                    }));
  const std::string simLog = sim.log();
  EXPECT_NE(simLog.find(fmt::format("logged on (SenderCompID=YOFX2, TargetCompID=YOFX, User=YOFX2, SeqNum={}, "
                                    "HeartBtInt=30)",
                                    logonSeq)),
            std::string::npos)
      << simLog;
  EXPECT_EQ(simLog.find("too low"), std::string::npos) << simLog;
  EXPECT_EQ(sim.stop(), 0);
}

// Two ways of not getting logged in, run side by side: the simulator refuses
// a wrong password with a Logout, and a listener that never says a word.
// Both end after the fixed wait with "❌ Not logged in" and status 1.
TEST(ProbeE2E, NotLoggedInEndsWithStatusOne) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {}, {"LP_SIM_PASSWORD=the-right-one"});
  int silentPort = 0;
  const int silentFd = fix::testing::listenOnLoopback(&silentPort);  // accepts (in the kernel), never answers

  auto refused = std::async(std::launch::async,
                            [&] { return runProbe(dir, "refused", sim.port(), dir.file("store1"), "a-wrong-one"); });
  auto silent = std::async(std::launch::async,
                           [&] { return runProbe(dir, "silent", silentPort, dir.file("store2"), "whatever"); });
  const std::vector<std::string> expected = concat({kBanner, {"<ts> ❌ Not logged in"}});

  const ProbeRun r1 = refused.get();
  EXPECT_EQ(r1.status, 1);
  expectTranscript(r1.transcript, expected);
  EXPECT_TRUE(containsInOrder(r1.transcript.gateway,
                              {"[FIX] Logon failed for YOFX Market Data Feed: received Logout: Invalid username or "
                               "password"}));
  const std::string simLog = sim.log();
  EXPECT_NE(simLog.find("Logon refused: Invalid username or password"), std::string::npos) << simLog;
  EXPECT_EQ(simLog.find("the-right-one"), std::string::npos);
  EXPECT_EQ(simLog.find("a-wrong-one"), std::string::npos);

  const ProbeRun r2 = silent.get();
  EXPECT_EQ(r2.status, 1);
  expectTranscript(r2.transcript, expected);
  EXPECT_FALSE(anyContains(r2.transcript.gateway, "Logged in")) << r2.transcript.raw;
  ::close(silentFd);
  EXPECT_EQ(sim.stop(), 0);
}

// The LP logs the session out in the middle of the run: the symbol being
// waited for times out, every later one fails at once with the gateway's
// subscription error, and the run still reaches its summary with status 0.
TEST(ProbeE2E, SessionLostMidRun) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {},
                {"LP_SIM_SYMBOLS=XAUUSD quote 2650.10 2650.40; XAU/USD logout Maintenance window"});
  const ProbeRun run = runProbe(dir, "lost", sim.port(), dir.file("store"), "");
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> lines = {
      "<ts> 📊 Testing: XAUUSD         ",
      "<ts>    ⏳ Sent MDReqID: MD_XAUUSD_<ns>",
      "<ts>    ✅ SUCCESS! Bid: 2650.10 Ask: 2650.40",
      "<ts> 📊 Testing: XAU/USD        ",
      "<ts>    ⏳ Sent MDReqID: MD_XAU/USD_<ns>",
      "<ts>    ⏱️  TIMEOUT (no response)",
      "",
  };
  const std::string error = "session not logged in: DISCONNECTED";
  const std::vector<std::string> rest = {"XAUUSD.a", "GOLD",     "GOLD/USD", "GLD",
                                         "XAU",      "XAUUSD-C", "XAUUSD_C", "XAUUSD-FUT"};
  for (const std::string& s : rest) {
    lines.push_back(fmt::format("<ts> 📊 Testing: {:<15}", s));
    lines.push_back("<ts>    ❌ Subscription error: " + error);
  }
  lines.insert(lines.end(), kSummaryBanner.begin(), kSummaryBanner.end());
  lines.push_back("<ts> XAUUSD          ✅ SUCCESS");
  lines.push_back("<ts> XAU/USD         ❌ TIMEOUT");
  for (const std::string& s : rest) lines.push_back(fmt::format("<ts> {:<15} ❌ ERROR: {}", s, error));
  for (std::string l : {"<ts> ", "<ts> 🎉 Found 1 working symbol(s)!", "<ts> ",
                        "To subscribe to gold:", "<ts>    gateway.SubscribeMarketData(\"YOFX2\", \"XAUUSD\")"}) {
    lines.push_back(l);
  }
  expectTranscript(run.transcript, concat({kBanner, kLoggedIn, lines}));
  EXPECT_TRUE(containsInOrder(run.transcript.gateway,
                              {"[FIX] Received Logout from YOFX Market Data Feed: Maintenance window"}));
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
