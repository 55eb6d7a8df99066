#include "fix/transport/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

// c-ares is set up once for the process (a no-op on Linux, but required).
int libraryStatus() {
  static const int status = ::ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// c-ares's text for a status, first letter in lower case as network error
// texts read.
std::string aresText(int status) {
  std::string s = ::ares_strerror(status);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// An IPv4 or IPv6 literal as its one address; nullopt for anything else.
std::optional<ResolvedAddress> literalAddress(const std::string& host, uint16_t port) {
  ResolvedAddress r;
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&r.addr, &v4, sizeof v4);
    r.len = sizeof v4;
    return r;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&r.addr, &v6, sizeof v6);
    r.len = sizeof v6;
    return r;
  }
  return std::nullopt;
}

void setPort(ResolvedAddress& a, uint16_t port) {
  if (a.family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.addr)->sin_port = htons(port);
  if (a.family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a.addr)->sin6_port = htons(port);
}

// What the resolver's callback reports; filled once.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ResolvedAddress> addrs;
};

void onAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* answer = static_cast<Answer*>(arg);
  if (!answer->done) {
    answer->done = true;
    answer->status = status;
    if (status == ARES_SUCCESS && result != nullptr) {
      for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addr == nullptr ||
            n->ai_addrlen > sizeof(sockaddr_storage)) {
          continue;
        }
        ResolvedAddress r;
        std::memcpy(&r.addr, n->ai_addr, n->ai_addrlen);
        r.len = n->ai_addrlen;
        answer->addrs.push_back(r);
      }
    }
  }
  if (result != nullptr) ::ares_freeaddrinfo(result);
}

