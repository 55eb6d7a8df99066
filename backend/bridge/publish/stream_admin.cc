/*
 * Asks the JetStream server about one stream and turns the answers into plain values or error
 * texts for the publisher. A missing stream leads from ensure() or lastSequence() into create(),
 * while one found at start goes through a chain of checks that ends at the first failure. The
 * subject checks split filters into tokens and compare them position by position, once for
 * coverage and once for overlap. Whatever the NATS library hands out is copied into C++ values
 * before it is destroyed, so results never point into library memory.
 */
#include "bridge/publish/stream_admin.h"

#include <algorithm>

#include <fmt/format.h>

#include "fix/logger.h"

namespace fixbridge {
namespace {

// JetStream takes and reports durations in nanoseconds, while the options hold seconds.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The views point into the caller's text, which must outlive them. Empty tokens are kept: "a..b"
// gives three tokens and an empty text gives one.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    // Without a further dot, substr() runs to the end, so the last token is stored before the
    // return.
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

// Walks both token lists in step, and the order of the tests matters. "fix.*.md" covers
// "fix.a.md", but not "fix.>", which also matches longer subjects.
bool filterCovers(std::string_view filter, std::string_view pattern) {
  const std::vector<std::string_view> f = tokens(filter);
  const std::vector<std::string_view> p = tokens(pattern);
  for (size_t i = 0;; ++i) {
    // Must come before f[i] is read. A filter that has run out covers only a pattern of the same
    // length: "fix.md" does not cover "fix.md.x".
    if (i == f.size()) return i == p.size();
    // Tested before the pattern's own ">", so that "fix.>" covers "fix.>". It does not cover "fix"
    // alone, where i is 1 and p.size() is 1.
    if (f[i] == ">") return i < p.size();  // one token or more, whatever they are
    if (i == p.size() || p[i] == ">") return false;
    if (f[i] == "*") continue;
    // A "*" in the pattern stands for more subjects than a literal in the filter can match, so
    // "fix.a" does not cover "fix.*".
    if (p[i] == "*" || f[i] != p[i]) return false;
  }
}

// Symmetric, unlike filterCovers(): a wildcard on either side is enough at a position. "fix.*.md"
// and "fix.a.>" overlap, since the second tokens agree through "*" and the third is ">".
bool filtersOverlap(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = tokens(a);
  const std::vector<std::string_view> y = tokens(b);
  for (size_t i = 0;; ++i) {
    // Comes before the ">" test because ">" needs at least one token to match: "fix" and "fix.>"
    // end here with sizes 1 and 2, so they do not overlap.
    if (i == x.size() || i == y.size()) return x.size() == y.size();
    if (x[i] == ">" || y[i] == ">") return true;
    if (x[i] != "*" && y[i] != "*" && x[i] != y[i]) return false;
  }
}

// Reports only the first setting that could remove a message; a stream with several of them shows
// the next one once the first is changed.
std::optional<std::string> removalLimit(const jsStreamConfig& c, int64_t acceptedMaxAgeSeconds,
                                        std::string_view maxAgeSetting) {
  if (c.Retention != js_LimitsPolicy) {
    return fmt::format(
        "its retention is {} (retention): a message leaves it once the consumers of the moment have taken it, not "
        "when a limit the operator set is reached",
        c.Retention == js_InterestPolicy ? "interest" : "work queue");
  }
  // Both discard settings are needed for the exception: with js_DiscardNew alone, a full subject
  // still loses its oldest message.
  if (c.MaxMsgsPerSubject > 0 && !(c.Discard == js_DiscardNew && c.DiscardNewPerSubject)) {
    return fmt::format("it keeps at most {} messages per subject and removes the oldest (max_msgs_per_subject)",
                       c.MaxMsgsPerSubject);
  }
  // Zero or a negative number means no limit, here and for the bytes below.
  if (c.Discard == js_DiscardOld && c.MaxMsgs > 0) {
    return fmt::format("it keeps at most {} messages and removes the oldest (max_msgs with discard old)", c.MaxMsgs);
  }
  if (c.Discard == js_DiscardOld && c.MaxBytes > 0) {
    return fmt::format("it keeps at most {} bytes and removes the oldest messages (max_bytes with discard old)",
                       c.MaxBytes);
  }
  // Rounded up to whole seconds: 1.5 s becomes 2, and a limit under one second shows as 1 rather
  // than 0.
  const int64_t maxAge = c.MaxAge / kNanosPerSecond + (c.MaxAge % kNanosPerSecond > 0 ? 1 : 0);
  // With 3600 s accepted, a limit of 3600 passes and one of 1800 is reported. A MaxAge of 0 means
  // messages do not age out, so it passes whatever is accepted.
  if (c.MaxAge > 0 && (acceptedMaxAgeSeconds <= 0 || maxAge < acceptedMaxAgeSeconds)) {
    return fmt::format("it removes messages older than {} s (max_age), and {} {}", maxAge, maxAgeSetting,
                       acceptedMaxAgeSeconds <= 0 ? std::string("accepts no age limit (unset or 0)")
                                                  : fmt::format("accepts {} s at the least", acceptedMaxAgeSeconds));
  }
  // Count and byte limits with js_DiscardNew end up here too: a full stream then refuses new
  // messages and keeps the old ones.
  return std::nullopt;
}

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += fmt::format("{}{}", out.empty() ? "" : ", ", s);
  return out;
}

// Copies the names, so that the list stays valid after the stream info is destroyed. A null
// configuration gives an empty list.
std::vector<std::string> subjectsOf(const jsStreamConfig* c) {
  std::vector<std::string> out;
  for (int i = 0; c != nullptr && i < c->SubjectsLen; ++i) out.emplace_back(c->Subjects[i]);
  return out;
}

// Whether a stream with subject filters `taken` takes a subject of `filters`.
bool takesAnyOf(const std::vector<std::string>& taken, const std::vector<std::string>& filters) {
  for (const std::string& t : taken) {
    for (const std::string& f : filters) {
      if (filtersOverlap(t, f)) return true;
    }
  }
  // Also the result when either list is empty, so a publisher with no otherSubjects passes the
  // overlap check in ensure().
  return false;
}

}  // namespace

