/*
 * Runs a QuickFIX LP and the gateway side by side, points the gateway at the LP's port and judges
 * both once the test body is over. A test starts the LP before it asks for a session config,
 * because the config copies the LP's port; then it builds the gateway, logs on, exchanges messages
 * and logs off. Waiting for the gateway means polling its status, since it works on its own
 * threads. TearDown() turns complaints and log lines that the test did not allow into failures.
 * The openssl helper stands apart and makes certificates for the LP's SSL acceptor.
 */
#include "interop_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "fix/testing/test_pki.h"

extern char** environ;

namespace interop {

namespace {

// Gateway log lines that mean the gateway found fault with the LP's messages
// or lost the session.
constexpr std::string_view kGatewayTrouble[] = {
    "[FIX] Message validation error", "[FIX] Sequence error", "[FIX] Warning:",
    "[FIX] Heartbeat failed",         "[FIX] Logon failed",   "[FIX] Sequence gap detected",
    "[FIX] Received Reject",          "[FIX] BusinessReject",
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

// Runs a program to its end; its output goes to `logPath`. True when it
// exited with status 0.
bool runProgram(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending lets the successive openssl steps share one log, so the output of the step that
  // failed ends up last.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added: stdout must already point at the log when
  // stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the spawn call; the cast is there
  // because the spawn interface takes non-const char pointers.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that a signal killed has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define INTEROP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature; the test is nested because a preprocessor
// without that macro could not parse the call.
#define INTEROP_ASAN 1
#endif
#endif
#ifdef INTEROP_ASAN
// QuickFIX 1.15 never frees the certificate and the CA list that its SSL
// acceptor loads. The suppression names its library; LeakSanitizer sees
// that frame only with full stack unwinding (the fast unwinder stops in the
// uninstrumented libcrypto below it).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libquickfix.so\n"; }
#endif

RsaPki makeRsaPki(const std::string& dir) {
  RsaPki pki;
  pki.caFile = dir + "/ca.pem";
  pki.certFile = dir + "/lp-cert.pem";
  pki.keyFile = dir + "/lp-key.pem";
  const std::string caKey = dir + "/ca-key.pem";
  const std::string csr = dir + "/lp.csr";
  const std::string ext = dir + "/lp-ext.cnf";
  const std::string log = dir + "/openssl.log";
  // The last openssl step reads this file through -extfile, so it has to exist before the steps
  // run.
  fix::testing::writeTextFile(ext,
                              "basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // The order matters: the CA and the server key come first, the request is made from that key,
  // and the last step signs the request with the CA.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", pki.caFile, "-days", "2",
       "-subj", "/CN=Interop Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "genrsa", "-traditional", "-out", pki.keyFile, "2048"},
      {"openssl", "req", "-new", "-key", pki.keyFile, "-out", csr, "-subj", "/CN=QuickFIX LP"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", pki.caFile, "-CAkey", caKey, "-CAcreateserial", "-out",
       pki.certFile, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    if (!runProgram(step, log)) {
      // step[1] is the openssl subcommand, so a failed second step reads "openssl genrsa failed".
      // The paths in pki stay filled in, so callers have to look at error.
      pki.error = "openssl " + step[1] + " failed, see " + log;
      return pki;
    }
  }
  return pki;
}

// Fields not set here keep the defaults of fix::Timings; heartbeatInterval is one of them, and a
// test that needs quick heartbeats sets it itself.
fix::Timings testTimings() {
  fix::Timings t;
  t.connectTimeout = 5s;
  t.tlsHandshakeTimeout = 5s;
  t.socks5Timeout = 5s;
  t.httpProxyTimeout = 5s;
  t.logonReadTimeout = 5s;
  t.writeTimeout = 5s;
  t.logoutWriteTimeout = 2s;
  t.readDeadline = 200ms;
  return t;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so a zero timeout still gets one check and a
    // condition that comes true during the last sleep still counts.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

InteropTest::InteropTest() = default;

// gtest calls TearDown() before it destroys the fixture, so both sides still exist when they are
// judged.
InteropTest::~InteropTest() {
  // The gateway first, so that the LP sees no traffic while it stops.
  if (gw_) gw_->Shutdown();
  gw_.reset();
  lp_.reset();
}

void InteropTest::TearDown() {
  std::vector<std::string> peer = retiredComplaints_;
  if (lp_) {
    for (std::string& c : lp_->complaints(peerAllowed_)) peer.push_back(std::move(c));
  }
  // EXPECT rather than ASSERT, so that the gateway is checked and the records are printed even
  // when the LP objected.
  EXPECT_TRUE(peer.empty()) << "the LP objected:\n" << joinLines(peer);
  const std::vector<std::string> ours = gatewayTrouble();
  EXPECT_TRUE(ours.empty()) << "the gateway logged trouble:\n" << joinLines(ours);
  // INTEROP_TRANSCRIPT=1 prints both sides' records of passing tests too.
  if (HasFailure() || std::getenv("INTEROP_TRANSCRIPT") != nullptr) {
    std::cerr << retiredTranscripts_;
    if (lp_) std::cerr << lp_->transcript();
    std::cerr << "--- gateway log\n" << joinLines(log_.lines());
  }
}

LpOptions InteropTest::lpOptions() const {
  LpOptions o;
  o.dir = dir() + "/lp";
  o.dataDictionary = INTEROP_FIX44_XML;
  o.sessions.push_back(LpSession{kLpCompID, kMdGatewayCompID, "lp-secret"});
  o.sessions.push_back(LpSession{kLpCompID, kTradeGatewayCompID, ""});
  return o;
}

QfLp& InteropTest::startLp(const LpOptions& options) {
  std::filesystem::create_directories(options.dir);
  // The allowances in force now are applied to the old LP, so allowPeer() for its complaints must
  // come before this call.
  if (lp_) {
    // A replaced LP is judged like the last one.
    for (std::string& c : lp_->complaints(peerAllowed_)) retiredComplaints_.push_back(std::move(c));
    retiredTranscripts_ += lp_->transcript();
  }
  // The old LP has to be gone before the new one is built: with lpOptions() both use the same
  // directory.
  lp_.reset();
  lp_ = std::make_unique<QfLp>(options);
  const std::string err = lp_->start();
  // ASSERT needs a void function, so a failed start is recorded and the test runs on with the
  // returned LP.
  EXPECT_EQ(err, "");
  return *lp_;
}

fix::SessionConfig InteropTest::mdSession() const {
  fix::SessionConfig c;
  c.ID = kMdSessionID;
  c.Name = "QuickFIX LP market data";
  c.Host = "127.0.0.1";
  // Read at the time of the call: a config made before startLp() has port 0, and one made earlier
  // does not follow a replaced LP.
  c.Port = lp_ ? lp_->port() : 0;
  c.SenderCompID = kMdGatewayCompID;
  c.TargetCompID = kLpCompID;
  c.Username = "gw-user";
  c.Password = "lp-secret";
  return c;
}

fix::SessionConfig InteropTest::tradeSession() const {
  fix::SessionConfig c = mdSession();
  c.ID = kTradeSessionID;
  c.Name = "QuickFIX LP trading";
  c.SenderCompID = kTradeGatewayCompID;
  c.Username = "";
  // The LP's trading session is set up with an empty password, so the credentials copied from the
  // market-data session are cleared.
  c.Password = "";
  c.TradingAccount = "ACC-1";
  return c;
}

fix::GatewayEngine& InteropTest::startGateway(std::vector<fix::SessionConfig> sessions, fix::Timings timings) {
  // Both gateways would use the same store directory, so the earlier one is shut down first.
  stopGateway();
  std::filesystem::create_directories(storeDir());
  gw_ = std::make_unique<fix::GatewayEngine>(storeDir(), std::move(sessions), fix::GatewayOptions{timings});
  // Loading the saved numbers before anyone connects lets a rebuilt gateway continue where the
  // last one stopped.
  for (const std::string& id : gw_->sessionOrder()) {
    if (auto s = gw_->findSession(id)) gw_->loadSequenceNumbers(*s);
  }
  return *gw_;
}

void InteropTest::stopGateway() {
  if (gw_) gw_->Shutdown();
  gw_.reset();
}

// A failed ASSERT leaves just this helper, not the calling test. Both startLp() and startGateway()
// must have run, as the pointers are used unchecked.
void InteropTest::logOn(const std::string& sessionID, const std::string& gatewayCompID) {
  ASSERT_TRUE(gw_->Connect(sessionID).ok());
  ASSERT_TRUE(waitStatus(sessionID, fix::kStatusLoggedIn)) << "status " << status(sessionID);
  ASSERT_TRUE(lp_->waitLoggedOn(gatewayCompID, 5s));
}

void InteropTest::logOff(const std::string& sessionID, const std::string& gatewayCompID) {
  ASSERT_TRUE(gw_->Disconnect(sessionID).ok());
  // Checked without polling: the status must have changed by the time Disconnect() returns. The LP
  // learns of it over the network and gets time.
  EXPECT_EQ(status(sessionID), fix::kStatusDisconnected);
  ASSERT_TRUE(lp_->waitLoggedOff(gatewayCompID, 5s));
}

fix::SessionInfo InteropTest::info(const std::string& sessionID) {
  auto all = gw_->GetDetailedStatus();
  auto it = all.find(sessionID);
  return it == all.end() ? fix::SessionInfo{} : it->second;
}

std::string InteropTest::status(const std::string& sessionID) { return info(sessionID).Status; }

bool InteropTest::waitStatus(const std::string& sessionID, std::string_view want, std::chrono::milliseconds timeout) {
  // The status is sampled about every 10 ms, so one that lasts less than that can be missed.
  return waitUntil([&] { return status(sessionID) == want; }, timeout);
}

std::vector<std::string> InteropTest::gatewayTrouble() const {
  std::vector<std::string> out;
  for (const std::string& line : log_.lines()) {
    bool trouble = false;
    for (std::string_view t : kGatewayTrouble) trouble = trouble || line.find(t) != std::string::npos;
    if (!trouble) continue;
    bool allowed = false;
    // Allowed texts match anywhere in the line, so a short prefix covers its variants; an empty
    // text would match every line and switch the check off.
    for (const std::string& a : gatewayAllowed_) allowed = allowed || line.find(a) != std::string::npos;
    if (!allowed) out.push_back(line);
  }
  return out;
}

}  // namespace interop
