// The LP simulator as a program: its session protocol, its market-data
// answers, how it takes misbehaving clients, its shutdown and TLS, each
// checked over real loopback connections with a hand-driven FIX client. The
// symbol table's parser is checked directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/store/seqnum_file.h"
#include "fix/testing/test_pki.h"
#include "fix/transport/tls_stream.h"
#include "programs.h"
#include "symbol_table.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::field;
using e2e::FixClient;
using e2e::Simulator;
using e2e::TempDir;
using namespace std::chrono_literals;

const std::string kSimulator = SIMULATOR_BIN;

// Gives -1 when MsgSeqNum is absent or not a number, so a comparison with a real number fails as
// an ordinary expectation.
int64_t seqOf(const std::string& msg) { return fix::parseFIXInt(fix::extractTag(msg, "34")).value_or(-1); }

// The k of an execution report's ExecID "E<k>"; -1 for anything else.
int64_t reportNumber(const std::string& msg) {
  // The view points into `msg`, and so does the substring taken from it below, so nothing is
  // copied. Both are used only while the caller's string is alive.
  const std::string_view id = fix::extractTag(msg, "17");
  if (fix::extractTag(msg, "35") != "8" || !id.starts_with("E")) return -1;
  return fix::parseFIXInt(id.substr(1)).value_or(-1);
}

// The next `count` execution reports (other messages skipped), fewer when
// they stop coming.
std::vector<std::string> receiveReports(FixClient& c, size_t count, std::chrono::milliseconds timeout = 10s) {
  std::vector<std::string> out;
  // One deadline covers the whole batch. Each wait below gets what is left of it, so a simulator
  // that trickles out messages cannot stretch the call to `count` times the timeout.
  const auto until = Clock::now() + timeout;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Once the deadline has passed `left` is negative. Clamping it to zero hands the client a
    // valid timeout, and the loop then ends at the first wait that yields nothing.
    auto msg = c.receiveType("8", std::max(left, 0ms));
    if (!msg) break;
    out.push_back(std::move(*msg));
  }
  return out;
}

