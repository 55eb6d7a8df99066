/*
 * Runs proxy programs as child processes and plays scripted conversations on loopback connections.
 * A fixture for a real program hands startListening a function that builds the arguments for a
 * port; the program is spawned and its port probed until a connection succeeds, or the fixture is
 * left with no process and an error text. A scripted connection goes from the listener's callback
 * through serve() to play(), which records bytes and the end of the connection under mu_, where
 * the test's queries read them.
 */
#include "fix/testing/proxy_fixtures.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fix/testing/files.h"
#include "fix/testing/loopback.h"
#include "fix/testing/test_pki.h"

extern char** environ;

namespace fix::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the program on a fresh free port (argvFor(port)) until it accepts
// connections; a few attempts, as another process may take the port between
// our probe and the program's bind.
template <typename ArgvFn>
std::unique_ptr<ChildProcess> startListening(ArgvFn argvFor, const std::string& logPath, int* port,
                                             std::string* error) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = freeLoopbackPort();
    // When an attempt fails, proc is destroyed at the end of the iteration, which stops this child
    // before the next one truncates the same log.
    auto proc = std::make_unique<ChildProcess>(argvFor(*port), logPath);
    // A program that cannot be spawned would not start on another port either, so this gives up
    // without a retry.
    if (!proc->started()) {
      *error = "cannot start " + argvFor(*port)[0];
      return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Checking running() ends the wait as soon as the program exits, for instance on a failed
    // bind, instead of after the full 5 seconds.
    while (Clock::now() < deadline && proc->running()) {
      const int fd = connectLoopback(*port);
      if (fd >= 0) {
        ::close(fd);
        return proc;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = argvFor(*port)[0] + " did not start listening: " + readFile(logPath);
  }
  // *error holds the text of the last attempt.
  return nullptr;
}

// send() may take only part of the data, so this loops until all of it is handed over.
// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end the
// test process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

// ---- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the child in the order added, so stdout is already the log here. Sharing
  // one open file also shares its offset, so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the spawn call. The list must end with
  // a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // On failure pid_ stays -1, which is what started() tests.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

// WNOHANG makes waitpid return 0 while the child lives and its pid once it has ended. reaped_
// remembers that, because a reaped pid may be reused and must not be waited for or signalled
// again.
bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

ChildProcess::~ChildProcess() {
  // running() also reaps a child that has already ended, so returning here leaves no zombie.
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // SIGKILL cannot be caught or ignored, so the wait without WNOHANG that follows is expected to
  // return.
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// ---- ScratchDir ------------------------------------------------------------

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X characters in place, so it needs this writable copy.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fixgw-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- Real proxies ----------------------------------------------------------

MicrosocksProxy::MicrosocksProxy(const std::string& user, const std::string& password) {
  proc_ = startListening(
      [&](int port) {
        return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p",    std::to_string(port),
                                        "-u",         user, "-P",        password};
      },
      dir_.path() + "/microsocks.log", &port_, &error_);
}
// Members go in reverse order of declaration: proc_ stops the program first, then dir_ removes the
// directory that holds its log.
MicrosocksProxy::~MicrosocksProxy() = default;

TinyProxyServer::TinyProxyServer(const std::string& user, const std::string& password, int connectPort) {
  const std::string conf = dir_.path() + "/tinyproxy.conf";
  proc_ = startListening(
      [&](int port) {
        // The port is passed in the file, not on the command line, so the file is rewritten for
        // each attempt. startListening also calls this function for its error texts, which writes
        // the same content again.
        writeTextFile(conf, "Port " + std::to_string(port) +
                                "\n"
                                "Listen 127.0.0.1\n"
                                "Timeout 30\n"
                                "MaxClients 20\n"
                                "LogLevel Info\n"
                                "Allow 127.0.0.1\n"
                                "BasicAuth " +
                                user + " " + password + "\nConnectPort " + std::to_string(connectPort) + "\n");
        // With -d tinyproxy stays in the foreground, so the spawned pid is the server itself and
        // can be watched and signalled.
        return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
      },
      dir_.path() + "/tinyproxy.log", &port_, &error_);
}
TinyProxyServer::~TinyProxyServer() = default;

// ---- ScriptedProxy ---------------------------------------------------------

ScriptedProxy::ScriptedProxy(std::vector<ProxyScript> scripts)
    : scripts_(std::move(scripts)), listener_([this](int fd, size_t i) { serve(fd, i); }) {}

ScriptedProxy::~ScriptedProxy() { listener_.stop(); }

std::string ScriptedProxy::received(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return i < conns_.size() ? conns_[i].received : std::string();
}

bool ScriptedProxy::waitClosed(size_t i, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The size check lets a test wait for a connection that has not arrived yet: with only
  // connection 0 present, waitClosed(1, ...) keeps waiting.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return i < conns_.size() && conns_[i].done; });
}

void ScriptedProxy::append(size_t i, const char* data, size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_[i].received.append(data, n);
}

// The paths out of serve() and play() end here, so waitClosed() wakes however a script ends.
// append() does not notify.
void ScriptedProxy::finish(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_[i].done = true;
  cv_.notify_all();
}

void ScriptedProxy::serve(int fd, size_t i) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Slots are only added, so a smaller index arriving later keeps what is there. Growing may
    // move the elements, which is why they are reached by index under the lock.
    if (conns_.size() <= i) conns_.resize(i + 1);
  }
  if (i >= scripts_.size()) {
    ::shutdown(fd, SHUT_RDWR);
    return finish(i);
  }
  play(fd, i, scripts_[i]);
}

void ScriptedProxy::play(int fd, size_t i, const ProxyScript& script) {
  char buf[4096];
  for (const ProxyStep& step : script) {
    switch (step.kind) {
      case ProxyStep::Kind::kRead:
        // Never asks for more than is left, so bytes meant for the next step stay in the socket. A
        // count of 5000 takes at most 4096 bytes first, then the rest.
        for (size_t left = step.count; left > 0;) {
          const ssize_t n = ::recv(fd, buf, std::min(left, sizeof buf), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return finish(i);
          append(i, buf, static_cast<size_t>(n));
          left -= static_cast<size_t>(n);
        }
        break;
      case ProxyStep::Kind::kReadUntil: {
        // Starts empty for each step, so bytes consumed by an earlier step cannot form part of
        // this marker.
        std::string seen;
        while (seen.find(step.bytes) == std::string::npos) {
          const ssize_t n = ::recv(fd, buf, 1, 0);  // byte by byte: never reads past the marker
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return finish(i);
          append(i, buf, 1);
          seen += buf[0];
        }
        break;
      }
      case ProxyStep::Kind::kSend:
        if (!sendAll(fd, step.bytes.data(), step.bytes.size())) return finish(i);
        break;
      case ProxyStep::Kind::kEcho:
        // Only a return leaves this loop, so steps placed after an echo are not played.
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return finish(i);
          append(i, buf, static_cast<size_t>(n));
          if (!sendAll(fd, buf, static_cast<size_t>(n))) return finish(i);
        }
      case ProxyStep::Kind::kClose:
        ::shutdown(fd, SHUT_RDWR);
        // Marks the connection done without waiting for the client, and whatever it still sends is
        // not recorded.
        return finish(i);
    }
  }
  // Silent until the client goes away; whatever it sends is recorded.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end of the connection.
    if (n <= 0) return finish(i);
    append(i, buf, static_cast<size_t>(n));
  }
}

}  // namespace fix::testing
