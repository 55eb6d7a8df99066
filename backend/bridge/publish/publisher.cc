#include "bridge/publish/publisher.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fix/logger.h"

namespace fixbridge {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kMinBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{5'000};
constexpr std::chrono::seconds kRepeatLogEvery{10};
constexpr std::chrono::seconds kRepeatBlockedEvery{60};
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Far below the server's limit on a protocol line, which also holds the reply
// subject and the sizes.
constexpr size_t kMaxSubjectBytes = 1024;

constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
constexpr const char* kExpectedStreamHeader = "Nats-Expected-Stream";
constexpr const char* kExpectedLastSeqHeader = "Nats-Expected-Last-Sequence";

// The library's last error text for this thread without its "(file:line): "
// prefix, else the status's own text.
std::string natsErrorText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string_view text = last != nullptr ? std::string_view(last) : std::string_view();
  if (text.starts_with("(")) {
    if (const size_t end = text.find("): "); end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  if (text.empty()) return natsStatus_GetText(s);
  return fmt::format("{}: {}", natsStatus_GetText(s), text);
}

void noteConnected(natsConnection*, void*) {}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

void skipBlanks(std::string_view s, size_t& p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
}

// The text after `"key":` (blanks allowed around the colon) in a flat JSON
// object, or nothing.
std::optional<std::string_view> valueOf(std::string_view body, std::string_view quotedKey) {
  for (size_t at = body.find(quotedKey); at != std::string_view::npos; at = body.find(quotedKey, at + 1)) {
    size_t p = at + quotedKey.size();
    skipBlanks(body, p);
    if (p < body.size() && body[p] == ':') {
      ++p;
      skipBlanks(body, p);
      return body.substr(p);
    }
  }
  return std::nullopt;
}

std::string durationText(std::chrono::milliseconds d) {
  return d < 10s ? fmt::format("{} ms", d.count()) : fmt::format("{} s", d.count() / 1000);
}

}  // namespace

PubAck parsePubAck(std::string_view body) {
  PubAck a;
  if (valueOf(body, "\"error\"")) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
      const nlohmann::json& err = j["error"];
      const nlohmann::json code = err.value("err_code", nlohmann::json(0));
      a.errCode = code.is_number_integer() ? code.get<int>() : 0;
      a.error = err.value("description", std::string("no description"));
    } else {
      a.error = std::string(body);
    }
    return a;
  }
  if (const auto seq = valueOf(body, "\"seq\"")) {
    size_t end = 0;
    while (end < seq->size() && (*seq)[end] >= '0' && (*seq)[end] <= '9') ++end;
    a.ok = parseUnsigned(seq->substr(0, end), a.seq);
  }
  if (!a.ok) {
    a.error = body.empty() ? std::string("an empty answer") : fmt::format("an answer without a sequence: {}", body);
    return a;
  }
  if (const auto dup = valueOf(body, "\"duplicate\"")) a.duplicate = dup->starts_with("true");
  return a;
}

std::string redactURL(std::string_view url) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = url.find(',', start);
    std::string_view one = url.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const size_t scheme = one.find("://");
    const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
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

bool filterCoversPrefix(std::string_view filter, std::string_view prefix) {
  const std::vector<std::string_view> f = tokens(filter);
  const std::vector<std::string_view> p = tokens(prefix);
  for (size_t i = 0; i < p.size(); ++i) {
    if (i >= f.size()) return false;
    if (f[i] == ">") return true;
    if (f[i] != "*" && f[i] != p[i]) return false;
  }
  return f.size() == p.size() + 1 && f.back() == ">";
}

JetStreamPublisher::JetStreamPublisher(PublisherOptions options) : options_(std::move(options)) {}

JetStreamPublisher::~JetStreamPublisher() {
  if (acks_ != nullptr) {
    (void)natsSubscription_Unsubscribe(acks_);
    natsSubscription_Destroy(acks_);
  }
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (natsOpts_ != nullptr) natsOptions_Destroy(natsOpts_);
  if (natsStats_ != nullptr) natsStatistics_Destroy(natsStats_);
}

