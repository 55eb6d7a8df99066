// A nats-server with JetStream on loopback, for the bridge's benchmark and
// tests: the command that starts one, and the wait until it serves.
//
//  * natsServerCommand: <binary> -js -sd <storeDir> -a 127.0.0.1 -p <port>
//    and `extraArgs` (cluster settings); port -1 lets the server choose.
//  * awaitNatsServer: reads the server's log (its standard error) until it
//    says "Server is ready" and names the port it listens on for clients;
//    nothing when `running` turns false or `timeout` passes first.
//  * NatsServerProcess: the benchmark's server: started with standard error
//    to <dir>/nats-server.log and its store in <dir>/jetstream, stopped with
//    SIGTERM and reaped on destruction. (The tests start theirs as children
//    of their own, with a cleaned environment, SIGKILL and restarts.)
//
// Threads: the functions keep no state; a NatsServerProcess belongs to the
// thread that made it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fixbridge {

std::vector<std::string> natsServerCommand(const std::string& binary, const std::string& storeDir, int port,
                                           const std::vector<std::string>& extraArgs = {});

std::optional<int> awaitNatsServer(const std::string& logPath, const std::function<bool()>& running,
                                   std::chrono::milliseconds timeout);

class NatsServerProcess {
 public:
  NatsServerProcess(const std::string& binary, const std::string& dir);
  ~NatsServerProcess();
  NatsServerProcess(const NatsServerProcess&) = delete;
  NatsServerProcess& operator=(const NatsServerProcess&) = delete;

  // nats://127.0.0.1:<port>; empty when the server did not start (see error()).
  const std::string& url() const { return url_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string url_, error_;
};

}  // namespace fixbridge
