// Faults from outside, injected on real loopback connections and real files:
// a counterparty that vanishes in the middle of a message, floods bytes that
// never complete a message, trickles one byte at a time or stops reading; a
// proxy or TLS peer that vanishes mid-handshake; a store directory that is
// missing, a file, read-only or on a full disk; Connect/Disconnect storms from
// several threads. Each must end with its log line or state, never with a
// crash, a hang, a leaked thread or descriptor, or a corrupted file.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/support/posix_support.h"
#include "fix/testing/files.h"
#include "fix/testing/fix_acceptor.h"
#include "fix/testing/log_capture.h"
#include "fix/testing/proxy_fixtures.h"
#include "fix/testing/scripted_stream.h"
#include "fix/testing/session_stream.h"

namespace fix {
namespace {

using testing::readFile;

using testing::AcceptorOptions;
using testing::FixAcceptor;
using testing::FixPeer;
using testing::HarnessOptions;
using testing::LogCapture;
using testing::ProxyScript;
using testing::ProxyStep;
using testing::ScriptedProxy;
using testing::SessionHarness;
using testing::TempDir;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr std::string_view kName = "YOFX Market Data Feed";

// ---- Small helpers ----------------------------------------------------------

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

size_t countDir(const char* dir) { return dirEntries(dir).size(); }
size_t openDescriptors() { return countDir("/proc/self/fd"); }
size_t threads() { return countDir("/proc/self/task"); }

// A sequence-number file either does not exist or holds one complete pair.
void expectWholePair(const std::string& path) {
  if (!exists(path)) return;
  const std::string content = readFile(path);
  EXPECT_TRUE(std::regex_match(content, std::regex("-?[0-9]+:-?[0-9]+"))) << "seqnums file holds '" << content << "'";
}

// Every journal line is one whole record: "<n>|<message with ^A>^A\n".
void expectWholeRecords(const std::string& path) {
  if (!exists(path)) return;
  const std::string content = readFile(path);
  EXPECT_TRUE(content.empty() || content.back() == '\n') << "journal ends inside a record";
  std::istringstream lines(content);
  std::string line;
  const std::regex record("[0-9]+\\|8=FIX\\.4\\.4\\^A.*\\^A10=[0-9]{3}\\^A");
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, record)) << "journal line: " << line;
}

// A complete, valid MarketDataSnapshot from the peer, with the peer's next
// MsgSeqNum.
std::string snapshot(FixPeer& peer, std::string_view symbol) {
  return peer.build("W", fmt::format("262=MD1\00155={}\001268=1\001269=0\001270=1.5\001271=10\001", symbol));
}

// On a logged-on session: one TestRequest is answered, one quote reaches the
// queue.
void exerciseSession(GatewayEngine& gw, FixPeer& peer, std::string_view testReqID) {
  ASSERT_TRUE(peer.send("1", fmt::format("112={}\001", testReqID)));
  std::optional<std::string> hb = peer.receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), testReqID);
  ASSERT_TRUE(peer.sendRaw(snapshot(peer, "XAUUSD")));
  std::optional<MarketData> q = gw.GetMarketData().popFor(3s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Symbol, "XAUUSD");
}

// ---- The counterparty misbehaves on the FIX stream --------------------------

