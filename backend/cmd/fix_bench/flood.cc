/*
 * Builds a whole run of FIX messages in advance, then acts as the acceptor on one loopback
 * connection and sends them. FloodPlan lays the messages end to end in one buffer and remembers
 * where each one's stamps and checksum sit, so stamping overwrites bytes in place and moves
 * nothing. FloodSource's thread accepts a peer, shakes hands in kFix mode, sends through flood or
 * paced, and then drains until the peer closes. A message must be stamped before its first byte is
 * sent and left alone afterwards. What the peer sends meanwhile collects in inbound_, and drain
 * answers it.
 */
#include "flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/support/posix_support.h"

namespace fixbench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSendingTimeWidth = 24;  // YYYYMMDD-HH:MM:SS.ffffff
constexpr size_t kMdReqIDWidth = 16;      // microseconds since the epoch
// One write's worth. Messages are stamped just before the write that carries
// their first byte, so a short write leaves at most this much stamped early.
constexpr size_t kWriteChunk = 16 * 1024;
constexpr auto kAcceptTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kDrainTimeout = std::chrono::seconds(30);

// The bytes are added as unsigned, since a plain char may be negative. Overflow would not matter:
// only the sum modulo 256 is used, and 2^32 is a multiple of 256.
uint32_t byteSum(std::string_view s) {
  uint32_t sum = 0;
  for (unsigned char c : s) sum += c;
  return sum;
}

// Writes exactly three digits with leading zeros, so 7 becomes "007". v must be below 1000, or the
// first character is no longer a digit.
void put3(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 100);
  p[1] = static_cast<char>('0' + v / 10 % 10);
  p[2] = static_cast<char>('0' + v % 10);
}

