/*
 * Keeps the publisher's unsettled messages in id order, together with the counts of durable and
 * sent entries that must change whenever an entry comes or goes.
 */
#include "bridge/publish/pending_list.h"

#include <algorithm>

namespace fixbridge {

void PendingList::push(PendingEntry e) {
  e.id = nextID_++;
  if (e.delivery) ++durable_;
  entries_.push_back(std::move(e));
}

PendingEntry* PendingList::find(uint64_t id) {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const PendingEntry& e, uint64_t want) { return e.id < want; });
  return it != entries_.end() && it->id == id ? &*it : nullptr;
}

size_t PendingList::behind(const PendingEntry& e) const {
  size_t n = 0;
  for (const PendingEntry& p : entries_) n += p.id > e.id ? 1 : 0;
  return n;
}

void PendingList::popFront() {
  // Must read the entry before it is popped; the list must not be empty.
  if (entries_.front().delivery) --durable_;
  entries_.pop_front();
  // Indices shift down by one, so 3 sent of 5 becomes 2 of 4. Right after newRound() the count is
  // 0 already and stays there.
  if (sent_ > 0) --sent_;
}

void PendingList::eraseDropped() {
  std::erase_if(entries_, [](const PendingEntry& e) { return e.dropped; });
}

std::vector<Delivery> PendingList::deliveries() const {
  std::vector<Delivery> out;
  for (const PendingEntry& e : entries_) {
    if (e.delivery && !e.acked) out.push_back(*e.delivery);
  }
  return out;
}

}  // namespace fixbridge
