// Benchmarks of the FIX message codec.
#include "fix/codec/codec.h"
#include "fix/testing/soh.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace fix {
namespace {

using ::fix::testing::soh;

// A fixed instant, 2024-06-01 12:00:00.123 UTC, feeds the request body and the time-dependent
// benchmarks, so the input bytes don't vary between runs. formatSendingTime gives
// "20240601-12:00:00.123" for it, the same text that snapshot() spells out.
const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 6 / 1) + std::chrono::hours(12) +
                                 std::chrono::milliseconds(123));

// A MarketDataRequest body as SubscribeMarketData formats it (about 150 bytes).
std::string marketDataRequestBody() {
  std::string body;
  appendStandardHeader(body, "V", "YOFX2", "YOFX", 1234, formatSendingTime(kNow));
  body += soh("262=MD_XAUUSD_1717243200123456789|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD|");
  return body;
}

// A two-sided MarketDataSnapshotFullRefresh of about 200 bytes.
std::string snapshot() {
  std::string body;
  appendStandardHeader(body, "W", "YOFX", "YOFX2", 98765, "20240601-12:00:00.123");
  body +=
      soh("262=MD_XAUUSD_1717243200123456789|55=XAUUSD|268=2|269=0|270=2650.12|271=100|"
          "269=1|270=2650.45|271=150|");
  return buildMessage("FIX.4.4", body);
}

// The body is built before the loop and the label after it, so the timing covers only buildMessage
// and the release of its result.
void BM_BuildMessage(benchmark::State& state) {
  const std::string body = marketDataRequestBody();
  for (auto _ : state) {
    std::string msg = buildMessage("FIX.4.4", body);
    benchmark::DoNotOptimize(msg);
  }
  state.SetLabel(std::to_string(buildMessage("FIX.4.4", body).size()) + " bytes");
}
BENCHMARK(BM_BuildMessage);

// The whole outbound path of a sender: SendingTime, header, fields, wrap.
void BM_FormatAndBuildMarketDataRequest(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    // The finished body is 55 header bytes plus 86 for the fields below, 141 in all. The header's
    // own reserve asks for just 71 bytes, so without this one the append below would have to grow
    // the string again.
    body.reserve(192);
    appendStandardHeader(body, "V", "YOFX2", "YOFX", 1234, formatSendingTime(kNow));
    // An octal escape ends after three digits, so "\001263" is SOH followed by "263". A hex escape
    // would swallow the digits of the next tag.
    body +=
        "262=MD_XAUUSD_1717243200123456789\001263=1\001264=0\001265=0\001267=2\001"
        "269=0\001269=1\001146=1\00155=XAUUSD\001";
    std::string msg = buildMessage("FIX.4.4", body);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_FormatAndBuildMarketDataRequest);

void BM_FormatSendingTime(benchmark::State& state) {
  TimePoint t = kNow;
  for (auto _ : state) {
    std::string s = formatSendingTime(t);
    benchmark::DoNotOptimize(s);
    // Moving the time on gives each pass a new input, though the text changes once per 1000 passes
    // because digits below a millisecond are cut off.
    t += std::chrono::microseconds(1);
  }
}
BENCHMARK(BM_FormatSendingTime);

// Tag 271 of the second entry is the last body field; its first occurrence is
// mid-message. "10" is the very last field; "58" is absent (a full scan).
void BM_ExtractTag(benchmark::State& state, const char* tag) {
  const std::string msg = snapshot();
  for (auto _ : state) {
    std::string_view m = msg;
    // Hands the view to the optimizer as possibly changed, so the lookup can't be computed once
    // and moved out of the loop.
    benchmark::DoNotOptimize(m);
    std::string_view v = extractTag(m, tag);
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(std::to_string(msg.size()) + " bytes");
}
// Tag 35 starts at position 16, after "8=FIX.4.4" (10 bytes with its SOH) and "9=158" (6), so the
// first block of sixteen SOH candidates already finds it.
BENCHMARK_CAPTURE(BM_ExtractTag, near_start_35, "35");
BENCHMARK_CAPTURE(BM_ExtractTag, near_end_10, "10");
BENCHMARK_CAPTURE(BM_ExtractTag, absent_58, "58");

void BM_ContainsTag(benchmark::State& state) {
  const std::string msg = snapshot();
  for (auto _ : state) {
    std::string_view m = msg;
    benchmark::DoNotOptimize(m);
    // The snapshot has no tag 43, so this times a miss: one findField walk to the end, with no
    // value compared.
    bool b = containsTag(m, "43", "Y");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ContainsTag);

void BM_ValidateMessage(benchmark::State& state) {
  const std::string msg = snapshot();
  for (auto _ : state) {
    std::string_view m = msg;
    benchmark::DoNotOptimize(m);
    Error e = validateMessage(m);
    benchmark::DoNotOptimize(e);
  }
  state.SetLabel(std::to_string(msg.size()) + " bytes");
}
BENCHMARK(BM_ValidateMessage);

void BM_ValidateMessageChecksumMismatch(benchmark::State& state) {
  std::string msg = snapshot();
  // The last byte is the SOH, so size() - 2 is the final checksum digit. Swapping it for another
  // digit keeps the three-digit format valid, and the check fails on the value, not on the syntax.
  msg[msg.size() - 2] = msg[msg.size() - 2] == '0' ? '1' : '0';
  for (auto _ : state) {
    Error e = validateMessage(msg);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ValidateMessageChecksumMismatch);

void BM_FormatFIXMessage(benchmark::State& state) {
  const std::string msg = snapshot();
  for (auto _ : state) {
    std::string s = formatFIXMessage(msg);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_FormatFIXMessage);

void BM_FormatFIXMessageUtf8(benchmark::State& state) {
  std::string msg = snapshot();
  // Covers a three-byte sequence, two-byte ones and a lone \xFF, which becomes U+FFFD. BodyLength
  // and CheckSum no longer match after the insert, which doesn't matter for printing.
  msg.insert(msg.find("55="), soh("58=Gold \xE2\x80\x93 spot \xC3\xA9t\xC3\xA9 \xFF|"));
  for (auto _ : state) {
    std::string s = formatFIXMessage(msg);
    benchmark::DoNotOptimize(s);
  }
  // Counts input bytes; the output is two bytes longer, since \xFF turns into three.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_FormatFIXMessageUtf8);

void BM_SplitFIXMessages(benchmark::State& state) {
  std::string data;
  for (int i = 0; i < 30; ++i) data += snapshot();  // about one 8 KiB read
  for (auto _ : state) {
    auto parts = splitFIXMessages(data);
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SplitFIXMessages);

void BM_AddPossDupFlag(benchmark::State& state) {
  // Stored without 43 or 122, so each pass does the full rewrite: 31 bytes are added (5 for 43=Y,
  // 26 for 122), and BodyLength and CheckSum are redone.
  const std::string stored = buildMessage("FIX.4.4", marketDataRequestBody());
  for (auto _ : state) {
    std::string s = addPossDupFlag(stored, kNow);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_AddPossDupFlag);

void BM_ScanFloat(benchmark::State& state) {
  double v = 0;
  for (auto _ : state) {
    // Set anew on each pass, then made opaque below, so the parse can't be folded into a constant.
    std::string_view s = "2650.12345";
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(scanFloat(s, v));
  }
}
BENCHMARK(BM_ScanFloat);

void BM_ParseTransactTime(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view s = "20241214-16:20:41.123";
    benchmark::DoNotOptimize(s);
    auto t = parseTransactTime(s);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseTransactTime);

}  // namespace
}  // namespace fix
