/*
 * Plays the counterparty for gateway tests: FixAcceptor's thread accepts loopback connections and
 * wraps each in a FixPeer, whose own thread frames the incoming bytes, queues the messages and can
 * answer the logon. Tests take peers with waitForPeer, messages with receive, and send their own.
 * In both classes a mutex guards the shared state and a condition variable announces changes to
 * it. The helpers at the end build a gateway with short timings and point it at the acceptor,
 * which SessionHarness ties together.
 */
#include "fix/testing/fix_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"

namespace fix::testing {
namespace {

// A listening socket on 127.0.0.1 and a free port.
int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// ---- FixPeer ----------------------------------------------------------------

FixPeer::FixPeer(std::shared_ptr<TcpStream> stream, AcceptorOptions options, int64_t firstSeqNum)
    : stream_(std::move(stream)), options_(std::move(options)), nextSeq_(firstSeqNum) {
  reader_ = std::thread([this] { readLoop(); });
}

FixPeer::~FixPeer() {
  // Closing first ends a blocked read and wakes a paused reader; without it the join could wait
  // for ever.
  close();
  if (reader_.joinable()) reader_.join();
}

void FixPeer::readLoop() {
  // The gateway's own framing rule; no bound on what a test may send.
  Framer framer(std::numeric_limits<size_t>::max());
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      changed_.wait(lock, [&] { return !paused_ || stopping_; });
      if (stopping_) break;
    }
    // A short deadline, so that a pause takes effect promptly.
    stream_->setReadDeadline(deadlineIn(milliseconds(50)));
    Result<size_t> n = stream_->read(framer.prepare(8192));
    if (!n) {
      // A timeout is only the 50 ms tick that goes back to the pause check; the end of the stream
      // or any other error leaves the loop.
      if (n.error().isTimeout()) continue;
      break;
    }
    framer.commit(*n);
    // One read can complete several messages, and they all get this same time.
    const auto readAt = std::chrono::steady_clock::now();
    std::vector<std::string> complete;
    while (std::optional<std::string_view> msg = framer.next()) complete.emplace_back(*msg);

    for (const std::string& msg : complete) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // receive() uses up pending_, while history_ and arrivals_ keep everything and grow
        // together, so entry i of one belongs to entry i of the other.
        pending_.push_back(msg);
        history_.push_back(msg);
        arrivals_.push_back(readAt);
      }
      changed_.notify_all();
      // Only the first logon of a connection is answered, and it is queued before that, so a test
      // may receive it before the answer goes out. mu_ is not held here, as build() and other peer
      // methods lock it themselves.
      if (options_.autoLogon && !logonAnswered_ && extractTag(msg, "35") == "A") {
        logonAnswered_ = true;
        if (options_.onLogon) {
          options_.onLogon(*this, msg);
        } else {
          sendRaw(logonAnswer(options_.logonAnswerFields));
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<std::string> FixPeer::receive(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait looks only at pending_, so on a closed connection with nothing queued it lasts the
  // full timeout.
  if (!changed_.wait_for(lock, timeout, [&] { return !pending_.empty(); })) return std::nullopt;
  std::string msg = std::move(pending_.front());
  pending_.pop_front();
  return msg;
}

// Messages of other types are taken off the queue and dropped on the way, though history() keeps
// them: with types 0, 1 and 8 queued, asking for 8 leaves the queue empty. The deadline is fixed
// at the start, so skipped messages do not extend it.
std::optional<std::string> FixPeer::receiveType(std::string_view msgType, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!pending_.empty()) {
      std::string msg = std::move(pending_.front());
      pending_.pop_front();
      if (extractTag(msg, "35") == msgType) return msg;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && pending_.empty()) return std::nullopt;
  }
}

std::vector<std::string> FixPeer::history() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

std::vector<std::chrono::steady_clock::time_point> FixPeer::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

bool FixPeer::waitClosed(milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

// Uses the given number and leaves nextSeq_ alone, so a test can make gaps and repeats.
std::string FixPeer::buildWithSeq(std::string_view msgType, int64_t seqNum, std::string_view fields) const {
  std::string body;
  appendStandardHeader(body, msgType, options_.senderCompID, options_.targetCompID, seqNum,
                       formatSendingTime(std::chrono::system_clock::now()));
  body.append(fields);
  return buildMessage(options_.beginString, body);
}

std::string FixPeer::build(std::string_view msgType, std::string_view fields) {
  int64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The number is spent when the message is built, sent or not: with nextSeq_ at 5 this message
    // gets 5 and the next one 6, so a message that is never sent leaves a gap.
    seq = nextSeq_++;
  }
  return buildWithSeq(msgType, seq, fields);
}

std::string FixPeer::logonAnswer(std::string_view extraFields) {
  // \001 is the SOH field separator. An octal escape ends after three digits, so "\001108" is SOH
  // followed by 108. extraFields is appended as it stands and must bring its own separators.
  return build("A", fmt::format("98=0\001108=30\001{}", extraFields));
}

bool FixPeer::send(std::string_view msgType, std::string_view fields) { return sendRaw(build(msgType, fields)); }

bool FixPeer::sendRaw(std::string_view bytes) {
  // Bounds the write to 2 s, so that a gateway that does not read makes this return false instead
  // of hanging the test.
  stream_->setWriteDeadline(deadlineIn(milliseconds(2000)));
  return stream_->write(bytes).ok();
}

int64_t FixPeer::nextSeqNum() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nextSeq_;
}

