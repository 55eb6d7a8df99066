// The LP simulator as a program: its session protocol, its market-data
// answers, how it takes misbehaving clients, its shutdown and TLS, each
// checked over real loopback connections with a hand-driven FIX client. The
// symbol table's parser is checked directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/store/seqnum_file.h"
#include "fix/testing/test_pki.h"
#include "fix/transport/tls_stream.h"
#include "programs.h"
#include "symbol_table.h"

namespace {

using e2e::field;
using e2e::FixClient;
using e2e::Simulator;
using e2e::TempDir;
using namespace std::chrono_literals;

const std::string kSimulator = SIMULATOR_BIN;

int64_t seqOf(const std::string& msg) { return fix::parseFIXInt(fix::extractTag(msg, "34")).value_or(-1); }

// ---- Symbol table -----------------------------------------------------------

TEST(SymbolTable, ParsesRulesAndReplacesEarlierOnes) {
  lpsim::SymbolTable t;
  ASSERT_TRUE(t.parse("XAUUSD quote 2650.10 2650.40 250000   # comment\n"
                      "GLD reject reason=3 Not entitled; XAU silent\n"
                      "\n"
                      "OLD reject first; OLD logout Maintenance\n"
                      "* reject Nope",
                      "test")
                  .ok());
  const lpsim::SymbolRule q = t.find("XAUUSD");
  EXPECT_EQ(q.kind, lpsim::SymbolRule::Kind::kQuote);
  EXPECT_DOUBLE_EQ(q.bid, 2650.10);
  EXPECT_DOUBLE_EQ(q.ask, 2650.40);
  EXPECT_DOUBLE_EQ(q.size, 250000);
  const lpsim::SymbolRule r = t.find("GLD");
  EXPECT_EQ(r.kind, lpsim::SymbolRule::Kind::kReject);
  EXPECT_EQ(r.reason, 3);
  EXPECT_EQ(r.text, "Not entitled");
  EXPECT_EQ(t.find("XAU").kind, lpsim::SymbolRule::Kind::kSilent);
  EXPECT_EQ(t.find("OLD").kind, lpsim::SymbolRule::Kind::kLogout);
  EXPECT_EQ(t.find("OLD").text, "Maintenance");
  EXPECT_EQ(t.find("xauusd").text, "Nope") << "symbols match byte for byte; the rest falls to *";

  EXPECT_EQ(lpsim::SymbolTable().find("ANY").kind, lpsim::SymbolRule::Kind::kSilent);
  const lpsim::SymbolTable d = lpsim::SymbolTable::Defaults();
  EXPECT_EQ(d.find("XAUUSD").kind, lpsim::SymbolRule::Kind::kQuote);
  EXPECT_EQ(d.find("GOLD").kind, lpsim::SymbolRule::Kind::kQuote);
  EXPECT_EQ(d.find("XAU/USD").kind, lpsim::SymbolRule::Kind::kReject);
  EXPECT_EQ(d.find("XAU").kind, lpsim::SymbolRule::Kind::kSilent);
}

TEST(SymbolTable, RejectsMalformedEntriesWholesale) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"XAUUSD quote 2650.10", "t entry 1: quote needs a positive bid and ask"},
      {"XAUUSD quote 2650.10 abc", "t entry 1: quote needs a positive bid and ask"},
      {"XAUUSD quote -1 2", "t entry 1: quote needs a positive bid and ask"},
      {"X quote 2 1", "t entry 1: bid above ask"},
      {"X quote 1 2 0", "t entry 1: size must be a positive number"},
      {"X quote 1 2 3 4", "t entry 1: too many words after quote"},
      {"X silent now", "t entry 1: nothing may follow silent"},
      {"X reject reason=x", "t entry 1: reason must be a whole number"},
      {"X frobnicate", "t entry 1: unknown answer \"frobnicate\""},
      {"A silent\nB=1 silent", "t entry 2: invalid symbol \"B=1\""},
      {"A silent; B reject bad\001text", "t entry 2: text holds a control character"},
  };
  for (const Case& c : cases) {
    lpsim::SymbolTable t;
    const fix::Error e = t.parse(c.text, "t");
    EXPECT_TRUE(std::string(e.message()).starts_with(c.error)) << c.text << " -> " << e.message();
    EXPECT_EQ(t.size(), 0u) << "nothing of a bad text is applied: " << c.text;
  }
}

