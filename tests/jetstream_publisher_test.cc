// The bridge's JetStream publisher against a real nats-server: the stream is
// created or checked, and whatever happens to the server or the stream, the
// stream ends up holding every message once, in publish order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jetstream_publisher.h"
#include "nats_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::NatsServer;
using e2e::StreamReader;
using e2e::TempDir;
using fixbridge::JetStreamPublisher;
using fixbridge::PublisherOptions;

const std::string kNatsServer = NATS_SERVER_BIN;

PublisherOptions optionsFor(const NatsServer& nats) {
  PublisherOptions o;
  o.url = nats.url();
  o.stream = "T";
  o.subjectPrefix = "t";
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
// 1..n, each with its own message ID.
void expectExactly(StreamReader& reader, int n) {
  const std::vector<e2e::StoredMessage> all = reader.read("T");
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  std::set<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(all[i].seq, static_cast<uint64_t>(i + 1));
    ASSERT_EQ(all[i].body, std::to_string(i)) << "at sequence " << all[i].seq;
    EXPECT_EQ(all[i].subject, fmt::format("t.s{}", i % 3));
    EXPECT_TRUE(ids.insert(all[i].msgId).second) << all[i].msgId;
  }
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
  o.subjectPrefix = "other";
  auto refused = JetStreamPublisher::Open(o, [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream T does not take the subjects other.> (its subjects: t.>)");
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
