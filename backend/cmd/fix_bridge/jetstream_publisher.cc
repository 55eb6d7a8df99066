/*
 * Sends queued messages into one JetStream stream in order and keeps them until the stream is
 * known to hold them. Open() connects, finds or creates the stream and subscribes to an inbox for
 * the answers; from then on the work happens inside the caller's own calls. publish() appends to
 * pending_ and sends at once, while poll() takes in answers, pops acknowledged messages from the
 * front and looks for time-outs. Failures on the way lead to startRecovery(), and a later poll()
 * runs tryRecover(), which compares the stream's end with committed_ before the rest goes out
 * again. pending_, firstN_, sent_ and committed_ describe one position together, so a change to
 * one usually needs the others changed too.
 */
#include "jetstream_publisher.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fix/logger.h"

namespace fixbridge {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kMinBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2'000};
// An unchanged reason is logged at most this often, so a long outage does not flood the log.
constexpr std::chrono::seconds kRepeatLogEvery{10};
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Bytes of a message's payload taken by the headers the publisher adds.
constexpr size_t kHeadersRoom = 256;
// Far below the server's limit on a protocol line, which also holds the reply
// subject and the sizes.
constexpr size_t kMaxSubjectBytes = 1024;

// The server acts on these exact header names, so their spelling is part of the protocol.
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

// Mixes random bits with the clock, so that two runs get different IDs even if one of the sources
// repeats. The stream would take a repeated ID for a copy and drop the new message.
std::string newRunID() {
  std::random_device rd;
  const uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                     static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return fmt::format("{:016x}", v);
}

// Empty on purpose: passing a callback is what makes natsConnection_Connect return
// NATS_NOT_YET_CONNECTED and go on in the background. With a null one it would block while
// retrying, and connect() could not ask stopRequested.
void noteConnected(natsConnection*, void*) {}

// Splits at the dots and keeps empty tokens: "a.b" gives two, "a." gives "a" and "", and an empty
// string gives one empty token. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Succeeds only if the whole text is digits that fit T, so "12x" and an overflowing number both
// fail.
template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

// Works on the comma-separated URLs one at a time, keeping the scheme and the host and replacing
// what stands between them.
std::string redactURL(std::string_view url) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = url.find(',', start);
    std::string_view one = url.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const size_t scheme = one.find("://");
    const size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The last '@' is taken, so a password that itself contains one is still hidden whole.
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

// Compares token by token. For the prefix "a.b", the filters "a.>", "a.*.>" and "a.b.>" cover it;
// "a.b" does not, and neither does "a.b.*", which takes just one further token.
bool filterCoversPrefix(std::string_view filter, std::string_view prefix) {
  const std::vector<std::string_view> f = tokens(filter);
  const std::vector<std::string_view> p = tokens(prefix);
  for (size_t i = 0; i < p.size(); ++i) {
    if (i >= f.size()) return false;
    if (f[i] == ">") return true;
    if (f[i] != "*" && f[i] != p[i]) return false;
  }
  // The prefix matched in full, so exactly one more token must follow and it must be ">".
  return f.size() == p.size() + 1 && f.back() == ">";
}

JetStreamPublisher::JetStreamPublisher(PublisherOptions options) : options_(std::move(options)), runID_(newRunID()) {}

// Open() may give up halfway, hence the null checks. The subscription and the JetStream context go
// before the connection they were made from. Nothing is flushed here: a caller that wants the
// pending messages delivered calls flush() first.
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
                                                                          const std::function<bool()>& stopRequested) {
  std::unique_ptr<JetStreamPublisher> p(new JetStreamPublisher(options));
  if (fix::Error e = p->connect(stopRequested); !e.ok()) return fix::Fail(e);
  if (!p->connected()) return std::unique_ptr<JetStreamPublisher>();  // stopped while waiting

  Clock::time_point lastLog{};
  for (;;) {
    bool transient = false;
    const fix::Error e = p->ensureStream(transient);
    if (e.ok()) break;
    // A lasting error, such as a stream with other subjects, ends Open(); waiting would not change
    // it.
    if (!transient) return fix::Fail(e);
    if (Clock::now() - lastLog >= kRepeatLogEvery) {
      fix::logf("[BRIDGE] Cannot use the stream yet: {}; trying again", e);
      lastLog = Clock::now();
    }
    // Waits 250 ms between tries, in slices of 50 ms so that a stop request is noticed quickly.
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
    // The wildcard takes in the replies of all rounds and numbers, so one subscription serves the
    // publisher's whole life.
    s = natsConnection_SubscribeSync(&p->acks_, p->nc_, (p->inbox_ + ".>").c_str());
  }
  // Never more acknowledgements in flight than messages pending; the margin
  // covers late ones from earlier rounds.
  if (s == NATS_OK) {
    // With the default maxPending of 10'000 this makes 41'024 messages. Beyond the limit the
    // library discards answers and reports NATS_SLOW_CONSUMER, which poll() turns into a recovery.
    s = natsSubscription_SetPendingLimits(p->acks_, static_cast<int>(options.maxPending) * 4 + 1024, 256 * 1024 * 1024);
  }
  if (s == NATS_OK) s = natsStatistics_Create(&p->natsStats_);
  if (s != NATS_OK) return fix::Fail(fix::Error::Format("cannot subscribe to acknowledgements: {}", natsErrorText(s)));
  // Needs natsStats_ from above. It takes over the reconnect count so far, so a reconnect during
  // Open() is dealt with now, while nothing is pending.
  p->watchConnection();
  return p;
}