// ---- Session protocol -------------------------------------------------------

// Logon refused and accepted, TestRequest, the simulator's own Heartbeat and
// TestRequest, ResendRequest, a gap, Logout, and the numbers kept in the
// store across a restart.
TEST(LpSimulator, SpeaksTheSessionProtocol) {
  TempDir dir;
  const std::vector<std::string> env = {"LP_SIM_PASSWORD=s3cret-pw"};
  const std::vector<std::string> args = {"--store", dir.file("store"), "--heartbeat", "1", "--verbose"};
  int64_t lastFromSim = 0;
  {
    Simulator sim(kSimulator, dir.path(), args, env, "sim1");

    FixClient wrong(sim.port());
    ASSERT_TRUE(wrong.logon("not-it"));
    auto logout = wrong.receive();
    ASSERT_TRUE(logout);
    EXPECT_EQ(field(*logout, "35"), "5");
    EXPECT_EQ(field(*logout, "58"), "Invalid username or password");
    EXPECT_TRUE(fix::validateMessage(*logout).ok());
    ASSERT_TRUE(wrong.send("5"));
    EXPECT_TRUE(wrong.waitClosed());

    FixClient c(sim.port());
    ASSERT_TRUE(c.logon("s3cret-pw"));
    auto answer = c.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(field(*answer, "35"), "A");
    EXPECT_EQ(field(*answer, "49"), "YOFX");
    EXPECT_EQ(field(*answer, "56"), "YOFX2");
    EXPECT_EQ(field(*answer, "98"), "0");
    EXPECT_EQ(field(*answer, "108"), "1");
    EXPECT_EQ(seqOf(*answer), seqOf(*logout) + 1) << "the refusal used a number of the same counterparty";
    EXPECT_TRUE(fix::validateMessage(*answer).ok());

    ASSERT_TRUE(c.send("1", "112=T1\001"));
    auto hb = c.receiveType("0");
    ASSERT_TRUE(hb);
    EXPECT_EQ(field(*hb, "112"), "T1");

    // Silence on our side: a Heartbeat of its own after one interval, then a
    // TestRequest after one and a half.
    auto own = c.receiveType("0", 3s);
    ASSERT_TRUE(own);
    EXPECT_EQ(field(*own, "112"), "");
    auto testReq = c.receiveType("1", 3s);
    ASSERT_TRUE(testReq);
    EXPECT_EQ(field(*testReq, "112"), "SIM-TEST-1");
    ASSERT_TRUE(c.send("0", fmt::format("112={}\001", field(*testReq, "112"))));

    // ResendRequest: one gap fill from BeginSeqNo up to the next number.
    ASSERT_TRUE(c.send("2", "7=1\00116=0\001"));
    auto reset = c.receiveType("4");
    ASSERT_TRUE(reset);
    EXPECT_EQ(seqOf(*reset), 1);
    EXPECT_EQ(field(*reset, "43"), "Y");
    EXPECT_EQ(field(*reset, "123"), "Y");
    const int64_t newSeqNo = fix::parseFIXInt(field(*reset, "36")).value_or(0);
    EXPECT_TRUE(fix::validateMessage(*reset).ok());

    // A gap on our side is asked for.
    c.setNextSeqNum(c.nextSeqNum() + 3);
    const int64_t jumped = c.nextSeqNum();
    ASSERT_TRUE(c.send("0"));
    auto resendReq = c.receiveType("2");
    ASSERT_TRUE(resendReq);
    EXPECT_EQ(field(*resendReq, "7"), std::to_string(jumped - 3));
    EXPECT_EQ(field(*resendReq, "16"), std::to_string(jumped - 1));
    EXPECT_EQ(seqOf(*resendReq), newSeqNo) << "the gap fill stood for every number up to this one";

    ASSERT_TRUE(c.send("5"));
    auto bye = c.receiveType("5");
    ASSERT_TRUE(bye);
    lastFromSim = seqOf(*bye);
    EXPECT_TRUE(c.waitClosed());

    const std::string log = sim.log();
    EXPECT_EQ(log.find("s3cret-pw"), std::string::npos) << "the verbose log masks the password";
    EXPECT_EQ(log.find("not-it"), std::string::npos);
    EXPECT_NE(log.find("554=****"), std::string::npos) << log;
    EXPECT_EQ(sim.stop(), 0);
  }

  // Restarted on the same store: the numbers go on in both directions.
  const fix::SeqNumLoad stored = fix::parseSeqNumContent(e2e::readFile(dir.file("store/YOFX-YOFX2.seqnums")));
  ASSERT_EQ(stored.outcome, fix::SeqNumLoad::Outcome::kLoaded);
  EXPECT_EQ(stored.out, lastFromSim);
  Simulator sim(kSimulator, dir.path(), args, env, "sim2");
  {
    FixClient low(sim.port());
    ASSERT_TRUE(low.send("A", "98=0\001108=30\001554=s3cret-pw\001", 2));
    auto refused = low.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(field(*refused, "35"), "5");
    EXPECT_EQ(field(*refused, "58"), fmt::format("MsgSeqNum too low, expecting {} but received 2", stored.in + 1));
    ASSERT_TRUE(low.send("5"));
    EXPECT_TRUE(low.waitClosed());
  }
  FixClient c(sim.port());
  c.setNextSeqNum(stored.in + 1);
  ASSERT_TRUE(c.logon("s3cret-pw"));
  auto answer = c.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(field(*answer, "35"), "A");
  EXPECT_EQ(field(*answer, "141"), "") << "no reset";
  EXPECT_GT(seqOf(*answer), lastFromSim);
  EXPECT_EQ(sim.stop(), 0);
}

