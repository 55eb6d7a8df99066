/*
 * Makes and checks messages that describe themselves: the header gives writer, number and body
 * length, and the body letter follows from the first two, so the checker can work out the expected
 * bytes from the stream alone. It walks from header to header and stops at the first fault.
 */
#include "fix/testing/stream_checks.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace fix::testing {
namespace {

// Writer 1, message 2 gives (7 + 2) % 26 = 9, the letter 'j'. As 7 and 26 share no factor, two
// writers at the same number get different letters unless their numbers differ by a multiple of
// 26.
char bodyLetter(int writer, int seq) { return static_cast<char>('a' + (writer * 7 + seq) % 26); }

}  // namespace

std::string taggedMessage(int writer, int seq, size_t bodySize) {
  return fmt::format("<{}:{}:{}>", writer, seq, bodySize) + std::string(bodySize, bodyLetter(writer, seq));
}

std::string checkTaggedMessages(std::string_view data, int writers, int perWriter) {
  // next[w] is the number due from writer w, and so also the count of its intact messages so far.
  std::vector<int> next(static_cast<size_t>(writers), 0);
  size_t pos = 0;
  int total = 0;
  while (pos < data.size()) {
    const size_t end = data.find('>', pos);
    if (data[pos] != '<' || end == std::string_view::npos) return fmt::format("no message header at byte {}", pos);
    int w = 0, s = 0;
    size_t size = 0;
    const std::string_view head = data.substr(pos + 1, end - pos - 1);
    const char* p = head.data();
    const char* e = head.data() + head.size();
    auto r1 = std::from_chars(p, e, w);
    // from_chars stops at the first character that is not part of the number; the test against `e`
    // must come before the dereference.
    if (r1.ec != std::errc() || r1.ptr == e || *r1.ptr != ':') return fmt::format("bad header at byte {}", pos);
    auto r2 = std::from_chars(r1.ptr + 1, e, s);
    if (r2.ec != std::errc() || r2.ptr == e || *r2.ptr != ':') return fmt::format("bad header at byte {}", pos);
    auto r3 = std::from_chars(r2.ptr + 1, e, size);
    if (r3.ec != std::errc() || r3.ptr != e) return fmt::format("bad header at byte {}", pos);
    if (w < 0 || w >= writers) return fmt::format("unknown writer {} at byte {}", w, pos);
    // One comparison finds lost, repeated and reordered messages, since only the number due is
    // accepted.
    if (s != next[static_cast<size_t>(w)]) return fmt::format("writer {}: message {} where {} was due", w, s, next[w]);
    const size_t bodyStart = end + 1;
    // Checked before the substr below, which would silently shorten a body that runs past the end.
    if (bodyStart + size > data.size()) return fmt::format("writer {} message {} cut short", w, s);
    if (data.substr(bodyStart, size).find_first_not_of(bodyLetter(w, s)) != std::string_view::npos) {
      return fmt::format("writer {} message {} mixed with other bytes", w, s);
    }
    ++next[static_cast<size_t>(w)];
    ++total;
    // "<0:0:2>aa" at 0 has its '>' at 6 and its body at 7, so the next header is due at 9.
    pos = bodyStart + size;
  }
  // Messages missing from a writer's end leave no gap in its numbers, so they show only here.
  for (int w = 0; w < writers; ++w) {
    if (next[static_cast<size_t>(w)] != perWriter) {
      return fmt::format("writer {}: {} of {} messages arrived", w, next[w], perWriter);
    }
  }
  return total == writers * perWriter ? "" : "wrong message count";
}

}  // namespace fix::testing
