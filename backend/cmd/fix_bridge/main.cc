// fix_bridge: the gateway as a service. Builds the gateway from the
// environment, connects the sessions named in FIX_BRIDGE_SESSIONS, subscribes
// their symbols after every Logon, and publishes every record of the
// gateway's queues and the status snapshot as JSON into two JetStream
// streams, one for the records that must not be lost and one for the quotes
// (bridge/pump/bridge.h, bridge/publish/publisher.h; settings in
// bridge/config/config.h).
//
// Log lines go through the gateway's logger on standard error, the bridge's
// own beginning with "[BRIDGE] ". No command-line arguments. The operator
// endpoints (/metrics, /status, /healthz, the status page;
// bridge/monitor/monitor.h) are served on FIX_BRIDGE_HTTP_ADDR from before
// NATS is reached until the end; an address other than loopback without a
// token (bridge/config/http_settings.h) is refused with status 2. The
// gateway's liveness supervision is on unless FIX_BRIDGE_LIVENESS=false.
//
// The gateway always runs with acknowledged delivery (gateway.h): a record
// that must not be lost is acknowledged to it only once JetStream has it, so
// a kill at any moment loses none (the LP sends it again after the restart)
// and, through the records' message IDs, stores none twice.
//
// SIGTERM or SIGINT: Logout on every bridged session, the records the
// sessions' readers still hand over taken, the gateway's tasks ended, the
// records left in the queues published, the outstanding acknowledgements
// awaited (at most FIX_BRIDGE_STOP_TIMEOUT_MS); then exit status 0, or 1 when
// messages were left unacknowledged (the log names the durable ones: the LP
// sends them again after the restart). Status 1 also for a stream that
// cannot be used, 2 for unusable settings (also FIX_RESET_SEQ=true, those the server refuses, a
// stream that could remove records before they are read, or one taking the
// subjects of both streams).
//
// Threads: the main thread waits for the stop signals (blocked in every
// thread, read from a signalfd) and watches the sessions; the bridge's pump
// thread publishes; the monitor's HTTP workers and sampler read the
// gateway's counters and the bridge's figures; the gateway's and the NATS
// client's threads do their own work.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nats/nats.h>

#include "bridge/config/config.h"
#include "bridge/config/http_settings.h"
#include "bridge/monitor/monitor.h"
#include "bridge/publish/publisher.h"
#include "bridge/pump/bridge.h"
#include "fix/gateway.h"
#include "fix/logger.h"

namespace {

// The stop signal taken from `fd`, 0 when none arrived within `timeoutMs`.
int readStopSignal(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return 0;
  signalfd_siginfo info{};
  if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

// Quiet time after which a stopping session's reader is taken to have handed
// over everything it had read.
constexpr std::chrono::milliseconds kReadersQuiet{200};

// "YOFX2 MsgSeqNum 120-135 (16 records), YOFX1 MsgSeqNum 7 (1 record)".
std::string describeLeft(const std::vector<fixbridge::Delivery>& left) {
  std::map<std::string, std::pair<int64_t, int64_t>> span;
  std::map<std::string, size_t> count;
  for (const fixbridge::Delivery& d : left) {
    auto [it, fresh] = span.try_emplace(d.sessionID, d.msgSeqNum, d.msgSeqNum);
    if (!fresh) {
      it->second.first = std::min(it->second.first, d.msgSeqNum);
      it->second.second = std::max(it->second.second, d.msgSeqNum);
    }
    ++count[d.sessionID];
  }
  std::string out;
  for (const auto& [id, s] : span) {
    const std::string range =
        s.first == s.second ? fmt::format("{}", s.first) : fmt::format("{}-{}", s.first, s.second);
    out += fmt::format("{}{} MsgSeqNum {} ({} record{})", out.empty() ? "" : ", ", id, range, count[id],
                       count[id] == 1 ? "" : "s");
  }
  return out;
}

int run() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    fix::logf("[BRIDGE] signalfd: {}", std::strerror(errno));
    return 1;
  }

