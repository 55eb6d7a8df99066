/*
 * Exercises TcpStream and dialTCP on real sockets: socketpairs for deadlines, end of stream, whole
 * writes and closing, loopback TCP for dialling, error texts and socket options. Where one side
 * must block while the other acts, the blocking call runs on its own thread and the test thread
 * writes, closes or cancels. Elapsed-time bounds then show that a call ended for the expected
 * reason and not through a longer limit.
 */
#include "fix/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fix/testing/loopback.h"
#include "fix/testing/stream_checks.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::checkTaggedMessages;
using testing::taggedMessage;

// A TcpStream over one end of a socketpair, and the raw other end.
struct Pair {
  std::shared_ptr<TcpStream> stream;
  // Holds -1 once nothing is left to close. A test that closes the peer itself must put -1 back,
  // or the destructor would close that number a second time, perhaps after the system has given it
  // to another socket.
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    stream = TcpStream::adopt(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

// Reads everything from `fd` until EOF.
std::string drainAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error ends the loop just as the end of the stream does, so a caller sees a shorter
    // string and not a failure.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(TcpStreamTest, ReadDeadlineFailsWithTimeoutAndStaysInPlace) {
  Pair p;
  std::array<char, 16> buf{};

  p.stream->setReadDeadline(deadlineIn(50ms));
  const auto start = Clock::now();
  auto r = p.stream->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  EXPECT_NE(r.error().message().find("i/o timeout"), std::string_view::npos);
  // The start is taken after the deadline was computed, so the measured wait can fall a little
  // short of 50 ms; the bound leaves 5 ms for that.
  EXPECT_GE(Clock::now() - start, 45ms);

  // The deadline stays until changed: bytes waiting do not help a past deadline.
  ASSERT_EQ(::write(p.peer, "abc", 3), 3);
  r = p.stream->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isTimeout());

  p.stream->setReadDeadline(kNoDeadline);
  r = p.stream->read(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Getting all of "abc" here shows that the timed-out reads before it consumed nothing.
  EXPECT_EQ(std::string_view(buf.data(), *r), "abc");
}

TEST(TcpStreamTest, WriteDeadlineFailsWithTimeoutWhenPeerDoesNotRead) {
  Pair p;
  const std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  p.stream->setWriteDeadline(deadlineIn(100ms));
  // Nothing reads the peer, so the write fills the buffers and then waits for room until the
  // deadline passes.
  Error e = p.stream->write(big);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.isTimeout()) << e.message();

  // A past write deadline fails a write at once, even a small one with room.
  Pair q;
  q.stream->setWriteDeadline(Clock::now() - 1ms);
  e = q.stream->write("x");
  EXPECT_TRUE(e.isTimeout()) << e.message();
  q.stream->setWriteDeadline(kNoDeadline);
  EXPECT_TRUE(q.stream->write("x").ok());
}

TEST(TcpStreamTest, TimeoutTextNamesTheConnection) {
  testing::TcpEchoServer server;
  auto conn = dialTCP("127.0.0.1", server.port(), 2s);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  (*conn)->setReadDeadline(deadlineIn(10ms));
  std::array<char, 8> buf{};
  auto r = (*conn)->read(buf);
  ASSERT_FALSE(r.has_value());
  const std::string msg(r.error().message());
  EXPECT_TRUE(msg.starts_with("read tcp 127.0.0.1:")) << msg;
  EXPECT_TRUE(msg.ends_with(fmt::format("->127.0.0.1:{}: i/o timeout", server.port()))) << msg;
}

TEST(TcpStreamTest, WriteDeliversWholeMessageAndPeerCloseReadsEOF) {
  Pair p;
  std::string msg(3 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 31, 62 and so on), a length that does not divide the
  // usual block sizes: a lost block of 4096 bytes would shift the rest by 80 places and show up in
  // the comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 31 % 251);
  // The peer has to be drained on another thread: 3 MiB are far more than socket buffers usually
  // hold, and with no deadline the write would wait for ever.
  auto got = std::async(std::launch::async, [fd = p.peer] { return drainAll(fd); });
  ASSERT_TRUE(p.stream->write(msg).ok());
  p.stream->close();  // the peer sees the end of the stream
  EXPECT_EQ(got.get(), msg);

  Pair q;
  ::close(q.peer);
  q.peer = -1;
  std::array<char, 8> buf{};
  auto r = q.stream->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_FALSE(r.error().isTimeout());
}

TEST(TcpStreamTest, ConcurrentWritersNeverInterleave) {
  constexpr int kWriters = 4, kPerWriter = 12;
  constexpr size_t kBody = 200'000;  // larger than the socket buffer: every write is split
  Pair p;
  auto got = std::async(std::launch::async, [fd = p.peer] { return drainAll(fd); });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 0; s < kPerWriter; ++s) EXPECT_TRUE(p.stream->write(taggedMessage(w, s, kBody + s)).ok());
    });
  }
  for (auto& t : writers) t.join();
  // Closing only after every writer is joined keeps writes from being cut off; without the close
  // drainAll would never see the end and get() would not return.
  p.stream->close();
  EXPECT_EQ(checkTaggedMessages(got.get(), kWriters, kPerWriter), "");
}