fix::Error JetStreamPublisher::connect(const std::function<bool()>& stopRequested) {
  natsStatus s = natsOptions_Create(&natsOpts_);
  if (s == NATS_OK) s = natsOptions_SetURL(natsOpts_, options_.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(natsOpts_, options_.clientName.c_str());
  // -1 means no limit: the library goes on reconnecting through an outage of any length.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(natsOpts_, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(natsOpts_, 250);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(natsOpts_, 5'000);
  // Together with the 5 s ping interval this finds a server that went silent without closing the
  // connection; the library then reconnects by itself.
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(natsOpts_, 2);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(natsOpts_, true, &noteConnected, nullptr);
  if (s != NATS_OK) {
    return fix::Error::Format("NATS settings for {}: {}", redactURL(options_.url), natsErrorText(s));
  }
  s = natsConnection_Connect(&nc_, natsOpts_);
  // Not being connected yet is no failure here: the library keeps trying in the background and the
  // loop below waits for it.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    return fix::Error::Format("cannot connect to NATS at {}: {}", redactURL(options_.url), natsErrorText(s));
  }
  if (!connected()) {
    fix::logf("[BRIDGE] Waiting for NATS at {}", redactURL(options_.url));
    while (!connected()) {
      // A stop counts as success; Open() recognises it by the connection still being down.
      if (stopRequested()) return fix::Error();
      std::this_thread::sleep_for(50ms);
    }
  }
  fix::logf("[BRIDGE] Connected to NATS at {}", redactURL(options_.url));
  jsOptions jo;
  jsOptions_Init(&jo);
  // In milliseconds. It bounds each JetStream request, and so how long a recovery step can hold up
  // poll().
  jo.Wait = options_.requestTimeout.count();
  s = natsConnection_JetStream(&js_, nc_, &jo);
  if (s != NATS_OK) return fix::Error::Format("JetStream context: {}", natsErrorText(s));
  return fix::Error();
}

bool JetStreamPublisher::connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

