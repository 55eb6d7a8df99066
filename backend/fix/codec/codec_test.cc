// Tests of the FIX message codec: building, number and time fields, the
// printable form, validation and the resend rewrite. In the expectations "|"
// stands for SOH.
#include "fix/codec/codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/testing/soh.h"

namespace fix {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

using ::fix::testing::soh;

// SOH -> "|", for readable failure output.
std::string P(std::string_view raw) {
  // Swaps bytes one for one and leaves invalid UTF-8 alone, unlike formatFIXMessage, so the
  // failure output does not depend on a function under test.
  std::string out(raw);
  for (char& c : out)
    if (c == kSOH) c = '|';
  return out;
}

TimePoint utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, nanoseconds frac = nanoseconds(0)) {
  // The fraction is added last, as nanoseconds, so a case can sit just below the next millisecond.
  // The date is not checked here; callers pass real calendar days.
  return TimePoint(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + frac);
}

// The reference Heartbeat: every byte pinned.
std::string workedBody() {
  // The body is 45 bytes: four fields of 5 bytes ("35=0|", "49=S|", "56=T|", "34=1|") and 25 for
  // SendingTime ("52=", 21 characters, SOH). Much of the file counts from this number.
  std::string body;
  appendStandardHeader(body, "0", "S", "T", 1, "20240101-00:00:00.000");
  return body;
}
// Written out by hand rather than built with buildMessage, so it can serve as the expected value
// for it. Length: 15 bytes up to the end of "9=45|", 45 of body, 7 of trailer, 67 in all.
const std::string kWorked = soh("8=FIX.4.4|9=45|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|10=086|");

// A message whose trailer is recomputed after `pipe` was edited: `pipe` runs
// up to and including the SOH before "10=".
std::string withTrailer(std::string_view pipe) {
  // The sum covers the final SOH of `pipe`, as the trailer rule demands. BodyLength is taken as
  // written, which lets a test pair a wrong 9= with a matching checksum and so reach the length
  // check.
  std::string m = soh(pipe);
  return m + fmt::format("10={:03d}\001", calculateChecksum(m));
}

// Copies the text into a std::string, so comparisons and failure output do not depend on the
// lifetime of the Error, which is often a temporary here.
std::string errText(const Error& e) { return std::string(e.message()); }

// ---- Building ----------------------------------------------------

TEST(BuildMessage, WorkedExampleByteForByte) {
  const std::string body = workedBody();
  EXPECT_EQ(P(body), "35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|");
  EXPECT_EQ(body.size(), 45u);
  const std::string msg = buildMessage("FIX.4.4", body);
  EXPECT_EQ(P(msg), P(kWorked));
  EXPECT_EQ(msg, kWorked);
  EXPECT_EQ(msg.size(), 67u);
}

// Same message as above, but with the time text produced by formatSendingTime, which ties the
// formatter and the header together.
TEST(BuildMessage, WorkedExampleFromSendingTime) {
  std::string body;
  appendStandardHeader(body, "0", "S", "T", 1, formatSendingTime(utc(2024, 1, 1)));
  EXPECT_EQ(buildMessage("FIX.4.4", body), kWorked);
}

// The existing "prefix" must survive, since callers build a body in one string over several calls.
// The sequence number is the largest int64_t, 19 digits, so a narrower type or a short digit
// buffer would show.
TEST(BuildMessage, AppendStandardHeaderAppends) {
  std::string body = "prefix";
  appendStandardHeader(body, "V", "SENDER", "TARGET", 9223372036854775807, "X");
  EXPECT_EQ(P(body), "prefix35=V|49=SENDER|56=TARGET|34=9223372036854775807|52=X|");
}

// A possible duplicate's header: 43=Y before the SendingTime, 122 after it.
TEST(BuildMessage, PossDupHeaderAndFields) {
  // The sixth argument, the original sending time, is what brings in 43=Y and 122. The calls with
  // five arguments get neither field.
  std::string body;
  appendStandardHeader(body, "4", "S", "T", 7, "NOW", "ORIG");
  appendField(body, "123", "Y");
  // The braces force an int64_t, so the integer form of appendField is used and the minus sign
  // must come out in the text.
  appendField(body, "36", int64_t{-8});
  EXPECT_EQ(P(body), "35=4|49=S|56=T|34=7|43=Y|52=NOW|122=ORIG|123=Y|36=-8|");
}

// Bytes have to be added as unsigned values. As a signed char, 0xFF would count as -1 rather than
// 255, and non-ASCII text would give a wrong trailer. The thousand 0xFF bytes sum to 255000, which
// leaves 24.
TEST(Checksum, SumOfUnsignedBytesModulo256) {
  EXPECT_EQ(calculateChecksum(""), 0);
  EXPECT_EQ(calculateChecksum("\001"), 1);
  EXPECT_EQ(calculateChecksum("\xff"), 255);
  EXPECT_EQ(calculateChecksum("\xff\001"), 0);
  EXPECT_EQ(calculateChecksum(std::string(1000, '\xff')), (1000 * 255) % 256);
  // The last 7 bytes are the trailer "10=086" plus SOH. They are not part of their own sum, so 60
  // bytes are added here.
  EXPECT_EQ(calculateChecksum(kWorked.substr(0, kWorked.size() - 7)), 86);
}

TEST(Checksum, TrailerKeepsLeadingZeros) {
  // Vary a field's length until the checksum takes the wanted value; every
  // message's trailer must be the independently computed %03d form.
  bool saw7 = false, saw0 = false, sawTwoDigits = false;
  // Each further 'A' adds 65 to the sum. As 65 is odd, the steps spread over the residues modulo
  // 256, and two rounds of 256 leave room for the shifts caused by the changing BodyLength digits.
  for (int k = 0; k < 512; ++k) {
    // An octal escape takes at most three digits, so "\00158=" is SOH followed by "58=". The same
    // spelling is used throughout the file.
    const std::string body = "35=0\00158=" + std::string(k, 'A') + "\001";
    const std::string msg = buildMessage("FIX.4.4", body);
    const std::string head = msg.substr(0, msg.size() - 7);
    // The sum is taken over the finished bytes with a plain loop instead of calculateChecksum, so
    // an error shared by building and validating would still be noticed.
    int sum = 0;
    for (unsigned char c : head) sum += c;
    sum %= 256;
    ASSERT_EQ(msg.substr(msg.size() - 7), fmt::format("10={:03d}\001", sum)) << k;
    // Printed without padding, 7 would give "10=7", which validateChecksum rejects because the
    // value must have three characters.
    if (sum == 7) {
      saw7 = true;
      EXPECT_TRUE(msg.ends_with("\00110=007\001")) << P(msg);
    }
    if (sum == 0) {
      saw0 = true;
      EXPECT_TRUE(msg.ends_with("\00110=000\001")) << P(msg);
    }
    if (sum >= 10 && sum < 100) sawTwoDigits = true;
    EXPECT_TRUE(validateMessage(msg).ok()) << P(msg);
  }
  // These three make sure the loop met the interesting sums at all. Without them a change to the
  // body could leave the leading-zero checks unexecuted and the test would still pass.
  EXPECT_TRUE(saw7);
  EXPECT_TRUE(saw0);
  EXPECT_TRUE(sawTwoDigits);
}

