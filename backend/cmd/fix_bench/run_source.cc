// fix_bench's source run: what the flood source delivers to a bare socket
// reader (runs.h).
#include "runs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "fix/support/posix_support.h"
#include "receiver_cpu.h"

namespace fixbench {

// Reads on the caller's thread and discards the bytes, which gives the rate of the source and the
// loopback socket with no FIX work on the receiving side.
RunResult runSource(FloodPlan& plan) {
  RunResult r;
  const CpuMeter cpu;
  FloodSource src(plan);
  if (!src.error().empty()) {
    r.error = src.error();
    return r;
  }
  src.start(FloodSource::Mode::kBare);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(src.port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The error text is made before close(), which may change errno.
    r.error = fmt::format("connect: {}", fix::errnoText(errno));
    if (fd >= 0) ::close(fd);
    return r;
  }
  std::vector<char> buf(1 << 20);
  size_t got = 0;
  // Counts bytes, not messages, and stops at the planned total without waiting for the connection
  // to close.
  while (got < plan.bytes()) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) {
      // An interrupted read is tried again; end of stream or another error leaves the loop with a
      // short count, reported below.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  const Clock::time_point end = Clock::now();
  ::close(fd);
  src.join();
  if (got < plan.bytes()) {
    r.error = fmt::format("bare reader got {} of {} bytes{}{}", got, plan.bytes(), src.error().empty() ? "" : ": ",
                          src.error());
    return r;
  }
  r.ok = true;
  // Measured from the source's own start of the flood, so connecting is not counted.
  r.msgsPerSec = static_cast<double>(plan.messages()) / secondsSince(src.floodStart(), end);
  cpu.finish(r, plan.messages());
  return r;
}

}  // namespace fixbench
