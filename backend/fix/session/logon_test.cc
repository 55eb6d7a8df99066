// The Logon handshake over a real loopback connection: what goes on the wire,
// the log transcript, every failure text, answers framed across reads and
// together with further messages, and the sequence-number rules.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"
#include "fix/session/engine.h"
#include "fix/testing/files.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/scripted_stream.h"
#include "fix/testing/session_stream.h"

namespace fix {
namespace {

using testing::readFile;
using testing::writeFile;

using testing::AcceptorOptions;
using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using namespace std::chrono_literals;

constexpr std::string_view kName = "YOFX Market Data Feed";

// The lines of `log` that start with "[FIX] ", in order.
std::vector<std::string> fixLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& l : log.lines()) {
    if (l.starts_with("[FIX] ")) out.push_back(l);
  }
  return out;
}

TEST(LogonTest, DirectPlainSessionLogsOnWithTheRightMessageAndTranscript) {
  LogCapture log;
  SessionHarness h;
  const auto before = std::chrono::system_clock::now();
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  // The Logon on the wire: header, 98, 108, 553, 554, in this order.
  const std::vector<std::string> got = peer->history();
  ASSERT_FALSE(got.empty());
  const std::string& logon = got.front();
  EXPECT_TRUE(validateMessage(logon).ok());
  const std::string sendingTime(extractTag(logon, "52"));
  const std::string body = "35=A\00149=YOFX2\00156=YOFX\00134=1\00152=" + sendingTime +
                           "\00198=0\001108=30\001553=YOFX2\001554=test-only-pw\001";
  EXPECT_EQ(logon, buildMessage("FIX.4.4", body));
  EXPECT_FALSE(containsTag(logon, "141", "Y"));

  // The transcript, in order, up to the first line of the running session.
  // The status turns LOGGED_IN before the line saying so is logged.
  const std::string port = std::to_string(h.acceptor.port());
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Logged in to {}", kName)));
  const std::vector<std::string> lines = fixLines(log);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], fmt::format("[FIX] Connecting to {} at 127.0.0.1:{}", kName, port));
  EXPECT_EQ(lines[1], "[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
  EXPECT_EQ(lines[2], fmt::format("[FIX] TCP connected to {}", kName));
  EXPECT_EQ(lines[3], fmt::format("[FIX] Sending Logon to {}: SenderCompID=YOFX2, TargetCompID=YOFX, User=YOFX2, "
                                  "SeqNum=1, ResetSeqNum=false",
                                  kName));
  EXPECT_TRUE(lines[4].starts_with(fmt::format("[FIX] Received from {}: 8=FIX.4.4|", kName))) << lines[4];
  EXPECT_EQ(lines[5], fmt::format("[FIX] Logged in to {}", kName));

  // The password reaches neither the log nor the journal.
  EXPECT_EQ(log.count("test-only-pw"), 0u);
  const std::string journal = readFile(h.dir.path() + "/YOFX2.msgs");
  EXPECT_NE(journal.find("553=YOFX2"), std::string::npos);
  EXPECT_EQ(journal.find("test-only-pw"), std::string::npos);
  // The journal records the Logon; memory does not keep it (a ResendRequest
  // answers a session-level message with a gap fill, never resends it).
  EXPECT_TRUE(journal.starts_with("1|8=FIX.4.4^A")) << journal;
  EXPECT_FALSE(h.gw->getStoredMessage(*h.session, 1).has_value());

  const SessionInfo info = h.info();
  EXPECT_EQ(info.Status, "LOGGED_IN");
  EXPECT_GE(info.LastHeartbeat, before);
  EXPECT_EQ(info.OutSeqNum, 1);
  EXPECT_EQ(info.InSeqNum, 1);
  EXPECT_EQ(readFile(h.dir.path() + "/YOFX2.seqnums"), "1:1");
  // One heartbeat task and one reader task; the connect task has ended.
  EXPECT_TRUE(testing::waitUntil([&] { return h.gw->runningTasks() == 2; }));
}

TEST(LogonTest, OptionalCredentialFieldsAreSentOnlyWhenSet) {
  struct Case {
    std::string username, password;
    bool has553, has554;
  };
  for (const Case& c : std::vector<Case>{{"", "", false, false}, {"", "pw", false, true}, {"u", "", true, false}}) {
    SCOPED_TRACE(c.username + "/" + c.password);
    LogCapture log;
    HarnessOptions o;
    o.configure = [&](SessionConfig& s) {
      s.Username = c.username;
      s.Password = c.password;
    };
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    const std::string logon = peer->history().front();
    EXPECT_EQ(!extractTag(logon, "553").empty(), c.has553);
    EXPECT_EQ(!extractTag(logon, "554").empty(), c.has554);
  }
}

