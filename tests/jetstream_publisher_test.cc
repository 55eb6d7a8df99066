// The bridge's JetStream publisher against a real nats-server: the stream is
// created or checked, and whatever happens to the server or the stream, the
// stream ends up holding every message once, in publish order.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/publish/publisher.h"
#include "fix/testing/log_capture.h"
#include "nats_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::NatsServer;
using e2e::StreamAdmin;
using e2e::StreamReader;
using e2e::TempDir;
using fixbridge::Delivery;
using fixbridge::JetStreamPublisher;
using fixbridge::PublisherOptions;
using Clock = std::chrono::steady_clock;

const std::string kNatsServer = NATS_SERVER_BIN;

PublisherOptions optionsFor(const NatsServer& nats) {
  PublisherOptions o;
  o.url = nats.url();
  o.stream = "T";
  o.subjects = {"t.>"};
  o.maxPending = 50'000;
  o.ackTimeout = 2s;
  return o;
}

std::unique_ptr<JetStreamPublisher> open(const PublisherOptions& o) {
  auto p = JetStreamPublisher::Open(o, [] { return false; });
  if (!p) ADD_FAILURE() << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// Message i goes to one of three subjects and says which one it is.
void publishRange(JetStreamPublisher& p, int from, int to) {
  for (int i = from; i < to; ++i) p.publish(fmt::format("t.s{}", i % 3), fmt::format("{}", i));
}

// The stream holds messages 0..n-1 exactly once, in order, at sequences
// 1..n (messages that are not durable carry no message ID).
void expectExactly(StreamReader& reader, int n) {
  const std::vector<e2e::StoredMessage> all = reader.read("T");
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(all[i].seq, static_cast<uint64_t>(i + 1));
    ASSERT_EQ(all[i].body, std::to_string(i)) << "at sequence " << all[i].seq;
    EXPECT_EQ(all[i].subject, fmt::format("t.s{}", i % 3));
    EXPECT_TRUE(all[i].msgId.empty()) << all[i].msgId;
  }
}

// A durable message whose body and ID are its number.
void publishDurable(JetStreamPublisher& p, int i, size_t bodyBytes = 0, bool maybeStored = false) {
  std::string body = fmt::format("{}", i);
  if (body.size() < bodyBytes) body.append(bodyBytes - body.size(), ' ');
  p.publishDurable("t.d", body, Delivery{"S", i, fmt::format("S.{}.exec.0.x", i), {}}, maybeStored);
}

// Runs `p` for `d`, polling as the pump does.
void runFor(JetStreamPublisher& p, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) p.waitForAcks(std::min(until, Clock::now() + 20ms));
}

TEST(JetStreamPublisher, CreatesOrChecksItsStream) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  StreamReader reader(nats.url());
  PublisherOptions o = optionsFor(nats);
  {
    auto p = open(o);
    ASSERT_TRUE(p);
    publishRange(*p, 0, 100);
    ASSERT_TRUE(p->flush(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(p->stats().acknowledged, 100u);
  }
  {  // Opened again: the stream is used as it is, and numbering goes on after it.
    auto p = open(o);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->committed(), 100u);
    publishRange(*p, 100, 120);
    // More than the server's maximum payload (1 MiB): dropped, the rest unharmed.
    p->publish("t.s0", std::string(2 << 20, 'x'));
    EXPECT_EQ(p->stats().dropped, 1u);
    publishRange(*p, 120, 150);
    ASSERT_TRUE(p->flush(std::chrono::steady_clock::now() + 10s));
  }
  expectExactly(reader, 150);

  // A stream of that name that does not take our subjects is not used.
  o.subjects = {"other.>"};
  fixbridge::OpenFailure failure{};
  auto refused = JetStreamPublisher::Open(o, [] { return false; }, &failure);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream T does not take the subjects other.> (its subjects: t.>)");
  EXPECT_EQ(failure, fixbridge::OpenFailure::kUnusable);
}

