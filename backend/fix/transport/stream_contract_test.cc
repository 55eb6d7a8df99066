// The stream contract of stream.h, checked once for each kind of stream a
// session uses: plain TCP and TLS over TCP. Each kind connects to a loopback
// peer that echoes what it reads, or to one that stays silent once connected
// (it neither reads nor writes, so reads wait and writes fill the buffers).
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fix/testing/loopback.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/testing/stream_checks.h"
#include "fix/testing/test_pki.h"
#include "fix/testing/tls_server.h"
#include "fix/transport/stream.h"
#include "fix/transport/tcp_stream.h"
#include "fix/transport/tls_stream.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a pending operation may take to end once it has been ended.
constexpr auto kBound = 5s;

// More than the socket buffers of both ends hold, so a peer that does not
// read makes the write wait.
const std::string& hugeMessage() {
  static const std::string m(64 << 20, 'h');
  return m;
}

// A connection of either kind: the stream, and the TCP stream beneath it.
struct Conn {
  StreamPtr stream;
  std::shared_ptr<TcpStream> tcp;
};

// Plain TCP against TcpEchoServer; the silent peer is a listener that never
// accepts (the kernel completes the connection from its backlog).
class TcpKind {
 public:
  static constexpr std::string_view kPeerGoneRead = "EOF";
  static constexpr bool kFailedWriteIsFinal = false;
  static void SetUpTestSuite() {}
  static void TearDownTestSuite() {}

  Result<Conn> connect() { return echo_ ? dial(echo_->port()) : Fail(Error::New("the echo peer was stopped")); }
  Result<Conn> connectSilent() {
    return silent_ ? dial(silent_->port()) : Fail(Error::New("the silent peer was stopped"));
  }
  void stopEchoServer() { echo_.reset(); }
  // Ends every connection from the peers' side (closing the listener resets
  // the connections it never accepted).
  void stopPeers() {
    echo_.reset();
    silent_.reset();
  }

 private:
  static Result<Conn> dial(int port) {
    auto tcp = dialTCP("127.0.0.1", port, 2s);
    if (!tcp) return Fail(tcp.error());
    return Conn{*tcp, *tcp};
  }
  std::unique_ptr<testing::TcpEchoServer> echo_ = std::make_unique<testing::TcpEchoServer>();
  std::unique_ptr<testing::NoReplyListener> silent_ = std::make_unique<testing::NoReplyListener>();
};

// TLS against TlsEchoServer in its echo and silent modes, with a test CA the
// program trusts through SSL_CERT_FILE (set before any thread starts).
class TlsKind {
 public:
  // The echo server ends its connections without a TLS close_notify.
  static constexpr std::string_view kPeerGoneRead = "unexpected EOF";
  // After a failed write the record layer cannot take other bytes.
  static constexpr bool kFailedWriteIsFinal = true;
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    ca_ = new testing::TestCA("FIX gateway test root");
    const std::string caFile = dir_->path() + "/ca.pem";
    testing::writeTextFile(caFile, ca_->certPem());
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }

  Result<Conn> connect() { return echo_ ? dial(echo_->port()) : Fail(Error::New("the echo peer was stopped")); }
  Result<Conn> connectSilent() {
    return silent_ ? dial(silent_->port()) : Fail(Error::New("the silent peer was stopped"));
  }
  void stopEchoServer() { echo_.reset(); }
  void stopPeers() {
    echo_.reset();
    silent_.reset();
  }

 private:
  static Result<Conn> dial(int port) {
    auto tcp = dialTCP("localhost", port, 2s);
    if (!tcp) return Fail(tcp.error());
    auto tls = upgradeToTLS(*tcp, "localhost", deadlineIn(kBound));
    if (!tls) {
      (*tcp)->close();
      return Fail(tls.error());
    }
    return Conn{*tls, *tcp};
  }
  static testing::IssuedCert cert() { return ca_->issue("server", {"localhost"}, {}); }

  static inline testing::ScratchDir* dir_ = nullptr;
  static inline testing::TestCA* ca_ = nullptr;
  std::unique_ptr<testing::TlsEchoServer> echo_ = std::make_unique<testing::TlsEchoServer>(cert());
  std::unique_ptr<testing::TlsEchoServer> silent_ =
      std::make_unique<testing::TlsEchoServer>(cert(), testing::TlsEchoServer::Mode::kSilent);
};

