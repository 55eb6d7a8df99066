/*
 * Drives the SOCKS5 and HTTP CONNECT dialogues over loopback connections and checks the bytes
 * sent, the log lines, the error texts and the state of the returned stream. Two tests use real
 * proxy programs, microsocks and tinyproxy; the others use a ScriptedProxy that plays fixed
 * answers. It takes one script per connection in the order they arrive: for a whole dial, index 0
 * is the SOCKS5 attempt and index 1 the CONNECT fallback, and received(), waitClosed() and
 * connections() follow that numbering. The helpers at the top build sessions, short time-outs and
 * the expected request bytes.
 */
#include "fix/transport/proxy.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "fix/testing/log_capture.h"
#include "fix/testing/loopback.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/transport/tcp_stream.h"

namespace fix {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ProxyScript;
using testing::ProxyStep;
using testing::ScriptedProxy;

// Credentials made up per run; nothing real is ever written down here.
std::string randomToken(std::string_view prefix) {
  // The engine is static, so it is seeded once per process and successive calls continue one
  // sequence. A token is the prefix plus at most 16 hex digits, far below the 255 bytes SOCKS5 can
  // carry.
  static std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}{:x}", prefix, rng());
}

// Upper bounds for one whole dial with these values: two connects of 2 s, 300 ms of SOCKS5, then a
// write and a read of 3 s each, 10.3 s in all.
Timings testTimings() {
  Timings t;
  t.connectTimeout = 2s;
  t.socks5Timeout = 300ms;  // lets an HTTP-only proxy fail the SOCKS5 step quickly
  t.httpProxyTimeout = 3s;
  return t;
}

// host and port name the target as it is sent to the proxy, so scripted tests need nobody
// listening there. port stays 64 bits wide so that a case can pass a value beyond 65535 unreduced.
SessionConfig sessionVia(int proxyPort, std::string host, int64_t port, std::string user, std::string password) {
  SessionConfig s;
  s.ID = "YOFX2";
  s.Name = "YOFX Market Data Feed";
  s.Host = std::move(host);
  s.Port = port;
  // Neither attemptSocks5 nor dialViaHTTPProxy reads this flag; the calls below go through the
  // proxy whatever it says.
  s.UseProxy = true;
  s.ProxyHost = "127.0.0.1";
  s.ProxyPort = proxyPort;
  s.ProxyUsername = std::move(user);
  s.ProxyPassword = std::move(password);
  return s;
}

// Takes ints so that values above 127, such as 255, can be listed without a narrowing error.
// Appending one char at a time keeps zero bytes, where a string made from a plain literal would
// end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int v : b) out += static_cast<char>(v);
  return out;
}

// The RFC 1929 request for these credentials.
std::string authRequest(const std::string& user, const std::string& password) {
  // alice / s3cret gives 1, 5, "alice", 6, "s3cret": 14 bytes. The casts keep only the low eight
  // bits of a length, so this holds for credentials of up to 255 bytes.
  return "\001" + std::string(1, static_cast<char>(user.size())) + user +
         std::string(1, static_cast<char>(password.size())) + password;
}

// Uses the same base64Encode as the code under test, so a match proves the layout of the request
// but not the encoding; Base64Test covers that.
std::string connectRequest(const std::string& target, const std::string& user, const std::string& password) {
  return fmt::format(
      "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic {1}\r\nUser-Agent: QAV-FIX-Gateway/1.0\r\n\r\n",
      target, base64Encode(user + ":" + password));
}

// Written out again instead of shared with attemptSocks5, so a change of the greeting there shows
// up as a mismatch here.
const std::string kGreeting = bytes({5, 1, 2});