// Polls because the log is written by another process and may lag behind the message that the test
// has already read from the socket. The text is looked for before the clock is checked, so even a
// zero timeout gets one look.
bool waitForLog(Simulator& sim, std::string_view text, std::chrono::milliseconds timeout = 5s) {
  const auto until = Clock::now() + timeout;
  while (sim.log().find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The fields of `msg` in order, without those a resend rewrites (BodyLength,
// CheckSum, SendingTime, PossDupFlag, OrigSendingTime).
std::vector<std::string_view> unchangedByResend(std::string_view msg) {
  // The result holds views into `msg`, so the caller must keep the message alive while it compares
  // them.
  std::vector<std::string_view> out;
  // The loop has no step of its own: `pos` moves past the separator at the bottom. For
  // "35=8|17=E1|", with | for the separator, the first field ends at 4 and the next starts at 5.
  for (size_t pos = 0; pos < msg.size();) {
    size_t end = msg.find('\001', pos);
    // A last field without a closing separator runs to the end of the text. `pos` then becomes
    // size + 1, which also ends the loop.
    if (end == std::string_view::npos) end = msg.size();
    const std::string_view f = msg.substr(pos, end - pos);
    const std::string_view tag = f.substr(0, f.find('='));
    if (tag != "9" && tag != "10" && tag != "52" && tag != "43" && tag != "122") out.push_back(f);
    pos = end + 1;
  }
  return out;
}

// Reads the answer to a ResendRequest for `begin`..`end` (both included) and
// checks it against `sent`, the messages the simulator sent under each
// number: every execution report of the range comes again as a possible
// duplicate of itself, every other number is covered by a gap fill, one per
// run of such numbers, and the answer covers the range exactly. Returns the
// answer.
std::vector<std::string> checkResendAnswer(FixClient& c, int64_t begin, int64_t end,
                                           const std::map<int64_t, std::string>& sent) {
  std::vector<std::string> answer;
  int64_t next = begin;  // the first number not yet covered
  bool lastWasGapFill = false;
  // On each pass the numbers `begin` to `next` - 1 are already accounted for. Every branch that
  // stays in the loop raises `next` by at least one, so the loop ends even on wrong answers.
  while (next <= end) {
    auto msg = c.receive();
    if (!msg) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // a vector. The failure is recorded by hand and the loop left.
      ADD_FAILURE() << "the answer stopped before " << next;
      break;
    }
    answer.push_back(*msg);
    SCOPED_TRACE(fix::formatFIXMessage(*msg));
    EXPECT_TRUE(fix::validateMessage(*msg).ok()) << "CheckSum and BodyLength recomputed";
    EXPECT_EQ(field(*msg, "43"), "Y");
    // A resent message carries its old number and a gap fill the first number it stands for, so
    // both must start exactly at the first number not yet covered.
    EXPECT_EQ(seqOf(*msg), next);
    if (field(*msg, "35") == "4") {
      EXPECT_FALSE(lastWasGapFill) << "a run of numbers gets one gap fill";
      EXPECT_EQ(field(*msg, "123"), "Y");
      const int64_t newSeqNo = fix::parseFIXInt(field(*msg, "36")).value_or(0);
      EXPECT_GT(newSeqNo, next);
      // NewSeqNo is the number after the last one covered: a gap fill numbered 3 with 36=6 stands
      // for 3, 4 and 5, and `next` becomes 6. `at` throws for a number that `sent` lacks, so the
      // caller must have recorded every number in the range.
      for (int64_t n = next; n < newSeqNo; ++n) {
        EXPECT_NE(field(sent.at(n), "35"), "8") << "execution report " << n << " gap-filled";
      }
      // A missing or too small NewSeqNo has already failed the check above. Taking at least `next`
      // + 1 keeps such an answer from holding the loop on the same number.
      next = std::max(newSeqNo, next + 1);
      lastWasGapFill = true;
      continue;
    }
    const std::string& original = sent.at(next);
    EXPECT_EQ(field(original, "35"), "8") << "only execution reports are sent again";
    EXPECT_EQ(field(*msg, "122"), field(original, "52"));
    // The two times are compared as text, which gives the order in time because a FIX timestamp
    // runs from the year down to the fraction in fixed-width digits.
    EXPECT_GE(field(*msg, "52"), field(original, "52"));
    EXPECT_EQ(unchangedByResend(*msg), unchangedByResend(original));
    ++next;
    lastWasGapFill = false;
  }
  // This also catches a gap fill that reaches too far, since `next` then ends up above `end` + 1,
  // and an answer that stopped early.
  EXPECT_EQ(next, end + 1) << "the answer ends with the range";
  return answer;
}

// ---- Symbol table -----------------------------------------------------------

TEST(SymbolTable, ParsesRulesAndReplacesEarlierOnes) {
  lpsim::SymbolTable t;
  // The text mixes both separators, newline and semicolon, with a trailing comment and an empty
  // line. OLD appears twice, so that the later rule can be seen to win, and the last entry has no
  // newline after it.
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

  // Without any rule, and so without a "*" entry, a lookup still gives a usable answer: silent.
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
  // The "t" in each error is the source name handed to parse. Entries are counted across both
  // separators, so the second one is "entry 2" whether a newline or a semicolon comes before it.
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
    // Only the start of the message is compared, so the parser may add detail after it.
    EXPECT_TRUE(std::string(e.message()).starts_with(c.error)) << c.text << " -> " << e.message();
    // The last two cases matter most here: their first entry, "A silent", is valid by itself and
    // still must not stay in the table.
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
    // The block ends the first simulator before the second one is started on the same store.
    // `lastFromSim` lives outside it to carry the last number over.
    Simulator sim(kSimulator, dir.path(), args, env, "sim1");

    FixClient wrong(sim.port());
    ASSERT_TRUE(wrong.logon("not-it"));
    auto logout = wrong.receive();
    ASSERT_TRUE(logout);
    EXPECT_EQ(field(*logout, "35"), "5");
    EXPECT_EQ(field(*logout, "58"), "Invalid username or password");
    EXPECT_TRUE(fix::validateMessage(*logout).ok());
    // The refused client answers the Logout with its own, and only then is the connection expected
    // to close. The other refusals in these tests end the same way.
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
    // A Heartbeat that answers a TestRequest repeats its TestReqID, while one sent because the
    // interval ran out has none. The empty field tells the two apart.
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
    // Kept for the check further down: a gap fill reuses old numbers and takes no new one, so the
    // next new message from the simulator must carry exactly this number.
    const int64_t newSeqNo = fix::parseFIXInt(field(*reset, "36")).value_or(0);
    EXPECT_TRUE(fix::validateMessage(*reset).ok());

    // A gap on our side is asked for.
    c.setNextSeqNum(c.nextSeqNum() + 3);
    // If the client's next number was 7, it is now 10. The Heartbeat goes out as 10, and the
    // simulator must ask for 7 to 9, that is `jumped` - 3 to `jumped` - 1.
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
    // The Logout is the last message of this run, so its number is what the store must hold as the
    // last one sent.
    lastFromSim = seqOf(*bye);
    EXPECT_TRUE(c.waitClosed());

    // Both the right and the wrong password are searched for. The masked field must be present as
    // well, since otherwise a log without any Logon lines would pass too.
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
    // The last argument sets MsgSeqNum to 2, which is below what the store expects after the first
    // run's messages. The refusal names both numbers.
    ASSERT_TRUE(low.send("A", "98=0\001108=30\001554=s3cret-pw\001", 2));
    auto refused = low.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(field(*refused, "35"), "5");
    EXPECT_EQ(field(*refused, "58"), fmt::format("MsgSeqNum too low, expecting {} but received 2", stored.in + 1));
    ASSERT_TRUE(low.send("5"));
    EXPECT_TRUE(low.waitClosed());
  }
  FixClient c(sim.port());
  // The same number that the refusal asked for still works here, so the refused Logon did not move
  // the incoming count.
  c.setNextSeqNum(stored.in + 1);
  ASSERT_TRUE(c.logon("s3cret-pw"));
  auto answer = c.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(field(*answer, "35"), "A");
  EXPECT_EQ(field(*answer, "141"), "") << "no reset";
  // Greater and not exactly one more, because the refusal sent to `low` has used a number in
  // between.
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
  // Each refused case differs from the accepted last one in a single value, so its message can
  // only come from that value's check.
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
    // The answer swaps the CompIDs of the Logon it replies to, even when it refuses a TargetCompID
    // that is not the configured one.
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
  // The type is SubscriptionRequestType: 1 asks for a snapshot and updates, 2 ends the
  // subscription, and 0 asks for a snapshot only. The two MDEntryTypes ask for bid (0) and offer
  // (1).
  auto request = [&](std::string_view id, std::string_view symbol, std::string_view type = "1") {
    return c.send("V", fmt::format("262={}\001263={}\001264=0\001265=0\001267=2\001269=0\001"
                                   "269=1\001146=1\00155={}\001",
                                   id, type, symbol));
  };

  ASSERT_TRUE(request("R1", "XAUUSD"));
  auto snapshot = c.receive();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(field(*snapshot, "35"), "W");
  // Matched as one run of text because the entries are a repeating group, where order matters and
  // tags 269 to 271 occur twice. Prices come without trailing zeros: 2650.10 in the table is sent
  // as 2650.1.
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
  // Refreshes for R1 keep arriving all the while, so this waits for the message type instead of
  // taking the next message.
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
  // Refreshes sent before the unsubscribe took effect may still be on their way, and waiting for
  // this Heartbeat skips them. The second TestRequest is then read with a plain receive, so a
  // refresh sent in between would show up in place of its answer.
  ASSERT_TRUE(c.receiveType("0"));
  ASSERT_TRUE(c.send("1", "112=LATER\001"));
  auto later = c.receive();
  ASSERT_TRUE(later);
  EXPECT_EQ(field(*later, "112"), "LATER") << fix::formatFIXMessage(*later);

  // A request without MDReqID is turned down by a BusinessMessageReject, with reason 5 for a
  // missing required field. The order below gets reason 3, for a message type that is not
  // supported, and RefMsgType names it.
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

// ---- Execution reports ------------------------------------------------------

// The count from the environment, the rate from the option (which wins over
// the environment's), the fields of every report, nothing after the last.
TEST(LpSimulator, SendsExecutionReportsAtTheRate) {
  TempDir dir;
  // The two rates are far apart on purpose: at the environment's 1 per second, 40 reports would
  // take about 40 seconds and run into the 10 second limit of receiveReports.
  Simulator sim(kSimulator, dir.path(), {"--exec-rate", "100"}, {"LP_SIM_EXEC_COUNT=40", "LP_SIM_EXEC_RATE=1"});
  FixClient c(sim.port());
  ASSERT_TRUE(c.logon());
  auto logonAnswer = c.receiveType("A");
  ASSERT_TRUE(logonAnswer);
  const auto start = Clock::now();
  const std::vector<std::string> reports = receiveReports(c, 40);
  const auto elapsed = Clock::now() - start;
  ASSERT_EQ(reports.size(), 40u) << sim.log();
  // 40 reports at 100/s: the first one period after the Logon, the last 39
  // periods later (less what a late wake-up of this thread took off).
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 4s);
  for (int64_t k = 1; k <= 40; ++k) {
    const std::string& r = reports[k - 1];
    SCOPED_TRACE(fix::formatFIXMessage(r));
    EXPECT_TRUE(fix::validateMessage(r).ok());
    // The numbers following the Logon answer without a hole show that nothing else was sent in the
    // meantime, not even a message that receiveReports would have skipped.
    EXPECT_EQ(seqOf(r), seqOf(*logonAnswer) + k) << "nothing else in between";
    EXPECT_EQ(field(r, "17"), fmt::format("E{}", k));
    EXPECT_EQ(field(r, "37"), fmt::format("O{}", k));
    EXPECT_EQ(field(r, "11"), fmt::format("C{}", k));
    EXPECT_EQ(field(r, "150"), "F");
    EXPECT_EQ(field(r, "39"), "2");
    EXPECT_EQ(field(r, "55"), "XAUUSD");
    // The side alternates, starting with a buy: E1 is 1, E2 is 2, E3 is 1 again.
    EXPECT_EQ(field(r, "54"), k % 2 == 1 ? "1" : "2");
    EXPECT_EQ(field(r, "43"), "");
    const double qty = std::stod(field(r, "32"));
    EXPECT_GT(qty, 0);
    // OrderQty, LastQty and CumQty are equal and LeavesQty is 0, which is what a trade (150=F)
    // that leaves the order filled (39=2) has to add up to. With a single fill the average price
    // is the last price.
    EXPECT_EQ(field(r, "38"), field(r, "32"));
    EXPECT_EQ(field(r, "14"), field(r, "32")) << "one fill fills the order";
    EXPECT_EQ(field(r, "151"), "0");
    EXPECT_GT(std::stod(field(r, "31")), 0);
    EXPECT_EQ(field(r, "6"), field(r, "31"));
    EXPECT_TRUE(fix::parseTransactTime(field(r, "60")));
  }
  ASSERT_TRUE(c.send("1", "112=AFTER\001"));
  auto next = c.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(*next, "112"), "AFTER") << "no report after the last";
  EXPECT_TRUE(waitForLog(sim, "[SIM] Sent all 40 execution reports to YOFX2")) << sim.log();
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_NE(sim.log().find("(YOFX2): 40 execution report(s) sent on this connection, 40 of 40 in all"),
            std::string::npos)
      << sim.log();
}