// The plain body is 9 bytes: "35=0|" is 5 and "58=|" is 4. A two-byte character brings it to 11
// and a four-byte one to 13. Counting characters would give 10 for both.
TEST(BuildMessage, BodyLengthCountsBytes) {
  const std::string plain = buildMessage("FIX.4.4", "35=0\00158=\001");
  const std::string twoByte = buildMessage("FIX.4.4", "35=0\00158=\xC3\xA9\001");           // é
  const std::string fourByte = buildMessage("FIX.4.4", "35=0\00158=\xF0\x9D\x84\x9E\001");  // 𝄞
  EXPECT_EQ(extractTag(plain, "9"), "9");
  EXPECT_EQ(extractTag(twoByte, "9"), "11");  // raised by two
  EXPECT_EQ(extractTag(fourByte, "9"), "13");
  EXPECT_TRUE(validateMessage(twoByte).ok());
  EXPECT_TRUE(validateMessage(fourByte).ok());
}

TEST(BuildMessage, EmptyBodyAndOtherBeginString) {
  // With nothing between the BodyLength field and the trailer the length is 0, and it is still
  // written as "9=0".
  EXPECT_EQ(P(buildMessage("FIXT.1.1", "")), P(withTrailer("8=FIXT.1.1|9=0|")));
}

// ---- SendingTime ------------------------------------------------------------

TEST(SendingTime, Forms) {
  // For instants before 1970 the cut must go towards the earlier millisecond. Half a millisecond
  // before the epoch is 19691231-23:59:59.999; dividing a negative count with truncation towards
  // zero would give the epoch itself.
  struct Case {
    TimePoint t;
    const char* want;
  } cases[] = {
      {utc(2024, 1, 1), "20240101-00:00:00.000"},
      {utc(2024, 1, 1, 0, 0, 0, milliseconds(7)), "20240101-00:00:00.007"},
      {utc(2024, 1, 1, 0, 0, 0, milliseconds(70)), "20240101-00:00:00.070"},
      // Cut, not rounded: 999.9999 ms stays .999 and the day does not roll over.
      {utc(2024, 12, 31, 23, 59, 59, nanoseconds(999'999'900)), "20241231-23:59:59.999"},
      {utc(2024, 6, 1, 12, 34, 56, nanoseconds(123'999'999)), "20240601-12:34:56.123"},
      {utc(2024, 2, 29, 13, 5, 9, milliseconds(500)), "20240229-13:05:09.500"},
      {utc(2000, 3, 1), "20000301-00:00:00.000"},
      {TimePoint{}, "19700101-00:00:00.000"},
      // Before the epoch the digits are still those of the instant.
      {TimePoint{} - nanoseconds(500'000), "19691231-23:59:59.999"},
      {TimePoint{} - milliseconds(1), "19691231-23:59:59.999"},
      {utc(1900, 1, 1), "19000101-00:00:00.000"},
      {utc(2262, 4, 11), "22620411-00:00:00.000"},
  };
  // Each instant goes through both entry points. The "x" in front shows that appendSendingTime
  // adds to the string instead of replacing it.
  for (const auto& c : cases) {
    const std::string s = formatSendingTime(c.t);
    EXPECT_EQ(s, c.want);
    // The 21 characters are fixed: 8 for the date, a dash, 8 for the time, a dot and 3 digits. The
    // byte counts in the addPossDupFlag tests rest on this width.
    EXPECT_EQ(s.size(), 21u);
    std::string appended = "x";
    appendSendingTime(appended, c.t);
    EXPECT_EQ(appended, std::string("x") + c.want);
  }
}

TEST(SendingTime, IsUTCWhateverTheTimeZone) {
  // The pointer from getenv may become invalid once setenv runs, so the value is copied before the
  // loop. `old` is used afterwards just to tell an unset variable from an empty one.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const char* tz : {"Asia/Tokyo", "America/New_York", "EST5EDT", "UTC-14"}) {
    // In a POSIX TZ string the sign is reversed: "UTC-14" means 14 hours ahead of UTC.
    setenv("TZ", tz, 1);
    // Makes the C library reread TZ. Without it a formatter that used local time might still see
    // the old zone and pass.
    tzset();
    // 23:30 UTC is already the morning of 2 July in Tokyo, so a slip into local time would change
    // the date as well as the hour.
    EXPECT_EQ(formatSendingTime(utc(2024, 7, 1, 23, 30)), "20240701-23:30:00.000") << tz;
  }
  // TZ belongs to the whole process, so it is put back for the tests that run later. The loop uses
  // EXPECT and not ASSERT for this reason: a fatal failure would return before the restore.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The instants run from 1900 to 2255, inside the range of 64-bit nanoseconds around 1970. A step
// is 97 days plus 3727 seconds (1 h 2 min 7 s), so the time of day moves along with the date.
TEST(SendingTime, AgreesWithGmtimeOverManyInstants) {
  // Spot check against the C library across four centuries of days.
  for (int64_t s = -2'208'988'800; s < 9'000'000'000; s += 86'400 * 97 + 3'727) {
    const time_t tt = static_cast<time_t>(s);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The fixed ".042"
    // matches the 42 ms added below and needs a leading zero.
    const std::string want = fmt::format("{:04d}{:02d}{:02d}-{:02d}:{:02d}:{:02d}.042", tm.tm_year + 1900,
                                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // ASSERT stops at the first mismatch, so one faulty rule does not print more than a thousand
    // failures.
    ASSERT_EQ(formatSendingTime(TimePoint(seconds(s)) + milliseconds(42)), want) << s;
  }
}

// ---- formatFIXMessage ---------------------------------------------------------

TEST(FormatFIXMessage, SOHBecomesBar) {
  // The trailer is shown like the other fields, and the closing SOH becomes a closing bar.
  EXPECT_EQ(formatFIXMessage(kWorked), "8=FIX.4.4|9=45|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|10=086|");
  EXPECT_EQ(formatFIXMessage(""), "");
  EXPECT_EQ(formatFIXMessage("\001\001"), "||");
  EXPECT_EQ(formatFIXMessage("no soh here"), "no soh here");
  // The s suffix keeps the NUL and what follows it. As a plain C string the literal would end
  // after two bytes and the NUL would not be tested.
  EXPECT_EQ(formatFIXMessage("\x02\x7f\x00 ok"s), "\x02\x7f\x00 ok"s);  // other control bytes are kept
}

// Replacement is per byte, not per broken sequence. In "\xE2\x82\001" the lead byte E2 lacks its
// third byte and is replaced, 82 is then a stray continuation and is replaced too, and SOH becomes
// a bar: 3 bytes in, 7 out. A decoder that replaces a truncated sequence as a whole would give one
// U+FFFD there.
TEST(FormatFIXMessage, Utf8Table) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  // Some literals are split in two because a hex escape takes as many hex digits as follow: "\xBF"
  // directly before "b" would be read as one longer escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      // Valid UTF-8 is copied unchanged.
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},                                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF"},                  // U+0800, U+FFFF
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},                  // U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},  // U+10000, U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                          // a real U+FFFD stays
      // One U+FFFD per byte the decoder rejects (it consumes one byte each time).
      {"\xFF", R},
      {"\x80", R},
      {"a\xBF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},                          // truncated at the end
      {"\xC3(", R + "("},                   // bad continuation
      {"\xC3\001", R + "|"},                // SOH after a lead byte still becomes "|"
      {"\xC0\x80", R + R},                  // overlong NUL
      {"\xC1\xBF", R + R},                  // overlong
      {"\xE0\x80\x80", R + R + R},          // overlong 3-byte
      {"\xE0\x9F\xBF", R + R + R},          // overlong 3-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
      {"\xED\xBF\xBF", R + R + R},          // surrogate U+DFFF
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong 4-byte
      {"\xF0\x8F\xBF\xBF", R + R + R + R},  // overlong 4-byte
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R},
      {"\xFE\xFF", R + R},
      {"\xE2\x82", R + R},  // truncated 3-byte
      {"\xE2\x82\001", R + R + "|"},
      {"\xF0\x9F\x98", R + R + R},               // truncated 4-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // the complete one is fine
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + R},  // stray continuation after a valid char
      {"58=\xFF\00110=000\001", "58=" + R + "|10=000|"},
  };
  for (const auto& c : cases) {
    // The input is shown through P on failure, which leaves its invalid bytes as they are.
    EXPECT_EQ(formatFIXMessage(c.in), c.want) << P(c.in);
  }
}