// Why the bridge's two streams must not share a subject.
constexpr std::string_view kTwoStreams =
    "the bridge keeps the records that must not be lost and the quotes in two streams of their own, with subjects "
    "apart, so that quotes never evict a record (one stream for both is the layout of earlier versions)";

// The checks here only raise flags of `failure` and do not clear them, so pass in a fresh one for
// each call.
fix::Result<uint64_t> StreamAdmin::ensure(Failure& failure) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, conn_.js(), options_.stream.c_str(), nullptr, &jerr);
  // A missing stream may show in the status or in the JetStream error code, so both are tested. A
  // stream made by create() skips the checks below.
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) return create(failure);
  if (s != NATS_OK) {
    failure.transient = true;
    return fix::Fail(fix::Error::Format("cannot read stream {}: {}", options_.stream, natsErrorText(s)));
  }
  const std::vector<std::string> taken = subjectsOf(si->Config);
  std::vector<std::string> missing;
  for (const std::string& want : options_.subjects) {
    // One filter of the stream must cover the wanted one by itself: "fix.*" counts as missing when
    // the stream takes only "fix.a" and "fix.b".
    if (std::none_of(taken.begin(), taken.end(), [&](const std::string& t) { return filterCovers(t, want); })) {
      missing.push_back(want);
    }
  }
  const bool file = si->Config != nullptr && si->Config->Storage == js_FileStorage;
  const int64_t maxMsgSize = si->Config != nullptr ? si->Config->MaxMsgSize : 0;
  const int64_t replicas = si->Config != nullptr ? si->Config->Replicas : 1;
  std::optional<std::string> removes;
  if (options_.keepEverything && si->Config != nullptr) {
    // Worked out now because it reads the configuration that is about to be destroyed; it is
    // reported only after the other checks.
    removes = removalLimit(*si->Config, options_.maxAgeSeconds, options_.maxAgeSetting);
  }
  const uint64_t last = si->State.LastSeq;
  const uint64_t msgs = si->State.Msgs;
  // Everything needed from `si` has been copied by now, so this one call serves all the returns
  // below.
  jsStreamInfo_Destroy(si);
  const std::string subjects = taken.empty() ? "none" : joined(taken);
  // Comes before the missing subjects, so a stream shared with the other publisher gets the advice
  // on separating the two even if it lacks subjects as well.
  if (takesAnyOf(taken, options_.otherSubjects)) {
    failure.settings = true;
    return fix::Fail(fix::Error::Format(
        "stream {} also takes subjects of stream {} (its subjects: {}; those of {}: {}): {}. Narrow it to {} (then "
        "nothing but the bridge's other stream takes the rest), or delete it once its consumers have read it",
        options_.stream, options_.otherStream, subjects, options_.otherStream, joined(options_.otherSubjects),
        kTwoStreams, joined(options_.subjects)));
  }
  // Neither flag is raised here, which sets this error apart from the other refusals for the
  // caller.
  if (!missing.empty()) {
    return fix::Fail(fix::Error::Format("stream {} does not take the subjects {} (its subjects: {})", options_.stream,
                                        joined(missing), subjects));
  }
  const size_t needed = options_.largestMessage;
  // The check is skipped when either size is zero or negative, which for the stream means no
  // limit. A message of exactly the limit passes.
  if (options_.largestMessage > 0 && maxMsgSize > 0 && static_cast<int64_t>(needed) > maxMsgSize) {
    failure.settings = true;
    return fix::Fail(fix::Error::Format(
        "stream {} takes messages of at most {} bytes; the bridge's records take up to {} bytes with their headers",
        options_.stream, maxMsgSize, needed));
  }
  if (removes) {
    failure.settings = true;
    return fix::Fail(fix::Error::Format(
        "stream {} could remove records before a consumer has read them: {}; change that setting of the stream, or "
        "let the bridge create the stream",
        options_.stream, *removes));
  }
  fix::logf("[BRIDGE] Using stream {} ({}, {} storage, {} replica(s), {} messages, last sequence {})", options_.stream,
            subjects, file ? "file" : "memory", replicas, msgs, last);
  return last;
}

