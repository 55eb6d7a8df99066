/*
 * Plays an operator's outside tools: raw HTTP and TLS requests, command-line programs, a headless
 * Chromium, and a check of its screenshots. Plain requests open a socket and hand it to one
 * exchange routine that sends, collects the raw answer and closes the socket; small parsers then
 * pick status, headers and body out of that text. Browser runs build an argument list, go through
 * the same tool runner as other programs, and leave output that can be searched for console lines
 * or, for a PNG, decoded into RGBA pixels and counted by colour.
 */
#include "operator_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include "fix/testing/loopback.h"
#include "programs.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// Binds the local end to `source` before connecting, so the server sees that address as its peer.
// The port in `from` stays 0, which lets the kernel pick one. The caller owns the returned
// descriptor; -1 means that no connection was made.
int connectFrom(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Declared ahead because both callers below come before the definition. It takes over `fd` and
// closes it.
std::optional<std::string> exchangeOn(int fd, std::string_view request, std::chrono::milliseconds timeout);

}  // namespace

// Nothing means that the connection failed; an empty string means that it was made but no answer
// came.
std::optional<std::string> rawExchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  const int fd = fix::testing::connectLoopback(port);
  if (fd < 0) return std::nullopt;
  return exchangeOn(fd, request, timeout);
}

std::optional<std::string> rawExchangeFrom(const std::string& source, int port, std::string_view request,
                                           std::chrono::milliseconds timeout) {
  const int fd = connectFrom(source, port);
  if (fd < 0) return std::nullopt;
  return exchangeOn(fd, request, timeout);
}

std::optional<std::string> tlsGet(int port, const std::string& path, const std::string& caFile, const std::string& host,
                                  std::chrono::milliseconds timeout) {
  const int fd = fix::testing::connectLoopback(port);
  if (fd < 0) return std::nullopt;
  timeval tv{};
  // Splits the milliseconds for timeval: 1500 becomes 1 s and 500000 us. The limit applies to each
  // blocking socket call, not to the exchange as a whole.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Makes the handshake fail unless the server's chain leads to a certificate in caFile.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Sends the name the server may choose its certificate by; the next call makes verification also
  // require that the certificate matches this name.
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  std::optional<std::string> answer;
  if (SSL_connect(ssl) == 1) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", path, host, port);
    answer.emplace();
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[8192];
      // Ends on the server's close, an error or a receive timeout alike, and keeps what arrived
      // until then.
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer->append(buf, static_cast<size_t>(n));
    }
  }
  // SSL_set_fd leaves the descriptor with its owner, so freeing the session does not close it and
  // that is done separately.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return answer;
}

