#include "fix/testing/name_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fix::testing {
namespace {

// The port stays 0 in the zeroed address, so the kernel picks a free one, which getsockname then
// reads back. The caller owns the returned descriptor.
int bindLoopbackUdp(int& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Question {
  std::string name;  // lower case, labels joined with '.'
  size_t end = 0;    // offset just past QTYPE and QCLASS
  uint16_t type = 0;
};

// The first question of a query, or nullopt when the packet is not one.
std::optional<Question> parseQuestion(const uint8_t* p, size_t n) {
  // A DNS header is 12 bytes. The top bit of byte 2 marks a response, and bytes 4 and 5 hold the
  // question count in network order, which must be exactly 1.
  if (n < 12 || (p[2] & 0x80) != 0 || ((p[4] << 8) | p[5]) != 1) return std::nullopt;
  Question q;
  size_t off = 12;
  // Each label is a length byte and that many characters, and a zero length ends the name. For
  // example 3 "foo" 2 "io" 0 from offset 12 gives "foo.io" and leaves off at 20, so end becomes
  // 24.
  for (;;) {
    if (off >= n) return std::nullopt;
    const size_t len = p[off++];
    if (len == 0) break;
    // Lengths above 63 are not plain labels (compression pointers set the top two bits), so such a
    // packet is refused. The second test keeps the append inside the packet.
    if (len > 63 || off + len > n) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(p + off), len);
    off += len;
  }
  if (off + 4 > n) return std::nullopt;
  q.type = static_cast<uint16_t>((p[off] << 8) | p[off + 1]);
  q.end = off + 4;
  q.name = lower(q.name);
  return q;
}

}  // namespace

// ---- SilentNameServer -------------------------------------------------------

SilentNameServer::SilentNameServer() { fd_ = bindLoopbackUdp(port_); }
SilentNameServer::~SilentNameServer() { ::close(fd_); }

std::string SilentNameServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

// Each datagram is taken off the queue as it is counted, so received_ carries the total from call
// to call. MSG_DONTWAIT makes recv fail on an empty queue, which ends the loop instead of blocking
// the test.
int SilentNameServer::queries() {
  char buf[1500];
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++received_;
  return received_;
}

// ---- LoopbackNameServer -----------------------------------------------------

namespace {
std::map<std::string, std::vector<std::string>> oneAddressEach(const std::map<std::string, std::string>& names) {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& [name, address] : names) m[name] = {address};
  return m;
}
}  // namespace

LoopbackNameServer::LoopbackNameServer(std::map<std::string, std::string> names)
    : LoopbackNameServer(oneAddressEach(names)) {}

LoopbackNameServer::LoopbackNameServer(std::map<std::string, std::vector<std::string>> names, AAAAAnswers aaaa)
    : names_([&] {
        // Keys are lowered here because parseQuestion lowers the name it looks up. Keys that
        // differ only in case collapse into one, and the last in map order wins.
        std::map<std::string, std::vector<std::string>> m;
        for (auto& [k, v] : names) m[lower(k)] = v;
        return m;
      }()),
      aaaa_(aaaa) {
  fd_ = bindLoopbackUdp(port_);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Started last, as serve() uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

LoopbackNameServer::~LoopbackNameServer() {
  const uint64_t one = 1;
  // An eventfd takes writes of exactly 8 bytes. serve() never reads the value back, so the
  // descriptor stays readable until the loop sees it.
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

std::string LoopbackNameServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

void LoopbackNameServer::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    uint8_t in[1500];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // poll may report a datagram that the kernel then drops. Without MSG_DONTWAIT the thread could
    // block here and miss the wake-up.
    const ssize_t n = ::recvfrom(fd_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const std::optional<Question> q = parseQuestion(in, static_cast<size_t>(n));
    if (!q) continue;
    // Packets that do not parse are not counted. An AAAA query counts in both counters, even when
    // it is left unanswered.
    queries_.fetch_add(1);
    constexpr uint16_t kA = 1, kAAAA = 28;
    if (q->type == kAAAA) {
      aaaaQueries_.fetch_add(1);
      if (aaaa_ == kAAAANeverAnswered) continue;
    }

    // The records of the family asked for: A (4 bytes) or AAAA (16 bytes).
    const auto known = names_.find(q->name);
    std::vector<std::vector<uint8_t>> records;
    if (known != names_.end() && (q->type == kA || q->type == kAAAA)) {
      for (const std::string& text : known->second) {
        uint8_t bytes[16];
        if (q->type == kA && ::inet_pton(AF_INET, text.c_str(), bytes) == 1) records.emplace_back(bytes, bytes + 4);
        if (q->type == kAAAA && ::inet_pton(AF_INET6, text.c_str(), bytes) == 1)
          records.emplace_back(bytes, bytes + 16);
      }
    }
    // Copying the query keeps its ID and question, by which the client matches the reply. Anything
    // after the question is cut off, so the authority and additional counts are zeroed below.
    std::vector<uint8_t> out(in, in + q->end);                              // header and question
    out[2] = static_cast<uint8_t>(0x80 | (in[2] & 0x01));                   // a response; recursion desired as asked
    out[3] = static_cast<uint8_t>(0x80 | (known == names_.end() ? 3 : 0));  // recursion available; NXDOMAIN?
    out[6] = 0;
    out[7] = static_cast<uint8_t>(records.size());  // ANCOUNT
    out[8] = out[9] = out[10] = out[11] = 0;
    // 0xC00C is a compression pointer to offset 12, where the question's name starts. The fixed
    // part is 12 bytes, so an A record adds 16 bytes and an AAAA record 28.
    for (const std::vector<uint8_t>& r : records) {
      // Name -> the question, the type asked, IN, TTL 60, the address's length.
      const uint8_t rr[] = {0xC0, 0x0C, 0, static_cast<uint8_t>(q->type), 0, 1, 0, 0,
                            0,    60,   0, static_cast<uint8_t>(r.size())};
      out.insert(out.end(), rr, rr + sizeof rr);
      out.insert(out.end(), r.begin(), r.end());
    }
    ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace fix::testing