// The streams other than ours whose subjects overlap `subjects`, with theirs:
// "OLD (fix.>)". Empty when they cannot be listed.
std::string StreamAdmin::overlappingStreams() const {
  jsStreamInfoList* list = nullptr;
  std::string out;
  // A failed listing is no error of its own: create() then writes "another stream" in place of the
  // names.
  if (js_Streams(&list, conn_.js(), nullptr, nullptr) != NATS_OK || list == nullptr) return out;
  for (int i = 0; i < list->Count; ++i) {
    const jsStreamInfo* si = list->List[i];
    if (si == nullptr || si->Config == nullptr || si->Config->Name == nullptr) continue;
    if (options_.stream == si->Config->Name) continue;
    const std::vector<std::string> theirs = subjectsOf(si->Config);
    if (!takesAnyOf(theirs, options_.subjects)) continue;
    out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", si->Config->Name, joined(theirs));
  }
  jsStreamInfoList_Destroy(list);
  return out;
}

fix::Result<uint64_t> StreamAdmin::create(Failure& failure) {
  // The configuration only borrows these pointers and the strings in options_, so the vector must
  // live until js_AddStream() has returned.
  std::vector<const char*> subjects;
  for (const std::string& s : options_.subjects) subjects.push_back(s.c_str());
  jsStreamConfig cfg;
  // Fills in the library's defaults; the limits left unset below, when their option is 0 or less,
  // keep them.
  jsStreamConfig_Init(&cfg);
  cfg.Name = options_.stream.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = static_cast<int>(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  // A stream that keeps everything refuses a message when it is full (the
  // publisher then holds the line) rather than evicting one nobody read.
  cfg.Discard = options_.keepEverything ? js_DiscardNew : js_DiscardOld;
  cfg.Storage = options_.fileStorage ? js_FileStorage : js_MemoryStorage;
  cfg.Replicas = options_.replicas;
  if (options_.maxAgeSeconds > 0) cfg.MaxAge = options_.maxAgeSeconds * kNanosPerSecond;
  if (options_.maxBytes > 0) cfg.MaxBytes = options_.maxBytes;
  if (options_.maxMsgSize > 0) cfg.MaxMsgSize = static_cast<int32_t>(options_.maxMsgSize);
  cfg.Duplicates = options_.duplicateWindowSeconds * kNanosPerSecond;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_AddStream(&si, conn_.js(), &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    // No answer from JetStream (yet), or a cluster short of servers for the
    // replicas (one may be starting): worth another try. Any other refusal
    // is of the settings.
    failure.transient = jerr == 0 || jerr == JSInsufficientResourcesErr || jerr == JSClusterNotAvailErr ||
                        jerr == JSClusterNoPeersErr || jerr == JSStreamNameExistErr;
    // After a failed creation exactly one of the two flags is set. A name already in use counts as
    // transient, since the next ensure() finds that stream and checks it.
    failure.settings = !failure.transient;
    // Fetched before overlappingStreams() calls the library again, so that the text belongs to the
    // failed creation.
    const std::string why = natsErrorText(s);
    if (jerr == JSStreamSubjectOverlapErr) {
      const std::string others = overlappingStreams();
      return fix::Fail(fix::Error::Format(
          "cannot create stream {} for {}: {}; they are taken by {}: {}. Give that stream other subjects, or delete it "
          "once its consumers have read it",
          options_.stream, joined(options_.subjects), why, others.empty() ? "another stream" : others, kTwoStreams));
    }
    return fix::Fail(fix::Error::Format("cannot create stream {}: {}", options_.stream, why));
  }
  const uint64_t last = si->State.LastSeq;
  // Taken from the server's answer rather than the options, so the log shows the window in force.
  const int64_t duplicates = si->Config != nullptr ? si->Config->Duplicates / kNanosPerSecond : 0;
  jsStreamInfo_Destroy(si);
  fix::logf(
      "[BRIDGE] Created stream {} for {} ({} storage, {} replica(s), max age {} s, max bytes {} ({}), max message "
      "size {}, duplicate window {} s)",
      options_.stream, joined(options_.subjects), options_.fileStorage ? "file" : "memory", options_.replicas,
      options_.maxAgeSeconds, options_.maxBytes,
      options_.keepEverything ? "then refusing" : "then discarding the oldest", options_.maxMsgSize, duplicates);
  return last;
}

fix::Result<uint64_t> StreamAdmin::lastSequence() {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, conn_.js(), options_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    Failure failure;
    // The flags in `failure` are not passed on: tryRecover() waits for its back-off and tries
    // again whatever the cause.
    if (fix::Result<uint64_t> created = create(failure); !created) {
      return fix::Fail(fix::Error::Format("Cannot recover: {}", created.error()));
    }
    fix::logf("[BRIDGE] Stream {} was missing and has been created again", options_.stream);
    // Zero is never above the committed sequence, so tryRecover() counts no pending message as
    // stored and sends them all again.
    return uint64_t{0};
  }
  if (s != NATS_OK) {
    return fix::Fail(fix::Error::Format("Cannot read stream {}: {}", options_.stream, natsErrorText(s)));
  }
  const uint64_t last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  return last;
}

