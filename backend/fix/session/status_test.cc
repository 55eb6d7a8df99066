// GetDetailedStatus and its JSON form.
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fix/session/engine.h"
#include "fix/status_json.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for the test's lifetime, then restores them.
class ScopedEnv {
 public:
  // Only the first call for a key records the old value, so repeated sets still restore what the
  // process had before the test. It is copied before setenv, which may invalidate the pointer
  // getenv returned.
  void set(const char* key, const std::string& value) {
    if (!saved_.contains(key)) {
      const char* old = std::getenv(key);
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(key, value.c_str(), 1);
  }
  // Goes through set so that the old value is recorded before the variable is removed.
  void unset(const char* key) {
    set(key, "");
    ::unsetenv(key);
  }
  ~ScopedEnv() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }

 private:
  // nullopt marks a variable that did not exist, which the destructor removes instead of setting
  // to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Builds a gateway from a fixed environment and a private store directory, so the expected values
// do not depend on the machine.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/status_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.set("FIX_STORE_DIR", dir_);
    // Distinctive credentials and proxy settings: none may show in a snapshot.
    env_.set("YOFX1_USERNAME", "user-one-xyz");
    env_.set("YOFX2_USERNAME", "user-two-xyz");
    env_.set("YOFX1_PASSWORD", "pw-one-xyz");
    env_.set("YOFX2_PASSWORD", "pw-two-xyz");
    env_.set("YOFX_PROXY_HOST", "proxy-host-xyz");
    env_.set("YOFX_PROXY_PORT", "31337");
    env_.set("YOFX_PROXY_USERNAME", "proxy-user-xyz");
    env_.set("YOFX_PROXY_PASSWORD", "proxy-pw-xyz");
    env_.set("YOFX_HOST", "lp.example");
    env_.set("YOFX_PORT", "4242");
    env_.set("YOFX_TRADING_ACCOUNT", "ACC1");
    env_.set("LMAX_PROD_HOST", "prod.example");
    // Cleared so that values from the surrounding environment cannot replace the defaults the
    // tests expect, such as sender YOFX2 and target YOFX.
    for (const char* v : {"LMAX_DEMO_HOST", "YOFX1_SENDER_COMP_ID", "YOFX2_SENDER_COMP_ID", "YOFX_TARGET_COMP_ID",
                          "YOFX_SSL", "YOFX_USE_PROXY", "FIX_RESET_SEQ"}) {
      env_.unset(v);
    }
    // Written before the engine is built, and the temporary stream closes at the end of this
    // statement, so the file is complete by then. The snapshot shows the pair as OutSeqNum 12 and
    // InSeqNum 7.
    std::ofstream(dir_ + "/YOFX2.seqnums") << "12:7";
    testing::LogCapture quiet;
    gw_ = newGatewayEngine();
  }
  void TearDown() override {
    // The engine goes first, so that its store directory is not deleted under it.
    gw_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Declared first, hence destroyed last: the environment is restored after the other members are
  // gone.
  ScopedEnv env_;
  std::string dir_;
  std::unique_ptr<GatewayEngine> gw_;
};