fix::Result<std::unique_ptr<JetStreamPublisher>> JetStreamPublisher::Open(const PublisherOptions& options,
                                                                          const std::function<bool()>& stopRequested,
                                                                          OpenFailure* failure) {
  auto fail = [&](OpenFailure kind, fix::Error e) {
    if (failure != nullptr) *failure = kind;
    return fix::Fail(std::move(e));
  };
  std::unique_ptr<JetStreamPublisher> p(new JetStreamPublisher(options));
  if (fix::Error e = p->connect(stopRequested); !e.ok()) return fail(OpenFailure::kUnusable, e);
  if (!p->connected()) return std::unique_ptr<JetStreamPublisher>();  // stopped while waiting

  const size_t needed = options.largestMessage;
  const int64_t maxPayload = natsConnection_GetMaxPayload(p->nc_);
  if (options.largestMessage > 0 && maxPayload > 0 && static_cast<int64_t>(needed) > maxPayload) {
    return fail(OpenFailure::kSettings,
                fix::Error::Format("the NATS server takes messages of at most {} bytes; the bridge's records take up "
                                   "to {} bytes with their headers (the server's max_payload)",
                                   maxPayload, needed));
  }

  Clock::time_point lastLog{};
  for (;;) {
    bool transient = false, settings = false;
    const fix::Error e = p->ensureStream(transient, settings);
    if (e.ok()) break;
    if (!transient) return fail(settings ? OpenFailure::kSettings : OpenFailure::kUnusable, e);
    if (Clock::now() - lastLog >= kRepeatLogEvery) {
      fix::logf("[BRIDGE] Cannot use the stream yet: {}; trying again", e);
      lastLog = Clock::now();
    }
    for (int i = 0; i < 5; ++i) {
      if (stopRequested()) return std::unique_ptr<JetStreamPublisher>();
      std::this_thread::sleep_for(50ms);
    }
  }

  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) {
    p->inbox_ = inbox;
    natsInbox_Destroy(inbox);
    s = natsConnection_SubscribeSync(&p->acks_, p->nc_, (p->inbox_ + ".>").c_str());
  }
  // Never more acknowledgements in flight than messages pending; the margin
  // covers late ones from earlier rounds.
  if (s == NATS_OK) {
    s = natsSubscription_SetPendingLimits(p->acks_, static_cast<int>(options.maxPending) * 4 + 1024, 256 * 1024 * 1024);
  }
  if (s == NATS_OK) s = natsStatistics_Create(&p->natsStats_);
  if (s != NATS_OK) {
    return fail(OpenFailure::kUnusable,
                fix::Error::Format("cannot subscribe to acknowledgements: {}", natsErrorText(s)));
  }
  p->watchConnection();
  return p;
}