// What the server would refuse is a settings failure at Open, before any
// message: a stream (or a server) taking smaller messages than the largest
// record, a stream setting JetStream rejects.
TEST(JetStreamPublisher, SettingsTheServerRefusesFailOpen) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  struct Case {
    std::string name;
    std::function<void(PublisherOptions&)> shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"largest message above the server's max_payload", [](PublisherOptions& o) { o.largestMessage = 2 << 20; },
       "the NATS server takes messages of at most 1048576 bytes"},
      {"duplicate window above the age limit (server's own check)",
       [](PublisherOptions& o) {
         o.maxAgeSeconds = 10;
         o.duplicateWindowSeconds = 60;
       },
       "cannot create stream T"},
      {"replicas without a cluster", [](PublisherOptions& o) { o.replicas = 3; }, "cannot create stream T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublisherOptions o = optionsFor(nats);
    c.shape(o);
    fixbridge::OpenFailure failure{};
    auto p = JetStreamPublisher::Open(o, [] { return false; }, &failure);
    ASSERT_FALSE(p);
    EXPECT_TRUE(std::string(p.error().message()).starts_with(c.error)) << p.error().message();
    EXPECT_EQ(failure, fixbridge::OpenFailure::kSettings);
  }
  StreamAdmin admin(nats.url());
  admin.stream("T", "t.>", [](jsStreamConfig& c) { c.MaxMsgSize = 1000; });
  PublisherOptions o = optionsFor(nats);
  o.largestMessage = 2000;
  fixbridge::OpenFailure failure{};
  auto p = JetStreamPublisher::Open(o, [] { return false; }, &failure);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "stream T takes messages of at most 1000 bytes; the bridge's records take up to 2000 bytes with their "
            "headers");
  EXPECT_EQ(failure, fixbridge::OpenFailure::kSettings);
}

// A stream that must keep every record (the bridge's durable stream): one
// the publisher creates refuses messages when full instead of discarding
// the oldest; an existing one is refused at Open, with a line naming what
// could remove a record (or that it takes the other stream's subjects too,
// as the one stream of the earlier layout does), and used when nothing
// could. A stream of another name that takes its subjects is named when the
// server refuses to create it.
TEST(JetStreamPublisher, AStreamThatMustKeepEverythingIsCheckedAtOpen) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  auto keeping = [&] {
    PublisherOptions o = optionsFor(nats);
    o.subjects = {"t.exec", "t.*.trade"};
    o.otherStream = "TQ";
    o.otherSubjects = {"t.*.md.*", "t.status"};
    o.keepEverything = true;
    o.maxAgeSetting = "FIX_BRIDGE_MAX_AGE_S";
    return o;
  };
  struct Case {
    std::string name;
    std::vector<std::string> subjects;  // of the existing stream
    std::function<void(jsStreamConfig&)> shape;
    std::string error;  // empty: used
    fixbridge::OpenFailure failure = fixbridge::OpenFailure::kSettings;
  };
  const std::vector<std::string> fits = {"t.exec", "t.*.trade"};
  const std::vector<Case> cases = {
      {"one stream for all subjects (the earlier layout)",
       {"t.>"},
       {},
       "stream T also takes subjects of stream TQ (its subjects: t.>; those of TQ: t.*.md.*, t.status): the bridge "
       "keeps the records that must not be lost and the quotes in two streams of their own"},
      {"not all subjects",
       {"t.exec"},
       {},
       "stream T does not take the subjects t.*.trade (its subjects: t.exec)",
       fixbridge::OpenFailure::kUnusable},
      {"bytes, discard old", fits,
       [](jsStreamConfig& c) {
         c.MaxBytes = 1 << 20;
         c.Discard = js_DiscardOld;
       },
       "stream T could remove records before a consumer has read them: it keeps at most 1048576 bytes and removes "
       "the oldest messages (max_bytes with discard old); change that setting of the stream, or let the bridge create "
       "the stream"},
      {"messages per subject", fits, [](jsStreamConfig& c) { c.MaxMsgsPerSubject = 100; },
       "stream T could remove records before a consumer has read them: it keeps at most 100 messages per subject"},
      {"age limit nobody gave", fits, [](jsStreamConfig& c) { c.MaxAge = 3'600'000'000'000; },
       "stream T could remove records before a consumer has read them: it removes messages older than 3600 s "
       "(max_age), and FIX_BRIDGE_MAX_AGE_S accepts no age limit"},
      {"message count, discard new: refuses, removes nothing", fits,
       [](jsStreamConfig& c) {
         c.MaxMsgs = 1000;
         c.Discard = js_DiscardNew;
       },
       ""},
  };
  StreamAdmin admin(nats.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin.stream("T", c.subjects, c.shape);
    fixbridge::OpenFailure failure{};
    auto p = JetStreamPublisher::Open(keeping(), [] { return false; }, &failure);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << p.error().message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_TRUE(std::string(p.error().message()).starts_with(c.error)) << p.error().message();
      EXPECT_EQ(failure, c.failure);
    }
    admin.remove("T");
  }

  // Created by the publisher: a full stream refuses, nothing is discarded.
  {
    PublisherOptions o = keeping();
    o.maxBytes = 100'000;
    auto p = open(o);
    ASSERT_TRUE(p);
    const StreamAdmin::Config created = admin.config("T");
    EXPECT_EQ(created.subjects, (std::vector<std::string>{"t.exec", "t.*.trade"}));
    EXPECT_EQ(created.discard, js_DiscardNew);
    EXPECT_EQ(created.maxBytes, 100'000);
    EXPECT_EQ(created.maxAge, 0);
    EXPECT_EQ(created.maxMsgsPerSubject, -1);
    admin.remove("T");
  }
  // Another stream takes the subjects: named in the refusal.
  admin.stream("OLD", "t.>");
  fixbridge::OpenFailure failure{};
  auto p = JetStreamPublisher::Open(keeping(), [] { return false; }, &failure);
  ASSERT_FALSE(p);
  EXPECT_TRUE(std::string(p.error().message()).starts_with("cannot create stream T for t.exec, t.*.trade: "))
      << p.error().message();
  EXPECT_NE(std::string(p.error().message()).find("they are taken by OLD (t.>)"), std::string::npos)
      << p.error().message();
  EXPECT_EQ(failure, fixbridge::OpenFailure::kSettings);
}