// A connection dropped mid-stream: the next connection of the counterparty
// goes on with the next report, and the reports sent into the dead
// connection come back on a ResendRequest, so every ExecID arrives once
// (and once more only as a possible duplicate). A reset at Logon forgets
// the kept reports.
TEST(LpSimulator, ContinuesReportsAcrossReconnectsAndResendsWhatADropLost) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--exec-count", "60", "--exec-rate", "200"});
  std::map<int64_t, int64_t> fresh;  // k -> times received without PossDupFlag
  // `lastSeq` is the last simulator number the client really read. `nextOwnSeq` lets the next
  // connection go on with the client's own numbers, as a Logon that starts over would be too low.
  int64_t lastSeq = 0, nextOwnSeq = 0;
  {
    FixClient a(sim.port());
    ASSERT_TRUE(a.logon());
    ASSERT_TRUE(a.receiveType("A"));
    for (const std::string& r : receiveReports(a, 10)) {
      ++fresh[reportNumber(r)];
      lastSeq = seqOf(r);
    }
    ASSERT_EQ(fresh.size(), 10u);
    // Reports pile up unread, then the connection is gone without a Logout.
    std::this_thread::sleep_for(100ms);
    // Saved before the block ends, since the client and its connection go away with it.
    nextOwnSeq = a.nextSeqNum();
  }
  FixClient b(sim.port());
  b.setNextSeqNum(nextOwnSeq);
  ASSERT_TRUE(b.logon());
  auto answer = b.receiveType("A");
  ASSERT_TRUE(answer);
  // The numbers between the last one read and the Logon answer belong to reports nobody received.
  // With the Logon as 1, ten reports as 2 to 11 and a new Logon answer of 32, that makes 32 - 1 -
  // 11 = 20 lost, and the next new report must be E31.
  const int64_t lost = seqOf(*answer) - 1 - lastSeq;
  ASSERT_GT(lost, 0) << "the reports sent into the dropped connection";

  auto first = b.receiveType("8");
  ASSERT_TRUE(first);
  EXPECT_EQ(reportNumber(*first), 10 + lost + 1) << "the count goes on across the reconnect";
  ++fresh[reportNumber(*first)];

  // Asks for exactly the lost numbers, 12 to 31 in that example. New reports keep coming while the
  // answer is sent, so the two are mixed on the wire.
  ASSERT_TRUE(b.send("2", fmt::format("7={}\00116={}\001", lastSeq + 1, seqOf(*answer) - 1)));
  std::map<int64_t, int64_t> resent;
  // Both maps count distinct reports. The second condition keeps reading until the whole answer
  // has arrived, so that no resent report is left unread for the checks that follow.
  while (fresh.size() + resent.size() < 60 || static_cast<int64_t>(resent.size()) < lost) {
    auto msg = b.receive();
    ASSERT_TRUE(msg) << "have " << fresh.size() << " + " << resent.size();
    const int64_t k = reportNumber(*msg);
    if (k < 0) continue;  // the Logon's gap fill
    // The conditional picks one of the two maps itself, not a copy, so the increment lands in the
    // map that matches PossDupFlag.
    ++(field(*msg, "43") == "Y" ? resent : fresh)[k];
  }
  EXPECT_EQ(static_cast<int64_t>(resent.size()), lost);
  for (int64_t k = 1; k <= 60; ++k) {
    // Each report must have arrived either as new or as resent, and not both ways. `contains`
    // guards `at`, which would throw for a missing number.
    const int64_t times = (fresh.contains(k) ? fresh.at(k) : 0) + (resent.contains(k) ? resent.at(k) : 0);
    EXPECT_EQ(times, 1) << "E" << k;
  }
  EXPECT_TRUE(waitForLog(sim, "[SIM] Sent all 60 execution reports to YOFX2"));
  ASSERT_TRUE(b.send("5"));
  ASSERT_TRUE(b.receiveType("5"));
  EXPECT_TRUE(b.waitClosed());

  // Numbers reset at Logon: nothing kept is resent, and nothing is left to send.
  FixClient c(sim.port());
  ASSERT_TRUE(c.logon({}, "141=Y\001"));
  auto resetAnswer = c.receiveType("A");
  ASSERT_TRUE(resetAnswer);
  EXPECT_EQ(seqOf(*resetAnswer), 1);
  ASSERT_TRUE(c.send("1", "112=QUIET\001"));
  // Nothing but the Heartbeat may come. The reset starts the numbers over but not the count of
  // reports, which stays at 60 of 60.
  auto quiet = c.receive(1s);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(field(*quiet, "112"), "QUIET");
  EXPECT_EQ(seqOf(*quiet), 2) << "a number that carried a report before the reset";
  ASSERT_TRUE(c.send("2", "7=1\00116=0\001"));
  auto fill = c.receive();
  ASSERT_TRUE(fill);
  EXPECT_EQ(field(*fill, "35"), "4");
  // Since the reset the simulator has used number 1 for the Logon and 2 for the Heartbeat, so a
  // single gap fill leads to 3.
  EXPECT_EQ(field(*fill, "36"), "3");
  EXPECT_EQ(sim.stop(), 0);
}

