// The sequence-number file: parse rules, saves (both write paths), the
// gateway's load / save / reset / allocation operations, and crash safety
// against a saver killed at random moments.
#include "fix/store/seqnum_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/session/engine.h"
#include "fix/testing/files.h"
#include "fix/testing/log_capture.h"

namespace fix {
namespace {

using testing::readFile;
using testing::TempDir;

using Outcome = SeqNumLoad::Outcome;
// Together the two limits make the longest texts the tests save: 19 digits, a colon and 20
// characters with the minus sign, 40 bytes in all.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Truncates the file in place, so an existing file keeps its inode and its link count. The stream
// closes on return, so the content can be read back right after the call.
void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// ---- Parse rules -----------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string content;
  Outcome outcome;
  // Both numbers are compared only when the outcome is kLoaded; the zeros in the malformed rows
  // are fillers.
  int64_t out;
  int64_t in;
};

TEST(ParseSeqNumContent, Table) {
  // Sized for the edge of the line limit: "1:" plus 65533 digits is 65535 bytes, one below 64 KiB,
  // and a LF after it sits at index 65535, still inside the part that is searched. One digit more
  // moves the LF to index 65536, out of the search, and the content is malformed.
  const std::string longNumber(65533, '2');
  const std::vector<ParseCase> cases = {
      {"plain", "12:7", Outcome::kLoaded, 12, 7},
      {"crlf", "12:7\r\n", Outcome::kLoaded, 12, 7},
      {"lf", "12:7\n", Outcome::kLoaded, 12, 7},
      {"cr at end of file", "12:7\r", Outcome::kLoaded, 12, 7},
      {"further lines ignored", "12:7\r\n1:2:3\nx", Outcome::kLoaded, 12, 7},
      {"only one cr dropped", "12:7\r\r\n", Outcome::kLoaded, 12, 0},
      {"signs", "+12:-7", Outcome::kLoaded, 12, -7},
      {"zeros", "0:0", Outcome::kLoaded, 0, 0},
      {"leading zeros", "007:0010", Outcome::kLoaded, 7, 10},
      {"two empty parts", ":", Outcome::kLoaded, 0, 0},
      {"letters become 0", "abc:7", Outcome::kLoaded, 0, 7},
      {"leading blank becomes 0", " 12:7", Outcome::kLoaded, 0, 7},
      {"trailing blank becomes 0", "12:7 ", Outcome::kLoaded, 12, 0},
      {"hex becomes 0", "0x10:7", Outcome::kLoaded, 0, 7},
      {"lone sign becomes 0", "+:-", Outcome::kLoaded, 0, 0},
      {"overflow saturates", "99999999999999999999:-99999999999999999999", Outcome::kLoaded, kMax, kMin},
      {"limits exact", "9223372036854775807:-9223372036854775808", Outcome::kLoaded, kMax, kMin},
      {"single number", "12", Outcome::kMalformed, 0, 0},
      {"three parts", "1:2:3", Outcome::kMalformed, 0, 0},
      {"empty", "", Outcome::kMalformed, 0, 0},
      {"empty first line", "\n12:7", Outcome::kMalformed, 0, 0},
      {"crlf only", "\r\n", Outcome::kMalformed, 0, 0},
      {"line of 64 KiB", std::string(65536, '1'), Outcome::kMalformed, 0, 0},
      {"line of 64 KiB before lf", "1:" + std::string(65534, '2') + "\n", Outcome::kMalformed, 0, 0},
      {"line just under 64 KiB", "1:" + longNumber, Outcome::kLoaded, 1, kMax},
      {"line just under 64 KiB with lf", "1:" + longNumber + "\nmore", Outcome::kLoaded, 1, kMax},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    SeqNumLoad r = parseSeqNumContent(c.content);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == Outcome::kLoaded) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.in, c.in);
    }
  }
}

