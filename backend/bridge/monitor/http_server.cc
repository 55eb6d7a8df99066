#include "bridge/monitor/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "fix/support/sync.h"

namespace fixbridge {
namespace {

using Clock = std::chrono::steady_clock;

// Set on the accepting thread while it answers a connection beyond the
// bound itself (BoundedPool::enqueue).
thread_local bool tlOverloaded = false;
// When the connection being served was accepted (BoundedPool::enqueue).
thread_local Clock::time_point tlAcceptedAt{};

// After an answer: what the client still sends is read and dropped for at
// most this long (shorter on the accepting thread, which must get back to
// accepting), or up to this many bytes, before the close.
constexpr std::chrono::milliseconds kLinger{200};
constexpr std::chrono::milliseconds kOverloadLinger{20};
constexpr size_t kLingerBytes = 64 * 1024;
constexpr int kListenBacklog = 512;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Milliseconds to `deadline`, rounded up: a wait of that long ends at or
// after it.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// Waits up to `timeoutMs` until `fd` is ready for `events`.
bool waitReady(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

ssize_t recvSome(int fd, char* p, size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Writes all of `bytes` within `timeout`; false when it could not.
bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    if (!waitReady(fd, POLLOUT, remainingMs(deadline))) return false;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends the connection so that the client reads what was written: no more
// writes, then what the client still sends is dropped (bounded), then close.
void lingerAndClose(int fd, std::chrono::milliseconds linger) {
  ::shutdown(fd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + linger;
  char buf[4096];
  size_t dropped = 0;
  while (dropped < kLingerBytes && waitReady(fd, POLLIN, remainingMs(deadline))) {
    const ssize_t n = recvSome(fd, buf, sizeof buf);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

// An error answer written by the server itself, before the library has a
// request: a short plain-text body, then the connection ends.
void answerDirectly(int fd, int status, std::string_view text, std::chrono::milliseconds timeout,
                    std::string_view extraHeaders = {}) {
  const std::string body = fmt::format("{} {}: {}\n", status, reasonPhrase(status), text);
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "Cache-Control: no-store\r\n{}\r\n{}",
      status, reasonPhrase(status), body.size(), extraHeaders, body);
  (void)sendAll(fd, answer, timeout);
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ip.clear();
  port = -1;
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// The request head as read so far, then the socket: what the library reads
// a request from.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string head, std::chrono::milliseconds ioTimeout)
      : fd_(fd), head_(std::move(head)), ioTimeoutMs_(static_cast<int>(ioTimeout.count())) {}

  bool is_readable() const override { return pos_ < head_.size() || waitReady(fd_, POLLIN, ioTimeoutMs_); }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, ioTimeoutMs_); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < head_.size()) {
      const size_t n = std::min(size, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!waitReady(fd_, POLLIN, ioTimeoutMs_)) return -1;
    return recvSome(fd_, ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitReady(fd_, POLLOUT, ioTimeoutMs_)) return -1;
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  const std::string head_;
  size_t pos_ = 0;
  const int ioTimeoutMs_;
};

enum class Head { kComplete, kClosed, kTimeout, kLineTooLong, kTooLarge };

// Reads the request line and headers (up to and with the empty line) into
// `head`, within `deadline` and the limits. Bytes after the head (a body)
// may have been read with it; they stay in `head` for the library.
Head readHead(int fd, Clock::time_point deadline, const HttpLimits& limits, std::string& head) {
  head.clear();
  head.reserve(1024);
  char buf[4096];
  size_t searched = 0;  // bytes already searched for the end of the head
  for (;;) {
    if (!waitReady(fd, POLLIN, remainingMs(deadline))) return Clock::now() >= deadline ? Head::kTimeout : Head::kClosed;
    const size_t room = limits.maxHead + 1 - std::min(head.size(), limits.maxHead + 1);
    const ssize_t n = recvSome(fd, buf, std::min(sizeof buf, std::max<size_t>(room, 1)));
    if (n <= 0) return Head::kClosed;
    head.append(buf, static_cast<size_t>(n));
    const size_t lineEnd = head.find('\n');
    if ((lineEnd == std::string::npos ? head.size() : lineEnd) > limits.maxRequestLine) return Head::kLineTooLong;
    // The head ends with an empty line: "\r\n\r\n" (or a bare "\n\n").
    for (size_t i = searched == 0 ? 0 : searched - 1; i < head.size(); ++i) {
      if (head[i] != '\n') continue;
      const size_t next = i + 1;
      if ((next < head.size() && head[next] == '\n') ||
          (next + 1 < head.size() && head[next] == '\r' && head[next + 1] == '\n')) {
        return next <= limits.maxHead ? Head::kComplete : Head::kTooLarge;
      }
    }
    searched = head.size() >= 2 ? head.size() - 2 : 0;
    if (head.size() > limits.maxHead) return Head::kTooLarge;
  }
}

// The server's task queue: `workers` threads, at most `maxWaiting`
// connections waiting for one; a connection beyond that is handled at once
// on the accepting thread with tlOverloaded set (answered 503 and closed).
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(size_t workers, size_t maxWaiting) : maxWaiting_(maxWaiting) {
    for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) {
      threads_.emplace_back([this] { work(); });
      pthread_setname_np(threads_.back().native_handle(), "http-worker");
    }
  }
  ~BoundedPool() override { shutdown(); }

  // Called on the accepting thread right after each accept.
  void enqueue(std::function<void()> fn) override {
    const Clock::time_point acceptedAt = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!shutdown_ && jobs_.size() < maxWaiting_) {
        jobs_.push_back([fn = std::move(fn), acceptedAt] {
          tlAcceptedAt = acceptedAt;
          fn();
        });
        cv_.notify_one();
        return;
      }
    }
    tlOverloaded = true;
    fn();
    tlOverloaded = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shutdown_ && threads_.empty()) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // shut down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t maxWaiting_;
  std::mutex mu_;  // guards jobs_ and shutdown_ (std::mutex: the library's interface)
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;  // the owning thread's
};

}  // namespace