// ResendRequests over ranges of reports, quotes and session messages: the
// reports come again, everything else is gap-filled.
TEST(LpSimulator, ResendsKeptReportsAndGapFillsTheRest) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--exec-count", "6", "--exec-rate", "50", "--rate", "100"});
  FixClient c(sim.port());
  ASSERT_TRUE(c.logon());
  std::map<int64_t, std::string> sent;  // by MsgSeqNum
  // Passes the message through after recording it, so reading and asserting stay on one line.
  // Every message in this phase has to be read through it, because a skipped one would leave a
  // hole that checkResendAnswer cannot look up.
  auto keep = [&](std::optional<std::string> msg) {
    if (msg) sent[seqOf(*msg)] = *msg;
    return msg;
  };
  ASSERT_TRUE(keep(c.receive()));
  ASSERT_TRUE(c.send("V", "262=Q\001263=1\001146=1\00155=XAUUSD\001"));
  std::vector<int64_t> reportSeqs;
  while (reportSeqs.size() < 6) {
    auto msg = keep(c.receive());
    ASSERT_TRUE(msg);
    if (field(*msg, "35") == "8") reportSeqs.push_back(seqOf(*msg));
  }
  // The quotes are stopped so that `last` stays the highest number during all the cases. Further
  // refreshes would take new numbers and mix with the answers.
  ASSERT_TRUE(c.send("V", "262=Q\001263=2\001146=1\00155=XAUUSD\001"));
  ASSERT_TRUE(c.send("1", "112=QUIET\001"));
  for (;;) {
    auto msg = keep(c.receive());
    ASSERT_TRUE(msg);
    if (field(*msg, "112") == "QUIET") break;
  }
  const int64_t last = sent.rbegin()->first;
  // The map holds each number once, so with numbering from 1 its size equals its highest key only
  // if no number is absent.
  ASSERT_EQ(static_cast<int64_t>(sent.size()), last) << "every number 1.." << last << " received";
  ASSERT_GT(last, reportSeqs.back()) << "quotes and a Heartbeat after the last report";

  struct Case {
    std::string name;
    int64_t begin, end;  // end 0: up to the last sent
    size_t resent;
  };
  // The reports sit at `reportSeqs`, with quotes possibly in between. The last case asks for 100
  // numbers that were never sent: the answer must stop at `last` and contain only the sixth
  // report.
  const std::vector<Case> cases = {
      {"everything", 1, 0, 6},
      {"from the second report to the fourth", reportSeqs[1], reportSeqs[3], 3},
      {"between two reports", reportSeqs[1] + 1, reportSeqs[2] - 1, 0},
      {"after the last report", reportSeqs.back() + 1, 0, 0},
      {"beyond the last sent", reportSeqs[5], last + 100, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // If the second and third reports are numbered 5 and 6, this case would ask for 6 to 5, which
    // is not a range. Whether a quote falls between them depends on timing.
    if (k.end != 0 && k.end < k.begin) continue;  // two adjacent reports
    ASSERT_TRUE(c.send("2", fmt::format("7={}\00116={}\001", k.begin, k.end)));
    const int64_t end = k.end == 0 ? last : std::min(k.end, last);
    const std::vector<std::string> answer = checkResendAnswer(c, k.begin, end, sent);
    EXPECT_EQ(std::count_if(answer.begin(), answer.end(), [](const auto& m) { return field(m, "35") == "8"; }),
              static_cast<std::ptrdiff_t>(k.resent));
    if (k.resent == 0) {
      EXPECT_EQ(answer.size(), 1u) << "a range without reports gets one gap fill";
    }
  }
  ASSERT_TRUE(c.send("1", "112=END\001"));
  auto end = c.receive();
  ASSERT_TRUE(end);
  EXPECT_EQ(field(*end, "112"), "END") << "the answers took no new numbers and left nothing behind";
  // Resent messages and gap fills go out under their old numbers, so after all the cases the next
  // new message is still the one after `last`.
  EXPECT_EQ(seqOf(*end), last + 1);
  EXPECT_EQ(sim.stop(), 0);
}

