#include "bridge/publish/stream_admin.h"

#include <algorithm>

#include <fmt/format.h>

#include "fix/logger.h"

namespace fixbridge {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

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

fix::Result<uint64_t> StreamAdmin::ensure(Failure& failure) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, conn_.js(), options_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) return create(failure);
  if (s != NATS_OK) {
    failure.transient = true;
    return fix::Fail(fix::Error::Format("cannot read stream {}: {}", options_.stream, natsErrorText(s)));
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
    return fix::Fail(fix::Error::Format("stream {} does not take the subjects {}.> (its subjects: {})", options_.stream,
                                        options_.subjectPrefix, subjects.empty() ? "none" : subjects));
  }
  const size_t needed = options_.largestMessage;
  if (options_.largestMessage > 0 && maxMsgSize > 0 && static_cast<int64_t>(needed) > maxMsgSize) {
    failure.settings = true;
    return fix::Fail(fix::Error::Format(
        "stream {} takes messages of at most {} bytes; the bridge's records take up to {} bytes with their headers",
        options_.stream, maxMsgSize, needed));
  }
  fix::logf("[BRIDGE] Using stream {} ({}, {} storage, {} replica(s), {} messages, last sequence {})", options_.stream,
            subjects, file ? "file" : "memory", replicas, msgs, last);
  return last;
}

fix::Result<uint64_t> StreamAdmin::create(Failure& failure) {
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
  const natsStatus s = js_AddStream(&si, conn_.js(), &cfg, nullptr, &jerr);
  if (s != NATS_OK) {
    // No answer from JetStream (yet), or a cluster short of servers for the
    // replicas (one may be starting): worth another try. Any other refusal
    // is of the settings.
    failure.transient = jerr == 0 || jerr == JSInsufficientResourcesErr || jerr == JSClusterNotAvailErr ||
                        jerr == JSClusterNoPeersErr || jerr == JSStreamNameExistErr;
    failure.settings = !failure.transient;
    return fix::Fail(fix::Error::Format("cannot create stream {}: {}", options_.stream, natsErrorText(s)));
  }
  const uint64_t last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  fix::logf(
      "[BRIDGE] Created stream {} for {} ({} storage, {} replica(s), max age {} s, max bytes {}, max message size "
      "{}, duplicate window {} s)",
      options_.stream, subject, options_.fileStorage ? "file" : "memory", options_.replicas, options_.maxAgeSeconds,
      options_.maxBytes, options_.maxMsgSize, options_.duplicateWindowSeconds);
  return last;
}

fix::Result<uint64_t> StreamAdmin::lastSequence() {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, conn_.js(), options_.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) {
    Failure failure;
    if (fix::Result<uint64_t> created = create(failure); !created) {
      return fix::Fail(fix::Error::Format("Cannot recover: {}", created.error()));
    }
    fix::logf("[BRIDGE] Stream {} was missing and has been created again", options_.stream);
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
    if (gs == NATS_NOT_FOUND || gerr == JSNoMessageFoundErr) return std::optional<StoredMessage>();
    return fix::Fail(
        fix::Error::Format("Cannot read message {} of stream {}: {}", seq, options_.stream, natsErrorText(gs)));
  }
  StoredMessage stored;
  const char* subject = natsMsg_GetSubject(m);
  stored.subject = subject != nullptr ? subject : "";
  stored.data.assign(natsMsg_GetData(m) != nullptr ? natsMsg_GetData(m) : "",
                     static_cast<size_t>(std::max(natsMsg_GetDataLength(m), 0)));
  const char* id = nullptr;
  if (natsMsgHeader_Get(m, kMsgIdHeader, &id) == NATS_OK && id != nullptr) stored.msgID = id;
  natsMsg_Destroy(m);
  return std::optional<StoredMessage>(std::move(stored));
}

fix::Result<std::vector<std::string>> StreamAdmin::storedMsgIDs(const std::string& filter) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options_.stream.c_str();
  so.Ordered = true;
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

}  // namespace fixbridge