template <typename Kind>
class StreamContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Kind::SetUpTestSuite(); }
  static void TearDownTestSuite() { Kind::TearDownTestSuite(); }

  Conn connect() {
    auto c = kind_.connect();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Conn{};
  }
  Conn connectSilent() {
    auto c = kind_.connectSilent();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Conn{};
  }

  // Reads until `n` bytes have arrived (deadline: kBound from now).
  static std::string readExactly(Stream& s, size_t n) {
    std::string got;
    std::vector<char> buf(65536);
    s.setReadDeadline(deadlineIn(kBound));
    while (got.size() < n) {
      auto r = s.read(buf);
      if (!r) return got + "<read failed: " + std::string(r.error().message()) + ">";
      got.append(buf.data(), *r);
    }
    s.setReadDeadline(kNoDeadline);
    return got;
  }

  // Runs `op` (an operation on a stream) on a task of its own and waits up to
  // kBound for it. An operation still pending then fails the test, and the
  // peers are stopped, which ends it from their side: an operation that
  // ignores its deadline, or a close that does not end it, costs seconds
  // instead of hanging the program.
  template <typename Op>
  auto bounded(Op op, const char* what) -> decltype(op()) {
    auto pending = std::async(std::launch::async, std::move(op));
    if (pending.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << what << ": still pending after " << kBound.count() << " s";
      kind_.stopPeers();
    }
    return pending.get();
  }

  // Waits until bytes (or the peer's end) have reached the socket beneath.
  static bool waitIncoming(const TcpStream& tcp) { return testing::waitReadable(tcp.fd(), 5000); }

  Kind kind_;
};

using StreamKinds = ::testing::Types<TcpKind, TlsKind>;
TYPED_TEST_SUITE(StreamContractTest, StreamKinds);

TYPED_TEST(StreamContractTest, ReadDeadlineFailsWithTimeoutStaysInPlaceAndLosesNothing) {
  Conn c = this->connect();
  ASSERT_TRUE(c.stream);
  std::array<char, 16> buf{};

  auto read = [&] { return c.stream->read(buf); };

  c.stream->setReadDeadline(deadlineIn(50ms));
  const auto start = Clock::now();
  auto r = this->bounded(read, "a read with a 50 ms deadline");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string_view::npos) << r.error().message();
  EXPECT_GE(Clock::now() - start, 45ms);

  // The deadline stays until changed: bytes waiting do not help a past one.
  ASSERT_TRUE(c.stream->write("abc").ok());
  ASSERT_TRUE(this->waitIncoming(*c.tcp)) << "the echo never came back";
  r = this->bounded(read, "a read with a past deadline");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();

  // A reader goes round again after a time-out: nothing may be lost.
  c.stream->setReadDeadline(kNoDeadline);
  EXPECT_EQ(this->readExactly(*c.stream, 3), "abc");
  c.stream->close();
}

TYPED_TEST(StreamContractTest, WriteDeadlineFailsWithTimeoutWhenPeerDoesNotRead) {
  Conn c = this->connectSilent();
  ASSERT_TRUE(c.stream);
  const std::string& huge = hugeMessage();
  c.stream->setWriteDeadline(deadlineIn(100ms));
  Error e = this->bounded([&] { return c.stream->write(huge); }, "a write with a 100 ms deadline");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.isTimeout()) << e.message();
  c.stream->close();

  // A past write deadline fails a write at once, even a small one with room;
  // once cleared, the stream writes again.
  Conn d = this->connect();
  ASSERT_TRUE(d.stream);
  d.stream->setWriteDeadline(Clock::now() - 1ms);
  e = this->bounded([&] { return d.stream->write("x"); }, "a write with a past deadline");
  EXPECT_TRUE(e.isTimeout()) << e.message();
  d.stream->setWriteDeadline(kNoDeadline);
  EXPECT_TRUE(d.stream->write("x").ok());
  EXPECT_EQ(this->readExactly(*d.stream, 1), "x");
  d.stream->close();
}

TYPED_TEST(StreamContractTest, WriteDeliversWholeMessageAndPeerGoneEndsReads) {
  Conn c = this->connect();
  ASSERT_TRUE(c.stream);
  std::string msg(3 << 20, '\0');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 31 % 251);
  auto got = std::async(std::launch::async, [&] { return this->readExactly(*c.stream, msg.size()); });
  ASSERT_TRUE(c.stream->write(msg).ok());
  ASSERT_EQ(got.wait_for(2 * kBound), std::future_status::ready);
  EXPECT_TRUE(got.get() == msg) << "the message came back changed";

  this->kind_.stopEchoServer();
  std::array<char, 8> buf{};
  auto r = this->bounded([&] { return c.stream->read(buf); }, "a read after the peer has gone");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), TypeParam::kPeerGoneRead);
  EXPECT_FALSE(r.error().isTimeout());
  c.stream->close();
}

TYPED_TEST(StreamContractTest, ConcurrentWritersBesideAReaderNeverInterleave) {
  constexpr int kWriters = 4, kPerWriter = 12;
  constexpr size_t kBody = 100'000;  // spans many TLS records
  Conn c = this->connect();
  ASSERT_TRUE(c.stream);
  // A small send buffer: every message leaves in several sends, with waits
  // for room between them, where another writer could get in.
  const int sndbuf = 16 << 10;
  ASSERT_EQ(::setsockopt(c.tcp->fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  size_t expected = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) expected += testing::taggedMessage(w, i, kBody + i).size();
  }
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> buf(65536);
    c.stream->setReadDeadline(deadlineIn(30s));
    while (got.size() < expected) {
      auto r = c.stream->read(buf);
      if (!r) return got + "<read failed: " + std::string(r.error().message()) + ">";
      got.append(buf.data(), *r);
    }
    return got;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(c.stream->write(testing::taggedMessage(w, i, kBody + i)).ok());
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(testing::checkTaggedMessages(reader.get(), kWriters, kPerWriter), "");
  c.stream->close();
}

