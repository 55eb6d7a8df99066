// The store of sent messages and its journal: record format, password
// masking, what memory keeps (application messages only), replace semantics,
// reset, a missing store directory, and records from concurrent stores.
#include "fix/store/msg_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/codec/codec.h"
#include "fix/testing/files.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

using testing::readFile;
using testing::TempDir;

// Splits at line feeds and drops them, which is why callers add "\n" back before comparing with
// journalRecord(). A missing file gives an empty vector, and binary mode leaves the other bytes as
// they are in the file.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Logon as the gateway sends it, with `password` in tag 554.
std::string logon(std::string_view password) {
  // An octal escape takes at most three digits, so "\00149=S" is one SOH followed by "49=S". The
  // body starts at MsgType, because buildMessage() adds the fields around it.
  std::string body = fmt::format(
      "35=A\00149=S\00156=T\00134=1\00152=20260101-00:00:00.000\00198=0\001108=30\001"
      "553=user\001554={}\001141=Y\001",
      password);
  return buildMessage("FIX.4.4", body);
}

// Has no 554 field, so the masking step returns the text unchanged and fields 9 and 10 reach the
// journal exactly as written here, with no recomputation.
const std::string kHeartbeat =
    "8=FIX.4.4\0019=49\00135=0\00149=S\00156=T\00134=5\001"
    "52=20260101-00:00:00.000\00110=123\001";

