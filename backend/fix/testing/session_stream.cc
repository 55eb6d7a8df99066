/*
 * Puts a session on a local socket pair for a test to drive. attachStream sets up attempt and
 * session under the engine's locks, readAll gathers what arrives at the other end, and
 * runReaderTask runs the read loop on a thread and waits for it with a limit.
 */
#include "fix/testing/session_stream.h"

#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace fix::testing {

StreamPair makeStreamPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    std::abort();
  }
  return StreamPair{TcpStream::adopt(fds[0]), TcpStream::adopt(fds[1])};
}

ConnectionPtr attachStream(GatewayEngine& gw, const std::shared_ptr<LPSession>& session, StreamPtr stream,
                           std::string_view status) {
  ConnectionPtr attempt;
  {
    // Stream and status change under one writer lock, so no other holder of gw.mu sees the session
    // half attached.
    WriterMutexLock lock(&gw.mu);
    attempt = gw.beginAttempt(session);
    // This passes a copy of the pointer; the next line moves it away, so the order must stay.
    attempt->setStream(stream);
    session->conn = std::move(stream);
    session->Status = std::string(status);
  }
  // Taken after gw.mu is released: the two locks are not held together here.
  MutexLock inbound(&session->inboundMu);
  session->inboundOwner = attempt->number();
  return attempt;
}

void detachStream(GatewayEngine& gw, const std::shared_ptr<LPSession>& session) {
  WriterMutexLock lock(&gw.mu);
  session->conn.reset();
}

std::string readAll(Stream& peer, std::chrono::milliseconds timeout) {
  std::string data;
  std::array<char, 4096> buf;
  // Set once before the loop, so the limit covers all the reads together.
  peer.setReadDeadline(deadlineIn(timeout));
  while (Result<size_t> n = peer.read(buf)) data.append(buf.data(), *n);
  return data;
}

bool runReaderTask(GatewayEngine& gw, const ConnectionPtr& attempt, std::chrono::milliseconds timeout) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  // The thread gets its own copy of the attempt, which the session itself holds only weakly.
  std::thread reader([&gw, attempt, ended = std::move(ended)]() mutable {
    gw.readMessages(attempt);
    ended.set_value();
  });
  // std::thread has no timed join, so the future tells when join() will return promptly.
  if (done.wait_for(timeout) == std::future_status::ready) {
    reader.join();
    return true;
  }
  ADD_FAILURE() << "the reader task still runs after " << timeout.count() << " ms";
  if (const StreamPtr& stream = attempt->stream()) stream->close();
  // The second wait has the same length, so a stuck reader costs about twice `timeout`.
  if (done.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "the reader task does not end on the close of its stream";
    std::abort();  // joining would hang
  }
  reader.join();
  return false;
}

}  // namespace fix::testing