// Scripts for the proxy's side of a complete SOCKS5 dialogue up to the CONNECT request.
ProxyScript socksUpToConnect(const std::string& user, const std::string& password) {
  // The read sizes are those of the three requests: 3 for the greeting, the credentials' own
  // length, and 10 for CONNECT (4 header bytes, 4 address bytes, 2 port bytes). The connect reply
  // is left out; each caller appends the one it wants.
  return {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(authRequest(user, password).size()),
          ProxyStep::send(bytes({1, 0})), ProxyStep::read(10)};
}

// Sends msg and collects its echo. A failure comes back as text instead of the echo, so the
// caller's EXPECT_EQ fails and prints the cause.
std::string roundTrip(TcpStream& s, const std::string& msg) {
  if (Error e = s.write(msg); !e.ok()) return "write failed: " + std::string(e.message());
  std::string got;
  std::array<char, 256> buf{};
  // Set once before the loop: the five seconds bound the whole echo, not each read.
  s.setReadDeadline(deadlineIn(5s));
  // TCP may deliver the echo in pieces, so it reads until as many bytes have come back as were
  // sent. A closed connection ends the loop through the error branch.
  while (got.size() < msg.size()) {
    auto r = s.read(buf);
    if (!r) return "read failed: " + std::string(r.error().message());
    got.append(buf.data(), *r);
  }
  s.setReadDeadline(kNoDeadline);
  return got;
}

TEST(Base64Test, EncodesRfc4648Vectors) {
  // Lengths 1 to 6 meet each remainder modulo three twice: one byte left over gives "==", two give
  // "=", none gives no padding. In the last case fb ff bf splits into the six-bit values 62 63 62
  // 63, hence "+/+/"; the explicit length 4 keeps the trailing NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {":", "Og=="},
      {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},  // both symbol letters, a NUL byte
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << "input size " << in.size();
  // 300 / 3 * 4 = 400; an encoder that wraps its lines would return more.
  EXPECT_EQ(base64Encode(std::string(300, 'a')).size(), 400u);  // no line breaks
  // Long enough to be encoded in more than one piece: the pieces join.
  std::string want;
  // One full chunk in base64Encode is 3 * 16384 bytes, 16384 groups of "aaa" that each become
  // "YWFh". The one extra 'a' starts a second chunk and becomes "YQ==". A chunk size that is no
  // multiple of three would put padding in the middle.
  for (int i = 0; i < 16384; ++i) want += "YWFh";
  EXPECT_EQ(base64Encode(std::string(3 * 16384 + 1, 'a')), want + "YQ==");
}

// ---- Real proxies ----------------------------------------------------------

TEST(ProxyTest, TunnelThroughMicrosocks) {
  testing::TcpEchoServer target;
  const std::string user = randomToken("user"), password = randomToken("pw");
  testing::MicrosocksProxy proxy(user, password);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  const std::string proxyAddr = fmt::format("127.0.0.1:{}", proxy.port());
  const std::string targetAddr = fmt::format("127.0.0.1:{}", target.port());

  // Capturing starts after the proxy is up, so the exact comparison below sees the lines of the
  // dial.
  LogCapture log;
  auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", target.port(), user, password), testTimings());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Comparing the full list also shows that no fallback line was logged.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[FIX] Connecting to proxy " + proxyAddr,
                                                   "[FIX] Attempting SOCKS5 handshake to tunnel to " + targetAddr,
                                                   "[FIX] SOCKS5 tunnel established to " + targetAddr}));
  // attemptSocks5 puts its 300 ms deadline on this very stream; left in place, it would cut off
  // later traffic through the tunnel.
  EXPECT_EQ((*conn)->readDeadline(), kNoDeadline);
  EXPECT_EQ((*conn)->writeDeadline(), kNoDeadline);
  EXPECT_EQ(roundTrip(**conn, "8=FIX.4.4\001"), "8=FIX.4.4\001");
  EXPECT_EQ(target.connections(), 1);
  (*conn)->close();

  // A wrong password is refused by the SOCKS5 server, which then does not
  // understand HTTP either: both steps fail and nothing is reached.
  log.clear();
  auto refused = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", target.port(), user, "wrong"), testTimings());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth rejected: status "));
  // Either outcome is accepted because it depends on what the server does with the CONNECT text:
  // answer with bytes that do not carry 200, or end the connection.
  EXPECT_TRUE(refused.error().message().starts_with("proxy connection failed: ") ||
              refused.error().message().starts_with("failed to read proxy response: "))
      << refused.error().message();
  // Still the one connection of the successful dial above.
  EXPECT_EQ(target.connections(), 1);
}