// An existing stream is checked but not altered. A missing one shows either in the status or in
// JetStream's own error code, so both are looked at.
fix::Error JetStreamPublisher::ensureStream(bool& transient) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js_, options_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) return createStream(transient);
  if (s != NATS_OK) {
    transient = true;
    return fix::Error::Format("cannot read stream {}: {}", options_.stream, natsErrorText(s));
  }
  bool covered = false;
  std::string subjects;
  for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) {
    const std::string_view f = si->Config->Subjects[i];
    // One filter has to cover the prefix alone; several that would cover it only between them are
    // not added up.
    covered = covered || filterCoversPrefix(f, options_.subjectPrefix);
    subjects += fmt::format("{}{}", subjects.empty() ? "" : ", ", f);
  }
  // What is needed later is copied out first, since si and the subject texts in it are gone after
  // the destroy below.
  const bool file = si->Config != nullptr && si->Config->Storage == js_FileStorage;
  const uint64_t last = si->State.LastSeq;
  const uint64_t msgs = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  if (!covered) {
    return fix::Error::Format("stream {} does not take the subjects {}.> (its subjects: {})", options_.stream,
                              options_.subjectPrefix, subjects.empty() ? "none" : subjects);
  }
  // Messages already in the stream count as settled: if it ends at 40, the first message sent will
  // expect 40.
  committed_ = last;
  fix::logf("[BRIDGE] Using stream {} ({}, {} storage, {} messages, last sequence {})", options_.stream, subjects,
            file ? "file" : "memory", msgs, last);
  return fix::Error();
}

fix::Error JetStreamPublisher::createStream(bool& transient) {
  const std::string subject = options_.subjectPrefix + ".>";
  // Points into `subject`, which therefore has to live until js_AddStream returns.
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = options_.stream.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Retention = js_LimitsPolicy;
  // When a limit is reached the oldest messages make way, rather than new ones being refused.
  cfg.Discard = js_DiscardOld;
  cfg.Storage = options_.fileStorage ? js_FileStorage : js_MemoryStorage;
  cfg.Replicas = 1;
  // The library counts in nanoseconds: 3'600 s becomes 3'600'000'000'000. Without a positive value
  // the default from jsStreamConfig_Init stays.
  if (options_.maxAgeSeconds > 0) cfg.MaxAge = options_.maxAgeSeconds * kNanosPerSecond;
  if (options_.maxBytes > 0) cfg.MaxBytes = options_.maxBytes;
  // A copy sent again within this time is recognised by its message ID and not stored twice.
  cfg.Duplicates = options_.duplicateWindowSeconds * kNanosPerSecond;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    transient = jerr == 0;  // no answer from JetStream (yet), rather than a refusal
    return fix::Error::Format("cannot create stream {}: {}", options_.stream, natsErrorText(s));
  }
  committed_ = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  fix::logf("[BRIDGE] Created stream {} for {} ({} storage, max age {} s, max bytes {}, duplicate window {} s)",
            options_.stream, subject, options_.fileStorage ? "file" : "memory", options_.maxAgeSeconds,
            options_.maxBytes, options_.duplicateWindowSeconds);
  return fix::Error();
}

std::string JetStreamPublisher::msgId(uint64_t n) const { return fmt::format("{}-{}", runID_, n); }

void JetStreamPublisher::publish(std::string subject, std::string body,
                                 std::chrono::system_clock::time_point arrivedAt) {
  // A message the server would never take would hold up every later one.
  const int64_t maxPayload = nc_ != nullptr ? natsConnection_GetMaxPayload(nc_) : 0;
  // The server's limit includes the headers, so room for them is added first. With a limit of
  // 1'048'576 bytes, a body of 1'048'320 still passes and one byte more is dropped. A limit of 0
  // means it is not known, and the check is skipped.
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
  pending_.push_back(Entry{std::move(subject), std::move(body)});
  pending_.back().arrivedAt = arrivedAt;
  ++stats_.published;
  // During a recovery the message just waits in pending_; poll() sends it once the recovery is
  // over.
  if (!recovering_) sendUnsent();
}

void JetStreamPublisher::sendUnsent() {
  while (!recovering_ && sent_ < pending_.size()) {
    // A failed send has already started a recovery and set sent_ to 0, so it must not be counted
    // up afterwards.
    if (!send(sent_)) return;
    ++sent_;
  }
}

