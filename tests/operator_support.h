// Test support for the bridge's operator endpoints: raw HTTP exchanges over
// loopback (for requests no well-behaved client would send), running a tool
// (promtool, chromium, prometheus) to its end, headless Chromium, and a
// small PNG reader for looking at a screenshot's pixels.
//
// Threads: every object belongs to the test thread that made it;
// rawExchange() writes from a helper thread of its own, so a server that
// answers before the request is complete can be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port, writes `request` (stopping at the first
// failed write) and reads until the server closes or `timeout` passes.
// Returns what was read; nothing when the connection could not be made.
std::optional<std::string> rawExchange(int port, std::string_view request, std::chrono::milliseconds timeout = 10s);
// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (127.0.0.2 and so on: a client address of its own); -1 when it fails.
int connectFrom(const std::string& source, int port);
// Like rawExchange, from the loopback address `source`.
std::optional<std::string> rawExchangeFrom(const std::string& source, int port, std::string_view request,
                                           std::chrono::milliseconds timeout = 10s);
// A GET over TLS (OpenSSL), trusting the PEM certificate file `caFile` for
// the name `host`; the whole answer, or nothing when the handshake failed.
std::optional<std::string> tlsGet(int port, const std::string& path, const std::string& caFile,
                                  const std::string& host = "localhost", std::chrono::milliseconds timeout = 10s);
// The status code of a response's status line, 0 when there is none.
int statusOf(std::string_view response);
// The body of a response (after the empty line).
std::string bodyOf(std::string_view response);

// A GET over a fresh connection ("Connection: close"), with `headers`
// ("Name: value") added: status (0 when no answer), body and content type.
struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};
Reply httpGet(int port, const std::string& path, std::chrono::milliseconds timeout = 10s,
              const std::vector<std::string>& headers = {});
// The value of header `name` (any case) in a response; empty when absent.
std::string headerOf(std::string_view response, std::string_view name);
// `text` for a query string: every byte but letters, digits and "-_.~" as %XX.
std::string urlEncode(std::string_view text);

// Runs `argv` (argv[0] a path) with PATH only, its output going to files in
// `dir`, until it ends or `timeout` passes; the exit status (nothing on
// time-out, the program then killed) and what it wrote on both outputs.
struct ToolRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
ToolRun runTool(const std::vector<std::string>& argv, const std::string& dir, std::chrono::milliseconds timeout = 60s);

// Headless Chromium, as root, with a fresh profile in `dir`, a window of
// `width` x `height`, the page given `budgetMs` of virtual time to load and
// run. Its console messages (and the browser's own) are in `err`.
struct Browser {
  std::string binary;
  std::string dir;
  ToolRun dumpDom(const std::string& url, int width, int height, int budgetMs = 5000) const;
  ToolRun screenshot(const std::string& url, const std::string& png, int width, int height, int budgetMs = 5000) const;
};
// The page's console messages at warning level or above (and uncaught
// errors) among Chromium's log lines.
std::vector<std::string> consoleProblems(const std::string& chromiumLog);

// An 8-bit RGB or RGBA PNG, read into RGBA pixels; nothing for anything else.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // row by row, 4 bytes a pixel
  // Pixels of exactly this colour within the rectangle (whole image by
  // default).
  size_t count(uint32_t rgb, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) const;
};
std::optional<Image> readPNG(const std::string& path);

}  // namespace e2e
