#include "fix/support/posix_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fix {

std::string errnoText(int err) {
  char buf[128];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Component by component rather than std::filesystem::create_directories,
// which creates with mode 0777: the store's directories are 0755.
void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // "a//b" or a trailing slash
    (void)::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

}  // namespace fix