// Every way the counterparty can turn the Logon down, with the exact text.
TEST(LogonTest, EveryFailureIsLoggedAndLeavesTheSessionDisconnected) {
  struct Case {
    std::string name;
    std::function<void(FixPeer&, const std::string&)> answer;  // empty: stay silent
    std::string error;                                         // expected error, exact unless `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"logout with text", [](FixPeer& p, const std::string&) { p.send("5", "58=bad password\001"); },
       "received Logout: bad password"},
      {"logout without text", [](FixPeer& p, const std::string&) { p.send("5"); }, "received Logout: "},
      {"reject", [](FixPeer& p, const std::string&) { p.send("3", "45=1\00158=unknown user\001"); },
       "received Reject: unknown user"},
      {"reject without text", [](FixPeer& p, const std::string&) { p.send("3"); }, "received Reject: "},
      {"heartbeat instead", [](FixPeer& p, const std::string&) { p.send("0"); }, "unexpected response type: 0"},
      {"no MsgType", [](FixPeer& p, const std::string&) { p.sendRaw("8=FIX.4.4\0019=5\00134=1\00110=000\001"); },
       "unexpected response type: "},
      {"stray bytes", [](FixPeer& p, const std::string&) { p.sendRaw("hello\001"); }, "unexpected response type: "},
      {"peer closes", [](FixPeer& p, const std::string&) { p.close(); }, "failed to read logon response: EOF"},
      {"silence", nullptr, "failed to read logon response: read tcp ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HarnessOptions o;
    o.acceptor.autoLogon = c.answer != nullptr;
    o.acceptor.onLogon = c.answer;
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    const std::string failed = fmt::format("[FIX] Logon failed for {}: ", kName);
    ASSERT_TRUE(log.waitFor(failed));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));

    const std::string line = [&] {
      for (const std::string& l : fixLines(log)) {
        if (l.starts_with(failed)) return l;
      }
      return std::string();
    }();
    if (c.prefix) {
      EXPECT_TRUE(line.starts_with(failed + c.error)) << line;
    } else {
      EXPECT_EQ(line, failed + c.error);
    }
    if (c.name == "silence") {
      EXPECT_NE(line.find("i/o timeout"), std::string::npos) << line;
    }
    EXPECT_EQ(h.conn(), nullptr);
    // The Logon's number stays used, and the Logon stays journaled.
    EXPECT_EQ(h.session->OutSeqNum.load(), 1);
    EXPECT_TRUE(readFile(h.dir.path() + "/YOFX2.msgs").starts_with("1|8=FIX.4.4^A"));
    EXPECT_EQ(log.count("[FIX] Logged in"), 0u);
    EXPECT_TRUE(testing::waitUntil([&] { return h.gw->runningTasks() == 0; }));
  }
}