bool JetStreamPublisher::send(size_t index) {
  Entry& e = pending_[index];
  // Does not change while the message is pending: popping the front raises firstN_ and lowers the
  // index by the same amount. A resend therefore carries the same message ID.
  const uint64_t n = firstN_ + index;
  // The round lets handleAck() tell an answer to this send from one to a send before the last
  // recovery.
  const std::string reply = fmt::format("{}.{}.{}", inbox_, round_, n);
  const std::string id = msgId(n);
  // With committed_ at 40, the message at index 2 expects 42 and is stored as 43. Once the front
  // is acknowledged as 41, the same message has index 1 and still expects 42.
  const uint64_t expected = committed_ + index;
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, e.subject.c_str(), reply.c_str(), e.body.data(), static_cast<int>(e.body.size()));
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kMsgIdHeader, id.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kExpectedStreamHeader, options_.stream.c_str());
  // 0 cannot be expected: the first message into an empty stream goes
  // without; the next one's expectation still pins the order.
  if (s == NATS_OK && expected > 0) {
    s = natsMsgHeader_Set(m, kExpectedLastSeqHeader, fmt::format("{}", expected).c_str());
  }
  if (s == NATS_OK) s = natsConnection_PublishMsg(nc_, m);
  // Publishing does not take over the message, so it is freed here whether or not the send worked.
  natsMsg_Destroy(m);
  if (s != NATS_OK) {
    startRecovery(fmt::format("Cannot publish to {}: {}", e.subject, natsErrorText(s)));
    return false;
  }
  if (e.sentOnce) ++stats_.resent;
  e.sentOnce = true;
  // poll() measures the acknowledgement time-out from here, so a resend starts the wait afresh.
  e.sentAt = Clock::now();
  e.round = round_;
  return true;
}

void JetStreamPublisher::takeAck(natsMsg* msg) {
  const char* subject = natsMsg_GetSubject(msg);
  const char* data = natsMsg_GetData(msg);
  const int len = natsMsg_GetDataLength(msg);
  // handleAck() gets views into the message, which is why it is destroyed only afterwards. A null
  // subject or missing data is passed on as empty text.
  handleAck(subject != nullptr ? subject : "",
            data != nullptr && len > 0 ? std::string_view(data, static_cast<size_t>(len)) : std::string_view());
  natsMsg_Destroy(msg);
}

void JetStreamPublisher::handleAck(std::string_view subject, std::string_view body) {
  // "<inbox>.<round>.<number>"
  if (!subject.starts_with(inbox_) || subject.size() <= inbox_.size() + 1) return;
  subject.remove_prefix(inbox_.size() + 1);
  const size_t dot = subject.find('.');
  uint32_t round = 0;
  uint64_t n = 0;
  if (dot == std::string_view::npos || !parseUnsigned(subject.substr(0, dot), round) ||
      !parseUnsigned(subject.substr(dot + 1), n)) {
    return;
  }
  if (n < firstN_ || n - firstN_ >= pending_.size()) return;  // settled already
  Entry& e = pending_[n - firstN_];

  // The common answer, {"stream":"FIX","seq":123} or with "duplicate":true,
  // is read without a JSON parser.
  uint64_t seq = 0;
  bool ok = false;
  // An answer that mentions an error anywhere skips this quick path and goes to the JSON parser
  // below.
  if (body.find("\"error\"") == std::string_view::npos) {
    const size_t at = body.find("\"seq\":");
    if (at != std::string_view::npos) {
      // 6 is the length of "seq": with its quotes and colon, so the scan starts at the first
      // digit; for {"stream":"FIX","seq":123} it reads 123. With no digit there, parseUnsigned
      // fails and the answer is not taken as an acknowledgement.
      size_t end = at + 6;
      while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
      ok = parseUnsigned(body.substr(at + 6, end - at - 6), seq);
    }
  }
  if (ok) {
    // Accepted from any round: whichever send it answers, the stream holds the message. It is only
    // marked here; popAcknowledged() removes it when its turn comes.
    e.acked = true;
    e.seq = seq;
    if (body.find("\"duplicate\":true") != std::string_view::npos) ++stats_.duplicates;
    return;
  }
  if (round != round_ || recovering_) return;  // an earlier round's failure: recovered from already
  std::string why = body.empty() ? std::string("an empty answer") : std::string(body);
  // Parses without exceptions: bad JSON gives a value that is not an object, and the raw text
  // remains the reason.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const nlohmann::json& err = j["error"];
    why =
        fmt::format("{} (error {})", err.value("description", std::string("no description")), err.value("err_code", 0));
  }
  // When one message is refused, those sent behind it usually are too, because their expected
  // sequence is no longer met. Only the first refusal gets here, since startRecovery() raises
  // round_ and the rest then belong to an old round.
  ++stats_.refused;
  startRecovery(fmt::format("The stream refused a message for {}: {}", e.subject, why));
}

