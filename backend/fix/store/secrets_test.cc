// Secrets stay secret: sessions run with a recognisable Logon password and
// proxy password, directly, through a SOCKS5 proxy (microsocks), through an
// HTTP CONNECT proxy (tinyproxy) and along the failure paths; neither
// password, nor its Base64 form, may appear in any log line or in any file of
// the store directory. The journal's Logon record shows the mask, and the
// record does not change with the password: not its text, not its length,
// not its byte sum.
#include <dirent.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/store/msg_store.h"
#include "fix/testing/files.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/transport/proxy.h"

namespace fix {
namespace {

using testing::readFile;

using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::SessionHarness;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Pw-7d1c-NOT-IN-LOGS-e4a9";
constexpr std::string_view kProxyUser = "proxy-user-5b";
constexpr std::string_view kProxyPassword = "Px-93b2-NOT-IN-LOGS-0c5f";

// Every file of a directory, name -> content.
std::vector<std::pair<std::string, std::string>> filesIn(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name, readFile(dir + "/" + name));
    }
    ::closedir(d);
  }
  return out;
}

// The forms in which a secret could leak.
std::vector<std::string> forbiddenTexts() {
  return {std::string(kPassword), std::string(kProxyPassword), base64Encode(kPassword),
          base64Encode(std::string(kProxyUser) + ":" + std::string(kProxyPassword))};
}

void expectNoSecretIn(std::string_view where, std::string_view text) {
  for (const std::string& secret : forbiddenTexts()) {
    EXPECT_EQ(text.find(secret), std::string_view::npos) << where << " holds " << secret << ":\n" << text;
  }
}

void expectNoSecrets(const LogCapture& log, const std::string& storeDir) {
  for (const std::string& record : log.records()) expectNoSecretIn("log line", record);
  for (const auto& [name, content] : filesIn(storeDir)) expectNoSecretIn(name, content);
}

// What a logged-on session goes through: a TestRequest, a subscription, a
// quote, a ResendRequest over everything sent (the stored Logon included), a
// gap, and the counterparty's Logout.
void runScenario(SessionHarness& h, FixPeer& peer) {
  ASSERT_TRUE(peer.send("1", "112=T1\001"));
  ASSERT_TRUE(peer.receiveType("0"));
  ASSERT_TRUE(h.gw->SubscribeMarketData("YOFX2", "XAUUSD").has_value());
  ASSERT_TRUE(peer.receiveType("V"));
  ASSERT_TRUE(peer.send("W", "262=MD1\00155=XAUUSD\001268=1\001269=0\001270=1.5\001271=1\001"));
  ASSERT_TRUE(h.gw->GetMarketData().popFor(3s));
  ASSERT_TRUE(peer.send("2", "7=1\00116=0\001"));
  ASSERT_TRUE(peer.receiveType("V"));  // the subscription, resent
  peer.setNextSeqNum(peer.nextSeqNum() + 3);
  ASSERT_TRUE(peer.send("0"));
  ASSERT_TRUE(peer.receiveType("2"));  // the gateway asks for the gap
  ASSERT_TRUE(peer.send("5", "58=bye\001"));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  ASSERT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
}

void useSecrets(SessionConfig& s) {
  s.Password = kPassword;
  s.ProxyUsername = kProxyUser;
  s.ProxyPassword = kProxyPassword;
}

TEST(SecretsTest, DirectSessionLogsAndStoresNoPassword) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "with ResetSeqNumFlag" : "continuing numbers");
    LogCapture log;
    HarnessOptions o;
    o.configure = [&](SessionConfig& s) {
      useSecrets(s);
      s.ResetSeqNumFlag = reset;
    };
    SessionHarness h(o);
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // The password did go out, and the stored Logon keeps it for the wire.
    std::optional<std::string> logon =
        peer->history().empty() ? std::nullopt : std::optional<std::string>(peer->history().front());
    ASSERT_TRUE(logon);
    EXPECT_EQ(extractTag(*logon, "554"), kPassword);
    runScenario(h, *peer);
    expectNoSecrets(log, h.dir.path());
    EXPECT_NE(readFile(h.dir.path() + "/YOFX2.msgs").find("|8=FIX.4.4^A"), std::string::npos);
  }
}

