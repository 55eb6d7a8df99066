// HttpServer: the bridge's small HTTP server for its operator endpoints, on
// GNU libmicrohttpd (Debian's libmicrohttpd-dev), bounded so that no client,
// however many or however slow or badly behaved, can take the endpoints from
// a well-behaved one, or more than its share from the rest of the process
// (the FIX sessions above all).
//
// How (HttpLimits):
//   * request heads are read by the library's event loop (epoll), on
//     `threads` threads in all, each serving many connections at once: a
//     connection that sends its head a byte at a time holds no thread, only
//     its connection slot and its memory (`maxHead` bytes); handlers run on
//     the same threads, between reads, and must be quick;
//   * connections: at most `maxPerAddress` from one client address and
//     `maxConnections` in all. One beyond the bound of its address is
//     closed unanswered at once; beyond the total, connections wait in the
//     kernel's listen backlog until one ends;
//   * a connection that neither sends nor takes anything for `idleTimeout`
//     is closed unanswered (the library's time-out: it counts from the last
//     byte either way, so the per-address cap, not the time-out, is what
//     bounds clients that dribble);
//   * one request per connection ("Connection: close" on every answer); a
//     request line or head that does not fit in `maxHead` bytes gets "414
//     URI Too Long" or "431 Request Header Fields Too Large", a request the
//     library cannot parse "400 Bad Request" (these three are the library's
//     own answers, with its own short page), a method other than GET or
//     HEAD "405 Method Not Allowed" (with "Allow: GET, HEAD"), an unknown
//     path "404 Not Found"; a body is never read.
//
// Access (HttpSecurity): with a token set, every route added with
// Access::kToken needs "Authorization: Bearer <token>" (or, so that a
// browser can open the page, Basic authentication with the token as the
// password and any user name); without it the answer is "401 Unauthorized"
// with a WWW-Authenticate challenge. Tokens are compared in constant time
// (their SHA-256 digests) and never logged. Routes added with Access::kOpen
// (the probes) need none. With a certificate and key (PEM texts) every
// connection is TLS (GnuTLS, in the library).
//
// Routes are exact paths (the query string aside) for GET and HEAD (HEAD
// answers with the GET handler's headers and no body); they are added before
// start() and only read afterwards. Every answer carries "Cache-Control:
// no-store" and "X-Content-Type-Options: nosniff".
//
// Threads: the library's threads are the server's own; handlers run on them.
// start(), get() and stop() belong to one owning thread; stop() (and the
// destructor) closes the listening socket and every connection and joins
// the threads. connections() may be read by any thread (an atomic). Lock:
// messageMu_ (a leaf) guards what the library says while it starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/config/listen_address.h"
#include "fix/error.h"
#include "fix/support/sync.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace fixbridge {

struct HttpLimits {
  size_t threads = 2;
  size_t maxConnections = 512;
  size_t maxPerAddress = 16;
  size_t maxHead = 8 * 1024;
  std::chrono::seconds idleTimeout{10};
};

struct HttpSecurity {
  std::string token;  // empty: no route needs one
  // PEM texts; both empty: plain HTTP.
  std::string tlsCertificate;
  std::string tlsKey;
};

struct HttpRequest {
  std::string_view method;  // GET or HEAD
  std::string_view path;    // without the query string
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the ones every answer has

  void set(std::string text, std::string_view type) {
    body = std::move(text);
    contentType = type;
  }
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
  enum class Access { kToken, kOpen };

  explicit HttpServer(HttpLimits limits = {}, HttpSecurity security = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves GET and HEAD requests for exactly `path`.
  void get(const std::string& path, Handler handler, Access access = Access::kToken);
  // Binds and starts the library's threads. Errors: the address cannot be
  // bound, or the library refuses to start (a certificate or key it cannot
  // use, for one).
  fix::Error start(const ListenAddress& address);
  // The bound port (after a successful start()).
  int port() const { return port_; }
  bool tls() const { return !security_.tlsCertificate.empty(); }
  // Connections open now.
  size_t connections() const { return connections_.load(std::memory_order_acquire); }
  void stop();

 private:
  struct Route {
    Handler handler;
    Access access = Access::kToken;
  };
  friend struct HttpServerGlue;  // the library's callbacks
  int answer(MHD_Connection* c, std::string_view url, std::string_view method);
  bool authorized(MHD_Connection* c) const;

  const HttpLimits limits_;
  const HttpSecurity security_;
  std::map<std::string, Route, std::less<>> routes_;  // written before start(), read-only after
  MHD_Daemon* daemon_ = nullptr;                      // the owning thread's
  int port_ = 0;
  std::atomic<size_t> connections_{0};
  // The library's own words while start() runs, for its error; what it says
  // once started (a refused connection, a client gone) is dropped: hostile
  // clients must not fill the log.
  fix::Mutex messageMu_;
  std::string startMessage_ GUARDED_BY(messageMu_);
  bool starting_ GUARDED_BY(messageMu_) = false;
};

// The SHA-256 digests of `a` and `b` compared in constant time: equal texts.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace fixbridge