TEST(SeqNumFile, LoadReadsTheFile) {
  TempDir dir;
  SeqNumFile f(dir.file("S.seqnums"));
  EXPECT_EQ(f.load().outcome, Outcome::kNoFile);

  writeFile(f.path(), "12:7\r\nsecond line\n");
  SeqNumLoad r = f.load();
  EXPECT_EQ(r.outcome, Outcome::kLoaded);
  EXPECT_EQ(r.out, 12);
  EXPECT_EQ(r.in, 7);

  // A long file whose first line is short: only the first line matters.
  writeFile(f.path(), "3:4\n" + std::string(200000, 'x'));
  r = f.load();
  EXPECT_EQ(r.outcome, Outcome::kLoaded);
  EXPECT_EQ(r.out, 3);

  // With no LF to stop at, load() reads until its 64 KiB buffer is full, and the parser rejects
  // content of that length without a line end.
  writeFile(f.path(), std::string(200000, '5'));
  EXPECT_EQ(f.load().outcome, Outcome::kMalformed);

  // A directory in place of the file cannot be read: malformed, not fresh.
  std::filesystem::remove(f.path());
  std::filesystem::create_directory(f.path());
  // Opening a directory read-only succeeds and the read after it fails, so this goes through the
  // readFailed branch of load() and not through the failed open that gives kNoFile.
  EXPECT_EQ(f.load().outcome, Outcome::kMalformed);
}

// ---- Saves -----------------------------------------------------------------

TEST(SeqNumFile, SaveWritesExactlyThePair) {
  // Fixes the mask so that the mode check below does not depend on the environment: 0644 passes
  // through 022 unchanged, while a mask of 077 would give 0600.
  const mode_t oldMask = ::umask(022);
  TempDir dir;
  SeqNumFile f(dir.file("S.seqnums"));
  std::atomic<int64_t> out{0}, in{0};
  // Growing, equal-length, shrinking (rename path), negative and extreme pairs.
  const std::vector<std::pair<int64_t, int64_t>> pairs = {
      {1, 0},   {1, 1},       {9, 9},       {10, 9}, {10, 10},   {123456, 654321}, {0, 0}, {5, 3},
      {-1, -2}, {kMax, kMin}, {kMin, kMax}, {7, 7},  {100, 100}, {99, 99},         {1, 2},
  };
  // The order of the pairs picks the write path. {0, 0} after the 13 bytes of "123456:654321", {7,
  // 7} after a 40-byte pair, {99, 99} after {100, 100} and {1, 2} after {99, 99} are shorter than
  // what is in place and go through replace(); the others are written at offset 0.
  for (auto [o, i] : pairs) {
    out = o;
    in = i;
    ASSERT_TRUE(f.save(out, in).ok());
    std::string want = fmt::format("{}:{}", o, i);
    // Compares the whole file, so a tail of the previous text would show: "0:0" written straight
    // over "123456:654321" would read "0:0456:654321".
    EXPECT_EQ(readFile(f.path()), want);
    SeqNumLoad r = f.load();
    EXPECT_EQ(r.outcome, Outcome::kLoaded);
    EXPECT_EQ(r.out, o);
    EXPECT_EQ(r.in, i);
  }
  struct stat st;
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  // The last pair shrank the text from 5 bytes to 3, so the file looked at here began as the
  // temporary one; its mode comes from the open in replace().
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(f.path() + ".tmp"));
  ::umask(oldMask);
}

TEST(SeqNumFile, OverwritesLongerContentLeftByAnotherProcess) {
  TempDir dir;
  const std::string path = dir.file("S.seqnums");
  writeFile(path, "123456:654321\nleft over\n");
  SeqNumFile f(path);
  std::atomic<int64_t> out{2}, in{3};
  // The first save opens the existing file and learns its size, 24 bytes. The 3 bytes of "2:3" are
  // fewer, so the file is replaced and the second line goes too.
  ASSERT_TRUE(f.save(out, in).ok());
  EXPECT_EQ(readFile(path), "2:3");
  // The kept descriptor is the new file, and writes into it keep working.
  out = 20;
  // Four bytes over three, so this is a plain write through the kept descriptor. Had the save kept
  // the old file's descriptor after the rename, the text would land in the unlinked file and the
  // path would still read "2:3".
  ASSERT_TRUE(f.save(out, in).ok());
  EXPECT_EQ(readFile(path), "20:3");
}