TEST(ProxyTest, TunnelThroughTinyproxyAfterSocks5Fails) {
  testing::TcpEchoServer target;
  const std::string user = randomToken("user"), password = randomToken("pw");
  testing::TinyProxyServer proxy(user, password, target.port());
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  // For both hosts SOCKS5 already fails at the method selection, before the target address is
  // parsed. The CONNECT request carries the host as written, so "localhost" is left for the proxy
  // to look up.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string targetAddr = fmt::format("{}:{}", host, target.port());
    LogCapture log;
    auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), host, target.port(), user, password), testTimings());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const auto lines = log.lines();
    // The proxy's answer ends in a line break, so its log record gets no second one.
    ASSERT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
    // The cause after the prefix is left open: a closed connection and the expired 300 ms deadline
    // read differently.
    EXPECT_TRUE(lines[2].starts_with("[FIX] SOCKS5 failed (socks5 auth selection read failed: ")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with("), falling back to HTTP CONNECT")) << lines[2];
    EXPECT_EQ(lines[3], "[FIX] Sending HTTP CONNECT request to tunnel to " + targetAddr);
    EXPECT_TRUE(lines[4].starts_with("[FIX] Proxy response: HTTP/1.0 200 Connection established\r\n")) << lines[4];
    EXPECT_EQ(lines[5], "[FIX] HTTP tunnel established through proxy to " + targetAddr);
    // The CONNECT step sets its write and read deadlines separately, so both must be seen cleared.
    EXPECT_EQ((*conn)->readDeadline(), kNoDeadline);
    EXPECT_EQ((*conn)->writeDeadline(), kNoDeadline);
    EXPECT_EQ(roundTrip(**conn, "through tinyproxy"), "through tinyproxy");
    (*conn)->close();
  }
  // One per host: the failed SOCKS5 attempts did not reach the target.
  EXPECT_EQ(target.connections(), 2);

  auto refused = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", target.port(), user, "wrong"), testTimings());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("proxy connection failed: HTTP/1.0 401 Unauthorized\r\n"))
      << refused.error().message();
}

// ---- SOCKS5 dialogue against scripted answers ------------------------------

