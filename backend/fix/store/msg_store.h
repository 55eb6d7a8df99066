// The store of sent messages and its journal file.
//
// storeMessage() keeps a complete outbound message in memory under its
// sequence number (replacing any earlier entry) when a ResendRequest would
// send it again: application messages only. Session-level messages (Logon,
// Heartbeat, TestRequest, ResendRequest, Reject, SequenceReset, Logout; see
// isSessionLevelMsgType) are answered with gap fills, so keeping them would
// only make a quiet session grow (a Heartbeat every 30 s, for as long as it
// runs) and keep the Logon's password in memory. Every stored message,
// session-level or not, appends one record to the journal file,
// <number>|<message>, then a line end: the number, a bar, the message with every SOH written as "^A"
// (and any line feed or carriage return inside a value as "^J" / "^M", so a
// record is always one line). In the journal the value of every Password
// (554) field is replaced by a fixed mask, and the BodyLength and CheckSum of
// such a message are those of the masked text, so the record reveals nothing
// of the password, not even its length; the in-memory entry keeps the message
// as sent. A record is appended whole or not at all (an append cut short, as
// on a full disk, is cut back off the file). The journal is only written,
// never read back; journal failures are silent and never affect the store.
//
// getStoredMessage() answers resend look-ups; reset() empties the in-memory
// store (the journal keeps its records).
//
// The journal file (created with mode 0644) stays open in append mode between
// stores, and each record leaves in one write. A journal that cannot be opened
// (the store directory is missing) is tried again at the next store; one that
// was deleted or replaced from outside is reopened, and so recreated.
//
// Thread safety: all members may be called from any thread. Lock: msgStoreMu
// guards the map and the journal appends; it is held for writing across the
// insert and the whole append, so records are whole lines in call order. It is
// never taken together with the gateway lock mu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/support/sync.h"

namespace fix {

// The text that stands for a password in journal records.
inline constexpr std::string_view kPasswordMask = "******";

class MessageStore {
 public:
  explicit MessageStore(std::string journalPath);
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  void storeMessage(int64_t seqNum, std::string_view msg) EXCLUDES(msgStoreMu);
  std::optional<std::string> getStoredMessage(int64_t seqNum) EXCLUDES(msgStoreMu);
  void reset() EXCLUDES(msgStoreMu);
  // Messages kept in memory.
  size_t size() EXCLUDES(msgStoreMu);

  const std::string& journalPath() const { return journalPath_; }

  // The journal record for one message (masking and "^A" applied, line feed
  // included). Pure; exposed for tests.
  static std::string journalRecord(int64_t seqNum, std::string_view msg);

 private:
  const std::string journalPath_;
  SharedMutex msgStoreMu;
  std::unordered_map<int64_t, std::string> msgStore GUARDED_BY(msgStoreMu);
  int journalFd_ GUARDED_BY(msgStoreMu) = -1;  // opened on first use, O_APPEND
};

}  // namespace fix