TEST(JournalRecord, FormatAndMasking) {
  struct Case {
    const char* name;
    int64_t seq;
    std::string msg;
    std::string want;
  };
  // None of the password cases begins with "8=", so each shows the field replacement alone,
  // without the rebuilt BodyLength and CheckSum. The prefix is matched only at the start of a
  // field: "1554=keep" and "58=554=keep" both contain "554=" but stay as they are.
  const std::vector<Case> cases = {
      {"heartbeat", 5, kHeartbeat, "5|8=FIX.4.4^A9=49^A35=0^A49=S^A56=T^A34=5^A52=20260101-00:00:00.000^A10=123^A\n"},
      {"password in the middle", 1, "35=A\001554=secret\001141=Y\001", "1|35=A^A554=******^A141=Y^A\n"},
      {"password first", 1, "554=secret\00158=x\001", "1|554=******^A58=x^A\n"},
      {"password last without SOH", 1, "35=A\001554=secret", "1|35=A^A554=******\n"},
      {"empty password", 1, "554=\001", "1|554=******^A\n"},
      {"every password field", 1, "554=a\00158=b\001554=ccc\001", "1|554=******^A58=b^A554=******^A\n"},
      {"tag 1554 is not a password", 1, "1554=keep\001", "1|1554=keep^A\n"},
      {"554= inside a value is not a field", 1, "58=554=keep\001", "1|58=554=keep^A\n"},
      {"SOH inside a password ends it", 1, "554=ab\001cd\001", "1|554=******^Acd^A\n"},
      {"negative number", -3, "35=0\001", "-3|35=0^A\n"},
      {"empty message", 7, "", "7|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageStore::journalRecord(c.seq, c.msg), c.want);
  }
}

TEST(JournalRecord, MaskRevealsNothingOfThePassword) {
  // Passwords of different lengths and contents give the same record.
  auto record = [](std::string_view pw) {
    // A fragment without framing, so the only thing that could vary with the password is the
    // field's value.
    return MessageStore::journalRecord(1, fmt::format("35=A\001553=user\001554={}\001141=Y\001", pw));
  };
  const std::string want = fmt::format("1|35=A^A553=user^A554={}^A141=Y^A\n", kPasswordMask);
  for (std::string_view pw : {"p", "s3cr3tPW!", "a-much-longer-password-than-the-mask", "******"}) {
    SCOPED_TRACE(pw);
    EXPECT_EQ(record(pw), want);
  }
  // A whole Logon is recorded as the Logon with the mask for a password,
  // BodyLength and CheckSum included.
  const std::string msg = logon("s3cr3tPW!");
  // Masking rebuilds a framed message from its BeginString and masked body through buildMessage(),
  // the same function logon() uses, so the two must agree byte for byte. The password here has 9
  // characters and the mask 6, so the recorded BodyLength is 3 less than the one in msg.
  const std::string expected = logon(kPasswordMask);
  std::string withCarets;
  // Spells out the SOH escape independently of journalRecord(). No other escape is needed, since
  // this Logon holds no line breaks.
  for (char ch : expected) withCarets += ch == '\001' ? std::string("^A") : std::string(1, ch);
  EXPECT_EQ(MessageStore::journalRecord(1, msg), "1|" + withCarets + "\n");
}

// A MarketDataRequest as the gateway sends it, with number `seq`.
std::string marketDataRequest(int64_t seq, std::string_view symbol) {
  return buildMessage("FIX.4.4", fmt::format("35=V\00149=S\00156=T\00134={}\001"
                                             "52=20260101-00:00:00.000\001262=MD_{}\00155={}\001",
                                             seq, symbol, symbol));
}

TEST(MessageStore, StoreLookUpJournalAndReplace) {
  // The process umask is applied to the mode given to open(), so it is fixed at 022 to make the
  // 0644 check below exact. This has to come before the first store, which is what creates the
  // journal.
  const mode_t oldMask = ::umask(022);
  TempDir dir;
  MessageStore store(dir.file("S.msgs"));
  const std::string first = marketDataRequest(2, "EURUSD");
  const std::string second = marketDataRequest(2, "XAUUSD");
  const std::string logonMsg = logon("secret-one");

  store.storeMessage(1, logonMsg);
  store.storeMessage(2, first);
  store.storeMessage(5, kHeartbeat);
  store.storeMessage(2, second);  // same number: replaces in memory

  EXPECT_EQ(store.getStoredMessage(2), second);
  EXPECT_FALSE(store.getStoredMessage(3).has_value());
  // Of the four stores, the Logon (1) and the Heartbeat (5) are session-level and went to the
  // journal only, and the two messages numbered 2 share one entry.
  EXPECT_EQ(store.size(), 1u);

  const std::vector<std::string> lines = readLines(store.journalPath());
  ASSERT_EQ(lines.size(), 4u);  // the journal takes everything, both records of number 2 included
  EXPECT_EQ(lines[0] + "\n", MessageStore::journalRecord(1, logonMsg));
  EXPECT_EQ(lines[1] + "\n", MessageStore::journalRecord(2, first));
  EXPECT_EQ(lines[2] + "\n", MessageStore::journalRecord(5, kHeartbeat));
  EXPECT_EQ(lines[3] + "\n", MessageStore::journalRecord(2, second));
  const std::string journal = readFile(store.journalPath());
  // The Logon's password is "secret-one", so finding "secret" would mean that at least part of it
  // had been written.
  EXPECT_EQ(journal.find("secret"), std::string::npos);
  EXPECT_EQ(journal.find('\001'), std::string::npos);

  struct stat st;
  ASSERT_EQ(::stat(store.journalPath().c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(oldMask);

  store.reset();
  EXPECT_FALSE(store.getStoredMessage(2).has_value());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(readFile(store.journalPath()), journal);  // reset leaves the journal alone

  store.storeMessage(1, kHeartbeat);  // numbering starts over; journal goes on growing
  EXPECT_EQ(readLines(store.journalPath()).size(), 5u);
}

// Memory keeps what a ResendRequest sends again (application messages) and
// nothing else; the journal records every message.
TEST(MessageStore, KeepsOnlyApplicationMessagesInMemory) {
  TempDir dir;
  MessageStore store(dir.file("S.msgs"));
  struct Case {
    const char* msgType;
    bool kept;
  };
  // The whole type value decides, not its first character: "AN" and "50" are kept although "A" and
  // "5" are session-level.
  const std::vector<Case> cases = {
      {"A", false}, {"0", false}, {"1", false}, {"2", false}, {"3", false}, {"4", false},
      {"5", false}, {"V", true},  {"D", true},  {"AN", true}, {"j", true},  {"50", true},
  };
  int64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgType);
    // The increment happens while the message is built, so tag 34 and the number passed to
    // storeMessage() below are the same.
    const std::string msg = buildMessage(
        "FIX.4.4", fmt::format("35={}\00149=S\00156=T\00134={}\00152=20260101-00:00:00.000\001", c.msgType, ++seq));
    store.storeMessage(seq, msg);
    EXPECT_EQ(store.getStoredMessage(seq).has_value(), c.kept);
  }
  EXPECT_EQ(store.size(), 5u);
  EXPECT_EQ(readLines(store.journalPath()).size(), cases.size());
}

TEST(MessageStore, JournalAppendsToAnExistingFile) {
  TempDir dir;
  {
    // The temporary stream is destroyed at the end of this statement, so the old record is flushed
    // to the file before the store appends to it.
    std::ofstream(dir.file("S.msgs")) << "9|old record^A\n";
  }
  MessageStore store(dir.file("S.msgs"));
  store.storeMessage(1, "35=0\001");
  EXPECT_EQ(readFile(dir.file("S.msgs")), "9|old record^A\n1|35=0^A\n");
  EXPECT_FALSE(store.getStoredMessage(9).has_value());  // never read back
}

TEST(MessageStore, MissingStoreDirectoryKeepsMessagesInMemory) {
  TempDir dir;
  // Only the path is formed here. O_CREAT can create the journal file but not its parent
  // directory, so the first store fails to open it.
  const std::string storeDir = dir.file("store");
  MessageStore store(storeDir + "/S.msgs");
  testing::LogCapture logs;
  const std::string mdr = marketDataRequest(3, "XAUUSD");
  store.storeMessage(3, mdr);
  EXPECT_EQ(store.getStoredMessage(3), mdr);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(storeDir));

  // Once the directory exists the journal starts with the next store.
  std::filesystem::create_directory(storeDir);
  store.storeMessage(4, "35=0\001");
  // Message 3 is not written later: a record missed while the journal could not be opened stays in
  // memory only.
  EXPECT_EQ(readFile(store.journalPath()), "4|35=0^A\n");

  // A journal deleted from outside is recreated.
  std::filesystem::remove(store.journalPath());
  // The store still holds a descriptor to the removed file. Its link count is now 0, which makes
  // storeMessage() close it and open the path again, so the new file starts with record 5.
  store.storeMessage(5, "35=1\001");
  EXPECT_EQ(readFile(store.journalPath()), "5|35=1^A\n");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(MessageStore, ConcurrentStoresWriteWholeRecords) {
  TempDir dir;
  MessageStore store(dir.file("S.msgs"));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range of numbers, 400 to 599 for thread 2, so no store
        // replaces another's entry and all 800 remain in memory.
        int64_t seq = t * kPerThread + i;
        // The run of x's is 100 + t long, which ties a record's text to the thread that wrote it.
        store.storeMessage(seq, fmt::format("35=V\00158={}\001554=pw{}\001", std::string(100 + t, 'x'), seq));
        // Mixes look-ups, which take the lock for reading, with the other threads' stores.
        if (i % 10 == 0) {
          EXPECT_TRUE(store.getStoredMessage(seq).has_value());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.size(), static_cast<size_t>(kThreads * kPerThread));
  const std::vector<std::string> lines = readLines(store.journalPath());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& line : lines) {
    // Threads may interleave in any order, so the expected text is derived from the line's own
    // number. For example, 437 / 200 gives thread 2 and therefore 102 x's; a torn or mixed record
    // would not match.
    int64_t seq = std::stoll(line.substr(0, line.find('|')));
    int t = static_cast<int>(seq / kPerThread);
    EXPECT_EQ(line, fmt::format("{}|35=V^A58={}^A554=******^A", seq, std::string(100 + t, 'x')));
  }
}

}  // namespace
}  // namespace fix
