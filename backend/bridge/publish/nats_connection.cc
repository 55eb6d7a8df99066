/*
 * Opens the NATS connection and its JetStream context, reports the connection's state, and turns
 * library errors and server URLs into text for the logs. connect() fills the members in order:
 * options, connection, then, once the connection is up, the statistics object and the context.
 * After an error or a stop the later ones stay null, which the status methods and the destructor
 * allow for.
 */
#include "bridge/publish/nats_connection.h"

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fix/logger.h"

namespace fixbridge {
namespace {

// Empty, but needed: with a callback set, natsConnection_Connect() returns NATS_NOT_YET_CONNECTED
// instead of blocking while it retries, so connect() can keep asking stopRequested.
void noteConnected(natsConnection*, void*) {}

}  // namespace

std::string natsErrorText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr ? std::string_view(last) : std::string_view();
  // A text such as "(conn.c:12): timeout" is cut to "timeout"; the 3 skips the "): " itself. A
  // text without that ending is kept whole.
  if (text.starts_with("(")) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (text.empty()) return natsStatus_GetText(s);
  return fmt::format("{}: {}", natsStatus_GetText(s), text);
}

std::string redactURL(std::string_view url) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = url.find(',', start);
    std::string_view one = url.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const size_t scheme = one.find("://");
    const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    // Taking the last '@' hides a password that contains one: "u:p@q@h" becomes "***@h".
    const size_t at = one.rfind('@');
    if (at != std::string_view::npos && at >= hostStart) {
      out.append(one.substr(0, hostStart)).append("***").append(one.substr(at));
    } else {
      out.append(one);
    }
    if (comma == std::string_view::npos) return out;
    out.push_back(',');
    start = comma + 1;
  }
}

NatsConnection::~NatsConnection() {
  // The context works over the connection, so it goes first.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (opts_ != nullptr) natsOptions_Destroy(opts_);
  if (stats_ != nullptr) natsStatistics_Destroy(stats_);
}

fix::Error NatsConnection::connect(const PublisherOptions& options, const std::function<bool()>& stopRequested) {
  using namespace std::chrono_literals;
  // A list of servers (a cluster) is given to the library as such: its
  // single-URL setting takes one server only.
  std::vector<std::string> urls;
  // Blank items are skipped: "a, ,b," gives a and b.
  for (std::string_view rest = options.url; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) urls.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Borrows the strings' buffers, so it is filled only after urls has stopped growing; a
  // reallocation could move them.
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&opts_);
  if (s == NATS_OK) s = natsOptions_SetServers(opts_, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts_, true);
  if (s == NATS_OK) s = natsOptions_SetName(opts_, options.clientName.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts_, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts_, 250);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts_, 5'000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts_, 2);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts_, true, &noteConnected, nullptr);
  if (s != NATS_OK) {
    return fix::Error::Format("NATS settings for {}: {}", redactURL(options.url), natsErrorText(s));
  }
  s = natsConnection_Connect(&nc_, opts_);
  // Not yet connected is no failure here: the library goes on trying in the background, and the
  // loop below waits for it.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    return fix::Error::Format("cannot connect to NATS at {}: {}", redactURL(options.url), natsErrorText(s));
  }
  if (!connected()) {
    fix::logf("[BRIDGE] Waiting for NATS at {}", redactURL(options.url));
    while (!connected()) {
      // This looks like success to the caller, who must ask connected() to tell the two apart.
      if (stopRequested()) return fix::Error();
      std::this_thread::sleep_for(50ms);
    }
  }
  fix::logf("[BRIDGE] Connected to NATS at {}", redactURL(options.url));
  url_ = redactURL(options.url);
  s = natsStatistics_Create(&stats_);
  if (s != NATS_OK) return fix::Error::Format("NATS statistics: {}", natsErrorText(s));
  jsOptions jo;
  jsOptions_Init(&jo);
  // Wait is in milliseconds, the unit of requestTimeout, so the default goes in as 2000. It is set
  // after jsOptions_Init(), which resets the whole structure.
  jo.Wait = options.requestTimeout.count();
  s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) return fix::Error::Format("JetStream context: {}", natsErrorText(s));
  return fix::Error();
}

bool NatsConnection::connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

uint64_t NatsConnection::reconnects(uint64_t known) {
  uint64_t reconnects = known;
  // stats_ is made after nc_, so testing it covers both. When the query fails the result stays at
  // `known`, and the caller sees no new reconnection.
  if (stats_ != nullptr && natsConnection_GetStats(nc_, stats_) == NATS_OK) {
    (void)natsStatistics_GetCounts(stats_, nullptr, nullptr, nullptr, nullptr, &reconnects);
  }
  return reconnects;
}

void NatsConnection::logStateChange() {
  const bool up = connected();
  // Compares with the state logged last, so a loss and return between two calls leaves no line.
  if (up == loggedUp_) return;
  if (up) {
    fix::logf("[BRIDGE] Reconnected to NATS at {}", url_);
  } else {
    fix::logLine("[BRIDGE] Lost the connection to NATS; reconnecting");
  }
  loggedUp_ = up;
}

int64_t NatsConnection::maxPayload() const { return nc_ != nullptr ? natsConnection_GetMaxPayload(nc_) : 0; }

}  // namespace fixbridge
