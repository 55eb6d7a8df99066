// lp_simulator: a local FIX 4.4 acceptor that plays the liquidity provider,
// so that the gold symbol probe and the tests run without LP credentials.
//
// It listens on a loopback port, serves each connection on a thread of its
// own (sim_session.h), answers MarketDataRequests from a symbol table
// (symbol_table.h) and, when asked to (--exec-count), sends each
// counterparty execution reports that it keeps for resending
// (kept_messages.h). Once listening it prints "LISTENING <port>" on standard
// output; everything else goes to the log on standard error, each line
// starting with "[SIM] ". SIGINT or SIGTERM log every session out and end the
// process with status 0.
//
// Threads: the main thread accepts connections and waits for the stop
// signals (blocked in every thread, received through a signalfd); each
// connection runs on a task of `tasks`, which the main thread stops and joins
// at the end.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "behaviours/behaviours.h"
#include "fix/logger.h"
#include "fix/support/posix_support.h"
#include "fix/support/task_group.h"
#include "fix/transport/tcp_stream.h"
#include "sim_session.h"
#include "sim_tls.h"
#include "symbol_table.h"

namespace {

constexpr int kDefaultPort = 12336;  // the gateway's default YOFX_PORT
// The limit is applied after the accept, so with 64 connections open the next client sees its
// connection open and close again without any FIX message.
constexpr int kMaxConnections = 64;
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
constexpr int kMaxExecCount = 1'000'000;  // bounds the kept messages of a counterparty
constexpr int kMaxExecRate = 10'000;

// Printed whole on standard output by --help, and on standard error after the problem by
// usageError. Limits and defaults are written out here as text, so changing a constant above means
// changing them here too.
constexpr std::string_view kUsage = R"(usage: lp_simulator [options]

A local FIX 4.4 acceptor playing the LP for the gold symbol probe.

  --port N            loopback port to listen on (default 12336; 0 picks a free one)
  --store DIR         keep sequence numbers in DIR/<ourCompID>-<theirCompID>.seqnums and the
                      execution reports sent in DIR/<ourCompID>-<theirCompID>.messages
  --reset             start both directions at 1 on every Logon (answered with 141=Y)
  --symbols FILE      symbol table file (replaces the built-in table)
  --rate R            incremental refreshes per second per subscription (default 2; 0 = snapshot only)
  --heartbeat S       heartbeat interval in seconds (default: the client's HeartBtInt)
  --exec-count N      execution reports to send each counterparty in all (default 0: none; at most 1000000)
  --exec-rate R       execution reports per second while its session is logged on (default 200; at most 10000)
  --comp-id ID        accept only Logons addressed to this TargetCompID
  --client-comp-id ID accept only Logons from this SenderCompID
  --tls-cert FILE     serve TLS with this PEM certificate chain (needs --tls-key)
  --tls-key FILE      PEM private key of the certificate
  --fault NAME[=MS]   play a fault once per counterparty (repeatable; below)
  --verbose           log every message (passwords masked)
  --help              this text

Environment:
  LP_SIM_SYMBOLS      symbol table entries, ";" or newline separated; applied after --symbols
  LP_SIM_PASSWORD     required Logon password (554); unset: any password
  LP_SIM_USERNAME     required Logon user name (553); unset: any user name
  LP_SIM_EXEC_COUNT   as --exec-count (the option wins)
  LP_SIM_EXEC_RATE    as --exec-rate (the option wins)

Symbol table entries (one per line, "#" comments):
  XAUUSD quote 2650.10 2650.40 [SIZE]   snapshot, then streamed incremental refreshes
  XAU/USD reject [reason=N] [TEXT]      MarketDataRequestReject with 281=N (default 0) and 58=TEXT
  XAU silent                            no answer
  GOLD.x logout [TEXT]                  the session is logged out with 58=TEXT
  * <answer>                            rule for symbols not listed (default: silent)
Built-in table: XAUUSD and GOLD quoted, XAU/USD rejected, everything else silent.

Execution reports: a counterparty (TargetCompID + SenderCompID of its Logon) is sent reports 1..N at the
rate while one of its sessions is logged on; the count goes on across its reconnects (and restarts, with
--store). Report k is a fill (35=8, 150=F, 39=2) of XAUUSD with ExecID (17) "E<k>", OrderID (37) "O<k>",
ClOrdID (11) "C<k>" and Side (54) "1" for odd k, "2" for even k. "[SIM] Sent all N execution reports to
<their CompID>" is logged after the last. The reports are kept (for the life of the process, and in the
store) and a ResendRequest gets them again with PossDupFlag (43) Y and OrigSendingTime (122); every other
number is gap-filled.

Faults (each played once per counterparty in a process, right after its Logon unless said otherwise):
  cut-resend          fills K1..K5, K2..K4 kept but never written; the answer to the ResendRequest for
                      them is cut after K2 (connection dropped, no Logout)
  repeat-old[=MS]     MS (default 1500) ms after the Logon, every kept message written again, unasked,
                      under its own number with PossDupFlag Y
  trade-copy          a TradeCaptureReport TR-COPY without TransactTime, then at once its copy
  reset-owed          fill Z1, two numbers skipped, fill Z2, a SequenceReset (reset mode) ten numbers ahead
  too-low             fill L1 under the number of the Logon answer, without PossDupFlag

On start it prints "LISTENING <port>" on standard output.
)";