// With a store the reports and their count outlive the process: a restarted
// simulator goes on with the next report and resends the earlier ones. The
// unfinished last line of a crash is cut off the file.
TEST(LpSimulator, KeepsReportsInTheStoreAcrossRestarts) {
  TempDir dir;
  const std::string messages = dir.file("store/YOFX-YOFX2.messages");
  int64_t nextOwnSeq = 0;
  {
    Simulator sim(kSimulator, dir.path(), {"--store", dir.file("store"), "--exec-count", "5", "--exec-rate", "200"}, {},
                  "sim1");
    FixClient c(sim.port());
    ASSERT_TRUE(c.logon());
    ASSERT_EQ(receiveReports(c, 5).size(), 5u);
    ASSERT_TRUE(c.send("5"));
    ASSERT_TRUE(c.receiveType("5"));
    nextOwnSeq = c.nextSeqNum();
    EXPECT_EQ(sim.stop(), 0);
  }
  // Appends the start of a ninth-tag message that breaks off inside a field and has no newline, as
  // a write cut short would leave it.
  e2e::writeFile(messages, e2e::readFile(messages) + "8=FIX.4.4\0019=120\00135=8\00149=YO");

  // The count is a total that includes the earlier run: with 5 reports in the store, a setting of
  // 8 leaves E6 to E8 to send.
  Simulator sim(kSimulator, dir.path(), {"--store", dir.file("store"), "--exec-count", "8", "--exec-rate", "200"}, {},
                "sim2");
  FixClient c(sim.port());
  c.setNextSeqNum(nextOwnSeq);
  ASSERT_TRUE(c.logon());
  ASSERT_TRUE(c.receiveType("A"));
  std::vector<std::string> reports = receiveReports(c, 3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reportNumber(reports[0]), 6) << "the count goes on after the restart";
  EXPECT_EQ(reportNumber(reports[2]), 8);

  // Asks for everything from the first number on, across both runs. The gap fills for Logons and
  // other session messages arrive too, and the loop passes over them.
  ASSERT_TRUE(c.send("2", "7=1\00116=0\001"));
  std::vector<int64_t> resent;
  while (resent.size() < 8) {
    auto msg = c.receive();
    ASSERT_TRUE(msg) << "resent so far: " << resent.size();
    if (field(*msg, "35") == "8") {
      EXPECT_EQ(field(*msg, "43"), "Y");
      EXPECT_TRUE(fix::validateMessage(*msg).ok());
      resent.push_back(reportNumber(*msg));
    }
  }
  EXPECT_EQ(resent, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sim.stop(), 0);

  const std::string file = e2e::readFile(messages);
  size_t lines = 0;
  // Each pass handles one line that ends in a newline. A remainder without one would be neither
  // checked nor counted, which is why the end of the file is tested separately. Eight lines for
  // eight reports also show that session messages are not kept here.
  for (size_t pos = 0, nl; (nl = file.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    EXPECT_TRUE(fix::validateMessage(std::string_view(file).substr(pos, nl - pos)).ok()) << "line " << lines + 1;
  }
  EXPECT_EQ(lines, 8u);
  EXPECT_TRUE(file.ends_with('\n'));
}

TEST(LpSimulator, RefusesBadExecutionReportAndFaultSettings) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args, env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--exec-count", "-1"}, {}, "--exec-count needs a number from 0 to 1000000"},
      {{"--exec-count", "1000001"}, {}, "--exec-count needs a number from 0 to 1000000"},
      {{"--exec-rate", "0"}, {}, "--exec-rate needs a number above 0 up to 10000"},
      {{"--exec-rate", "fast"}, {}, "--exec-rate needs a number above 0 up to 10000"},
      {{}, {"LP_SIM_EXEC_COUNT=lots"}, "LP_SIM_EXEC_COUNT needs a number from 0 to 1000000"},
      {{}, {"LP_SIM_EXEC_RATE=20000"}, "LP_SIM_EXEC_RATE needs a number above 0 up to 10000"},
      {{"--fault", "drop-everything"}, {}, "unknown fault drop-everything"},
      {{"--fault", "repeat-old=soon"}, {}, "--fault repeat-old: a number of milliseconds from 0 to 600000 after the ="},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    std::vector<std::string> argv = {kSimulator, "--port", "0"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    std::vector<std::string> env = e2e::baseEnv();
    env.insert(env.end(), k.env.begin(), k.env.end());
    // Started as a plain child process because it is expected to exit by itself: the settings must
    // be refused with code 2 and the message at the very start of stderr.
    e2e::Child child(argv, env, dir.file("out"), dir.file("err"));
    EXPECT_EQ(child.wait(10s), 2);
    EXPECT_TRUE(e2e::readFile(dir.file("err")).starts_with("lp_simulator: " + k.error))
        << e2e::readFile(dir.file("err"));
  }
}

