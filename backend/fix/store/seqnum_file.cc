#include "fix/store/seqnum_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/support/posix_support.h"

namespace fix {

namespace {

// A first line this long or longer is unreadable (the line scanner's limit).
constexpr size_t kMaxLine = 64 * 1024;

Error posixError(std::string_view what, const std::string& path, int err) {
  return Error::Format("{} {}: {}", what, path, errnoText(err));
}

// Writes all of buf at `offset`; false with errno set on failure, or with
// errno 0 when the file took fewer bytes than asked.
bool pwriteAll(int fd, std::string_view buf, off_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, buf.data(), buf.size(), offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (static_cast<size_t>(n) != buf.size()) {
    errno = 0;
    return false;
  }
  return true;
}

// The link count and size of an open file. statx is asked for exactly these
// two: a plain fstat also reads the change time, and on file systems with
// fine-grained timestamps that read makes the next write stamp the inode
// afresh, which costs more than the look itself. fstat where the kernel has
// no statx.
bool linkCountAndSize(int fd, uint64_t& nlink, uint64_t& size) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE, &sx) == 0) {
    nlink = sx.stx_nlink;
    size = sx.stx_size;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  nlink = static_cast<uint64_t>(st.st_nlink);
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The monotonic clock at the resolution of the scheduler tick: read from
// memory the kernel maps into the process, without a system call.
int64_t coarseNowNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The directory that holds `path`: everything before its last '/' ("/" for
// a file in the root, "." for a bare name).
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

SeqNumLoad parseSeqNumContent(std::string_view content) {
  SeqNumLoad r;
  r.outcome = SeqNumLoad::Outcome::kMalformed;

  std::string_view head = content.substr(0, kMaxLine);
  std::string_view line;
  if (size_t lf = head.find('\n'); lf != std::string_view::npos) {
    line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  } else {
    if (content.size() >= kMaxLine) return r;  // no line end within the limit
    line = content;
    // The last line of a file may also end in CR without a LF after it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (line.empty()) return r;

  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return r;
  if (line.find(':', colon + 1) != std::string_view::npos) return r;

  r.outcome = SeqNumLoad::Outcome::kLoaded;
  r.out = parseFIXIntSaturating(line.substr(0, colon)).value_or(0);
  r.in = parseFIXIntSaturating(line.substr(colon + 1)).value_or(0);
  return r;
}

SeqNumFile::SeqNumFile(std::string path, std::chrono::milliseconds checkPeriod)
    : path_(std::move(path)),
      tmpPath_(path_ + ".tmp"),
      dirPath_(directoryOf(path_)),
      checkPeriodNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(checkPeriod).count()) {}

SeqNumFile::~SeqNumFile() {
  MutexLock lock(&fileMu_);
  if (fd_ >= 0) ::close(fd_);
}

SeqNumLoad SeqNumFile::load() const {
  SeqNumLoad r;
  int fd = openRetrying(path_.c_str(), O_RDONLY, 0);
  if (fd < 0) return r;  // kNoFile

  // Enough to find the first line or to know it is too long.
  std::string buf(kMaxLine, '\0');
  size_t got = 0;
  bool readFailed = false;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readFailed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (std::string_view(buf.data(), got).find('\n') != std::string_view::npos) break;
  }
  ::close(fd);
  if (readFailed) {
    r.outcome = SeqNumLoad::Outcome::kMalformed;
    return r;
  }
  buf.resize(got);
  return parseSeqNumContent(buf);
}

Error SeqNumFile::save(const std::atomic<int64_t>& out, const std::atomic<int64_t>& in) {
  MutexLock lock(&fileMu_);
  // Read inside the hold: of two racing saves, the later one writes the
  // newer pair.
  char buf[48];  // two 64-bit numbers and a colon: at most 41 bytes
  auto res = fmt::format_to_n(buf, sizeof(buf), FMT_COMPILE("{}:{}"), out.load(std::memory_order_acquire),
                              in.load(std::memory_order_acquire));
  std::string_view text(buf, res.size);

  // The file as it stands, when a look is due: a kept descriptor whose file
  // was deleted or replaced from outside is dropped, so the save recreates
  // the file instead of writing into an orphan.
  uint64_t nlink = 0;
  if (fd_ >= 0 && checkDue()) {
    if (!linkCountAndSize(fd_, nlink, size_) || nlink == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    fd_ = openRetrying(path_.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd_ < 0) return posixError("open", path_, errno);
    if (!linkCountAndSize(fd_, nlink, size_)) {
      Error err = posixError("stat", path_, errno);
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    checkDue();  // this was the look
  }

  // At least as long as the content in place: one write at offset 0 covers
  // all of it. A small write within one page either happens entirely or not
  // at all, so a killed process leaves the old pair or the new one.
  if (text.size() >= size_) {
    if (pwriteAll(fd_, text, 0)) {
      size_ = text.size();
      return Error();
    }
    if (errno != 0) return posixError("write", path_, errno);
    // The file took only part of the text (the disk is full): fall back to
    // the replace below, which never leaves a mixed content behind.
  }
  return replace(text);
}

void SeqNumFile::recheckOnNextSave() {
  MutexLock lock(&fileMu_);
  checkNext_ = true;
}

bool SeqNumFile::checkDue() {
  const int64_t now = coarseNowNs();
  if (!checkNext_ && now < nextCheckNs_) return false;
  checkNext_ = false;
  nextCheckNs_ = now + checkPeriodNs_;
  return true;
}

// Shorter than the content in place: a write at offset 0 would leave a tail
// of the old text, and truncating first could leave an empty file. Write a
// complete new file next to it and rename it over the old one, then keep the
// new file's descriptor for the following saves.
//
// After a power loss a renamed file may be found empty unless its data
// reached the disk before the rename, and the rename itself may be undone
// unless the directory reached it after. So the new file is synced first (a
// failure leaves the old file in place), and the directory after the rename.
Error SeqNumFile::replace(std::string_view text) {
  int tmp = openRetrying(tmpPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (tmp < 0) return posixError("open", tmpPath_, errno);
  auto fail = [&](Error err) {
    ::close(tmp);
    ::unlink(tmpPath_.c_str());
    return err;
  };
  if (!pwriteAll(tmp, text, 0)) {
    return fail(errno != 0 ? posixError("write", tmpPath_, errno) : Error::Format("write {}: short write", tmpPath_));
  }
  if (::fdatasync(tmp) != 0) return fail(posixError("sync", tmpPath_, errno));
  if (::rename(tmpPath_.c_str(), path_.c_str()) != 0) return fail(posixError("rename", tmpPath_, errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = tmp;
  size_ = text.size();
  // The new pair is in place from here on, whatever the directory's sync
  // says; a failure only means that a power loss could bring back the old.
  return syncDirectory();
}

Error SeqNumFile::syncDirectory() const {
  const int dir = openRetrying(dirPath_.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (dir < 0) return posixError("open", dirPath_, errno);
  Error err;
  if (::fsync(dir) != 0) err = posixError("sync", dirPath_, errno);
  ::close(dir);
  return err;
}

}  // namespace fix