// Each rejected byte turns into three, so 1000 bytes become 3000. Output space sized by the input
// length would be too small. The second check puts valid bytes on both sides of the long invalid
// run.
TEST(FormatFIXMessage, ManyInvalidBytesGrowTheOutput) {
  const std::string in(1000, '\xFF');
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "\xEF\xBF\xBD";
  EXPECT_EQ(formatFIXMessage(in), want);
  EXPECT_EQ(formatFIXMessage("x" + in + "\001"), "x" + want + "|");
}

// ---- Field access ----------------------------------------------------

TEST(ExtractTag, TagBoundaryTable) {
  // A tag counts at position 0 or right after an SOH. In "11=ABC|1=ACC|" the text "1=" first
  // appears inside "11=", but the byte before it is '1', so the search goes on and finds ACC. An
  // absent field and an empty value both give "", so a caller cannot tell them apart from the
  // result.
  struct Case {
    const char* msg;
    const char* tag;
    const char* want;
  } cases[] = {
      {"8=FIX.4.4|57=X|7=5|", "7", "5"},  // 57 before 7
      {"8=FIX.4.4|107=X|7=5|", "7", "5"},
      {"8=FIX.4.4|57=X|", "7", ""},
      {"8=FIX.4.4|11=ABC|1=ACC|", "1", "ACC"},  // 11 before 1
      {"8=FIX.4.4|571=Z|1=ACC|", "1", "ACC"},
      {"8=FIX.4.4|11=ABC|", "1", ""},
      {"8=FIX.4.4|49=S|", "9", ""},               // "9=" at the end of "49="
      {"8=FIX.4.4|58=a 7=5 in value|", "7", ""},  // inside a value
      {"8=FIX.4.4|58=x|7=5|", "7", "5"},
      {"8=FIX.4.4|58=|", "58", ""},  // empty value
      {"8=FIX.4.4|58=||59=x|", "58", ""},
      {"8=FIX.4.4|", "58", ""},             // absent
      {"8=FIX.4.4|58=last", "58", "last"},  // no closing SOH
      {"8=FIX.4.4|58=", "58", ""},
      {"8=FIX.4.4|58", "58", ""},
      {"8=FIX.4.4|", "8", "FIX.4.4"},  // at position 0
      {"35=A|", "35", "A"},
      {"135=A|35=B|", "35", "B"},
      {"35=first|35=second|", "35", "first"},  // first field wins
      {"|35=x|", "35", "x"},
      {"||35=x|", "35", "x"},
      {"35=a=b|", "35", "a=b"},
      {"", "35", ""},
      {"35", "35", ""},
      {"35=", "35", ""},
      {"8=FIX.4.4|34=12|", "34", "12"},
      {"8=FIX.4.4|34=12|", "3", ""},
      {"8=FIX.4.4|34=12|", "4", ""},
      {"8=FIX.4.4|10=086|", "10", "086"},
      {"8=FIX.4.4|110=5|", "10", ""},
  };
  for (const auto& c : cases) {
    // Messages are written with bars for legibility and converted here; the tag is passed as it
    // stands.
    EXPECT_EQ(extractTag(soh(c.msg), c.tag), c.want) << c.msg << " tag " << c.tag;
  }
}

TEST(ExtractTag, ReturnsAViewIntoTheMessage) {
  // A named copy, so that there is a fixed buffer to compare the view's pointers with.
  const std::string msg = kWorked;
  const std::string_view v = extractTag(msg, "52");
  EXPECT_EQ(v, "20240101-00:00:00.000");
  // The result points into the message and allocates nothing. It is valid as long as the message's
  // bytes are, so it must not outlive a temporary string.
  EXPECT_GE(v.data(), msg.data());
  EXPECT_LE(v.data() + v.size(), msg.data() + msg.size());
}

TEST(ContainsTag, Table) {
  // The whole field including its closing SOH must match, so "43=YES|" is not 43=Y, and neither is
  // an unterminated "43=Y" at the end. extractTag is more lenient and accepts a last field without
  // SOH.
  struct Case {
    const char* msg;
    const char* tag;
    const char* value;
    bool want;
  } cases[] = {
      {"8=FIX.4.4|43=Y|", "43", "Y", true},
      {"8=FIX.4.4|43=YES|", "43", "Y", false},
      {"8=FIX.4.4|143=Y|", "43", "Y", false},
      {"8=FIX.4.4|143=Y|43=Y|", "43", "Y", true},
      {"8=FIX.4.4|43=Y", "43", "Y", false},  // the field needs its SOH
      {"43=Y|", "43", "Y", true},            // at the start; message equals the search text
      {"43=Y", "43", "Y", false},            // search text longer than the message
      {"", "43", "Y", false},
      {"8=FIX.4.4|58=x 43=Y|", "43", "Y", false},
      {"8=FIX.4.4|35=A|", "35", "A", true},
      {"8=FIX.4.4|35=AE|", "35", "A", false},
      {"8=FIX.4.4|123=Y|", "123", "Y", true},
      {"8=FIX.4.4|123=N|", "123", "Y", false},
      {"8=FIX.4.4|141=Y|", "141", "Y", true},
      {"8=FIX.4.4|58=|", "58", "", true},
      {"8=FIX.4.4|58=x|", "58", "", false},
      {"8=FIX.4.4|58=a|b|", "58", "a|b", true},  // a value with SOH is compared byte for byte
  };
  for (const auto& c : cases) {
    // The value goes through soh as well, which is how the "a|b" case gets a real SOH inside the
    // value searched for.
    EXPECT_EQ(containsTag(soh(c.msg), c.tag, soh(c.value)), c.want) << c.msg << " " << c.tag << "=" << c.value;
  }
}

// ---- Validation ------------------------------------------------------

TEST(Validate, WorkedExamplePasses) {
  // The two partial checks are also called on their own, so a failure shows which of them rejects
  // the worked message.
  EXPECT_TRUE(validateMessage(kWorked).ok()) << errText(validateMessage(kWorked));
  EXPECT_TRUE(validateChecksum(kWorked).ok());
  EXPECT_TRUE(validateBodyLength(kWorked).ok());
}

