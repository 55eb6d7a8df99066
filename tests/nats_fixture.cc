/*
 * Starts nats-server processes, singly or as a cluster, and talks to them through the NATS C
 * client to shape, query and read streams. A server start launches the child with its own log
 * file, waits on that log for readiness, and keeps the reported port for url() and for later
 * restarts. The admin and reader classes each own one connection and the JetStream context made
 * from it. Failed admin calls throw, while the reader's queries turn a failure into an empty
 * result, so they can be polled while a server is down.
 */
#include "nats_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "bridge/testing/nats_server.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Leaves name_ empty, which start() takes as the sign to use "nats" for the log names and
// <dir>/jetstream for the store.
NatsServer::NatsServer(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {
  start(-1);  // the server picks a free port
}

NatsServer::NatsServer(std::string binary, std::string dir, std::string name, std::vector<std::string> extraArgs)
    : binary_(std::move(binary)), dir_(std::move(dir)), name_(std::move(name)), extraArgs_(std::move(extraArgs)) {
  start(-1);
}

NatsServer::~NatsServer() = default;

std::string NatsServer::url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

// Shared by the constructors and restart(). port_ is assigned only once the server is ready, so a
// failed start leaves the earlier port in place. The new Child is constructed before the
// assignment releases the old one, so a running server must be killed before it is started again
// on the same port and store.
void NatsServer::start(int port) {
  const std::string base = name_.empty() ? "nats" : name_;
  // Readiness and port are taken from the log, so each start needs a fresh one: the first run
  // writes nats-1.log, a restart nats-2.log, and no old lines can be mistaken for the new
  // server's.
  const std::string log = fmt::format("{}/{}-{}.log", dir_, base, ++starts_);
  const std::string store = name_.empty() ? dir_ + "/jetstream" : fmt::format("{}/{}/jetstream", dir_, name_);
  child_ = std::make_unique<Child>(fixbridge::natsServerCommand(binary_, store, port, extraArgs_), baseEnv(),
                                   fmt::format("{}/{}.out", dir_, base), log);
  const std::optional<int> ready =
      fixbridge::awaitNatsServer(log, [this] { return child_->running(); }, std::chrono::seconds(30));
  if (!ready) throw std::runtime_error("nats-server did not start; its log:\n" + readFile(log));
  port_ = *ready;
}

// SIGKILL gives the server no chance to shut down in order. child_ is kept afterwards, so
// running() can still be asked before a restart.
void NatsServer::kill() {
  child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(10));
}

// Passes the port learned at the last successful start instead of -1, so URLs handed out earlier
// stay valid.
void NatsServer::restart() { start(port_); }

bool NatsServer::running() { return child_->running(); }

// Binds to port 0, which makes the kernel choose, and asks getsockname() what it chose.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("freePort: cannot bind");
  }
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// All cluster ports are picked before any server starts, because every command line carries the
// complete route list.
NatsCluster::NatsCluster(const std::string& binary, const std::string& dir) {
  std::vector<int> clusterPorts;
  for (size_t i = 0; i < kSize; ++i) clusterPorts.push_back(freePort());
  std::string routes;
  for (int p : clusterPorts) routes += fmt::format("{}nats://127.0.0.1:{}", routes.empty() ? "" : ",", p);
  for (size_t i = 0; i < kSize; ++i) {
    names_.push_back(fmt::format("n{}", i + 1));
    // The constructor returns only when this server is ready, so they come up one after another.
    // The cluster port is fixed beforehand, while the client port is still the server's own
    // choice.
    servers_.push_back(std::make_unique<NatsServer>(
        binary, dir, names_.back(),
        std::vector<std::string>{"--server_name", names_.back(), "--cluster_name", "fixtest", "--cluster",
                                 fmt::format("nats://127.0.0.1:{}", clusterPorts[i]), "--routes", routes}));
  }
}

std::string NatsCluster::urls() const {
  std::string out;
  for (const auto& s : servers_) out += (out.empty() ? "" : ",") + s->url();
  return out;
}

// names_ and servers_ are filled in step, so the result is valid for server() too: "n2" gives 1.
std::optional<size_t> NatsCluster::indexOf(const std::string& serverName) const {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == serverName) return i;
  }
  return std::nullopt;
}

StreamAdmin::StreamAdmin(const std::string& url) {
  if (natsConnection_ConnectTo(&nc_, url.c_str()) != NATS_OK ||
      natsConnection_JetStream(&js_, nc_, nullptr) != NATS_OK) {
    throw std::runtime_error("StreamAdmin: cannot connect");
  }
}

// The context was made from the connection, so it is destroyed first.
StreamAdmin::~StreamAdmin() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

void StreamAdmin::stream(const std::string& name, const std::string& subject,
                         const std::function<void(jsStreamConfig&)>& shape, bool update) {
  stream(name, std::vector<std::string>{subject}, shape, update);
}