  fix::Result<fixbridge::BridgeConfig> config = fixbridge::bridgeConfigFrom(fixbridge::processEnv);
  if (!config) {
    fix::logf("[BRIDGE] Configuration: {}", config.error());
    return 2;
  }
  fix::Result<std::optional<fixbridge::ListenAddress>> httpAddress =
      fixbridge::httpAddressFrom(std::getenv("FIX_BRIDGE_HTTP_ADDR"));
  if (!httpAddress) {
    fix::logf("[BRIDGE] Configuration: {}", httpAddress.error());
    return 2;
  }
  fix::Result<fixbridge::HttpSettings> http = fixbridge::httpSettingsFrom(fixbridge::processEnv);
  if (!http) {
    fix::logf("[BRIDGE] Configuration: {}", http.error());
    return 2;
  }
  if (*httpAddress) {
    if (fix::Error e = fixbridge::checkHttpExposure(**httpAddress, *http); !e.ok()) {
      fix::logf("[BRIDGE] Configuration: {}", e);
      return 2;
    }
  }
  // Acknowledged delivery is the bridge's way of working, set in code.
  std::atomic<fixbridge::Bridge*> logonTarget{nullptr};
  fix::GatewayOptions gatewayOptions;
  gatewayOptions.acknowledgedDelivery = true;
  // A silent LP is found out: liveness supervision is on unless
  // FIX_BRIDGE_LIVENESS=false; reconnecting stays as FIX_RECONNECT says.
  fix::Supervision supervision = fix::supervisionFromEnvironment();
  supervision.liveness = config->liveness;
  gatewayOptions.supervision = supervision;
  gatewayOptions.onLogon = [&logonTarget](const std::string& sessionID) {
    if (fixbridge::Bridge* b = logonTarget.load(std::memory_order_acquire)) b->onLogon(sessionID);
  };
  std::unique_ptr<fix::FIXGateway> gw = fix::NewFIXGateway(gatewayOptions);
  const auto known = gw->GetDetailedStatus();
  std::string names;
  for (const fixbridge::SessionPlan& plan : config->sessions) {
    if (!known.contains(plan.id)) {
      fix::logf("[BRIDGE] Configuration: FIX_BRIDGE_SESSIONS: no session {} in the gateway", plan.id);
      return 2;
    }
    std::string symbols;
    for (const std::string& s : plan.symbols) symbols += (symbols.empty() ? "" : ",") + s;
    names += fmt::format("{}{} [{}]", names.empty() ? "" : ", ", plan.id, symbols);
  }
  fix::logf(
      "[BRIDGE] Starting: sessions {}; NATS {}; streams {} (records that must not be lost) and {} (quotes), "
      "subjects {}.*",
      names, fixbridge::redactURL(config->natsURL), config->durable.name, config->quotes.name, config->subjectPrefix);

  const std::unique_ptr<fixbridge::Monitor> monitor =
      fixbridge::startMonitor(*gw, *config, *http, gatewayOptions.timings, *httpAddress);