TEST(SeqNumFile, MissingDirectoryFailsSilentlyAndRecovers) {
  TempDir dir;
  const std::string store = dir.file("store");
  SeqNumFile f(store + "/S.seqnums");
  std::atomic<int64_t> out{4}, in{5};
  {
    testing::LogCapture logs;
    // O_CREAT creates the file but not its directory, so the open fails. fd_ stays -1, which makes
    // the next save open the path again whether or not a look is due.
    EXPECT_FALSE(f.save(out, in).ok());
    EXPECT_TRUE(logs.lines().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(store));

  std::filesystem::create_directory(store);
  ASSERT_TRUE(f.save(out, in).ok());
  EXPECT_EQ(readFile(f.path()), "4:5");
}

// A file deleted or replaced from outside is written again by the first save
// that looks at it: every save with a zero period; with a long one only the
// first save after recheckOnNextSave() (the Logon's), the saves before it
// landing in the deleted file.
TEST(SeqNumFile, FileDeletedOrReplacedFromOutsideIsRecreated) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    bool recheck;
  };
  // With a period of zero the next look is due at the very time of the last one, so each save
  // looks. With an hour only the initial checkNext_ or a recheck triggers a look within the test.
  for (const Case& c : {Case{"every save looks", std::chrono::milliseconds(0), false},
                        Case{"looks at the Logon", std::chrono::hours(1), true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeqNumFile f(dir.file("S.seqnums"), c.period);
    std::atomic<int64_t> out{1}, in{1};
    ASSERT_TRUE(f.save(out, in).ok());

    // The descriptor kept by f holds the inode alive after the removal, so the next write succeeds
    // either way; only the link count of 0 tells that the path is gone.
    std::filesystem::remove(f.path());
    out = 2;
    ASSERT_TRUE(f.save(out, in).ok());
    if (c.recheck) {
      EXPECT_FALSE(std::filesystem::exists(f.path())) << "looked before the recheck";
      f.recheckOnNextSave();
      ASSERT_TRUE(f.save(out, in).ok());
    }
    EXPECT_EQ(readFile(f.path()), "2:1");

    writeFile(f.path() + ".other", "77:77");
    // The rename takes away the last link of the file that f has open, so a replaced file is
    // noticed by the same count of 0 as a deleted one. The reopened file then holds the 5 bytes
    // "77:77", and the shorter "3:1" goes through replace().
    std::filesystem::rename(f.path() + ".other", f.path());
    out = 3;
    ASSERT_TRUE(f.save(out, in).ok());
    if (c.recheck) {
      EXPECT_EQ(readFile(f.path()), "77:77") << "looked before the recheck";
      f.recheckOnNextSave();
      ASSERT_TRUE(f.save(out, in).ok());
    }
    EXPECT_EQ(readFile(f.path()), "3:1");
    // The kept descriptor is the new file's again.
    out = 4;
    ASSERT_TRUE(f.save(out, in).ok());
    EXPECT_EQ(readFile(f.path()), "4:1");
  }
}

// With a short period, some save within a bounded time recreates a deleted
// file without any recheck.
TEST(SeqNumFile, DeletedFileIsRecreatedOnceThePeriodIsOver) {
  TempDir dir;
  SeqNumFile f(dir.file("S.seqnums"), std::chrono::milliseconds(50));
  std::atomic<int64_t> out{1}, in{1};
  ASSERT_TRUE(f.save(out, in).ok());
  std::filesystem::remove(f.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The first save above took its look, so saves land in the deleted file until about 50 ms have
  // passed. The deadline only keeps a failing run from looping forever.
  while (!std::filesystem::exists(f.path()) && std::chrono::steady_clock::now() < deadline) {
    out.fetch_add(1);
    ASSERT_TRUE(f.save(out, in).ok());
  }
  ASSERT_TRUE(std::filesystem::exists(f.path()));
  // The loop checks for the file after each save, so it ends right after the save that recreated
  // it, and the file must hold the current number.
  EXPECT_EQ(readFile(f.path()), fmt::format("{}:1", out.load()));
}

TEST(SeqNumFile, ConcurrentSavesEndWithTheNewestPair) {
  TempDir dir;
  SeqNumFile f(dir.file("S.seqnums"));
  std::atomic<int64_t> out{0}, in{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Threads 0 and 2 raise out, 1 and 3 raise in, 300 times each, which gives 600 for both.
        // Each thread raises its number before it saves, so whichever save takes the lock last
        // sees all the increments. Were the numbers read before the lock, a delayed save could put
        // an older pair on top.
        if (t % 2 == 0) {
          out.fetch_add(1);
        } else {
          in.fetch_add(1);
        }
        f.save(out, in).IgnoreError();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(readFile(f.path()), "600:600");
}

// ---- Crash safety ------------------------------------------------------------

// The pair the killed saver writes at step k: the text grows by a digit every
// 10 steps and drops back to "0:1" every 100 steps, so both write paths are
// hit (a replace costs about a hundred times a write, so kills land on either
// path about equally often). in = 2*out+1 makes a torn mix of two pairs
// recognisable even where lengths agree.
constexpr int64_t kCrashCycle = 100;
// Within a cycle the numbers only rise, so the text shrinks only at a multiple of 100. Step 42
// gives 10^4 + 42, so "10042:20085"; step 99 gives "1000000099:2000000199", 21 bytes; step 100 is
// back at "0:1".
std::pair<int64_t, int64_t> crashPair(int64_t k) {
  int64_t c = k % kCrashCycle;
  int64_t out = 0;
  if (c != 0) {
    out = 1;
    for (int64_t p = 0; p < c / 10; ++p) out *= 10;
    out += c;
  }
  return {out, 2 * out + 1};
}

// Lives in memory shared between the test and the forked saver, so the last step stored outlasts
// the killed process.
struct SharedStep {
  std::atomic<int64_t> step;  // the step whose save is under way (or done)
};

// Runs in the forked child until it is killed. It leaves only by _exit, which skips the exit
// handlers and stream buffers copied from the test process; the codes 3 and 4 tell a failed save
// from a failed ready signal.
[[noreturn]] void crashChild(const std::string& path, SharedStep* shared, int readyFd) {
  SeqNumFile f(path);
  std::atomic<int64_t> out{0}, in{0};
  for (int64_t k = 0;; ++k) {
    auto [o, i] = crashPair(k);
    out = o;
    in = i;
    // Stored before the save starts, so at any kill the file holds the pair of step k or of k - 1.
    // Stored afterwards, the file could already be one step ahead of the number the parent reads.
    shared->step.store(k, std::memory_order_seq_cst);
    if (!f.save(out, in).ok()) ::_exit(3);
    // The ready byte goes out only after the first save, so the parent does not kill a saver while
    // the file still holds the pair of the previous iteration.
    if (k == 0) {
      char c = 'r';
      if (::write(readyFd, &c, 1) != 1) ::_exit(4);
      ::close(readyFd);
    }
  }
}

// The seed of the kill moments: FIX_TEST_SEED from the environment, to
// repeat a run's moments, otherwise a fresh one. Not a number: nullopt.
std::optional<uint64_t> crashSeed() {
  const char* text = std::getenv("FIX_TEST_SEED");
  // random_device yields 32 bits a call, so two calls fill the 64-bit seed.
  if (text == nullptr || *text == '\0') return (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  uint64_t seed = 0;
  const char* end = text + std::strlen(text);
  const auto [ptr, ec] = std::from_chars(text, end, seed);
  // The whole text must be consumed: "12x" parses as 12 but stops before the x and is refused, as
  // are a sign and a value beyond 64 bits.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return seed;
}

TEST(SeqNumFileCrash, KilledSaverLeavesTheLastOrPreviousPair) {
  const std::optional<uint64_t> seed = crashSeed();
  ASSERT_TRUE(seed.has_value()) << "FIX_TEST_SEED is not a number: " << std::getenv("FIX_TEST_SEED");
  std::cout << "kill moments from seed " << *seed << " (FIX_TEST_SEED=" << *seed << " repeats them)" << std::endl;
  RecordProperty("seed", std::to_string(*seed));
  SCOPED_TRACE(fmt::format("kill moments from seed {} (FIX_TEST_SEED={} repeats them)", *seed, *seed));
  std::mt19937_64 rng(*seed);

  TempDir dir;
  const std::string path = dir.file("S.seqnums");
  // Must be mapped shared and before the fork; in a private mapping the child's stores would go to
  // its own copy and the parent would keep reading -1.
  void* mem = ::mmap(nullptr, sizeof(SharedStep), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) SharedStep{};

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int iterations = 0;
  int renamePathKills = 0;  // kills that landed on a step that shrinks the text
  for (; iterations < 200 && std::chrono::steady_clock::now() < deadline; ++iterations) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // Clears the step of the previous iteration, so that a saver that stored none is caught by the
    // check for k >= 0 below.
    shared->step.store(-1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      crashChild(path, shared, pipefd[1]);
    }
    ::close(pipefd[1]);
    // The saver's first save, within a bound: a saver that hangs fails the
    // test in seconds.
    pollfd ready{pipefd[0], POLLIN, 0};
    char c = 0;
    // A saver that exits early also wakes the poll, but the read then returns 0 and not 1. That
    // end of file can arrive only because the parent has closed its own write end.
    const bool started = ::poll(&ready, 1, 5000) == 1 && ::read(pipefd[0], &c, 1) == 1;
    ::close(pipefd[0]);
    if (!started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "iteration " << iterations << ": the saver did not finish its first save";
    }
    // Between 0 and 2999 microseconds after the first save, drawn from the seeded generator.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // kill returns before the process is necessarily gone. Once it is reaped, neither the step nor
    // the file can change any more.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A saver that gave up through _exit fails here with the raw wait status, in which exit code 3
    // shows as 768.
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself, status " << status;

    const int64_t k = shared->step.load();
    ASSERT_GE(k, 0);
    if (k % kCrashCycle == 0) ++renamePathKills;
    // A kill inside replace() may leave the temporary file behind. That does no harm to the next
    // saver, whose replace() opens it with O_TRUNC.
    const std::string content = readFile(path);
    auto [o1, i1] = crashPair(k);
    // Step 0 has no predecessor in this run, and the ready byte showed its save as done, so only
    // "0:1" is accepted. At step 100 the file may hold "0:1" or the 21 bytes of step 99, but not
    // "0:10000099:2000000199", the mix an overwrite in place would leave.
    auto [o0, i0] = crashPair(k == 0 ? 0 : k - 1);
    const std::string last = fmt::format("{}:{}", o1, i1);
    const std::string before = fmt::format("{}:{}", o0, i0);
    ASSERT_TRUE(content == last || content == before)
        << "iteration " << iterations << ", step " << k << ": file holds \"" << content << "\", expected \"" << last
        << "\" or \"" << before << "\"";
    SeqNumLoad r = SeqNumFile(path).load();
    ASSERT_EQ(r.outcome, Outcome::kLoaded);
    EXPECT_EQ(r.in, 2 * r.out + 1);
  }
  ::munmap(mem, sizeof(SharedStep));
  // Guards against a run so slow that the six seconds pass with too few kills to mean anything.
  EXPECT_GE(iterations, 20);
  RecordProperty("iterations", iterations);
  RecordProperty("rename_path_kills", renamePathKills);
}

// ---- Gateway operations ------------------------------------------------------

SessionConfig testSession(std::string id) {
  SessionConfig c;
  c.ID = std::move(id);
  c.Name = "Test";
  return c;
}

TEST(GatewaySequenceNumbers, LoadLogsAndRestores) {
  TempDir dir;
  writeFile(dir.file("A.seqnums"), "12:7");
  writeFile(dir.file("B.seqnums"), "12");
  writeFile(dir.file("C.seqnums"), "x:7\n");
  GatewayEngine gw(dir.path(), {testSession("A"), testSession("B"), testSession("C"), testSession("D")}, {});

  testing::LogCapture logs;
  for (const char* id : {"A", "B", "C", "D"}) gw.loadSequenceNumbers(*gw.findSession(id));
  // The exact list also proves that B, whose file has no colon, is logged neither as loaded nor as
  // fresh. C counts as loaded although its first part is no number and reads as 0.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[FIX] Loaded sequence numbers for A: Out=12, In=7",
                              "[FIX] Loaded sequence numbers for C: Out=0, In=7",
                              "[FIX] No stored sequence numbers for D, starting fresh",
                          }));
  auto a = gw.findSession("A");
  EXPECT_EQ(a->OutSeqNum.load(), 12);
  EXPECT_EQ(a->InSeqNum.load(), 7);
  auto b = gw.findSession("B");
  EXPECT_EQ(b->OutSeqNum.load(), 0);
  EXPECT_EQ(b->InSeqNum.load(), 0);
}