TEST(SecretsTest, LogonFailuresLogNoPassword) {
  struct Case {
    std::string name;
    std::function<void(FixPeer&, const std::string&)> onLogon;
  };
  const std::vector<Case> cases = {
      {"refused with a Logout that quotes the Logon",
       [](FixPeer& p, const std::string& logon) {
         // A counterparty may well echo what it got; that is its doing, but
         // the gateway's own lines around it must not add the password.
         p.send("5", "58=bad logon from " + std::string(extractTag(logon, "553")) + "\001");
       }},
      {"answered with a Reject", [](FixPeer& p, const std::string&) { p.send("3", "58=no\001"); }},
      {"closed", [](FixPeer& p, const std::string&) { p.close(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HarnessOptions o;
    o.acceptor.onLogon = c.onLogon;
    o.configure = useSecrets;
    SessionHarness h(o);
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(log.waitFor("[FIX] Logon failed for"));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    expectNoSecrets(log, h.dir.path());
  }
}

TEST(SecretsTest, ProxiedSessionsLogNoProxyPassword) {
  // Each case starts its proxy for the acceptor's port and returns the
  // proxy's port, or 0 with the reason when the program cannot run here.
  struct Case {
    std::string name;
    std::function<std::pair<int, std::string>(int targetPort)> startProxy;
    bool logsOn;
  };
  std::unique_ptr<testing::MicrosocksProxy> socks;
  std::unique_ptr<testing::TinyProxyServer> http;
  const std::vector<Case> cases = {
      {"SOCKS5 (microsocks)",
       [&](int) {
         socks = std::make_unique<testing::MicrosocksProxy>(std::string(kProxyUser), std::string(kProxyPassword));
         return std::pair{socks->ok() ? socks->port() : 0, socks->error()};
       },
       true},
      {"HTTP CONNECT after SOCKS5 fails (tinyproxy)",
       [&](int target) {
         http =
             std::make_unique<testing::TinyProxyServer>(std::string(kProxyUser), std::string(kProxyPassword), target);
         return std::pair{http->ok() ? http->port() : 0, http->error()};
       },
       true},
      {"a proxy that refuses the credentials on both paths",
       [&](int) {
         socks = std::make_unique<testing::MicrosocksProxy>("someone-else", "other-password");
         return std::pair{socks->ok() ? socks->port() : 0, socks->error()};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string unavailable;
    HarnessOptions o;
    o.configure = [&](SessionConfig& s) {
      useSecrets(s);
      const auto [port, error] = c.startProxy(static_cast<int>(s.Port));
      if (port == 0) unavailable = error;
      s.UseProxy = true;
      s.ProxyHost = "127.0.0.1";
      s.ProxyPort = port;
    };
    SessionHarness h(o);
    if (!unavailable.empty()) GTEST_SKIP() << "proxy program unavailable: " << unavailable;
    if (c.logsOn) {
      std::shared_ptr<FixPeer> peer = h.logIn();
      ASSERT_TRUE(peer);
      runScenario(h, *peer);
    } else {
      ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
      ASSERT_TRUE(log.waitFor("[FIX] Failed to connect to", 5s));
      ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
      EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth rejected: status "));
    }
    expectNoSecrets(log, h.dir.path());
  }
}

// The journal's Logon record: the password field shows the mask, and the
// whole record is the same whatever the password, so nothing of it (its
// length included) can be read from the file: had the record kept the
// BodyLength (9) and CheckSum (10) of the message as sent, it would give away
// the password's length and the sum of its bytes modulo 256.
TEST(SecretsTest, JournalRecordDoesNotDependOnThePassword) {
  auto logonRecord = [](std::string_view password) {
    std::string body =
        "35=A\00149=YOFX2\00156=YOFX\00134=1\00152=20241214-16:20:41.123\00198=0\001108=30\001"
        "553=YOFX2\001";
    body += fmt::format("554={}\001", password);
    return MessageStore::journalRecord(1, buildMessage("FIX.4.4", body));
  };
  const std::string a = logonRecord(kPassword);
  EXPECT_NE(a.find(fmt::format("^A554={}^A", kPasswordMask)), std::string::npos) << a;
  for (std::string_view other : {std::string_view("x"), std::string_view("a-much-longer-password-than-the-first-one"),
                                 std::string_view("Pw-7d1c-NOT-IN-LOGS-e4a8")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(logonRecord(other), a);
  }
}

}  // namespace
}  // namespace fix