int64_t unixMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A price with five decimals that walks through a small range.
std::string price(int64_t base, size_t i, int64_t step) {
  // The value counts hundred-thousandths: base 110000, i = 3 and step 1 give 110003, printed as
  // "1.10003". The walk starts again after 997 messages.
  const int64_t v = base + static_cast<int64_t>(i % 997) * step;
  return fmt::format("{}.{:05d}", v / 100000, v % 100000);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// ---- FloodPlan --------------------------------------------------------------

FloodPlan::FloodPlan(size_t quotes, std::string_view senderCompID, std::string_view targetCompID, int64_t firstSeqNum,
                     Kind kind)
    : quotes_(quotes), firstSeqNum_(firstSeqNum), kind_(kind) {
  // Both placeholders are exactly as long as the stamps that replace them, so the BodyLength
  // computed here stays right after stamping.
  const std::string sendingTimePlaceholder = "00000000-00:00:00.000000";
  const std::string mdReqIDPlaceholder(kMdReqIDWidth, '0');
  // Only a capacity guess that saves reallocations; longer messages still fit, because the string
  // grows.
  data_.reserve((quotes + 1) * 190);
  slots_.reserve(quotes + 1);
  std::string body;
  // Runs once more than there are quotes: the last pass builds the end marker. With zero quotes
  // the plan is that marker alone.
  for (size_t i = 0; i <= quotes; ++i) {
    const std::string_view symbol = i == quotes ? kEndSymbol : kFloodSymbol;
    const bool quote = kind == Kind::kQuotes;
    body.clear();
    fix::appendStandardHeader(body, quote ? fix::kMsgTypeMarketDataSnapshot : fix::kMsgTypeExecutionReport,
                              senderCompID, targetCompID, firstSeqNum + static_cast<int64_t>(i),
                              sendingTimePlaceholder);
    // The value is followed by one SOH, hence the extra 1. For a body of 80 bytes at this point,
    // the 24-byte value starts at 80 - 1 - 24 = 55.
    const size_t stAt = body.size() - 1 - sendingTimePlaceholder.size();  // the header ends with SendingTime
    if (!quote) {
      // A fill: order and execution IDs, then the stamp in Text.
      fix::appendField(body, fix::tag::OrderID, fmt::format("ORD-{}", i));
      fix::appendField(body, fix::tag::ExecID, fmt::format("EXEC-{}", i));
      fix::appendField(body, fix::tag::ExecType, "F");   // trade
      fix::appendField(body, fix::tag::OrdStatus, "2");  // filled
      fix::appendField(body, fix::tag::Side, "1");       // buy
      fix::appendField(body, fix::tag::Symbol, symbol);
      fix::appendField(body, fix::tag::LastQty, static_cast<int64_t>(1000000 + (i % 7) * 100000));
      fix::appendField(body, fix::tag::LastPx, price(110000, i, 1));
    }
    fix::appendField(body, quote ? fix::tag::MDReqID : fix::tag::Text, mdReqIDPlaceholder);
    // Has to be taken before another field is appended, because it counts back from the current
    // end of the body.
    const size_t idAt = body.size() - 1 - mdReqIDPlaceholder.size();
    if (quote) {
      fix::appendField(body, fix::tag::Symbol, symbol);
      // The count must match the two entries that follow, one bid and one offer.
      fix::appendField(body, fix::tag::NoMDEntries, 2);
      fix::appendField(body, fix::tag::MDEntryType, "0");  // bid
      fix::appendField(body, fix::tag::MDEntryPx, price(110000, i, 1));
      fix::appendField(body, fix::tag::MDEntrySize, static_cast<int64_t>(1000000 + (i % 7) * 100000));
      fix::appendField(body, fix::tag::MDEntryType, "1");  // offer
      fix::appendField(body, fix::tag::MDEntryPx, price(110020, i, 1));
      fix::appendField(body, fix::tag::MDEntrySize, static_cast<int64_t>(1500000 + (i % 5) * 100000));
    }
    const std::string msg = fix::buildMessage(kBeginString, body);

    // Before the body: BeginString and BodyLength; after it the trailer,
    // "10=" and three digits and an SOH.
    constexpr size_t kTrailerSize = 7;
    // What is left after taking off trailer and body is the length of the prefix. A 170-byte body
    // behind "8=FIX.4.4" and "9=170", each with its SOH, makes a 193-byte message, and 193 - 7 -
    // 170 = 16.
    const size_t bodyAt = msg.size() - kTrailerSize - body.size();
    Slot s{};
    s.start = data_.size();
    s.sendingTime = s.start + bodyAt + stAt;
    s.mdReqID = s.start + bodyAt + idAt;
    // The message ends with three checksum digits and an SOH, so the digits start four bytes
    // before its end.
    s.checksum = s.start + msg.size() - 4;
    // The FIX checksum covers everything before "10=". Taking the placeholders' bytes out leaves
    // the part that stays the same, to which stamp() adds the sum of the real stamps.
    s.baseSum = byteSum(std::string_view(msg).substr(0, msg.size() - kTrailerSize)) - byteSum(sendingTimePlaceholder) -
                byteSum(mdReqIDPlaceholder);
    data_ += msg;
    slots_.push_back(s);
  }
}

// Binary search works because the starts ascend in build order. With starts 0, 190 and 380, offset
// 190 gives 1, offset 191 gives 2 and offset 400 gives 3, which is the message count and not a
// valid index.
size_t FloodPlan::firstMessageAtOrAfter(size_t offset) const {
  auto it =
      std::lower_bound(slots_.begin(), slots_.end(), offset, [](const Slot& s, size_t off) { return s.start < off; });
  return static_cast<size_t>(it - slots_.begin());
}

// The texts and their byte sum are made once for the range, so its messages share one instant and
// each costs only two copies and a checksum.
void FloodPlan::stamp(size_t from, size_t to, std::chrono::system_clock::time_point now) {
  std::string st;
  fix::appendSendingTime(st, now);  // milliseconds; three more digits below
  const int64_t us = unixMicros(now);
  char extra[3];
  // The microseconds within the millisecond: for a time ending in .123456 the text already ends in
  // .123 and this adds "456". Both stamps thus come from the same instant.
  put3(extra, static_cast<unsigned>(us % 1000));
  st.append(extra, 3);
  const std::string id = fmt::format("{:016d}", us);
  const uint32_t stampSum = byteSum(st) + byteSum(id);
  for (size_t i = from; i < to; ++i) {
    const Slot& s = slots_[i];
    std::memcpy(&data_[s.sendingTime], st.data(), kSendingTimeWidth);
    std::memcpy(&data_[s.mdReqID], id.data(), kMdReqIDWidth);
    // If the two sums add up to 10000, the checksum is 10000 mod 256 = 16, written as "016".
    put3(&data_[s.checksum], (s.baseSum + stampSum) & 0xFFu);
  }
}

// Sixteen digits fit easily in an int64_t, so the loop cannot overflow. The consumer records no
// latency for a result of -1.
int64_t stampMicros(std::string_view mdReqID) {
  if (mdReqID.size() != kMdReqIDWidth) return -1;
  int64_t v = 0;
  for (char c : mdReqID) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// ---- FloodSource ------------------------------------------------------------

FloodSource::FloodSource(FloodPlan& plan) : plan_(plan) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error_ = fmt::format("socket: {}", fix::errnoText(errno));
    return;
  }
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below then reads back which one it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = fmt::format("listen: {}", fix::errnoText(errno));
    ::close(listenFd_);
    // Marks the source as unusable: start() then does nothing, and the destructor does not close
    // the descriptor a second time.
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
}

