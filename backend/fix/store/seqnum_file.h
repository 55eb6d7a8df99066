// The sequence-number file: "OutSeqNum:InSeqNum" (two decimal numbers, no line end).
//
// load() reads the first line back: the bytes before the first LF (one CR in
// front of it dropped), unreadable at 64 KiB or more; it must hold exactly two
// colon-separated parts, each a signed decimal number (a part that is not a
// number reads as 0, one beyond the 64-bit range as the nearest limit).
//
// save() replaces the whole content and is crash-safe: a process killed at
// any instant leaves the file holding a complete pair, the one being saved or
// the one before, never an empty or torn file. Saves of one file are
// serialised by fileMu_, and the numbers are read inside that hold, so the
// last save always writes the newest pair.
//
// How a save stays cheap: the file stays open between saves. A text at least
// as long as the content in place goes out as one pwrite at offset 0 (a small
// write inside one page is never seen half done, not even by a process
// killed in the middle of it); that is the one system call of a save, and
// nothing is synced: after a power loss the file holds a pair the disk had
// already taken (a number can then be lower than one the counterparty saw),
// never an empty file. A shorter text (after a reset, or a number lowered by
// a SequenceReset) is written to "<path>.tmp", synced, and renamed over the
// file, and the directory is synced after the rename: a renamed file whose
// data had not reached the disk could be found empty after a power loss, and
// an empty file loads as a fresh session. A file that cannot be opened (the
// store directory is missing) fails the save; the next save tries again.
//
// A file deleted or replaced from outside is noticed (the kept file's link
// count is 0) and recreated with the pair being saved. That look (a statx,
// which also reads the size in place) is taken by the first save, by the
// first save at least `checkPeriod` (1 s) after the previous look, and by the
// first save after recheckOnNextSave(), which the Logon calls; in between,
// the size in place is the one the last save left. So a file deleted while
// the process runs is written again within a second of saves, or at the
// next Logon; until then the saves land in the deleted file, and a process
// that ends in that window leaves no file behind (its next start finds no
// numbers and starts the session afresh).
//
// Thread safety: save() and recheckOnNextSave() may be called from any
// thread. Lock: fileMu_ is a leaf lock; save() is called with or without the
// gateway lock mu held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fix/error.h"
#include "fix/support/sync.h"

namespace fix {

struct SeqNumLoad {
  enum class Outcome {
    kNoFile,     // could not be opened: a fresh session
    kMalformed,  // empty, unreadable, or not exactly two colon-separated parts
    kLoaded,     // two parts (each non-number part reads as 0)
  };
  Outcome outcome = Outcome::kNoFile;
  int64_t out = 0;
  int64_t in = 0;
};

// Parses the first line of a sequence-number file's content.
SeqNumLoad parseSeqNumContent(std::string_view content);

class SeqNumFile {
 public:
  static constexpr std::chrono::milliseconds kCheckPeriod{1000};

  explicit SeqNumFile(std::string path, std::chrono::milliseconds checkPeriod = kCheckPeriod);
  ~SeqNumFile();
  SeqNumFile(const SeqNumFile&) = delete;
  SeqNumFile& operator=(const SeqNumFile&) = delete;

  SeqNumLoad load() const;

  // Writes the pair as it stands when the save runs. Returns the first
  // failure; nothing is logged.
  Error save(const std::atomic<int64_t>& out, const std::atomic<int64_t>& in) EXCLUDES(fileMu_);

  // The next save looks whether the file was deleted or replaced, whenever
  // the previous look was. Called at every Logon.
  void recheckOnNextSave() EXCLUDES(fileMu_);

  const std::string& path() const { return path_; }

 private:
  // Writes `text` to the temporary file, syncs it and renames it over path_,
  // then syncs the directory; once renamed its descriptor becomes fd_.
  Error replace(std::string_view text) REQUIRES(fileMu_);
  Error syncDirectory() const;

  // Whether this save must look at the file (see the header comment).
  bool checkDue() REQUIRES(fileMu_);

  const std::string path_;
  const std::string tmpPath_;
  const std::string dirPath_;  // the directory that holds path_
  const int64_t checkPeriodNs_;
  Mutex fileMu_;
  int fd_ GUARDED_BY(fileMu_) = -1;        // the file at path_, kept open between saves
  uint64_t size_ GUARDED_BY(fileMu_) = 0;  // its size, as last seen or left by a save
  bool checkNext_ GUARDED_BY(fileMu_) = true;
  int64_t nextCheckNs_ GUARDED_BY(fileMu_) = 0;  // coarse monotonic clock
};

}  // namespace fix
