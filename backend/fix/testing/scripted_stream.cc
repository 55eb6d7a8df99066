/*
 * Plays a list of chunks back to a reader and keeps what is written. One mutex covers the read
 * position, the counter and the closed flag, so a close() on another thread can wake a read that
 * waits at the end of the script. The message builders all end in buildWithSeq, which joins header
 * and fields before buildMessage makes the whole message.
 */
#include "fix/testing/scripted_stream.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "fix/codec/codec.h"

namespace fix::testing {

ScriptedStream::ScriptedStream(std::vector<std::string> chunks, bool holdAtEnd)
    : chunks_(std::move(chunks)), holdAtEnd_(holdAtEnd) {}

Result<size_t> ScriptedStream::read(std::span<char> buf) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error::New("use of closed network connection"));
    // Steps past used-up chunks and also past empty ones, which would otherwise give a read of 0
    // bytes.
    while (next_ < chunks_.size() && offset_ == chunks_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ < chunks_.size()) break;
    if (!holdAtEnd_) return Fail(Error::New("EOF"));
    // A wake-up goes back to the top of the loop: after close() it fails there, after a spurious
    // one it waits again.
    closedCv_.wait(lock);
  }
  const std::string& c = chunks_[next_];
  // A chunk of 10 bytes read with a buffer of 4 gives reads of 4, 4 and 2.
  const size_t n = std::min(buf.size(), c.size() - offset_);
  std::copy_n(c.data() + offset_, n, buf.data());
  offset_ += n;
  ++reads_;
  return n;
}

Error ScriptedStream::write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Error::New("use of closed network connection");
  written_.emplace_back(data);
  return Error();
}

void ScriptedStream::close() {
  {
    // Set under the lock, or a reader between its check of closed_ and its wait could miss the
    // notification.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  closedCv_.notify_all();
  markClosed();
}

std::vector<std::string> ScriptedStream::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

size_t ScriptedStream::reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

std::string Counterparty::buildWithSeq(std::string_view msgType, int64_t seqNum, std::string_view fields) const {
  std::string body;
  appendStandardHeader(body, msgType, sender_, target_, seqNum, formatSendingTime(std::chrono::system_clock::now()));
  body.append(fields);
  return buildMessage("FIX.4.4", body);
}

std::string Counterparty::build(std::string_view msgType, std::string_view fields) {
  // buildWithSeq leaves next_ alone, so a test can send a gap or a repeat without disturbing this
  // count.
  return buildWithSeq(msgType, next_++, fields);
}

std::string Counterparty::logonAnswer(std::string_view extraFields) {
  return build("A", fmt::format("98=0\001108=30\001{}", extraFields));
}

}  // namespace fix::testing
