// The inbound path as a whole: arbitrary bytes, read in chunks by the
// session's reader task (framing and carry-over), dispatched by
// processMessage to every handler, on a logged-in session whose stream is in
// memory; optionally the Logon's reading of its answer before that.
//
// Input: byte 0 sets the chunking (0: every read takes all it can, up to the
// reader's buffer; n: reads of 1..n bytes drawn from a fixed sequence); byte
// 1 holds flags (bits 0-3: the session's InSeqNum before the first message;
// bit 4: subscribe to market data first, so that a stored application message
// exists for resend answers; bit 5: hand the first chunk to the reader as the
// bytes that followed the Logon answer, unless bit 6 is set; bit 6: run the
// Logon first, so that the stream begins with its answer); the rest is what
// the counterparty sends. The stream then reports its end, the reader logs
// the read error and disconnects.
//
// Each input runs on a fresh gateway (one session, store files in the fuzz
// process's temporary directory, removed after the input), on the fuzzer's
// thread alone: the reader runs there, and the tasks the gateway starts (the
// ResendRequest of a gap) start no thread but wait in a list; they run before
// the reader's next read, where the reader holds no lock and a task on a
// thread of its own would usually run, and the rest once the reader has
// ended. One input thus always runs the same way, and no thread is made or
// joined per input. The gateway is shut down before the properties are
// checked, and no task may be left waiting by then.
//
// Properties:
//  * the messages dispatched (and the Logon answer) are exactly the complete
//    messages of the input, in order, whatever the chunking, up to an inbound
//    Logout (after which the rest of that read may still be handled and
//    nothing more) or a Logon that failed (after its answer nothing is);
//  * everything the gateway writes is a whole message that validates, and
//    freshly numbered messages leave in strictly increasing MsgSeqNum order;
//  * the session ends "DISCONNECTED" without a stream, no task is left
//    running or waiting, and the sequence-number file holds the numbers in
//    memory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/support/sync.h"
#include "fix/support/task_group.h"
#include "fix/transport/stream.h"
#include "fuzz_support.h"

namespace {

// The gateway's tasks of one input, waiting to run on the fuzzer's thread.
class PendingTasks {
 public:
  void add(std::function<void(std::stop_token)> fn, std::stop_token token) {
    tasks_.emplace_back(std::move(fn), std::move(token));
  }
  // Runs every waiting task, also those that the tasks run here start.
  FUZZ_HARNESS void runAll() {
    while (!tasks_.empty()) {
      auto [fn, token] = std::move(tasks_.front());
      tasks_.pop_front();
      fn(token);
    }
  }
  bool empty() const { return tasks_.empty(); }

 private:
  std::deque<std::pair<std::function<void(std::stop_token)>, std::stop_token>> tasks_;
};

// The counterparty in memory, as the session's stream: each read returns at
// most the rest of the current chunk of the input (a chunk larger than the
// reader's buffer takes several reads, two chunks never share one), then
// "EOF"; writes are kept. Once the reader has begun (readerStarted), the
// waiting tasks run before each of its reads. Used on the fuzzer's thread
// only, so it needs no lock.
class FuzzStream final : public fix::Stream {
 public:
  FuzzStream(std::vector<std::string_view> chunks, PendingTasks& pending)
      : chunks_(std::move(chunks)), pending_(pending) {}

  void setReadDeadline(fix::Deadline) override {}
  void setWriteDeadline(fix::Deadline) override {}
  FUZZ_HARNESS fix::Result<size_t> read(std::span<char> buf) override {
    if (readerStarted) pending_.runAll();
    if (closed_) return fix::Fail(fix::Error::New("use of closed network connection"));
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    if (next_ == chunks_.size()) return fix::Fail(fix::Error::New("EOF"));
    std::string_view& c = chunks_[next_];
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.data(), n, buf.data());
    c.remove_prefix(n);
    return n;
  }
  FUZZ_HARNESS fix::Error write(std::string_view data) override {
    if (closed_) return fix::Error::New("use of closed network connection");
    written_.emplace_back(data);
    return fix::Error();
  }
  void close() override {
    closed_ = true;
    markClosed();
  }
  const std::vector<std::string>& written() const { return written_; }

