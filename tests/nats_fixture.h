// Test support for the bridge: a real nats-server with JetStream, and a
// reader of what a stream holds.
//
// NatsServer runs `nats-server -js -sd <dir> -a 127.0.0.1 -p <port>` as a
// child process (first on a port of the server's choosing, read from its log;
// after kill() it restarts on the same port and store directory). The log
// goes to <dir>/nats-<n>.log (<dir>/<name>-<n>.log for a named server). The
// command and the wait until the server serves are those of the bridge's
// benchmark (bridge/testing/nats_server.h).
//
// NatsCluster runs three of them as one JetStream cluster on loopback: each
// with a server name, a cluster port and routes to the other two, its store
// in <dir>/<name>. A stream's leader can be found and killed, and restarted.
//
// StreamAdmin creates and changes streams, as an operator would.
//
// StreamReader connects with the NATS C client and reads a stream message by
// message (by sequence), so a test sees exactly what the stream stores:
// every sequence, subject, body and Nats-Msg-Id.
//
// Threads: every object belongs to the test thread that made it. The
// destructors kill and reap the server and close the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "programs.h"

namespace e2e {

class NatsServer {
 public:
  // `binary`: the nats-server program; `dir`: where its store and logs go.
  NatsServer(std::string binary, std::string dir);
  // A named server with `extraArgs` (cluster settings); its store is
  // <dir>/<name>/jetstream.
  NatsServer(std::string binary, std::string dir, std::string name, std::vector<std::string> extraArgs);
  ~NatsServer();

  int port() const { return port_; }
  std::string url() const;
  // SIGKILL, and wait for the process to end.
  void kill();
  // Starts again on the same port and store; throws when it does not come up.
  void restart();
  bool running();

 private:
  void start(int port);

  const std::string binary_;
  const std::string dir_;
  const std::string name_;
  const std::vector<std::string> extraArgs_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<Child> child_;
};

class NatsCluster {
 public:
  static constexpr size_t kSize = 3;
  NatsCluster(const std::string& binary, const std::string& dir);

  // Every server's URL, comma-separated.
  std::string urls() const;
  NatsServer& server(size_t i) { return *servers_[i]; }
  const std::string& name(size_t i) const { return names_[i]; }
  // The index of a server by name, or nothing.
  std::optional<size_t> indexOf(const std::string& serverName) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// A free TCP port on 127.0.0.1 (bound and released; another process may take
// it in between, rarely).
int freePort();

struct StoredMessage {
  uint64_t seq = 0;
  std::string subject;
  std::string body;
  std::string msgId;  // Nats-Msg-Id
};

class StreamReader {
 public:
  explicit StreamReader(const std::string& url);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The stream's first and last sequence and message count; nothing when
  // the stream cannot be read (missing, server down).
  struct State {
    uint64_t first = 0, last = 0, msgs = 0;
  };
  std::optional<State> state(const std::string& stream);
  // Every message from sequence `from` to the stream's last, in order. A
  // sequence that cannot be read is reported with an empty subject.
  std::vector<StoredMessage> read(const std::string& stream, uint64_t from = 1);
  // The name of the server leading the stream in a cluster, or nothing.
  std::optional<std::string> leader(const std::string& stream);
  // Waits until the stream's message count is at least `n`; true when it is.
  bool waitForCount(const std::string& stream, uint64_t n, std::chrono::milliseconds timeout);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// A connection and JetStream context of the test's own, for shaping streams
// before or while the program under test uses them.
class StreamAdmin {
 public:
  explicit StreamAdmin(const std::string& url);
  ~StreamAdmin();
  StreamAdmin(const StreamAdmin&) = delete;
  StreamAdmin& operator=(const StreamAdmin&) = delete;

  // Creates (or with `update`, changes) stream `name` taking `subject`
  // (`subjects`), after `shape` (limits, discard policy ...). Throws when the
  // server refuses.
  void stream(const std::string& name, const std::string& subject,
              const std::function<void(jsStreamConfig&)>& shape = {}, bool update = false);
  void stream(const std::string& name, const std::vector<std::string>& subjects,
              const std::function<void(jsStreamConfig&)>& shape = {}, bool update = false);
  // Deletes stream `name`; throws when the server refuses.
  void remove(const std::string& name);
  // What stream `name` is configured with; throws when it cannot be read.
  struct Config {
    std::vector<std::string> subjects;
    jsRetentionPolicy retention{};
    jsDiscardPolicy discard{};
    int64_t maxMsgs = 0, maxBytes = 0, maxAge = 0, maxMsgsPerSubject = 0, duplicates = 0, replicas = 0;
  };
  Config config(const std::string& name);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Lines of `text` containing `needle`.
size_t countLines(const std::string& text, std::string_view needle);

}  // namespace e2e