// The stream refuses messages: a message that is not durable is dropped with
// a line and the ones behind it go on; a durable one is kept first in line,
// tried again with back-off (the messages behind it are not sent meanwhile),
// and once the stream takes it again it and everything behind it are
// stored, in order, each durable one reported once.
TEST(JetStreamPublisher, RefusalsDropQuotesAndHoldDurableRecords) {
  struct Case {
    std::string name;
    std::function<void(jsStreamConfig&)> limit;   // the stream that refuses
    std::function<void(jsStreamConfig&)> lifted;  // the same stream taking everything
    size_t filler;                                // messages that fill it first
    size_t bodyBytes;                             // size of the refused messages
    std::string refusal;                          // in the log line
  };
  const std::vector<Case> cases = {
      {"full, discard new (messages)",
       [](jsStreamConfig& c) {
         c.MaxMsgs = 3;
         c.Discard = js_DiscardNew;
       },
       [](jsStreamConfig& c) { c.Discard = js_DiscardNew; }, 3, 10, "maximum messages exceeded"},
      {"full, discard new (bytes)",
       [](jsStreamConfig& c) {
         c.MaxBytes = 350;
         c.Discard = js_DiscardNew;
       },
       [](jsStreamConfig& c) { c.Discard = js_DiscardNew; }, 3, 100, "maximum bytes exceeded"},
      {"message above the stream's maximum size", [](jsStreamConfig& c) { c.MaxMsgSize = 300; }, [](jsStreamConfig&) {},
       0, 1000, "message size exceeds maximum allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    NatsServer nats(kNatsServer, dir.path());
    StreamAdmin admin(nats.url());
    admin.stream("T", "t.>", c.limit);
    fix::testing::LogCapture log;
    auto p = open(optionsFor(nats));
    ASSERT_TRUE(p);
    std::vector<int> reported;
    p->setOnStored([&](const Delivery& d) { reported.push_back(static_cast<int>(d.msgSeqNum)); });
    for (size_t i = 0; i < c.filler; ++i) p->publish("t.f", "x");
    ASSERT_TRUE(p->flush(Clock::now() + 10s));

    // A quote that cannot be stored, a durable record, and 50 behind it.
    p->publish("t.q", std::string(c.bodyBytes, 'q'));
    publishDurable(*p, 1, c.bodyBytes);
    for (int i = 2; i <= 50; ++i) i % 2 == 0 ? publishDurable(*p, i) : p->publish("t.s", fmt::format("{}", i));
    runFor(*p, 2s);
    EXPECT_EQ(p->stats().dropped, 1u) << "the quote";
    EXPECT_EQ(p->pending(), 50u) << "the durable record and everything behind it wait";
    EXPECT_TRUE(p->blockedSince().has_value());
    EXPECT_TRUE(reported.empty());
    // Back-off: a handful of tries in two seconds, each one message.
    EXPECT_GE(p->stats().refusals, 3u);
    EXPECT_LE(p->stats().refusals, 10u);
    EXPECT_LE(p->stats().resent, 60u + 8u) << "the 49 behind it went out at most once";
    EXPECT_EQ(log.count("The stream refused S.1.exec.0.x"), 1u) << "one line for the refusal";
    EXPECT_TRUE(log.contains(c.refusal)) << ::testing::PrintToString(log.lines());
    // More messages arrive behind the refused one, as they do in service:
    // the count of waiting messages in the line changes, the line is not
    // repeated (once a minute at most).
    for (int i = 0; i < 10; ++i) p->publish("t.s", "more");
    runFor(*p, 2s);
    EXPECT_EQ(log.count("The stream refused S.1.exec.0.x"), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(log.count("The stream refused a message for t.q"), 1u);

    admin.stream("T", "t.>", c.lifted, true);
    ASSERT_TRUE(p->flush(Clock::now() + 20s)) << p->pending() << " still pending";
    EXPECT_FALSE(p->blockedSince().has_value());
    EXPECT_TRUE(log.contains("Stored S.1.exec.0.x after"));
    std::vector<int> expected;
    for (int i = 1; i <= 50; i += i == 1 ? 1 : 2) expected.push_back(i);
    EXPECT_EQ(reported, expected);
    StreamReader reader(nats.url());
    const std::vector<e2e::StoredMessage> all = reader.read("T");
    std::vector<std::string> order;
    for (const auto& m : all) {
      if (m.subject != "t.f") order.push_back(m.subject == "t.d" ? m.msgId : m.body);
    }
    std::vector<std::string> want = {"S.1.exec.0.x"};
    for (int i = 2; i <= 50; ++i) want.push_back(i % 2 == 0 ? fmt::format("S.{}.exec.0.x", i) : fmt::format("{}", i));
    want.insert(want.end(), 10, "more");
    EXPECT_EQ(order, want);
  }
}

// A durable message the stream already holds (within its duplicate window)
// is answered "duplicate": counted, reported stored, not stored again; one
// sent as possibly stored goes out alone, so the messages behind it are
// stored right after it.
TEST(JetStreamPublisher, DuplicatesAreCountedAndReported) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  {
    auto p = open(optionsFor(nats));
    ASSERT_TRUE(p);
    for (int i = 1; i <= 3; ++i) publishDurable(*p, i);
    ASSERT_TRUE(p->flush(Clock::now() + 10s));
  }
  auto p = open(optionsFor(nats));
  ASSERT_TRUE(p);
  std::vector<int> reported;
  p->setOnStored([&](const Delivery& d) { reported.push_back(static_cast<int>(d.msgSeqNum)); });
  publishDurable(*p, 2, 0, true);
  publishDurable(*p, 3, 0, true);
  publishDurable(*p, 4);
  p->publish("t.s", "after");
  ASSERT_TRUE(p->flush(Clock::now() + 10s));
  EXPECT_EQ(p->stats().duplicates, 2u);
  EXPECT_EQ(p->stats().recoveries, 0u) << "the duplicates did not break the expected sequence";
  EXPECT_EQ(reported, (std::vector<int>{2, 3, 4}));
  StreamReader reader(nats.url());
  const std::vector<e2e::StoredMessage> all = reader.read("T");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].msgId, "S.4.exec.0.x");
  EXPECT_EQ(all[4].body, "after");

  auto ids = p->storedMsgIDs("t.d");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"S.1.exec.0.x", "S.2.exec.0.x", "S.3.exec.0.x", "S.4.exec.0.x"}));
}