// ---- Misbehaving clients ----------------------------------------------------

TEST(LpSimulator, SurvivesMisbehavingClients) {
  TempDir dir;
  Simulator sim(kSimulator, dir.path(), {"--store", dir.file("store")});

  {  // A megabyte of noise, then a proper Logon on the same connection.
    FixClient c(sim.port());
    // None of these 1048576 bytes can begin a FIX message, so the simulator has to skip them all
    // and still find the Logon right behind.
    ASSERT_TRUE(c.sendRaw(std::string(1 << 20, 'z')));
    ASSERT_TRUE(c.logon());
    auto answer = c.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(field(*answer, "35"), "A");

    // The same CompIDs a second time while this session runs.
    FixClient twin(sim.port());
    // The twin logs on while `c` is still open in the same block. The refusal must go to the
    // newcomer.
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
    // The CompIDs become part of the store's file names, as in YOFX-YOFX2.seqnums, so one with
    // slashes must be refused before a file is opened for it.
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
    // The first message is complete but its BodyLength and CheckSum do not match its content. The
    // second breaks off after "35=", and the close follows at once.
    ASSERT_TRUE(c.sendRaw("8=FIX.4.4\0019=3\00135=A\00110=000\0018=FIX.4.4\0019=40\00135="));
    c.close();
    FixClient d(sim.port());
    d.close();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/evil.seqnums"));
  // Has to run before YOFX1 logs on below, because a session with another CompID goes by another
  // file name. Until then only the one accepted pair may have left a file.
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

  // The signal is sent directly, not through stop(), so that the client can still read the Logout
  // and answer it before the process is waited for.
  sim.process().signal(SIGTERM);
  // Refreshes of the running subscription may come before the Logout, so other types are skipped.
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
    // Only the sending is asserted here, and that works on any open connection. The simulator's
    // refusal shows in the close that follows.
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
  // No symbols are configured in this test, so GOLD gets its quote from the default table.
  ASSERT_TRUE(c.send("V", "262=T\001263=1\001146=1\00155=GOLD\001"));
  EXPECT_TRUE(c.receiveType("W"));
  EXPECT_TRUE(c.receiveType("X"));
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