TEST(ProxyTest, Socks5DialogueBytesAndFailures) {
  const std::string user = "alice", password = "s3cret";
  // One byte more than a length byte can express.
  const std::string longName(256, 'n');
  // The cases use designated initializers, which must name the members in the order declared here.
  struct Case {
    const char* what;
    std::string host = "127.0.0.1";
    int64_t port = 9878;
    // Must stay equal to the locals above, from which the expected auth bytes are built; a local
    // class cannot use those variables in its initializers.
    std::string user = "alice", password = "s3cret";
    ProxyScript script;
    std::string wantError;  // "" for success
    std::string wantSent;   // everything the proxy received
  };
  const std::string auth = authRequest(user, password);
  const std::string connect = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x26, 0x96});
  // attemptSocks5 takes ten bytes here and checks the second, which is 0 for success.
  const std::string connectOk = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  auto upToConnect = socksUpToConnect(user, password);
  // Takes the script by value, so upToConnect stays unchanged and serves several cases.
  auto then = [](ProxyScript s, ProxyStep step) {
    s.push_back(std::move(step));
    return s;
  };

  // wantSent shows how far each dialogue got. Over-long credentials are noticed after the method
  // reply, so only the greeting has gone out; target address and port are checked after the login,
  // so those scripts must accept it first. Port 65536 + 9878 = 75414 would become the ordinary
  // 9878 if cut to 16 bits, hence the explicit error. The "HT" answer is reported as its byte
  // values, 72 and 84.
  const Case cases[] = {
      {.what = "accepted",
       .script = then(upToConnect, ProxyStep::send(connectOk)),
       .wantSent = kGreeting + auth + connect},
      {.what = "IPv4-mapped IPv6 literal",
       .host = "::ffff:127.0.0.1",
       .script = then(upToConnect, ProxyStep::send(connectOk)),
       .wantSent = kGreeting + auth + connect},
      {.what = "method refused",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 255}))},
       .wantError = "socks5 auth method not supported: [5 255]",
       .wantSent = kGreeting},
      {.what = "not a SOCKS5 server",
       .script = {ProxyStep::read(3), ProxyStep::send("HT")},
       .wantError = "socks5 auth method not supported: [72 84]",
       .wantSent = kGreeting},
      {.what = "closed at once", .script = {ProxyStep::close()}, .wantError = "socks5 auth selection read failed: EOF"},
      {.what = "auth rejected",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(auth.size()),
                  ProxyStep::send(bytes({1, 1}))},
       .wantError = "socks5 auth rejected: status 1",
       .wantSent = kGreeting + auth},
      {.what = "empty credentials",
       .user = "",
       .password = "",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(3),
                  ProxyStep::send(bytes({1, 1}))},
       .wantError = "socks5 auth rejected: status 1",
       .wantSent = kGreeting + bytes({1, 0, 0})},
      {.what = "credentials too long",
       .user = longName,
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2}))},
       .wantError = "socks5 credentials too long: user name and password must be at most 255 bytes each",
       .wantSent = kGreeting},
      {.what = "host name",
       .host = "localhost",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(auth.size()),
                  ProxyStep::send(bytes({1, 0}))},
       .wantError = "invalid IPv4 address: localhost",
       .wantSent = kGreeting + auth},
      {.what = "IPv6 address",
       .host = "::1",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(auth.size()),
                  ProxyStep::send(bytes({1, 0}))},
       .wantError = "invalid IPv4 address: ::1",
       .wantSent = kGreeting + auth},
      {.what = "leading zeros",
       .host = "127.000.0.1",
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(auth.size()),
                  ProxyStep::send(bytes({1, 0}))},
       .wantError = "invalid IPv4 address: 127.000.0.1",
       .wantSent = kGreeting + auth},
      {.what = "port beyond 16 bits",
       .port = 65536 + 9878,
       .script = {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(auth.size()),
                  ProxyStep::send(bytes({1, 0}))},
       .wantError = "socks5 connect: invalid target port 75414",
       .wantSent = kGreeting + auth},
      {.what = "connect refused",
       .script = then(upToConnect, ProxyStep::send(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))),
       .wantError = "socks5 connect rejected: status 5",
       .wantSent = kGreeting + auth + connect},
      {.what = "closed before the connect reply",
       .script = then(upToConnect, ProxyStep::close()),
       .wantError = "socks5 connect response failed: EOF",
       .wantSent = kGreeting + auth + connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy({c.script});
    // attemptSocks5 expects an open connection, so the dial is done here and no fallback can hide
    // its error.
    auto conn = dialTCP("127.0.0.1", proxy.port(), 2s);
    ASSERT_TRUE(conn.has_value());
    const SessionConfig session = sessionVia(proxy.port(), c.host, c.port, c.user, c.password);
    Error e = attemptSocks5(**conn, session, testTimings());
    // One comparison serves both outcomes: a success has an empty message, like the default of
    // wantError.
    EXPECT_EQ(e.message(), c.wantError);
    if (c.wantError.empty()) {
      EXPECT_EQ((*conn)->readDeadline(), kNoDeadline);
      EXPECT_EQ((*conn)->writeDeadline(), kNoDeadline);
    } else {
      EXPECT_FALSE((*conn)->closed());  // the caller closes it
    }
    (*conn)->close();
    // Waiting for the end of the connection first makes received() final, so the comparison would
    // also catch extra bytes sent after a failure.
    ASSERT_TRUE(proxy.waitClosed(0, 5000));
    EXPECT_EQ(proxy.received(0), c.wantSent);
  }
}

