// Byte streams with per-operation deadlines.
//
// A Stream is the session's connection: plain TCP, TLS over TCP, or either of
// them through a proxy tunnel. Its contract, which the session tasks rely on:
//
//  * Deadlines are absolute instants on the steady clock. A deadline stays in
//    place until it is changed; kNoDeadline clears it. A read or write that
//    has not completed when its deadline passes fails with an Error whose
//    isTimeout() is true ("i/o timeout"); a deadline already in the past fails
//    the next operation at once.
//  * read() returns at least one byte, or an error: "EOF" when the peer closed
//    the stream, a time-out, or the failure reported by the system.
//  * write() puts the whole of `data` on the stream or fails; concurrent
//    writes from several threads are serialised, so the bytes of two writes
//    never interleave.
//  * One thread may read while others write.
//  * close() may be called from any thread, any number of times; a read or
//    write pending in another thread fails at once, and every later operation
//    fails with "use of closed network connection". The descriptor itself is
//    released only when the last owner drops the stream, so a close racing a
//    read can never touch a reused descriptor.
//  * closedToken() is requested by the first close(), so a task can wait for
//    "this stream is finished" alongside other events.
//  * hasUnreadInput() tells, without blocking and from any thread, whether
//    the peer has sent something that no read has taken yet (bytes, or the
//    end of the stream), so a task can tell a silent peer from a reader that
//    is busy elsewhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "fix/error.h"

namespace fix {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// now + d, the usual way a caller turns a time-out into a deadline.
inline Deadline deadlineIn(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

class Stream {
 public:
  virtual ~Stream() = default;

  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  virtual Result<size_t> read(std::span<char> buf) = 0;
  virtual Error write(std::string_view data) = 0;
  virtual void close() = 0;
  // True when a read would return at once because the peer has sent
  // something not read yet; false when nothing waits, once the stream is
  // closed, and for streams that cannot tell.
  virtual bool hasUnreadInput() { return false; }

  // Stop is requested on it when the stream is closed.
  std::stop_token closedToken() const { return closedSource_.get_token(); }

 protected:
  // Every close() calls this (std::stop_source is safe to use from any thread).
  void markClosed() { closedSource_.request_stop(); }

 private:
  std::stop_source closedSource_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace fix