void FixPeer::setNextSeqNum(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  nextSeq_ = n;
}

void FixPeer::stopReading() {
  std::lock_guard<std::mutex> lock(mu_);
  // The reader looks at the flag only between reads, so a read already under way may still deliver
  // messages after this returns.
  paused_ = true;
}

void FixPeer::resumeReading() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
  }
  changed_.notify_all();
}

void FixPeer::close() {
  stream_->close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

// ---- FixAcceptor ------------------------------------------------------------

FixAcceptor::FixAcceptor(AcceptorOptions options) : options_(std::move(options)) {
  listenFd_ = listenLoopback(16, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FixAcceptor::~FixAcceptor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before listenFd_ is closed, because the thread still polls that descriptor.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  std::vector<std::shared_ptr<FixPeer>> peers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    peers.swap(all_);
    fresh_.clear();
  }
  for (auto& p : peers) p->close();
  // Each peer's thread is joined when its last owner lets go.
}

void FixAcceptor::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    // Waits at most 20 ms, so stopping_ is noticed soon even when nobody connects; a plain accept
    // would block.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::shared_ptr<FixPeer> previous;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!all_.empty()) previous = all_.back();
    }
    // Without a fixed firstSeqNum the numbering goes on across reconnects: if the last peer would
    // have used 8 next, the new one starts at 8, and the first peer of all starts at 1.
    const int64_t first = options_.firstSeqNum.value_or(previous ? previous->nextSeqNum() : 1);
    auto peer = std::make_shared<FixPeer>(TcpStream::adopt(fd), options_, first);
    {
      std::lock_guard<std::mutex> lock(mu_);
      all_.push_back(peer);
      fresh_.push_back(peer);
    }
    changed_.notify_all();
  }
}

std::shared_ptr<FixPeer> FixAcceptor::waitForPeer(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return !fresh_.empty(); })) return nullptr;
  std::shared_ptr<FixPeer> p = std::move(fresh_.front());
  fresh_.pop_front();
  return p;
}

size_t FixAcceptor::accepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return all_.size();
}

// ---- SilentListener ---------------------------------------------------------

SilentListener::SilentListener() {
  // Backlog 0 admits one pending connection; the filler takes it, so the
  // kernel drops every later SYN and a dial waits out its time-out.
  listenFd_ = listenLoopback(0, port_);
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect filler");
  }
}

SilentListener::~SilentListener() {
  ::close(fillerFd_);
  ::close(listenFd_);
}

// ---- TempDir ----------------------------------------------------------------

// ---- Gateway helpers --------------------------------------------------------