TEST(TcpStreamTest, CloseFromAnotherThreadEndsPendingReadAndWriteAtOnce) {
  Pair p;
  auto reader = std::async(std::launch::async, [&] {
    std::array<char, 16> buf{};
    return p.stream->read(buf);  // no deadline: only close() ends it
  });
  // Eight MiB with nobody reading keep this write waiting, so the close meets both a blocked read
  // and a blocked write.
  auto writer = std::async(std::launch::async, [&] { return p.stream->write(std::string(8 << 20, 'y')); });
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_EQ(writer.wait_for(0ms), std::future_status::timeout);

  const auto start = Clock::now();
  p.stream->close();
  auto r = reader.get();
  Error w = writer.get();
  // Far quicker than the one-second poll slice: the close wakes the waiters.
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("use of closed network connection"), std::string_view::npos)
      << r.error().message();
  EXPECT_FALSE(w.ok());
  EXPECT_FALSE(w.isTimeout());

  // Every later operation fails the same way; close() again is harmless.
  p.stream->close();
  std::array<char, 4> buf{};
  EXPECT_NE(p.stream->read(buf).error().message().find("use of closed network connection"), std::string_view::npos);
  EXPECT_NE(p.stream->write("z").message().find("use of closed network connection"), std::string_view::npos);
}

TEST(TcpStreamTest, DialConnectsAndReportsRefusal) {
  testing::TcpEchoServer server;
  auto conn = dialTCP("localhost", server.port(), 2s);  // tries every address "localhost" has
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->write("ping").ok());
  std::array<char, 4> buf{};
  auto r = (*conn)->read(buf);
  ASSERT_TRUE(r.has_value());

  const int closedPort = testing::freeLoopbackPort();
  auto refused = dialTCP("127.0.0.1", closedPort, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closedPort));
  EXPECT_FALSE(refused.error().isTimeout());

  // 70000 does not fit in a 16-bit port; cut down to 16 bits it would become 4464, a different
  // port, so an error is the only right answer.
  auto badPort = dialTCP("127.0.0.1", 70000, 2s);
  ASSERT_FALSE(badPort.has_value());
  EXPECT_EQ(badPort.error().message(), "dial tcp 127.0.0.1:70000: invalid port");
}

// A listener whose accept queue is full drops further SYNs, so a connect to it
// hangs: that gives a dial time-out and a dial cancellation on loopback.
TEST(TcpStreamTest, DialTimesOutAndStopsOnRequest) {
  int port = 0;
  const int listenFd = testing::listenOnLoopback(&port, /*backlog=*/0);
  std::vector<std::shared_ptr<TcpStream>> filling;
  // The placeholder text survives if no dial fails, which is how the check below knows that the
  // queue never filled.
  Result<std::shared_ptr<TcpStream>> hung = Fail(Error::New("not tried"));
  for (int i = 0; i < 8; ++i) {
    auto c = dialTCP("127.0.0.1", port, 200ms);
    if (!c.has_value()) {
      hung = std::move(c);
      break;
    }
    filling.push_back(*c);
  }
  if (hung.error().message() == "not tried") {
    ::close(listenFd);
    GTEST_SKIP() << "the loopback listener never filled up";
  }
  EXPECT_TRUE(hung.error().isTimeout()) << hung.error().message();
  EXPECT_EQ(hung.error().message(), fmt::format("dial tcp 127.0.0.1:{}: i/o timeout", port));

  std::stop_source stop;
  // The 30 s limit is far beyond the one-second bound below, so a quick return points to the stop
  // request.
  auto pending = std::async(std::launch::async, [&] { return dialTCP("127.0.0.1", port, 30s, stop.get_token()); });
  // Still pending after 50 ms, so the stop reaches a dial under way and not one about to start.
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  const auto start = Clock::now();
  stop.request_stop();
  auto cancelled = pending.get();
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), fmt::format("dial tcp 127.0.0.1:{}: operation was canceled", port));
  ::close(listenFd);
}

TEST(TcpStreamTest, TcpOptimizationsAreApplied) {
  testing::TcpEchoServer server;
  auto conn = dialTCP("127.0.0.1", server.port(), 2s);
  ASSERT_TRUE(conn.has_value());
  applyTcpOptimizations(**conn);

  const int fd = (*conn)->fd();
  auto get = [fd](int level, int opt) {
    // Starts at -1 so that a failed call cannot pass for an expected value.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 30);

  // The kernel reports buffer sizes its own way (doubled, capped): compare
  // with a socket given the same sizes directly.
  const int ref = ::socket(AF_INET, SOCK_STREAM, 0);
  // Linux typically doubles the requested size, so 65536 may read back as 131072, and a fixed
  // number here would depend on the machine's limits.
  int rcv = 131072, snd = 65536;
  ::setsockopt(ref, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(ref, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  int refRcv = 0, refSnd = 0;
  socklen_t len = sizeof refRcv;
  ::getsockopt(ref, SOL_SOCKET, SO_RCVBUF, &refRcv, &len);
  ::getsockopt(ref, SOL_SOCKET, SO_SNDBUF, &refSnd, &len);
  ::close(ref);
  EXPECT_EQ(get(SOL_SOCKET, SO_RCVBUF), refRcv);
  EXPECT_EQ(get(SOL_SOCKET, SO_SNDBUF), refSnd);
}

}  // namespace
}  // namespace fix
