// Message recovery: answers to the counterparty's ResendRequests, our own
// ResendRequests and SequenceResets, and inbound SequenceResets.
//
// The session's stream is one end of a socketpair; the test reads what the
// gateway wrote from the other end. A handler returns only after its last
// write, so closing our end afterwards and reading the peer to the end gives
// exactly the messages written, without any waiting on time.
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"
#include "fix/session/engine.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/gateway_fixture.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/session_stream.h"
#include "fix/testing/soh.h"
#include "fix/transport/tcp_stream.h"

namespace fix {
namespace {

using ::fix::testing::LogCapture;

using ::fix::testing::soh;

bool isSendingTime(std::string_view t) {
  static const std::regex re(R"(\d{8}-\d{2}:\d{2}:\d{2}\.\d{3})");
  return std::regex_match(t.begin(), t.end(), re);
}

// The complete messages "8=FIX ... 10=nnn<SOH>" of a byte stream.
std::vector<std::string> splitAll(std::string_view data) {
  Framer framer(data.size());
  framer.append(data);
  std::vector<std::string> out;
  while (std::optional<std::string_view> m = framer.next()) {
    if (m->starts_with(kMessageStart)) out.emplace_back(*m);  // else stray bytes
  }
  return out;
}

class ResendTest : public testing::OneSessionGatewayTest {
 protected:
  void SetUp() override {
    OneSessionGatewayTest::SetUp();
    attach();
  }

  // Closes our end and returns every message the gateway wrote.
  std::vector<std::string> written() { return splitAll(bytesWritten()); }

  void detachConn() { testing::detachStream(*gw_, session_); }

  // A stored outbound message with a fixed first SendingTime.
  std::string stored(int64_t seqNum, std::string_view msgType, std::string_view fields) {
    std::string body = fmt::format("35={}|49=GW|56=LP|34={}|52=20240101-00:00:00.000|{}", msgType, seqNum, fields);
    std::string msg = buildMessage("FIX.4.4", soh(body));
    gw_->storeMessage(*session_, seqNum, msg);
    return msg;
  }