namespace {

// Sends from a second thread while this one reads, so a server that answers or closes before
// taking a long request cannot leave both sides stuck. Reading goes on until the peer closes, an
// error or the deadline, and whatever has arrived is returned.
std::optional<std::string> exchangeOn(int fd, std::string_view request, std::chrono::milliseconds timeout) {
  const Clock::time_point until = Clock::now() + timeout;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::string_view rest = request;
    while (!rest.empty() && !done.load()) {
      pollfd p{fd, POLLOUT, 0};
      // The short poll lets the thread notice `done` within about 50 ms, even when the server has
      // stopped reading.
      if (::poll(&p, 1, 50) <= 0) continue;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program.
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;  // the server closed: what it answered is still to be read
      // A send may take only part of the data; the rest goes in the next round.
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  std::string got;
  char buf[8192];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    // At least 1 ms, because a negative timeout would make poll() wait without limit once the
    // deadline has just passed.
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  // The writer must be finished before the descriptor is closed, or it could go on using a number
  // that has been given to another file.
  done.store(true);
  writer.join();
  ::close(fd);
  return got;
}

}  // namespace

int statusOf(std::string_view response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  const size_t sp = response.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 200" the space is at 8 and the size is
  // 12, which is just enough. Anything shorter gives 0.
  if (sp == std::string_view::npos || sp + 4 > response.size()) return 0;
  return std::atoi(std::string(response.substr(sp + 1, 3)).c_str());
}

std::string bodyOf(std::string_view response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
}

// When no connection can be made, the Reply keeps its default values.
Reply httpGet(int port, const std::string& path, std::chrono::milliseconds timeout,
              const std::vector<std::string>& headers) {
  // HTTP/1.0: the answer is never chunked, and ends with the connection.
  std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", path, port);
  for (const std::string& h : headers) request += h + "\r\n";
  request += "\r\n";
  Reply r;
  const std::optional<std::string> answer = rawExchange(port, request, timeout);
  if (!answer) return r;
  r.status = statusOf(*answer);
  r.body = bodyOf(*answer);
  r.contentType = headerOf(*answer, "Content-Type");
  return r;
}

// Compares names without regard to case, returns the first match without its leading spaces, and
// stops at the blank line, so body text cannot match. A missing header and an empty one both give
// "".
std::string headerOf(std::string_view response, std::string_view name) {
  const size_t end = response.find("\r\n\r\n");
  std::string_view head = response.substr(0, end);
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const size_t colon = line.find(':');
    // The colon's position is compared first, which guarantees that the line has at least as many
    // characters as `name` before std::equal reads them.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  return "";
}

// Works on bytes, so a UTF-8 character becomes several escapes: "a b/é" gives "a%20b%2F%C3%A9".
// The casts keep bytes above 127 from turning negative.
std::string urlEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The run counter is shared by all callers, so two runs in the same directory never overwrite each
// other's output within one process.
ToolRun runTool(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds timeout) {
  static std::atomic<int> runs{0};
  const int n = ++runs;
  const std::string out = fmt::format("{}/tool-{}.out", dir, n);
  const std::string err = fmt::format("{}/tool-{}.err", dir, n);
  ToolRun r;
  {
    Child child(argv, baseEnv(), out, err);
    r.status = child.wait(timeout);
  }  // killed here when it did not end
  // Read only after the block above has ended the child, so the files are no longer being written.
  r.out = readFile(out);
  r.err = readFile(err);
  return r;
}

// ---- Chromium ------------------------------------------------------------------

namespace {

// The profile number goes up with each call, so no run inherits cache or state from an earlier one
// or meets its profile lock. Logging to stderr puts the page's console lines into ToolRun::err,
// where consoleProblems() can look for them.
std::vector<std::string> chromiumArgs(const Browser& b, int width, int height, int budgetMs) {
  static std::atomic<int> profiles{0};
  return {b.binary,
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-dev-shm-usage",
          "--hide-scrollbars",
          "--enable-logging=stderr",
          "--v=0",
          fmt::format("--user-data-dir={}/chromium-profile-{}", b.dir, ++profiles),
          fmt::format("--window-size={},{}", width, height),
          fmt::format("--virtual-time-budget={}", budgetMs)};
}

}  // namespace

// budgetMs is the page's virtual time, which Chromium can advance faster than the clock; the 90 s
// limit is real time for the whole process.
ToolRun Browser::dumpDom(const std::string& url, int width, int height, int budgetMs) const {
  std::vector<std::string> argv = chromiumArgs(*this, width, height, budgetMs);
  argv.push_back("--dump-dom");
  argv.push_back(url);
  return runTool(argv, dir, 90s);
}

ToolRun Browser::screenshot(const std::string& url, const std::string& png, int width, int height, int budgetMs) const {
  std::vector<std::string> argv = chromiumArgs(*this, width, height, budgetMs);
  argv.push_back("--screenshot=" + png);
  argv.push_back(url);
  return runTool(argv, dir, 90s);
}

std::vector<std::string> consoleProblems(const std::string& chromiumLog) {
  // The page writes nothing to the console when all is well: any console
  // line (an error of its own, an uncaught exception, a refused resource)
  // is a problem.
  std::vector<std::string> out;
  std::istringstream in(chromiumLog);
  std::string line;
  while (std::getline(in, line)) {
    // One test with three alternatives, so a line matching several of them is listed once.
    if (line.find(":CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos ||
        line.find("Refused to") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// ---- PNG ---------------------------------------------------------------------------

namespace {

// PNG stores its numbers high byte first. Widening each byte before the shift keeps a top byte of
// 0x80 or more out of a signed int's sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// PNG's Paeth predictor: picks the neighbour (a left, b above, c above left) closest to a + b - c.
// For 10, 20 and 15 the estimate is 15, so c wins. Ties must go to a, then b, or the decoded
// pixels would differ from the encoded ones.
int paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// Reads only 8-bit RGB or RGBA images without interlacing, and gives nothing for other formats or
// for damaged data. Chunk checksums are not compared.
std::optional<Image> readPNG(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return std::nullopt;
  Image img;
  int channels = 0;
  std::vector<uint8_t> compressed;
  // A chunk has 12 bytes besides its data: length, type and checksum, 4 each.
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t len = be32(&file[at]);
    if (at + 12 + len > file.size()) return std::nullopt;
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const uint8_t* data = &file[at + 8];
    if (type == "IHDR") {
      img.width = static_cast<int>(be32(data));
      img.height = static_cast<int>(be32(data + 4));
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return std::nullopt;
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of a single zlib stream, so they are joined before unpacking.
      compressed.insert(compressed.end(), data, data + len);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + len;
  }
  if (channels == 0 || img.width <= 0 || img.height <= 0) return std::nullopt;
  const size_t stride = static_cast<size_t>(img.width) * channels;
  // Every row is preceded by one filter byte: an RGB image 100 pixels wide has a stride of 300 and
  // takes 301 bytes per row. The unpacked size must match this exactly.
  std::vector<uint8_t> raw((stride + 1) * static_cast<size_t>(img.height));
  uLongf rawLen = raw.size();
  if (::uncompress(raw.data(), &rawLen, compressed.data(), compressed.size()) != Z_OK || rawLen != raw.size()) {
    return std::nullopt;
  }
  // Filters refer to the row above, which counts as all zeros for the first row.
  std::vector<uint8_t> prev(stride, 0), cur(stride);
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y) {
    const uint8_t* row = &raw[static_cast<size_t>(y) * (stride + 1)];
    const uint8_t filter = row[0];
    for (size_t i = 0; i < stride; ++i) {
      // The byte to the left means the same channel of the previous pixel, hence the step of
      // `channels`; the first pixel has none and uses 0.
      const int a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
      const int b = prev[i];
      const int c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
      int v = row[1 + i];
      switch (filter) {
        case 0:
          break;
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          // The sum is made in int, so it is halved without first wrapping at 256.
          v += (a + b) / 2;
          break;
        case 4:
          v += paeth(a, b, c);
          break;
        default:
          return std::nullopt;
      }
      // Keeps the low 8 bits, as the filters are defined modulo 256: 250 + 10 gives 4.
      cur[i] = static_cast<uint8_t>(v);
    }
    for (int x = 0; x < img.width; ++x) {
      uint8_t* px = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      const uint8_t* src = &cur[static_cast<size_t>(x) * channels];
      px[0] = src[0];
      px[1] = src[1];
      px[2] = src[2];
      // RGB images have no alpha, so their pixels are made opaque.
      px[3] = channels == 4 ? src[3] : 255;
    }
    // The finished row becomes the row above; the old buffer is overwritten in full by the next
    // pass.
    prev.swap(cur);
  }
  return img;
}

// Counts exact matches of a 0xRRGGBB colour, so 0xFF8000 means red 255, green 128, blue 0; alpha
// is ignored. x1 and y1 are exclusive, a negative value there means the image's edge, and the
// rectangle is clipped to the image.
size_t Image::count(uint32_t rgb, int x0, int y0, int x1, int y1) const {
  if (x1 < 0) x1 = width;
  if (y1 < 0) y1 = height;
  const uint8_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      const uint8_t* px = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      if (px[0] == r && px[1] == g && px[2] == b) ++n;
    }
  }
  return n;
}

}  // namespace e2e