TEST(GatewaySequenceNumbers, MalformedFileKeepsTheNumbersHeld) {
  TempDir dir;
  writeFile(dir.file("A.seqnums"), "1:2:3");
  GatewayEngine gw(dir.path(), {testSession("A")}, {});
  auto a = gw.findSession("A");
  // Values other than 0, so that a load that cleared the numbers would be told apart from one that
  // left them alone.
  a->OutSeqNum = 5;
  a->InSeqNum = 6;
  testing::LogCapture logs;
  gw.loadSequenceNumbers(*a);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(a->OutSeqNum.load(), 5);
  EXPECT_EQ(a->InSeqNum.load(), 6);
}

TEST(GatewaySequenceNumbers, AllocationSavesAndResetStartsOver) {
  TempDir dir;
  writeFile(dir.file("A.seqnums"), "41:9");
  GatewayEngine gw(dir.path(), {testSession("A")}, {});
  auto a = gw.findSession("A");
  gw.loadSequenceNumbers(*a);

  {
    WriterMutexLock lock(&gw.mu);
    // The file holds the last number used, 41, so the next one handed out is 42.
    EXPECT_EQ(gw.getNextOutSeqNum(*a), 42);
    EXPECT_EQ(gw.getNextOutSeqNum(*a), 43);
  }
  // No save was asked for here: allocating a number already wrote it to the file. The change to
  // InSeqNum below is different and reaches the file through saveSequenceNumbers.
  EXPECT_EQ(readFile(dir.file("A.seqnums")), "43:9");
  a->InSeqNum = 10;
  ASSERT_TRUE(gw.saveSequenceNumbers(*a).ok());
  EXPECT_EQ(readFile(dir.file("A.seqnums")), "43:10");

  // An octal escape takes at most three digits, so "\00135=0" is the field separator 0x01 followed
  // by "35=0".
  gw.storeMessage(*a, 42, "8=FIX.4.4\00135=0\00110=000\001");
  const std::string journalBefore = readFile(dir.file("A.msgs"));
  ASSERT_FALSE(journalBefore.empty());

  testing::LogCapture logs;
  gw.resetSequenceNumbers(*a);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[FIX] Reset sequence numbers for A"});
  EXPECT_EQ(a->OutSeqNum.load(), 0);
  EXPECT_EQ(a->InSeqNum.load(), 0);
  EXPECT_EQ(readFile(dir.file("A.seqnums")), "0:0");
  // The reset makes message 42 unavailable to lookups, while the journal file on disk keeps its
  // bytes, as the next check shows.
  EXPECT_FALSE(gw.getStoredMessage(*a, 42).has_value());
  EXPECT_EQ(readFile(dir.file("A.msgs")), journalBefore);

  WriterMutexLock lock(&gw.mu);
  EXPECT_EQ(gw.getNextOutSeqNum(*a), 1);
}

TEST(GatewaySequenceNumbers, SaveIntoMissingStoreDirectoryDisturbsNothing) {
  TempDir dir;
  GatewayEngine gw(dir.file("missing"), {testSession("A")}, {});
  auto a = gw.findSession("A");
  testing::LogCapture logs;
  {
    WriterMutexLock lock(&gw.mu);
    // Numbers are handed out in sequence even though they cannot be stored; the failure shows only
    // in the result of the explicit save below.
    EXPECT_EQ(gw.getNextOutSeqNum(*a), 1);
    EXPECT_EQ(gw.getNextOutSeqNum(*a), 2);
  }
  EXPECT_FALSE(gw.saveSequenceNumbers(*a).ok());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

}  // namespace
}  // namespace fix
