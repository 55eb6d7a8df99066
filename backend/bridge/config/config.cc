/*
 * Turns environment variables into one checked BridgeConfig, and that into the publisher options
 * of the durable and the quote stream. bridgeConfigFrom starts from the struct's defaults,
 * overwrites what is set and returns at the first value it cannot use, so a caller gets a complete
 * configuration or an error. Its order matters: sessions are read before the symbols that may name
 * them, and the durable stream's name before the quote stream's default, which is built from it.
 * The two option functions share one helper, and each also describes the other stream.
 */
#include "bridge/config/config.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "fix/codec/codec.h"

namespace fixbridge {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Comma-separated items, blanks around each trimmed, empty items skipped.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Needed for the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Space is 0x20, so one comparison covers blanks, tabs, line breaks and NUL. The cast keeps bytes
// from 0x80 up, negative where char is signed, from counting as controls.
bool hasControlOrBlank(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A whole number in [lo, hi], written as the gateway reads numbers.
fix::Result<int64_t> number(const EnvLookup& env, const char* name, int64_t def, int64_t lo, int64_t hi) {
  const std::optional<std::string> v = env(name);
  // The default is returned without a range check, so callers must pass one that is valid by
  // itself.
  if (!v) return def;
  const std::optional<int64_t> n = fix::parseFIXInt(*v);
  if (!n || *n < lo || *n > hi) {
    return fix::Fail(fix::Error::Format("{}: a whole number from {} to {} is needed, not \"{}\"", name, lo, hi, *v));
  }
  return *n;
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  // Copied, because a later setenv or putenv may change the storage getenv points to.
  return std::string(v);
}

bool validStreamName(std::string_view name) {
  if (name.empty() || name.size() > 255 || hasControlOrBlank(name)) return false;
  // hasControlOrBlank lets bytes from 0x80 up through; the second test is what confines the name
  // to ASCII.
  return name.find_first_of(".*>/\\") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool validLiteralSubject(std::string_view subject) {
  if (subject.empty() || hasControlOrBlank(subject)) return false;
  size_t start = 0;
  // Goes token by token: "fix.lp" gives "fix", then "lp", and ends there, while "fix..lp" and
  // "fix." fail on an empty token. A wildcard is a whole token, so "a*b" passes. After a trailing
  // dot start equals the size, which substr still accepts.
  for (;;) {
    const size_t dot = subject.find('.', start);
    const std::string_view token = subject.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (token.empty() || token == "*" || token == ">") return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

fix::Result<BridgeConfig> bridgeConfigFrom(const EnvLookup& env) {
  BridgeConfig c;
  // The gateway's own variable (exactly "true" switches it on), which would
  // defeat what the bridge is for.
  if (env("FIX_RESET_SEQ") == "true") {
    return fix::Fail(fix::Error::New(
        "FIX_RESET_SEQ: true is refused: a reset of the sequence numbers at Logon gives up the records the LP has "
        "not yet sent again (everything above the committed number, which a restart asks for); unset it"));
  }
  if (auto v = env("FIX_BRIDGE_NATS_URL")) c.natsURL = *v;

  std::vector<std::string> ids = {"YOFX2"};
  if (auto v = env("FIX_BRIDGE_SESSIONS")) {
    ids = splitList(*v);
    // A value such as "," is set but holds no item. It is refused rather than replaced by the
    // default session.
    if (ids.empty()) return fix::Fail(fix::Error::Format("FIX_BRIDGE_SESSIONS: no session in \"{}\"", *v));
  }
  for (const std::string& id : ids) {
    // IDs must be unique, since the symbol step below looks a session up by its ID and keeps one
    // plan.
    if (std::any_of(c.sessions.begin(), c.sessions.end(), [&](const SessionPlan& p) { return p.id == id; })) {
      return fix::Fail(fix::Error::Format("FIX_BRIDGE_SESSIONS: {} is listed twice", id));
    }
    c.sessions.push_back(SessionPlan{id, {}});
  }

  if (auto v = env("FIX_BRIDGE_SYMBOLS")) {
    for (const std::string& item : splitList(*v)) {
      // "SESSION:SYMBOL" when the part before the first colon names a bridged
      // session; otherwise the whole item is a symbol for every session.
      std::string_view symbol = item;
      // Points into c.sessions, which no longer grows at this stage, so the address stays valid
      // for the comparison below.
      SessionPlan* only = nullptr;
      if (const size_t colon = item.find(':'); colon != std::string::npos) {
        const std::string_view prefix = std::string_view(item).substr(0, colon);
        // With the session YOFX2, "YOFX2:EURUSD" becomes EURUSD for that session alone. In
        // "ABC:EURUSD" the prefix matches no session, so the colon stays part of the symbol and
        // every session gets it.
        for (SessionPlan& p : c.sessions) {
          if (p.id == prefix) only = &p;
        }
        if (only != nullptr) symbol = trim(std::string_view(item).substr(colon + 1));
      }
      // Reached by an item like "YOFX2:", with nothing after the colon; splitList has already
      // dropped items that were empty as a whole.
      if (symbol.empty()) return fix::Fail(fix::Error::Format("FIX_BRIDGE_SYMBOLS: \"{}\" names no symbol", item));
      // Byte 001 ends a field in a FIX message, so a symbol holding it would be cut short there
      // and its rest read as another field.
      if (std::any_of(symbol.begin(), symbol.end(), [](char ch) { return ch == '\001'; })) {
        return fix::Fail(fix::Error::Format("FIX_BRIDGE_SYMBOLS: \"{}\" holds a field separator", item));
      }
      for (SessionPlan& p : c.sessions) {
        if (only != nullptr && &p != only) continue;
        // A symbol already in the plan is skipped: "EURUSD,YOFX2:EURUSD" puts it in YOFX2's list
        // once, at its first place.
        if (std::find(p.symbols.begin(), p.symbols.end(), symbol) == p.symbols.end()) p.symbols.emplace_back(symbol);
      }
    }
  }

  // Leaves `name` as it was when the variable is unset, so the caller puts the default there
  // first.
  auto streamName = [&](const char* variable, std::string& name) -> fix::Error {
    if (auto v = env(variable)) {
      if (!validStreamName(*v)) {
        return fix::Error::Format(
            "{}: \"{}\" is not a stream name (printable ASCII without blanks, '.', '*', '>', '/', '\\')", variable, *v);
      }
      name = *v;
    }
    return fix::Error();
  };
  if (fix::Error e = streamName("FIX_BRIDGE_STREAM", c.durable.name); !e.ok()) return fix::Fail(e);
  // Assigned before the lookup, so that an explicit quote stream name replaces it. The default FIX
  // gives FIX_QUOTES.
  c.quotes.name = c.durable.name + "_QUOTES";
  if (fix::Error e = streamName("FIX_BRIDGE_QUOTE_STREAM", c.quotes.name); !e.ok()) return fix::Fail(e);
  // A name from the variable has already passed this test; the derived one has not. The suffix
  // adds 7 bytes, so a valid durable name of 249 bytes would give 256, one over the limit.
  if (!validStreamName(c.quotes.name)) {
    return fix::Fail(
        fix::Error::Format("FIX_BRIDGE_QUOTE_STREAM: unset, it would be \"{}\", longer than a stream "
                           "name may be; set it",
                           c.quotes.name));
  }
  if (c.quotes.name == c.durable.name) {
    return fix::Fail(fix::Error::Format(
        "FIX_BRIDGE_QUOTE_STREAM: \"{}\" is FIX_BRIDGE_STREAM's name too; the quotes need a stream of their own, so "
        "that they never evict a record that must not be lost",
        c.quotes.name));
  }
  if (auto v = env("FIX_BRIDGE_SUBJECT_PREFIX")) {
    if (!validLiteralSubject(*v)) {
      return fix::Fail(fix::Error::Format(
          "FIX_BRIDGE_SUBJECT_PREFIX: \"{}\" is not a subject (dot-separated tokens without blanks or wildcards)", *v));
    }
    c.subjectPrefix = *v;
  }

  // The settings of one stream, from variables named FIX_BRIDGE_<infix>...
  constexpr int64_t kYearSeconds = 366LL * 86'400;
  // An empty infix gives FIX_BRIDGE_STORAGE, "QUOTE_" gives FIX_BRIDGE_QUOTE_STORAGE. The values
  // already in `st` serve as the defaults, which is how the two streams keep different ones (no
  // age limit against 86400 s).
  auto streamSettings = [&](std::string_view infix, StreamSettings& st) -> fix::Error {
    auto name = [&](std::string_view what) { return fmt::format("FIX_BRIDGE_{}{}", infix, what); };
    if (auto v = env(name("STORAGE").c_str())) {
      if (*v != "file" && *v != "memory")
        return fix::Error::Format("{}: file or memory, not \"{}\"", name("STORAGE"), *v);
      st.fileStorage = *v == "file";
    }
    auto age = number(env, name("MAX_AGE_S").c_str(), st.maxAgeSeconds, 0, 100 * kYearSeconds);
    if (!age) return age.error();
    st.maxAgeSeconds = *age;
    auto bytes = number(env, name("MAX_BYTES").c_str(), st.maxBytes, 0, INT64_MAX);
    if (!bytes) return bytes.error();
    st.maxBytes = *bytes;
    auto msgSize = number(env, name("MAX_MSG_SIZE").c_str(), st.maxMsgSize, 0, INT32_MAX);
    if (!msgSize) return msgSize.error();
    st.maxMsgSize = *msgSize;
    // 0 means no limit of the stream's own, so it skips the minimum; a positive limit must leave
    // room for the largest record. The cast keeps the comparison signed.
    if (st.maxMsgSize > 0 && st.maxMsgSize < static_cast<int64_t>(kLargestMessage)) {
      return fix::Error::Format("{}: {} bytes is less than the largest record takes ({} bytes with its headers)",
                                name("MAX_MSG_SIZE"), st.maxMsgSize, kLargestMessage);
    }
    // A stream smaller than one largest record could never store it, however empty it was.
    if (st.maxBytes > 0 && st.maxBytes < static_cast<int64_t>(kLargestMessage)) {
      return fix::Error::Format("{}: {} bytes is less than the largest record takes ({} bytes with its headers)",
                                name("MAX_BYTES"), st.maxBytes, kLargestMessage);
    }
    auto replicas = number(env, name("REPLICAS").c_str(), st.replicas, 1, 5);
    if (!replicas) return replicas.error();
    st.replicas = static_cast<int>(*replicas);
    return fix::Error();
  };
  if (fix::Error e = streamSettings("", c.durable); !e.ok()) return fix::Fail(e);
  if (fix::Error e = streamSettings("QUOTE_", c.quotes); !e.ok()) return fix::Fail(e);
  auto dup = number(env, "FIX_BRIDGE_DUPLICATE_WINDOW_S", c.duplicateWindowSeconds, 1, 7 * 86'400);
  if (!dup) return fix::Fail(dup.error());
  c.duplicateWindowSeconds = *dup;
  // Compared after both values are final, since either may be a default: an age of 60 s fails
  // against the default window of 120 s. An age of 0 is no limit and passes. The quote stream is
  // left out, as its options carry no window of their own.
  if (c.durable.maxAgeSeconds > 0 && c.durable.maxAgeSeconds < c.duplicateWindowSeconds) {
    return fix::Fail(fix::Error::Format(
        "FIX_BRIDGE_MAX_AGE_S: {} s is shorter than the duplicate window (FIX_BRIDGE_DUPLICATE_WINDOW_S, {} s); the "
        "server refuses such a stream",
        c.durable.maxAgeSeconds, c.duplicateWindowSeconds));
  }
  auto pending = number(env, "FIX_BRIDGE_MAX_PENDING", static_cast<int64_t>(c.maxPending), 1, 1'000'000);
  if (!pending) return fix::Fail(pending.error());
  // The range check above makes this cast, like the one for the replicas, free of loss.
  c.maxPending = static_cast<size_t>(*pending);
  auto ack = number(env, "FIX_BRIDGE_ACK_TIMEOUT_MS", c.ackTimeout.count(), 10, 600'000);
  if (!ack) return fix::Fail(ack.error());
  c.ackTimeout = std::chrono::milliseconds(*ack);
  auto stop = number(env, "FIX_BRIDGE_STOP_TIMEOUT_MS", c.stopTimeout.count(), 0, 600'000);
  if (!stop) return fix::Fail(stop.error());
  c.stopTimeout = std::chrono::milliseconds(*stop);
  if (auto v = env("FIX_BRIDGE_LIVENESS")) {
    if (*v != "true" && *v != "false") {
      return fix::Fail(fix::Error::Format("FIX_BRIDGE_LIVENESS: true or false, not \"{}\"", *v));
    }
    c.liveness = *v == "true";
  }
  return c;
}

namespace {

// Fills in what both streams take from the configuration in the same way. Subjects, the other
// stream, the duplicate window and the age setting's name differ, so the callers must add them.
PublisherOptions streamOptions(const BridgeConfig& c, const StreamSettings& st) {
  PublisherOptions o;
  o.url = c.natsURL;
  o.stream = st.name;
  o.fileStorage = st.fileStorage;
  o.maxAgeSeconds = st.maxAgeSeconds;
  o.maxBytes = st.maxBytes;
  o.maxMsgSize = st.maxMsgSize;
  o.replicas = st.replicas;
  o.largestMessage = kLargestMessage;
  o.maxPending = c.maxPending;
  o.ackTimeout = c.ackTimeout;
  return o;
}

}  // namespace

PublisherOptions durableStreamOptions(const BridgeConfig& c) {
  PublisherOptions o = streamOptions(c, c.durable);
  o.subjects = durableSubjects(c.subjectPrefix);
  // The other stream's name and subjects mirror what quoteStreamOptions sets. Both derive from the
  // same prefix, so a change to the subjects shows up on both sides.
  o.otherStream = c.quotes.name;
  o.otherSubjects = quoteSubjects(c.subjectPrefix);
  // Set for this stream alone; quoteStreamOptions leaves the option at its default, because old
  // quotes may be discarded.
  o.keepEverything = true;
  o.maxAgeSetting = "FIX_BRIDGE_MAX_AGE_S";
  o.duplicateWindowSeconds = c.duplicateWindowSeconds;
  return o;
}

PublisherOptions quoteStreamOptions(const BridgeConfig& c) {
  PublisherOptions o = streamOptions(c, c.quotes);
  o.subjects = quoteSubjects(c.subjectPrefix);
  o.otherStream = c.durable.name;
  o.otherSubjects = durableSubjects(c.subjectPrefix);
  // Must name the variable that streamSettings reads for the "QUOTE_" infix, so a renamed variable
  // has to change in both places.
  o.maxAgeSetting = "FIX_BRIDGE_QUOTE_MAX_AGE_S";
  o.duplicateWindowSeconds = 0;  // quotes carry no IDs: the server's default
  return o;
}

}  // namespace fixbridge
