// fix_bridge: the gateway as a service. Builds the gateway from the
// environment, connects the sessions named in FIX_BRIDGE_SESSIONS, subscribes
// their symbols after every Logon, and publishes every record of the
// gateway's queues and the status snapshot as JSON into a JetStream stream
// (bridge.h, jetstream_publisher.h; settings in bridge_config.h).
//
// Log lines go through the gateway's logger on standard error, the bridge's
// own beginning with "[BRIDGE] ". No command-line arguments.
//
// SIGTERM or SIGINT: Logout on every bridged session, the gateway's tasks
// ended, the records left in the queues published, the outstanding
// acknowledgements awaited (at most FIX_BRIDGE_STOP_TIMEOUT_MS); then exit
// status 0, or 1 when messages were left unacknowledged. Status 1 also for a
// stream that cannot be used, 2 for unusable settings.
//
// Threads: the main thread waits for the stop signals (blocked in every
// thread, read from a signalfd) and watches the sessions; the bridge's pump
// thread publishes; the gateway's and the NATS client's threads do their own
// work.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <nats/nats.h>

#include "bridge.h"
#include "bridge_config.h"
#include "fix/gateway.h"
#include "fix/logger.h"
#include "jetstream_publisher.h"
#include "monitor.h"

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
  std::unique_ptr<fix::FIXGateway> gw = fix::NewFIXGateway();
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
  fix::logf("[BRIDGE] Starting: sessions {}; NATS {}; stream {}, subjects {}.>", names,
            fixbridge::redactURL(config->natsURL), config->stream, config->subjectPrefix);

  const std::unique_ptr<fixbridge::Monitor> monitor = fixbridge::startMonitor(*gw, *config, *httpAddress);

  int stopSignal = 0;
  fixbridge::PublisherOptions po;
  po.url = config->natsURL;
  po.stream = config->stream;
  po.subjectPrefix = config->subjectPrefix;
  po.fileStorage = config->fileStorage;
  po.maxAgeSeconds = config->maxAgeSeconds;
  po.maxBytes = config->maxBytes;
  po.duplicateWindowSeconds = config->duplicateWindowSeconds;
  po.maxPending = config->maxPending;
  po.ackTimeout = config->ackTimeout;
  auto opened = fixbridge::JetStreamPublisher::Open(po, [&] {
    if (stopSignal == 0) stopSignal = readStopSignal(sigFd, 0);
    return stopSignal != 0;
  });
  if (!opened) {
    fix::logf("[BRIDGE] Cannot use NATS: {}", opened.error());
    return 1;
  }
  if (!*opened) {
    fix::logf("[BRIDGE] Stopped ({}) before NATS was reached", signalName(stopSignal));
    return 0;
  }

  fixbridge::Bridge bridge(*gw, *config, std::move(*opened));
  const fixbridge::Monitor::BridgeScope monitored(monitor.get(), bridge);
  bridge.start();
  bridge.watchSessions();
  for (const fixbridge::SessionPlan& plan : config->sessions) {
    if (fix::Error e = gw->Connect(plan.id); !e.ok()) fix::logf("[BRIDGE] Cannot connect {}: {}", plan.id, e);
  }
  while (stopSignal == 0) {
    stopSignal = readStopSignal(sigFd, static_cast<int>(fixbridge::Bridge::kWatchEvery.count()));
    bridge.watchSessions();
  }

  fix::logf("[BRIDGE] Stopping ({})", signalName(stopSignal));
  for (const fixbridge::SessionPlan& plan : config->sessions) gw->Disconnect(plan.id).IgnoreError();
  bridge.drainAll();
  gw->Shutdown();
  bridge.watchSessions();
  const fixbridge::BridgeCounts c = bridge.finish(fixbridge::Bridge::Clock::now() + config->stopTimeout);
  fix::logf(
      "[BRIDGE] Stopped: {} records and {} status snapshots published, {} acknowledged ({} duplicates), "
      "{} resent in {} recoveries, {} too large, {} unacknowledged",
      c.records, c.statuses, c.publisher.acknowledged, c.publisher.duplicates, c.publisher.resent,
      c.publisher.recoveries, c.publisher.dropped, c.unacknowledged);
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