fix::Error JetStreamPublisher::connect(const std::function<bool()>& stopRequested) {
  // A list of servers (a cluster) is given to the library as such: its
  // single-URL setting takes one server only.
  std::vector<std::string> urls;
  for (std::string_view rest = options_.url; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) urls.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  natsStatus s = natsOptions_Create(&natsOpts_);
  if (s == NATS_OK) s = natsOptions_SetServers(natsOpts_, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(natsOpts_, true);
  if (s == NATS_OK) s = natsOptions_SetName(natsOpts_, options_.clientName.c_str());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(natsOpts_, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(natsOpts_, 250);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(natsOpts_, 5'000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(natsOpts_, 2);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(natsOpts_, true, &noteConnected, nullptr);
  if (s != NATS_OK) {
    return fix::Error::Format("NATS settings for {}: {}", redactURL(options_.url), natsErrorText(s));
  }
  s = natsConnection_Connect(&nc_, natsOpts_);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    return fix::Error::Format("cannot connect to NATS at {}: {}", redactURL(options_.url), natsErrorText(s));
  }
  if (!connected()) {
    fix::logf("[BRIDGE] Waiting for NATS at {}", redactURL(options_.url));
    while (!connected()) {
      if (stopRequested()) return fix::Error();
      std::this_thread::sleep_for(50ms);
    }
  }
  fix::logf("[BRIDGE] Connected to NATS at {}", redactURL(options_.url));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = options_.requestTimeout.count();
  s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) return fix::Error::Format("JetStream context: {}", natsErrorText(s));
  return fix::Error();
}

bool JetStreamPublisher::connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

fix::Error JetStreamPublisher::ensureStream(bool& transient, bool& settings) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js_, options_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) return createStream(transient, settings);
  if (s != NATS_OK) {
    transient = true;
    return fix::Error::Format("cannot read stream {}: {}", options_.stream, natsErrorText(s));
  }
  bool covered = false;
  std::string subjects;
  for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
    const std::string_view f = si->Config->Subjects[i];
    covered = covered || filterCoversPrefix(f, options_.subjectPrefix);
    subjects += fmt::format("{}{}", subjects.empty() ? "" : ", ", f);
  }
  const bool file = si->Config != nullptr && si->Config->Storage == js_FileStorage;
  const int64_t maxMsgSize = si->Config != nullptr ? si->Config->MaxMsgSize : 0;
  const int64_t replicas = si->Config != nullptr ? si->Config->Replicas : 1;
  const uint64_t last = si->State.LastSeq;
  const uint64_t msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  if (!covered) {
    return fix::Error::Format("stream {} does not take the subjects {}.> (its subjects: {})", options_.stream,
                              options_.subjectPrefix, subjects.empty() ? "none" : subjects);
  }
  const size_t needed = options_.largestMessage;
  if (options_.largestMessage > 0 && maxMsgSize > 0 && static_cast<int64_t>(needed) > maxMsgSize) {
    settings = true;
    return fix::Error::Format(
        "stream {} takes messages of at most {} bytes; the bridge's records take up to {} bytes with their headers",
        options_.stream, maxMsgSize, needed);
  }
  committed_ = last;
  fix::logf("[BRIDGE] Using stream {} ({}, {} storage, {} replica(s), {} messages, last sequence {})", options_.stream,
            subjects, file ? "file" : "memory", replicas, msgs, last);
  return fix::Error();
}

fix::Error JetStreamPublisher::createStream(bool& transient, bool& settings) {
  const std::string subject = options_.subjectPrefix + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = options_.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.Storage = options_.fileStorage ? js_FileStorage : js_MemoryStorage;
  cfg.Replicas = options_.replicas;
  if (options_.maxAgeSeconds > 0) cfg.MaxAge = options_.maxAgeSeconds * kNanosPerSecond;
  if (options_.maxBytes > 0) cfg.MaxBytes = options_.maxBytes;
  if (options_.maxMsgSize > 0) cfg.MaxMsgSize = static_cast<int32_t>(options_.maxMsgSize);
  cfg.Duplicates = options_.duplicateWindowSeconds * kNanosPerSecond;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    // No answer from JetStream (yet), or a cluster short of servers for the
    // replicas (one may be starting): worth another try. Any other refusal
    // is of the settings.
    transient = jerr == 0 || jerr == JSInsufficientResourcesErr || jerr == JSClusterNotAvailErr ||
                jerr == JSClusterNoPeersErr || jerr == JSStreamNameExistErr;
    settings = !transient;
    return fix::Error::Format("cannot create stream {}: {}", options_.stream, natsErrorText(s));
  }
  committed_ = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  fix::logf(
      "[BRIDGE] Created stream {} for {} ({} storage, {} replica(s), max age {} s, max bytes {}, max message size "
      "{}, duplicate window {} s)",
      options_.stream, subject, options_.fileStorage ? "file" : "memory", options_.replicas, options_.maxAgeSeconds,
      options_.maxBytes, options_.maxMsgSize, options_.duplicateWindowSeconds);
  return fix::Error();
}