// Called just before a message leaves pending_, by an acknowledgement or by a recovery that found
// it stored.
void JetStreamPublisher::noteDelivered(const Entry& e) {
  if (e.arrivedAt.time_since_epoch().count() != 0) latency_.observe(std::chrono::system_clock::now() - e.arrivedAt);
}

void JetStreamPublisher::popAcknowledged() {
  // Stops at the first message without an acknowledgement. If the second is acknowledged before
  // the first, both stay until the first is, because committed_ may move only along an unbroken
  // run.
  while (!pending_.empty() && pending_.front().acked) {
    committed_ = pending_.front().seq;
    noteDelivered(pending_.front());
    pending_.pop_front();
    ++firstN_;
    // A late acknowledgement can arrive during a recovery, when sent_ is already 0; without the
    // test the unsigned count would wrap around.
    if (sent_ > 0) --sent_;
    ++stats_.acknowledged;
  }
}

void JetStreamPublisher::watchConnection() {
  const bool up = connected();
  // Starts from the known count, so a failed query looks like no change.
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
  // A connection that drops and returns between two calls looks up both times; only the count
  // shows it. Messages or answers may have been lost meanwhile, so a recovery is due then as well.
  if (reconnects != reconnects_) {
    reconnects_ = reconnects;
    if (!recovering_) startRecovery("The connection to NATS was made anew");
  }
  wasConnected_ = up;
}

// The order matters: answers are read and settled before the time-out is judged, so an
// acknowledgement already waiting in the subscription cannot be mistaken for a missing one. A
// recovery that succeeds here is followed by the resend in the same call.
void JetStreamPublisher::poll() {
  if (acks_ == nullptr) return;
  watchConnection();
  for (;;) {
    natsMsg* m = nullptr;
    // A wait of 0 takes only what has arrived. The two failure statuses below do not end the loop,
    // as valid answers may still be queued behind them.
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
  popAcknowledged();
  const Clock::time_point now = Clock::now();
  // The oldest message was sent first, so testing it is enough. sent_ above 0 also means that
  // pending_ is not empty.
  if (!recovering_ && sent_ > 0 && now - pending_.front().sentAt > options_.ackTimeout) {
    startRecovery(fmt::format("No acknowledgement within {} ms", options_.ackTimeout.count()));
  }
  if (recovering_ && now >= nextAttempt_) tryRecover();
  if (!recovering_) sendUnsent();
}

void JetStreamPublisher::waitForAcks(Clock::time_point until) {
  if (acks_ == nullptr) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  natsMsg* m = nullptr;
  // A deadline already past becomes a wait of 0 instead of a negative one.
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
    // Waits at most 50 ms at a time, so time-outs, connection changes and recovery attempts are
    // still handled when no answer comes.
    waitForAcks(std::min(until, now + 50ms));
  }
}

// Only resets the state; the stream is queried later, from poll(). The messages stay in pending_
// with their numbers, sent_ at 0 marks them as still to be sent, and the new round makes refusals
// of earlier sends count for nothing.
void JetStreamPublisher::startRecovery(const std::string& reason) {
  recovering_ = true;
  ++round_;
  sent_ = 0;
  ++stats_.recoveries;
  nextAttempt_ = Clock::now();
  backoff_ = kMinBackoff;
  const Clock::time_point now = Clock::now();
  if (reason != lastReason_ || now - lastReasonLogged_ >= kRepeatLogEvery) {
    fix::logf("[BRIDGE] {}; {} message(s) not acknowledged yet go out again in order once the stream answers", reason,
              pending_.size());
    lastReason_ = reason;
    lastReasonLogged_ = now;
  }
}

