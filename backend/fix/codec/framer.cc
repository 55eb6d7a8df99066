#include "fix/codec/framer.h"

#include <algorithm>
#include <cstring>

namespace fix {
namespace {

constexpr char kSOH = '\001';
constexpr size_t kNotFound = std::string_view::npos;

}  // namespace

Framer::Framer(size_t maxCarryOver) : maxCarryOver_(maxCarryOver) {}

void Framer::forgetScan() {
  start_ = kNone;
  checksum_ = kNone;
  searched_ = begin_;
}

std::span<char> Framer::prepare(size_t n) {
  if (begin_ == end_) {
    // Nothing held: start over at the front.
    begin_ = end_ = 0;
    forgetScan();
  }
  if (capacity_ - end_ < n) {
    const size_t held = end_ - begin_;
    // Positions move down by begin_ when the held bytes move to the front.
    auto shifted = [this](size_t pos) { return pos == kNone ? kNone : pos - begin_; };
    if (capacity_ - held >= n && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, held);
    } else {
      const size_t capacity = std::max(held + n, capacity_ * 2);
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (held > 0) std::memcpy(grown.get(), data_.get() + begin_, held);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    start_ = shifted(start_);
    checksum_ = shifted(checksum_);
    searched_ = searched_ >= begin_ ? searched_ - begin_ : 0;
    begin_ = 0;
    end_ = held;
  }
  return {data_.get() + end_, n};
}

void Framer::commit(size_t n) { end_ += std::min(n, capacity_ - end_); }

void Framer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<std::string_view> Framer::next() {
  const std::string_view all(data_.get(), end_);  // positions below are absolute

  if (start_ == kNone) {
    // A start cut by the previous read can straddle the end of what was
    // searched by up to four bytes.
    const size_t from = std::max(begin_, searched_ >= 4 ? searched_ - 4 : 0);
    const size_t s = all.find(kMessageStart, from);
    if (s == kNotFound) {
      searched_ = end_;
      if (end_ > begin_ && all[end_ - 1] == kSOH) {
        // Stray bytes without a message start: handed on as they are.
        const std::string_view stray = all.substr(begin_, end_ - begin_);
        begin_ = end_;
        forgetScan();
        return stray;
      }
      return std::nullopt;
    }
    begin_ = s;  // bytes before a message start are dropped
    start_ = s;
    searched_ = s;
  }

  if (checksum_ == kNone) {
    const size_t from = std::max(start_, searched_ >= 3 ? searched_ - 3 : 0);
    const size_t t = all.find(kTrailerStart, from);
    if (t == kNotFound) {
      searched_ = end_;
      return std::nullopt;
    }
    checksum_ = t;
    searched_ = t + kTrailerStart.size();
  }

  const size_t close = all.find(kSOH, std::max(checksum_ + kTrailerStart.size(), searched_));
  if (close == kNotFound) {
    searched_ = end_;
    return std::nullopt;
  }
  const std::string_view message = all.substr(start_, close + 1 - start_);
  begin_ = close + 1;
  forgetScan();
  return message;
}

void Framer::dropStray() {
  if (start_ != kNone || end_ - begin_ <= kMessageStart.size() - 1) return;
  begin_ = end_ - (kMessageStart.size() - 1);
  searched_ = std::max(searched_, begin_);
}

std::string Framer::take() {
  std::string held(pending());
  begin_ = end_ = 0;
  forgetScan();
  return held;
}

}  // namespace fix
