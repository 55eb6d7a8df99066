/*
 * Starts a nats-server child and learns its client port by polling the log the child writes. The
 * constructor spawns it, then awaitNatsServer rereads the log until the server is ready, has ended
 * or has run out of time. pid_ is positive while there is a child to stop and -1 otherwise, which
 * is what the destructor goes by.
 */
#include "bridge/testing/nats_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fix/support/posix_support.h"

extern char** environ;

namespace fixbridge {

std::vector<std::string> natsServerCommand(const std::string& binary, const std::string& storeDir, int port,
                                           const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {binary, "-js", "-sd", storeDir, "-a", "127.0.0.1", "-p", std::to_string(port)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  return argv;
}

std::optional<int> awaitNatsServer(const std::string& logPath, const std::function<bool()>& running,
                                   std::chrono::milliseconds timeout) {
  // The address must match the "-a" argument in natsServerCommand.
  static const std::regex listening(R"(Listening for client connections on 127\.0\.0\.1:(\d+))");
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until && running()) {
    // Opened afresh each round; a log that does not exist yet reads as empty and is tried again.
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::smatch m;
    if (log.find("Server is ready") != std::string::npos && std::regex_search(log, m, listening)) {
      return std::stoi(m[1].str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

NatsServerProcess::NatsServerProcess(const std::string& binary, const std::string& dir) {
  const std::string log = dir + "/nats-server.log";
  std::vector<std::string> argv = natsServerCommand(binary, dir + "/jetstream", -1);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until the spawn. The
  // list has to end in a null pointer.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // O_TRUNC drops the log of an earlier run in this directory, whose ready line would name an old
  // port.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawnp(&pid_, binary.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    error_ = fmt::format("cannot start {}: {}", binary, fix::errnoText(rc));
    pid_ = -1;
    return;
  }
  const auto running = [this] {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. Once it is reaped its number may be
    // reused, so pid_ must not keep it.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;  // it ended and is reaped
    return false;
  };
  if (const std::optional<int> port = awaitNatsServer(log, running, std::chrono::seconds(30))) {
    url_ = fmt::format("nats://127.0.0.1:{}", *port);
    return;
  }
  // After a timeout pid_ is still set, so the destructor stops the slow server.
  error_ = "nats-server did not start; see " + log;
}

NatsServerProcess::~NatsServerProcess() {
  // kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace fixbridge