// The Logon answer is read until its first message is complete, up to 64 KiB
// (65536 bytes): a long answer below that logs on, while bytes beyond it
// that never complete a message fail the Logon at once, not after the Logon
// time-out (10 s here, far beyond the test's wait).
TEST(LogonTest, AnswerIsBoundedAt64KiB) {
  struct Case {
    std::string name;
    std::function<std::string(FixPeer&)> answer;
    bool loggedIn;
  };
  const std::vector<Case> cases = {
      {"a complete answer of 60 KiB",
       [](FixPeer& p) { return p.logonAnswer("58=" + std::string(60 * 1024, 'a') + "\001"); }, true},
      {"a message start and 70 KiB that never complete it",
       [](FixPeer&) { return "8=FIX.4.4\0019=5\00158=" + std::string(70 * 1024, 'x'); }, false},
      {"70 KiB without a message start", [](FixPeer&) { return std::string(70 * 1024, 'x'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HarnessOptions o;
    o.timings.logonReadTimeout = 10s;
    o.timings.heartbeatInterval = 10s;
    o.acceptor.onLogon = [&](FixPeer& p, const std::string&) { p.sendRaw(c.answer(p)); };
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    if (c.loggedIn) {
      EXPECT_TRUE(h.waitForStatus(kStatusLoggedIn));
      continue;
    }
    const std::string failed = fmt::format(
        "[FIX] Logon failed for {}: failed to read logon response: no complete message in the first ", kName);
    ASSERT_TRUE(log.waitFor(failed));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    for (const std::string& l : fixLines(log)) {
      if (!l.starts_with(failed)) continue;
      // Over the bound by at most one read (4096 bytes).
      const std::optional<int64_t> held =
          parseFIXInt(l.substr(failed.size(), l.find(' ', failed.size()) - failed.size()));
      ASSERT_TRUE(held) << l;
      EXPECT_GT(*held, 65536) << l;
      EXPECT_LE(*held, 65536 + 4096) << l;
      EXPECT_TRUE(l.ends_with(" bytes")) << l;
    }
    EXPECT_EQ(h.conn(), nullptr);
    EXPECT_TRUE(testing::waitUntil([&] { return h.gw->runningTasks() == 0; }));
  }
}

TEST(LogonTest, AnswerWithWrongChecksumIsStillAccepted) {
  LogCapture log;
  HarnessOptions o;
  o.acceptor.onLogon = [](FixPeer& p, const std::string&) {
    std::string answer = p.logonAnswer();
    answer.replace(answer.size() - 4, 3, answer.substr(answer.size() - 4, 3) == "000" ? "001" : "000");
    p.sendRaw(answer);
  };
  SessionHarness h(o);
  EXPECT_TRUE(h.logIn());
}

// The answer and a TestRequest arrive in one write: the TestRequest reaches
// the reader task and is answered.
TEST(LogonTest, MessagesThatFollowTheAnswerInTheSameReadAreDispatched) {
  LogCapture log;
  HarnessOptions o;
  o.timings.heartbeatInterval = 10s;  // no periodic heartbeat in the way
  o.acceptor.onLogon = [](FixPeer& p, const std::string&) {
    const std::string answer = p.logonAnswer();  // numbered first
    p.sendRaw(answer + p.build("1", "112=T1\001"));
  };
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  std::optional<std::string> hb = peer->receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), "T1");
  EXPECT_TRUE(log.contains(fmt::format("[FIX] Received TestRequest from {}: TestReqID=T1", kName)));
  EXPECT_EQ(h.session->InSeqNum.load(), 2);
  EXPECT_EQ(log.count("Sequence"), 0u);
}

// An answer cut by the network still logs on, wherever the cut falls, and
// nothing of it is dispatched a second time. The stream is in memory, so
// each part is a read of its own.
TEST(LogonTest, AnswerSplitAcrossReadsStillLogsOn) {
  struct Cut {
    std::string name;
    std::function<size_t(const std::string&)> at;
  };
  const std::vector<Cut> cuts = {
      {"inside BeginString", [](const std::string&) { return size_t{4}; }},
      {"right after a field's SOH", [](const std::string& m) { return m.find("\00134=") + 1; }},
      {"inside <SOH>10=", [](const std::string& m) { return m.rfind(kTrailerStart) + 2; }},
      {"inside the CheckSum", [](const std::string& m) { return m.size() - 2; }},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    LogCapture log;
    testing::TempDir dir;
    testing::FixAcceptor unused;
    auto gw = testing::makeGateway(dir.path(), {testing::sessionFor(unused)});
    std::shared_ptr<LPSession> session = gw->findSession("YOFX2");
    testing::Counterparty lp;
    const std::string answer = lp.logonAnswer();
    const size_t at = cut.at(answer);
    auto stream = std::make_shared<testing::ScriptedStream>(
        std::vector<std::string>{answer.substr(0, at), answer.substr(at), lp.build("0")});
    ConnectionPtr attempt = testing::attachStream(*gw, session, stream, kStatusConnected);

    ASSERT_TRUE(gw->sendLogon(attempt).ok());
    EXPECT_EQ(stream->reads(), 2u);
    EXPECT_EQ(session->InSeqNum.load(), 1);
    // The next message is in sequence: the answer was counted exactly once.
    {
      WriterMutexLock lock(&gw->mu);
      session->Status = std::string(kStatusLoggedIn);
    }
    ASSERT_TRUE(testing::runReaderTask(*gw, attempt));
    EXPECT_TRUE(log.contains(fmt::format("[FIX] Received Heartbeat from {}", kName)));
    EXPECT_EQ(session->InSeqNum.load(), 2);
    EXPECT_EQ(log.count("Sequence error"), 0u);
    EXPECT_EQ(log.count("validation error"), 0u);
    EXPECT_EQ(log.count("Warning"), 0u);
    gw->Shutdown();
  }
}

TEST(LogonTest, ResetSeqNumFlagStartsBothCountersOver) {
  LogCapture log;
  HarnessOptions o;
  o.configure = [](SessionConfig& s) { s.ResetSeqNumFlag = true; };
  o.acceptor.logonAnswerFields = "141=Y\001";
  SessionHarness h(o);
  h.session->OutSeqNum = 41;
  h.session->InSeqNum = 500;
  h.gw->storeMessage(*h.session, 41, "old");

  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);
  const std::string logon = peer->history().front();
  EXPECT_EQ(extractTag(logon, "34"), "1");
  EXPECT_FALSE(containsTag(logon, "141", "Y"));
  EXPECT_FALSE(h.gw->getStoredMessage(*h.session, 41).has_value());
  // The journal goes on after the reset with the new Logon.
  EXPECT_NE(readFile(h.dir.path() + "/YOFX2.msgs").find("41|old\n1|8=FIX.4.4^A"), std::string::npos);
  EXPECT_EQ(h.session->InSeqNum.load(), 1);

  const std::vector<std::string> lines = fixLines(log);
  auto index = [&](std::string_view text) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(text)) return static_cast<int>(i);
    }
    return -1;
  };
  const int reset = index("[FIX] Reset sequence numbers for YOFX2");
  const int flag = index("[FIX] Sequence numbers reset for YOFX2 (ResetSeqNumFlag=Y)");
  const int sending =
      index(fmt::format("[FIX] Sending Logon to {}: SenderCompID=YOFX2, TargetCompID=YOFX, "
                        "User=YOFX2, SeqNum=1, ResetSeqNum=true",
                        kName));
  const int also = index("[FIX] Counterparty also reset sequence numbers");
  ASSERT_GE(reset, 0);
  EXPECT_LT(reset, flag);
  EXPECT_LT(flag, sending);
  EXPECT_LT(sending, also);
}

