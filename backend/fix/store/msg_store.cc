#include "fix/store/msg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/support/posix_support.h"

namespace fix {

namespace {

constexpr std::string_view kPasswordPrefix = "554=";

}  // namespace

MessageStore::MessageStore(std::string journalPath) : journalPath_(std::move(journalPath)) {}

MessageStore::~MessageStore() {
  WriterMutexLock lock(&msgStoreMu);
  if (journalFd_ >= 0) ::close(journalFd_);
}

namespace {

// The message with every Password value replaced by the mask. When a value
// was replaced in a framed message ("8=...^A9=...^A" ... "10=nnn^A"), its
// BodyLength and CheckSum are computed afresh for the masked text: the ones
// sent would give away the password's length and the sum of its bytes.
std::string maskPasswords(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  bool masked = false;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t soh = msg.find(kSOH, pos);
    size_t end = soh == std::string_view::npos ? msg.size() : soh;
    std::string_view field = msg.substr(pos, end - pos);
    if (field.starts_with(kPasswordPrefix)) {
      out += kPasswordPrefix;
      out += kPasswordMask;
      masked = true;
    } else {
      out += field;
    }
    if (soh == std::string_view::npos) break;
    out += kSOH;
    pos = soh + 1;
  }
  if (!masked) return out;

  std::string_view m = out;
  const size_t beginEnd = m.find(kSOH);
  if (!m.starts_with("8=") || beginEnd == std::string_view::npos) return out;
  const size_t lenEnd = m.find(kSOH, beginEnd + 1);
  if (lenEnd == std::string_view::npos || m.substr(beginEnd + 1, 2) != "9=") return out;
  const size_t trailer = m.rfind(
      ""
      "10=");
  if (trailer == std::string_view::npos || trailer < lenEnd || !m.ends_with(kSOH)) return out;
  return buildMessage(m.substr(2, beginEnd - 2), m.substr(lenEnd + 1, trailer - lenEnd));
}

}  // namespace

std::string MessageStore::journalRecord(int64_t seqNum, std::string_view msg) {
  const std::string masked = maskPasswords(msg);
  std::string rec = fmt::format("{}|", seqNum);
  rec.reserve(rec.size() + masked.size() + masked.size() / 8 + 8);
  // A record is one line whatever the message holds: SOH is written "^A",
  // and line breaks (which a counterparty can put into a value we echo)
  // "^J" and "^M".
  for (char c : masked) {
    switch (c) {
      case kSOH:
        rec += "^A";
        break;
      case '\n':
        rec += "^J";
        break;
      case '\r':
        rec += "^M";
        break;
      default:
        rec += c;
    }
  }
  rec += '\n';
  return rec;
}

void MessageStore::storeMessage(int64_t seqNum, std::string_view msg) {
  // Only what a ResendRequest sends again is kept; the journal takes all.
  const bool keep = !isSessionLevelMsgType(extractTag(msg, tag::MsgType));
  WriterMutexLock lock(&msgStoreMu);
  if (keep) msgStore.insert_or_assign(seqNum, std::string(msg));

  // The journal is best effort: every failure below is silent, and the
  // in-memory entry stays either way. A journal deleted or replaced from
  // outside is reopened (and so recreated), as is one whose last write failed.
  struct stat st;
  if (journalFd_ >= 0 && (::fstat(journalFd_, &st) != 0 || st.st_nlink == 0)) {
    ::close(journalFd_);
    journalFd_ = -1;
  }
  if (journalFd_ < 0) {
    journalFd_ = openRetrying(journalPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (journalFd_ < 0) return;
  }
  // A record leaves whole or not at all: an append the disk cuts short is
  // cut back off the file, or the next record would be glued to its head.
  if (::fstat(journalFd_, &st) != 0) return;
  const off_t before = st.st_size;
  const std::string rec = journalRecord(seqNum, msg);
  size_t done = 0;
  while (done < rec.size()) {
    ssize_t n = ::write(journalFd_, rec.data() + done, rec.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (done > 0 && ::ftruncate(journalFd_, before) != 0) {
        // Nothing more can be done for the file; the store entry stands.
      }
      ::close(journalFd_);
      journalFd_ = -1;
      return;
    }
    done += static_cast<size_t>(n);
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
