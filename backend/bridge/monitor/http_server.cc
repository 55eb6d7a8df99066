/*
 * Serves registered paths over HTTP or TLS with libmicrohttpd. start opens the listening socket
 * itself, which lets it report why a bind failed, and hands it to the library, whose threads call
 * back through HttpServerGlue. A request goes to answer, which checks method, path and token in
 * that order, runs the handler and queues the response. Those threads read routes_ without a lock,
 * so routes have to be registered before start. messageMu_ guards the text the library logs while
 * starting, which start puts into its error.
 */
#include "bridge/monitor/http_server.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace fixbridge {

// The library's callbacks, which reach the server's private parts.
struct HttpServerGlue {
  // The library gives back the `this` that start passed to it. Returning MHD_NO makes it close the
  // connection without an answer.
  static MHD_Result onRequest(void* self, MHD_Connection* c, const char* url, const char* method, const char*,
                              const char*, size_t*, void**) {
    return static_cast<HttpServer*>(self)->answer(c, url == nullptr ? "" : url, method == nullptr ? "" : method) != 0
               ? MHD_YES
               : MHD_NO;
  }
  static void onConnection(void* self, MHD_Connection*, void**, MHD_ConnectionNotificationCode event) {
    auto* s = static_cast<HttpServer*>(self);
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
      // Started and closed events come in pairs, so the counter holds the connections now open. It
      // is atomic because a pool's threads report at the same time.
      s->connections_.fetch_add(1, std::memory_order_acq_rel);
    } else if (event == MHD_CONNECTION_NOTIFY_CLOSED) {
      s->connections_.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  static void onLibraryMessage(void* self, const char* format, va_list args) {
    auto* s = static_cast<HttpServer*>(self);
    fix::MutexLock lock(&s->messageMu_);
    // Only messages logged during start are kept. The size is tested before appending, and a line
    // has at most 511 characters, so the text ends at 1537 or fewer (1024, the "; " and 511).
    if (!s->starting_ || s->startMessage_.size() > 1024) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return;
    if (!s->startMessage_.empty()) s->startMessage_ += "; ";
    s->startMessage_ += line;
  }
};

namespace {

constexpr int kListenBacklog = 512;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return std::tolower(static_cast<unsigned char>(t)) == p;
         });
}

// The password of a Basic credential ("user:password" in base64); nothing
// when it is not one.
std::optional<std::string> basicPassword(std::string_view b64) {
  while (!b64.empty() && b64.back() == ' ') b64.remove_suffix(1);
  // Base64 comes in groups of four characters for three bytes, so a credential without its padding
  // is refused. The upper bound also keeps the cast to int below within range.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return std::nullopt;
  std::string raw(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding's bytes as zeros: take them off.
  size_t len = static_cast<size_t>(n);
  // For "dTpwdw==" the decoder reports 6 bytes; the two '=' take off 2 and leave the 4 of "u:pw".
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && len > 0; --i) --len;
  raw.resize(len);
  // The first colon splits, since a user name cannot hold one but a password may: "u:a:b" gives
  // "a:b". The user name is ignored.
  const size_t colon = raw.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return raw.substr(colon + 1);
}

// A listening TCP socket on `address`; its port in `port`.
fix::Result<int> listenOn(const ListenAddress& address, int& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(address.port);
  if (const int rc = ::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fix::Fail(fix::Error::Format("cannot listen on {}: {}", address.text(), ::gai_strerror(rc)));
  }
  std::string why = "no address";
  int fd = -1;
  // Stops at the first address that binds, so a name with several addresses is served on one of
  // them. If none works, `why` tells of the last failure.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    // SO_REUSEADDR alone (not SO_REUSEPORT): a restarted bridge binds at
    // once, and a port another process holds is an error.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Keeps "::" from taking IPv4 connections as well, which would otherwise depend on the
    // system's setting.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      // errno is read before close, which may overwrite it.
      why = errno == EADDRINUSE      ? "address in use"
            : errno == EADDRNOTAVAIL ? "not an address of this machine"
                                     : std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fix::Fail(fix::Error::Format("cannot listen on {} ({})", address.text(), why));
  // With port 0 the kernel picks a free port, so the socket is asked for the real one, which comes
  // in network byte order.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

// Compares digests, which have one length whatever the inputs have, and CRYPTO_memcmp takes the
// same time wherever they differ. The timing thus does not show how much of a guess was right. A
// failed digest counts as no match.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  unsigned int la = 0;
  unsigned int lb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return la == lb && CRYPTO_memcmp(da, db, la) == 0;
}

HttpServer::HttpServer(HttpLimits limits, HttpSecurity security) : limits_(limits), security_(std::move(security)) {}

// The library holds a raw pointer to this object, so its threads must have ended before the
// members go.
HttpServer::~HttpServer() { stop(); }

// A second call for the same path replaces the first handler and its access.
void HttpServer::get(const std::string& path, Handler handler, Access access) {
  routes_[path] = Route{std::move(handler), access};
}

