// End-to-end test support: running the project's programs as child
// processes, and a small FIX client for talking to the LP simulator.
//
// Child starts a program with an explicit environment (nothing inherited but
// PATH and the sanitizers' options, so a developer's YOFX_* variables never
// leak in), its standard output and error going to files. Simulator starts
// lp_simulator on a free loopback port and reads the port from its
// "LISTENING <port>" line. FixClient builds messages with the codec and frames
// what it reads with fix::Framer, over a plain blocking socket (or any
// fix::Stream), with its own MsgSeqNum counter.
//
// Threads: every object belongs to the test thread that made it. The
// destructors kill (SIGKILL) and reap a child still running and close
// sockets, so a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/framer.h"
#include "fix/testing/files.h"
#include "fix/transport/stream.h"

namespace e2e {

using namespace std::chrono_literals;

// Scratch directories and whole-file reads and writes (fix/testing/files.h).
using fix::testing::readFile;
using fix::testing::TempDir;
using fix::testing::writeFile;

// PATH and the sanitizers' *_OPTIONS of this process, as NAME=value.
std::vector<std::string> baseEnv();

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stdoutPath,
        const std::string& stderrPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + n when killed by signal n), or nothing when the
  // child still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// lp_simulator on a free loopback port; its log goes to <dir>/<name>.log.
class Simulator {
 public:
  Simulator(const std::string& binary, const std::string& dir, std::vector<std::string> args,
            std::vector<std::string> env = {}, std::string_view name = "lp_simulator");
  int port() const { return port_; }
  std::string log() const { return readFile(logPath_); }
  Child& process() { return *child_; }
  // SIGTERM, then the exit status (nothing when it did not stop in time).
  std::optional<int> stop(std::chrono::milliseconds timeout = 10s);

 private:
  std::string logPath_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A FIX 4.4 initiator for poking the simulator by hand.
class FixClient {
 public:
  // Connects to 127.0.0.1:port over plain TCP.
  FixClient(int port, std::string senderCompID = "YOFX2", std::string targetCompID = "YOFX");
  // Speaks over an already open stream (for TLS).
  FixClient(fix::StreamPtr stream, std::string senderCompID = "YOFX2", std::string targetCompID = "YOFX");

  bool connected() const { return stream_ != nullptr; }
  // Sends raw bytes; false when the write fails.
  bool sendRaw(std::string_view bytes);
  // Builds and sends a message with the next MsgSeqNum (or `seqNum`).
  bool send(std::string_view msgType, std::string_view fields = {}, std::optional<int64_t> seqNum = {});
  // The Logon the gateway would send, with optional Username/Password.
  bool logon(std::string_view password = {}, std::string_view extraFields = {});

  // The next complete message, or nothing after `timeout` or at the end of
  // the stream (then closedByPeer() is true).
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
  // The next message of type `msgType`, skipping others (kept in skipped()).
  std::optional<std::string> receiveType(std::string_view msgType, std::chrono::milliseconds timeout = 5s);
  // True once the peer closed the connection (all data read).
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  bool closedByPeer() const { return eof_; }
  const std::vector<std::string>& skipped() const { return skipped_; }

  void setNextSeqNum(int64_t n) { nextSeq_ = n; }
  int64_t nextSeqNum() const { return nextSeq_; }
  void close();

 private:
  fix::StreamPtr stream_;
  std::string sender_, target_;
  int64_t nextSeq_ = 1;
  // What has been read and not yet handed out; a test's counterparty sends
  // far less than this bound, which is never checked.
  fix::Framer framer_{1024 * 1024};
  bool eof_ = false;
  std::vector<std::string> skipped_;
};

// Value of `tag` in `msg` (empty when absent).
std::string field(std::string_view msg, std::string_view tag);

}  // namespace e2e
