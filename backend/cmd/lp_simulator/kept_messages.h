// The LP simulator's kept messages: the application messages of one
// counterparty that a ResendRequest sends again, by MsgSeqNum.
//
// The simulator keeps its execution reports only. Quotes, market-data
// rejects and business rejects are answers of the moment, stale by the time
// they would be resent, and are gap-filled like the session-level messages.
//
// Memory: one entry per kept message (an execution report is about 250
// bytes), so a counterparty holds at most as many as it was sent execution
// reports (at most the simulator's --exec-count, itself at most 1,000,000),
// kept for the life of the process. A file yields at most kMaxLoaded entries.
//
// File (with the simulator's --store; optional): every kept message is
// appended before it is written to the counterparty, one line each: the
// message exactly as sent, then "\n" (messages holding a line feed are kept
// in memory only). When the counterparty's numbers start over (a reset at
// Logon) the line "reset" follows: the messages before it are no longer
// resent, but they still count as sent. Loading reads the lines back into
// the resend map and the count; a line that is not one whole valid message
// is skipped, and an unfinished last line (an append cut short by a crash)
// is cut off the file before anything is appended. The file is created by the
// first append. A write that fails is cut back off the file, logged, and from
// then on the messages are kept in memory only. Nothing is synced to disk: a
// killed simulator loses nothing, a crashed machine may.
//
// Threads: an instance belongs to one counterparty and is used only by the
// session that holds it (SeqRegistry hands it over under its lock); it is not
// safe for concurrent use by itself.
#pragma once

#include <cstdint>
#include <map>
#include <ranges>
#include <string>
#include <string_view>

namespace lpsim {

class KeptMessages {
 public:
  using Map = std::map<int64_t, std::string>;
  static constexpr size_t kMaxLoaded = 1'000'000;

  KeptMessages() = default;
  ~KeptMessages();
  KeptMessages(const KeptMessages&) = delete;
  KeptMessages& operator=(const KeptMessages&) = delete;

  // From now on kept messages also go to `path`; what it holds already is
  // loaded. Called at most once, before any other call. Problems are logged
  // (lines starting with "[SIM] ") and leave the messages in memory only.
  void attachFile(std::string path);

  // Keeps `msg` under `seqNum`, replacing a message kept under that number.
  void keep(int64_t seqNum, std::string msg);

  // The numbering starts over: nothing kept so far is resent any more.
  void reset();

  // The kept messages numbered `from` to `to` (both included), in order.
  std::ranges::subrange<Map::const_iterator> range(int64_t from, int64_t to) const;

  // Messages kept in all, those before a reset and those loaded included.
  int64_t keptInAll() const { return keptInAll_; }
  // Messages that a ResendRequest can send again.
  size_t size() const { return messages_.size(); }

 private:
  void load();
  void append(std::string_view line);
  void closeFile();

  Map messages_;
  int64_t keptInAll_ = 0;
  std::string path_;  // empty: memory only
  int fd_ = -1;       // opened by the first append
  int64_t fileSize_ = 0;
};

}  // namespace lpsim