// What the command line gives. The settings go to the sessions, the other fields are read only
// while main starts up. The two Given flags remember that an option was present, so that main does
// not let the environment replace it; symbols, username and password in the settings are filled in
// by main after parseArgs.
struct Options {
  int port = kDefaultPort;
  bool execCountGiven = false, execRateGiven = false;
  std::string symbolsFile;
  std::string tlsCert, tlsKey;
  lpsim::Settings settings;
};

// Ends the process with status 2. It is reached only from option, environment and symbol table
// handling, which main finishes before it opens the listening socket, so a caller waiting for the
// LISTENING line gets an exit instead.
[[noreturn]] void usageError(std::string_view problem) {
  fmt::print(stderr, "lp_simulator: {}\n\n{}", problem, kUsage);
  std::exit(2);
}

// Accepts plain decimal digits only: no sign, no spaces, nothing after the number. Leaves `out`
// unchanged when it returns false, so a default already stored there survives.
bool parseInt(std::string_view s, int lo, int hi, int& out) {
  const std::optional<int64_t> v = [&]() -> std::optional<int64_t> {
    // At most nine characters, leading zeros included, so the largest value is 999999999 and the
    // cast to int below cannot overflow. "1000000000" is refused here, before the range is looked
    // at.
    if (s.empty() || s.size() > 9) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }();
  if (!v || *v < lo || *v > hi) return false;
  out = static_cast<int>(*v);
  return true;
}

// Shared by the option and the environment variable, so both have the same limits; `origin` is the
// name that the error message shows.
void setExecCount(std::string_view text, std::string_view origin, Options& o) {
  int n = 0;
  if (!parseInt(text, 0, kMaxExecCount, n))
    usageError(fmt::format("{} needs a number from 0 to {}", origin, kMaxExecCount));
  o.settings.execCount = n;
}

void setExecRate(std::string_view text, std::string_view origin, Options& o) {
  // The test is written as !(rate > 0) rather than rate <= 0 because a NaN fails every comparison:
  // this form refuses it, the other would let it through.
  if (!lpsim::parseDecimal(text, o.settings.execRate) || !(o.settings.execRate > 0) ||
      o.settings.execRate > kMaxExecRate) {
    usageError(fmt::format("{} needs a number above 0 up to {}", origin, kMaxExecRate));
  }
}

