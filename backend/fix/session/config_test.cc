// newGatewayEngine (as NewFIXGateway) and the environment: the session table, the integer and flag
// rules, the store directory, and the restore of sequence numbers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix/session/engine.h"
#include "fix/testing/log_capture.h"
#include "fix/transport/dial.h"

namespace fix {
namespace {

// Every variable the gateway reads.
const std::vector<std::string> kVars = {
    "FIX_STORE_DIR",
    "LMAX_PROD_HOST",
    "LMAX_DEMO_HOST",
    "YOFX_HOST",
    "YOFX_PORT",
    "YOFX1_SENDER_COMP_ID",
    "YOFX2_SENDER_COMP_ID",
    "YOFX_TARGET_COMP_ID",
    "YOFX1_USERNAME",
    "YOFX2_USERNAME",
    "YOFX1_PASSWORD",
    "YOFX2_PASSWORD",
    "YOFX_TRADING_ACCOUNT",
    "YOFX_SSL",
    "YOFX_USE_PROXY",
    "YOFX_PROXY_HOST",
    "YOFX_PROXY_PORT",
    "YOFX_PROXY_USERNAME",
    "YOFX_PROXY_PASSWORD",
    "FIX_RESET_SEQ",
    // Read by no one: acknowledged delivery is chosen in code only.
    "FIX_ACKNOWLEDGED_DELIVERY",
};

// Clears every gateway variable, points FIX_STORE_DIR at a fresh temporary
// directory, and puts the environment back afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // The process environment is shared by the whole test binary, so each test starts from a known
  // state: no gateway variable set, except a store path of its own.
  void SetUp() override {
    for (const std::string& v : kVars) {
      // The value is copied into a std::string before unsetenv, because the pointer from getenv
      // need not stay valid afterwards. A variable set to "" is saved as "", while one that was
      // not set gets no entry; TearDown relies on that difference.
      if (const char* old = std::getenv(v.c_str())) saved_[v] = old;
      ::unsetenv(v.c_str());
    }
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    // A fatal failure here makes GoogleTest skip the test body, so no gateway is built while
    // FIX_STORE_DIR is still unset.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the parent exists at this point. The store directory itself is left for the gateway to
    // create, which DefaultsWithNothingSet checks.
    store_ = dir_ + "/store";
    ::setenv("FIX_STORE_DIR", store_.c_str(), 1);
  }
  // Walks kVars and not saved_, so a variable that a test set but that was absent before is
  // removed again. A variable missing from kVars would leak into later tests.
  void TearDown() override {
    for (const std::string& v : kVars) {
      auto it = saved_.find(v);
      if (it == saved_.end()) {
        ::unsetenv(v.c_str());
      } else {
        ::setenv(v.c_str(), it->second.c_str(), 1);
      }
    }
    // Takes everything below the temporary root with it, including the nested, relative and
    // plain-file paths that single tests create.
    std::filesystem::remove_all(dir_);
  }

  // Builds a gateway and copies its sessions' settings out.
  std::map<std::string, SessionConfig> build() {
    testing::LogCapture quiet;
    auto gw = newGatewayEngine();
    std::map<std::string, SessionConfig> out;
    // Assigning to a SessionConfig keeps just the settings part of the session, by value, so the
    // result stays usable after the gateway is destroyed on return.
    for (const std::string& id : gw->sessionOrder()) out[id] = *gw->findSession(id);
    return out;
  }

