// Cost of one sequence-number save.
//
//   BM_SeqNumSave_Write       the common case: the text is at least as long as
//                             the file's content (one pwrite; a statx at most
//                             once a second)
//   BM_SeqNumSave_Replace     a shorter text: temporary file written, synced,
//                             renamed over, the directory synced
//   BM_OpenTruncWriteClose    the naive save, for comparison
//
// The files live in a temporary directory under FIX_BENCH_DIR (default: the
// working directory), so the figures are those of the disk the benchmark runs
// on.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "fix/store/seqnum_file.h"

namespace fix {
namespace {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("FIX_BENCH_DIR");
    std::string tmpl = std::string(base && *base ? base : ".") + "/seqnum_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void BM_SeqNumSave_Write(benchmark::State& state) {
  BenchDir dir;
  SeqNumFile f(dir.file("S.seqnums"));
  // Numbers the size of a busy session's: the text length stays the same.
  std::atomic<int64_t> out{1'000'000}, in{1'000'000};
  for (auto _ : state) {
    out.fetch_add(1);
    if (!f.save(out, in).ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SeqNumSave_Write);

void BM_SeqNumSave_Replace(benchmark::State& state) {
  BenchDir dir;
  SeqNumFile f(dir.file("S.seqnums"));
  std::atomic<int64_t> out{0}, in{0};
  for (auto _ : state) {
    state.PauseTiming();
    out = 1'000'000;
    in = 1'000'000;
    if (!f.save(out, in).ok()) state.SkipWithError("save failed");
    out = 0;
    in = 0;
    state.ResumeTiming();
    if (!f.save(out, in).ok()) state.SkipWithError("save failed");  // shorter: replace
  }
}
BENCHMARK(BM_SeqNumSave_Replace);

void BM_OpenTruncWriteClose(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.file("S.seqnums");
  int64_t out = 1'000'000;
  for (auto _ : state) {
    std::string text = fmt::format("{}:{}", ++out, 1'000'000);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      state.SkipWithError("write failed");
    }
    if (fd >= 0) ::close(fd);
  }
}
BENCHMARK(BM_OpenTruncWriteClose);

}  // namespace
}  // namespace fix