// Configured CompIDs and user name: anything else is refused with a Logout.
TEST(LpSimulator, ChecksConfiguredCompIDsAndUser) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--comp-id", "LP", "--client-comp-id", "YOFX2"}, {"LP_SIM_USERNAME=YOFX2"});
  struct Case {
    std::string sender, target, user, refusal;  // refusal "": accepted
  };
  const std::vector<Case> cases = {
      {"YOFX2", "YOFX", "YOFX2", "Unknown TargetCompID YOFX"},
      {"YOFX1", "LP", "YOFX2", "Unknown SenderCompID YOFX1"},
      {"YOFX2", "LP", "SOMEONE", "Invalid username or password"},
      {"YOFX2", "LP", "YOFX2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender + " -> " + c.target + " as " + c.user);
    FixClient client(sim.port(), c.sender, c.target);
    ASSERT_TRUE(client.send("A", fmt::format("98=0\001108=30\001553={}\001", c.user)));
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(field(*answer, "35"), c.refusal.empty() ? "A" : "5");
    EXPECT_EQ(field(*answer, "58"), c.refusal);
    EXPECT_EQ(field(*answer, "49"), c.target);
    EXPECT_EQ(field(*answer, "56"), c.sender);
    ASSERT_TRUE(client.send("5"));
    EXPECT_TRUE(client.waitClosed());
  }
  EXPECT_EQ(sim.stop(), 0);
}

// ---- Market data ------------------------------------------------------------

