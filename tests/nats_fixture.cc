#include "nats_fixture.h"

#include <signal.h>

#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace e2e {

using Clock = std::chrono::steady_clock;

NatsServer::NatsServer(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {
  start(-1);  // the server picks a free port
}

NatsServer::~NatsServer() = default;

std::string NatsServer::url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

void NatsServer::start(int port) {
  const std::string log = fmt::format("{}/nats-{}.log", dir_, ++starts_);
  const std::vector<std::string> argv = {binary_, "-js",       "-sd", dir_ + "/jetstream",
                                         "-a",    "127.0.0.1", "-p",  std::to_string(port)};
  child_ = std::make_unique<Child>(argv, baseEnv(), dir_ + "/nats.out", log);
  static const std::regex listening(R"(Listening for client connections on 127\.0\.0\.1:(\d+))");
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && child_->running()) {
    const std::string text = readFile(log);
    std::smatch m;
    if (text.find("Server is ready") != std::string::npos && std::regex_search(text, m, listening)) {
      port_ = std::stoi(m[1].str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("nats-server did not start; its log:\n" + readFile(log));
}

void NatsServer::kill() {
  child_->signal(SIGKILL);
  child_->wait(std::chrono::seconds(10));
}

void NatsServer::restart() { start(port_); }

bool NatsServer::running() { return child_->running(); }

StreamReader::StreamReader(const std::string& url) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url.c_str());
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
      m.body.assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
      const char* id = nullptr;
      if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) m.msgId = id;
      natsMsg_Destroy(msg);
    }
    out.push_back(std::move(m));
  }
  return out;
}

bool StreamReader::waitForCount(const std::string& stream, uint64_t n, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        const std::optional<State> st = state(stream);
        return st && st->msgs >= n;
      },
      timeout);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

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
