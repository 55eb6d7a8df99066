/*
 * Spawns programs with their output redirected to files, waits for or signals them, and exchanges
 * framed FIX messages with a simulator over a stream. A simulator owns one child and learns its
 * port by polling the child's output file, so construction returns only once the port is known. On
 * the client, sends pass through one raw write, and the receiving calls share one framer, an
 * end-of-stream flag and a list of messages passed over. Waits work against a steady-clock
 * deadline fixed on entry, so repeated polls or reads do not extend it.
 */
#include "programs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/support/posix_support.h"
#include "fix/transport/tcp_stream.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 8192;

std::vector<std::string> baseEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
    // An unset variable is left out rather than passed on as an empty value.
    if (const char* v = std::getenv(name)) env.push_back(fmt::format("{}={}", name, v));
  }
  return env;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& stdoutPath,
             const std::string& stderrPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args, envp;
  // The pointers borrow the strings in argv and env, which outlive the spawn call; both arrays
  // must end in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] must be a usable path. It returns the error number
  // instead of setting errno, hence rc in the message.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", argv[0], fix::errnoText(rc)));
}

Child::~Child() {
  // No stored status means the child has not been reaped here. SIGKILL cannot be caught, so the
  // blocking waitpid that follows collects it and leaves no zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// A child can be reaped only once, so its status is stored and later calls return it at once. The
// deadline is checked after waitpid, so a zero timeout still polls once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Follows the shell convention: exit code 3 gives 3, death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

void Child::signal(int sig) {
  // After reaping, the system may reuse the pid, so a signal could hit an unrelated process.
  if (!status_) ::kill(pid_, sig);
}

bool Child::running() { return !wait(0ms).has_value(); }

Simulator::Simulator(const std::string& binary, const std::string& dir, std::vector<std::string> args,
                     std::vector<std::string> env, std::string_view name)
    : logPath_(fmt::format("{}/{}.log", dir, name)) {
  const std::string outPath = fmt::format("{}/{}.out", dir, name);
  std::vector<std::string> argv = {binary, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> fullEnv = baseEnv();
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  child_ = std::make_unique<Child>(argv, fullEnv, outPath, logPath_);
  // An early exit of the child ends the loop before the 20 seconds are up. The throw below still
  // destroys child_, which kills a child that is running but silent.
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until && child_->running()) {
    std::istringstream out(readFile(outPath));
    std::string word;
    // The file is reread from its start on each pass; an empty file or a missing number just means
    // another try.
    if (out >> word && word == "LISTENING" && out >> port_) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("lp_simulator did not start; its log:\n" + readFile(logPath_));
}

std::optional<int> Simulator::stop(std::chrono::milliseconds timeout) {
  // If the timeout passes, the child keeps running until stop is called again or the destructor
  // kills it.
  child_->signal(SIGTERM);
  return child_->wait(timeout);
}

// ---- FixClient ----------------------------------------------------------

FixClient::FixClient(int port, std::string senderCompID, std::string targetCompID)
    : sender_(std::move(senderCompID)), target_(std::move(targetCompID)) {
  auto s = fix::dialTCP("127.0.0.1", port, std::chrono::milliseconds(5000));
  // A failed dial leaves stream_ null: connected() is then false and sends return false.
  if (s) stream_ = *s;
}

FixClient::FixClient(fix::StreamPtr stream, std::string senderCompID, std::string targetCompID)
    : stream_(std::move(stream)), sender_(std::move(senderCompID)), target_(std::move(targetCompID)) {}

bool FixClient::sendRaw(std::string_view bytes) {
  if (!stream_) return false;
  stream_->setWriteDeadline(fix::deadlineIn(5s));
  return stream_->write(bytes).ok();
}

bool FixClient::send(std::string_view msgType, std::string_view fields, std::optional<int64_t> seqNum) {
  const int64_t n = seqNum.value_or(nextSeq_);
  // An explicit number leaves the counter alone: with nextSeq_ at 5, sending as 2 goes out as 2
  // and the next plain send uses 5.
  if (!seqNum) ++nextSeq_;
  std::string body;
  fix::appendStandardHeader(body, msgType, sender_, target_, n,
                            fix::formatSendingTime(std::chrono::system_clock::now()));
  body.append(fields);
  return sendRaw(fix::buildMessage("FIX.4.4", body));
}

bool FixClient::logon(std::string_view password, std::string_view extraFields) {
  // An octal escape takes at most three digits, so \001108 is the SOH separator followed by tag
  // 108.
  std::string fields = "98=0\001108=30\001553=YOFX2\001";
  if (!password.empty()) fields += fmt::format("554={}\001", password);
  fields += extraFields;
  return send("A", fields);
}

std::optional<std::string> FixClient::receive(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Buffered messages are handed out before the deadline or eof_ is looked at, so one read that
    // brings several messages serves several calls, even with a zero timeout.
    while (std::optional<std::string_view> element = framer_.next()) {
      if (element->starts_with(fix::kMessageStart)) return std::string(*element);  // else stray bytes
    }
    if (!stream_ || eof_ || Clock::now() >= until) return std::nullopt;
    stream_->setReadDeadline(until);
    fix::Result<size_t> n = stream_->read(framer_.prepare(kReadChunk));
    if (!n) {
      // A timeout is not the end of the stream; the loop goes round and returns nothing once the
      // deadline has passed.
      if (!n.error().isTimeout()) eof_ = true;
      continue;
    }
    framer_.commit(*n);
  }
}

std::optional<std::string> FixClient::receiveType(std::string_view msgType, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Clamped at zero so that messages already buffered are still examined after the deadline.
    std::optional<std::string> msg = receive(std::max(left, 0ms));
    if (!msg) return std::nullopt;
    if (fix::extractTag(*msg, "35") == msgType) return msg;
    skipped_.push_back(std::move(*msg));
  }
}

bool FixClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!eof_ && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Messages that arrive while waiting are kept in skipped_, not lost.
    if (auto msg = receive(left)) skipped_.push_back(std::move(*msg));
  }
  return eof_;
}

void FixClient::close() {
  if (stream_) stream_->close();
  stream_.reset();
}

std::string field(std::string_view msg, std::string_view tag) { return std::string(fix::extractTag(msg, tag)); }

}  // namespace e2e