fix::Result<std::vector<std::string>> JetStreamPublisher::storedMsgIDs(const std::string& filter) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options_.stream.c_str();
  so.Ordered = true;
  so.Config.HeadersOnly = true;
  so.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_SubscribeSync(&sub, js_, filter.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) return fix::Fail(fix::Error::Format("cannot read {}: {}", filter, natsErrorText(s)));
  std::vector<std::string> ids;
  // What the consumer has delivered already (possibly waiting in this
  // subscription) and what it has still to deliver make all there is.
  jsConsumerInfo* ci = nullptr;
  s = natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &jerr);
  uint64_t left = 0;
  if (s == NATS_OK) {
    left = ci->Delivered.Consumer + ci->NumPending;
    jsConsumerInfo_Destroy(ci);
  }
  while (s == NATS_OK && left > 0) {
    natsMsg* m = nullptr;
    s = natsSubscription_NextMsg(&m, sub, static_cast<int64_t>(options_.requestTimeout.count()) * 2);
    if (s != NATS_OK) break;
    const char* id = nullptr;
    if (natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr) ids.emplace_back(id);
    natsMsg_Destroy(m);
    --left;
  }
  (void)natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  if (s != NATS_OK) return fix::Fail(fix::Error::Format("cannot read {}: {}", filter, natsErrorText(s)));
  return ids;
}

void JetStreamPublisher::publish(std::string subject, std::string body,
                                 std::chrono::system_clock::time_point arrivedAt) {
  // A message the server would never take would hold up every later one.
  const int64_t maxPayload = nc_ != nullptr ? natsConnection_GetMaxPayload(nc_) : 0;
  if (maxPayload > 0 && static_cast<int64_t>(body.size() + kHeadersRoom) > maxPayload) {
    ++stats_.dropped;
    fix::logf("[BRIDGE] Dropping a message for {}: {} bytes, more than the NATS server takes ({} bytes)", subject,
              body.size(), maxPayload);
    return;
  }
  if (subject.size() > kMaxSubjectBytes) {
    ++stats_.dropped;
    fix::logf("[BRIDGE] Dropping a message: its subject is {} bytes long, more than {}", subject.size(),
              kMaxSubjectBytes);
    return;
  }
  Entry e;
  e.subject = std::move(subject);
  e.body = std::move(body);
  e.arrivedAt = arrivedAt;
  enqueue(std::move(e));
}

void JetStreamPublisher::publishDurable(std::string subject, std::string body, Delivery delivery, bool maybeStored) {
  Entry e;
  e.subject = std::move(subject);
  e.body = std::move(body);
  e.arrivedAt = delivery.arrival;
  e.delivery = std::move(delivery);
  e.solo = maybeStored;
  enqueue(std::move(e));
}

void JetStreamPublisher::enqueue(Entry e) {
  e.id = nextID_++;
  if (e.delivery) ++pendingDurable_;
  pending_.push_back(std::move(e));
  ++stats_.published;
  if (!recovering_) sendUnsent();
}

std::vector<Delivery> JetStreamPublisher::pendingDeliveries() const {
  std::vector<Delivery> out;
  for (const Entry& e : pending_) {
    if (e.delivery && !e.acked) out.push_back(*e.delivery);
  }
  return out;
}

void JetStreamPublisher::sendUnsent() {
  while (!recovering_ && sent_ < pending_.size()) {
    if (sent_ > 0 && (probing_ || pending_[sent_].solo || pending_.front().solo)) return;
    if (!send(sent_)) return;
    ++sent_;
  }
}

bool JetStreamPublisher::send(size_t index) {
  Entry& e = pending_[index];
  const std::string reply = fmt::format("{}.{}.{}", inbox_, round_, e.id);
  const uint64_t expected = committed_ + index;
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, e.subject.c_str(), reply.c_str(), e.body.data(), static_cast<int>(e.body.size()));
  if (s == NATS_OK && e.delivery) s = natsMsgHeader_Set(m, kMsgIdHeader, e.delivery->msgID.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kExpectedStreamHeader, options_.stream.c_str());
  // 0 cannot be expected: the first message into an empty stream goes
  // without; the next one's expectation still pins the order.
  if (s == NATS_OK && expected > 0) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits - 1, expected);
    *end = '\0';
    s = natsMsgHeader_Set(m, kExpectedLastSeqHeader, digits);
  }
  if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, m);
  natsMsg_Destroy(m);
  if (s != NATS_OK) {
    startRecovery(fmt::format("Cannot publish to {}: {}", e.subject, natsErrorText(s)));
    return false;
  }
  if (e.sentOnce) ++stats_.resent;
  e.sentOnce = true;
  e.sentAt = Clock::now();
  return true;
}

