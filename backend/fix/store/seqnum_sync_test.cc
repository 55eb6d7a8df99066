// What a sequence-number save asks of stable storage. A file put in place by
// rename can be found empty after a power loss unless its data reached the
// disk before the rename, and the rename itself is durable only once the
// directory is synced; an empty file would load as a fresh session. The
// in-place write, the save of every message, asks for nothing.
//
// The calls that decide this (fsync, fdatasync, rename) are recorded by
// defining them in this program: its own definitions take the place of the C
// library's for the code linked into it, and each hands the call on to the
// kernel unchanged, so the files are real.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fix/store/seqnum_file.h"
#include "fix/testing/files.h"

namespace {

// The calls seen while a test records, "sync <path>" or "rename <from> <to>".
std::mutex recordMu;
bool recording = false;             // guarded by recordMu
std::vector<std::string> recorded;  // guarded by recordMu

std::string pathOf(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n < 0 ? fmt::format("fd {}", fd) : std::string(buf, static_cast<size_t>(n));
}

void record(std::string event) {
  std::lock_guard<std::mutex> lock(recordMu);
  if (recording) recorded.push_back(std::move(event));
}

}  // namespace

extern "C" int fsync(int fd) {
  record("sync " + pathOf(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  record("sync " + pathOf(fd));
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  record(fmt::format("rename {} {}", from, to));
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace fix {
namespace {

class Recording {
 public:
  Recording() {
    std::lock_guard<std::mutex> lock(recordMu);
    recorded.clear();
    recording = true;
  }
  ~Recording() {
    std::lock_guard<std::mutex> lock(recordMu);
    recording = false;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(recordMu);
    return std::exchange(recorded, {});
  }
};

TEST(SeqNumFileSync, ReplaceSyncsTheNewFileBeforeItsRenameAndTheDirectoryAfter) {
  testing::TempDir dir;
  const std::string path = dir.file("S.seqnums");
  SeqNumFile f(path);
  std::atomic<int64_t> out{0}, in{0};
  Recording rec;

  // Saves at least as long as the content in place: one write each, nothing
  // asked of the disk.
  for (int64_t n : {1, 9, 10, 99, 100}) {
    out = n;
    in = n;
    ASSERT_TRUE(f.save(out, in).ok());
  }
  EXPECT_EQ(rec.take(), std::vector<std::string>{});

  // A shorter pair (a reset, a lowered number) replaces the file.
  out = 0;
  in = 0;
  ASSERT_TRUE(f.save(out, in).ok());
  EXPECT_EQ(testing::readFile(path), "0:0");
  // The descriptors name the files by their resolved paths.
  const std::string tmp = path + ".tmp";
  const std::string resolvedDir = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"sync " + resolvedDir + "/S.seqnums.tmp",
                                                  fmt::format("rename {} {}", tmp, path), "sync " + resolvedDir}));

  // The new file is the one written in place afterwards, again without a sync.
  out = 5;
  in = 6;
  ASSERT_TRUE(f.save(out, in).ok());
  EXPECT_EQ(testing::readFile(path), "5:6");
  EXPECT_EQ(rec.take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace fix
