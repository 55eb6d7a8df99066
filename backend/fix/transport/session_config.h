// SessionConfig: one FIX session's settings, as a plain struct.
//
// It sits below the session layer because the transport reads it: the dial
// (dial.h) takes the host, port and proxy from it, the proxy dialogue
// (proxy.h) the proxy's credentials. The engine (fix/session/engine.h) keeps
// one per session (LPSession derives from it); config.cc fills them from the
// environment.
//
// Threads: fixed once the gateway is built, so read by every task without a
// lock.
#pragma once

#include <cstdint>
#include <string>

namespace fix {

// A session's settings: fixed once the gateway is built, read without a lock.
struct SessionConfig {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string Username;
  std::string Password;
  std::string TradingAccount;
  std::string BeginString = "FIX.4.4";
  bool SSL = false;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool ResetSeqNumFlag = false;
  // The environment variables that Host and ProxyHost come from (config.cc),
  // named when a session has no host to dial; empty for a session made in
  // code.
  std::string HostVariable;
  std::string ProxyHostVariable;
};

}  // namespace fix