JetStreamPublisher::Entry* JetStreamPublisher::findEntry(uint64_t id) {
  const auto it =
      std::lower_bound(pending_.begin(), pending_.end(), id, [](const Entry& e, uint64_t want) { return e.id < want; });
  return it != pending_.end() && it->id == id ? &*it : nullptr;
}

void JetStreamPublisher::takeAck(natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  handleAck(subject != nullptr ? subject : "",
            data != nullptr && len > 0 ? std::string_view(data, static_cast<size_t>(len)) : std::string_view());
  natsMsg_Destroy(msg);
}

void JetStreamPublisher::handleAck(std::string_view subject, std::string_view body) {
  // "<inbox>.<round>.<entry id>"
  if (!subject.starts_with(inbox_) || subject.size() <= inbox_.size() + 1) return;
  subject.remove_prefix(inbox_.size() + 1);
  const size_t dot = subject.find('.');
  uint32_t round = 0;
  uint64_t id = 0;
  if (dot == std::string_view::npos || !parseUnsigned(subject.substr(0, dot), round) ||
      !parseUnsigned(subject.substr(dot + 1), id)) {
    return;
  }
  Entry* e = findEntry(id);
  if (e == nullptr || e->acked || e->dropped) return;  // settled already

  const PubAck ack = parsePubAck(body);
  if (ack.ok) {
    // Stored, now or earlier: whatever round it was sent in.
    e->acked = true;
    e->seq = ack.seq;
    e->duplicate = ack.duplicate;
    if (ack.duplicate) ++stats_.duplicates;
    return;
  }
  if (round != round_ || recovering_) return;  // an earlier round's failure: recovered from already
  const std::string why = ack.errCode != 0 ? fmt::format("{} (error {})", ack.error, ack.errCode) : ack.error;
  if (ack.errCode == JSStreamWrongLastSequenceErr) {
    // Not a refusal of this message: one before it is not in the stream.
    startRecovery(fmt::format("The stream is not where a message for {} expected it: {}", e->subject, why));
    return;
  }
  refused(*e, why);
}

void JetStreamPublisher::refused(Entry& e, std::string_view why) {
  ++stats_.refusals;
  const Clock::time_point now = Clock::now();
  if (!e.delivery) {
    // At most once: a quote or status the stream refuses is not tried again.
    e.dropped = true;
    ++stats_.dropped;
    if (why != lastDropReason_ || now - lastDropLogged_ >= kRepeatLogEvery) {
      fix::logf(
          "[BRIDGE] The stream refused a message for {}: {}; dropped, as it is not a record that must be kept "
          "({} dropped so far)",
          e.subject, why, stats_.dropped);
      lastDropReason_ = std::string(why);
      lastDropLogged_ = now;
    }
    progress_ = true;   // the line moves on
    startRecovery("");  // the messages sent behind it expected it in the stream
    return;
  }
  if (!blockedSince_) blockedSince_ = now;
  ++blockedTries_;
  startRecovery("");
  size_t behind = 0;
  for (const Entry& p : pending_) behind += p.id > e.id ? 1 : 0;
  logOnce(fmt::format("[BRIDGE] The stream refused {} ({} of {}, MsgSeqNum {}): {}; it is kept and the {} "
                      "message(s) behind it wait; trying again in {}",
                      e.delivery->msgID, e.subject, e.delivery->sessionID, e.delivery->msgSeqNum, why, behind,
                      durationText(std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - now))),
          kRepeatBlockedEvery);
}