  // The gap fill standing in for `seqNum`, with its SendingTime taken from
  // the received message (checked for its form separately).
  static std::string expectedGapFill(int64_t seqNum, std::string_view sendingTime) {
    return buildMessage("FIX.4.4", soh(fmt::format("35=4|49=GW|56=LP|34={}|43=Y|52={}|122={}|123=Y|36={}|", seqNum,
                                                   sendingTime, sendingTime, seqNum + 1)));
  }
};

// A range mixing stored application messages, session-level messages (the
// store does not keep them) and numbers that were never stored, up to the
// last number sent.
TEST_F(ResendTest, AnswersRangeWithResendsAndGapFills) {
  const std::string logon = stored(1, "A", "98=0|108=30|553=user|554=secret|");
  const std::string mdr1 = stored(2, "V", "262=MD_X_1|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=EURUSD|");
  stored(3, "0", "");
  // 4: never stored (a Logout or a message from before a restart).
  stored(5, "2", "7=3|16=4|");
  const std::string mdr2 = stored(6, "V", "262=MD_Y_2|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD|");
  session_->OutSeqNum = 7;  // 7 was sent but not stored

  LogCapture log;
  gw_->handleResendRequest(*attempt_, soh("8=FIX.4.4|9=5|35=2|34=3|7=1|16=0|10=000|"));
  const std::vector<std::string> out = written();
  ASSERT_EQ(out.size(), 7u);

  for (int64_t n = 1; n <= 7; ++n) {
    const std::string& got = out[n - 1];
    SCOPED_TRACE(fmt::format("message {}: {}", n, formatFIXMessage(got)));
    EXPECT_TRUE(validateMessage(got).ok()) << validateMessage(got).message();
    EXPECT_EQ(extractTag(got, "34"), std::to_string(n));
    const std::string newTime(extractTag(got, "52"));
    ASSERT_TRUE(isSendingTime(newTime));

    if (n == 2 || n == 6) {
      // Resent: the stored message with the new SendingTime, PossDupFlag
      // right after it and the first SendingTime as OrigSendingTime.
      const std::string& orig = n == 2 ? mdr1 : mdr2;
      std::string body(orig.substr(orig.find("35=")));
      body = body.substr(0, body.rfind("10="));
      body.replace(body.find("52=20240101-00:00:00.000"), 24,
                   fmt::format("52={}\00143=Y\001122=20240101-00:00:00.000", newTime));
      EXPECT_EQ(got, buildMessage("FIX.4.4", body));
      EXPECT_EQ(std::stoi(std::string(extractTag(got, "9"))), std::stoi(std::string(extractTag(orig, "9"))) + 31);
      EXPECT_NE(got.find("\00152=" + newTime + "\00143=Y\001122=20240101-00:00:00.000\001"), std::string::npos);
    } else {
      EXPECT_EQ(got, expectedGapFill(n, newTime));
    }
  }
  // The stored Logon's password never goes out again.
  for (const std::string& m : out) EXPECT_EQ(m.find("secret"), std::string::npos);

  EXPECT_TRUE(log.contains("[FIX] Received ResendRequest from Sess One: BeginSeqNo=1, EndSeqNo=0"));
  EXPECT_TRUE(log.contains("[FIX] Resent message 2 to Sess One"));
  EXPECT_TRUE(log.contains("[FIX] Resent message 6 to Sess One"));
  EXPECT_TRUE(log.contains("[FIX] Message 1 not found, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Message 5 not found, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Message 4 not found, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Message 7 not found, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Sent SequenceReset to Sess One: SeqNum=4, NewSeqNo=5, GapFill=true"));
  EXPECT_EQ(log.count("Sent SequenceReset"), 5u);

  // Answering takes no number and stores nothing.
  EXPECT_EQ(session_->OutSeqNum.load(), 7);
  EXPECT_FALSE(gw_->getStoredMessage(*session_, 4).has_value());
  EXPECT_FALSE(gw_->getStoredMessage(*session_, 7).has_value());
  EXPECT_EQ(gw_->getStoredMessage(*session_, 2), mdr1);
}

TEST_F(ResendTest, ResendingTwiceStartsFromTheStoredMessage) {
  stored(1, "V", "262=MD_X_1|55=EURUSD|");
  session_->OutSeqNum = 1;
  gw_->handleResendRequest(*attempt_, soh("35=2|7=1|16=1|"));
  gw_->handleResendRequest(*attempt_, soh("35=2|7=1|16=1|"));
  const std::vector<std::string> out = written();
  ASSERT_EQ(out.size(), 2u);
  for (const std::string& m : out) {
    EXPECT_TRUE(validateMessage(m).ok());
    size_t flags = 0;
    for (size_t p = m.find("\00143=Y\001"); p != std::string::npos; p = m.find("\00143=Y\001", p + 1)) ++flags;
    EXPECT_EQ(flags, 1u);
  }
}

// Which numbers a request covers: EndSeqNo 0 or beyond the last number sent
// stops at OutSeqNum; a reversed range answers nothing; numbers below 1 were
// never sent.
TEST_F(ResendTest, RangeBounds) {
  struct Case {
    const char* fields;
    int64_t outSeqNum;
    std::vector<int64_t> answered;
  };
  const std::vector<Case> cases = {
      {"7=3|16=5|", 12, {3, 4, 5}},
      {"7=1|16=0|", 3, {1, 2, 3}},
      {"7=10|16=50|", 12, {10, 11, 12}},
      {"7=5|16=3|", 12, {}},
      {"7=0|16=2|", 12, {1, 2}},
      {"7=-4|16=1|", 12, {1}},
      {"", 2, {1, 2}},             // both tags absent: 0 and 0
      {"7=x|16=+2|", 12, {1, 2}},  // not a number reads as 0
      {"7=1|16=0|", 0, {}},        // nothing sent yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    attach();
    session_->OutSeqNum = c.outSeqNum;
    gw_->handleResendRequest(*attempt_, soh(std::string("35=2|") + c.fields));
    const std::vector<std::string> out = written();
    std::vector<int64_t> got;
    for (const std::string& m : out) got.push_back(*parseFIXInt(extractTag(m, "34")));
    EXPECT_EQ(got, c.answered);
    EXPECT_EQ(session_->OutSeqNum.load(), c.outSeqNum);
  }
}

TEST_F(ResendTest, RequestWithoutStreamIsOnlyLogged) {
  stored(1, "V", "55=EURUSD|");
  session_->OutSeqNum = 1;
  detachConn();
  LogCapture log;
  gw_->handleResendRequest(*attempt_, soh("35=2|7=1|16=0|"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[FIX] Received ResendRequest from Sess One: BeginSeqNo=1, EndSeqNo=0"});
  EXPECT_TRUE(written().empty());
}

// A failed write ends the answer: nothing after it is written or claimed as
// resent.
TEST_F(ResendTest, AnswerStopsAtFirstFailedWrite) {
  stored(1, "V", "55=EURUSD|");
  stored(2, "V", "55=XAUUSD|");
  session_->OutSeqNum = 3;
  ours_->close();
  LogCapture log;
  gw_->handleResendRequest(*attempt_, soh("35=2|7=1|16=0|"));
  EXPECT_FALSE(log.contains("Resent message"));
  EXPECT_FALSE(log.contains("Sent SequenceReset"));
  EXPECT_EQ(log.count("[FIX] Resend to Sess One stopped at message 1: "), 1u);
  EXPECT_EQ(log.lines().size(), 2u);
}

// The counterparty asks for everything (16=0) and then reads slowly: the
// answer blocks in its writes while holding the send lock. A Disconnect cuts
// it at the next message boundary, logs where, and its Logout follows the
// last message of the answer on the wire.
TEST(ResendCut, DisconnectCutsALongAnswerAtAMessageBoundary) {
  using namespace std::chrono_literals;
  constexpr int64_t kLastSent = 30000;  // ~3 MB of gap fills: far more than the socket buffers hold
  testing::HarnessOptions o;
  o.timings.writeTimeout = 20s;  // the blocked answer outlasts the test's steps
  o.timings.logoutWriteTimeout = 10s;
  o.timings.heartbeatInterval = 600s;
  o.timings.readDeadline = 600s;
  testing::SessionHarness h(o);
  std::shared_ptr<testing::FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  h.session->OutSeqNum = kLastSent;
  const ConnectionPtr attempt = h.gw->currentAttempt(*h.session);
  ASSERT_NE(attempt, nullptr);

  LogCapture log;
  peer->stopReading();
  ASSERT_TRUE(peer->send("2", "7=1\00116=0\001"));
  ASSERT_TRUE(log.waitFor("[FIX] Received ResendRequest from YOFX Market Data Feed: BeginSeqNo=1, EndSeqNo=0"));

  auto disconnected = std::async(std::launch::async, [&] { return h.gw->Disconnect("YOFX2"); });
  ASSERT_TRUE(testing::waitUntil([&] { return attempt->endRequested(); }, 5s));
  peer->resumeReading();
  ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(disconnected.get().ok());

  const std::optional<std::string> logout = peer->receiveType("5", 10s);
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(extractTag(*logout, "34"), std::to_string(kLastSent + 1));

  // Where the answer stopped: the line names the first number left out, and
  // the message before the Logout is the gap fill for the number before it.
  const std::vector<std::string> lines = log.lines();
  const std::regex cut(
      R"(\[FIX\] Resend to YOFX Market Data Feed stopped before message (\d+) \(asked for 1 to 30000\): session disconnecting)");
  std::smatch m;
  int64_t stoppedBefore = 0;
  for (const std::string& line : lines) {
    if (std::regex_match(line, m, cut)) stoppedBefore = std::stoll(m[1]);
  }
  ASSERT_GT(stoppedBefore, 1);
  EXPECT_LT(stoppedBefore, kLastSent);
  const std::vector<std::string> history = peer->history();
  ASSERT_GE(history.size(), 2u);
  const std::string& lastAnswered = history[history.size() - 2];
  EXPECT_EQ(extractTag(lastAnswered, "35"), "4");
  EXPECT_EQ(extractTag(lastAnswered, "34"), std::to_string(stoppedBefore - 1));
  EXPECT_EQ(log.count("Sent SequenceReset"), static_cast<size_t>(stoppedBefore - 1));
  EXPECT_EQ(h.status(), kStatusDisconnected);
}

// Shutdown during an answer blocked on a counterparty that does not read:
// it returns at once and the answer says where it stopped.
TEST(ResendCut, ShutdownEndsABlockedAnswer) {
  using namespace std::chrono_literals;
  testing::HarnessOptions o;
  o.timings.writeTimeout = 20s;
  o.timings.heartbeatInterval = 600s;
  o.timings.readDeadline = 600s;
  testing::SessionHarness h(o);
  std::shared_ptr<testing::FixPeer> peer = h.logIn();
  ASSERT_NE(peer, nullptr);
  h.session->OutSeqNum = 30000;

  LogCapture log;
  peer->stopReading();
  ASSERT_TRUE(peer->send("2", "7=1\00116=0\001"));
  ASSERT_TRUE(log.waitFor("[FIX] Received ResendRequest from YOFX Market Data Feed: BeginSeqNo=1, EndSeqNo=0"));
  const auto asked = std::chrono::steady_clock::now();
  h.gw->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(log.count("[FIX] Resend to YOFX Market Data Feed stopped "), 1u);
  EXPECT_LT(log.count("Sent SequenceReset"), 30000u);
}

TEST_F(ResendTest, SendSequenceResetBothModes) {
  session_->OutSeqNum = 10;
  LogCapture log;

  // Gap fill: carries the number it fills, takes none, is not stored.
  ASSERT_TRUE(gw_->sendSequenceReset(*attempt_, 5, true).ok());
  EXPECT_EQ(session_->OutSeqNum.load(), 10);
  EXPECT_FALSE(gw_->getStoredMessage(*session_, 4).has_value());

  // Reset mode: a new number, saved, not stored.
  ASSERT_TRUE(gw_->sendSequenceReset(*attempt_, 20, false).ok());
  EXPECT_EQ(session_->OutSeqNum.load(), 11);
  EXPECT_EQ(seqNumFile(), "11:0");
  EXPECT_FALSE(gw_->getStoredMessage(*session_, 11).has_value());

  const std::vector<std::string> out = written();
  ASSERT_EQ(out.size(), 2u);
  const std::string t0(extractTag(out[0], "52"));
  ASSERT_TRUE(isSendingTime(t0));
  EXPECT_EQ(out[0], expectedGapFill(4, t0));
  const std::string t1(extractTag(out[1], "52"));
  ASSERT_TRUE(isSendingTime(t1));
  EXPECT_EQ(out[1], buildMessage("FIX.4.4", soh(fmt::format("35=4|49=GW|56=LP|34=11|52={}|123=N|36=20|", t1))));

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[FIX] Sent SequenceReset to Sess One: SeqNum=4, NewSeqNo=5, GapFill=true",
                             "[FIX] Sent SequenceReset to Sess One: SeqNum=11, NewSeqNo=20, GapFill=false",
                         }));