  bool readerStarted = false;

 private:
  std::vector<std::string_view> chunks_;  // what is left of each
  size_t next_ = 0;
  bool closed_ = false;
  std::vector<std::string> written_;
  PendingTasks& pending_;
};

FUZZ_HARNESS std::vector<std::string_view> chunksOf(std::string_view bytes, uint8_t mode) {
  std::vector<std::string_view> out;
  if (mode == 0) {
    if (!bytes.empty()) out.push_back(bytes);  // each read takes what fits
    return out;
  }
  uint32_t state = 0x9E3779B9u ^ mode;
  for (size_t pos = 0; pos < bytes.size();) {
    state = state * 1664525u + 1013904223u;
    const size_t n = std::min<size_t>(bytes.size() - pos, 1 + (state >> 8) % mode);
    out.push_back(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

FUZZ_HARNESS std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

FUZZ_HARNESS void checkDispatch(std::string_view stream, const std::vector<std::string>& lines, bool logonFailed) {
  constexpr std::string_view kReceived = "[FIX] Received from Fuzz: ";
  std::vector<std::string> want;
  for (std::string_view p : fix::splitFIXMessages(stream)) {
    if (fuzz::isWholeMessage(p)) want.push_back(fix::formatFIXMessage(p));
  }
  std::vector<std::string_view> got;
  bool loggedOut = false;
  for (const std::string& line : lines) {
    if (line.starts_with("[FIX] Received Logout from Fuzz: ")) loggedOut = true;
    if (!line.starts_with(kReceived)) continue;
    const std::string_view msg = std::string_view(line).substr(kReceived.size());
    if (!msg.starts_with(fix::kMessageStart)) continue;  // stray bytes handed on as they are
    got.push_back(msg);
  }
  FUZZ_CHECK(got.size() <= want.size(), "more messages dispatched than the input holds");
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i] == want[i], "a dispatched message differs from the input's message in that place");
  }
  if (logonFailed) {
    FUZZ_CHECK(got.size() <= 1, "messages were dispatched after a failed Logon");
  } else if (!loggedOut) {
    FUZZ_CHECK(got.size() == want.size(), "a complete message was not dispatched");
  }
}

// Every journal line is one whole stored message: "<n>|8=FIX...^A10=nnn^A".
FUZZ_HARNESS void checkJournal(std::string_view journal) {
  FUZZ_CHECK(journal.empty() || journal.back() == '\n', "the journal ends inside a record");
  FUZZ_CHECK(journal.find('\001') == std::string_view::npos, "an SOH in the journal");
  size_t pos = 0;
  while (pos < journal.size()) {
    const size_t nl = journal.find('\n', pos);
    const std::string_view line = journal.substr(pos, nl - pos);
    const size_t bar = line.find('|');
    FUZZ_CHECK(bar != std::string_view::npos && fix::parseFIXInt(line.substr(0, bar)).has_value(),
               "a journal line without its number");
    FUZZ_CHECK(line.substr(bar + 1).starts_with("8=FIX.4.4^A") && line.ends_with("^A"), "a journal line cut short");
    pos = nl + 1;
  }
}

