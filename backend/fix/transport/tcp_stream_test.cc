// What is particular to plain TCP streams: dialling (refusal, time-out,
// cancellation), the error texts naming the connection, and the TCP tuning.
// The stream contract itself is checked for TCP and TLS alike in
// stream_contract_test.cc.
#include "fix/transport/tcp_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "fix/testing/loopback.h"

namespace fix {
namespace {

using namespace std::chrono_literals;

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

TEST(TcpStreamTest, DialConnectsAndReportsRefusal) {
  testing::TcpEchoServer server;
  auto conn = dialTCP("localhost", server.port(), 2s);  // tries every address "localhost" has
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  ASSERT_TRUE((*conn)->write("ping").ok());
  std::array<char, 4> buf{};
  auto r = (*conn)->read(buf);
  ASSERT_TRUE(r.has_value());

  const testing::RefusingPort refusing;
  const int closedPort = refusing.port();
  auto refused = dialTCP("127.0.0.1", closedPort, 2s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closedPort));
  EXPECT_FALSE(refused.error().isTimeout());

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

  // A stop request ends a dial long before its own 10 s time-out.
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return dialTCP("127.0.0.1", port, 10s, stop.get_token()); });
  ASSERT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the stop request did not end the dial";
  auto cancelled = pending.get();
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
