// Test support: a counterparty in memory.
//
// ScriptedStream is a Stream whose reads return a fixed script of chunks,
// each chunk in reads of its own (a chunk larger than the reader's buffer
// takes several reads, two chunks never share one), so a test decides exactly
// where the network cuts the bytes. After the last chunk a read reports the
// end of the stream ("EOF"), or, with `holdAtEnd`, waits until the stream is
// closed. Writes are collected. Reads, writes and close() may come from
// different threads (the reader task, the gateway's senders, the test).
//
// Counterparty builds the counterparty's messages: its comp IDs, SendingTime
// now, and a MsgSeqNum that advances with each build().
//
// Used by the tests and by the inbound fuzzer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fix/transport/stream.h"

namespace fix::testing {

class ScriptedStream final : public Stream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks, bool holdAtEnd = false);

  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  Result<size_t> read(std::span<char> buf) override;
  Error write(std::string_view data) override;
  void close() override;

  // Every write so far, one element per write() call.
  std::vector<std::string> written() const;
  // Number of reads that returned bytes.
  size_t reads() const;

 private:
  const std::vector<std::string> chunks_;
  const bool holdAtEnd_;
  mutable std::mutex mu_;
  std::condition_variable closedCv_;
  size_t next_ = 0;                   // guarded by mu_
  size_t offset_ = 0;                 // guarded by mu_
  size_t reads_ = 0;                  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  std::vector<std::string> written_;  // guarded by mu_
};

class Counterparty {
 public:
  Counterparty(std::string senderCompID = "YOFX", std::string targetCompID = "YOFX2", int64_t firstSeqNum = 1)
      : sender_(std::move(senderCompID)), target_(std::move(targetCompID)), next_(firstSeqNum) {}

  // A whole message; `fields` follow the header, each ending in SOH.
  std::string build(std::string_view msgType, std::string_view fields = {});
  std::string buildWithSeq(std::string_view msgType, int64_t seqNum, std::string_view fields = {}) const;
  // A Logon answer: "98=0", "108=30", then `extraFields`.
  std::string logonAnswer(std::string_view extraFields = {});
  int64_t nextSeqNum() const { return next_; }

 private:
  std::string sender_, target_;
  int64_t next_;
};

}  // namespace fix::testing