TEST_F(StatusTest, FreshGatewaySnapshot) {
  auto status = gw_->GetDetailedStatus();
  ASSERT_EQ(status.size(), 4u);
  for (const char* id : {"LMAX_PROD", "LMAX_DEMO", "YOFX1", "YOFX2"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(status.contains(id));
    const SessionInfo& s = status[id];
    EXPECT_EQ(s.ID, id);
    EXPECT_EQ(s.Status, "DISCONNECTED");
    EXPECT_TRUE(isZero(s.LastHeartbeat));
  }
  const SessionInfo& y2 = status["YOFX2"];
  EXPECT_EQ(y2.Name, "YOFX Market Data Feed");
  EXPECT_EQ(y2.OutSeqNum, 12);
  EXPECT_EQ(y2.InSeqNum, 7);
  EXPECT_EQ(y2.Host, "lp.example");
  EXPECT_EQ(y2.Port, 4242);
  EXPECT_EQ(y2.SenderCompID, "YOFX2");
  EXPECT_EQ(y2.TargetCompID, "YOFX");
  EXPECT_EQ(y2.TradingAccount, "ACC1");
  EXPECT_EQ(status["YOFX1"].OutSeqNum, 0);
  const SessionInfo& prod = status["LMAX_PROD"];
  EXPECT_EQ(prod.Name, "LMAX Exchange");
  EXPECT_EQ(prod.Host, "prod.example");
  EXPECT_EQ(prod.Port, 443);
  EXPECT_EQ(prod.SenderCompID, "QAV_BROKER");
  EXPECT_EQ(prod.TradingAccount, "");
  // Must precede the next line, because operator[] inserts the missing key.
  EXPECT_FALSE(status.contains("NOPE"));
  EXPECT_EQ(status["NOPE"].Status, "");  // an absent entry reads as an empty record

  // A new snapshot, since the lookup above added NOPE to status. Searching the whole text catches
  // a secret in whichever field it lands.
  const std::string json = statusToJSON(gw_->GetDetailedStatus());
  for (const char* secret : {"user-one-xyz", "user-two-xyz", "pw-one-xyz", "pw-two-xyz", "proxy-host-xyz", "31337",
                             "proxy-user-xyz", "proxy-pw-xyz"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
}

TEST_F(StatusTest, SnapshotIsAnIndependentCopy) {
  auto before = gw_->GetDetailedStatus();
  auto s = gw_->findSession("YOFX1");
  const TimePoint t = std::chrono::system_clock::now();
  {
    // Status and LastHeartbeat are guarded by mu. The block releases it before the next
    // GetDetailedStatus, which takes the same lock.
    WriterMutexLock lock(&gw_->mu);
    s->Status = "LOGGED_IN";
    s->LastHeartbeat = t;
    EXPECT_EQ(gw_->getNextOutSeqNum(*s), 1);
  }
  // The sequence numbers are atomics, so this store needs no lock.
  s->InSeqNum = 3;
  EXPECT_EQ(before["YOFX1"].Status, "DISCONNECTED");
  EXPECT_EQ(before["YOFX1"].OutSeqNum, 0);

  auto after = gw_->GetDetailedStatus();
  EXPECT_EQ(after["YOFX1"].Status, "LOGGED_IN");
  EXPECT_EQ(after["YOFX1"].LastHeartbeat, t);
  EXPECT_EQ(after["YOFX1"].OutSeqNum, 1);
  EXPECT_EQ(after["YOFX1"].InSeqNum, 3);
}

// Writers change a session under mu while readers take snapshots: each
// snapshot sees a state and a heartbeat made in the same hold.
TEST_F(StatusTest, ConcurrentSnapshotsAreConsistent) {
  auto s = gw_->findSession("YOFX2");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) {
      WriterMutexLock lock(&gw_->mu);
      // Odd i pairs LOGGED_IN with a heartbeat of i nanoseconds, even i pairs DISCONNECTED with
      // the zero time, so a snapshot that mixed two holds would break the readers' check.
      s->Status = i % 2 ? "LOGGED_IN" : "DISCONNECTED";
      s->LastHeartbeat = TimePoint(std::chrono::nanoseconds(i % 2 ? i : 0));
      gw_->getNextOutSeqNum(*s);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      int64_t lastOut = 0;
      while (!stop) {
        SessionInfo info = gw_->GetDetailedStatus()["YOFX2"];
        EXPECT_EQ(info.Status == "LOGGED_IN", !isZero(info.LastHeartbeat));
        // A reader's snapshots may skip numbers but must not see them go back.
        EXPECT_GE(info.OutSeqNum, lastOut);
        lastOut = info.OutSeqNum;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // 12 comes from the seeded store file and each of the 2000 writes takes one number, giving 2012.
  EXPECT_EQ(gw_->GetDetailedStatus()["YOFX2"].OutSeqNum, 12 + 2000);
}

// ---- JSON --------------------------------------------------------------------

TEST(StatusJSON, KeysAndValues) {
  SessionInfo info;
  info.ID = "YOFX2";
  info.Name = "YOFX Market Data Feed";
  info.Status = "LOGGED_IN";
  info.OutSeqNum = 12;
  info.InSeqNum = -7;
  info.Host = "h";
  info.Port = 12336;
  info.SenderCompID = "S";
  info.TargetCompID = "T";
  info.TradingAccount = "A";

  nlohmann::json j = nlohmann::json::parse(sessionInfoToJSON(info));
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  // Comparing the whole set also fails on an extra or renamed key.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "status", "outSeqNum", "inSeqNum", "lastHeartbeat", "host",
                                         "port", "senderCompID", "targetCompID", "tradingAccount"}));
  EXPECT_EQ(j["id"], "YOFX2");
  EXPECT_EQ(j["name"], "YOFX Market Data Feed");
  EXPECT_EQ(j["status"], "LOGGED_IN");
  EXPECT_EQ(j["outSeqNum"], 12);
  EXPECT_EQ(j["inSeqNum"], -7);
  EXPECT_TRUE(j["lastHeartbeat"].is_null());  // never set
  EXPECT_EQ(j["host"], "h");
  EXPECT_EQ(j["port"], 12336);
  EXPECT_EQ(j["senderCompID"], "S");
  EXPECT_EQ(j["targetCompID"], "T");
  EXPECT_EQ(j["tradingAccount"], "A");

  info.LastHeartbeat = TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(5));
  j = nlohmann::json::parse(sessionInfoToJSON(info));
  ASSERT_TRUE(j["lastHeartbeat"].is_string());
  // Compared with the formatter's own output because the zone here is the machine's; the exact
  // text is tested below.
  EXPECT_EQ(j["lastHeartbeat"], formatRFC3339Nano(info.LastHeartbeat));

  // Invalid UTF-8 from the environment does not break the rendering.
  info.Host = "bad\xff";
  nlohmann::json parsed;
  EXPECT_NO_THROW(parsed = nlohmann::json::parse(sessionInfoToJSON(info)));
  EXPECT_TRUE(parsed.is_object());

  // info still carries the bad byte in Host, so this also exercises the replacement in
  // statusToJSON.
  std::unordered_map<std::string, SessionInfo> snapshot{{"YOFX2", info}, {"LMAX_PROD", SessionInfo{.ID = "LMAX_PROD"}}};
  j = nlohmann::json::parse(statusToJSON(snapshot));
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["LMAX_PROD"]["id"], "LMAX_PROD");
  EXPECT_EQ(j["YOFX2"]["outSeqNum"], 12);
}