  // Root of everything a test writes to disk; store_ and the paths built in the tests lie below
  // it.
  std::string dir_;
  std::string store_;
  // Holds the original values of just those variables that were set; absence from the map means
  // "was unset".
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, DefaultsWithNothingSet) {
  testing::LogCapture logs;
  auto gw = newGatewayEngine();
  // Vectors are compared element by element, so this fixes the order of the sessions as well as
  // their number.
  EXPECT_EQ(gw->sessionOrder(), (std::vector<std::string>{"LMAX_PROD", "LMAX_DEMO", "YOFX1", "YOFX2"}));
  EXPECT_EQ(gw->storeDir(), store_);

  auto prod = gw->findSession("LMAX_PROD");
  auto demo = gw->findSession("LMAX_DEMO");
  // Fatal, because the lines below dereference both pointers.
  ASSERT_TRUE(prod && demo);
  EXPECT_EQ(prod->Name, "LMAX Exchange");
  EXPECT_EQ(demo->Name, "LMAX Demo");
  EXPECT_EQ(prod->SenderCompID, "QAV_BROKER");
  EXPECT_EQ(demo->SenderCompID, "QAV_BROKER_DEMO");
  EXPECT_EQ(prod->TargetCompID, "LMAX");
  EXPECT_EQ(demo->TargetCompID, "LMAX_DEMO");
  for (const auto& s : {prod, demo}) {
    EXPECT_EQ(s->Host, "");  // deployment setting, not built in
    EXPECT_EQ(s->Port, 443);
    EXPECT_EQ(s->Username, "");
    EXPECT_EQ(s->Password, "");
    EXPECT_EQ(s->TradingAccount, "");
    EXPECT_FALSE(s->SSL);
    EXPECT_FALSE(s->UseProxy);
    EXPECT_EQ(s->ProxyPort, 0);
    EXPECT_FALSE(s->ResetSeqNumFlag);
  }

  for (const char* id : {"YOFX1", "YOFX2"}) {
    SCOPED_TRACE(id);
    auto s = gw->findSession(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, id);
    EXPECT_EQ(s->Port, 12336);
    // Without YOFX1_SENDER_COMP_ID or YOFX2_SENDER_COMP_ID the session's own ID serves as sender,
    // and likewise as user name.
    EXPECT_EQ(s->SenderCompID, id);
    EXPECT_EQ(s->TargetCompID, "YOFX");
    EXPECT_EQ(s->Username, id);
    EXPECT_EQ(s->BeginString, "FIX.4.4");
    EXPECT_FALSE(s->SSL);
    // The proxy is on by default although no proxy host is, so a YoFX session is not ready to
    // connect until YOFX_PROXY_HOST is set or YOFX_USE_PROXY turns the proxy off.
    EXPECT_TRUE(s->UseProxy);
    EXPECT_EQ(s->ProxyPort, 49527);
    EXPECT_FALSE(s->ResetSeqNumFlag);
    // No credential, account or address is compiled in.
    EXPECT_EQ(s->Host, "");
    EXPECT_EQ(s->Password, "");
    EXPECT_EQ(s->TradingAccount, "");
    EXPECT_EQ(s->ProxyHost, "");
    EXPECT_EQ(s->ProxyUsername, "");
    EXPECT_EQ(s->ProxyPassword, "");
  }
  EXPECT_EQ(gw->findSession("YOFX1")->Name, "YOFX Trading Account");
  EXPECT_EQ(gw->findSession("YOFX2")->Name, "YOFX Market Data Feed");

  for (const std::string& id : gw->sessionOrder()) {
    auto s = gw->findSession(id);
    // Status and conn are guarded by the gateway lock, so they are read under it, unlike the
    // settings checked above.
    ReaderMutexLock lock(&gw->mu);
    EXPECT_EQ(s->Status, "DISCONNECTED");
    EXPECT_TRUE(isZero(s->LastHeartbeat));
    EXPECT_EQ(s->conn, nullptr);
    EXPECT_EQ(s->storeDir, store_);
  }

  struct stat st;
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The store directory is new and empty, so each of the four sessions reports that it has no
  // stored numbers.
  EXPECT_EQ(logs.count("starting fresh"), 4u);
}

// One row: variable, value, and what the sessions must show.
struct EnvCase {
  const char* var;
  const char* value;
  // Takes the map by non-const reference because the checks use operator[], which would insert a
  // default entry for an unknown ID.
  std::function<void(std::map<std::string, SessionConfig>&)> check;
};

// The YOFX_ variables without a digit apply to both YoFX sessions, so their checks run on each;
// the trace tells which of the two failed.
void expectYofx(std::map<std::string, SessionConfig>& s, const std::function<void(const SessionConfig&)>& f) {
  for (const char* id : {"YOFX1", "YOFX2"}) {
    SCOPED_TRACE(id);
    f(s[id]);
  }
}
// The returned check runs long after this function has ended, so it captures want by value. The
// inner lambda may capture by reference because expectYofx calls it at once.
auto port(int64_t want) {
  return [want](auto& s) { expectYofx(s, [&](const SessionConfig& c) { EXPECT_EQ(c.Port, want); }); };
}
auto proxyPort(int64_t want) {
  return [want](auto& s) { expectYofx(s, [&](const SessionConfig& c) { EXPECT_EQ(c.ProxyPort, want); }); };
}
auto useProxy(bool want) {
  return [want](auto& s) { expectYofx(s, [&](const SessionConfig& c) { EXPECT_EQ(c.UseProxy, want); }); };
}
// Also proves that YOFX_SSL stays with the YoFX sessions: both LMAX sessions must keep SSL off for
// every row.
auto ssl(bool want) {
  return [want](auto& s) {
    expectYofx(s, [&](const SessionConfig& c) { EXPECT_EQ(c.SSL, want); });
    EXPECT_FALSE(s["LMAX_PROD"].SSL);
    EXPECT_FALSE(s["LMAX_DEMO"].SSL);
  };
}
// FIX_RESET_SEQ has no YOFX in its name, yet it is expected to reach the YoFX sessions only.
auto resetSeq(bool want) {
  return [want](auto& s) {
    expectYofx(s, [&](const SessionConfig& c) { EXPECT_EQ(c.ResetSeqNumFlag, want); });
    EXPECT_FALSE(s["LMAX_PROD"].ResetSeqNumFlag);
    EXPECT_FALSE(s["LMAX_DEMO"].ResetSeqNumFlag);
  };
}

// Each row sets one variable and builds a whole gateway. For example, 9223372036854775807 is
// accepted as kMax, but 9223372036854775808 is one too many and gives the default 12336, not a
// clamped value.
TEST_F(ConfigTest, EnvironmentTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<EnvCase> cases = {
      // Integers: optional sign, then digits only, within 64 bits.
      {"YOFX_PORT", "5000", port(5000)},
      {"YOFX_PORT", "+5000", port(5000)},
      {"YOFX_PORT", "-1", port(-1)},
      {"YOFX_PORT", "0", port(0)},
      {"YOFX_PORT", "007", port(7)},
      {"YOFX_PORT", "9223372036854775807", port(kMax)},
      {"YOFX_PORT", "-9223372036854775808", port(kMin)},
      {"YOFX_PORT", "", port(12336)},
      {"YOFX_PORT", "abc", port(12336)},
      {"YOFX_PORT", " 5000", port(12336)},
      {"YOFX_PORT", "5000 ", port(12336)},
      {"YOFX_PORT", "12345678901234567890", port(12336)},
      {"YOFX_PORT", "9223372036854775808", port(12336)},
      {"YOFX_PORT", "0x10", port(12336)},
      {"YOFX_PORT", "50.0", port(12336)},
      {"YOFX_PORT", "+", port(12336)},
      {"YOFX_PORT", "+-5", port(12336)},
      {"YOFX_PROXY_PORT", "1080", proxyPort(1080)},
      {"YOFX_PROXY_PORT", "x", proxyPort(49527)},
      // Flags: exactly "true".
      {"YOFX_USE_PROXY", "true", useProxy(true)},
      {"YOFX_USE_PROXY", "", useProxy(true)},
      {"YOFX_USE_PROXY", "false", useProxy(false)},
      {"YOFX_USE_PROXY", "TRUE", useProxy(false)},
      {"YOFX_USE_PROXY", "True", useProxy(false)},
      {"YOFX_USE_PROXY", "1", useProxy(false)},
      {"YOFX_USE_PROXY", "yes", useProxy(false)},
      {"YOFX_USE_PROXY", "true ", useProxy(false)},
      {"YOFX_SSL", "true", ssl(true)},
      {"YOFX_SSL", "", ssl(false)},
      {"YOFX_SSL", "True", ssl(false)},
      {"YOFX_SSL", "1", ssl(false)},
      {"YOFX_SSL", "on", ssl(false)},
      {"YOFX_SSL", "true ", ssl(false)},
      {"FIX_RESET_SEQ", "true", resetSeq(true)},
      {"FIX_RESET_SEQ", "True", resetSeq(false)},
      {"FIX_RESET_SEQ", "", resetSeq(false)},
      // Texts: used as they are, untrimmed; "" is unset.
      {"YOFX_HOST", " fix.example ",
       [](auto& s) {
         // The surrounding spaces are part of the expected value, whereas " 5000" as a port is
         // rejected.
         expectYofx(s, [](const SessionConfig& c) { EXPECT_EQ(c.Host, " fix.example "); });
         EXPECT_EQ(s["LMAX_PROD"].Host, "");
       }},
      {"YOFX_TARGET_COMP_ID", "", [](auto& s) { expectYofx(s, [](auto& c) { EXPECT_EQ(c.TargetCompID, "YOFX"); }); }},
      {"YOFX_TARGET_COMP_ID", "LP",
       [](auto& s) {
         expectYofx(s, [](auto& c) { EXPECT_EQ(c.TargetCompID, "LP"); });
         EXPECT_EQ(s["LMAX_PROD"].TargetCompID, "LMAX");
       }},
      {"YOFX_TRADING_ACCOUNT", "ACC",
       [](auto& s) {
         expectYofx(s, [](auto& c) { EXPECT_EQ(c.TradingAccount, "ACC"); });
         EXPECT_EQ(s["LMAX_DEMO"].TradingAccount, "");
       }},
      {"YOFX_PROXY_HOST", "proxy.example",
       [](auto& s) {
         expectYofx(s, [](auto& c) { EXPECT_EQ(c.ProxyHost, "proxy.example"); });
         EXPECT_EQ(s["LMAX_PROD"].ProxyHost, "");
       }},
      {"YOFX_PROXY_USERNAME", "pu", [](auto& s) { expectYofx(s, [](auto& c) { EXPECT_EQ(c.ProxyUsername, "pu"); }); }},
      {"YOFX_PROXY_PASSWORD", "pp", [](auto& s) { expectYofx(s, [](auto& c) { EXPECT_EQ(c.ProxyPassword, "pp"); }); }},
      // Per-session variables reach only their own session.
      {"YOFX1_SENDER_COMP_ID", "S1",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].SenderCompID, "S1");
         EXPECT_EQ(s["YOFX2"].SenderCompID, "YOFX2");
       }},
      {"YOFX2_SENDER_COMP_ID", "S2",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].SenderCompID, "YOFX1");
         EXPECT_EQ(s["YOFX2"].SenderCompID, "S2");
       }},
      {"YOFX1_USERNAME", "u1",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].Username, "u1");
         EXPECT_EQ(s["YOFX2"].Username, "YOFX2");
       }},
      {"YOFX2_USERNAME", "u2",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].Username, "YOFX1");
         EXPECT_EQ(s["YOFX2"].Username, "u2");
       }},
      {"YOFX1_PASSWORD", "p1",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].Password, "p1");
         EXPECT_EQ(s["YOFX2"].Password, "");
         EXPECT_EQ(s["LMAX_PROD"].Password, "");
       }},
      {"YOFX2_PASSWORD", "p2",
       [](auto& s) {
         EXPECT_EQ(s["YOFX1"].Password, "");
         EXPECT_EQ(s["YOFX2"].Password, "p2");
       }},
      // The LMAX hosts come from the deployment's own variables.
      {"LMAX_PROD_HOST", "prod.example",
       [](auto& s) {
         EXPECT_EQ(s["LMAX_PROD"].Host, "prod.example");
         EXPECT_EQ(s["LMAX_DEMO"].Host, "");
         EXPECT_EQ(s["YOFX1"].Host, "");
       }},
      {"LMAX_DEMO_HOST", "demo.example",
       [](auto& s) {
         EXPECT_EQ(s["LMAX_PROD"].Host, "");
         EXPECT_EQ(s["LMAX_DEMO"].Host, "demo.example");
       }},
  };
  for (const EnvCase& c : cases) {
    // The quotes make blanks visible in a failure, as in YOFX_USE_PROXY="true ".
    SCOPED_TRACE(std::string(c.var) + "=\"" + c.value + "\"");
    ::setenv(c.var, c.value, 1);
    // A new gateway is needed for each row, since the environment is read at construction.
    auto sessions = build();
    // Checked before the row's own check, whose operator[] could otherwise add missing sessions
    // and hide the loss.
    ASSERT_EQ(sessions.size(), 4u);
    c.check(sessions);
    ::unsetenv(c.var);
  }
}