// The thread polls and accepts on the listening socket, so it has to be joined before that socket
// is closed.
FloodSource::~FloodSource() {
  requestStop();
  join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// A previous thread must be joined first, since assigning to a std::thread that is still joinable
// terminates the process.
void FloodSource::start(Mode mode) {
  if (listenFd_ < 0) return;
  thread_ = std::thread([this, mode] { run(mode); });
}

void FloodSource::join() {
  if (thread_.joinable()) thread_.join();
}

void FloodSource::run(Mode mode) {
  tid_.store(static_cast<int>(::gettid()));
  // Accept one connection.
  const auto acceptBy = Clock::now() + kAcceptTimeout;
  int fd = -1;
  // Waiting in slices of 100 ms lets a stop request or the deadline be noticed even when nobody
  // connects.
  while (fd < 0) {
    if (stop_.load() || Clock::now() > acceptBy) {
      error_ = "no connection to accept";
      return;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Without this, small writes could be held back until earlier data is acknowledged, which would
  // distort the latencies of a paced run.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // readAvailable relies on this: it reads until the socket reports that nothing is left, where a
  // blocking read would hang.
  setNonBlocking(fd);
  nextOutSeq_ = 1;
  (void)inbound_.take();

  bool ok = true;
  if (mode == Mode::kFix) ok = handshake(fd);
  if (ok) ok = rate_ > 0 ? paced(fd) : flood(fd);
  if (ok) {
    // The planned messages carry their own sequence numbers and do not advance nextOutSeq_. A plan
    // of 1000 quotes starting at 2 ends with the marker at 1002, so the answers sent by drain
    // continue at 1003.
    nextOutSeq_ = plan_.lastSeqNum() + 1;
    drain(fd);
  }
  ::close(fd);
}

// Reads what is there into `into` without waiting; false when the peer has
// closed.
static bool readAvailable(int fd, fix::Framer& into) {
  constexpr size_t kReadSize = 16384;
  for (;;) {
    const std::span<char> room = into.prepare(kReadSize);
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n > 0) {
      into.commit(static_cast<size_t>(n));
      continue;
    }
    // A zero-length read means the peer has shut down its side, which differs from the "nothing
    // there yet" errors that count as success below.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::optional<std::string_view> FloodSource::nextMessage() {
  while (std::optional<std::string_view> m = inbound_.next()) {
    if (m->starts_with(fix::kMessageStart)) return m;  // stray bytes are skipped
  }
  return std::nullopt;
}

// `fields` must already be encoded, with an SOH after each field, because it is appended as it
// stands before buildMessage frames the body. The sequence number is used up even if the send
// fails.
bool FloodSource::sendAdmin(int fd, std::string_view msgType, std::string_view fields) {
  std::string body;
  fix::appendStandardHeader(body, msgType, kSourceCompID, initiatorCompID_, nextOutSeq_++,
                            fix::formatSendingTime(std::chrono::system_clock::now()));
  body += fields;
  const std::string msg = fix::buildMessage(kBeginString, body);
  size_t off = 0;
  // Limits the wait for room in the socket to about five seconds, so a peer that has stopped
  // reading cannot hold the thread here.
  const auto by = Clock::now() + std::chrono::seconds(5);
  while (off < msg.size()) {
    const ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < by) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// The heartbeat interval is fixed at 30 seconds, whatever the initiator's Logon asked for.
bool FloodSource::answerLogon(int fd) {
  std::string fields;
  fix::appendField(fields, fix::tag::EncryptMethod, 0);
  fix::appendField(fields, fix::tag::HeartBtInt, 30);
  return sendAdmin(fd, fix::kMsgTypeLogon, fields);
}

bool FloodSource::answerTestRequest(int fd, std::string_view testRequest) {
  std::string fields;
  fix::appendField(fields, fix::tag::TestReqID, fix::extractTag(testRequest, fix::tag::TestReqID));
  return sendAdmin(fd, fix::kMsgTypeHeartbeat, fields);
}

bool FloodSource::handshake(int fd) {
  const auto by = Clock::now() + kHandshakeTimeout;
  bool loggedOn = false;
  while (Clock::now() < by && !stop_.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!readAvailable(fd, inbound_)) {
      error_ = "the initiator closed the connection before its MarketDataRequest";
      return false;
    }
    // One read can bring several messages, so all are handled before polling again. Returning at
    // the MarketDataRequest leaves later ones in inbound_ for drain.
    while (const std::optional<std::string_view> m = nextMessage()) {
      const std::string_view type = fix::extractTag(*m, fix::tag::MsgType);
      if (type == fix::kMsgTypeLogon && !loggedOn) {
        // Kept as a copy because later administrative messages are addressed to this ID.
        initiatorCompID_ = std::string(fix::extractTag(*m, fix::tag::SenderCompID));
        if (!answerLogon(fd)) {
          error_ = "could not answer the Logon";
          return false;
        }
        loggedOn = true;
      } else if (type == fix::kMsgTypeTestRequest) {
        answerTestRequest(fd, *m);
      } else if (type == fix::kMsgTypeMarketDataRequest && loggedOn) {
        return true;
      }
    }
  }
  error_ = "no Logon and MarketDataRequest from the initiator";
  return false;
}

bool FloodSource::flood(int fd) {
  const char* data = plan_.data();
  const size_t total = plan_.bytes();
  size_t pos = 0;
  size_t stamped = 0;  // messages [0, stamped) carry their send instant
  std::string ignored;
  // Written before the release store below, so a thread that sees floodStarted() return true also
  // sees this time.
  floodStart_ = Clock::now();
  floodStarted_.store(true, std::memory_order_release);
  while (pos < total) {
    if (stop_.load()) {
      error_ = "stopped during the flood";
      return false;
    }
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      // Heartbeats and the like while flooding: read so the peer never
      // blocks on us, look at them afterwards.
      if (!readAvailable(fd, inbound_)) {
        error_ = "the receiver closed the connection during the flood";
        return false;
      }
    }
    // Checked only after the input has been read, so bytes that arrived together with the hang-up
    // are still taken in.
    if (p.revents & (POLLERR | POLLHUP)) {
      error_ = "the connection failed during the flood";
      return false;
    }
    if (!(p.revents & POLLOUT)) continue;
    // Write chunk after chunk while the socket takes them.
    while (pos < total) {
      const size_t end = std::min(total, pos + kWriteChunk);
      // With messages of 190 bytes and a first chunk ending at 16384, this is 87, so messages 0 to
      // 86 are stamped. Message 86 starts at 16340 and runs on into the next chunk.
      const size_t upto = plan_.firstMessageAtOrAfter(end);
      // Only messages not yet stamped are touched. Stamping again one that is partly sent would
      // join two instants in it and break its checksum, so the rest of a short write goes out with
      // its earlier stamp.
      if (upto > stamped) {
        plan_.stamp(stamped, upto, std::chrono::system_clock::now());
        stamped = upto;
      }
      const size_t want = end - pos;
      const ssize_t n = ::send(fd, data + pos, want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        error_ = fmt::format("write: {}", fix::errnoText(errno));
        return false;
      }
      pos += static_cast<size_t>(n);
      ++writes_;
      if (static_cast<size_t>(n) < want) break;  // short write: the socket is full
    }
  }
  // The kernel has accepted all bytes by now; the receiver may still have many of them to read.
  floodEnd_ = Clock::now();
  return true;
}

// Both the pointer and the remaining count move on after a partial write, so the next send resumes
// at the first unsent byte.
bool FloodSource::sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop_.load()) return false;
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 100);
      continue;
    }
    error_ = fmt::format("write: {}", w < 0 ? fix::errnoText(errno) : std::string("closed"));
    return false;
  }
  return true;
}