  int stopSignal = 0;
  const auto stopRequested = [&] {
    if (stopSignal == 0) stopSignal = readStopSignal(sigFd, 0);
    return stopSignal != 0;
  };
  const fixbridge::PublisherOptions durableOptions = fixbridge::durableStreamOptions(*config);
  const fixbridge::PublisherOptions quoteOptions = fixbridge::quoteStreamOptions(*config);
  auto connection = std::make_shared<fixbridge::NatsConnection>();
  if (fix::Error e = connection->connect(durableOptions, stopRequested); !e.ok()) {
    fix::logf("[BRIDGE] Cannot use NATS: {}", e);
    return 1;
  }
  if (!connection->connected()) {
    fix::logf("[BRIDGE] Stopped ({}) before NATS was reached", signalName(stopSignal));
    return 0;
  }
  // The durable stream first: when it cannot be used, nothing is made.
  std::unique_ptr<fixbridge::JetStreamPublisher> publishers[2];
  for (const auto& [options, to] :
       {std::pair{&durableOptions, &publishers[0]}, std::pair{&quoteOptions, &publishers[1]}}) {
    fixbridge::OpenFailure failure = fixbridge::OpenFailure::kUnusable;
    auto opened = fixbridge::JetStreamPublisher::Open(connection, *options, stopRequested, &failure);
    if (!opened) {
      if (failure == fixbridge::OpenFailure::kSettings) {
        fix::logf("[BRIDGE] Configuration: {}", opened.error());
        return 2;
      }
      fix::logf("[BRIDGE] Cannot use NATS: {}", opened.error());
      return 1;
    }
    if (!*opened) {
      fix::logf("[BRIDGE] Stopped ({}) before NATS was reached", signalName(stopSignal));
      return 0;
    }
    *to = std::move(*opened);
  }

  fixbridge::Bridge bridge(*gw, *config, std::move(publishers[0]), std::move(publishers[1]));
  if (fix::Error e = bridge.loadStored(); !e.ok()) {
    fix::logf("[BRIDGE] Cannot read what stream {} holds: {}", config->durable.name, e);
    return 1;
  }
  logonTarget.store(&bridge, std::memory_order_release);
  bridge.start();
  const fixbridge::Monitor::BridgeScope monitored(monitor.get(), bridge);
  bridge.watchSessions();
  for (const fixbridge::SessionPlan& plan : config->sessions) {
    if (fix::Error e = gw->Connect(plan.id); !e.ok()) fix::logf("[BRIDGE] Cannot connect {}: {}", plan.id, e);
  }
  while (stopSignal == 0) {
    stopSignal = readStopSignal(sigFd, static_cast<int>(fixbridge::Bridge::kWatchEvery.count()));
    bridge.watchSessions();
  }

  fix::logf("[BRIDGE] Stopping ({})", signalName(stopSignal));
  const auto deadline = fixbridge::Bridge::Clock::now() + config->stopTimeout;
  for (const fixbridge::SessionPlan& plan : config->sessions) gw->Disconnect(plan.id).IgnoreError();
  // A reader may still hand over what it read before the Logout, or wait on
  // a full execution-report queue: take everything until the queues stay
  // empty, and only then end the gateway's tasks.
  bridge.drainAll();
  if (!bridge.waitQueuesQuiet(kReadersQuiet, deadline)) {
    fix::logLine("[BRIDGE] The sessions were still handing over records at the stop deadline");
  }
  gw->Shutdown();
  logonTarget.store(nullptr, std::memory_order_release);
  bridge.watchSessions();
  const fixbridge::BridgeCounts c = bridge.finish(deadline);
  fix::logf(
      "[BRIDGE] Stopped: {} records and {} status snapshots published, {} acknowledged ({} duplicates), "
      "{} resent in {} recoveries, {} refused, {} dropped, {} unacknowledged; {} durable records acknowledged to "
      "the gateway ({} found already stored, {} already committed), the longest {} ms after arrival; {} resent "
      "quotes and rejects not published",
      c.records, c.statuses, c.publisher.acknowledged, c.publisher.duplicates, c.publisher.resent,
      c.publisher.recoveries, c.publisher.refusals, c.publisher.dropped, c.unacknowledged, c.acknowledged,
      c.alreadyStored, c.alreadyCommitted, c.worstAck.count() / 1000.0, c.resentSkipped);
  if (!c.leftDurable.empty()) {
    fix::logf("[BRIDGE] Not stored, so not acknowledged: {}; the LP sends them again after the restart",
              describeLeft(c.leftDurable));
  }
  ::close(sigFd);
  return c.unacknowledged == 0 ? 0 : 1;
}

}  // namespace

int main() {
  const int status = run();
  // Every NATS object is gone by now: let the client library's threads end.
  (void)nats_CloseAndWait(2'000);
  return status;
}