TEST_F(ConfigTest, GetEnvHelpers) {
  ::setenv("YOFX_HOST", "h", 1);
  EXPECT_EQ(getEnvOrDefault("YOFX_HOST", "d"), "h");
  ::setenv("YOFX_HOST", "", 1);
  // A variable set to "" gives the default, just as an unset one does.
  EXPECT_EQ(getEnvOrDefault("YOFX_HOST", "d"), "d");
  ::unsetenv("YOFX_HOST");
  EXPECT_EQ(getEnvOrDefault("YOFX_HOST", "d"), "d");
  ::setenv("YOFX_PORT", "-42", 1);
  EXPECT_EQ(getEnvIntOrDefault("YOFX_PORT", 7), -42);
  ::setenv("YOFX_PORT", "4 2", 1);
  // The whole text must be a number: the leading 4 of "4 2" is not used, and the default 7 differs
  // from it so that the two outcomes can be told apart.
  EXPECT_EQ(getEnvIntOrDefault("YOFX_PORT", 7), 7);
}

// A session whose host is not set names the variable that would set it; with
// the hosts set, the YoFX sessions (which use the proxy by default) name the
// proxy's variable until it is set too.
TEST_F(ConfigTest, MissingHostsNameTheirVariables) {
  std::map<std::string, SessionConfig> s = build();
  EXPECT_EQ(checkHostConfigured(s["LMAX_PROD"]).message(), "no host configured for LMAX_PROD (LMAX_PROD_HOST)");
  EXPECT_EQ(checkHostConfigured(s["LMAX_DEMO"]).message(), "no host configured for LMAX_DEMO (LMAX_DEMO_HOST)");
  EXPECT_EQ(checkHostConfigured(s["YOFX1"]).message(), "no host configured for YOFX1 (YOFX_HOST)");
  EXPECT_EQ(checkHostConfigured(s["YOFX2"]).message(), "no host configured for YOFX2 (YOFX_HOST)");

  for (const char* v : {"LMAX_PROD_HOST", "LMAX_DEMO_HOST", "YOFX_HOST"}) ::setenv(v, "fix.example", 1);
  // The first copies still have empty hosts, so the sessions are built again to pick up the
  // variables just set.
  s = build();
  EXPECT_TRUE(checkHostConfigured(s["LMAX_PROD"]).ok());
  EXPECT_TRUE(checkHostConfigured(s["LMAX_DEMO"]).ok());
  // The host check now passes, so the missing proxy host is what gets reported.
  EXPECT_EQ(checkHostConfigured(s["YOFX2"]).message(), "no proxy host configured for YOFX2 (YOFX_PROXY_HOST)");

  ::setenv("YOFX_PROXY_HOST", "proxy.example", 1);
  EXPECT_TRUE(checkHostConfigured(build()["YOFX1"]).ok());
  ::unsetenv("YOFX_PROXY_HOST");
  ::setenv("YOFX_USE_PROXY", "false", 1);
  // With the proxy off, an empty proxy host no longer matters.
  EXPECT_TRUE(checkHostConfigured(build()["YOFX1"]).ok());
}