TEST(StatusJSON, HeartbeatTimeInTheLocalZone) {
  const char* oldTZ = std::getenv("TZ");
  // Copied because the setenv calls in the loop may invalidate oldTZ.
  const std::optional<std::string> saved = oldTZ ? std::optional<std::string>(oldTZ) : std::nullopt;
  struct Case {
    const char* tz;
    TimePoint t;
    const char* want;
  };
  const TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123456789));
  // POSIX TZ offsets count west of UTC as positive, so <+0530>-5:30 is five and a half hours
  // ahead: 22:13:20 becomes 03:43:20 the next day. The -1 ns case checks the borrow from the
  // seconds, and the default TimePoint the empty result.
  const std::vector<Case> cases = {
      {"UTC0", t0, "2023-11-14T22:13:20.123456789Z"},
      {"<+0530>-5:30", t0, "2023-11-15T03:43:20.123456789+05:30"},
      {"<-03>3", t0, "2023-11-14T19:13:20.123456789-03:00"},
      {"UTC0", TimePoint(std::chrono::seconds(1'700'000'000)), "2023-11-14T22:13:20.000000000Z"},
      {"UTC0", TimePoint(std::chrono::nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
      {"UTC0", TimePoint(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(formatRFC3339Nano(c.t), c.want);
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace fix
