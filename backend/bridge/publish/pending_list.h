// PendingList: the publisher's messages handed over and not yet settled,
// oldest first, and the order they must take in the stream.
//
// Order: entry k of the list (0 the oldest) is sent expecting the stream to
// end at committed() + k (expectedLast(k)), where committed() is the stream's
// last sequence before the oldest entry. Entries are numbered as they are
// pushed (their id, in the reply subject of their acknowledgement), so ids
// rise from the front to the back and find() is a binary search.
//
// Settling: an entry leaves the list from the front only, once it is
// acknowledged (stored now, or earlier: a duplicate) or dropped (refused and
// not durable); an acknowledged one in the middle waits for those before it,
// so the list always maps one to one onto the stream sequences after
// committed(). popFront() takes the front away; the caller moves committed()
// on (a duplicate answer takes no sequence, so it does not).
//
// Rounds: sent() counts the entries [0, sent()) sent in the current round;
// a recovery starts a new round (newRound()) in which they go out again.
//
// Threads: the publisher's thread alone; no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace fixbridge {

// A durable message's record: whom to acknowledge once the stream has it.
struct Delivery {
  std::string sessionID;
  int64_t msgSeqNum = 0;
  std::string msgID;
  std::chrono::system_clock::time_point arrival{};  // when the gateway made the record
};

// One message of the list.
struct PendingEntry {
  uint64_t id = 0;  // numbered by push(), in its reply subject
  std::string subject;
  std::string body;
  std::optional<Delivery> delivery;  // set for a durable message
  bool solo = false;                 // goes out with nothing else in flight
  std::chrono::steady_clock::time_point sentAt{};
  bool sentOnce = false;
  bool acked = false;
  bool duplicate = false;
  bool dropped = false;                               // refused, not durable: leaves the list unstored
  uint64_t seq = 0;                                   // stream sequence, once acknowledged
  std::chrono::system_clock::time_point arrivedAt{};  // its record's arrival; zero: not timed
};

class PendingList {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // How many entries are durable (without copying them).
  size_t durable() const { return durable_; }

  // Numbers `e` and appends it.
  void push(PendingEntry e);
  PendingEntry& front() { return entries_.front(); }
  const PendingEntry& front() const { return entries_.front(); }
  PendingEntry& at(size_t index) { return entries_[index]; }
  // The entry numbered `id`, or null when it has been settled.
  PendingEntry* find(uint64_t id);
  // How many entries come after `e`.
  size_t behind(const PendingEntry& e) const;
  // The front entry leaves the list (settled).
  void popFront();
  // The dropped entries leave the list wherever they stand (a recovery, before
  // it maps the list onto the stream).
  void eraseDropped();

  // The stream's last sequence before the front entry.
  uint64_t committed() const { return committed_; }
  void setCommitted(uint64_t seq) { committed_ = seq; }
  // The last sequence entry `index` expects the stream to hold.
  uint64_t expectedLast(size_t index) const { return committed_ + index; }

  size_t sent() const { return sent_; }
  void markSent() { ++sent_; }
  void newRound() { sent_ = 0; }

  // The durable messages not yet acknowledged, oldest first.
  std::vector<Delivery> deliveries() const;
  // The front entry's delivery when it is a durable one; null otherwise.
  const Delivery* frontDelivery() const {
    return entries_.empty() || !entries_.front().delivery ? nullptr : &*entries_.front().delivery;
  }

 private:
  std::deque<PendingEntry> entries_;  // ids increasing
  size_t durable_ = 0;                // entries with a delivery
  uint64_t nextID_ = 1;
  size_t sent_ = 0;
  uint64_t committed_ = 0;
};

}  // namespace fixbridge
