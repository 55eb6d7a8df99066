// The Framer: what every reader of a counterparty's bytes hands on, and what
// it keeps, wherever the reads cut the stream.
#include "fix/codec/framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/testing/soh.h"

namespace fix {
namespace {

using Strings = std::vector<std::string>;

using ::fix::testing::soh;

std::string message(int seq, std::string_view extra = {}) {
  std::string body = soh(fmt::format("35=0|49=LP|56=GW|34={}|52=20240101-00:00:00.000|", seq));
  body += soh(extra);
  return buildMessage("FIX.4.4", body);
}

// Feeds `chunks` one after the other, taking every element after each.
Strings frame(const Strings& chunks, Framer& f) {
  Strings out;
  for (const std::string& c : chunks) {
    f.append(c);
    while (std::optional<std::string_view> e = f.next()) out.emplace_back(*e);
  }
  return out;
}

TEST(FramerTest, ElementsAndWhatIsKept) {
  const std::string m1 = message(1), m2 = message(2, "58=x|");
  const std::string tag110 = message(3, "110=5|");
  struct Case {
    std::string name;
    Strings chunks;
    Strings want;
    std::string kept;
  } cases[] = {
      {"nothing", {}, {}, ""},
      {"one message", {m1}, {m1}, ""},
      {"two in one read", {m1 + m2}, {m1, m2}, ""},
      {"cut inside the CheckSum", {m1 + m2.substr(0, m2.size() - 2)}, {m1}, m2.substr(0, m2.size() - 2)},
      {"cut right after an SOH inside a message is not a message",
       {m1.substr(0, m1.find("49="))},
       {},
       m1.substr(0, m1.find("49="))},
      {"the closing SOH alone in the next read", {m1.substr(0, m1.size() - 1), soh("|")}, {m1}, ""},
      {"a start cut as 8=FI", {m1 + "8=FI"}, {m1}, "8=FI"},
      {"stray bytes in front are dropped", {"xyz" + m1}, {m1}, ""},
      {"stray bytes in front, over two reads", {"xyz", m1}, {m1}, ""},
      {"stray bytes ending in SOH are handed on", {m1 + soh("abc|")}, {m1, soh("abc|")}, ""},
      {"stray bytes without SOH wait", {soh("ab|c")}, {}, soh("ab|c")},
      {"110= does not end a message", {tag110}, {tag110}, ""},
      {"no BodyLength is used: a message without trailer runs into the next one's",
       {soh("8=FIX.4.4|9=5|35=0|") + m1},
       {soh("8=FIX.4.4|9=5|35=0|") + m1},
       ""},
      {"8=FIX inside a value starts a message", {soh("58=8=FIX|10=000|")}, {soh("8=FIX|10=000|")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Framer f(1 << 20);
    EXPECT_EQ(frame(c.chunks, f), c.want);
    EXPECT_EQ(f.pending(), c.kept);
  }
}

// Every pair of cut points, the cuts right after an SOH and inside
// "<SOH>10=" included: the same messages come out, once each, whole and in
// order, and nothing is left.
TEST(FramerTest, EveryTwoCutsGiveTheSameMessages) {
  const std::string m1 = message(1), m2 = message(2, "58=x|");
  const std::string stream = "xyz" + m1 + m2 + m1;
  const Strings want = {m1, m2, m1};
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); ++cut2) {
      Framer f(1 << 20);
      const Strings got = frame({stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)}, f);
      ASSERT_EQ(got, want) << "cuts at " << cut1 << " and " << cut2;
      ASSERT_EQ(f.pending(), "") << "cuts at " << cut1 << " and " << cut2;
    }
  }
}

// Bytes read straight into the framer; the bound on what it holds; taking
// the held bytes out.
TEST(FramerTest, DirectReadsBoundAndTake) {
  const std::string m1 = message(1);
  Framer f(100);
  std::span<char> room = f.prepare(8192);
  ASSERT_GE(room.size(), 8192u);
  std::copy(m1.begin(), m1.end(), room.begin());
  f.commit(m1.size() - 3);  // the read delivered all but the last three bytes
  EXPECT_FALSE(f.next());
  EXPECT_FALSE(f.overflowed());
  f.append(m1.substr(m1.size() - 3));
  EXPECT_EQ(f.next(), m1);

  // An unfinished message beyond the bound.
  f.append("8=FIX.4.4" + std::string(100, 'x'));
  EXPECT_FALSE(f.next());
  EXPECT_TRUE(f.overflowed());
  EXPECT_EQ(f.take(), "8=FIX.4.4" + std::string(100, 'x'));
  EXPECT_EQ(f.pending(), "");
  EXPECT_FALSE(f.overflowed());
  f.append(m1);
  EXPECT_EQ(f.next(), m1);
}

// A long message arriving in many small reads, and a second one behind it:
// both come out (the search resumes where it stopped, across the boundary of
// each read).
TEST(FramerTest, LongMessageInManyReads) {
  const std::string big = message(1, "58=" + std::string(100'000, 'a') + "|");
  const std::string small = message(2);
  Framer f(1 << 20);
  Strings got;
  for (size_t at = 0; at < big.size(); at += 7) {
    f.append(big.substr(at, 7));
    while (std::optional<std::string_view> e = f.next()) got.emplace_back(*e);
  }
  f.append(small);
  while (std::optional<std::string_view> e = f.next()) got.emplace_back(*e);
  EXPECT_EQ(got, (Strings{big, small}));
}

// Readers that discard stray bytes keep only what may begin a message.
TEST(FramerTest, DropStrayKeepsAPossibleStart) {
  Framer f(16);
  f.append(std::string(100, 'z') + "8=FI");
  EXPECT_FALSE(f.next());
  f.dropStray();
  EXPECT_EQ(f.pending(), "8=FI");
  EXPECT_FALSE(f.overflowed());
  const std::string m = message(1);
  f.append(m.substr(4));
  EXPECT_EQ(f.next(), m);
}

}  // namespace
}  // namespace fix