TEST(Validate, ErrorTable) {
  // The worked message without its trailer: 60 bytes with the checksum 86. A case appends its own
  // "10=" field to vary the trailer alone.
  const std::string head = "8=FIX.4.4|9=45|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|";
  // The checksum is checked before the length, and the first failure is the one reported. Writing
  // 9=44 for 9=45 lowers one byte by one, so the sum drops from 86 to 85. With 10=085 from
  // withTrailer the length error comes through; with the old 10=086 the checksum error hides it.
  struct Case {
    std::string name;
    std::string msg;   // raw bytes
    // The full text is compared, including the prefix validateMessage puts before the message of
    // the failing check. Changing a wording means changing it here too.
    std::string want;  // "" = passes
  } cases[] = {
      {"worked example", kWorked, ""},
      {"wrong checksum", soh(head + "10=087|"),
       "checksum validation failed: checksum mismatch: declared=087, calculated=086"},
      {"wrong body length, checksum matching",
       withTrailer("8=FIX.4.4|9=44|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|"),
       "body length validation failed: body length mismatch: declared=44, actual=45"},
      {"both wrong: checksum only", soh("8=FIX.4.4|9=44|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|10=086|"),
       "checksum validation failed: checksum mismatch: declared=086, calculated=085"},
      {"two-digit checksum", soh(head + "10=86|"), "checksum validation failed: invalid checksum format: 86"},
      {"four-digit checksum", soh(head + "10=0086|"), "checksum validation failed: invalid checksum format: 0086"},
      {"empty checksum", soh(head + "10=|"), "checksum validation failed: invalid checksum format: "},
      {"checksum not a number", soh(head + "10=8a6|"), "checksum validation failed: invalid checksum value: 8a6"},
      {"checksum with blank", soh(head + "10= 86|"), "checksum validation failed: invalid checksum value:  86"},
      {"no 10= at all", soh(head), "checksum validation failed: checksum tag (10) not found"},
      {"empty message", "", "checksum validation failed: checksum tag (10) not found"},
      // The last "10=" is a plain substring: here the end of "110=", which is
      // no field with tag 10, so the declared value is empty.
      {"only 110=", soh("8=FIX.4.4|9=5|110=123|"), "checksum validation failed: invalid checksum format: "},
      // Signed decimal: "+86" reads as 86, "-01" as -1 (printed %03d).
      {"plus sign", soh(head + "10=+86|"), ""},
      {"minus sign", soh(head + "10=-01|"),
       "checksum validation failed: checksum mismatch: declared=-01, calculated=086"},
      {"no closing SOH", soh(head + "10=086"), ""},
      {"no body length but 49=", withTrailer("8=FIX.4.4|35=0|49=S|56=T|34=1|"),
       "body length validation failed: body length tag (9) not found"},
      {"empty body length", withTrailer("8=FIX.4.4|9=|35=0|"),
       "body length validation failed: body length tag (9) not found"},
      {"body length not a number", withTrailer("8=FIX.4.4|9=4x|35=0|"),
       "body length validation failed: invalid body length value: 4x"},
      {"body length with blank", withTrailer("8=FIX.4.4|9= 5|35=0|"),
       "body length validation failed: invalid body length value:  5"},
      {"body length +5", withTrailer("8=FIX.4.4|9=+5|35=0|"), ""},
      {"body length 5 with leading zeros", withTrailer("8=FIX.4.4|9=005|35=0|"), ""},
      {"body length too big", withTrailer("8=FIX.4.4|9=99999999999999999999|35=0|"),
       "body length validation failed: invalid body length value: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    const Error e = validateMessage(c.msg);
    // An empty expectation means the message must pass. The error text is printed then, since it
    // is the useful part when it does not.
    if (c.want.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << errText(e);
    } else {
      EXPECT_EQ(errText(e), c.want) << c.name << ": " << P(c.msg);
    }
  }
}

TEST(Validate, CouldNotFindBodyStart) {
  // The BodyLength value runs to the end of the text (no SOH after it), after
  // a trailer that is right for the bytes before it.
  const std::string prefix = soh("8=FIX.4.4|");
  // BodyLength is placed last and without SOH. The checksum covers just the bytes before "10=", so
  // it still matches, and the value 45 can be read, but there is no end of field from which the
  // body could start.
  const std::string msg = prefix + fmt::format("10={:03d}\001", calculateChecksum(prefix)) + "9=45";
  EXPECT_TRUE(validateChecksum(msg).ok());
  EXPECT_EQ(errText(validateBodyLength(msg)), "could not find body start");
  EXPECT_EQ(errText(validateMessage(msg)), "body length validation failed: could not find body start");
}

// validateBodyLength is called directly because validateMessage would stop at the checksum for
// these inputs. The actual length is the offset of the last "10=" minus the offset just after the
// BodyLength text. In the negative case these are 10 and 21, which gives -11.
TEST(Validate, BodyLengthChecksDirectly) {
  // With "49=45|9=45|35=0|10=000|" the text "9=45|" is first found at offset 1 and ends at 6, and
  // "10=" is at 16, so 10 is counted. In the last case below, "110=" starts at 19, its "10=" at
  // 20, and the body at 14, hence 6.
  EXPECT_EQ(errText(validateBodyLength(soh("8=FIX.4.4|9=5|35=0|"))),
            "checksum tag not found for body length calculation");
  // The last "10=" before the end of the BodyLength field: a negative length.
  EXPECT_EQ(errText(validateBodyLength(soh("8=FIX.4.4|10=000|9=5|"))), "body length mismatch: declared=5, actual=-11");
  // "9=45|" is searched as plain text: the first occurrence may be the end of
  // a longer tag ("49=45|"), which shifts the counted start.
  EXPECT_EQ(errText(validateBodyLength(soh("49=45|9=45|35=0|10=000|"))),
            "body length mismatch: declared=45, actual=10");
  // The last "10=" counts, even inside a later field's tag.
  EXPECT_EQ(errText(validateBodyLength(soh("8=FIX.4.4|9=5|35=0|110=1|"))),
            "body length mismatch: declared=5, actual=6");
}

TEST(Validate, DeclaredChecksumIsTheFirstTag10Field) {
  // A second trailer after the first: the position is the last "10=", the
  // declared value the first field with tag 10.
  const std::string msg = kWorked + soh("10=123|");
  // The sum now runs over the whole first message, trailer included. The seven bytes "10=086" plus
  // SOH add 317 to 86, and 403 modulo 256 is 147, while the declared value is still 086 from the
  // first trailer.
  const int calculated = calculateChecksum(std::string_view(msg).substr(0, kWorked.size()));
  EXPECT_EQ(errText(validateChecksum(msg)),
            fmt::format("checksum mismatch: declared=086, calculated={:03d}", calculated));
}

// Callers can ask an Error whether it is a timeout, so a malformed message must not look like a
// quiet connection.
TEST(Validate, ChecksumErrorsAreNotTimeouts) { EXPECT_FALSE(validateMessage(soh("x|")).isTimeout()); }

// ---- Numbers --------------------------------------------------------------------

TEST(ParseFIXInt, Table) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The two parsers differ on overflow alone: 9223372036854775808 is one above the maximum, so the
  // strict one gives nothing and the saturating one gives kMax. Malformed text is rejected by
  // both. The saturating parser therefore has to read on after overflowing, as the case with a
  // trailing "x" shows.
  struct Case {
    const char* in;
    std::optional<int64_t> strict, saturating;
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"-42", -42, -42},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"+0", 0, 0},
      {"00000000000000000000000000001", 1, 1},
      {"9223372036854775807", kMax, kMax},
      {"-9223372036854775808", kMin, kMin},
      {"9223372036854775808", std::nullopt, kMax},
      {"-9223372036854775809", std::nullopt, kMin},
      {"18446744073709551616", std::nullopt, kMax},
      {"99999999999999999999999999", std::nullopt, kMax},
      {"-99999999999999999999999999", std::nullopt, kMin},
      {"+99999999999999999999999999", std::nullopt, kMax},
      {"99999999999999999999x", std::nullopt, std::nullopt},  // overflow, then not a digit: not a number
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1\n", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1_000", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"\xEF\xBC\x91", std::nullopt, std::nullopt},  // fullwidth digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFIXInt(c.in), c.strict) << c.in;
    EXPECT_EQ(parseFIXIntSaturating(c.in), c.saturating) << c.in;
  }
  // The literal with the s suffix is three bytes long. The NUL counts as a character that is no
  // digit and does not end the number.
  EXPECT_EQ(parseFIXInt("12\0"s), std::nullopt);
  // The view covers "12" of "123". A parser that relied on a terminating NUL would read the 3 as
  // well.
  EXPECT_EQ(parseFIXInt(std::string_view("123", 2)), 12);
}

