/*
 * Keeps sent messages by MsgSeqNum in a map and mirrors them in an append-only text file, one
 * message or "reset" per line, so that a restart can rebuild the map. attachFile() replays the
 * file, keep() and reset() change the map and add a line through append(), and range() reads the
 * map alone. path_ is the shared switch: a file error clears it, and from then on append() returns
 * at once while the map goes on working.
 */
#include "kept_messages.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "fix/codec/codec.h"
#include "fix/codec/tags.h"
#include "fix/logger.h"
#include "fix/support/posix_support.h"

namespace lpsim {
namespace {

constexpr std::string_view kResetLine = "reset";
// A line longer than this is no message of ours; it is skipped unread.
constexpr size_t kMaxLine = 64 * 1024;

// The MsgSeqNum of `line` when it is one whole valid message.
std::optional<int64_t> messageNumber(std::string_view line) {
  if (!line.starts_with("8=FIX") || !fix::validateMessage(line).ok()) return std::nullopt;
  const std::optional<int64_t> seq = fix::parseFIXInt(fix::extractTag(line, fix::tag::MsgSeqNum));
  if (!seq || *seq < 1) return std::nullopt;
  return seq;
}

}  // namespace

KeptMessages::~KeptMessages() { closeFile(); }

// The path is set first because load() reads it, and clears it when the file cannot be used.
void KeptMessages::attachFile(std::string path) {
  path_ = std::move(path);
  load();
}

void KeptMessages::load() {
  const int fd = fix::openRetrying(path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    // A file that does not exist yet is no error: path_ stays set and the first append() creates
    // it.
    if (errno != ENOENT) {
      fix::logf("[SIM] Cannot read {}: {}; kept messages stay in memory only", path_, fix::errnoText(errno));
      path_.clear();
    }
    return;
  }
  std::string line;
  bool skipping = false;  // inside a line longer than kMaxLine
  int64_t offset = 0;     // of the next byte read
  int64_t lineEnd = 0;    // just after the last "\n" read
  int64_t skipped = 0;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fix::logf("[SIM] Cannot read {}: {}; kept messages stay in memory only", path_, fix::errnoText(errno));
      path_.clear();
      break;
    }
    if (n == 0) break;
    for (std::string_view rest(buf.data(), static_cast<size_t>(n)); !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (!skipping) {
        // line carries a partial line from one read to the next; once it would pass kMaxLine, the
        // rest is dropped up to its newline, which bounds the memory used.
        if (line.size() + piece.size() > kMaxLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) {
        offset += static_cast<int64_t>(rest.size());
        break;
      }
      offset += static_cast<int64_t>(nl + 1);
      lineEnd = offset;
      rest.remove_prefix(nl + 1);
      if (skipping) {
        ++skipped;
      } else if (line == kResetLine) {
        // keptInAll_ is not lowered here, nor when a later line replaces the same number, so it
        // can exceed the size of the map.
        messages_.clear();
      } else if (const std::optional<int64_t> seq = messageNumber(line); seq && keptInAll_ < int64_t{kMaxLoaded}) {
        messages_.insert_or_assign(*seq, line);
        ++keptInAll_;
      } else {
        ++skipped;
      }
      skipping = false;
      line.clear();
    }
  }
  ::close(fd);
  // After a read error the offsets cover just a part of the file, so it must not be truncated by
  // them; the messages read so far stay in memory.
  if (path_.empty()) return;
  if (skipped > 0) fix::logf("[SIM] {}: {} line(s) skipped", path_, skipped);
  // For "reset\nabc", offset is 9 and lineEnd 6, so the last 3 bytes go.
  if (offset > lineEnd) {
    // The last append was cut short: what follows must start on a line of
    // its own.
    fix::logf("[SIM] {}: unfinished last line of {} bytes cut off", path_, offset - lineEnd);
    if (::truncate(path_.c_str(), lineEnd) != 0) {
      fix::logf("[SIM] Cannot truncate {}: {}; kept messages stay in memory only", path_, fix::errnoText(errno));
      path_.clear();
      return;
    }
  }
  fileSize_ = lineEnd;
  if (keptInAll_ > 0) {
    fix::logf("[SIM] {}: {} message(s) loaded, {} of them resendable", path_, keptInAll_, messages_.size());
  }
}

void KeptMessages::keep(int64_t seqNum, std::string msg) {
  // A message with a newline in it would be read back as two lines, so it is kept in memory only.
  if (msg.find('\n') == std::string::npos) {
    std::string line = msg;
    line.push_back('\n');
    append(line);
  }
  messages_.insert_or_assign(seqNum, std::move(msg));
  ++keptInAll_;
}

void KeptMessages::reset() {
  // With nothing kept there is nothing to undo on replay, so repeated resets do not grow the file.
  if (messages_.empty()) return;
  messages_.clear();
  std::string line(kResetLine);
  line.push_back('\n');
  append(line);
}

// Both ends are included; an upper end below the lower one gives an empty range, since the two
// bounds could otherwise come out in the wrong order.
std::ranges::subrange<KeptMessages::Map::const_iterator> KeptMessages::range(int64_t from, int64_t to) const {
  if (to < from) return {messages_.end(), messages_.end()};
  return {messages_.lower_bound(from), messages_.upper_bound(to)};
}

void KeptMessages::append(std::string_view line) {
  if (path_.empty()) return;
  if (fd_ < 0) {
    fd_ = fix::openRetrying(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      fix::logf("[SIM] Cannot open {}: {}; kept messages stay in memory only", path_, fix::errnoText(errno));
      path_.clear();
      return;
    }
  }
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      // A line is in the file whole or not at all.
      if (done > 0) (void)::ftruncate(fd_, fileSize_);
      fix::logf("[SIM] Cannot write {}: {}; kept messages stay in memory only", path_, fix::errnoText(err));
      closeFile();
      path_.clear();
      return;
    }
    done += static_cast<size_t>(n);
  }
  // Counted after the whole line is written, so fileSize_ stays the length to cut back to if the
  // next write fails halfway.
  fileSize_ += static_cast<int64_t>(line.size());
}

void KeptMessages::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace lpsim
