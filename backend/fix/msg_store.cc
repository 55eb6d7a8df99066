#include "fix/msg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fix/codec.h"

namespace fix {

namespace {

constexpr std::string_view kPasswordPrefix = "554=";

}  // namespace

MessageStore::MessageStore(std::string journalPath) : journalPath_(std::move(journalPath)) {}

MessageStore::~MessageStore() {
  WriterMutexLock lock(&msgStoreMu);
  if (journalFd_ >= 0) ::close(journalFd_);
}

std::string MessageStore::journalRecord(int64_t seqNum, std::string_view msg) {
  std::string rec = fmt::format("{}|", seqNum);
  rec.reserve(rec.size() + msg.size() + msg.size() / 8 + 8);
  // Field by field: a field runs from the start of the message or the byte
  // after an SOH up to the next SOH (or the end).
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t soh = msg.find(kSOH, pos);
    size_t end = soh == std::string_view::npos ? msg.size() : soh;
    std::string_view field = msg.substr(pos, end - pos);
    if (field.starts_with(kPasswordPrefix)) {
      rec += kPasswordPrefix;
      rec += kPasswordMask;
    } else {
      rec += field;
    }
    if (soh == std::string_view::npos) break;
    rec += "^A";
    pos = soh + 1;
  }
  rec += '\n';
  return rec;
}

void MessageStore::storeMessage(int64_t seqNum, std::string_view msg) {
  WriterMutexLock lock(&msgStoreMu);
  msgStore.insert_or_assign(seqNum, std::string(msg));

  // The journal is best effort: every failure below is silent, and the
  // in-memory entry stays either way. A journal deleted or replaced from
  // outside is reopened (and so recreated), as is one whose last write failed.
  struct stat st;
  if (journalFd_ >= 0 && (::fstat(journalFd_, &st) != 0 || st.st_nlink == 0)) {
    ::close(journalFd_);
    journalFd_ = -1;
  }
  if (journalFd_ < 0) {
    do {
      journalFd_ = ::open(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } while (journalFd_ < 0 && errno == EINTR);
    if (journalFd_ < 0) return;
  }
  std::string rec = journalRecord(seqNum, msg);
  ssize_t n;
  do {
    n = ::write(journalFd_, rec.data(), rec.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ::close(journalFd_);
    journalFd_ = -1;
  }
}

std::optional<std::string> MessageStore::getStoredMessage(int64_t seqNum) {
  ReaderMutexLock lock(&msgStoreMu);
  auto it = msgStore.find(seqNum);
  if (it == msgStore.end()) return std::nullopt;
  return it->second;
}

void MessageStore::reset() {
  std::unordered_map<int64_t, std::string> old;
  {
    WriterMutexLock lock(&msgStoreMu);
    old.swap(msgStore);
  }
  // `old` (possibly many messages) is freed here, outside the lock.
}

size_t MessageStore::size() {
  ReaderMutexLock lock(&msgStoreMu);
  return msgStore.size();
}

}  // namespace fix
