// Name lookup: literals, the hosts file and real name servers on the loopback
// interface (one that answers, one that never does), the deadline and a stop
// request, and the dial errors built on them.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix/testing/fix_acceptor.h"
#include "fix/testing/name_servers.h"
#include "fix/transport/resolver.h"
#include "fix/transport/tcp_stream.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LoopbackNameServer;
using testing::SilentNameServer;

// "127.0.0.1:5000" / "[::1]:5000" for each address.
std::vector<std::string> texts(const std::vector<ResolvedAddress>& addrs) {
  std::vector<std::string> out;
  for (const ResolvedAddress& a : addrs) {
    char host[INET6_ADDRSTRLEN] = {};
    if (a.family() == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(&a.addr);
      ::inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
      out.push_back(fmt::format("{}:{}", host, ntohs(s->sin_port)));
    } else {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&a.addr);
      ::inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
      out.push_back(fmt::format("[{}]:{}", host, ntohs(s->sin6_port)));
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Literals and the hosts file answer without a query; a name the name server
// knows is answered by it; one it does not know is "no such host". The name
// servers given are the test's own: a silent one where no query may go.
TEST(Resolver, AnswersFromLiteralsHostsFileAndNameServer) {
  SilentNameServer silent;
  LoopbackNameServer dns(std::map<std::string, std::string>{{"quotes.fixgw-test.example", "127.0.0.7"}});
  const ResolverOptions viaSilent{{silent.address()}};
  const ResolverOptions viaDns{{dns.address()}};

  struct Case {
    const char* host;
    const ResolverOptions* resolver;
    const char* expected;  // one of the addresses, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", &viaSilent, "127.0.0.1:5001", true},
      {"::1", &viaSilent, "[::1]:5001", true},
      {"localhost", &viaSilent, "127.0.0.1:5001", true},
      {"quotes.fixgw-test.example", &viaDns, "127.0.0.7:5001", true},
      {"QUOTES.fixgw-test.example", &viaDns, "127.0.0.7:5001", true},
      {"nowhere.fixgw-test.example", &viaDns, "lookup nowhere.fixgw-test.example: no such host", false},
      {"", &viaSilent, "lookup : no such host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = lookupHost(c.host, 5001, deadlineIn(5s), {}, *c.resolver);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(contains(texts(*got), c.expected)) << fmt::format("{}", fmt::join(texts(*got), " "));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.expected);
      EXPECT_FALSE(got.error().isTimeout());
    }
  }
  EXPECT_EQ(silent.queries(), 0);  // nothing asked a name server
  EXPECT_GT(dns.queries(), 0);
}

// The name servers are asked for IPv6 and IPv4 addresses separately. One
// that answers A at once but never AAAA holds the lookup no longer than the
// late family's grace, not until the deadline; one that answers both gives
// the addresses of both families.
TEST(Resolver, ALateAAAAAnswerIsNotWaitedForBeyondItsGrace) {
  LoopbackNameServer v4only(std::map<std::string, std::vector<std::string>>{{"v4.fixgw-test.example", {"127.0.0.9"}}},
                            LoopbackNameServer::kAAAANeverAnswered);
  const auto started = Clock::now();
  auto got = lookupHost("v4.fixgw-test.example", 443, deadlineIn(10s), {}, ResolverOptions{{v4only.address()}});
  const auto took = Clock::now() - started;
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(texts(*got), std::vector<std::string>{"127.0.0.9:443"});
  EXPECT_LT(took, 5s);  // the grace is 50 ms; the deadline 10 s
  EXPECT_GT(v4only.aaaaQueries(), 0);

  LoopbackNameServer dual(
      std::map<std::string, std::vector<std::string>>{{"dual.fixgw-test.example", {"127.0.0.9", "::1"}}});
  auto both = lookupHost("dual.fixgw-test.example", 443, deadlineIn(10s), {}, ResolverOptions{{dual.address()}});
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->size(), 2u);
  EXPECT_TRUE(contains(texts(*both), "127.0.0.9:443"));
  EXPECT_TRUE(contains(texts(*both), "[::1]:443"));
}

// A name server that never answers: the lookup ends at the deadline with a
// time-out that says so, after asking that server.
TEST(Resolver, DeadNameServerEndsAtTheDeadline) {
  SilentNameServer silent;
  const auto started = Clock::now();
  auto got = lookupHost("lmax.fixgw-test.example", 443, deadlineIn(400ms), {}, ResolverOptions{{silent.address()}});
  const auto took = Clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "lookup lmax.fixgw-test.example: i/o timeout (no answer from the name server within the connect "
            "time-out)");
  EXPECT_TRUE(got.error().isTimeout());
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
  EXPECT_GT(silent.queries(), 0);
}

// A stop request ends a lookup that would otherwise wait 30 s, at once.
TEST(Resolver, StopEndsADeadLookupAtOnce) {
  SilentNameServer silent;
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return lookupHost("lmax.fixgw-test.example", 443, deadlineIn(30s), stop.get_token(),
                      ResolverOptions{{silent.address()}});
  });
  // The query has gone out: the lookup is waiting for its answer.
  ASSERT_TRUE(testing::waitUntil([&] { return silent.queries() > 0; }, 5s));
  const auto asked = Clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - asked, 1s);
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "lookup lmax.fixgw-test.example: operation was canceled");
}

// dialTCP looks the name up within its connect time-out: a name the name
// server answers is dialled, a dead lookup fails the dial with the dial's
// own error form and the time-out bit.
TEST(Resolver, DialLooksUpWithinTheConnectTimeout) {
  testing::FixAcceptor acceptor;
  LoopbackNameServer dns(std::map<std::string, std::string>{{"lp.fixgw-test.example", "127.0.0.1"}});
  auto conn = dialTCP("lp.fixgw-test.example", acceptor.port(), 5s, {}, ResolverOptions{{dns.address()}});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_NE(acceptor.waitForPeer(), nullptr);

  SilentNameServer silent;
  auto dead = dialTCP("lp.fixgw-test.example", acceptor.port(), 300ms, {}, ResolverOptions{{silent.address()}});
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().message(),
            fmt::format("dial tcp lp.fixgw-test.example:{}: lookup lp.fixgw-test.example: i/o timeout (no answer "
                        "from the name server within the connect time-out)",
                        acceptor.port()));
  EXPECT_TRUE(dead.error().isTimeout());
  EXPECT_EQ(acceptor.accepted(), 1u);
}

}  // namespace
}  // namespace fix