TEST(LpSimulator, AnswersMarketDataRequestsFromTheTable) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--rate", "50"},
                {"LP_SIM_SYMBOLS=XAUUSD quote 2650.10 2650.40 500; XAU/USD reject Unknown symbol; XAU silent"});
  FixClient c(sim.port());
  ASSERT_TRUE(c.logon());
  ASSERT_TRUE(c.receiveType("A"));
  auto request = [&](std::string_view id, std::string_view symbol, std::string_view type = "1") {
    return c.send("V", fmt::format("262={}\001263={}\001264=0\001265=0\001267=2\001269=0\001"
                                   "269=1\001146=1\00155={}\001",
                                   id, type, symbol));
  };

  ASSERT_TRUE(request("R1", "XAUUSD"));
  auto snapshot = c.receive();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(field(*snapshot, "35"), "W");
  EXPECT_NE(snapshot->find("\001262=R1\00155=XAUUSD\001268=2\001"
                           "269=0\001270=2650.1\001271=500\001"
                           "269=1\001270=2650.4\001271=500\001"),
            std::string::npos)
      << fix::formatFIXMessage(*snapshot);
  auto update = c.receive();
  ASSERT_TRUE(update);
  EXPECT_EQ(field(*update, "35"), "X");
  EXPECT_EQ(field(*update, "262"), "R1");
  EXPECT_EQ(field(*update, "279"), "1");
  EXPECT_EQ(field(*update, "55"), "XAUUSD");
  EXPECT_TRUE(fix::validateMessage(*update).ok());

  ASSERT_TRUE(request("R2", "XAU/USD"));
  auto reject = c.receiveType("Y");
  ASSERT_TRUE(reject);
  EXPECT_EQ(field(*reject, "262"), "R2");
  EXPECT_EQ(field(*reject, "281"), "0");
  EXPECT_EQ(field(*reject, "58"), "Unknown symbol");

  // Messages are answered in order, so the TestRequest's Heartbeat coming
  // next (refreshes aside) shows the silent symbol got nothing.
  ASSERT_TRUE(request("R3", "XAU"));
  ASSERT_TRUE(c.send("1", "112=AFTER-R3\001"));
  auto next = c.receive();
  while (next && field(*next, "35") == "X") next = c.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(*next, "35"), "0");
  EXPECT_EQ(field(*next, "112"), "AFTER-R3");

  // After an unsubscribe no refresh follows the answer to a later TestRequest.
  ASSERT_TRUE(request("R1", "XAUUSD", "2"));
  ASSERT_TRUE(c.send("1", "112=AFTER-UNSUB\001"));
  ASSERT_TRUE(c.receiveType("0"));
  ASSERT_TRUE(c.send("1", "112=LATER\001"));
  auto later = c.receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(field(*later, "112"), "LATER") << fix::formatFIXMessage(*later);

  ASSERT_TRUE(c.send("V", "263=1\00155=XAUUSD\001"));
  auto noId = c.receiveType("j");
  ASSERT_TRUE(noId);
  EXPECT_EQ(field(*noId, "380"), "5");
  ASSERT_TRUE(c.send("D", "11=ORDER1\001"));
  auto unsupported = c.receiveType("j");
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(field(*unsupported, "372"), "D");
  EXPECT_EQ(field(*unsupported, "380"), "3");
  EXPECT_EQ(sim.stop(), 0);
}

// ---- Misbehaving clients ----------------------------------------------------