void JetStreamPublisher::logOnce(const std::string& line, std::chrono::seconds every) {
  const Clock::time_point now = Clock::now();
  // The back-off's figure changes from try to try: compare without it.
  const std::string_view key = std::string_view(line).substr(0, line.rfind("; trying again in"));
  if (key == std::string_view(lastLine_).substr(0, lastLine_.rfind("; trying again in")) && now - lastLineAt_ < every) {
    return;
  }
  fix::logLine(line);
  lastLine_ = line;
  lastLineAt_ = now;
}

void JetStreamPublisher::stored(Entry& e) {
  ++stats_.acknowledged;
  if (e.arrivedAt.time_since_epoch().count() != 0) latency_.observe(std::chrono::system_clock::now() - e.arrivedAt);
  progress_ = true;
  probing_ = false;
  if (blockedSince_) {
    fix::logf("[BRIDGE] Stored {} after {} refusal(s) in {}; the messages behind it go on",
              e.delivery ? e.delivery->msgID : e.subject, blockedTries_,
              durationText(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *blockedSince_)));
    blockedSince_.reset();
    blockedTries_ = 0;
  }
  if (e.delivery) --pendingDurable_;
  if (e.delivery && onStored_) onStored_(*e.delivery);
}

void JetStreamPublisher::settleFront() {
  while (!pending_.empty() && (pending_.front().acked || pending_.front().dropped)) {
    Entry& e = pending_.front();
    if (e.acked) {
      // A duplicate answer takes no sequence: the stream still ends where it did.
      if (!e.duplicate) committed_ = e.seq;
      stored(e);
    }
    pending_.pop_front();
    if (sent_ > 0) --sent_;
  }
}

void JetStreamPublisher::watchConnection() {
  const bool up = connected();
  uint64_t reconnects = reconnects_;
  if (natsConnection_GetStats(nc_, natsStats_) == NATS_OK) {
    (void)natsStatistics_GetCounts(natsStats_, nullptr, nullptr, nullptr, nullptr, &reconnects);
  }
  if (!up && wasConnected_) {
    fix::logLine("[BRIDGE] Lost the connection to NATS; reconnecting");
    if (!recovering_) startRecovery("The connection to NATS was lost");
  } else if (up && !wasConnected_) {
    fix::logf("[BRIDGE] Reconnected to NATS at {}", redactURL(options_.url));
  }
  if (reconnects != reconnects_) {
    reconnects_ = reconnects;
    if (!recovering_) startRecovery("The connection to NATS was made anew");
  }
  wasConnected_ = up;
}

void JetStreamPublisher::poll() {
  if (acks_ == nullptr) return;
  watchConnection();
  for (;;) {
    natsMsg* m = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&m, acks_, 0);
    if (s == NATS_OK) {
      takeAck(m);
    } else if (s == NATS_NO_RESPONDERS) {
      if (!recovering_) startRecovery("JetStream did not answer a publish (no responders)");
    } else if (s == NATS_SLOW_CONSUMER) {
      if (!recovering_) startRecovery("Acknowledgements were lost (slow consumer)");
    } else {
      break;
    }
  }
  settleFront();
  const Clock::time_point now = Clock::now();
  if (!recovering_ && sent_ > 0 && now - pending_.front().sentAt > options_.ackTimeout) {
    startRecovery(fmt::format("No acknowledgement within {} ms", options_.ackTimeout.count()));
  }
  if (recovering_ && now >= nextAttempt_) tryRecover();
  if (!recovering_) sendUnsent();
}

void JetStreamPublisher::waitForAcks(Clock::time_point until) {
  if (acks_ == nullptr) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  if (recovering_)
    left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(nextAttempt_ - Clock::now()));
  natsMsg* m = nullptr;
  const natsStatus s = natsSubscription_NextMsg(&m, acks_, std::max<int64_t>(left.count(), 0));
  if (s == NATS_OK) {
    takeAck(m);
  } else if (s == NATS_NO_RESPONDERS && !recovering_) {
    startRecovery("JetStream did not answer a publish (no responders)");
  }
  poll();
}