// Works from left to right and exits at the first problem, so --help takes effect only if nothing
// before it was wrong. A repeated option overwrites its earlier value, while --fault collects one
// entry per fault name.
Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves `i` past it, so it may be called only once per option. The
    // word is taken whatever it looks like: "--store --reset" names a directory "--reset" and does
    // not switch the reset on.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usageError(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print(stdout, "{}", kUsage);
      std::exit(0);
    } else if (arg == "--port") {
      if (!parseInt(value(), 0, 65535, o.port)) usageError("--port needs a number from 0 to 65535");
    } else if (arg == "--store") {
      o.settings.storeDir = std::string(value());
    } else if (arg == "--reset") {
      o.settings.reset = true;
    } else if (arg == "--symbols") {
      o.symbolsFile = std::string(value());
    } else if (arg == "--rate") {
      if (!lpsim::parseDecimal(value(), o.settings.rate) || o.settings.rate < 0 || o.settings.rate > 1000) {
        usageError("--rate needs a number from 0 to 1000");
      }
    } else if (arg == "--exec-count") {
      setExecCount(value(), "--exec-count", o);
      o.execCountGiven = true;
    } else if (arg == "--exec-rate") {
      setExecRate(value(), "--exec-rate", o);
      o.execRateGiven = true;
    } else if (arg == "--heartbeat") {
      if (!parseInt(value(), 1, 3600, o.settings.heartbeatOverride)) usageError("--heartbeat needs 1 to 3600");
    } else if (arg == "--comp-id") {
      o.settings.compID = std::string(value());
    } else if (arg == "--client-comp-id") {
      o.settings.clientCompID = std::string(value());
    } else if (arg == "--tls-cert") {
      o.tlsCert = std::string(value());
    } else if (arg == "--tls-key") {
      o.tlsKey = std::string(value());
    } else if (arg == "--fault") {
      const std::string_view f = value();
      const size_t eq = f.find('=');
      // Without "=" `eq` is npos and substr returns the whole text. "repeat-old=1500" gives the
      // name "repeat-old" and the value "1500"; "cut-resend" gives an empty value.
      const std::string_view name = f.substr(0, eq);
      const std::string_view ms = eq == std::string_view::npos ? std::string_view() : f.substr(eq + 1);
      int unused = 0;
      if (!lpsim::isFault(name)) usageError(fmt::format("unknown fault {}", name));
      // Only a check: the number itself is dropped and the text is stored. An "=" with nothing
      // after it is refused, because parseInt takes no empty text, so an empty stored value means
      // that no number was given.
      if (eq != std::string_view::npos && !parseInt(ms, 0, 600'000, unused)) {
        usageError(fmt::format("--fault {}: a number of milliseconds from 0 to 600000 after the =", name));
      }
      o.settings.faults[std::string(name)] = std::string(ms);
    } else if (arg == "--verbose") {
      o.settings.verbose = true;
    } else {
      usageError(fmt::format("unknown argument {}", arg));
    }
  }
  // True when exactly one of the two is given; main then needs to look at the certificate only to
  // know that TLS is wanted.
  if (o.tlsCert.empty() != o.tlsKey.empty()) usageError("--tls-cert and --tls-key go together");
  return o;
}

// An empty variable counts as unset. For LP_SIM_PASSWORD and LP_SIM_USERNAME this means that an
// empty value switches the check off instead of demanding an empty password or name.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The symbol table: the file replaces the built-in table, the environment's
// entries go on top.
lpsim::SymbolTable loadSymbols(const Options& o) {
  const std::optional<std::string> env = envValue("LP_SIM_SYMBOLS");
  // The built-in table is used only when neither source is given; LP_SIM_SYMBOLS alone is enough
  // to leave it out.
  if (o.symbolsFile.empty() && !env) return lpsim::SymbolTable::Defaults();
  lpsim::SymbolTable t;
  if (!o.symbolsFile.empty()) {
    std::ifstream in(o.symbolsFile);
    if (!in) usageError(fmt::format("cannot read symbol table {}", o.symbolsFile));
    std::stringstream text;
    text << in.rdbuf();
    if (fix::Error e = t.parse(text.str(), o.symbolsFile); !e.ok()) usageError(std::string(e.message()));
  }
  if (env) {
    if (fix::Error e = t.parse(*env, "LP_SIM_SYMBOLS"); !e.ok()) usageError(std::string(e.message()));
  }
  return t;
}