// ---- The library's server, with the bounds above ------------------------------

class HttpServer::Server final : public httplib::Server {
 public:
  explicit Server(const HttpLimits& limits) : limits_(limits) {}

  // The library listens with a backlog of 5: a burst of connections beyond
  // it overflows the kernel's queues, and the kernel may then complete
  // handshakes whose connections it drops at once, leaving their clients
  // waiting for an answer that never comes. Listening again on the bound
  // socket sets a longer backlog, so a burst waits to be accepted (and
  // answered, with 503 beyond the bound).
  bool widenBacklog() { return ::listen(svr_sock_, kListenBacklog) == 0; }

  // Shuts down every connection being served (their workers end at once);
  // connections accepted later are closed unanswered.
  void shutdownConnections() EXCLUDES(mu_) {
    fix::MutexLock lock(&mu_);
    stopping_ = true;
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  // Called by the library for every accepted connection (on a worker, or on
  // the accepting thread when the workers are all taken).
  bool process_and_close_socket(socket_t sock) override EXCLUDES(mu_) {
    {
      fix::MutexLock lock(&mu_);
      if (stopping_) {
        ::close(sock);
        return false;
      }
      active_.insert(sock);
    }
    const bool overloaded = tlOverloaded;
    serve(sock);
    {
      fix::MutexLock lock(&mu_);
      active_.erase(sock);
    }
    lingerAndClose(sock, overloaded ? kOverloadLinger : kLinger);
    return true;
  }

  void serve(int sock) {
    if (tlOverloaded) {
      // What the request has sent already is dropped first, so the close
      // after the answer does not reset the connection under it.
      char buf[4096];
      for (size_t dropped = 0; dropped < kLingerBytes;) {
        const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
      }
      answerDirectly(sock, 503, "too many connections, try again", kOverloadLinger * 5, "Retry-After: 1\r\n");
      return;
    }
    std::string head;
    // The head's time counts from the accept: a connection that waited for
    // a worker has used some of it, so idle connections cannot hold the
    // workers in turn for longer than one time-out.
    switch (readHead(sock, tlAcceptedAt + limits_.headTimeout, limits_, head)) {
      case Head::kComplete:
        break;
      case Head::kClosed:
        return;
      case Head::kTimeout:
        answerDirectly(sock, 408, "the request did not arrive in time", limits_.ioTimeout);
        return;
      case Head::kLineTooLong:
        answerDirectly(sock, 414, fmt::format("the request line is longer than {} bytes", limits_.maxRequestLine),
                       limits_.ioTimeout);
        return;
      case Head::kTooLarge:
        answerDirectly(sock, 431, fmt::format("the request head is longer than {} bytes", limits_.maxHead),
                       limits_.ioTimeout);
        return;
    }
    RequestStream stream(sock, std::move(head), limits_.ioTimeout);
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }

  const HttpLimits limits_;
  fix::Mutex mu_;
  std::set<int> active_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
};

// ---- HttpServer ------------------------------------------------------------------

HttpServer::HttpServer(HttpLimits limits) : limits_(limits), server_(std::make_unique<Server>(limits_)) {
  // Not the library's default, which adds SO_REUSEPORT: with it a second
  // process could bind the same port and the kernel would share the
  // connections between them. SO_REUSEADDR alone lets a restarted bridge
  // bind at once, and a port in use is an error.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->new_task_queue = [this] { return new BoundedPool(limits_.workers, limits_.maxWaiting); };
  server_->set_payload_max_length(limits_.maxBody);
  server_->set_read_timeout(limits_.ioTimeout);
  server_->set_write_timeout(limits_.ioTimeout);
  server_->set_default_headers({{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every error answer has a short text saying what happened, unless its
  // handler wrote one (the health check's reasons).
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(fmt::format("{} {}\n", res.status, reasonPhrase(res.status)), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("500 Internal Server Error\n", "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& path, Handler handler) {
  // The library matches a regular expression against the whole path: every
  // character of `path` is escaped, so it matches itself alone.
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  server_->Get(pattern, std::move(handler));
}

fix::Error HttpServer::start(const ListenAddress& address) {
  if (address.port == 0) {
    port_ = server_->bind_to_any_port(address.host);
    if (port_ <= 0) return fix::Error::Format("cannot listen on {}", address.text());
  } else {
    if (!server_->bind_to_port(address.host, address.port)) {
      return fix::Error::Format("cannot listen on {} (address in use, or not one of this machine's)", address.text());
    }
    port_ = address.port;
  }
  if (!server_->widenBacklog())
    return fix::Error::Format("cannot listen on {}: {}", address.text(), std::strerror(errno));
  acceptor_ = std::thread([this] { server_->listen_after_bind(); });
  pthread_setname_np(acceptor_.native_handle(), "http-accept");
  // stop() works only once the library counts the server as running.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fix::Error();
}

void HttpServer::stop() {
  if (!acceptor_.joinable()) return;
  // start() waited until the library counted the server as running; a
  // listening socket that failed since has ended the accepting thread.
  server_->stop();
  server_->shutdownConnections();
  acceptor_.join();
}

}  // namespace fixbridge