TEST(LpSimulator, SurvivesMisbehavingClients) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--store", dir.file("store")});

  {  // A megabyte of noise, then a proper Logon on the same connection.
    FixClient c(sim.port());
    ASSERT_TRUE(c.sendRaw(std::string(1 << 20, 'z')));
    ASSERT_TRUE(c.logon());
    auto answer = c.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(field(*answer, "35"), "A");

    // The same CompIDs a second time while this session runs.
    FixClient twin(sim.port());
    ASSERT_TRUE(twin.logon());
    auto refused = twin.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(field(*refused, "58"), "Session already logged on");
    ASSERT_TRUE(twin.send("5"));
    EXPECT_TRUE(twin.waitClosed());
  }
  {  // A message start that never ends.
    FixClient c(sim.port());
    // The simulator may hang up before all of it is written.
    (void)c.sendRaw("8=FIX.4.4\0019=5\001" + std::string(200'000, 'x'));
    EXPECT_TRUE(c.waitClosed());
  }
  {  // Not a Logon first.
    FixClient c(sim.port());
    ASSERT_TRUE(c.send("0"));
    EXPECT_TRUE(c.waitClosed());
  }
  {  // A CompID that would make a path.
    FixClient c(sim.port(), "../../evil");
    ASSERT_TRUE(c.logon());
    auto refused = c.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(field(*refused, "58"), "Invalid SenderCompID or TargetCompID");
    ASSERT_TRUE(c.send("5"));
    EXPECT_TRUE(c.waitClosed());
  }
  {  // Garbled, then gone in the middle of a message.
    FixClient c(sim.port());
    ASSERT_TRUE(c.sendRaw("8=FIX.4.4\0019=3\00135=A\00110=000\0018=FIX.4.4\0019=40\00135="));
    c.close();
    FixClient d(sim.port());
    d.close();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil.seqnums"));
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("store"))) {
    EXPECT_EQ(entry.path().filename(), "YOFX-YOFX2.seqnums");
  }

  // Still serving (another CompID: the first session may still be winding down).
  FixClient c(sim.port(), "YOFX1");
  ASSERT_TRUE(c.logon());
  ASSERT_TRUE(c.receiveType("A"));
  ASSERT_TRUE(c.send("V", "262=OK\001263=0\001146=1\00155=XAUUSD\001"));
  EXPECT_TRUE(c.receiveType("W"));
  EXPECT_TRUE(sim.process().running());
  EXPECT_EQ(sim.stop(), 0);
}

// ---- Shutdown and TLS -------------------------------------------------------

TEST(LpSimulator, LogsSessionsOutOnSigterm) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {});
  FixClient c(sim.port());
  ASSERT_TRUE(c.logon());
  ASSERT_TRUE(c.receiveType("A"));
  ASSERT_TRUE(c.send("V", "262=S\001263=1\001146=1\00155=XAUUSD\001"));
  ASSERT_TRUE(c.receiveType("W"));

  sim.process().signal(SIGTERM);
  auto logout = c.receiveType("5");
  ASSERT_TRUE(logout);
  EXPECT_EQ(field(*logout, "58"), "Simulator shutting down");
  ASSERT_TRUE(c.send("5"));
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(sim.process().wait(5s), 0);
  EXPECT_NE(sim.log().find("[SIM] Stopped"), std::string::npos);
}

TEST(LpSimulator, ServesTls) {
  TempDir dir;
  fix::testing::TestCA ca("LP simulator test CA");
  const fix::testing::IssuedCert cert = ca.issue("lp-simulator", {}, {"127.0.0.1"});
  fix::testing::writeTextFile(dir.file("ca.pem"), ca.certPem());
  fix::testing::writeTextFile(dir.file("cert.pem"), cert.certPem);
  fix::testing::writeTextFile(dir.file("key.pem"), cert.keyPem);
  ::setenv("SSL_CERT_FILE", dir.file("ca.pem").c_str(), 1);

  Simulator sim(kSimulator, dir.path(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  {  // Plain FIX on the TLS port: the handshake fails, nothing else happens.
    FixClient plain(sim.port());
    ASSERT_TRUE(plain.logon());
    EXPECT_TRUE(plain.waitClosed());
  }
  auto tcp = fix::dialTCP("127.0.0.1", sim.port(), 5000ms);
  ASSERT_TRUE(tcp) << tcp.error().message();
  auto tls = fix::upgradeToTLS(*tcp, "127.0.0.1", fix::deadlineIn(10s));
  ASSERT_TRUE(tls) << tls.error().message();
  FixClient c(*tls);
  ASSERT_TRUE(c.logon());
  auto answer = c.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(field(*answer, "35"), "A");
  ASSERT_TRUE(c.send("V", "262=T\001263=1\001146=1\00155=GOLD\001"));
  EXPECT_TRUE(c.receiveType("W"));
  EXPECT_TRUE(c.receiveType("X"));
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