// Returns the listening descriptor, which the caller then owns, or -1 with errno telling why.
// `boundPort` is set only on success.
int listenLoopback(int port, int& boundPort) {
  // Non-blocking, because a client can vanish between poll reporting it and the accept; a blocking
  // accept would then hold the main thread, which also has to notice the stop signals.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // The steps run in this order and stop at the first failure, so errno belongs to the step that
  // failed. getsockname overwrites `addr` with the address really bound, which is how the port
  // picked by the kernel for port 0 becomes known.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, and main reports it after the return, so it is saved and put back.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  boundPort = ntohs(addr.sin_port);
  return fd;
}

std::string peerName(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

}  // namespace

// Everything that can fail on bad input or setup comes before the LISTENING line. The exit status
// is 2 for a usage error, 1 when the setup or the poll fails, and 0 after a stop signal or --help.
int main(int argc, char** argv) {
  // Stop signals are taken from a signalfd by the main thread only: block
  // them before any thread exists so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a vanished client is a write error, not a signal

  Options opts = parseArgs(argc, argv);
  opts.settings.symbols = loadSymbols(opts);
  opts.settings.username = envValue("LP_SIM_USERNAME");
  opts.settings.password = envValue("LP_SIM_PASSWORD");
  // When the option was given, the variable is not even parsed, so a bad value in it goes
  // unnoticed.
  if (const auto count = envValue("LP_SIM_EXEC_COUNT"); count && !opts.execCountGiven) {
    setExecCount(*count, "LP_SIM_EXEC_COUNT", opts);
  }
  if (const auto rate = envValue("LP_SIM_EXEC_RATE"); rate && !opts.execRateGiven) {
    setExecRate(*rate, "LP_SIM_EXEC_RATE", opts);
  }

  // Null means plain TCP. The connection tasks use this object by reference, so it has to stay
  // alive until they are joined.
  std::unique_ptr<lpsim::TlsServer> tls;
  if (!opts.tlsCert.empty()) {
    auto loaded = lpsim::TlsServer::Load(opts.tlsCert, opts.tlsKey);
    if (!loaded) {
      fix::logf("[SIM] {}", loaded.error());
      return 1;
    }
    tls = std::move(*loaded);
  }

  int port = 0;
  const int listenFd = listenLoopback(opts.port, port);
  if (listenFd < 0) {
    fix::logf("[SIM] Cannot listen on 127.0.0.1:{}: {}", opts.port, fix::errnoText(errno));
    return 1;
  }
  // The signals have been blocked since the start of main, so one that arrived during the setup is
  // still pending and is read from this descriptor in the first round of the loop.
  const int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    fix::logf("[SIM] signalfd: {}", fix::errnoText(errno));
    return 1;
  }

  // From here on the settings are only read: the session threads share this one object without a
  // lock, so nothing may change `opts` any more.
  const lpsim::Settings& settings = opts.settings;
  fix::logf("[SIM] Listening on 127.0.0.1:{} ({})", port, tls ? "TLS" : "plain TCP");
  for (const std::string& rule : settings.symbols.describe()) fix::logf("[SIM] Symbol rule: {}", rule);
  if (settings.symbols.find("*").kind == lpsim::SymbolRule::Kind::kSilent) {
    fix::logLine("[SIM] Symbols without a rule get no answer");
  }
  fix::logf("[SIM] Password check {}, sequence numbers {}{}, {} refresh(es)/s per subscription",
            settings.password ? "on" : "off", settings.storeDir.empty() ? "in memory" : "in " + settings.storeDir,
            settings.reset ? " (reset at every Logon)" : "", settings.rate);
  if (settings.execCount > 0) {
    fix::logf("[SIM] {} execution report(s) per counterparty at {}/s", settings.execCount, settings.execRate);
  }
  for (const auto& [name, value] : settings.faults) {
    fix::logf("[SIM] Fault {}{}{} played once per counterparty", name, value.empty() ? "" : "=", value);
  }
  fmt::print(stdout, "LISTENING {}\n", port);
  // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
  // for the line would not see it. A client may connect as soon as it does: the socket is already
  // listening and queues the connection until the loop accepts it.
  std::fflush(stdout);

  // The registry and the counter are declared before `tasks`, and so destroyed after it, because
  // running connections refer to both.
  lpsim::SeqRegistry registry(settings.storeDir);
  std::atomic<int> active{0};
  fix::TaskGroup tasks;
  int stopSignal = 0;

  while (stopSignal == 0) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fix::logf("[SIM] poll: {}", fix::errnoText(errno));
      break;
    }
    // Looked at before the listening socket, so a stop signal wins over clients that are waiting.
    // If the read falls short, stopSignal stays 0 and the loop polls again.
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stopSignal = static_cast<int>(info.ssi_signo);
      }
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client gave up already, or a transient shortage
    std::string peer = peerName(from);
    // Only this thread raises the counter and the tasks only lower it, so the count cannot grow
    // between this check and the increment below.
    if (active.load() >= kMaxConnections) {
      fix::logf("[SIM] {}: refused, {} connections already open", peer, kMaxConnections);
      ::close(fd);
      continue;
    }
    fix::logf("[SIM] {}: connected", peer);
    // Counted before the task starts, as a short task could otherwise lower the counter first.
    // Each way out must give the place back exactly once: a failed handshake, the end of the
    // session, or a failed spawn.
    active.fetch_add(1);
    std::shared_ptr<fix::TcpStream> tcp = fix::TcpStream::adopt(fd);
    // The objects captured by reference live in main until the tasks are joined. `tcp` and `peer`
    // are copied because they belong to this round of the loop, which ends while the connection is
    // still running.
    fix::Error started = tasks.spawn("session", [&settings, &registry, &active, &tls, tcp, peer](std::stop_token stop) {
      fix::StreamPtr stream = tcp;
      if (tls) {
        // A stop request ends a pending handshake at once.
        std::stop_callback onStop(stop, [&tcp] { tcp->close(); });
        auto upgraded = tls->accept(tcp, std::chrono::steady_clock::now() + kTlsHandshakeTimeout);
        if (!upgraded) {
          fix::logf("[SIM] {}: TLS handshake failed: {}", peer, upgraded.error());
          tcp->close();
          active.fetch_sub(1);
          return;
        }
        // The stop callback ends with this block. After that a stop reaches the connection through
        // the token given to runSession, which leaves the session time to log out instead of
        // losing its socket.
        stream = *upgraded;
      }
      lpsim::runSession(settings, registry, stream, peer, stop);
      active.fetch_sub(1);
    });
    if (!started.ok()) {
      fix::logf("[SIM] {}: {}", peer, started);
      tcp->close();
      active.fetch_sub(1);
    }
  }

  fix::logf("[SIM] Stopping ({})", stopSignal == SIGINT ? "SIGINT" : stopSignal == SIGTERM ? "SIGTERM" : "error");
  ::close(listenFd);
  // Has to finish before main returns, since the tasks still use the registry, the settings, the
  // counter and the TLS server. The listening socket is closed first, so no new client can connect
  // meanwhile.
  tasks.stopAndJoin();
  fix::logLine("[SIM] Stopped");
  // stopSignal is still 0 only when the loop was left because poll failed.
  return stopSignal != 0 ? 0 : 1;
}