fix::Result<std::optional<StreamAdmin::StoredMessage>> StreamAdmin::messageAt(uint64_t seq) {
  natsMsg* m = nullptr;
  jsErrCode gerr = static_cast<jsErrCode>(0);
  const natsStatus gs = js_GetMsg(&m, conn_.js(), options_.stream.c_str(), seq, nullptr, &gerr);
  if (gs != NATS_OK) {
    // An absent message is an answer, not an error: tryRecover() then relies on the sequence count
    // alone, whereas an error makes it wait and ask again.
    if (gs == NATS_NOT_FOUND || gerr == JSNoMessageFoundErr) return std::optional<StoredMessage>();
    return fix::Fail(
        fix::Error::Format("Cannot read message {} of stream {}: {}", seq, options_.stream, natsErrorText(gs)));
  }
  StoredMessage stored;
  const char* subject = natsMsg_GetSubject(m);
  stored.subject = subject != nullptr ? subject : "";
  // Passing the length keeps bodies that contain zero bytes whole, and the max() keeps a negative
  // length from becoming a huge size_t.
  stored.data.assign(natsMsg_GetData(m) != nullptr ? natsMsg_GetData(m) : "",
                     static_cast<size_t>(std::max(natsMsg_GetDataLength(m), 0)));
  const char* id = nullptr;
  // msgID stays empty without the header, which is how tryRecover() recognises a message that was
  // not durable. The id points into the message, so it is copied before the destroy.
  if (natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr) stored.msgID = id;
  natsMsg_Destroy(m);
  return std::optional<StoredMessage>(std::move(stored));
}

// Messages without an id are read and counted but add nothing, and repeated ids are not merged.
fix::Result<std::vector<std::string>> StreamAdmin::storedMsgIDs(const std::string& filter) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options_.stream.c_str();
  so.Ordered = true;
  // Only the ids are wanted, so the server leaves the bodies out.
  so.Config.HeadersOnly = true;
  so.Config.DeliverPolicy = js_DeliverAll;
  natsSubscription* sub = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_SubscribeSync(&sub, conn_.js(), filter.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) return fix::Fail(fix::Error::Format("cannot read {}: {}", filter, natsErrorText(s)));
  std::vector<std::string> ids;
  // What the consumer has delivered already (possibly waiting in this
  // subscription) and what it has still to deliver make all there is.
  jsConsumerInfo* ci = nullptr;
  s = natsSubscription_GetConsumerInfo(&ci, sub, nullptr, &jerr);
  uint64_t left = 0;
  if (s == NATS_OK) {
    // With 40 delivered and 60 pending, 100 messages are read. The total is fixed here, so
    // messages stored during the scan cannot prolong it.
    left = ci->Delivered.Consumer + ci->NumPending;
    jsConsumerInfo_Destroy(ci);
  }
  // An empty result leaves `left` at 0 and never waits for a message. A failed consumer query
  // skips the loop as well and reaches the clean-up below.
  while (s == NATS_OK && left > 0) {
    natsMsg* m = nullptr;
    // The library takes milliseconds here. The wait applies to each message, not to the whole
    // scan.
    s = natsSubscription_NextMsg(&m, sub, static_cast<int64_t>(options_.requestTimeout.count()) * 2);
    if (s != NATS_OK) break;
    const char* id = nullptr;
    if (natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr) ids.emplace_back(id);
    natsMsg_Destroy(m);
    --left;
  }
  (void)natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  // A scan cut short returns an error rather than the ids read so far, because a partial list
  // would make stored records look new.
  if (s != NATS_OK) return fix::Fail(fix::Error::Format("cannot read {}: {}", filter, natsErrorText(s)));
  return ids;
}

}  // namespace fixbridge