// The configuration only borrows the name and subject pointers, so the strings and the pointer
// vector must stay alive and unchanged until the request returns.
void StreamAdmin::stream(const std::string& name, const std::vector<std::string>& subjectList,
                         const std::function<void(jsStreamConfig&)>& shape, bool update) {
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  std::vector<const char*> subjects;
  for (const std::string& s : subjectList) subjects.push_back(s.c_str());
  cfg.Name = name.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  // Runs after the defaults, name and subjects are set, so it can override them. The default
  // argument is an empty function, and calling that would throw.
  if (shape) shape(cfg);
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s =
      update ? js_UpdateStream(nullptr, js_, &cfg, nullptr, &jerr) : js_AddStream(nullptr, js_, &cfg, nullptr, &jerr);
  if (s != NATS_OK) throw std::runtime_error(fmt::format("stream {}: {} ({})", name, natsStatus_GetText(s), int(jerr)));
}

void StreamAdmin::remove(const std::string& name) {
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (const natsStatus s = js_DeleteStream(js_, name.c_str(), nullptr, &jerr); s != NATS_OK) {
    throw std::runtime_error(fmt::format("delete stream {}: {} ({})", name, natsStatus_GetText(s), int(jerr)));
  }
}

// Copies the settings, subject strings included, into a Config of its own, since the library's
// answer is freed before returning.
StreamAdmin::Config StreamAdmin::config(const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), nullptr, &jerr);
  if (s != NATS_OK || si->Config == nullptr) {
    if (si != nullptr) jsStreamInfo_Destroy(si);
    throw std::runtime_error(fmt::format("stream {}: {} ({})", name, natsStatus_GetText(s), int(jerr)));
  }
  const jsStreamConfig& c = *si->Config;
  Config out;
  for (int i = 0; i < c.SubjectsLen; ++i) out.subjects.emplace_back(c.Subjects[i]);
  out.retention = c.Retention;
  out.discard = c.Discard;
  out.maxMsgs = c.MaxMsgs;
  out.maxBytes = c.MaxBytes;
  out.maxAge = c.MaxAge;
  out.maxMsgsPerSubject = c.MaxMsgsPerSubject;
  out.duplicates = c.Duplicates;
  out.replicas = c.Replicas;
  jsStreamInfo_Destroy(si);
  return out;
}

// Accepts one URL or a comma-separated list such as NatsCluster::urls() returns. With several
// servers listed, the client can move to another when the one it uses is killed.
StreamReader::StreamReader(const std::string& url) {
  std::vector<std::string> urls;
  for (size_t start = 0;;) {
    const size_t comma = url.find(',', start);
    // A length of npos takes the rest of the string, so the last or only URL needs no comma after
    // it.
    urls.push_back(url.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  natsOptions* opts = nullptr;
  // Each step runs only if the ones before it succeeded, so s still holds the first failure when
  // it is reported at the end.
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // -1 means the client never gives up reconnecting, so a reader survives a server being killed
  // and restarted. The wait between attempts is in milliseconds.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 100);
  if (s == NATS_OK) s = natsConnection_Connect(&nc_, opts);
  natsOptions_Destroy(opts);
  if (s == NATS_OK) s = natsConnection_JetStream(&js_, nc_, nullptr);
  if (s != NATS_OK) throw std::runtime_error(fmt::format("StreamReader: {}", natsStatus_GetText(s)));
}

StreamReader::~StreamReader() {
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

std::optional<StreamReader::State> StreamReader::state(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return std::nullopt;
  State st{si->State.FirstSeq, si->State.LastSeq, si->State.Msgs};
  jsStreamInfo_Destroy(si);
  return st;
}

std::optional<std::string> StreamReader::leader(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return std::nullopt;
  std::optional<std::string> out;
  // A stream without cluster information, or one that has no leader at the moment, gives nothing.
  if (si->Cluster != nullptr && si->Cluster->Leader != nullptr && *si->Cluster->Leader != '\0') {
    out = si->Cluster->Leader;
  }
  jsStreamInfo_Destroy(si);
  return out;
}

// The last sequence is taken once, up front, so messages stored during the read are not included.
// With `from` 3 and last 5 the result has entries 3, 4 and 5, even if 4 was deleted; a `from`
// beyond the last gives an empty result.
std::vector<StoredMessage> StreamReader::read(const std::string& stream, uint64_t from) {
  std::vector<StoredMessage> out;
  const std::optional<State> st = state(stream);
  if (!st) return out;
  for (uint64_t seq = from; seq <= st->last; ++seq) {
    StoredMessage m;
    m.seq = seq;
    natsMsg* msg = nullptr;
    if (js_GetMsg(&msg, js_, stream.c_str(), seq, nullptr, nullptr) == NATS_OK) {
      m.subject = natsMsg_GetSubject(msg);
      // The explicit length keeps bodies that contain NUL bytes whole.
      m.body.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      const char* id = nullptr;
      // `id` points into the message, so it is copied before the message is destroyed.
      if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) m.msgId = id;
      natsMsg_Destroy(msg);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A stream that cannot be read counts as not there yet, so polling goes on through a restart or an
// election.
bool StreamReader::waitForCount(const std::string& stream, uint64_t n, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const std::optional<State> st = state(stream);
        return st && st->msgs >= n;
      },
      timeout);
}

// The predicate is tried before the clock is looked at, so it runs at least once even with a zero
// timeout. The time it takes itself is not cut short.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Counts a line once however often the needle occurs in it: "x x\nb\nx" with needle "x" gives 2.
// The last line needs no newline.
size_t countLines(const std::string& text, std::string_view needle) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace e2e