// Finds out how many pending messages the stream holds, drops those and lets sending resume. Until
// it succeeds recovering_ stays true, so nothing is sent on top of an unknown state.
void JetStreamPublisher::tryRecover() {
  const Clock::time_point now = Clock::now();
  // Puts off the next attempt, doubling the delay: 100, 200, 400, 800, 1'600 and then 2'000 ms.
  auto later = [&](const std::string& why) {
    if (why != lastReason_ || now - lastReasonLogged_ >= kRepeatLogEvery) {
      fix::logf("[BRIDGE] {}; trying again", why);
      lastReason_ = why;
      lastReasonLogged_ = now;
    }
    nextAttempt_ = now + backoff_;
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  };
  if (!connected()) {
    // No request was made, so the delay stays short and does not grow; sending can resume soon
    // after the library reconnects.
    nextAttempt_ = now + kMinBackoff;
    return;
  }

  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, js_, options_.stream.c_str(), nullptr, &jerr);
  uint64_t last = 0;
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    bool transient = false;
    // Unlike in Open(), a refusal is retried as well, since giving up would strand the pending
    // messages.
    if (fix::Error e = createStream(transient); !e.ok()) return later(fmt::format("Cannot recover: {}", e));
    fix::logf("[BRIDGE] Stream {} was missing and has been created again", options_.stream);
    last = 0;
  } else if (s != NATS_OK) {
    return later(fmt::format("Cannot read stream {}: {}", options_.stream, natsErrorText(s)));
  } else {
    last = si->State.LastSeq;
    jsStreamInfo_Destroy(si);
  }

  size_t stored = 0;
  // `stored` stays 0 here: none of the pending messages is taken to be in the stream, and they
  // follow its new end.
  if (last < committed_) {
    fix::logf("[BRIDGE] Stream {} now ends at sequence {}, before {}: it was emptied or made anew", options_.stream,
              last, committed_);
  } else if (last > committed_) {
    // With committed_ at 40, the stream at 43 and five messages pending, the first three should be
    // stored. If the one at 43 bears the ID of number firstN_ + 2, they are dropped and the other
    // two go out expecting 43 and 44.
    const uint64_t ahead = last - committed_;
    // More new messages than are pending cannot all have come from here, so the lookup is spared.
    bool ours = ahead <= pending_.size();
    if (ours) {
      // The stream stores our messages only in order, so the message at
      // `last` must be pending_[ahead - 1]; look before dropping.
      natsMsg* m = nullptr;
      jsErrCode gerr = static_cast<jsErrCode>(0);
      const natsStatus gs = js_GetMsg(&m, js_, options_.stream.c_str(), last, nullptr, &gerr);
      if (gs == NATS_OK) {
        const char* id = nullptr;
        ours = natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr && msgId(firstN_ + ahead - 1) == id;
        // The ID points into the message, so it is compared before this. A message no longer found
        // at `last` leaves `ours` true, and the count alone decides.
        natsMsg_Destroy(m);
      } else if (gs != NATS_NOT_FOUND && gerr != JSNoMessageFoundErr) {
        return later(fmt::format("Cannot read message {} of stream {}: {}", last, options_.stream, natsErrorText(gs)));
      }
    }
    if (ours) {
      stored = static_cast<size_t>(ahead);
    } else {
      fix::logf(
          "[BRIDGE] Stream {} holds messages of another publisher (its last sequence is {}); the pending "
          "messages follow them, duplicates within the duplicate window are dropped by the stream",
          options_.stream, last);
    }
  }
  for (size_t i = 0; i < stored; ++i) {
    noteDelivered(pending_.front());
    pending_.pop_front();
    ++firstN_;
    ++stats_.acknowledged;
  }
  // Set after the loop, so that the message now in front expects the stream's real end.
  committed_ = last;
  recovering_ = false;
  sent_ = 0;
  backoff_ = kMinBackoff;
  // Forgets the reason, so that the same trouble is logged at once if it comes back.
  lastReason_.clear();
  fix::logf("[BRIDGE] Stream {} answers at sequence {} ({} of the pending messages stored); sending the other {}",
            options_.stream, last, stored, pending_.size());
}

}  // namespace fixbridge