// The counterparty closes its side with part of a message sent. The part is
// never handed to a handler; the session ends with the read-error line, the
// Logout attempt and "DISCONNECTED". The part arrives in a read of its own
// (the stream is in memory), then the stream ends.
TEST(CounterpartyFaultTest, ClosesInTheMiddleOfAMessage) {
  struct Case {
    std::string name;
    std::function<size_t(const std::string&)> cut;  // bytes of the message that are sent
  };
  const std::vector<Case> cases = {
      {"inside a value", [](const std::string& m) { return m.find("XAUUSD") + 3; }},
      {"right after a field's SOH", [](const std::string& m) { return m.find("\001269=") + 1; }},
      {"inside the CheckSum field", [](const std::string& m) { return m.size() - 3; }},
      {"after the message start only", [](const std::string&) { return size_t{4}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TempDir dir;
    FixAcceptor unused;
    auto gw = testing::makeGateway(dir.path(), {testing::sessionFor(unused)});
    std::shared_ptr<LPSession> session = gw->findSession("YOFX2");
    testing::Counterparty lp;
    const std::string msg = lp.build("W", "55=XAUUSD\001268=2\001269=0\001270=1.5\001269=1\001270=1.6\001");
    auto stream = std::make_shared<testing::ScriptedStream>(std::vector<std::string>{msg.substr(0, c.cut(msg))});
    ConnectionPtr attempt = testing::attachStream(*gw, session, stream);
    ASSERT_TRUE(testing::runReaderTask(*gw, attempt));

    EXPECT_EQ(stream->reads(), 1u);
    EXPECT_TRUE(log.contains(fmt::format("[FIX] Read error for {}: EOF", kName)));
    EXPECT_TRUE(log.contains(fmt::format("[FIX] Disconnected from {}", kName)));
    EXPECT_EQ(log.count("[FIX] Received from"), 0u);
    EXPECT_EQ(log.count("[FIX] MarketData from"), 0u);
    EXPECT_FALSE(gw->GetMarketData().tryPop());
    EXPECT_EQ(gw->GetDetailedStatus()["YOFX2"].Status, "DISCONNECTED");
    ASSERT_FALSE(stream->written().empty());
    EXPECT_EQ(extractTag(stream->written().back(), "35"), "5");  // the Logout attempt
  }
}

// The counterparty closes while the Logon answer is half sent: the Logon
// fails with the read error and the session is left without a stream.
TEST(CounterpartyFaultTest, ClosesInTheMiddleOfTheLogonAnswer) {
  LogCapture log;
  HarnessOptions o;
  o.acceptor.onLogon = [](FixPeer& p, const std::string&) {
    const std::string answer = p.logonAnswer();
    p.sendRaw(answer.substr(0, answer.size() / 2));
    p.close();
  };
  SessionHarness h(o);
  ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
  ASSERT_TRUE(log.waitFor(fmt::format("[FIX] Logon failed for {}: failed to read logon response: ", kName)));
  ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
  EXPECT_EQ(h.conn(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
}

// Bytes that never complete a message are held only up to the carry-over
// bound: the session then ends with its line. Both ways of never completing:
// fields that each end in SOH after a message start (every read ends on a
// field boundary), and bytes without any message start.
TEST(CounterpartyFaultTest, FloodThatNeverCompletesAMessageEndsTheSession) {
  struct Case {
    std::string name;
    std::string head;
    std::string unit;  // repeated until the gateway gives up
  };
  const std::vector<Case> cases = {
      {"message start, then SOH-terminated fields without end", "8=FIX.4.4\0019=5\00135=W\001",
       "58=" + std::string(250, 'y') + "\001"},
      {"no message start at all", "", std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SessionHarness h;
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    log.clear();

    std::string block = c.head;
    while (block.size() < 256 * 1024) block += c.unit;
    ASSERT_TRUE(peer->sendRaw(block));
    // Up to 16 MiB more; the gateway stops reading long before.
    for (int i = 0; i < 64 && h.status() == kStatusLoggedIn; ++i) {
      std::string more;
      while (more.size() < 256 * 1024) more += c.unit;
      if (!peer->sendRaw(more)) break;
    }
    ASSERT_TRUE(
        log.waitFor(fmt::format("[FIX] Incomplete message from {} exceeds 1048576 bytes, disconnecting", kName), 10s));
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    EXPECT_EQ(log.count("[FIX] Received from"), 0u);  // nothing was dispatched
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
  }
}

// One byte per write, with a pause so that most reads see a single byte: the
// Logon answer still logs the session on, a TestRequest is still answered and
// a quote still reaches the queue.
TEST(CounterpartyFaultTest, TrickleOneByteAtATime) {
  auto trickle = [](FixPeer& p, const std::string& bytes) {
    const int one = 1;
    ::setsockopt(p.stream().fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char b : bytes) {
      if (!p.sendRaw(std::string_view(&b, 1))) return false;
      std::this_thread::sleep_for(300us);
    }
    return true;
  };
  LogCapture log;
  HarnessOptions o;
  o.timings.logonReadTimeout = 5s;
  o.timings.heartbeatInterval = 30s;
  o.acceptor.onLogon = [&](FixPeer& p, const std::string&) { trickle(p, p.logonAnswer()); };
  SessionHarness h(o);
  std::shared_ptr<FixPeer> peer = h.logIn();
  ASSERT_TRUE(peer);

  ASSERT_TRUE(trickle(*peer, peer->build("1", "112=SLOW\001")));
  std::optional<std::string> hb = peer->receiveType("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), "SLOW");

  ASSERT_TRUE(trickle(*peer, snapshot(*peer, "XAUUSD")));
  std::optional<MarketData> q = h.gw->GetMarketData().popFor(3s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Bid, 1.5);
  EXPECT_EQ(log.count("error"), 0u);
  EXPECT_EQ(h.session->InSeqNum.load(), 3);
}

// The counterparty stops reading while the gateway answers it with a message
// larger than the socket buffers take (a Heartbeat echoing a huge TestReqID,
// or the resend of a huge stored request): the answer's write runs into its
// deadline with part of the message on the wire. Nothing the gateway writes
// after that can be framed correctly any more, so the session must end there
// (the stream closed, "DISCONNECTED") instead of carrying on with further
// messages behind the torn one.
TEST(CounterpartyFaultTest, WriteThatTimesOutMidMessageEndsTheSession) {
  // Below the reader's carry-over bound, above what the buffers take at once.
  const std::string huge(900 * 1024, 't');
  struct Case {
    std::string name;
    bool storeHugeRequest;        // subscribe to `huge` while the peer still reads
    std::string msgType, fields;  // what the peer sends once it stops reading
    std::string failedLine;       // the peer reads again once this is logged
  };
  const std::vector<Case> cases = {
      // The torn answer closes the stream, so the session ends: reading
      // again after that shows what, if anything, followed it.
      {"Heartbeat answering a TestRequest", false, "1", "112=" + huge + "\001",
       "[FIX] Disconnected from YOFX Market Data Feed"},
      // Reading again at once leaves room for the next Heartbeat: it must not
      // follow the torn resend.
      // (The stored request's number, which heartbeats sent before it may
      // have moved on, completes the line.)
      {"resend of a stored request", true, "2", "7=2\00116=0\001",
       "[FIX] Resend to YOFX Market Data Feed stopped at message "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SessionHarness h;  // heartbeat 200 ms, write 500 ms, Logout 300 ms
    std::shared_ptr<FixPeer> peer = h.logIn();
    ASSERT_TRUE(peer);
    // A fixed receive buffer, set before anything large arrives: the kernel
    // would otherwise let it grow (up to tens of MiB, and it does not shrink
    // again) until the whole answer fits and the write never blocks.
    const int rcvbuf = 64 * 1024;
    ASSERT_EQ(::setsockopt(peer->stream().fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
    std::string failedLine = c.failedLine;
    if (c.storeHugeRequest) {
      const Result<std::string> sub = h.gw->SubscribeMarketData("YOFX2", huge);
      ASSERT_TRUE(sub.has_value()) << sub.error().message();
      std::optional<std::string> request = peer->receiveType("V");
      ASSERT_TRUE(request);
      failedLine += fmt::format("{}:", extractTag(*request, "34"));
    }
    peer->stopReading();
    const int64_t sentBefore = h.session->OutSeqNum.load();
    ASSERT_TRUE(peer->send(c.msgType, c.fields));
    if (!c.storeHugeRequest) {
      ASSERT_TRUE(waitUntil([&] { return h.session->OutSeqNum.load() > sentBefore; }));  // the answer's number
    }
    ASSERT_TRUE(log.waitFor(failedLine, 5s));
    peer->resumeReading();

    EXPECT_TRUE(h.waitForStatus(kStatusDisconnected, 5s));
    EXPECT_TRUE(peer->waitClosed(5s));
    // What reached the counterparty: whole messages, then at most one that
    // does not validate (the torn answer, with whatever the teardown
    // appended), and nothing after it.
    const std::vector<std::string> got = peer->history();
    size_t firstBad = got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      if (!validateMessage(got[i]).ok()) {
        firstBad = i;
        break;
      }
    }
    EXPECT_GE(firstBad + 1, got.size()) << (got.size() - firstBad - 1) << " message(s) followed the torn one";
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
  }
}

// ---- Handshakes cut short ---------------------------------------------------

// A proxy, or a TLS peer, that closes in the middle of its handshake: the
// attempt fails at once with the stage's line and leaves the session
// "DISCONNECTED", without a task or a stream.
TEST(HandshakeFaultTest, PeerVanishesMidHandshake) {
  const std::string socksOk = std::string("\x05\x02", 2) + std::string("\001\x00", 2) +
                              std::string("\x05\x00\x00\001\x7f\x00\x00\001\x00\001", 10);
  struct Case {
    std::string name;
    std::vector<ProxyScript> scripts;  // one per proxy connection
    bool tls;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SOCKS5 proxy closes after the greeting, HTTP proxy after the request",
       {{ProxyStep::read(3), ProxyStep::close()}, {ProxyStep::readUntil("\r\n\r\n"), ProxyStep::close()}},
       false,
       "[FIX] Failed to connect to {}: failed to read proxy response: "},
      {"SOCKS5 proxy closes after the authentication request",
       {{ProxyStep::read(3), ProxyStep::send(std::string("\x05\x02", 2)), ProxyStep::read(1), ProxyStep::close()},
        {ProxyStep::readUntil("\r\n\r\n"), ProxyStep::send("HTTP/1.1 403 Forbidden\r\n\r\n"), ProxyStep::close()}},
       false,
       "[FIX] Failed to connect to {}: proxy connection failed: HTTP/1.1 403 Forbidden"},
      {"tunnel granted, then the far end closes before the Logon answer",
       {{ProxyStep::read(3), ProxyStep::send(socksOk.substr(0, 2)),
         ProxyStep::read(1 + 1 + 10 + 1 + 8),  // the authentication request
         ProxyStep::send(socksOk.substr(2, 2)), ProxyStep::read(10), ProxyStep::send(socksOk.substr(4)),
         ProxyStep::read(1), ProxyStep::close()}},
       false,
       "[FIX] Logon failed for {}: failed to read logon response: "},
      {"TLS peer closes after the ClientHello",
       {{ProxyStep::read(5), ProxyStep::close()}},
       true,
       "[FIX] TLS handshake failed for {}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedProxy server(c.scripts);
    HarnessOptions o;
    o.acceptor.autoLogon = false;
    // Long limits: a vanished peer must be noticed at once, not waited out.
    o.timings.socks5Timeout = 30s;
    o.timings.httpProxyTimeout = 30s;
    o.timings.tlsHandshakeTimeout = 30s;
    o.timings.logonReadTimeout = 30s;
    o.configure = [&](SessionConfig& s) {
      if (c.tls) {
        s.Port = server.port();
        s.SSL = true;
      } else {
        s.UseProxy = true;
        s.ProxyHost = "127.0.0.1";
        s.ProxyPort = server.port();
        s.ProxyUsername = "proxy-user";
        s.ProxyPassword = "proxy-pw";
      }
    };
    SessionHarness h(o);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.gw->Connect("YOFX2").ok());
    ASSERT_TRUE(log.waitFor(fmt::format(fmt::runtime(c.line), kName), 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_TRUE(h.waitForStatus(kStatusDisconnected));
    EXPECT_EQ(h.conn(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return h.gw->runningTasks() == 0; }));
    for (size_t i = 0; i < c.scripts.size(); ++i) EXPECT_TRUE(server.waitClosed(i, 3000)) << "connection " << i;
  }
}

// ---- The store directory ----------------------------------------------------

// A store directory that is missing, or a file in its place: the session logs
// on and works, nothing is written anywhere, and a file in the way is left as
// it was.
TEST(StoreFaultTest, MissingStoreDirectoryOrAFileInItsPlace) {
  for (const bool fileInPlace : {false, true}) {
    SCOPED_TRACE(fileInPlace ? "a file in place of the directory" : "missing directory");
    LogCapture log;
    TempDir outer;
    const std::string store = outer.path() + "/store";
    if (fileInPlace) {
      std::ofstream(store) << "not a directory";
    }
    FixAcceptor acceptor;
    auto gw = testing::makeGateway(store, {testing::sessionFor(acceptor)});
    ASSERT_TRUE(gw->Connect("YOFX2").ok());
    std::shared_ptr<FixPeer> peer = acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitUntil([&] { return gw->GetDetailedStatus().at("YOFX2").Status == "LOGGED_IN"; }));
    exerciseSession(*gw, *peer, "T");
    EXPECT_TRUE(gw->Disconnect("YOFX2").ok());
    gw->Shutdown();

    if (fileInPlace) {
      EXPECT_EQ(dirEntries(outer.path()), std::vector<std::string>{"store"});
      EXPECT_EQ(readFile(store), "not a directory");
    } else {
      EXPECT_TRUE(dirEntries(outer.path()).empty());
    }
    for (const std::string& l : log.lines()) EXPECT_EQ(l.find("store"), std::string::npos) << l;
  }
}

// Makes a directory read-only for this process: by its mode bits for an
// ordinary user, by a read-only bind mount of it onto itself for root (who
// ignores mode bits). ok() is false when neither is possible here.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(path_.c_str(), 0555) == 0;
      return;
    }
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    ok_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyDir() { release(); }
  ReadOnlyDir(const ReadOnlyDir&) = delete;
  ReadOnlyDir& operator=(const ReadOnlyDir&) = delete;

  bool ok() const { return ok_; }
  void release() {
    if (mounted_) {
      ::umount2(path_.c_str(), MNT_DETACH);
      mounted_ = false;
    } else if (ok_) {
      ::chmod(path_.c_str(), 0755);
    }
    ok_ = false;
  }

 private:
  std::string path_;
  bool ok_ = false;
  bool mounted_ = false;
};

// A read-only store directory holding the files of an earlier run: the
// session works; the files either keep their earlier content or hold a newer
// complete pair and whole records.
TEST(StoreFaultTest, ReadOnlyStoreDirectory) {
  TempDir dir;
  std::ofstream(dir.path() + "/YOFX2.seqnums") << "12:7";
  ReadOnlyDir readOnly(dir.path());
  if (!readOnly.ok()) GTEST_SKIP() << "cannot make a directory read-only here (no mount right as root)";
  const std::string probe = dir.path() + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_LT(fd, 0) << "the directory is still writable";

  LogCapture log;
  AcceptorOptions ao;
  ao.firstSeqNum = 8;
  FixAcceptor acceptor(ao);
  auto gw = testing::makeGateway(dir.path(), {testing::sessionFor(acceptor)});
  std::shared_ptr<LPSession> s = gw->findSession("YOFX2");
  gw->loadSequenceNumbers(*s);
  ASSERT_EQ(s->OutSeqNum.load(), 12);
  ASSERT_TRUE(gw->Connect("YOFX2").ok());
  std::shared_ptr<FixPeer> peer = acceptor.waitForPeer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitUntil([&] { return gw->GetDetailedStatus().at("YOFX2").Status == "LOGGED_IN"; }));
  exerciseSession(*gw, *peer, "T");
  gw->Shutdown();
  readOnly.release();

  expectWholePair(dir.path() + "/YOFX2.seqnums");
  EXPECT_FALSE(exists(dir.path() + "/YOFX2.msgs"));
  EXPECT_FALSE(exists(dir.path() + "/YOFX2.seqnums.tmp"));
}

// A store on a small tmpfs that is full, or fills up during the session.
// Saves and journal appends start failing; the session goes on regardless, the
// sequence-number file keeps one complete pair (here always the newest: a
// longer pair is written in place), and the journal holds only whole records.
// Needs the right to mount (root); skipped otherwise.
class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mountPoint_ = dir_.path() + "/small";
    ::mkdir(mountPoint_.c_str(), 0755);
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << errnoText(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  // Fills the file system, then frees `keep` bytes (whole pages) again.
  void fillLeaving(size_t keep) {
    const std::string filler = mountPoint_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    ASSERT_GE(size, static_cast<off_t>(keep));
    ASSERT_EQ(::ftruncate(fd, size - static_cast<off_t>(keep)), 0);
    ::close(fd);
  }

  std::string seqnums() const { return mountPoint_ + "/YOFX2.seqnums"; }

  // A logged-on session over the nearly full store, with the sequence-number
  // file of an earlier run ("12:7") on it: 120 TestRequests answered (about
  // 100 bytes of journal each, enough to run through the free pages) and a
  // quote delivered. Leaves the numbers in out_ and in_.
  void runSession(size_t keep) {
    ::unlink((mountPoint_ + "/YOFX2.msgs").c_str());
    ::unlink((mountPoint_ + "/filler").c_str());
    std::ofstream(seqnums(), std::ios::trunc) << "12:7";
    fillLeaving(keep);

    LogCapture log;
    AcceptorOptions ao;
    ao.firstSeqNum = 8;
    FixAcceptor acceptor(ao);
    auto gw = testing::makeGateway(mountPoint_, {testing::sessionFor(acceptor)});
    std::shared_ptr<LPSession> s = gw->findSession("YOFX2");
    gw->loadSequenceNumbers(*s);
    ASSERT_EQ(s->OutSeqNum.load(), 12);
    ASSERT_TRUE(gw->Connect("YOFX2").ok());
    std::shared_ptr<FixPeer> peer = acceptor.waitForPeer();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(waitUntil([&] { return gw->GetDetailedStatus().at("YOFX2").Status == "LOGGED_IN"; }));
    for (int i = 0; i < 120; ++i) {
      ASSERT_TRUE(peer->send("1", fmt::format("112=T{}\001", i)));
      std::optional<std::string> hb;
      do {  // periodic Heartbeats (no TestReqID) may come first
        hb = peer->receiveType("0");
      } while (hb && extractTag(*hb, "112").empty());
      ASSERT_TRUE(hb);
      ASSERT_EQ(extractTag(*hb, "112"), fmt::format("T{}", i));
    }
    exerciseSession(*gw, *peer, "LAST");
    gw->Shutdown();
    out_ = s->OutSeqNum.load();
    in_ = s->InSeqNum.load();
  }

  TempDir dir_;
  std::string mountPoint_;
  bool mounted_ = false;
  int64_t out_ = 0, in_ = 0;
};

TEST_F(FullDiskTest, SessionGoesOnAndSequenceFileStaysWhole) {
  for (const size_t keep : {size_t{0}, size_t{2 * 4096}}) {
    SCOPED_TRACE(fmt::format("{} bytes left free", keep));
    runSession(keep);
    EXPECT_EQ(readFile(seqnums()), fmt::format("{}:{}", out_, in_));
    EXPECT_FALSE(exists(seqnums() + ".tmp"));
  }
}

// A journal append that the full disk cuts short must not leave part of a
// record behind (a last line like "98|8=FIX.4.4^A" without a line feed): the
// next record would be glued to it once space is back.
TEST_F(FullDiskTest, JournalHoldsOnlyWholeRecords) {
  for (const size_t keep : {size_t{0}, size_t{2 * 4096}}) {
    SCOPED_TRACE(fmt::format("{} bytes left free", keep));
    runSession(keep);
    expectWholeRecords(mountPoint_ + "/YOFX2.msgs");
  }
}

// ---- Connect / Disconnect storms --------------------------------------------

// Several threads connect and disconnect one session at once while another
// reads the status. Nothing deadlocks; afterwards the session is disconnected,
// no gateway task is left, and once the counterparty's side is gone the
// process has exactly the threads and descriptors it had before.
TEST(StormTest, ConcurrentConnectAndDisconnectLeakNothing) {
  LogCapture log;
  TempDir dir;
  // A sanitizer runtime starts a helper thread of its own at the first
  // thread creation; let that happen before the counts are taken.
  std::thread([] {}).join();
  const size_t fdsBefore = openDescriptors();
  const size_t threadsBefore = threads();
  {
    auto acceptor = std::make_unique<FixAcceptor>();
    // A store directory that does not exist: the gateway holds no file open.
    auto gw = testing::makeGateway(dir.path() + "/absent", {testing::sessionFor(*acceptor)});

    constexpr int kThreads = 4, kCycles = 40;
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kCycles; ++i) {
          Error err = gw->Connect("YOFX2");
          EXPECT_TRUE(err.ok() || err.message().starts_with("session already ")) << err.message();
          if ((i + t) % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
          EXPECT_TRUE(gw->Disconnect("YOFX2").ok());
        }
        finished.fetch_add(1);
      });
    }
    workers.emplace_back([&] {
      while (!stop.load()) {
        const auto status = gw->GetDetailedStatus();
        EXPECT_EQ(status.size(), 1u);
      }
    });

    // Well within the case's own ctest limit (30 s), so that a deadlock is
    // reported here, not by ctest killing the program without a word.
    if (!waitUntil([&] { return finished.load() == kThreads; }, 20s)) {
      ADD_FAILURE() << "Connect/Disconnect did not finish: deadlock";
      std::abort();  // joining would hang
    }
    stop.store(true);
    for (std::thread& w : workers) w.join();

    ASSERT_TRUE(gw->Disconnect("YOFX2").ok());
    ASSERT_TRUE(waitUntil([&] { return gw->runningTasks() == 0; }, 10s)) << gw->runningTasks() << " tasks left";
    EXPECT_EQ(gw->GetDetailedStatus().at("YOFX2").Status, "DISCONNECTED");
    EXPECT_GT(acceptor->accepted(), 0u);

    // With the counterparty gone, only what the idle gateway holds is left,
    // and that is nothing.
    acceptor.reset();
    EXPECT_TRUE(waitUntil([&] { return threads() == threadsBefore; })) << threads() << " vs " << threadsBefore;
    EXPECT_EQ(openDescriptors(), fdsBefore);
  }
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

}  // namespace
}  // namespace fix