// "Counterparty also reset" sets InSeqNum to 1 and saves it: a restart before
// the next accepted message must not bring back the old number, against
// which every message of the counterparty's new numbering is too low.
TEST(LogonTest, CounterpartyResetIsSaved) {
  HarnessOptions o;
  o.acceptor.logonAnswerFields = "141=Y\001";
  SessionHarness h(o);
  writeFile(h.dir.file("YOFX2.seqnums"), "7:500");
  h.gw->loadSequenceNumbers(*h.session);
  ASSERT_TRUE(h.logIn());
  EXPECT_EQ(h.session->InSeqNum.load(), 1);
  EXPECT_EQ(readFile(h.dir.file("YOFX2.seqnums")), "8:1");
}

// The answer's own number goes through the inbound sequence check.
TEST(LogonTest, AnswerSequenceNumberIsChecked) {
  {
    SCOPED_TRACE("counterparty resets while we expected 501");
    LogCapture log;
    HarnessOptions o;
    o.acceptor.logonAnswerFields = "141=Y\001";
    SessionHarness h(o);
    h.session->InSeqNum = 500;
    ASSERT_TRUE(h.logIn());
    const std::vector<std::string> lines = fixLines(log);
    const auto warn = std::find(lines.begin(), lines.end(),
                                "[FIX] Warning: sequence number too low: expected 501, got 1 (no PossDupFlag)");
    const auto also = std::find(lines.begin(), lines.end(), "[FIX] Counterparty also reset sequence numbers");
    ASSERT_NE(warn, lines.end());
    EXPECT_LT(warn, also);
    EXPECT_EQ(h.session->InSeqNum.load(), 1);
  }
  {
    SCOPED_TRACE("gap: the missing numbers are asked for");
    LogCapture log;
    HarnessOptions o;
    o.acceptor.firstSeqNum = 5;
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(log.contains("[FIX] Sequence gap detected for YOFX2: expected 1, got 5"));
    std::optional<std::string> rr = peer->receiveType("2");
    ASSERT_TRUE(rr);
    EXPECT_EQ(extractTag(*rr, "7"), "1");
    EXPECT_EQ(extractTag(*rr, "16"), "4");
    EXPECT_EQ(h.session->InSeqNum.load(), 5);
  }
}

}  // namespace
}  // namespace fix
