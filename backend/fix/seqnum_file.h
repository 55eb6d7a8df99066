// The sequence-number file: "OutSeqNum:InSeqNum" ("%d:%d", no line end).
//
// load() reads it back with the design's parse rules. save() replaces the
// whole content and is crash-safe: a process killed at any instant leaves the
// file holding a complete pair, the one being saved or the one before, never
// an empty or torn file. Saves of one file are serialised by fileMu_, and the
// numbers are read inside that hold, so the last save always writes the
// newest pair.
//
// Thread safety: save() may be called from any thread. Lock: fileMu_ is a leaf
// lock; save() is called with or without the gateway lock mu held.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "fix/error.h"
#include "fix/sync.h"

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
  explicit SeqNumFile(std::string path);
  ~SeqNumFile();
  SeqNumFile(const SeqNumFile&) = delete;
  SeqNumFile& operator=(const SeqNumFile&) = delete;

  SeqNumLoad load() const;

  // Writes the pair as it stands when the save runs. Returns the first
  // failure; nothing is logged.
  Error save(const std::atomic<int64_t>& out, const std::atomic<int64_t>& in) EXCLUDES(fileMu_);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  Mutex fileMu_;
  int fd_ GUARDED_BY(fileMu_) = -1;        // kept open between saves
  size_t lastLen_ GUARDED_BY(fileMu_) = 0;  // length of the content now in the file
};

}  // namespace fix
