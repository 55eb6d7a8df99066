// Shared helpers of the fuzz programs.
//
//  * FUZZ_HARNESS: the fuzz program's own code, left out of coverage.
//  * FUZZ_CHECK(cond, what): a property the code under test must keep; a
//    violation prints `what` and aborts, which libFuzzer reports as a crash
//    and saves the input.
//  * quietLogs(): routes the gateway's log records into a sink that keeps
//    nothing (the lines are still formatted, so their code runs) unless
//    FIX_FUZZ_VERBOSE is set in the environment.
//  * LineCollector: a log sink that keeps the lines of one input, for
//    properties about what the gateway logged.
//  * isWholeMessage(piece): whether a piece is one whole message as the
//    framer (fix/codec/framer.h) hands it out.
//  * fuzzTempDir(): one private directory per fuzz process, made under
//    $TMPDIR (or /tmp) on first use and removed with its files at exit. The
//    fuzz programs write files nowhere else.
//
// Everything here is for single-threaded fuzz drivers; LineCollector alone may
// be written from the gateway's tasks.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fix/codec/framer.h"
#include "fix/logger.h"
#include "fix/support/sync.h"

#define FUZZ_CHECK(cond, what)                                                                             \
  do {                                                                                                     \
    if (!(cond)) {                                                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__, (what), #cond); \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (0)

// Marks code of the fuzz program itself (drivers, in-memory peers, property
// checks): libFuzzer's coverage is not gathered there, so that only the
// gateway's code steers the fuzzing and the program's own loops cost no
// instrumentation.
#define FUZZ_HARNESS __attribute__((no_sanitize("coverage")))

namespace fuzz {

class NullSink : public fix::LogSink {
 public:
  void write(std::string_view) override {}
};

inline void quietLogs() {
  static NullSink sink;
  if (std::getenv("FIX_FUZZ_VERBOSE") == nullptr) fix::setLogSink(&sink);
}

// Keeps every record written while it is installed (or only those that
// begin with `keep`), without the date prefix ("YYYY/MM/DD HH:MM:SS ") and
// the final line feed.
class LineCollector : public fix::LogSink {
 public:
  explicit LineCollector(std::string_view keep = {}) : keep_(keep) {}

  void write(std::string_view record) override EXCLUDES(mu_) {
    if (record.size() >= 20) record.remove_prefix(20);
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    if (!record.starts_with(keep_)) return;
    fix::MutexLock lock(&mu_);
    lines_.emplace_back(record);
  }
  std::vector<std::string> take() EXCLUDES(mu_) {
    fix::MutexLock lock(&mu_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

 private:
  const std::string keep_;
  fix::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// True when `piece` runs from a message start through the SOH that closes
// the first CheckSum field after it, and no further.
FUZZ_HARNESS inline bool isWholeMessage(std::string_view piece) {
  if (!piece.starts_with(fix::kMessageStart) || piece.back() != '\001') return false;
  const size_t t = piece.find(fix::kTrailerStart);
  return t != std::string_view::npos && piece.find('\001', t + fix::kTrailerStart.size()) == piece.size() - 1;
}

inline void removeDirFiles(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(d);
  }
}

inline const std::string& fuzzTempDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fixgw-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string made = tmpl;
    std::atexit([] {
      removeDirFiles(made);
      ::rmdir(made.c_str());
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace fuzz