FUZZ_HARNESS void checkWrites(const std::vector<std::string>& written) {
  int64_t lastFresh = 0;
  for (const std::string& w : written) {
    FUZZ_CHECK(fix::validateMessage(w).ok(), "the gateway wrote a message that does not validate");
    const auto parts = fix::splitFIXMessages(w);
    FUZZ_CHECK(parts.size() == 1 && parts[0] == w, "one write is not exactly one message");
    const auto seq = fix::parseFIXInt(fix::extractTag(w, "34"));
    FUZZ_CHECK(seq && *seq >= 1, "a written message without a positive MsgSeqNum");
    if (!fix::containsTag(w, "43", "Y")) {
      FUZZ_CHECK(*seq > lastFresh, "freshly numbered messages left out of order");
      lastFresh = *seq;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t chunking = data[0];
  const uint8_t flags = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string_view> chunks = chunksOf(stream, chunking);
  std::string_view initial;
  // (Not with the Logon: its answer comes first on the stream.)
  if ((flags & 0x20) != 0 && (flags & 0x40) == 0 && !chunks.empty()) {
    initial = chunks.front();
    chunks.erase(chunks.begin());
  }
  PendingTasks pending;
  auto conn = std::make_shared<FuzzStream>(std::move(chunks), pending);

  const std::string& dir = fuzz::fuzzTempDir();
  fix::SessionConfig cfg;
  cfg.ID = "FUZZ";
  cfg.Name = "Fuzz";
  cfg.Host = "127.0.0.1";
  cfg.Port = 1;
  cfg.SenderCompID = "GW";
  cfg.TargetCompID = "LP";

  fuzz::LineCollector logs("[FIX] Received ");  // what checkDispatch looks at
  fix::LogSink* previous = fix::setLogSink(&logs);
  std::vector<std::string> lines;
  bool logonFailed = false;
  {
    fix::GatewayEngine gw(dir, {cfg}, fix::GatewayOptions{});
    gw.tasksForTest().setHandoverForTest(
        [&pending](std::string_view, std::function<void(std::stop_token)> fn, std::stop_token token) {
          pending.add(std::move(fn), std::move(token));
        });
    const std::shared_ptr<fix::LPSession> session = gw.findSession("FUZZ");
    session->InSeqNum.store(flags & 0x0F);
    // The session as the connect task leaves it before the Logon: a new
    // attempt whose stream is the session's, "CONNECTED".
    fix::ConnectionPtr attempt;
    {
      fix::WriterMutexLock lock(&gw.mu);
      attempt = gw.beginAttempt(session);
      attempt->setStream(conn);
      session->conn = conn;
      session->Status = std::string(fix::kStatusConnected);
    }
    if ((flags & 0x40) != 0) {
      // As the connect task does: the Logon reads its answer (what followed
      // it stays in the attempt's framer for the reader), and a failed Logon
      // closes the stream and ends the session.
      logonFailed = !gw.sendLogon(attempt).ok();
      if (logonFailed) {
        conn->close();
        fix::WriterMutexLock lock(&gw.mu);
        session->conn.reset();
        session->Status = std::string(fix::kStatusDisconnected);
      }
    } else {
      fix::MutexLock inbound(&session->inboundMu);
      session->inboundOwner = attempt->number();
    }
    if (!logonFailed) {
      {
        fix::WriterMutexLock lock(&gw.mu);
        session->Status = std::string(fix::kStatusLoggedIn);
      }
      if ((flags & 0x10) != 0) FUZZ_CHECK(gw.SubscribeMarketData("FUZZ", "XAUUSD").has_value(), "subscribe failed");
      attempt->framer().append(initial);
      conn->readerStarted = true;
      gw.readMessages(attempt);
    }
    pending.runAll();
    gw.Shutdown();

    FUZZ_CHECK(gw.runningTasks() == 0 && pending.empty(), "a task outlived the gateway's shutdown");
    {
      fix::ReaderMutexLock lock(&gw.mu);
      FUZZ_CHECK(session->Status == fix::kStatusDisconnected, "the session did not end DISCONNECTED");
      FUZZ_CHECK(session->conn == nullptr, "the session kept its stream");
    }
    const std::string want = fmt::format("{}:{}", session->OutSeqNum.load(), session->InSeqNum.load());
    FUZZ_CHECK(readFile(dir + "/FUZZ.seqnums") == want, "the sequence-number file differs from memory");
    checkJournal(readFile(dir + "/FUZZ.msgs"));

    // Nothing may wait on the queues of a gateway about to go away.
    while (gw.GetExecutionReports().tryPop()) {
    }
    lines = logs.take();
  }
  fix::setLogSink(previous);
  fuzz::removeDirFiles(dir);

  checkDispatch(stream, lines, logonFailed);
  checkWrites(conn->written());
  return 0;
}