  // A failed write is returned unchanged and logs nothing.
  log.clear();
  EXPECT_FALSE(gw_->sendSequenceReset(*attempt_, 7, true).ok());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ResendTest, SendResendRequest) {
  session_->OutSeqNum = 4;
  session_->InSeqNum = 10;
  LogCapture log;
  ASSERT_TRUE(gw_->sendResendRequest(*attempt_, 11, 14).ok());
  EXPECT_EQ(session_->OutSeqNum.load(), 5);
  EXPECT_EQ(seqNumFile(), "5:10");
  const std::vector<std::string> out = written();
  ASSERT_EQ(out.size(), 1u);
  const std::string t(extractTag(out[0], "52"));
  ASSERT_TRUE(isSendingTime(t));
  EXPECT_EQ(out[0], buildMessage("FIX.4.4", soh(fmt::format("35=2|49=GW|56=LP|34=5|52={}|7=11|16=14|", t))));
  // Journaled; not kept in memory (a ResendRequest is answered with a gap fill).
  EXPECT_FALSE(gw_->getStoredMessage(*session_, 5).has_value());
  std::ifstream journal(dir_ / "S1.msgs");
  std::string record;
  std::getline(journal, record);
  EXPECT_TRUE(record.starts_with("5|8=FIX.4.4^A")) << record;
  EXPECT_NE(record.find("^A35=2^A"), std::string::npos) << record;
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[FIX] Sent ResendRequest to Sess One: SeqNum=5, BeginSeqNo=11, EndSeqNo=14"});

  // Without a stream: refused before a number is taken.
  detachConn();
  log.clear();
  Error err = gw_->sendResendRequest(*attempt_, 11, 14);
  EXPECT_EQ(err.message(), "connection not available");
  EXPECT_EQ(session_->OutSeqNum.load(), 5);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ResendTest, HandleSequenceReset) {
  struct Case {
    const char* fields;
    int64_t inBefore;
    int64_t inAfter;  // saved whenever the update applies
    bool applied;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"123=Y|36=20|", 10, 19, true, "NewSeqNo=20, GapFill=true"},
      {"123=Y|36=8|", 10, 10, false, "NewSeqNo=8, GapFill=true"},  // a gap fill never lowers
      {"123=Y|36=10|", 10, 10, false, "NewSeqNo=10, GapFill=true"},
      {"123=Y|36=11|", 10, 10, true, "NewSeqNo=11, GapFill=true"},  // already expected
      {"123=Y|", 10, 10, false, "NewSeqNo=0, GapFill=true"},        // absent reads as 0
      {"36=5|", 10, 4, true, "NewSeqNo=5, GapFill=false"},          // a reset may lower
      {"123=N|36=30|", 10, 29, true, "NewSeqNo=30, GapFill=false"},
      {"123=YES|36=5|", 10, 4, true, "NewSeqNo=5, GapFill=false"},  // only "Y" is a gap fill
      {"36=1|", 10, 0, true, "NewSeqNo=1, GapFill=false"},
      {"36=+7|", 10, 6, true, "NewSeqNo=7, GapFill=false"},
  };
  attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    session_->InSeqNum = c.inBefore;
    session_->OutSeqNum = 3;
    std::filesystem::remove(dir_ / "S1.seqnums");
    session_->seqNumFile.recheckOnNextSave();
    LogCapture log;
    // Numbered below the expected number (as in an answer to a
    // ResendRequest), the message's own MsgSeqNum plays no part. One above
    // it shows a gap first (app_loopback_test).
    gw_->handleSequenceReset(attempt_, soh(std::string("8=FIX.4.4|35=4|34=5|") + c.fields));
    EXPECT_EQ(session_->InSeqNum.load(), c.inAfter);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{std::string("[FIX] Received SequenceReset from Sess One: ") + c.logged});
    EXPECT_EQ(seqNumFile(), c.applied ? fmt::format("3:{}", c.inAfter) : "");
  }
}

// A reset to a number that no message can carry is ignored with a line of
// its own.
TEST_F(ResendTest, HandleSequenceResetIgnoresBadReset) {
  struct Case {
    const char* fields;
    const char* text;
  };
  const std::vector<Case> cases = {{"", ""}, {"36=abc|", "abc"}, {"36=0|", "0"}, {"36=-3|", "-3"}};
  attach();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    session_->InSeqNum = 10;
    std::filesystem::remove(dir_ / "S1.seqnums");
    session_->seqNumFile.recheckOnNextSave();
    LogCapture log;
    gw_->handleSequenceReset(attempt_, soh(std::string("35=4|34=1|") + c.fields));
    EXPECT_EQ(session_->InSeqNum.load(), 10);
    EXPECT_EQ(seqNumFile(), "");
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1],
              fmt::format("[FIX] Ignoring SequenceReset from Sess One: NewSeqNo '{}' is not a valid sequence number",
                          c.text));
  }
}

}  // namespace
}  // namespace fix
