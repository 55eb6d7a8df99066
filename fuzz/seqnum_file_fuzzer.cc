// The sequence-number file: its content parser (parseSeqNumContent), the
// loader on a real file, and saves over whatever the file held.
//
// Input: the file content.
//
// Properties:
//  * the parser reads the first line (up to the first LF, one CR before it
//    dropped; unreadable at 64 KiB or more) as exactly two colon-separated
//    parts, each a signed decimal number (not a number: 0; beyond 64 bits:
//    the nearest limit), and calls anything else malformed;
//  * SeqNumFile::load() on a file with that content finds the same;
//  * a save over that content leaves exactly "<out>:<in>" of the saved pair, for a
//    longer and for a shorter pair, with no temporary file left behind, and
//    that text reads back as the pair.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/store/seqnum_file.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;

fix::SeqNumLoad reference(std::string_view content) {
  fix::SeqNumLoad r;
  r.outcome = fix::SeqNumLoad::Outcome::kMalformed;
  std::string_view line;
  const size_t lf = content.find('\n');
  if (lf != std::string_view::npos) {
    if (lf >= kMaxLine) return r;
    line = content.substr(0, lf);
  } else {
    if (content.size() >= kMaxLine) return r;
    line = content;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return r;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return r;
  r.outcome = fix::SeqNumLoad::Outcome::kLoaded;
  r.out = fix::parseFIXIntSaturating(line.substr(0, colon)).value_or(0);
  r.in = fix::parseFIXIntSaturating(line.substr(colon + 1)).value_or(0);
  return r;
}

bool same(const fix::SeqNumLoad& a, const fix::SeqNumLoad& b) {
  return a.outcome == b.outcome && a.out == b.out && a.in == b.in;
}

void writeFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "cannot create the test file");
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    FUZZ_CHECK(n > 0, "cannot write the test file");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void checkSave(fix::SeqNumFile& file, int64_t out, int64_t in) {
  const std::atomic<int64_t> a{out}, b{in};
  const fix::Error err = file.save(a, b);
  FUZZ_CHECK(err.ok(), "save failed in a writable directory");
  const std::string want = fmt::format("{}:{}", out, in);
  FUZZ_CHECK(readFile(file.path()) == want, "the file does not hold exactly the saved pair");
  struct stat st;
  FUZZ_CHECK(::stat((file.path() + ".tmp").c_str(), &st) != 0, "a temporary file was left behind");
  const fix::SeqNumLoad back = fix::parseSeqNumContent(want);
  FUZZ_CHECK(back.outcome == fix::SeqNumLoad::Outcome::kLoaded && back.out == out && back.in == in,
             "the saved pair does not load back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const fix::SeqNumLoad parsed = fix::parseSeqNumContent(content);
  FUZZ_CHECK(same(parsed, reference(content)), "parseSeqNumContent differs from the first-line rule");

  const std::string path = fuzz::fuzzTempDir() + "/S.seqnums";
  writeFile(path, content);
  {
    fix::SeqNumFile file(path);
    FUZZ_CHECK(same(file.load(), parsed), "load() of the file differs from parsing its content");
    // A pair longer than anything loaded, then a short one: both the in-place
    // write and the replacement run over arbitrary old content.
    checkSave(file, parsed.out == std::numeric_limits<int64_t>::min() ? 1 : -parsed.out - 1,
              std::numeric_limits<int64_t>::min() + (parsed.in & 0xFFFF));
    checkSave(file, parsed.in & 7, 0);
  }
  ::unlink(path.c_str());
  return 0;
}