// The server is killed with thousands of messages unacknowledged (some
// stored, some in the socket, some not yet sent) and more are published
// while it is down; once it is back every message is in the stream once, in
// order.
TEST(JetStreamPublisher, ServerKilledMidStreamLosesAndRepeatsNothing) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  PublisherOptions o = optionsFor(nats);
  auto p = open(o);
  ASSERT_TRUE(p);
  publishRange(*p, 0, 20'000);
  p->poll();
  nats.kill();
  publishRange(*p, 20'000, 21'000);
  for (int i = 0; i < 20; ++i) p->poll();
  EXPECT_GT(p->pending(), 0u);
  nats.restart();
  publishRange(*p, 21'000, 22'000);
  ASSERT_TRUE(p->flush(std::chrono::steady_clock::now() + 60s)) << p->pending() << " still pending";
  EXPECT_GE(p->stats().recoveries, 1u);
  EXPECT_EQ(p->stats().acknowledged, 22'000u);

  StreamReader reader(nats.url());
  expectExactly(reader, 22'000);
}

// A stream with three replicas in a three-server cluster: its leader is
// killed with thousands of messages in flight; a new leader takes over and
// the stream holds every message once, in order.
TEST(JetStreamPublisher, ClusterLeaderKilledMidStream) {
  TempDir dir;
  e2e::NatsCluster cluster(kNatsServer, dir.path());
  PublisherOptions o = optionsFor(cluster.server(0));
  o.url = cluster.urls();
  o.replicas = 3;
  auto p = open(o);
  ASSERT_TRUE(p);
  StreamReader reader(cluster.urls());
  std::optional<std::string> leader;
  ASSERT_TRUE(e2e::eventually([&] { return (leader = reader.leader("T")).has_value(); }, 20s));
  publishRange(*p, 0, 5'000);
  for (int i = 0; i < 5; ++i) p->poll();
  const std::optional<size_t> victim = cluster.indexOf(*leader);
  ASSERT_TRUE(victim);
  cluster.server(*victim).kill();
  publishRange(*p, 5'000, 6'000);
  ASSERT_TRUE(p->flush(Clock::now() + 60s)) << p->pending() << " still pending";
  publishRange(*p, 6'000, 7'000);
  ASSERT_TRUE(p->flush(Clock::now() + 30s)) << p->pending() << " still pending";
  std::optional<std::string> now;
  ASSERT_TRUE(e2e::eventually([&] { return (now = reader.leader("T")).has_value(); }, 20s));
  EXPECT_NE(*now, *leader);
  expectExactly(reader, 7'000);
}

// The stream is deleted under the publisher: it is made again and the
// messages not yet acknowledged start it afresh, in order.
TEST(JetStreamPublisher, StreamDeletedIsCreatedAgain) {
  TempDir dir;
  NatsServer nats(kNatsServer, dir.path());
  auto p = open(optionsFor(nats));
  ASSERT_TRUE(p);
  publishRange(*p, 0, 10);
  ASSERT_TRUE(p->flush(std::chrono::steady_clock::now() + 10s));

  StreamReader reader(nats.url());
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, nats.url().c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  ASSERT_EQ(js_DeleteStream(js, "T", nullptr, nullptr), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);

  for (int i = 0; i < 10; ++i) p->publish(fmt::format("t.s{}", i % 3), fmt::format("{}", i));
  ASSERT_TRUE(p->flush(std::chrono::steady_clock::now() + 20s)) << p->pending() << " still pending";
  expectExactly(reader, 10);
}

}  // namespace