TEST(ProxyTest, Socks5SilentProxyRunsIntoTheDialogueDeadline) {
  ScriptedProxy proxy({{ProxyStep::read(3), ProxyStep::send(bytes({5, 2}))}});  // then nothing
  auto conn = dialTCP("127.0.0.1", proxy.port(), 2s);
  ASSERT_TRUE(conn.has_value());
  const auto start = std::chrono::steady_clock::now();
  // Target port 1 is not used: the dialogue stops at the missing login reply, before any connect
  // request is sent.
  Error e = attemptSocks5(**conn, sessionVia(proxy.port(), "127.0.0.1", 1, "u", "p"), testTimings());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(e.isTimeout()) << e.message();
  // The prefix tells which step was waiting. The middle of the message holds the connection's
  // addresses, which change per run, so only its two ends are compared.
  EXPECT_TRUE(e.message().starts_with("socks5 auth response failed: read tcp ")) << e.message();
  EXPECT_TRUE(e.message().ends_with(": i/o timeout"));
  // start is taken before the 300 ms deadline is set; the bound leaves 10 ms of slack.
  EXPECT_GE(took, 290ms);  // one deadline for the whole dialogue, not per step
  EXPECT_LT(took, 2s);
}

// ---- Whole dial through scripted proxies -----------------------------------