Timings fastTimings() {
  Timings t;
  t.connectTimeout = milliseconds(1000);
  t.tlsHandshakeTimeout = milliseconds(1000);
  t.socks5Timeout = milliseconds(1000);
  t.httpProxyTimeout = milliseconds(1000);
  t.logonReadTimeout = milliseconds(1000);
  t.writeTimeout = milliseconds(500);
  t.logoutWriteTimeout = milliseconds(300);
  t.readDeadline = milliseconds(300);
  t.heartbeatInterval = milliseconds(200);
  t.livenessMargin = milliseconds(40);
  return t;
}

SessionConfig sessionFor(const FixAcceptor& acceptor, std::string id) {
  SessionConfig c;
  c.ID = std::move(id);
  c.Name = "YOFX Market Data Feed";
  c.Host = "127.0.0.1";
  c.Port = acceptor.port();
  // The two IDs are swapped: what the acceptor calls its target is the session's sender.
  c.SenderCompID = acceptor.options().targetCompID;
  c.TargetCompID = acceptor.options().senderCompID;
  c.Username = "YOFX2";
  c.Password = "test-only-pw";
  c.BeginString = acceptor.options().beginString;
  return c;
}

std::unique_ptr<GatewayEngine> makeGateway(const std::string& storeDir, std::vector<SessionConfig> sessions,
                                           const Timings& timings,
                                           std::function<void(TestPoint, const Connection&)> testHook,
                                           std::optional<Supervision> supervision, bool acknowledgedDelivery,
                                           SequenceStoreOptions sequenceStore) {
  EngineOptions options;
  options.timings = timings;
  options.testHook = std::move(testHook);
  options.supervision = std::move(supervision);
  options.acknowledgedDelivery = acknowledgedDelivery;
  options.sequenceStore = std::move(sequenceStore);
  return std::make_unique<GatewayEngine>(storeDir, std::move(sessions), options);
}

bool waitUntil(const std::function<bool()>& pred, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so the condition is checked at least once even with a zero timeout.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

SessionHarness::SessionHarness(HarnessOptions options) : acceptor(std::move(options.acceptor)) {
  SessionConfig cfg = sessionFor(acceptor);
  if (options.configure) options.configure(cfg);
  // Copied after configure, which may change the ID, and before cfg is moved away.
  const std::string id = cfg.ID;
  gw = makeGateway(dir.path(), {std::move(cfg)}, options.timings, std::move(options.testHook),
                   std::move(options.supervision), options.acknowledgedDelivery, std::move(options.sequenceStore));
  session = gw->findSession(id);
}

SessionHarness::~SessionHarness() {
  // Runs before any member is destroyed, so the gateway shuts down while the acceptor and the
  // store directory still exist.
  if (gw) gw->Shutdown();
}

// Each failure is recorded without stopping the test, so the caller has to check for nullptr.
// Something must answer the logon, such as the acceptor's autoLogon, or the status wait runs out.
std::shared_ptr<FixPeer> SessionHarness::logIn() {
  if (Error err = gw->Connect(session->ID); !err.ok()) {
    ADD_FAILURE() << "Connect: " << err.message();
    return nullptr;
  }
  std::shared_ptr<FixPeer> peer = acceptor.waitForPeer();
  if (!peer) {
    ADD_FAILURE() << "the gateway did not connect";
    return nullptr;
  }
  if (!waitForStatus(kStatusLoggedIn)) {
    ADD_FAILURE() << "the session did not log in; status " << status();
    return nullptr;
  }
  return peer;
}

std::string SessionHarness::status() {
  ReaderMutexLock lock(&gw->mu);
  return session->Status;
}

bool SessionHarness::waitForStatus(std::string_view want, milliseconds timeout) {
  // Polls about every 2 ms, so a status held more briefly can be missed.
  return waitUntil([&] { return status() == want; }, timeout);
}

SessionInfo SessionHarness::info() { return gw->GetDetailedStatus()[session->ID]; }

StreamPtr SessionHarness::conn() {
  ReaderMutexLock lock(&gw->mu);
  return session->conn;
}

}  // namespace fix::testing
