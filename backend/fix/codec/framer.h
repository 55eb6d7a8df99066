// Framer: cuts an inbound byte stream into FIX messages as the bytes arrive.
//
// Every reader of a counterparty's bytes uses it: the Logon answer, the reader
// task, the LP simulator, the test acceptor and the fuzzers. It holds the
// bytes read so far that are not yet part of a returned element (the
// carry-over) and hands out whole elements:
//
//  * a message: from "8=FIX" through the SOH that closes the first CheckSum
//    field after it (a "10=" that begins a field, i.e. follows an SOH);
//    BodyLength is not used. Bytes in front of a message start are dropped.
//  * stray bytes: when what is held contains no "8=FIX" at all and ends with
//    an SOH, it is handed on as one element (the dispatcher logs it as a
//    message that fails validation). Held bytes without "8=FIX" that do not
//    end with an SOH (for example "8=FI" cut by a read) wait for more.
//
// next() says "complete" (an element) or "not yet" (nullopt). Only bytes that
// arrived since the last "not yet" are searched again, so a message arriving
// over many reads costs time linear in its length. The carry-over has a bound
// fixed at construction: overflowed() tells the caller that what is held
// exceeds it, and the caller decides what to do (the session ends).
//
// Bytes can be read straight into the framer: prepare(n) gives room for n
// more bytes at the end, commit(k) takes the k bytes that a read put there.
//
// A returned view points into the framer's buffer and stays valid until the
// next prepare(), append() or take(). Not thread-safe: one owner at a time
// (the connect task during the Logon, then the reader task).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fix {

// What opens a message, and what opens its trailer: an SOH, then the
// CheckSum tag and "=". The one definition of both for every reader.
inline constexpr std::string_view kMessageStart = "8=FIX";
inline constexpr std::string_view kTrailerStart = "\00110=";

class Framer {
 public:
  explicit Framer(size_t maxCarryOver);

  Framer(Framer&&) noexcept = default;
  Framer& operator=(Framer&&) noexcept = default;

  // Room for `n` bytes after the held ones; commit() says how many were used.
  std::span<char> prepare(size_t n);
  void commit(size_t n);
  // prepare + copy + commit.
  void append(std::string_view bytes);

  // The next whole element, or nullopt while what is held is not one yet.
  std::optional<std::string_view> next();

  // The bytes held that are not part of any returned element.
  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  // Drops held bytes that do not belong to a message start, keeping the last
  // four (they may begin "8=FIX"). For readers that discard stray bytes
  // instead of handing them on; the gateway's own reader never calls it.
  void dropStray();
  // Takes the held bytes out, leaving the framer empty.
  std::string take();
  // True when the held bytes exceed the bound given at construction.
  bool overflowed() const { return end_ - begin_ > maxCarryOver_; }
  size_t maxCarryOver() const { return maxCarryOver_; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  void forgetScan();

  size_t maxCarryOver_;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first held byte
  size_t end_ = 0;    // one past the last held byte
  // Search state, absolute positions in data_ (see next()).
  size_t start_ = kNone;     // "8=FIX" of the message being completed
  size_t checksum_ = kNone;  // its "<SOH>10=", once seen
  size_t searched_ = 0;      // bytes before this were searched for what is still missing
};

}  // namespace fix
