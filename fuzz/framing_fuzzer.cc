// Framing of the inbound byte stream: splitFIXMessages on a whole text, and
// the Framer that every reader of a counterparty's bytes uses.
//
// Input: the stream bytes.
//
// Properties of one cut of the whole input:
//  * the pieces are views into the input, in order, without overlap;
//  * every piece but the last is a complete message: it starts with "8=FIX"
//    and ends with the SOH that closes the first "10=" field after its start;
//  * the last piece is a complete message, an unfinished one (starting with
//    "8=FIX"), or a rest that holds no "8=FIX" at all;
//  * only bytes in front of a message start are left out;
//  * cutting a complete piece again gives that piece alone.
// And of the Framer fed the same bytes in chunks (sizes drawn from the
// input): it hands on the same complete messages, in order, whatever the
// chunking; every other element it hands on is stray bytes that end in SOH
// and hold no message start; and what it still holds at the end is the
// input's unfinished tail.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/codec.h"
#include "fix/codec/framer.h"
#include "fuzz_support.h"

namespace {

void checkOneCut(std::string_view data) {
  const std::vector<std::string_view> parts = fix::splitFIXMessages(data);
  const char* cursor = data.data();
  const char* const end = data.data() + data.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    FUZZ_CHECK(!p.empty(), "empty piece");
    FUZZ_CHECK(p.data() >= cursor && p.data() + p.size() <= end, "piece outside the input or out of order");
    // What was skipped in front of the piece must hold no message start.
    const std::string_view skipped(cursor, static_cast<size_t>(p.data() - cursor));
    FUZZ_CHECK(skipped.find(fix::kMessageStart) == std::string_view::npos, "a message start was skipped");
    cursor = p.data() + p.size();
    const bool last = i + 1 == parts.size();
    if (!last) {
      FUZZ_CHECK(fuzz::isWholeMessage(p), "a piece before the last is not a complete message");
    } else if (!fuzz::isWholeMessage(p)) {
      if (p.starts_with(fix::kMessageStart)) {
        FUZZ_CHECK(p.data() + p.size() == end, "an unfinished message does not run to the end");
      } else {
        FUZZ_CHECK(p.find(fix::kMessageStart) == std::string_view::npos, "a rest holds a message start");
        FUZZ_CHECK(p.data() + p.size() == end, "a rest does not run to the end");
      }
    }
    if (fuzz::isWholeMessage(p)) {
      const auto again = fix::splitFIXMessages(p);
      FUZZ_CHECK(again.size() == 1 && again[0] == p, "a complete message is cut differently on its own");
    }
  }
  if (parts.empty()) FUZZ_CHECK(data.empty(), "non-empty input gave no piece");
  // Bytes after the last piece would be lost.
  if (!parts.empty()) FUZZ_CHECK(cursor == end, "bytes after the last piece");
}

std::vector<std::string> completeMessages(std::string_view data) {
  std::vector<std::string> out;
  for (std::string_view p : fix::splitFIXMessages(data)) {
    if (fuzz::isWholeMessage(p)) out.emplace_back(p);
  }
  return out;
}

// The Framer over chunks. Stray elements are checked and left out.
std::vector<std::string> completeMessagesInChunks(std::string_view data, uint8_t seed) {
  std::vector<std::string> out;
  fix::Framer framer(data.size() + 1);
  uint32_t state = seed | 1u;
  size_t pos = 0;
  while (pos < data.size()) {
    state = state * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(data.size() - pos, 1 + (state >> 16) % 64);
    framer.append(data.substr(pos, n));
    pos += n;
    while (std::optional<std::string_view> e = framer.next()) {
      if (e->starts_with(fix::kMessageStart)) {
        FUZZ_CHECK(fuzz::isWholeMessage(*e), "the framer handed on an unfinished message");
        out.emplace_back(*e);
      } else {
        FUZZ_CHECK(!e->empty() && e->back() == '\001', "stray bytes handed on without a closing SOH");
        FUZZ_CHECK(e->find(fix::kMessageStart) == std::string_view::npos, "stray bytes that hold a message start");
      }
    }
  }
  // What is held at the end is never a complete message nor stray bytes that
  // end in SOH.
  const std::string_view held = framer.pending();
  FUZZ_CHECK(!fuzz::isWholeMessage(held), "a complete message left in the framer");
  if (!held.empty() && held.find(fix::kMessageStart) == std::string_view::npos) {
    FUZZ_CHECK(held.back() != '\001', "stray bytes ending in SOH left in the framer");
  }
  FUZZ_CHECK(data.ends_with(held), "the framer holds bytes that are not the input's tail");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkOneCut(input);
  if (size > 0) {
    FUZZ_CHECK(completeMessagesInChunks(input, data[0]) == completeMessages(input),
               "reading in chunks changes the complete messages");
  }
  return 0;
}