bool FloodSource::paced(int fd) {
  // Wake-ups as close to the turn as the kernel gives (the default slack
  // is 50 us, more than the gap between two messages at 50,000 a second).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const size_t n = plan_.messages();
  // At 50,000 messages a second the period is 20,000 ns. run() comes here only for a rate above 0,
  // so the division is sound.
  const double periodNs = 1e9 / rate_;
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const int64_t startNs = static_cast<int64_t>(start.tv_sec) * 1'000'000'000 + start.tv_nsec;
  floodStart_ = Clock::now();
  floodStarted_.store(true, std::memory_order_release);
  size_t i = 0;
  while (i < n) {
    if (stop_.load()) {
      error_ = "stopped during the paced run";
      return false;
    }
    // Counted from the start of the run and not from the previous message, so late wake-ups do not
    // add up. At a period of 20,000 ns message 5 is due 100,000 ns after the start.
    const int64_t dueNs = startNs + static_cast<int64_t>(static_cast<double>(i) * periodNs);
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (nowNs < dueNs) {
      const struct timespec due = {static_cast<time_t>(dueNs / 1'000'000'000),
                                   static_cast<long>(dueNs % 1'000'000'000)};
      // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      nowNs = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }
    // Every message whose turn has come goes out now, in one write.
    size_t j = i + 1;
    while (j < n && startNs + static_cast<int64_t>(static_cast<double>(j) * periodNs) <= nowNs) ++j;
    // The range is [i, j). At a period of 20,000 ns, waking for message 5 at 145,000 ns also takes
    // 6 (due at 120,000) and 7 (140,000) but not 8 (160,000), so j is 8.
    plan_.stamp(i, j, std::chrono::system_clock::now());
    const size_t from = plan_.offsetOf(i);
    // There is no slot after the last message, so the final batch ends at the end of the buffer.
    const size_t to = j < n ? plan_.offsetOf(j) : plan_.bytes();
    if (!sendAll(fd, plan_.data() + from, to - from)) return false;
    ++writes_;
    i = j;
    // Heartbeats and the like: read now and then, so the peer never blocks.
    if ((writes_ & 255) == 0 && !readAvailable(fd, inbound_)) {
      error_ = "the receiver closed the connection during the paced run";
      return false;
    }
  }
  floodEnd_ = Clock::now();
  return true;
}

// Keeps the connection open after the last write, so the receiver can work through its backlog and
// log out in order. The deadline is fixed on entry and later traffic does not extend it.
void FloodSource::drain(int fd) {
  auto by = Clock::now() + kDrainTimeout;
  bool answeredLogout = false;
  while (Clock::now() < by && !stop_.load()) {
    // Runs before the poll because messages read during the flood may already be waiting in
    // inbound_, and the socket would not report those again.
    while (const std::optional<std::string_view> m = nextMessage()) {
      const std::string_view type = fix::extractTag(*m, fix::tag::MsgType);
      if (type == fix::kMsgTypeLogout && !answeredLogout) {
        // Only the first Logout is answered. The loop then goes on until the peer closes, leaving
        // that step to the initiator.
        sendAdmin(fd, fix::kMsgTypeLogout, "");
        answeredLogout = true;
      } else if (type == fix::kMsgTypeTestRequest) {
        answerTestRequest(fd, *m);
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (!readAvailable(fd, inbound_)) return;  // the peer closed: done
  }
}

}  // namespace fixbench