// Owns a channel; destroying it ends any query still pending (its callback
// runs with ARES_EDESTRUCTION, so the Answer must outlive the channel).
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch != nullptr) ::ares_destroy(ch);
  }
  // Sets the channel up to look names up in `lookups` ("f": the hosts file,
  // "b": the name servers); c-ares's status.
  int init(const char* lookups) {
    ares_options opts{};
    std::string sources(lookups);
    opts.lookups = sources.data();
    const int rc = ::ares_init_options(&ch, &opts, ARES_OPT_LOOKUPS);
    if (rc != ARES_SUCCESS) ch = nullptr;
    return rc;
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

timeval toTimeval(Clock::duration d) {
  const auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return tv;
}

// Whether this host has a route to `a` (a UDP socket connects without
// sending anything): RFC 6724's first rule, unusable destinations last.
bool reachable(const ResolvedAddress& a) {
  const int fd = ::socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
  ::close(fd);
  return ok;
}

// The order to try addresses in (RFC 8305, section 4): the two families
// alternate, beginning with `first`; within a family the resolver's order.
std::vector<ResolvedAddress> interleave(const std::vector<ResolvedAddress>& addrs, int first) {
  std::vector<ResolvedAddress> a, b, out;
  for (const ResolvedAddress& r : addrs) (r.family() == first ? a : b).push_back(r);
  for (size_t i = 0; i < a.size() || i < b.size(); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

bool noSuchName(int status) { return status == ARES_ENOTFOUND || status == ARES_ENONAME; }

}  // namespace

Result<std::vector<ResolvedAddress>> lookupHost(std::string_view hostView, uint16_t port, Deadline deadline,
                                                std::stop_token stop, const ResolverOptions& options,
                                                std::chrono::milliseconds familyGrace) {
  const std::string host(hostView);
  auto fail = [&host](std::string_view cause) { return Fail(Error::Format("lookup {}: {}", host, cause)); };
  auto timedOut = [&host](std::string_view why) {
    return Fail(Error::Timeout(fmt::format("lookup {}: i/o timeout ({})", host, why)));
  };
  constexpr std::string_view kDeadlinePassed = "no answer from the name server within the connect time-out";
  auto withPort = [port](std::vector<ResolvedAddress> addrs) {
    for (ResolvedAddress& a : addrs) setPort(a, port);  // asked without a service: port 0
    return addrs;
  };

  if (host.empty()) return fail("no such host");
  if (std::optional<ResolvedAddress> literal = literalAddress(host, port)) {
    return std::vector<ResolvedAddress>{*literal};
  }
  if (stop.stop_requested()) return fail("operation was canceled");
  if (Clock::now() >= deadline) return timedOut(kDeadlinePassed);
  if (int rc = libraryStatus(); rc != ARES_SUCCESS) return fail(aresText(rc));

  ares_addrinfo_hints hints{};
  hints.ai_socktype = SOCK_STREAM;

  // The hosts file first, for both families at once; it answers inside the
  // call. A name it knows is never asked of a name server.
  {
    Answer fromFile;
    Channel files;
    if (int rc = files.init("f"); rc != ARES_SUCCESS) return fail(aresText(rc));
    hints.ai_family = AF_UNSPEC;
    ::ares_getaddrinfo(files.ch, host.c_str(), nullptr, &hints, &onAnswer, &fromFile);
    if (fromFile.done && fromFile.status == ARES_SUCCESS && !fromFile.addrs.empty()) {
      return withPort(interleave(fromFile.addrs, fromFile.addrs.front().family()));
    }
  }

  // The name servers: IPv6 and IPv4 addresses asked for separately. Declared
  // before the channel: the channel's destruction may still call back.
  Answer v6, v4;
  Channel channel;
  if (int rc = channel.init("b"); rc != ARES_SUCCESS) return fail(aresText(rc));
  if (!options.servers.empty()) {
    const std::string csv = fmt::format("{}", fmt::join(options.servers, ","));
    if (int rc = ::ares_set_servers_ports_csv(channel.ch, csv.c_str()); rc != ARES_SUCCESS) return fail(aresText(rc));
  }

  // A stop request wakes the wait below at once.
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  if (wake.fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  std::stop_callback onStop(stop, [fd = wake.fd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  hints.ai_family = AF_INET6;
  ::ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, &onAnswer, &v6);
  hints.ai_family = AF_INET;
  ::ares_getaddrinfo(channel.ch, host.c_str(), nullptr, &hints, &onAnswer, &v4);

  // The resolver's sockets and the wake descriptor, each wait bounded by the
  // resolver's next retry, by the deadline and, once one family has brought
  // addresses, by the grace the other family gets from then on.
  bool cancelled = false;
  bool deadlinePassed = false;
  std::optional<Clock::time_point> graceEnds;
  while (!(v6.done && v4.done)) {
    if (stop.stop_requested()) {
      cancelled = true;
      ::ares_cancel(channel.ch);
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!graceEnds && ((v6.done && !v6.addrs.empty()) || (v4.done && !v4.addrs.empty()))) {
      graceEnds = now + familyGrace;
    }
    if (graceEnds && now >= *graceEnds) {
      ::ares_cancel(channel.ch);  // the late family's query ends with ARES_ECANCELLED
      break;
    }
    if (now >= deadline) {
      deadlinePassed = true;
      ::ares_cancel(channel.ch);
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ::ares_getsock(channel.ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    fds[n] = pollfd{wake.fd, POLLIN, 0};
    timeval maxWait = toTimeval(std::min(deadline, graceEnds.value_or(deadline)) - now);
    timeval wait{};
    const timeval* w = ::ares_timeout(channel.ch, &maxWait, &wait);
    const int ms = static_cast<int>(w->tv_sec * 1000 + (w->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n + 1, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::ares_cancel(channel.ch);
      return fail(fmt::format("poll: {}", std::strerror(err)));
    }
    if (ready == 0) {
      ::ares_process_fd(channel.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's retries and time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      const bool readable = (re & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (re & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ::ares_process_fd(channel.ch, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  if (cancelled) return fail("operation was canceled");
  std::vector<ResolvedAddress> all = withPort(v6.addrs);
  for (const ResolvedAddress& a : withPort(v4.addrs)) all.push_back(a);
  if (!all.empty()) {
    const bool v6First = !v6.addrs.empty() && reachable(all.front());
    return interleave(all, v6First ? AF_INET6 : AF_INET);
  }
  if (deadlinePassed) return timedOut(kDeadlinePassed);
  // Neither family brought an address.
  if (noSuchName(v6.status) || noSuchName(v4.status)) return fail("no such host");
  if (v6.status == ARES_ETIMEOUT || v4.status == ARES_ETIMEOUT) return timedOut("no answer from the name server");
  if ((v6.status == ARES_SUCCESS || v6.status == ARES_ENODATA) &&
      (v4.status == ARES_SUCCESS || v4.status == ARES_ENODATA)) {
    return fail("no such host");
  }
  return fail(aresText(v4.status != ARES_SUCCESS && v4.status != ARES_ENODATA ? v4.status : v6.status));
}

}  // namespace fix
