#include "fix/session/engine.h"

#include <filesystem>

#include "fix/logger.h"

namespace fix {

LPSession::LPSession(SessionConfig cfg, std::string dir)
    : SessionConfig(std::move(cfg)),
      storeDir(std::move(dir)),
      msgStore((std::filesystem::path(storeDir) / (ID + ".msgs")).string()),
      seqNumFile((std::filesystem::path(storeDir) / (ID + ".seqnums")).string()) {}

GatewayEngine::GatewayEngine(std::string storeDir, std::vector<SessionConfig> configs, EngineOptions options)
    : options_(std::move(options)),
      supervision_(options_.supervision.value_or(Supervision{})),
      acknowledgedDelivery_(options_.acknowledgedDelivery),
      storeDir_(std::move(storeDir)) {
  std::vector<std::shared_ptr<LPSession>> built;
  for (SessionConfig& cfg : configs) {
    auto session = std::make_shared<LPSession>(std::move(cfg), storeDir_);
    // The application's store, opened without a lock held (it may reach a
    // remote service). Its inbound number is the one the file holds.
    const SequenceStoreOptions& stores = options_.sequenceStore;
    if (std::unique_ptr<SequenceStore> store = stores.open ? stores.open(session->ID) : nullptr) {
      LPSession* const s = session.get();
      session->keeper = std::make_unique<SequenceKeeper>(
          std::move(store), stores.reservationBlock, options_.timings.storeSaveInterval,
          acknowledgedDelivery_ ? s->commits.committedNumber() : s->InSeqNum, s->counters,
          [this, s](const Error& cause) { fenceSession(*s, cause); });
    }
    built.push_back(std::move(session));
  }
  WriterMutexLock lock(&mu);
  for (std::shared_ptr<LPSession>& session : built) {
    sessionOrder_.push_back(session->ID);
    std::string id = session->ID;
    sessions.emplace(std::move(id), std::move(session));
  }
}

GatewayEngine::~GatewayEngine() {
  Shutdown();
  // The store threads outlive Shutdown (acknowledgements after it still
  // reach the stores); each writes what is due and ends here, before the
  // sessions they call back into go.
  for (const std::string& id : sessionOrder_) {
    if (const std::shared_ptr<LPSession> session = findSession(id); session && session->keeper) {
      session->keeper->stop();
    }
  }
}

void GatewayEngine::Shutdown() {
  // Ask every task to stop first: this cancels every attempt, so a dial, a
  // proxy dialogue or a TLS handshake ends at once, and a connect task
  // finishing its dial after the pass below sees the request and closes its
  // own stream.
  tasks_.stopAndJoinBegin();
  {
    // Closing wakes readers and writers blocked on the streams at once. No
    // Logout: the counterparty sees the connection end.
    WriterMutexLock lock(&mu);
    for (auto& [id, session] : sessions) {
      if (session->conn) session->conn->close();
    }
  }
  tasks_.stopAndJoin();
  flushLog();  // every line of the ended tasks is written when Shutdown returns
  // Every task has ended: leave the sessions as a snapshot should show them.
  WriterMutexLock lock(&mu);
  for (auto& [id, session] : sessions) {
    if (session->conn) session->conn->close();
    session->conn.reset();
    session->Status = std::string(kStatusDisconnected);
  }
  mdSubscriptions.clear();
}

ConnectionPtr GatewayEngine::beginAttempt(const std::shared_ptr<LPSession>& session) {
  if (const ConnectionPtr previous = session->attempt.lock()) {
    previous->markSuperseded();
    previous->cancel();
  }
  auto attempt = std::make_shared<Connection>(*session, ++session->attempts, tasks_.token());
  session->attempt = attempt;
  return attempt;
}

bool GatewayEngine::isCurrent(const Connection& attempt) const {
  return attempt.session().attempts == attempt.number();
}

bool GatewayEngine::ownsStream(const Connection& attempt) const {
  return isCurrent(attempt) && attempt.stream() != nullptr && attempt.session().conn == attempt.stream();
}

ConnectionPtr GatewayEngine::currentAttempt(const LPSession& session) {
  ReaderMutexLock lock(&mu);
  return session.attempt.lock();
}

Error GatewayEngine::Acknowledge(std::string_view sessionID, int64_t msgSeqNum) {
  const std::shared_ptr<LPSession> session = findSession(sessionID);
  if (!session) return Error::Format("session not found: {}", sessionID);
  if (!acknowledgedDelivery_) return Error();
  // The thread whose acknowledgement moved the committed number saves it,
  // unless a save is already running (which then saves again).
  if (session->commits.acknowledge(msgSeqNum)) saveCommitted(*session);
  return Error();
}

std::shared_ptr<LPSession> GatewayEngine::findSession(std::string_view sessionID) {
  ReaderMutexLock lock(&mu);
  auto it = sessions.find(std::string(sessionID));
  return it == sessions.end() ? nullptr : it->second;
}

}  // namespace fix