TEST(ScanFloat, Table) {
  // Preset before each call and different from each expected value of a successful case, so it
  // shows both that a success writes the result and that a failure leaves it alone.
  constexpr double kKeep = 12.5;  // the value held before
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The scan takes the longest number at the front and ignores the rest, so "1.2.3" gives 1.2 and
  // "1e+" gives 1. Overflow and underflow are successes with infinity or zero. They depend on the
  // value and not on the exponent alone: "10000e-330" is 1e-326, below half the smallest denormal,
  // and becomes 0.
  struct Case {
    // In the last row "\0015" is the single byte 1 followed by '5', not a NUL. A control character
    // of that kind is not among the skipped blanks.
    std::string in;
    bool ok;
    double want;  // kKeep when !ok
  } cases[] = {
      {"1.5", true, 1.5},
      {"2650.125", true, 2650.125},
      {"0.1", true, 0.1},
      {"42", true, 42},
      {"  3", true, 3},
      {" \t\n\v\f\r4", true, 4},
      {"+5", true, 5},
      {"-5", true, -5},
      {"-.5", true, -0.5},
      {"+.5", true, 0.5},
      {".5", true, 0.5},
      {"5.", true, 5},
      {"5.e3", true, 5000},
      {"1e3", true, 1000},
      {"1E-3", true, 0.001},
      {"1e+2", true, 100},
      {"1e", true, 1},  // exponent without digits is not taken
      {"1e+", true, 1},
      {"1e-x", true, 1},
      {"1ex", true, 1},
      {"2.5abc", true, 2.5},
      {"1,5", true, 1},
      {"1 2", true, 1},
      {"1.2.3", true, 1.2},
      {"0x1p3", true, 0},  // no hexadecimal: "0" then rest ignored
      {"00.000e5", true, 0},
      {"123456789012345678901234567890", true, 123456789012345678901234567890.0},
      {"4.9e-324", true, 4.9e-324},  // smallest denormal
      {"1e999", true, kInf},         // out of range: infinity
      {"-1e999", true, -kInf},
      {"1.7976931348623159e308", true, kInf},
      {"1e99999999999999999999", true, kInf},
      {"0.0000001e400", true, kInf},  // 1e393
      {"1e-400", true, 0},            // underflow: zero
      {"10000e-330", true, 0},
      {"1e-99999999999999999999", true, 0},
      {"0000000000000000000000000000001e-330", true, 0},
      {"", false, kKeep},
      {"   ", false, kKeep},
      {".", false, kKeep},
      {"-", false, kKeep},
      {"+", false, kKeep},
      {"-.", false, kKeep},
      {".e5", false, kKeep},
      {"e5", false, kKeep},
      {" . 5", false, kKeep},
      {"- 5", false, kKeep},
      {"abc", false, kKeep},
      {"inf", false, kKeep},
      {"-inf", false, kKeep},
      {"infinity", false, kKeep},
      {"nan", false, kKeep},
      {"NaN", false, kKeep},
      {"\xC2\xA0"
       "5",
       false, kKeep},  // no-break space is no blank
      {"\0015", false, kKeep},
  };
  for (const auto& c : cases) {
    double v = kKeep;
    // The return value and the variable are checked separately, because a caller may keep its
    // previous value when the scan fails.
    EXPECT_EQ(scanFloat(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  double v = kKeep;
  EXPECT_TRUE(scanFloat("-0", v));
  EXPECT_EQ(v, 0.0);
  // 0.0 and -0.0 compare equal, so the sign has to be tested with signbit.
  EXPECT_TRUE(std::signbit(v));
  v = kKeep;
  EXPECT_TRUE(scanFloat("-1e-400", v));
  EXPECT_TRUE(std::signbit(v) && v == 0.0);
  // A view that stops before more digits: only the view is read.
  v = kKeep;
  // The underlying text goes on with a 5. Reading past the view would give 1.25.
  EXPECT_TRUE(scanFloat(std::string_view("1.25", 3), v));
  EXPECT_EQ(v, 1.2);
}

TEST(ParseTransactTime, Table) {
  // The layout has fixed positions, YYYYMMDD-HH:MM:SS, so a one-digit hour or a blank in front
  // fails. A dot must be followed by at least one digit. Leap days follow the century rule: 2000
  // has a 29 February, 2100 has none. Years that 64-bit nanoseconds around 1970 cannot hold, such
  // as 1677-01-01 or 9999, are refused and do not wrap around.
  struct Case {
    const char* in;
    std::optional<TimePoint> want;
  } cases[] = {
      {"20241214-16:20:41.123", utc(2024, 12, 14, 16, 20, 41, milliseconds(123))},
      {"20241214-16:20:41", utc(2024, 12, 14, 16, 20, 41)},
      {"20241214-16:20:41.123456", utc(2024, 12, 14, 16, 20, 41, microseconds(123456))},
      {"2024-12-14T16:20:41", std::nullopt},
      // Fractions of any length; nanosecond precision kept, further digits cut.
      {"20241214-16:20:41.1", utc(2024, 12, 14, 16, 20, 41, milliseconds(100))},
      {"20241214-16:20:41.12", utc(2024, 12, 14, 16, 20, 41, milliseconds(120))},
      {"20241214-16:20:41.000", utc(2024, 12, 14, 16, 20, 41)},
      {"20241214-16:20:41.123456789", utc(2024, 12, 14, 16, 20, 41, nanoseconds(123456789))},
      {"20241214-16:20:41.1234567899999", utc(2024, 12, 14, 16, 20, 41, nanoseconds(123456789))},
      {"20241214-16:20:41.", std::nullopt},
      {"20241214-16:20:41.12a", std::nullopt},
      {"20241214-16:20:41.-12", std::nullopt},
      {"20241214-16:20:41,123", std::nullopt},
      {"20241214-16:20:41Z", std::nullopt},
      {"20241214-16:20:41 ", std::nullopt},
      {" 20241214-16:20:41", std::nullopt},
      {"20241214-16:20", std::nullopt},
      {"20241214", std::nullopt},
      {"", std::nullopt},
      {"20241214-6:20:41", std::nullopt},
      {"20241214 16:20:41", std::nullopt},
      {"20241214-16-20-41", std::nullopt},
      {"+0241214-16:20:41", std::nullopt},
      {"2024121a-16:20:41", std::nullopt},
      // Ranges.
      {"20240229-00:00:00", utc(2024, 2, 29)},
      {"20000229-00:00:00", utc(2000, 2, 29)},
      {"20230229-00:00:00", std::nullopt},
      {"21000229-00:00:00", std::nullopt},
      {"20240228-23:59:59.999", utc(2024, 2, 28, 23, 59, 59, milliseconds(999))},
      {"20240431-00:00:00", std::nullopt},
      {"20240430-00:00:00", utc(2024, 4, 30)},
      {"20241231-00:00:00", utc(2024, 12, 31)},
      {"20241232-00:00:00", std::nullopt},
      {"20241300-00:00:00", std::nullopt},
      {"20241301-00:00:00", std::nullopt},
      {"20240001-00:00:00", std::nullopt},
      {"20240100-00:00:00", std::nullopt},
      {"20240101-23:59:59", utc(2024, 1, 1, 23, 59, 59)},
      {"20240101-24:00:00", std::nullopt},
      {"20240101-00:60:00", std::nullopt},
      {"20240101-00:00:60", std::nullopt},  // no leap second
      {"19700101-00:00:00.000", TimePoint{}},
      {"19691231-23:59:59.999", TimePoint{} - milliseconds(1)},
      {"16770101-00:00:00", std::nullopt},  // outside the nanosecond clock's range
      {"99991231-23:59:59", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseTransactTime(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // Presence is compared first and both sides are dereferenced only when set. The EXPECT above
    // does not leave the loop, so this guard is needed when they disagree.
    if (got && c.want) {
      // Comparing nanosecond counts shows a lost or rounded digit as a plain number in the failure
      // output.
      EXPECT_EQ(unixNanos(*got), unixNanos(*c.want)) << c.in;
    }
  }
}

TEST(ParseTransactTime, RoundTripsSendingTime) {
  // All three instants are whole milliseconds. formatSendingTime cuts finer digits, so an instant
  // with microseconds would not come back equal.
  for (TimePoint t : {utc(2024, 1, 1), utc(2031, 8, 17, 5, 6, 7, milliseconds(891)), utc(1999, 12, 31, 23, 59, 59)}) {
    EXPECT_EQ(parseTransactTime(formatSendingTime(t)), t);
  }
}

// ---- Framing -------------------------------------------------------

std::string message2() {
  // A second message that differs from the worked one in length and content, so that a mix-up of
  // the two in the framing results is visible.
  std::string body;
  appendStandardHeader(body, "W", "YOFX", "YOFX2", 2, "20240101-00:00:01.000");
  body += soh("55=XAUUSD|268=1|269=0|270=2650.5|");
  return buildMessage("FIX.4.4", body);
}

// Turns the views into strings, so that they can be compared with the expected lists and do not
// depend on the caller's buffer.
std::vector<std::string> split(std::string_view data) {
  std::vector<std::string> out;
  for (std::string_view v : splitFIXMessages(data)) {
    // EXPECT is required here: ASSERT returns without a value and would not compile in a function
    // that returns a vector. The two bounds check that each piece points into the input.
    EXPECT_GE(v.data(), data.data());
    EXPECT_LE(v.data() + v.size(), data.data() + data.size());
    out.emplace_back(v);
  }
  return out;
}

using Strings = std::vector<std::string>;

// Bytes before the first "8=FIX" are dropped when a message follows, while a remainder at the end
// is kept as the last element, since it may be the head of the next message. Hence "xyz" before a
// message vanishes, but "8=FI" after one is returned.
TEST(SplitFIXMessages, Table) {
  const std::string m1 = kWorked, m2 = message2();
  // Two of the three checksum digits remain after the cut. The neighbouring cases drop 4 bytes,
  // which leaves a bare "10=", and 1 byte, which leaves all but the SOH.
  const size_t cut = m2.rfind("10=") + 5;  // ends in "10=08" or the like
  // "110=" contains "10=", but the byte before that is '1' and not SOH. Splitting there would cut
  // the message inside its body.
  const std::string withTag110 = withTrailer("8=FIX.4.4|9=24|35=0|110=5|58=x|");
  // Each expected list is compared as a whole, so a missing, an extra and a misplaced piece all
  // fail.
  struct Case {
    std::string name, data;
    Strings want;
  } cases[] = {
      {"empty", "", {}},
      {"one", m1, {m1}},
      {"two in one read", m1 + m2, {m1, m2}},
      {"cut in the checksum", m1 + m2.substr(0, cut), {m1, m2.substr(0, cut)}},
      {"cut right after 10=", m1 + m2.substr(0, m2.size() - 4), {m1, m2.substr(0, m2.size() - 4)}},
      {"cut before the last SOH", m1 + m2.substr(0, m2.size() - 1), {m1, m2.substr(0, m2.size() - 1)}},
      {"chunk ends in 8=FI", m1 + "8=FI", {m1, "8=FI"}},
      {"chunk ends in 8", m1 + "8", {m1, "8"}},
      {"stray bytes before", "xyz" + m1, {m1}},
      {"stray bytes with SOH before", soh("xyz|") + m1 + m2, {m1, m2}},
      {"stray bytes ending in SOH", m1 + soh("abc|"), {m1, soh("abc|")}},
      {"stray bytes only", "abc", {"abc"}},
      {"stray bytes only, SOH", soh("abc|"), {soh("abc|")}},
      {"110= does not end a message", withTag110, {withTag110}},
      {"110= then cut", withTag110.substr(0, withTag110.find("58=")), {withTag110.substr(0, withTag110.find("58="))}},
      // Framing does not use BodyLength: a message without trailer runs into
      // the next one's trailer.
      {"message without trailer", soh("8=FIX.4.4|9=5|35=0|") + m1, {soh("8=FIX.4.4|9=5|35=0|") + m1}},
      {"10= at the very start is no trailer", soh("10=000|") + m1, {m1}},
      {"trailer without SOH at the end", m1.substr(0, m1.size() - 1), {m1.substr(0, m1.size() - 1)}},
      {"8=FIX inside a value is a start", soh("58=8=FIX|10=000|"), {soh("8=FIX|10=000|")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.data), c.want) << c.name;
  }
}

// A text that ends right after an SOH inside a message gives a last element
// that ends with SOH but is no message: splitFIXMessages returns it as it is
// (the Framer, framer_test.cc, keeps such a head until its trailer arrives).
TEST(SplitFIXMessages, CutRightAfterAnSOHInsideAMessage) {
  const std::string m1 = kWorked;
  // The cut falls after "8=FIX.4.4|9=45|35=0|", 20 bytes ending in SOH. A closing SOH alone
  // therefore does not prove that an element is complete.
  const size_t cut = m1.find("49=");
  EXPECT_EQ(split(m1.substr(0, cut)), Strings{m1.substr(0, cut)});
  EXPECT_TRUE(m1.substr(0, cut).ends_with(kSOH));
  // The other half has a trailer but no "8=FIX", so there is no start to skip to and the text is
  // returned whole.
  EXPECT_EQ(split(m1.substr(cut)), Strings{m1.substr(cut)});
}

// ---- Differential checks against literal reference algorithms ---------------

// The reference algorithm step by step: compare the key at every position in order.
std::string_view referenceExtractTag(std::string_view msg, std::string_view tag) {
  // Deliberately simple: the "=" is part of the key, so tag 3 does not match "34=". Being easy to
  // check by eye matters more here than speed.
  const std::string prefix = std::string(tag) + "=";
  if (msg.size() < prefix.size()) return {};
  for (size_t i = 0; i + prefix.size() <= msg.size(); ++i) {
    // Position 0 or a preceding SOH makes it a field start; a match elsewhere is inside a longer
    // tag or a value.
    if (msg.substr(i, prefix.size()) == prefix && (i == 0 || msg[i - 1] == kSOH)) {
      const size_t start = i + prefix.size();
      const size_t end = msg.find(kSOH, start);
      // A field without a closing SOH runs to the end of the message.
      return msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
  }
  return {};
}

bool referenceContainsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  // The closing SOH is part of the search text, which keeps "35=A" from matching "35=AE". The
  // first field has no SOH before it, so it needs the separate starts_with test.
  const std::string search = std::string(tag) + "=" + std::string(value) + kSOH;
  return msg.starts_with(search) || msg.find(kSOH + search) != std::string_view::npos;
}

// Decode by code point, the Unicode definition of well-formed UTF-8; an
// ill-formed start consumes one byte and yields U+FFFD.
std::string referenceFormat(std::string_view msg) {
  std::string out;
  size_t i = 0;
  while (i < msg.size()) {
    const auto c = static_cast<unsigned char>(msg[i]);
    if (c == 1) {
      out += '|';
      ++i;
      continue;
    }
    // The length comes from the leading bits: 110 means two bytes, 1110 three, 11110 four.
    // Continuation bytes and F8 to FF get 0, which marks them as no valid start.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checking the end here also keeps the loop below within the message when it reads msg[i + j].
    bool ok = len != 0 && i + len <= msg.size();
    // Keeps the payload bits of the lead byte. For length 0 the value has no meaning, but `ok` is
    // already false and it is not used.
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; ok && j < len; ++j) {
      const auto b = static_cast<unsigned char>(msg[i + j]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length; anything below it is
    // an overlong form. E0 9F BF decodes to 0x7FF, under the 0x800 for three bytes, and is
    // rejected. F4 90 80 80 decodes to 0x110000 and fails the upper limit.
    const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(msg.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte is consumed, not the whole sequence, so the bytes behind a bad lead are examined
      // again as possible starts.
      ++i;
    }
  }
  return out;
}

TEST(Differential, FieldAccessAgainstTheLiteralAlgorithm) {
  // A fixed seed, so a failing round comes back in the next run.
  std::mt19937 rng(20240601);
  // Eight characters, chosen so that random text is full of near matches: tags inside longer tags,
  // empty fields, doubled SOH. Random bytes would rarely contain a field at all.
  const std::string alphabet = "10=\00158A9";
  // The odd entries, such as the empty tag, "=" and a tag containing SOH, are not real FIX tags.
  // They pin the behaviour to the plain text rule for any input.
  const char* tags[] = {"1", "10", "0", "58", "5", "8", "9", "", "=", "110", ("1\0010"), "8=", "A"};
  const char* values[] = {"", "0", "1", "A", "58", "\001", "10="};
  for (int round = 0; round < 200000; ++round) {
    std::string msg(rng() % 48, ' ');
    for (char& c : msg) c = alphabet[rng() % alphabet.size()];
    const std::string_view tag = tags[rng() % std::size(tags)];
    const std::string_view value = values[rng() % std::size(values)];
    const std::string_view got = extractTag(msg, tag);
    const std::string_view want = referenceExtractTag(msg, tag);
    ASSERT_EQ(got, want) << P(msg) << " tag " << P(tag);
    // Equal text could come from the wrong occurrence, so the positions are compared too. Empty
    // results are left out: the reference returns a null view for an absent field but a real
    // position for an empty value.
    if (!want.empty()) {
      ASSERT_EQ(got.data(), want.data()) << P(msg);
    }
    ASSERT_EQ(containsTag(msg, tag, value), referenceContainsTag(msg, tag, value))
        << P(msg) << " " << P(tag) << "=" << P(value);
  }
}

TEST(Differential, LongMessagesAndTags) {
  // Long enough for the sixteen-byte blocks, with the field at every offset.
  for (size_t pad = 0; pad < 70; ++pad) {
    // The lengths run from 1 to 23 digits, so the longest key does not fit into sixteen bytes.
    // With 70 paddings the field moves over more than four such blocks.
    for (const std::string tag : {"7", "10", "271", "9999999999", "12345678901234567890123"}) {
      // For tag 7 this gives "17=no|7=yes|7=2|". The first is a decoy ending in the tag, the
      // second the right answer, and the third a later field with the same tag.
      const std::string msg =
          soh("8=FIX.4.4|58=" + std::string(pad, 'x') + "|1" + tag + "=no|" + tag + "=yes|" + tag + "=2|");
      ASSERT_EQ(extractTag(msg, tag), "yes") << pad << " " << tag;
      ASSERT_EQ(referenceExtractTag(msg, tag), "yes");
      // containsTag looks at later fields with the same tag as well, whereas extractTag stops at
      // the first. The "no" belongs to the longer tag and must not be found.
      ASSERT_TRUE(containsTag(msg, tag, "2"));
      ASSERT_FALSE(containsTag(msg, tag, "no"));
      ASSERT_EQ(extractTag(msg.substr(0, msg.size() - 1), tag), "yes");
      // Ends the message right after "tag=", where the value would begin. The search must neither
      // read past the end nor miss the field when a single byte "v" follows without SOH.
      const std::string cut = msg.substr(0, msg.find(tag + "=yes") + tag.size() + 1);
      ASSERT_EQ(extractTag(cut, tag), "");
      ASSERT_EQ(extractTag(cut + "v", tag), "v");
    }
  }
}

TEST(Differential, ChecksumAndFormatAgainstReferences) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50000; ++round) {
    std::string msg(rng() % 80, ' ');
    // One round in three uses arbitrary bytes. The others are mostly printable text, which gives
    // the long valid stretches that arbitrary bytes hardly ever produce.
    const int mode = round % 3;
    for (char& c : msg) {
      // A single random number serves twice: r % 8 picks the kind of byte and r / 8 its value, so
      // the two choices do not hang together.
      const unsigned r = rng();
      // Mostly ASCII, some SOH, some bytes of multi-byte sequences.
      c = static_cast<char>(mode == 0 ? r % 256
                                      : (r % 8 == 0   ? (0x80 + r / 8 % 0x80)
                                         : r % 8 == 1 ? 1
                                                      : 32 + r / 8 % 95));
    }
    int sum = 0;
    for (unsigned char c : msg) sum += c;
    ASSERT_EQ(calculateChecksum(msg), sum % 256);
    ASSERT_EQ(formatFIXMessage(msg), referenceFormat(msg)) << P(msg);
  }
  // Every two-, three- and four-byte lead with every second byte.
  for (unsigned a = 0x80; a < 0x100; ++a) {
    // 128 first bytes, 256 second bytes and 5 tails make 163,840 messages, covering the edges
    // where overlong forms, surrogates and values above U+10FFFF begin.
    for (unsigned b = 0; b < 0x100; ++b) {
      for (const std::string tail : {"", "\x80", "\x80\x80", "\xBF\xBF", "x"}) {
        // The sixteen ASCII characters keep the sequence away from the end of the text, so a
        // rejection here is due to the bytes and not to truncation. They also show that decoding
        // is back in step afterwards.
        const std::string msg = std::string(1, static_cast<char>(a)) + static_cast<char>(b) + tail + "0123456789abcdef";
        ASSERT_EQ(formatFIXMessage(msg), referenceFormat(msg)) << a << " " << b;
      }
    }
  }
}

// ---- addPossDupFlag ------------------------------------------------

const TimePoint kNow = utc(2024, 6, 1, 12, 34, 56, nanoseconds(789'999'999));

// Lists the tags in order of appearance. It expects an "=" in each field, and the views point into
// `msg`, so the message has to outlive the result.
std::vector<std::string_view> tagsOf(std::string_view msg) {
  std::vector<std::string_view> tags;
  size_t pos = 0;
  while (pos < msg.size()) {
    const size_t eq = msg.find('=', pos);
    const size_t end = msg.find(kSOH, pos);
    tags.push_back(msg.substr(pos, eq - pos));
    // A last field without SOH ends the walk here; otherwise the loop ends when `pos` reaches the
    // size after the final SOH.
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return tags;
}

TEST(AddPossDupFlag, WorkedExample) {
  // kNow ends in 789,999,999 ns, so the new SendingTime must show .789; rounding would give .790.
  const std::string out = addPossDupFlag(kWorked, kNow);
  EXPECT_EQ(P(out), P(withTrailer("8=FIX.4.4|9=76|35=0|49=S|56=T|34=1|52=20240601-12:34:56.789|43=Y|"
                                  "122=20240101-00:00:00.000|")));
  EXPECT_TRUE(validateMessage(out).ok()) << errText(validateMessage(out));
  // The growth is 31 bytes: 21 for the new time, 5 for SOH and "43=Y", and 5 for SOH and "122=".
  // The old value is not copied but ends up behind "122=", so its length does not matter.
  EXPECT_EQ(*parseFIXInt(extractTag(out, "9")), *parseFIXInt(extractTag(kWorked, "9")) + 31);
  // Pins the order as well as the presence: 43 and 122 directly follow 52, while
  // appendStandardHeader puts 43 before it.
  EXPECT_EQ(tagsOf(out), (std::vector<std::string_view>{"8", "9", "35", "49", "56", "34", "52", "43", "122", "10"}));
  EXPECT_EQ(extractTag(out, "34"), "1");
  EXPECT_EQ(extractTag(out, "52"), "20240601-12:34:56.789");
  EXPECT_EQ(extractTag(out, "122"), "20240101-00:00:00.000");
  EXPECT_TRUE(containsTag(out, "43", "Y"));
}

TEST(AddPossDupFlag, ApplicationMessagePassesValidation) {
  std::string body;
  // A sending time with milliseconds, so 122 must carry over the stored digits unchanged.
  appendStandardHeader(body, "V", "YOFX2", "YOFX", 42, "20240101-12:00:00.123");
  body += soh("262=MD_XAUUSD_1704110400123456789|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD|");
  const std::string stored = buildMessage("FIX.4.4", body);
  const std::string out = addPossDupFlag(stored, kNow);
  EXPECT_TRUE(validateMessage(out).ok()) << errText(validateMessage(out));
  // The same growth of 31 as for the short message, since the fields after SendingTime are copied
  // as they are.
  EXPECT_EQ(*parseFIXInt(extractTag(out, "9")), *parseFIXInt(extractTag(stored, "9")) + 31);
  EXPECT_EQ(extractTag(out, "34"), "42");
  EXPECT_EQ(extractTag(out, "55"), "XAUUSD");
  EXPECT_EQ(extractTag(out, "122"), "20240101-12:00:00.123");
}

TEST(AddPossDupFlag, ResendingTwiceFromTheStoreGivesOneFlag) {
  const std::string first = addPossDupFlag(kWorked, kNow);
  // Starts from the stored message again, not from `first`. This is the order of use that keeps a
  // resend to one flag.
  const std::string second = addPossDupFlag(kWorked, kNow + seconds(5));
  for (const std::string& out : {first, second}) {
    size_t flags = 0;
    // With SOH on both sides just a whole field counts. The search resumes one byte later, so two
    // adjacent flags that share an SOH would both be counted.
    for (size_t p = out.find("\00143=Y\001"); p != std::string::npos; p = out.find("\00143=Y\001", p + 1)) ++flags;
    EXPECT_EQ(flags, 1u) << P(out);
    EXPECT_TRUE(validateMessage(out).ok());
  }
  EXPECT_EQ(extractTag(second, "52"), "20240601-12:35:01.789");
  // Applied to its own result (which the gateway never does) it stacks.
  const std::string twice = addPossDupFlag(first, kNow);
  EXPECT_TRUE(validateMessage(twice).ok());
  // A second pass finds a 52 field as before and adds another 43 and 122, giving 107. The function
  // does not look for an existing flag.
  EXPECT_EQ(*parseFIXInt(extractTag(twice, "9")), 45 + 31 + 31);
}

TEST(AddPossDupFlag, WithoutSendingTime) {
  // Only BodyLength and CheckSum are redone.
  const std::string stored = soh("8=FIX.4.4|9=99|35=0|49=S|10=000|");
  // The stored 9=99 and 10=000 are both wrong and both replaced: the body "35=0|49=S|" is 10
  // bytes. The new values come from the bytes and not from adjusting the stored ones.
  const std::string out = addPossDupFlag(stored, kNow);
  EXPECT_EQ(P(out), P(withTrailer("8=FIX.4.4|9=10|35=0|49=S|")));
  EXPECT_TRUE(validateMessage(out).ok());
  EXPECT_EQ(out.find("43=Y"), std::string::npos);
}

TEST(AddPossDupFlag, WithoutChecksum) {
  // Only the SendingTime rewrite; BodyLength stays as it was.
  const std::string stored = soh("8=FIX.4.4|9=45|35=0|49=S|56=T|34=1|52=20240101-00:00:00.000|");
  // The body has grown by 31 bytes while 9=45 remains, and there is no trailer, so this result
  // would not pass validateMessage.
  EXPECT_EQ(P(addPossDupFlag(stored, kNow)),
            "8=FIX.4.4|9=45|35=0|49=S|56=T|34=1|52=20240601-12:34:56.789|43=Y|122=20240101-00:00:00.000|");
  // "10=" at position 0 counts as no trailer.
  EXPECT_EQ(P(addPossDupFlag(soh("10=000|52=X|"), kNow)), "10=000|52=20240601-12:34:56.789|43=Y|122=X|");
  // Empty input gives empty output; no header or trailer is made up.
  EXPECT_EQ(addPossDupFlag("", kNow), "");
}

TEST(AddPossDupFlag, TextAfterTheTrailerIsDropped) {
  // The trailer is rebuilt at the place of the old one and ends the message, so bytes behind it
  // are not carried over.
  const std::string out = addPossDupFlag(kWorked + "junk", kNow);
  EXPECT_EQ(out, addPossDupFlag(kWorked, kNow));
}

TEST(AddPossDupFlag, EmptySendingTime) {
  const std::string stored = withTrailer("8=FIX.4.4|9=19|35=0|49=S|52=|56=T|");
  // The new time is inserted although the old one is empty, and 122 is written with an empty
  // value. The length goes from 19 to 50, again 31 more.
  const std::string out = addPossDupFlag(stored, kNow);
  EXPECT_EQ(P(out), P(withTrailer("8=FIX.4.4|9=50|35=0|49=S|52=20240601-12:34:56.789|43=Y|122=|56=T|")));
  EXPECT_TRUE(validateMessage(out).ok());
}

TEST(AddPossDupFlag, ReplacementIsTextual) {
  // The first occurrence of "52=" + original SendingTime is replaced, even
  // inside a longer tag: with no field 52 the original SendingTime is empty
  // and the "52=" of "152=" is the first occurrence (the textual rule).
  const std::string stored = withTrailer("8=FIX.4.4|9=13|35=0|152=1.5|");
  // The text "52=" inside "152=" is replaced by "52=", the new time, the flag and "122=", so the
  // old value 1.5 ends up under tag 122. The length goes from 13 to 44, and the result still
  // validates.
  const std::string out = addPossDupFlag(stored, kNow);
  EXPECT_EQ(P(out), P(withTrailer("8=FIX.4.4|9=44|35=0|152=20240601-12:34:56.789|43=Y|122=1.5|")));
  EXPECT_TRUE(validateMessage(out).ok());
}

TEST(AddPossDupFlag, BodyLengthIsTheFirstTag9Field) {
  // "49=" does not count as BodyLength; without any tag 9 field BodyLength is
  // left alone and only the CheckSum is redone.
  const std::string noLength = withTrailer("8=FIX.4.4|35=0|49=S|52=A|");
  // Without a BodyLength field there is nothing to rewrite, and none is inserted. The three
  // changes to SendingTime, flag and original time are made all the same.
  EXPECT_EQ(P(addPossDupFlag(noLength, kNow)),
            P(withTrailer("8=FIX.4.4|35=0|49=S|52=20240601-12:34:56.789|43=Y|122=A|")));
  const std::string stored = withTrailer("8=FIX.4.4|49=S|9=1|35=0|");
  // The length counts from the end of the real tag 9 field: "35=0|" is 5 bytes. The "9=S" inside
  // "49=S" comes first in the text but does not start a field, so it is passed over.
  EXPECT_EQ(P(addPossDupFlag(stored, kNow)), P(withTrailer("8=FIX.4.4|49=S|9=5|35=0|")));
}

}  // namespace
}  // namespace fix