TEST_F(ConfigTest, EnvironmentIsReadOnlyAtConstruction) {
  ::setenv("YOFX_PORT", "1111", 1);
  auto gw = newGatewayEngine();
  ::setenv("YOFX_PORT", "2222", 1);
  // The second value was set while the gateway existed and must not show.
  EXPECT_EQ(gw->findSession("YOFX1")->Port, 1111);
}

// Acknowledged delivery is a contract between the application and the
// library: only GatewayOptions switches it on, whatever the environment says.
TEST_F(ConfigTest, AcknowledgedDeliveryIsChosenInCodeOnly) {
  ::setenv("FIX_ACKNOWLEDGED_DELIVERY", "true", 1);
  testing::LogCapture quiet;
  EXPECT_FALSE(newGatewayEngine()->acknowledgedDelivery());
  GatewayOptions on;
  on.acknowledgedDelivery = true;
  EXPECT_TRUE(newGatewayEngine(on)->acknowledgedDelivery());
  ::unsetenv("FIX_ACKNOWLEDGED_DELIVERY");
  // Built after a gateway with the option on, this shows that the choice belongs to one gateway
  // and does not carry over to the next.
  EXPECT_FALSE(newGatewayEngine()->acknowledgedDelivery());
}

TEST_F(ConfigTest, StoreDirectoryIsCreatedWithParents) {
  // The mode of a new directory depends on the process umask. Fixing it at 022 makes the expected
  // 0755 independent of who runs the test, since 0777 without 022 is 0755.
  const mode_t oldMask = ::umask(022);
  // The doubled and the trailing slash check that empty path components are passed over and a, b
  // and c are still created.
  const std::string nested = dir_ + "/a/b//c/";
  ::setenv("FIX_STORE_DIR", nested.c_str(), 1);
  build();
  for (const std::string& d : {dir_ + "/a", dir_ + "/a/b", dir_ + "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  ::umask(oldMask);
}

TEST_F(ConfigTest, DefaultStoreDirectoryIsRelativeToTheWorkingDirectory) {
  ::unsetenv("FIX_STORE_DIR");
  const std::filesystem::path old = std::filesystem::current_path();
  // The default path is relative, so the process moves into the temporary root first; otherwise
  // the directory would appear wherever the tests were started.
  std::filesystem::current_path(dir_);
  std::string storeDir;
  {
    testing::LogCapture quiet;
    storeDir = newGatewayEngine()->storeDir();
  }
  // Put back before the checks, and before TearDown removes the directory the process would still
  // be standing in.
  std::filesystem::current_path(old);
  EXPECT_EQ(storeDir, "./fixstore");
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/fixstore"));
}

TEST_F(ConfigTest, UncreatableStoreDirectoryDoesNotStopConstruction) {
  // A regular file used as a parent directory makes creation fail whatever the user's rights, root
  // included.
  const std::string file = dir_ + "/plainfile";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // gateway is built.
  std::ofstream(file) << "x";
  ::setenv("FIX_STORE_DIR", (file + "/store").c_str(), 1);
  testing::LogCapture logs;
  auto gw = newGatewayEngine();
  EXPECT_EQ(gw->sessionOrder().size(), 4u);
  EXPECT_EQ(logs.count("starting fresh"), 4u);
  // Four lines in all means the failed directory creation adds no line of its own.
  EXPECT_EQ(logs.lines().size(), 4u);
}

TEST_F(ConfigTest, SequenceNumbersAreRestoredForEverySession) {
  // An ofstream does not create directories, so the store must exist before the files are written.
  std::filesystem::create_directories(store_);
  // The outgoing number comes first: "12:7" is restored as OutSeqNum 12 and InSeqNum 7.
  std::ofstream(store_ + "/YOFX2.seqnums") << "12:7";
  // The trailing line break, here a carriage return and a newline, must not spoil the second
  // number.
  std::ofstream(store_ + "/LMAX_DEMO.seqnums") << "3:4\r\n";
  testing::LogCapture logs;
  auto gw = newGatewayEngine();
  EXPECT_EQ(gw->findSession("YOFX2")->OutSeqNum.load(), 12);
  EXPECT_EQ(gw->findSession("YOFX2")->InSeqNum.load(), 7);
  EXPECT_EQ(gw->findSession("LMAX_DEMO")->OutSeqNum.load(), 3);
  // A session without a file starts at 0.
  EXPECT_EQ(gw->findSession("YOFX1")->OutSeqNum.load(), 0);
  EXPECT_TRUE(logs.contains("[FIX] Loaded sequence numbers for YOFX2: Out=12, In=7"));
  EXPECT_TRUE(logs.contains("[FIX] Loaded sequence numbers for LMAX_DEMO: Out=3, In=4"));
  EXPECT_TRUE(logs.contains("[FIX] No stored sequence numbers for YOFX1, starting fresh"));
  EXPECT_TRUE(logs.contains("[FIX] No stored sequence numbers for LMAX_PROD, starting fresh"));
  // Two loaded and two fresh sessions give one line each, and nothing else is logged.
  EXPECT_EQ(logs.lines().size(), 4u);
  EXPECT_EQ(gw->runningTasks(), 0u);  // nothing dials or runs until Connect
}

}  // namespace
}  // namespace fix