fix::Error HttpServer::start(const ListenAddress& address) {
  if (daemon_ != nullptr) return fix::Error::Format("already serving on port {}", port_);
  int port = 0;
  fix::Result<int> fd = listenOn(address, port);
  if (!fd) return fd.error();
  {
    // Has to come before MHD_start_daemon: onLibraryMessage drops whatever arrives while starting_
    // is false.
    fix::MutexLock lock(&messageMu_);
    starting_ = true;
    startMessage_.clear();
  }
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (tls()) flags |= MHD_USE_TLS;
  const auto threads = static_cast<unsigned int>(std::max<size_t>(limits_.threads, 1));
  // Only the options that apply: the library refuses a thread pool of one,
  // and TLS options without TLS.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(std::max<size_t>(limits_.maxConnections, 1)), nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits_.maxPerAddress), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(std::max<int64_t>(limits_.idleTimeout.count(), 1)),
       nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.maxHead), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&HttpServerGlue::onConnection), this},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&HttpServerGlue::onLibraryMessage), this},
  };
  if (threads > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr});
  if (tls()) {
    // Both options point into security_, a member, so the texts outlive the daemon.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(security_.tlsCertificate.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(security_.tlsKey.c_str())});
  }
  // The library reads the array up to this entry, so it must stay last.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // The port argument is 0 because the listening socket in the options takes its place.
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServerGlue::onRequest, this, MHD_OPTION_ARRAY,
                             options.data(), MHD_OPTION_END);
  std::string said;
  {
    // Takes the collected text and ends collecting in one step; later library messages are
    // dropped.
    fix::MutexLock lock(&messageMu_);
    starting_ = false;
    said = std::move(startMessage_);
  }
  // A daemon that did not start has not taken over the socket, so it is closed here.
  if (daemon_ == nullptr) {
    ::close(*fd);
    return fix::Error::Format("cannot serve on {}: the HTTP library would not start ({})", address.text(),
                              said.empty() ? "no reason given" : said);
  }
  port_ = port;
  return fix::Error();
}

void HttpServer::stop() {
  // Makes a second stop, such as the destructor's after an explicit one, do nothing. A handler
  // must not call stop: it would wait for the thread it runs on.
  if (daemon_ == nullptr) return;
  // Closes the listening socket and every connection, and joins the threads.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// Takes the token as a bearer credential or as a Basic password with any user name. It expects a
// token to be set; answer checks that first.
bool HttpServer::authorized(MHD_Connection* c) const {
  const char* header = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr) return false;
  std::string_view h(header);
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (startsWithNoCase(h, "bearer ")) {
    h.remove_prefix(7);
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    return sameSecret(h, security_.token);
  }
  if (startsWithNoCase(h, "basic ")) {
    h.remove_prefix(6);
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    const std::optional<std::string> password = basicPassword(h);
    return password && sameSecret(*password, security_.token);
  }
  return false;
}

int HttpServer::answer(MHD_Connection* c, std::string_view url, std::string_view method) {
  HttpResponse res;
  const auto route = routes_.find(url);
  // The method is checked before the path, so a POST to an unknown path gets 405, not 404. HEAD
  // runs the handler like GET, and the library leaves the body out.
  if (method != "GET" && method != "HEAD") {
    res.status = 405;
    res.headers.emplace_back("Allow", "GET, HEAD");
  } else if (route == routes_.end()) {
    // Only a known path can give 401. Without a configured token these routes are open;
    // checkHttpExposure is what judges whether an address may be served that way.
    res.status = 404;
  } else if (route->second.access == Access::kToken && !security_.token.empty() && !authorized(c)) {
    res.status = 401;
    // A browser asks for the Basic one; other clients send the bearer token.
    res.headers.emplace_back("WWW-Authenticate", R"(Bearer realm="fix_bridge", Basic realm="fix_bridge")");
  } else {
    try {
      route->second.handler(HttpRequest{method, url}, res);
    } catch (const std::exception&) {
      // Drops whatever the handler had filled in before it threw. The exception is caught here
      // because it must not unwind through the C library that called in.
      res = HttpResponse{};
      res.status = 500;
    }
  }
  // Every error answer has a short text saying what happened, unless its
  // handler wrote one (the health check's reasons).
  if (res.status >= 400 && res.body.empty()) {
    res.set(fmt::format("{} {}\n", res.status, reasonPhrase(res.status)), "text/plain; charset=utf-8");
  }
  // Copied, because `res` ends with this function while the library may send the body later.
  MHD_Response* r =
      MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return 0;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  // Each connection serves one request, so an idle client does not keep one of the limited
  // connections.
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned int>(res.status), r);
  // Gives up this function's reference only; a queued response is held by the library until it is
  // sent.
  MHD_destroy_response(r);
  return queued == MHD_YES ? 1 : 0;
}

}  // namespace fixbridge
