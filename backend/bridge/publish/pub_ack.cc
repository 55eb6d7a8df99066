/*
 * Builds the reply subject a message is sent with, and reads back both that subject and the
 * answer's body. Plain acknowledgements, the frequent case, are scanned as text for the few keys
 * needed; only a body with an "error" key goes through the JSON parser. Input that does not fit
 * gives false or an error text.
 */
#include "bridge/publish/pub_ack.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fixbridge {
namespace {

template <typename T>
bool parseUnsigned(std::string_view s, T& out) {
  // from_chars stops at the first character that is no digit, so the end is checked too: "12x"
  // fails, as do an empty text and a number too large for T.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

void skipBlanks(std::string_view s, size_t& p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
}

// The text after `"key":` (blanks allowed around the colon) in a flat JSON
// object, or nothing.
std::optional<std::string_view> valueOf(std::string_view body, std::string_view quotedKey) {
  // A match counts only when a colon follows, so in {"stream":"seq","seq":7} the stream's name is
  // passed over and the text from 7 on is returned.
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

}  // namespace

PubAck parsePubAck(std::string_view body) {
  PubAck a;
  if (valueOf(body, "\"error\"")) {
    // With false as the last argument a malformed body gives a discarded value instead of an
    // exception; the whole body then becomes the error text.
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
    // A missing or overflowing number leaves ok false, so it ends in the error below.
    a.ok = parseUnsigned(seq->substr(0, end), a.seq);
  }
  if (!a.ok) {
    a.error = body.empty() ? std::string("an empty answer") : fmt::format("an answer without a sequence: {}", body);
    return a;
  }
  if (const auto dup = valueOf(body, "\"duplicate\"")) a.duplicate = dup->starts_with("true");
  return a;
}

std::string ackSubject(std::string_view inbox, uint32_t round, uint64_t id) {
  return fmt::format("{}.{}.{}", inbox, round, id);
}

bool parseAckSubject(std::string_view subject, std::string_view inbox, uint32_t& round, uint64_t& id) {
  // With the inbox "in", "in.3.17" gives round 3 and id 17. The size test asks for at least one
  // character after the separator.
  if (!subject.starts_with(inbox) || subject.size() <= inbox.size() + 1) return false;
  subject.remove_prefix(inbox.size() + 1);
  const size_t dot = subject.find('.');
  return dot != std::string_view::npos && parseUnsigned(subject.substr(0, dot), round) &&
         parseUnsigned(subject.substr(dot + 1), id);
}

}  // namespace fixbridge