TEST(ProxyTest, Socks5TunnelLeavesBytesPastTheConnectReplyInTheStream) {
  const std::string user = "alice", password = "s3cret";
  ProxyScript script = socksUpToConnect(user, password);
  // A reply with a domain-name bound address: 16 bytes, of which 10 are read.
  script.push_back(ProxyStep::send(bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({0x1f, 0x90})));
  ScriptedProxy proxy({script});
  LogCapture log;
  auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", 9878, user, password), testTimings());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 tunnel established to 127.0.0.1:9878"));
  std::array<char, 64> buf{};
  (*conn)->setReadDeadline(deadlineIn(2s));
  auto r = (*conn)->read(buf);
  ASSERT_TRUE(r.has_value());
  // The reply is 5 header bytes, the 9 of "localhost" and 2 of port. The ten-byte read takes the
  // header and "local"; "host" and the port bytes remain and come out ahead of any tunnel data.
  EXPECT_EQ(std::string(buf.data(), *r), "host" + bytes({0x1f, 0x90}));
  (*conn)->close();
  // One connection: the unread rest of the reply did not cause a fallback.
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(ProxyTest, Socks5FailureFallsBackToHttpConnectOnAFreshConnection) {
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  struct Case {
    const char* what;
    std::string host;
    std::string user, password;
    ProxyScript socks;
    std::string wantLogged;  // the SOCKS5 error in the fallback line
  };
  // Too long for a SOCKS5 length byte, yet Basic authorization has no such field, so the fallback
  // can still send it.
  const std::string longPassword(300, 'p');
  // Each script fails SOCKS5 at a different check, while the same session can succeed with
  // CONNECT: a host name, for instance, is refused by parseIPv4 but goes into the CONNECT line as
  // it is.
  const Case cases[] = {
      {"method refused",
       "127.0.0.1",
       "alice",
       "s3cret",
       {ProxyStep::read(3), ProxyStep::send(bytes({5, 255}))},
       "socks5 auth method not supported: [5 255]"},
      {"host name target",
       "localhost",
       "alice",
       "s3cret",
       {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(authRequest("alice", "s3cret").size()),
        ProxyStep::send(bytes({1, 0}))},
       "invalid IPv4 address: localhost"},
      {"empty credentials",
       "127.0.0.1",
       "",
       "",
       {ProxyStep::read(3), ProxyStep::send(bytes({5, 2})), ProxyStep::read(3), ProxyStep::send(bytes({1, 1}))},
       "socks5 auth rejected: status 1"},
      {"credentials too long",
       "127.0.0.1",
       "alice",
       longPassword,
       {ProxyStep::read(3), ProxyStep::send(bytes({5, 2}))},
       "socks5 credentials too long: user name and password must be at most 255 bytes each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.host + ":9878";
    // Bytes sent with the answer in the same read are dropped with it.
    ScriptedProxy proxy(
        {c.socks, {ProxyStep::readUntil("\r\n\r\n"), ProxyStep::send(ok + "dropped"), ProxyStep::echo()}});
    LogCapture log;
    auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), c.host, 9878, c.user, c.password), testTimings());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    const std::string proxyAddr = fmt::format("127.0.0.1:{}", proxy.port());
    // The answer is 39 + 7 = 46 bytes, below the 100-byte cut, so it appears whole. Exact equality
    // also shows that neither password nor encoded credentials reach the log.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "[FIX] Connecting to proxy " + proxyAddr, "[FIX] Attempting SOCKS5 handshake to tunnel to " + target,
            "[FIX] SOCKS5 failed (" + c.wantLogged + "), falling back to HTTP CONNECT",
            "[FIX] Sending HTTP CONNECT request to tunnel to " + target, "[FIX] Proxy response: " + ok + "dropped",
            "[FIX] HTTP tunnel established through proxy to " + target}));
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_TRUE(proxy.waitClosed(0, 5000));  // the SOCKS5 connection was closed
    // Checked before roundTrip, which sends its bytes over this same connection.
    EXPECT_EQ(proxy.received(1), connectRequest(target, c.user, c.password));
    // Had "dropped" stayed in the stream, it would arrive ahead of the echo and the result would
    // differ from "ping".
    EXPECT_EQ(roundTrip(**conn, "ping"), "ping");
    (*conn)->close();
  }
}

TEST(ProxyTest, HttpConnectAnswers) {
  // 127 bytes, the one answer here that exceeds the 100 logged bytes, so it tells the shortened
  // log record from the complete error text.
  const std::string longRefusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"gateway\"\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string answer;
    bool established;
  };
  // The code is taken from offsets 9 to 11, so "HTTP/1.0" and "HTTP/1.1" work alike, and neither a
  // reason phrase nor the blank line is needed.
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200", true},  // twelve bytes are enough
      {"HTTP/1.1 20", false},  // eleven are not
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false},
      {longRefusal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Closing the first connection at once ends the SOCKS5 step without waiting for its deadline.
    ScriptedProxy proxy({{ProxyStep::close()}, {ProxyStep::readUntil("\r\n\r\n"), ProxyStep::send(c.answer)}});
    LogCapture log;
    auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", 9878, "u", "p"), testTimings());
    EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth selection read failed: EOF)"));
    // The log shows the first 100 bytes of the answer, line breaks and all.
    size_t shown = 0;
    // Goes through records rather than lines, because an answer holds line breaks and would be
    // spread over several lines.
    for (const std::string& r : log.records()) {
      if (r.find("[FIX] Proxy response: ") == std::string::npos) continue;
      const std::string expected = "[FIX] Proxy response: " + c.answer.substr(0, 100);
      EXPECT_TRUE(r.ends_with(expected) || r.ends_with(expected + "\n")) << r;
      ++shown;
    }
    // Without this count the loop would also pass if no record matched.
    EXPECT_EQ(shown, 1u);
    if (c.established) {
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      (*conn)->close();
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), "proxy connection failed: " + c.answer);  // all of it
      // Index 1 is the CONNECT connection: a refused tunnel must not stay open.
      EXPECT_TRUE(proxy.waitClosed(1, 5000));
    }
  }
}