bool JetStreamPublisher::flush(Clock::time_point until) {
  for (;;) {
    poll();
    if (pending_.empty()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    waitForAcks(std::min(until, now + 50ms));
  }
}

void JetStreamPublisher::startRecovery(const std::string& reason) {
  recovering_ = true;
  ++round_;
  sent_ = 0;
  ++stats_.recoveries;
  const Clock::time_point now = Clock::now();
  if (progress_) {
    backoff_ = kMinBackoff;
    nextAttempt_ = now;
  } else {
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  }
  progress_ = false;
  if (!reason.empty()) {
    logOnce(fmt::format("[BRIDGE] {}; {} message(s) not acknowledged yet go out again in order once the stream "
                        "answers",
                        reason, pending_.size()),
            kRepeatLogEvery);
  }
}

void JetStreamPublisher::tryRecover() {
  const Clock::time_point now = Clock::now();
  auto later = [&](const std::string& why) {
    logOnce(fmt::format("[BRIDGE] {}; trying again", why), kRepeatLogEvery);
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  };
  if (!connected()) {
    nextAttempt_ = now + kMinBackoff;
    return;
  }

  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js_, options_.stream.c_str(), nullptr, &jerr);
  uint64_t last = 0;
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    bool transient = false, settings = false;
    if (fix::Error e = createStream(transient, settings); !e.ok()) return later(fmt::format("Cannot recover: {}", e));
    fix::logf("[BRIDGE] Stream {} was missing and has been created again", options_.stream);
    last = 0;
  } else if (s != NATS_OK) {
    return later(fmt::format("Cannot read stream {}: {}", options_.stream, natsErrorText(s)));
  } else {
    last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
  }

  // Settled entries (acknowledged, dropped) first, so that the pending list
  // maps one to one onto the sequences after `committed_`.
  settleFront();
  std::erase_if(pending_, [](const Entry& e) { return e.dropped; });
  size_t held = 0;
  if (last < committed_) {
    fix::logf("[BRIDGE] Stream {} now ends at sequence {}, before {}: it was emptied or made anew", options_.stream,
              last, committed_);
  } else if (last > committed_) {
    const uint64_t ahead = last - committed_;
    bool ours = ahead <= pending_.size();
    if (ours) {
      // The stream stores our messages only in order, so the message at
      // `last` must be pending_[ahead - 1]; look before settling.
      natsMsg* m = nullptr;
      jsErrCode gerr = static_cast<jsErrCode>(0);
      const natsStatus gs = js_GetMsg(&m, js_, options_.stream.c_str(), last, nullptr, &gerr);
      if (gs == NATS_OK) {
        const Entry& want = pending_[ahead - 1];
        const char* id = nullptr;
        const bool hasID = natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr;
        const std::string_view data(natsMsg_GetData(m) != nullptr ? natsMsg_GetData(m) : "",
                                    static_cast<size_t>(std::max(natsMsg_GetDataLength(m), 0)));
        ours = want.delivery ? hasID && want.delivery->msgID == id
                             : !hasID && want.subject == natsMsg_GetSubject(m) && want.body == data;
        natsMsg_Destroy(m);
      } else if (gs != NATS_NOT_FOUND && gerr != JSNoMessageFoundErr) {
        return later(fmt::format("Cannot read message {} of stream {}: {}", last, options_.stream, natsErrorText(gs)));
      }
    }
    if (ours) {
      held = static_cast<size_t>(ahead);
    } else {
      fix::logf(
          "[BRIDGE] Stream {} holds messages of another publisher (its last sequence is {}); the pending "
          "messages follow them, durable ones already stored within the duplicate window are dropped by the stream",
          options_.stream, last);
    }
  }
  for (size_t i = 0; i < held; ++i) {
    stored(pending_.front());
    pending_.pop_front();
  }
  committed_ = last;
  recovering_ = false;
  probing_ = !pending_.empty();
  sent_ = 0;
  // While a durable message is refused, its line says it all.
  if (!blockedSince_) {
    fix::logf("[BRIDGE] Stream {} answers at sequence {} ({} of the pending messages stored); sending the other {}",
              options_.stream, last, held, pending_.size());
  }
}

}  // namespace fixbridge
