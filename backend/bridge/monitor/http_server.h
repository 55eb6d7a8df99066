// HttpServer: the bridge's small HTTP server for its operator endpoints,
// built on cpp-httplib (Debian's libcpp-httplib-dev), and bounded so that no
// client, however many or however badly behaved, can take more than its
// share from the rest of the process (the FIX sessions above all).
//
// Bounds (HttpLimits):
//   * threads: `workers` threads serve connections, and one thread accepts
//     them; nothing else is started per connection;
//   * connections: at most `maxWaiting` accepted connections wait for a
//     worker; one more is answered at once, by the accepting thread, with
//     "503 Service Unavailable" (Retry-After: 1) and closed, so the open
//     descriptors stay bounded (workers + maxWaiting + 1) and the rest wait
//     in the kernel's listen backlog;
//   * one request per connection ("Connection: close"), whose request line
//     and headers must arrive within `headTimeout` of the accept (the wait
//     for a worker included, so idle connections cannot hold the workers in
//     turn for longer than one time-out): else "408 Request Timeout"; a
//     request line longer than `maxRequestLine` bytes gets "414 URI Too
//     Long", a head longer than `maxHead` bytes "431 Request Header Fields
//     Too Large", a method other than GET or HEAD "405 Method Not Allowed"
//     (a body is never read: the library reads none for GET and HEAD, and
//     should it ever read one, one longer than `maxBody` bytes gets "413
//     Payload Too Large"), a request that cannot be parsed "400 Bad
//     Request", an unknown path "404 Not Found";
//   * every later read and every write waits at most `ioTimeout`.
// After an error answer the server stops writing, reads (and drops) what the
// client still sends for a moment, then closes, so the client reads the
// answer rather than a reset.
//
// Routes are exact paths for GET (and HEAD, which the library answers with
// the GET handler's headers and no body); they are added before start().
//
// Threads: the accepting thread and the workers are the server's own;
// handlers run on the workers, at most `workers` at a time. stop() (and the
// destructor) closes the listening socket, shuts down the connections being
// served (their workers end at once) and joins every thread. start(), get()
// and stop() belong to one owning thread. Lock: mu_ (a leaf) guards the set
// of connections being served.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "bridge/config/listen_address.h"
#include "fix/error.h"

namespace fixbridge {

struct HttpLimits {
  size_t workers = 4;
  size_t maxWaiting = 32;
  size_t maxRequestLine = 4 * 1024;
  size_t maxHead = 8 * 1024;
  size_t maxBody = 4 * 1024;
  std::chrono::milliseconds headTimeout{5'000};
  std::chrono::milliseconds ioTimeout{5'000};
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves GET and HEAD requests for exactly `path`.
  void get(const std::string& path, Handler handler);
  // Binds and starts the accepting thread and the workers. Errors: the
  // address cannot be bound.
  fix::Error start(const ListenAddress& address);
  // The bound port (after a successful start()).
  int port() const { return port_; }
  void stop();

 private:
  class Server;
  const HttpLimits limits_;
  std::unique_ptr<Server> server_;
  std::thread acceptor_;
  int port_ = 0;
};

}  // namespace fixbridge
