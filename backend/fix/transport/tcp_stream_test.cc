// What is particular to plain TCP streams: dialling (refusal, time-out,
// cancellation), the error texts naming the connection, and the TCP tuning.
// The stream contract itself is checked for TCP and TLS alike in
// stream_contract_test.cc.
#include "fix/transport/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "fix/testing/loopback.h"
#include "fix/testing/name_servers.h"
#include "fix/timings.h"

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

// A listening socket on `ip` (a 127.x.y.z address) at *port (0: the kernel
// picks one and *port receives it), or -1.
int listenOn(const std::string& ip, int* port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(*port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Connects to ip:port until a connect is left unanswered: the listener's
// accept queue is then full and the kernel drops further connection
// requests, as a black-holed address would. The sockets that got in are
// returned (close them after the test); empty when it never filled up.
std::vector<int> fillUp(const std::string& ip, int port) {
  std::vector<int> in;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) {
      ::close(fd);
      return in;
    }
    in.push_back(fd);
  }
  for (int fd : in) ::close(fd);
  return {};
}

std::string peerOf(const TcpStream& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// A host whose first address never answers (a black hole) and whose second
// accepts: the addresses share the connect time-out, so the dial reaches
// the second one after the attempt delay instead of spending the whole
// time-out on the first.
TEST(TcpStreamTest, ABlackHoledFirstAddressLeavesTheNextItsTurn) {
  testing::LoopbackNameServer dns(
      std::map<std::string, std::vector<std::string>>{{"bh.fixgw-test.example", {"127.0.0.2", "127.0.0.3"}}});
  const ResolverOptions resolver{{dns.address()}};
  // The dial's own order: the black hole goes to the address it tries first.
  auto order = lookupHost("bh.fixgw-test.example", 1, deadlineIn(5s), {}, resolver);
  ASSERT_TRUE(order.has_value() && order->size() == 2u) << (order ? "" : order.error().message());
  char first[INET_ADDRSTRLEN] = {}, second[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&(*order)[0].addr)->sin_addr, first, sizeof first);
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&(*order)[1].addr)->sin_addr, second, sizeof second);

  int port = 0;
  const int accepting = listenOn(second, &port, 16);
  ASSERT_GE(accepting, 0);
  const int hole = listenOn(first, &port, 0);
  ASSERT_GE(hole, 0) << "port " << port << " is taken on " << first;
  const std::vector<int> filling = fillUp(first, port);
  if (filling.empty()) {
    ::close(hole);
    ::close(accepting);
    GTEST_SKIP() << "the loopback listener never filled up";
  }

  Timings timings;
  timings.connectTimeout = 3s;
  auto conn = dialTCP("bh.fixgw-test.example", port, timings.connectTimeout, {}, resolver, DialPacing::of(timings));
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(peerOf(**conn), fmt::format("{}:{}", second, port));
  for (int fd : filling) ::close(fd);
  ::close(hole);
  ::close(accepting);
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