// hasUnreadInput() tells what a read would return at once, without taking
// it: bytes in the socket, bytes the TLS layer decrypted beyond what a read
// took, the peer's end of the stream; nothing once every byte is read, and
// nothing once the stream is closed.
TYPED_TEST(StreamContractTest, UnreadInputIsToldWithoutReadingIt) {
  Conn c = this->connect();
  ASSERT_TRUE(c.stream);
  ASSERT_TRUE(c.stream->write("abc").ok());
  EXPECT_EQ(this->readExactly(*c.stream, 3), "abc");
  EXPECT_FALSE(c.stream->hasUnreadInput());

  ASSERT_TRUE(c.stream->write("xyz").ok());
  ASSERT_TRUE(this->waitIncoming(*c.tcp)) << "the echo never came back";
  EXPECT_TRUE(c.stream->hasUnreadInput());
  EXPECT_TRUE(c.stream->hasUnreadInput());  // asking took nothing
  std::array<char, 1> one{};
  c.stream->setReadDeadline(deadlineIn(kBound));
  ASSERT_EQ(c.stream->read(one).value_or(0), 1u);
  EXPECT_EQ(one[0], 'x');
  EXPECT_TRUE(c.stream->hasUnreadInput());  // the rest of what arrived
  EXPECT_EQ(this->readExactly(*c.stream, 2), "yz");
  EXPECT_FALSE(c.stream->hasUnreadInput());

  this->kind_.stopEchoServer();
  ASSERT_TRUE(this->waitIncoming(*c.tcp)) << "the peer's end never arrived";
  EXPECT_TRUE(c.stream->hasUnreadInput());
  c.stream->close();
  EXPECT_FALSE(c.stream->hasUnreadInput());
}

// close() from another thread ends a read and a write that are waiting
// without a deadline, and every later operation fails the same way. The
// checks are on the outcome, not on a time: the operations have no deadline
// of their own, so only the close can end them within the bound.
TYPED_TEST(StreamContractTest, CloseFromAnotherThreadEndsPendingReadAndWrite) {
  Conn c = this->connectSilent();
  ASSERT_TRUE(c.stream);
  auto reader = std::async(std::launch::async, [&] {
    std::array<char, 16> buf{};
    return c.stream->read(buf);
  });
  const std::string& huge = hugeMessage();
  auto writer = std::async(std::launch::async, [&] { return c.stream->write(huge); });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "the read did not wait";
  EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout) << "the write did not wait";

  c.stream->close();
  const auto bound = Clock::now() + kBound;
  const bool readEnded = reader.wait_until(bound) == std::future_status::ready;
  const bool writeEnded = writer.wait_until(bound) == std::future_status::ready;
  if (!readEnded || !writeEnded) this->kind_.stopPeers();  // ends them from the peer's side
  EXPECT_TRUE(readEnded) << "the close did not end the read";
  EXPECT_TRUE(writeEnded) << "the close did not end the write";
  auto r = reader.get();
  Error w = writer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().isTimeout());
  EXPECT_NE(r.error().message().find("use of closed network connection"), std::string_view::npos)
      << r.error().message();
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.isTimeout()) << w.message();

  c.stream->close();  // again: harmless
  std::array<char, 4> buf{};
  EXPECT_NE(c.stream->read(buf).error().message().find("use of closed network connection"), std::string_view::npos);
  EXPECT_NE(c.stream->write("z").message().find("use of closed network connection"), std::string_view::npos);
  EXPECT_TRUE(c.tcp->closed());  // closing a TLS layer closes the stream beneath
}

// Writes to a peer that has gone fail with an error; a write(2) that raised
// SIGPIPE would end the test program instead.
TYPED_TEST(StreamContractTest, WritesToAVanishedPeerFailWithoutKillingTheProcess) {
  Conn c = this->connect();
  ASSERT_TRUE(c.stream);
  this->kind_.stopEchoServer();
  ASSERT_TRUE(this->waitIncoming(*c.tcp)) << "the peer's end never arrived";

  // The first writes may still succeed: the reset comes back as their answer.
  Error e;
  const auto deadline = Clock::now() + kBound;
  while (e.ok() && Clock::now() < deadline) {
    e = c.stream->write(std::string(4096, 'w'));
    if (e.ok()) std::this_thread::sleep_for(1ms);  // pacing while the reset travels
  }
  ASSERT_FALSE(e.ok());
  EXPECT_FALSE(e.isTimeout()) << e.message();
  if constexpr (TypeParam::kFailedWriteIsFinal) {
    EXPECT_EQ(c.stream->write("again").message(), e.message());
  }
  EXPECT_FALSE(c.stream->write("again").ok());

  std::array<char, 16> buf{};
  auto r = this->bounded([&] { return c.stream->read(buf); }, "a read after the peer has gone");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().isTimeout());
  c.stream->close();
}

}  // namespace
}  // namespace fix
