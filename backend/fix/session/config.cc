// NewFIXGateway / newGatewayEngine: the session table built from fixed entries and the
// environment.
//
// Nothing deployment-specific is written here: host names, passwords, the
// trading account and the proxy's address and credentials come from the
// environment (deploy/gateway.env.example lists every variable), and are
// empty when unset.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fix/codec/codec.h"
#include "fix/session/engine.h"
#include "fix/support/posix_support.h"

namespace fix {

namespace {

constexpr std::string_view kDefaultStoreDir = "./fixstore";

// Nothing but the exact text "true" switches a flag on; "1" or "TRUE" counts as false, even where
// the default is "true".
bool getEnvFlag(const char* key, std::string_view defaultText) { return getEnvOrDefault(key, defaultText) == "true"; }

// Fields not set here keep their SessionConfig defaults. HostVariable records which variable
// supplies the host, since Host itself is empty when that variable is unset.
SessionConfig lmaxSession(std::string id, std::string name, const char* hostVar, std::string sender,
                          std::string target) {
  SessionConfig c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Host = getEnvOrDefault(hostVar, "");
  c.HostVariable = hostVar;
  c.Port = 443;
  c.SenderCompID = std::move(sender);
  c.TargetCompID = std::move(target);
  return c;
}

// One YoFX session; `n` is "1" or "2".
SessionConfig yofxSession(std::string_view n, std::string name) {
  // These names are built from n, so "2" reads YOFX2_USERNAME; the variables below without a
  // number are shared by both YoFX sessions.
  const std::string senderVar = fmt::format("YOFX{}_SENDER_COMP_ID", n);
  const std::string userVar = fmt::format("YOFX{}_USERNAME", n);
  const std::string passwordVar = fmt::format("YOFX{}_PASSWORD", n);
  const std::string id = fmt::format("YOFX{}", n);

  SessionConfig c;
  c.ID = id;
  c.Name = std::move(name);
  c.Host = getEnvOrDefault("YOFX_HOST", "");
  c.HostVariable = "YOFX_HOST";
  c.Port = getEnvIntOrDefault("YOFX_PORT", 12336);
  // With its variable unset, the sender falls back to the session id, such as YOFX1, and so does
  // the username.
  c.SenderCompID = getEnvOrDefault(senderVar.c_str(), id);
  c.TargetCompID = getEnvOrDefault("YOFX_TARGET_COMP_ID", "YOFX");
  c.Username = getEnvOrDefault(userVar.c_str(), id);
  c.Password = getEnvOrDefault(passwordVar.c_str(), "");
  c.TradingAccount = getEnvOrDefault("YOFX_TRADING_ACCOUNT", "");
  c.SSL = getEnvFlag("YOFX_SSL", "false");
  c.UseProxy = getEnvFlag("YOFX_USE_PROXY", "true");
  c.ProxyHost = getEnvOrDefault("YOFX_PROXY_HOST", "");
  c.ProxyHostVariable = "YOFX_PROXY_HOST";
  c.ProxyPort = getEnvIntOrDefault("YOFX_PROXY_PORT", 49527);
  c.ProxyUsername = getEnvOrDefault("YOFX_PROXY_USERNAME", "");
  c.ProxyPassword = getEnvOrDefault("YOFX_PROXY_PASSWORD", "");
  // One variable steers both YoFX sessions; lmaxSession() does not read it.
  c.ResetSeqNumFlag = getEnvFlag("FIX_RESET_SEQ", "false");
  return c;
}

}  // namespace

std::string getEnvOrDefault(const char* key, std::string_view defaultValue) {
  const char* v = std::getenv(key);
  // A variable set to nothing counts as unset. The text is returned as a copy because later
  // changes to the environment may invalidate the pointer from getenv().
  if (v == nullptr || *v == '\0') return std::string(defaultValue);
  return std::string(v);
}

int64_t getEnvIntOrDefault(const char* key, int64_t defaultValue) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return defaultValue;
  // Text that parseFIXInt() rejects gives the default, just as an unset variable does.
  return parseFIXInt(v).value_or(defaultValue);
}

std::unique_ptr<FIXGateway> NewFIXGateway() { return newGatewayEngine(); }

std::unique_ptr<FIXGateway> NewFIXGateway(const GatewayOptions& options) { return newGatewayEngine(options); }

std::unique_ptr<GatewayEngine> newGatewayEngine(const EngineOptions& options) {
  std::string storeDir = getEnvOrDefault("FIX_STORE_DIR", kDefaultStoreDir);
  // Comes before the engine is built, as its constructor takes this path.
  makeDirs(storeDir);

  std::vector<SessionConfig> configs;
  configs.push_back(lmaxSession("LMAX_PROD", "LMAX Exchange", "LMAX_PROD_HOST", "QAV_BROKER", "LMAX"));
  configs.push_back(lmaxSession("LMAX_DEMO", "LMAX Demo", "LMAX_DEMO_HOST", "QAV_BROKER_DEMO", "LMAX_DEMO"));
  configs.push_back(yofxSession("1", "YOFX Trading Account"));
  configs.push_back(yofxSession("2", "YOFX Market Data Feed"));

  // Works on a copy because options is const. Supervision given by the caller wins; the
  // environment is consulted when there is none.
  EngineOptions resolved = options;
  if (!resolved.supervision) resolved.supervision = supervisionFromEnvironment();
  auto gw = std::make_unique<GatewayEngine>(storeDir, std::move(configs), std::move(resolved));
  // The ids come from the engine because configs has been moved from. Loading runs before the
  // return, so the caller gets an engine whose sessions have already been through
  // loadSequenceNumbers().
  for (const std::string& id : gw->sessionOrder()) {
    if (std::shared_ptr<LPSession> s = gw->findSession(id)) gw->loadSequenceNumbers(*s);
  }
  return gw;
}

}  // namespace fix
