// Harness of the interop tests: a QuickFIX LP (qf_lp.h) and our gateway in
// one test, and the checks every scenario ends with.
//
// InteropTest is a gtest fixture that owns a scratch directory, the LP, the
// gateway under test (built directly with GatewayEngine's constructor, shortened
// Timings, a store directory in the scratch directory) and a capture of the
// gateway's log. Its TearDown() checks both sides:
//  * the LP's complaints() (session-level Reject or BusinessMessageReject sent
//    by the LP, a Logout the LP sent on its own, sequence trouble, a
//    disconnect nobody asked for), minus the texts a test allowed with
//    allowPeer();
//  * the gateway's log: no validation error, sequence error, gap, warning,
//    failed Logon or heartbeat, Reject or BusinessMessageReject from the LP,
//    minus the texts allowed with allowGateway(). (A read error is normal:
//    Disconnect() closes the stream under the reader's pending read.)
// On failure (or with INTEROP_TRANSCRIPT=1 in the environment) it prints the
// LP's transcript and the gateway's log.
//
// Threads: everything runs on the test's thread; the LP and the gateway run
// their own threads behind their interfaces.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fix/session/engine.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/proxy_fixtures.h"
#include "qf_lp.h"

namespace interop {

using namespace std::chrono_literals;

// The LP's and the gateway's CompIDs of the sessions the tests use.
inline constexpr const char* kLpCompID = "QFLP";
inline constexpr const char* kMdGatewayCompID = "GWMD";
inline constexpr const char* kTradeGatewayCompID = "GWTRD";
inline constexpr const char* kMdSessionID = "MD";
inline constexpr const char* kTradeSessionID = "TRD";

// Timings for tests: production periods, but short waits so that failures
// show quickly and the reader notices a closed stream at once.
fix::Timings testTimings();

class InteropTest : public ::testing::Test {
 protected:
  InteropTest();
  ~InteropTest() override;
  void TearDown() override;

  const std::string& dir() const { return scratch_.path(); }
  std::string storeDir() const { return dir() + "/gwstore"; }

  // The LP's options for the two standard sessions (password "lp-secret" on
  // the market-data session), with its store under the scratch directory.
  LpOptions lpOptions() const;
  // Starts an LP (fails the test when it cannot start). One that runs
  // already is stopped and replaced; its complaints still count.
  QfLp& startLp(const LpOptions& options);
  QfLp& startLp() { return startLp(lpOptions()); }
  QfLp& lp() { return *lp_; }

  // A session of the gateway aimed at the LP, directly on plain TCP.
  fix::SessionConfig mdSession() const;
  fix::SessionConfig tradeSession() const;
  // Builds the gateway with these sessions (replacing an earlier one, which
  // is shut down first).
  fix::GatewayEngine& startGateway(std::vector<fix::SessionConfig> sessions, fix::Timings timings = testTimings());
  fix::GatewayEngine& gw() { return *gw_; }
  void stopGateway();

  // Connects and waits until both the gateway and the LP see the session
  // logged in.
  void logOn(const std::string& sessionID, const std::string& gatewayCompID);
  // Disconnect() from the gateway; waits until the LP has seen the Logout.
  void logOff(const std::string& sessionID, const std::string& gatewayCompID);

  std::string status(const std::string& sessionID);
  bool waitStatus(const std::string& sessionID, std::string_view want, std::chrono::milliseconds timeout = 10s);
  fix::SessionInfo info(const std::string& sessionID);

  // Texts (substrings) that TearDown() accepts in the LP's complaints and in
  // the gateway's log, for trouble a test provokes on purpose.
  void allowPeer(const std::string& text) { peerAllowed_.push_back(text); }
  void allowGateway(const std::string& text) { gatewayAllowed_.push_back(text); }

  // The problem lines of the gateway's log (see the file comment).
  std::vector<std::string> gatewayTrouble() const;
  const fix::testing::LogCapture& log() const { return log_; }

 private:
  fix::testing::ScratchDir scratch_;
  fix::testing::LogCapture log_;
  std::unique_ptr<QfLp> lp_;
  std::unique_ptr<fix::GatewayEngine> gw_;
  std::vector<std::string> retiredComplaints_;  // of LPs replaced by startLp()
  std::string retiredTranscripts_;
  std::vector<std::string> peerAllowed_;
  std::vector<std::string> gatewayAllowed_;
};

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl program in `dir`. RSA: QuickFIX 1.15's SSL
// acceptor takes only RSA or DSA certificates. Empty `error` on success.
struct RsaPki {
  std::string caFile;    // the CA certificate (PEM)
  std::string certFile;  // the server certificate (PEM)
  std::string keyFile;   // its private key (PEM)
  std::string error;
};
RsaPki makeRsaPki(const std::string& dir);

// Polls `cond` until it holds; false after `timeout`.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

// Waits up to `timeout` for one record of `queue`.
template <typename T>
std::optional<T> nextRecord(fix::EventQueue<T>& queue, std::chrono::milliseconds timeout = 5s) {
  return queue.popFor(timeout);
}

}  // namespace interop