TEST(ProxyTest, BytesBeyondTheFirst1024StayInTheStream) {
  std::string answer = "HTTP/1.1 200 Connection established\r\nX-Padding: ";
  // The status line and the header name take 48 bytes and the final line breaks 4, so 1024 - 48 -
  // 4 = 972 'x' fill the rest.
  answer += std::string(1024 - answer.size() - 4, 'x') + "\r\n\r\n";
  // Has to equal kProxyResponseBufferSize in proxy.cc: with that size the answer fills the buffer
  // and "8=FIX" falls just behind it.
  ASSERT_EQ(answer.size(), 1024u);
  ScriptedProxy proxy({{ProxyStep::close()}, {ProxyStep::readUntil("\r\n\r\n"), ProxyStep::send(answer + "8=FIX")}});
  auto conn = dialViaHTTPProxy(sessionVia(proxy.port(), "127.0.0.1", 9878, "u", "p"), testTimings());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  std::array<char, 64> buf{};
  (*conn)->setReadDeadline(deadlineIn(2s));
  auto r = (*conn)->read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf.data(), *r), "8=FIX");
  (*conn)->close();
}

TEST(ProxyTest, DialFailures) {
  // Nothing listens on the proxy port.
  const testing::RefusingPort refusing;
  const int closedPort = refusing.port();
  LogCapture log;
  auto unreachable = dialViaHTTPProxy(sessionVia(closedPort, "127.0.0.1", 9878, "u", "p"), testTimings());
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(),
            fmt::format("failed to connect to proxy: dial tcp 127.0.0.1:{}: connect: connection refused", closedPort));
  // A single line: when the first dial fails, the function returns before it logs a SOCKS5
  // attempt, and there is no second dial.
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("[FIX] Connecting to proxy 127.0.0.1:{}", closedPort)});

  // A proxy that never answers: the SOCKS5 deadline, then the HTTP read deadline.
  Timings t = testTimings();
  // Shortens the CONNECT wait from 3 s, so this part takes about 300 + 200 = 500 ms.
  t.httpProxyTimeout = 200ms;
  // Two empty scripts: both connections are accepted and get no answer.
  ScriptedProxy silent({{}, {}});
  log.clear();
  auto timedOut = dialViaHTTPProxy(sessionVia(silent.port(), "127.0.0.1", 9878, "u", "p"), t);
  ASSERT_FALSE(timedOut.has_value());
  // The time-out must stay recognizable after Error::Wrap has put its prefix in front.
  EXPECT_TRUE(timedOut.error().isTimeout());
  EXPECT_TRUE(timedOut.error().message().starts_with("failed to read proxy response: read tcp "))
      << timedOut.error().message();
  EXPECT_TRUE(timedOut.error().message().ends_with(": i/o timeout"));
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth selection read failed: read tcp "));
  EXPECT_TRUE(silent.waitClosed(1, 5000));
  // The silence came after a complete request, so the time-out belongs to the read and not to the
  // write.
  EXPECT_EQ(silent.received(1), connectRequest("127.0.0.1:9878", "u", "p"));

  // A gateway shutting down stops the dial before it starts.
  std::stop_source stop;
  // Requested before the call, so the very first dial reports the cancellation; that is why the
  // message below starts with "failed to connect to proxy".
  stop.request_stop();
  ScriptedProxy idle({});
  auto stopped =
      dialViaHTTPProxy(sessionVia(idle.port(), "127.0.0.1", 9878, "u", "p"), testTimings(), stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(),
            fmt::format("failed to connect to proxy: dial tcp 127.0.0.1:{}: operation was canceled", idle.port()));
  // The stop took effect before any connection reached the proxy.
  EXPECT_EQ(idle.connections(), 0);
}

}  // namespace
}  // namespace fix
